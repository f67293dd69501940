"""Terminal loads end to end: a real ordanel with terminals of the kind
Q_TERMINAL names (see terminals.py), a real payment_server whose counters
say what was asked of it, and the service's SQLite file read by Python's
sqlite3.

What a fake terminal was loaded with is read from its <name>.calls.jsonl
record: the QD_dev_load call carries the load data the handle held
(terminal-wide fields, each AID's fields by interface, the configuration
fields and the CA keys); what termsim's terminal was loaded with from the
files and configuration it was sent."""

import os
import shutil
import sqlite3
import tempfile
import unittest

from harness import BIN, PS_BIN, PaymentServer, calls_of, main
from terminals import FAKE, HAVE_TERMINAL, KIND, TERMINAL, Bench, Scenario, needs, skip_unless_fake
from test_flows_quorvan import ask, db_path
# After the load check a sale reads the terminal's default card: the fake
# one's is a chip card whose data carry no track 2 equivalent, which card
# typing refuses; a simulated terminal's is approved.
SALE_RAN = "CARD_NOT_SUPPORTED" if FAKE else "SUCCESS"

HAVE_BINS = os.path.exists(BIN) and os.path.exists(PS_BIN) and HAVE_TERMINAL

# The terminal configuration the payment server loads: its own default, or
# the one the kind's suites give every merchant.
LOA_ID = TERMINAL.server.get("merchant", {}).get("loa_id", "2C")

FIXED_LOADID = "A198D61B53D90C07DE45193CBD080043BA07328C902F180362150C46EAEE0A11"

EMV, TAP, MSR, MAC, E2E, LOADID = 0x1, 0x2, 0x4, 0x8, 0x40, 0x400000
# A card reader with everything a load can touch, without the load
# identifier (the load id held is the database's).
READER = EMV | TAP | MSR | MAC | E2E | 0x40000 | 0x200000

CARDPARAMS_HEAD = ("cardtype,rid_or_aid,is_contactless,emv,mac_required,can_standin,auth_merchid,auth_proc,indcode,"
                   "description,offline_floor_limit,termcaps,tac_default,contact_nocvm_limit,ctls_nocvm_limit\r\n")


def cardparams(indcode="r", interac_mac=False):
    rows = [
        "VISA,A0000000031010,false,CONTACT|CONTACTLESS,false,true,00001234,SIM,%s,Visa Credit,0,E0F8C8,DC4000A800,0,"
        "5000\r\n" % indcode,
        "VISA,A0000000031010,true,CONTACT|CONTACTLESS,false,true,00001234,SIM,%s,Visa Credit,0,E0F8C8,DC4000A800,,"
        "5000\r\n" % indcode,
        "MC,A0000000041010,false,CONTACT,false,true,00001234,SIM,%s,Mastercard,0,E0F8C8,FC50BCA000,,\r\n" % indcode,
        "OTHERDEBIT,,false,,false,false,00001234,SIM,%s,Debit,,,,,\r\n" % indcode,
    ]
    if interac_mac:
        rows.append("INTERAC,A0000002771010,false,CONTACT,true,false,00001234,SIM,%s,Interac,0,E0F8C8,DC4000A800,,"
                    "\r\n" % indcode)
    return CARDPARAMS_HEAD + "".join(rows)


def termparams(**extra):
    p = {"merch_name": "Load Test Merchant", "currencycode": "840", "countrycode": "840", "merch_lang": "en",
         "e2ekeys": "false"}
    p.update(extra)
    return p


class LoadTest(unittest.TestCase):
    """One service and one payment server per class; terminals by name."""

    standin = "no"

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="ordanel_load_")
        cls.bench = Bench(cls.dir)
        cls.scripts = cls.bench.scripts
        cls.ps = PaymentServer(cls.dir, log=True, counters=True, scenario={"merchants": cls.merchants()})
        cls.svc = cls.bench.service(dir=cls.dir, sections={
            "payment_server": {"host": "127.0.0.1", "port": cls.ps.port}, "standin": {"enabled": cls.standin}})

    @classmethod
    def tearDownClass(cls):
        if "bench" in cls.__dict__:
            cls.bench.close()
        cls.svc.close(remove=False)
        cls.ps.stop()
        shutil.rmtree(cls.dir, ignore_errors=True)

    @classmethod
    def merchants(cls):
        return {}

    # ---- helpers ----

    def terminal(self, name, **script):
        """A terminal: fake, playing script (a card reader with everything a
        load can touch by default); termsim's, a terminal of its own serial
        number that was never loaded."""
        script.setdefault("capabilities", READER)
        script.setdefault("loa", "LOA-" + name)
        # A class that started its fake terminals by hand has no bench.
        bench = self.__class__.__dict__.get("bench") or Bench(self.dir, kind="fake")
        serial = "%08d" % (sum(ord(c) * 31 ** i for i, c in enumerate(name)) % 10 ** 8)
        # The sales after a load read a chip card (a UPP terminal has none of its own).
        profile = dict(TERMINAL.serial_profile(serial), cards=[{"kind": "chip"}] * 4) if not FAKE else None
        t = bench.terminal(name, Scenario(fresh=True, fake=script, profile=profile))
        self.addCleanup(t.close)
        return t

    def calls(self, term, op=None):
        """Fake only: the calls the terminal took (of op)."""
        name = term if isinstance(term, str) else term.name
        return calls_of(os.path.join(self.scripts, name + ".calls.jsonl"), op)

    def loads(self, term):
        """How many EMV loads the terminal took."""
        if term.kind == "fake":
            return len(self.calls(term, "QD_dev_load"))
        return TERMINAL.loads(term)

    def request(self, o_action, term, user="clerk", **extra):
        pairs = {"o_device": "HID:" + term, "o_devicetype": "fake"} if isinstance(term, str) else term.pairs()
        req = dict(pairs, o_action=o_action, username=user, password="pw", o_flags="delayresponse")
        if o_action == "txnrequest":
            req.update({"action": "sale", "amount": "1.00"})
        req.update(extra)
        return ask(self.svc, req)

    def logged(self, term, text):
        """The log line of the terminal that ends in text, waited for."""
        return self.svc.wait_log("DEVICE '%s:%s' %s" % (term.device, term.devicetype, text))

    def deviceload(self, name, **extra):
        return self.request("deviceload", name, **extra)

    def sql(self, query, *args, commit=False):
        con = sqlite3.connect(db_path(self.dir), timeout=30)
        try:
            rows = con.execute(query, args).fetchall()
            if commit:
                con.commit()
            return rows
        finally:
            con.close()

    def terminal_row(self, term):
        rows = self.sql('SELECT "loadid", "loas", "userid", "next_loadid_ts", "next_e2e_ts" FROM "terminal" '
                        'WHERE "sid" = ?', term.sid if not isinstance(term, str) else "SN-%s:fake" % term)
        return rows[0] if rows else None

    def count(self, what):
        # A load-id request that names the load id the terminal holds is
        # counted under that id too ("termload/loadid/<id>").
        key = "termload/" + what
        return sum(n for k, n in self.ps.counts().items() if k == key or k.startswith(key + "/"))

    def counts(self, *what):
        return tuple(self.count(w) for w in what)


@unittest.skipUnless(HAVE_BINS, "ordanel, payment_server or termsim is not built")
class DeviceLoad(LoadTest):
    @classmethod
    def merchants(cls):
        return {
            "tipper": {"cardparams": cardparams(), "termparams": termparams(merch_tippercent="15|18|20", merch_cashback="10|20",
                                                merch_cashbackmax="40.00")},
            "macuser": {"cardparams": cardparams(interac_mac=True)},
            "e2euser": {"termparams": termparams(e2ekeys="true")},
            "noind": {"cardparams": cardparams(indcode="")},
        }

    def test_first_deviceload_pulls_once_and_a_second_only_refreshes(self):
        term = self.terminal("first")
        before = self.counts("loadid", "capks", "cardparams", "termparams")
        a = self.deviceload(term, user="tipper")
        self.assertEqual((a["o_errorcode"], a["code"], a["verbiage"]),
                         ("SUCCESS", "AUTH", "Device loaded successfully"), a)
        self.assertTrue(a.get("id"), a)
        self.assertEqual((a.get("termcaps"), a.get("mon_id"), a.get("loa_id")), ("E0F8C8", "SIM01", LOA_ID), a)
        got = self.counts("loadid", "capks", "cardparams", "termparams")
        # The load id is asked for twice where the load ids are compared (a
        # simulated terminal that cannot say its load id is simply updated):
        # a terminal nobody is recorded on is first recorded for this user,
        # and its LOAs and load id are refreshed before the comparison is
        # made again.
        self.assertEqual(tuple(g - b for g, b in zip(got, before))[1:], (1, 1, 1))
        self.assertIn(got[0] - before[0], (2,) if FAKE else (1, 2))
        tipper = self.sql('SELECT "id" FROM "user" WHERE "username" = ?', "tipper")[0][0]
        self.assertEqual(self.terminal_row(term)[2], tipper)
        self.assertEqual(self.loads(term), 1, term.tail())
        self.assertTrue(self.logged(term, "AIDs: A0000000031010(C/CL), A0000000041010(C)"))
        row = self.terminal_row(term)
        if FAKE:
            # A terminal without a load identifier of its own: the database keeps it.
            stored = self.sql('SELECT "loadid", "load_config" FROM "loadid_info"')
            self.assertIn(row[0], [r[0] for r in stored])
            loads = self.calls(term, "QD_dev_load")
            ld = loads[0]["args"]["load"]
            visa = ld["aids"]["A0000000031010"]
            # Mapped field ids per AID and interface: 5 floor limit, 9 termcaps,
            # 16 TAC default, 7 no-CVM limit (contact "0", contactless "5000").
            self.assertEqual((visa["contact"]["5"], visa["contact"]["9"], visa["contact"]["16"], visa["contact"]["7"]),
                             ("0", "E0F8C8", "DC4000A800", "0"))
            self.assertEqual(visa["contactless"]["7"], "5000")
            self.assertNotIn("contactless", ld["aids"]["A0000000041010"])
            # Terminal parameters, industry, the load id in the terminal's form;
            # the row without an AID adds nothing terminal-wide.
            t = ld["terminal"]
            self.assertEqual((t["2"], t["8"], t["9"], t["28"]), ("840", "22", "E0F8C8", "r"))
            self.assertTrue(t["31"].startswith("72890"), t)
            self.assertNotIn("1", t)
            self.assertEqual(ld["config"], {"1": "15|18|20", "2": "10|20", "3": "40.00"})
            self.assertEqual(len(ld["capks"]), 4)
            self.assertEqual(row[1], "LOA-first")

        # Again: the load id is asked for, nothing else, and nothing loads.
        b = self.deviceload(term, user="tipper")
        self.assertEqual(b["o_errorcode"], "SUCCESS", b)
        self.assertEqual(b["id"], a["id"])
        again = self.counts("loadid", "capks", "cardparams", "termparams")
        self.assertEqual(tuple(g - b for g, b in zip(again, got)), (1, 0, 0, 0))
        self.assertEqual(self.loads(term), 1)
        if not FAKE:
            # The terminal keeps the load id it was given, in its form.
            state = term.sim.state()
            self.assertTrue(TERMINAL.held_loadid(state).startswith("72890"), state)
            if KIND in ("rba", "upp"):
                self.assertIn("/HOST/EMVCONTACT.XML", state["files"])

    def test_forced_loads(self):
        term = self.terminal("forced")
        self.deviceload(term)
        cases = [("full", True, "yes"), ("yes", False, "yes"), ("no", None, None)]
        for value, full, reload in cases:
            with self.subTest(o_forceload=value):
                n = self.loads(term)
                capks = self.count("capks")
                a = self.deviceload(term, o_forceload=value)
                self.assertEqual(a["o_errorcode"], "SUCCESS", a)
                if full is None:
                    self.assertEqual(self.loads(term), n)
                    self.assertEqual(self.count("capks"), capks)
                    continue
                self.assertEqual(self.loads(term), n + 1, term.tail())
                if FAKE:
                    self.assertEqual(self.calls(term, "QD_dev_load")[-1]["args"]["full"], full)
                self.assertEqual(self.count("capks"), capks + 1)
                sent = [r for r in self.ps.requests() if r.get("request", {}).get("termload") == "capks"]
                self.assertEqual(sent[-1]["request"].get("reload"), reload)

    @skip_unless_fake("the load identifier a terminal reports is scripted")
    def test_load_identifier_of_the_terminal_is_compared(self):
        name = self.terminal("lid", capabilities=READER | LOADID, loadid="OLD-ID").name
        a = self.deviceload(name)
        self.assertEqual(a["o_errorcode"], "SUCCESS", a)
        self.assertTrue(self.svc.wait_log("DEVICE 'HID:lid:fake' Load ID changed: last loaded on device 'OLD-ID'"))
        self.assertEqual(len(self.calls(name, "QD_dev_load")), 1)
        # Asked twice by the first load: again once the terminal was
        # recorded for its first user.  The terminal now echoes what it was
        # given: nothing to do.
        self.assertEqual(len(self.calls(name, "QD_dev_get_loadidentifier")), 2)
        self.request("txnrequest", name)
        self.assertEqual(len(self.calls(name, "QD_dev_get_loadidentifier")), 3)
        self.deviceload(name)
        self.assertEqual(len(self.calls(name, "QD_dev_load")), 1)
        # New LOAs on the terminal: the server's load id changes, the EMV
        # data of the new id is pulled and the terminal gets an update.
        self.terminal(name, capabilities=READER | LOADID, loa="LOA-lid-v2")
        capks = self.count("capks")
        b = self.deviceload(name)
        self.assertEqual(b["o_errorcode"], "SUCCESS", b)
        self.assertNotEqual(b["id"], a["id"])
        loads = self.calls(name, "QD_dev_load")
        self.assertEqual((len(loads), loads[-1]["args"]["full"]), (2, False))
        self.assertEqual(self.count("capks"), capks + 1)
        self.assertTrue(self.svc.wait_log_count("DEVICE 'HID:lid:fake' Load ID changed", 2))

    @needs("mac")
    def test_interac_mac_keys(self):
        term = self.terminal("mac")
        pulled = self.count("interackeys")
        a = self.deviceload(term, user="macuser")
        self.assertEqual(a["o_errorcode"], "SUCCESS", a)
        self.assertEqual({"tpk", "tak"} & set(a), set(), a)
        if FAKE:
            keys = self.calls(term, "QD_dev_ms_key_load")
            self.assertEqual([k["result"] for k in keys], ["SUCCESS"])
        self.assertEqual(self.count("interackeys"), pulled + 1)
        # The keys the terminal took are current: a sale's check wants none.
        self.request("txnrequest", term, user="macuser")
        self.assertTrue(self.logged(term, "Loads needed: 0"))
        if not FAKE:
            return  # A terminal that refuses the keys is scripted.

        # The terminal refuses the keys: it is forgotten, and the pair is not
        # kept, so the next request loads keys (and EMV) again.
        bad = self.terminal("macbad", QD_dev_ms_key_load=[{"result": "DEVICE_ERROR", "error": "key refused"}]).name
        b = self.deviceload(bad, user="macuser")
        self.assertEqual((b["o_errorcode"], b["verbiage"]),
                         ("DEVICE_NOT_LOADED", "Failure Device - Device Load: (DEVICE_ERROR) key refused"), b)
        row = self.terminal_row(bad)
        self.assertEqual((row[0], row[3]), (None, None))
        # Without a pair on file the check wants the MAC keys (4) and, the
        # load id being forgotten, an EMV update (2).
        # The sale's own load step tries the keys again; the terminal refuses
        # them again.
        self.request("txnrequest", bad, user="macuser")
        self.assertTrue(self.svc.wait_log("DEVICE 'HID:macbad:fake' Loads needed: 6"))
        self.assertEqual([k["result"] for k in self.calls(bad, "QD_dev_ms_key_load")], ["DEVICE_ERROR"] * 2)
        self.terminal(bad)
        c = self.deviceload(bad, user="macuser")
        self.assertEqual(c["o_errorcode"], "SUCCESS", c)
        self.assertEqual([k["result"] for k in self.calls(bad, "QD_dev_ms_key_load")],
                         ["DEVICE_ERROR", "DEVICE_ERROR", "SUCCESS"])

    @needs("sale")
    def test_device_type_in_another_letter_case(self):
        """One terminal whatever the letter case of its o_devicetype: one
        database row, one MAC key slot, one load; a row an older version
        stored in another case is still this terminal's."""
        term = self.terminal("typecase")
        serial = term.sid.rsplit(":", 1)[0]
        mixed = "".join(c.upper() if i % 2 == 0 else c for i, c in enumerate(term.devicetype))
        a = self.deviceload(term, user="macuser", o_devicetype=mixed)
        self.assertEqual(a["o_errorcode"], "SUCCESS", (a, term.tail()))
        loads, keys = self.loads(term), self.count("interackeys")
        b = self.request("txnrequest", term, user="macuser")
        self.assertEqual(b["o_errorcode"], SALE_RAN, (b, term.tail()))
        rows = lambda: self.sql('SELECT "sid" FROM "terminal" WHERE "sid" LIKE ?', serial + ":%")
        self.assertEqual(rows(), [(term.sid,)])
        # The sale found the load and the MAC keys the deviceload left.
        self.assertTrue(self.logged(term, "Loads needed: 0"), self.svc.log_tail())
        self.assertEqual((self.loads(term), self.count("interackeys")), (loads, keys))

        # The row as an older version kept it, the type as its caller wrote it.
        self.sql('UPDATE "terminal" SET "sid" = ? WHERE "sid" = ?', serial + ":" + mixed, term.sid, commit=True)
        c = self.request("txnrequest", term, user="macuser")
        self.assertEqual(c["o_errorcode"], SALE_RAN, (c, term.tail()))
        self.assertEqual(rows(), [(serial + ":" + mixed,)])
        self.assertEqual(self.loads(term), loads)

    @skip_unless_fake("the payment server's key block is no package an RBA or UPP terminal takes")
    def test_e2e_keys_load_at_every_check(self):
        term = self.terminal("e2e")
        a = self.deviceload(term, user="e2euser")
        self.assertEqual(a["o_errorcode"], "SUCCESS", (a, term.tail()))
        self.assertNotIn("keyblock", a)
        self.assertEqual(len(self.calls(term, "QD_dev_e2e_load")), 1)
        # No later time is set for the keys: each sale's load check loads
        # them again.
        self.assertIsNone(self.terminal_row(term)[4])
        pulled = self.count("e2ekeys")
        self.request("txnrequest", term, user="e2euser")
        self.request("txnrequest", term, user="e2euser")
        self.assertEqual(self.count("e2ekeys"), pulled + 2)
        self.assertEqual(len(self.calls(term, "QD_dev_e2e_load")), 3)

    @needs("sale")
    def test_terminal_last_loaded_by_another_user(self):
        term = self.terminal("shared")
        self.deviceload(term, user="clerk")
        before = self.count("loadid")
        a = self.request("txnrequest", term, user="other")
        self.assertEqual(a["o_errorcode"], SALE_RAN, a)
        # Once for the stale user's check, once more after recording the
        # new user; then the new user's load id differs from the loaded one.
        self.assertEqual(self.count("loadid"), before + 2)
        self.assertTrue(self.logged(term, "Load ID changed"))
        other = self.sql('SELECT "id" FROM "user" WHERE "username" = ?', "other")[0][0]
        self.assertEqual(self.terminal_row(term)[2], other)

        # The terminal now holds the other user's load, and recording the
        # user on it does not take (the trigger puts the old one back): the
        # check asks the server once more and then ends.
        self.deviceload(term, user="other")
        self.sql('CREATE TRIGGER "keep_user" AFTER UPDATE OF "userid" ON "terminal" WHEN NEW."userid" != '
                 'OLD."userid" BEGIN UPDATE "terminal" SET "userid" = OLD."userid" WHERE "sid" = NEW."sid"; END',
                 commit=True)
        try:
            before = self.count("loadid")
            line = "DEVICE '%s:%s' Load ID changed" % (term.device, term.devicetype)
            changed = self.svc.log_text().count(line)
            b = self.request("txnrequest", term, user="clerk")
            self.assertEqual(b["o_errorcode"], SALE_RAN, b)
            self.assertEqual(self.count("loadid"), before + 1)
            self.assertEqual(self.terminal_row(term)[2], other)
            self.assertTrue(self.svc.wait_log_count(line, changed + 1))
        finally:
            self.sql('DROP TRIGGER "keep_user"', commit=True)

    @needs("sale")
    def test_merchant_without_industry(self):
        term = self.terminal("noind")
        a = self.deviceload(term, user="noind")
        self.assertEqual(a["o_errorcode"], "SUCCESS", a)
        if FAKE:
            self.assertNotIn("28", self.calls(term, "QD_dev_load")[0]["args"]["load"]["terminal"])
        self.assertEqual(self.sql('SELECT COUNT(*) FROM "ld" WHERE "command" = ? AND "loadid" = ?', "industry",
                                  a["id"])[0][0], 0)
        pulled = self.counts("capks", "cardparams", "termparams")
        b = self.request("txnrequest", term, user="noind")
        self.assertEqual(b["o_errorcode"], SALE_RAN, b)
        self.assertEqual(self.counts("capks", "cardparams", "termparams"), pulled)

    @needs("sale")
    def test_reused_current_terminal_gets_terminal_parameters_only(self):
        term = self.terminal("reused")
        self.deviceload(term)
        self.request("txnrequest", term)
        pulled = self.counts("capks", "cardparams", "termparams")
        log = "DEVICE '%s:%s' Setting loading data: update" % (term.device, term.devicetype)
        seen = self.svc.log_text().count(log)
        self.request("txnrequest", term)
        self.assertTrue(self.svc.wait_log_count(log, seen + 1))
        self.assertEqual(self.counts("capks", "cardparams", "termparams"), pulled)
        self.assertEqual(self.loads(term), 1)

    @skip_unless_fake("a terminal that asks for a reboot after its load is scripted")
    def test_terminal_asking_for_a_reboot(self):
        name = self.terminal("reboot", needs_reboot="yes").name
        a = self.deviceload(name)
        self.assertEqual(a["o_errorcode"], "SUCCESS", a)
        ops = [c["op"] for c in self.calls(name)]
        loads = self.calls(name, "QD_dev_load")
        # 14: an EMV update (not full), then the reboot.
        self.assertEqual([l["args"]["full"] for l in loads], [False])
        self.assertIn("QD_dev_reboot", ops)
        self.assertLess(ops.index("QD_dev_load"), ops.index("QD_dev_reboot"))
        self.assertTrue(self.svc.wait_log("DEVICE 'HID:reboot:fake' Load check ... Device says it needs reboot!"))

    @skip_unless_fake("every RBA and UPP model reads chips")
    def test_terminal_without_emv_gets_the_fixed_load_id(self):
        name = self.terminal("msr", capabilities=MSR | 0x40000).name
        a = self.deviceload(name)
        self.assertEqual((a["o_errorcode"], a["id"], a.get("o_standin")), ("SUCCESS", FIXED_LOADID, "yes"), a)
        self.assertEqual(self.calls(name, "QD_dev_load"), [])
        self.assertNotIn("QD_dev_loas", [c["op"] for c in self.calls(name)])
        self.assertIn(FIXED_LOADID, [r[0] for r in self.sql('SELECT "loadid" FROM "loadid_info" WHERE "loas_hash" = ?',
                                                            "")])


@unittest.skipUnless(HAVE_BINS, "ordanel, payment_server or termsim is not built")
@skip_unless_fake("it is about terminals without a load identifier of their own; RBA and UPP ones keep theirs")
class ServerStopped(LoadTest):
    standin = "yes"

    def test_stored_data_and_no_load_id(self):
        known = self.terminal("known")
        a = self.deviceload(known)
        self.assertEqual(a["o_errorcode"], "SUCCESS", a)
        # The password is checked online once, so later checks pass offline.
        self.request("txnrequest", known)
        fresh = self.terminal("fresh")
        self.sql('UPDATE "terminal" SET "next_loadid_ts" = 0', commit=True)
        self.ps.stop()

        b = self.request("txnrequest", known)
        self.assertNotEqual(b["o_errorcode"], "DEVICE_NOT_LOADED", b)
        self.assertTrue(self.logged(known, "Setting loading data"))
        row = self.terminal_row(known)
        self.assertEqual(row[3], 0)
        if FAKE:
            self.assertEqual(row[1], "LOA-known")

        c = self.request("txnrequest", fresh)
        self.assertEqual((c["o_errorcode"], c["verbiage"], c.get("o_standin")),
                         ("DEVICE_NOT_LOADED", "Failed to get device loadid from the payment server",
                          "not_initialized"), c)
        if FAKE:
            self.assertEqual(self.terminal_row(fresh)[1], "LOA-fresh")


if __name__ == "__main__":
    main()
