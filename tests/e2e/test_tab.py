"""Tabs end to end through the real ordanel, payment_server, the terminal
Q_TERMINAL names (terminals.py) and the SQLite file: a tab opened on the terminal is kept encrypted as a type-2 row,
closed later on the terminal (tip, confirmation, the stored card data sent
to the server) or by force, and turned into a standin sale only when the
server was not reached or its approval was undone."""

import contextlib
import json
import os
import sqlite3
import tempfile
import unittest

import test_sale
from harness import ETX, FS, STX, Ordanel, frame_pairs, main, not_taken, read_frames, standin_key
from terminals import FAKE, Card, Scenario, needs, skip_unless_fake
from test_cancel_status import until
from test_flows_quorvan import ask
from test_sale import HAVE_BINS

# The simulator's amounts: a decline and a sale whose connection is dropped.
DECLINE = "5.05"
DROPPED = "7.77"
# A sale the server answers with a time-out of its own: it did not take it.
TIMED_OUT = "7.78"
# A sale the server answers with CONN_MAXATTEMPTS (it did not take it); also
# the total of a tab of 6.00 with a 15 % tip.
NOT_TAKEN = "6.90"
SIGNATURE = 0x80
# User "other" belongs to a merchant whose Visa cards may not stand in.
NO_STANDIN_CARDPARAMS = test_sale.DEBIT_CARDPARAMS.replace("VISA,A0000000031010,false,CONTACT,false,true",
                                                          "VISA,A0000000031010,false,CONTACT,false,false")
AMOUNTPROMPT = 0x2000
# Users "macclerk" and "macstuck" belong to merchants whose Visa cards are MACed (and may stand in); the
# Interac row with MACing is what makes the terminal take the answer's session keys.
MAC_CARDPARAMS = test_sale.DEBIT_CARDPARAMS.replace(
    "VISA,A0000000031010,false,CONTACT,false,true", "VISA,A0000000031010,false,CONTACT,true,true") + (
    "INTERAC,A0000002771010,false,CONTACT,true,false,00001234,SIM,r,Interac\r\n")
# No approval of "macstuck" can be undone: the simulator refuses both its reversals and its voids.
STUCK = "macstuck"
MACING = test_sale.BASE | 0x8
REFUSED = {"code": "DENY", "msoft_code": "ACCT_TRANSNOTALLOWED", "phard_code": "DECLINE",
           "verbiage": "Reversal refused"}


def start(dir, scripts, ps, sections):
    saved = os.environ.get("ORDANEL_FAKE_TERMINALS")
    os.environ["ORDANEL_FAKE_TERMINALS"] = scripts
    try:
        all_sections = {"payment_server": {"host": "127.0.0.1", "port": ps.port}}
        all_sections.update(sections)
        return Ordanel(dir=dir, sections=all_sections)
    finally:
        if saved is None:
            os.environ.pop("ORDANEL_FAKE_TERMINALS", None)
        else:
            os.environ["ORDANEL_FAKE_TERMINALS"] = saved


class TabBed(test_sale.SaleBed):

    @classmethod
    def rules(cls):
        return [{"action": "sale", "match": {"amount": DROPPED}, "behaviour": "drop"},
                {"action": "sale", "match": {"amount": TIMED_OUT}, "replace": True,
                 "answer": {"code": "TIMEOUT", "msoft_code": "INT_SUCCESS", "phard_code": "UNKNOWN",
                            "verbiage": "Processor timeout"}},
                not_taken("sale", match={"amount": NOT_TAKEN})] + [
            {"action": action, "match": {"username": STUCK}, "replace": True, "answer": REFUSED}
            for action in ("reversal", "void")]

    @classmethod
    def scenario(cls):
        key = os.path.join(cls.dir, "standin.pem")
        pem = standin_key(key)
        merchants = {u: {"standin_key": pem} for u in ("clerk", "other", "tipper", "macclerk", STUCK)}
        for u in ("macclerk", STUCK):
            merchants[u]["cardparams"] = MAC_CARDPARAMS
        merchants["other"]["cardparams"] = NO_STANDIN_CARDPARAMS
        merchants["tipper"]["termparams"] = {"merch_name": "Tip Merchant", "merch_tippercent": "15|18|20",
                                             "currencycode": "840", "countrycode": "840", "merch_lang": "en"}
        return {"merchants": merchants, "rules": cls.rules()}

    @classmethod
    def sections(cls):
        return {"standin": {"enabled": "yes", "max_trans": "50", "max_tran_amount": "90.00",
                            "max_aggregate_amount": "900.00", "max_offline_time": "3"}}

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="ordanel_%s_" % cls.__name__.lower())
        cls.bench = test_sale.Bench(cls.dir)
        cls.scripts = cls.bench.scripts
        from harness import PaymentServer
        cls.ps = cls.svc = None
        try:
            cls.ps = PaymentServer(cls.dir, log=True, scenario=cls.scenario())
            cls.svc = start(tempfile.mkdtemp(dir=cls.dir), cls.scripts, cls.ps, cls.sections())
        except BaseException:
            cls.tearDownClass()
            raise

    def swipe_terminal(self, name, caps=test_sale.BASE, buttons=(), **script):
        """A terminal whose customer swipes a Visa credit card (buttons:
        what the customer presses on the RBA and UPP forms)."""
        return self.term(name, Scenario(Card("swipe"), buttons=buttons, fake=dict(script, capabilities=str(caps))))

    def closer(self, name, caps=None, confirm=True, **script):
        """A terminal a tab is closed on: the customer says yes to the
        amount (confirm); caps and script: what the fake one can do."""
        fake = dict(script, capabilities=str(caps)) if caps is not None else script
        return self.term(name, Scenario(buttons=[True] if confirm else [], fake=fake))

    def open_tab(self, term, user="clerk", **extra):
        pairs = {"o_action": "tab", "o_tab": "open", "action": "sale", "username": user, "password": "pw",
                 "o_flags": "delayresponse"}
        pairs.update(term.pairs())
        pairs.update(extra)
        a = ask(self.svc, pairs)
        return a

    def close_tab(self, term, ttid, user="clerk", wait=60, **extra):
        """The close's answer, waited for wait seconds."""
        pairs = {"o_action": "tab", "o_tab": "close", "username": user, "password": "pw", "ttid": ttid,
                 "o_flags": "delayresponse"}
        pairs.update(term.pairs())
        pairs.update(extra)
        return ask(self.svc, pairs, timeout=wait)

    def force_close(self, ttid, user="clerk", **extra):
        pairs = {"o_action": "tab", "o_tab": "force_close", "username": user, "password": "pw", "ttid": ttid}
        pairs.update(extra)
        return ask(self.svc, pairs)

    def rows(self, ttid):
        """(type, {key: value}) of a stored transaction, or None."""
        con = sqlite3.connect(os.path.join(self.svc.dir, "data", "ordanel.db"), timeout=30)
        try:
            meta = con.execute('SELECT "type" FROM "stored_trans_meta" WHERE "o_ttid" = ?',
                               (int(ttid[1:]),)).fetchone()
            pairs = dict(con.execute('SELECT "key", "val" FROM "stored_trans" WHERE "o_ttid" = ?',
                                     (int(ttid[1:]),)).fetchall())
        finally:
            con.close()
        return None if meta is None else (meta[0], pairs)

    @contextlib.contextmanager
    def trigger(self, when):
        """A database step of the service that fails, by a trigger in its own SQLite file."""
        con = sqlite3.connect(os.path.join(self.svc.dir, "data", "ordanel.db"), timeout=30)
        try:
            con.execute("CREATE TRIGGER fail_step %s BEGIN SELECT RAISE(ABORT, 'refused by test'); END" % when)
            con.commit()
            yield
        finally:
            con.execute("DROP TRIGGER IF EXISTS fail_step")
            con.commit()
            con.close()

    def sales(self):
        return [r for r in self.ps.requests("sale")]

    def opened(self, term, **extra):
        a = self.open_tab(term, **extra)
        self.assertEqual((a.get("o_errorcode"), a.get("verbiage")), ("SUCCESS", "Tab opened"), (a, term.tail()))
        self.assertRegex(a.get("ttid", ""), r"^O[0-9]+$", a)
        return a["ttid"]


@unittest.skipUnless(HAVE_BINS, "ordanel, payment_server or termsim is not built")
class Tab(TabBed):
    @needs("prompts")
    def test_open_keeps_the_card_encrypted_as_a_tab(self):
        before = len(self.sales())
        ttid = self.opened(self.swipe_terminal("open"))
        kind, pairs = self.rows(ttid)
        self.assertEqual(kind, 2)
        self.assertTrue(pairs.get("e_id", "").startswith("FERROLATCH|"), pairs)
        self.assertNotIn("4111111111111111", json.dumps(pairs))
        self.assertEqual(len(self.sales()), before, "opening a tab charges nothing")
        # Without tab.only_standin a card that may not stand in opens a tab all the same.
        # (That merchant takes Visa as debit too: a real terminal asks which.)
        self.opened(self.swipe_terminal("open2", buttons=["credit"]), user="other")

    @needs("signature")
    def test_close_on_the_terminal_sends_the_stored_card_and_removes_the_tab(self):
        ttid = self.opened(self.swipe_terminal("c_open"), user="tipper")
        # The customer picks the first tip button (15 %), says yes to the
        # amount and signs.
        term = self.term("c_close", Scenario(
            signature=True, buttons=["0a", True],
            fake={"capabilities": str(test_sale.ASKING | AMOUNTPROMPT | SIGNATURE),
                  "QD_dev_select_amount": [{"data": {"percent": "15"}}]}))
        before = len(self.sales())
        a = self.close_tab(term, ttid, user="tipper", amount="20.00")
        self.assertEqual((a.get("o_errorcode"), a.get("code")), ("SUCCESS", "AUTH"), (a, term.tail()))
        sent = [r for r in self.sales()[before:]]
        self.assertEqual(len(sent), 1, sent)
        self.assertEqual((sent[0]["request"].get("amount"), sent[0]["request"].get("examount")), ("23.00", "3.00"))
        # The server read the stored card data with its standin key.
        # (A terminal that encrypts the card had its own encrypted track stored.)
        self.assertTrue({"e_trackdata", "e_e_trackdata"} & set(sent[0]["request"]), sent[0])
        self.assertEqual(term.confirm_asks(), 1, term.tail())
        self.assertEqual(term.signature_asks(), 1, term.tail())
        if FAKE:
            self.assertEqual(len(term.calls("QD_dev_select_amount")), 1)
        self.assertIsNone(self.rows(ttid))

    def test_noconfirm_skips_the_confirmation(self):
        ttid = self.opened(self.swipe_terminal("n_open"))
        term = self.closer("n_close", test_sale.ASKING, confirm=False)
        a = self.close_tab(term, ttid, amount="8.00", o_flags="delayresponse|noconfirm")
        self.assertEqual((a.get("o_errorcode"), a.get("code")), ("SUCCESS", "AUTH"), a)
        self.assertEqual(term.confirm_asks(), 0)
        self.assertIsNone(self.rows(ttid))

    @needs("prompts")
    def test_resend_request_sends_once_more(self):
        # The simulator answers RETRY for this amount: the close makes its MAC step again and resends,
        # and no further than the retry limit.  The server never took the sale: the tab stands in.
        ttid = self.opened(self.swipe_terminal("rs_open"))
        before = len(self.sales())
        a = self.close_tab(self.closer("rs_close"), ttid, amount="5.21")
        self.assertEqual((a.get("o_errorcode"), a.get("o_standin"), a.get("phard_code")), ("SUCCESS", "yes", "UNKNOWN"), a)
        self.assertEqual([r["request"].get("amount") for r in self.sales()[before:]], ["5.21", "5.21"])
        self.assertEqual(self.rows(ttid)[0], 1)

    def test_force_close(self):
        """Refusals, an approval and a decline: each answer is the server's, with its own error word,
        and an answered tab is gone."""
        no_amount = self.opened(self.swipe_terminal("f1"))
        a = self.force_close(no_amount)
        self.assertEqual((a.get("o_errorcode"), a.get("verbiage")), ("INVALID_PARAM", "Amount not set or is $0"), a)
        self.assertEqual(self.rows(no_amount)[0], 2)
        a = self.force_close(no_amount, user="other", amount="3.00")
        self.assertEqual((a.get("o_errorcode"), a.get("verbiage")), ("INVALID_PARAM", "ttid not found for user"), a)
        self.assertEqual(self.rows(no_amount)[0], 2)
        before = len(self.sales())
        a = self.force_close(no_amount, amount="3.00")
        self.assertEqual((a.get("o_errorcode"), a.get("code")), ("SUCCESS", "AUTH"), a)
        self.assertTrue(a.get("ttid", "").isdigit(), a)
        sent = self.sales()[before:]
        self.assertEqual([r["request"].get("amount") for r in sent], ["3.00"], sent)
        self.assertFalse([k for k in sent[0]["request"] if k.startswith("o_") and k not in ("o_groupid", "o_version", "o_appver")], sent[0])
        self.assertIsNone(self.rows(no_amount))
        declined = self.opened(self.swipe_terminal("f2"))
        a = self.force_close(declined, amount=DECLINE)
        self.assertEqual(a.get("code"), "DENY", a)
        self.assertNotEqual(a.get("o_errorcode"), "SUCCESS", a)
        self.assertIsNone(self.rows(declined))

    def meta_amount(self, ttid):
        con = sqlite3.connect(os.path.join(self.svc.dir, "data", "ordanel.db"), timeout=30)
        try:
            return con.execute('SELECT "amount" FROM "stored_trans_meta" WHERE "o_ttid" = ?',
                               (int(ttid[1:]),)).fetchone()[0]
        finally:
            con.close()

    @needs("prompts")
    def test_sale_the_server_did_not_take_turns_the_tab_into_a_standin_sale(self):
        ttid = self.opened(self.swipe_terminal("s_open"))
        a = self.close_tab(self.closer("s_close"), ttid, amount=NOT_TAKEN)
        self.assertEqual((a.get("o_errorcode"), a.get("verbiage"), a.get("o_standin")),
                         ("SUCCESS", "STANDIN AUTH", "yes"), a)
        kind, pairs = self.rows(ttid)
        self.assertEqual((kind, pairs.get("action"), pairs.get("amount")), (1, "sale", NOT_TAKEN), pairs)
        self.assertNotIn("examount", pairs)
        self.assertEqual(self.meta_amount(ttid), 690)
        # The upload sends it as a sale once it runs (its flow comes with the upload's change).

        # The customer added a tip on the terminal: 15 % of 6.00 is 0.90, and the server did not take
        # the sale of 6.90.  The standin sale is the total the customer agreed to, with the tip as its tip.
        tipped = self.opened(self.swipe_terminal("st_open"), user="tipper")
        term = self.term("st_close", Scenario(
            buttons=["0a", True],
            fake={"capabilities": str(test_sale.ASKING | AMOUNTPROMPT),
                  "QD_dev_select_amount": [{"data": {"percent": "15"}}]}))
        before = len(self.sales())
        a = self.close_tab(term, tipped, user="tipper", amount="6.00")
        self.assertEqual((a.get("o_errorcode"), a.get("o_standin"), a.get("o_tip")), ("SUCCESS", "yes", "0.90"),
                         (a, term.tail()))
        self.assertEqual([(r["request"].get("amount"), r["request"].get("examount")) for r in self.sales()[before:]],
                         [(NOT_TAKEN, "0.90")])
        kind, pairs = self.rows(tipped)
        self.assertEqual((kind, pairs.get("amount"), pairs.get("examount")), (1, NOT_TAKEN, "0.90"), pairs)
        self.assertEqual(self.meta_amount(tipped), 690)

    @needs("prompts")
    def test_reply_the_server_did_not_take_turns_the_tab_into_a_standin_sale(self):
        """A time-out answered by the server, or another reply that says it did not take the sale (NOREPLY,
        CONN_MAXATTEMPTS): the tab is kept as a standin sale for the upload, and the point of sale is
        answered without the server's reply, on the terminal and by force, whichever reply it was."""
        # What a close is answered when the server did not take the sale (CONN_MAXATTEMPTS).
        unreached = {"terminal": self.close_tab(self.closer("u_nt_close"), self.opened(self.swipe_terminal("u_nt")),
                                                amount=NOT_TAKEN),
                     "force": self.force_close(self.opened(self.swipe_terminal("u_fnt")), amount=NOT_TAKEN)}
        for a in unreached.values():
            self.assertEqual(a.get("o_standin"), "yes", a)
        roads = [("terminal", TIMED_OUT), ("terminal", "5.24"), ("force", TIMED_OUT)]
        for how, amount in roads:
            with self.subTest(how=how, amount=amount):
                ttid = self.opened(self.swipe_terminal("u_open%s%s" % (how, amount)))
                before = len(self.sales())
                if how == "terminal":
                    b = self.close_tab(self.closer("u_close%s%s" % (how, amount)), ttid, amount=amount)
                else:
                    b = self.force_close(ttid, amount=amount)
                self.assertEqual([r["request"].get("amount") for r in self.sales()[before:]], [amount])
                self.assertEqual((b.get("o_errorcode"), b.get("verbiage"), b.get("o_standin"), b.get("code")),
                                 ("SUCCESS", "STANDIN AUTH", "yes", "AUTH"), b)
                # The server's reply (its time-out, its ttid) is not passed on: the same keys as the
                # answer of a sale the server never saw.
                self.assertEqual(sorted(b), sorted(unreached[how]), (unreached[how], b))
                kind, pairs = self.rows(ttid)
                self.assertEqual((kind, pairs.get("action"), pairs.get("amount")), (1, "sale", amount), pairs)

    @needs("prompts")
    def test_failed_conversion_answers_dbfailure_and_keeps_the_tab(self):
        ttid = self.opened(self.swipe_terminal("d_open"))
        with self.trigger("BEFORE UPDATE ON stored_trans_meta"):
            a = self.close_tab(self.closer("d_close"), ttid, amount=NOT_TAKEN)
        self.assertEqual(a.get("o_errorcode"), "DBFAILURE", a)
        self.assertNotEqual(a.get("verbiage"), "STANDIN AUTH", a)
        self.assertNotIn("auth", a)
        self.assertEqual(self.rows(ttid)[0], 2)

    @needs("prompts")
    def test_failed_removal_still_answers_the_servers_approval(self):
        ttid = self.opened(self.swipe_terminal("r_open"))
        before = len(self.sales())
        with self.trigger("BEFORE DELETE ON stored_trans_meta"):
            a = self.close_tab(self.closer("r_close"), ttid, amount="4.00")
            f = self.opened(self.swipe_terminal("r2_open"))
            b = self.force_close(f, amount="4.50")
        for answer in (a, b):
            self.assertEqual((answer.get("o_errorcode"), answer.get("code")), ("SUCCESS", "AUTH"), answer)
            self.assertTrue(answer.get("ttid", "").isdigit(), answer)
        self.assertEqual(len(self.sales()[before:]), 2)
        self.assertTrue(self.svc.wait_log("could not be removed"), self.svc.log_tail())

    def close_held_at_the_confirmation(self, svc, name, ttid, o_id):
        """A close whose customer never answers "AMOUNT OK?", sent on a connection of its own; answers the
        connection once the service waits for the confirmation."""
        term = self.term(name, Scenario(buttons=[""], fake={"QD_dev_confirm": [{"delay_ms": 600000}]}))
        pairs = dict(term.pairs(), o_action="tab", o_tab="close", username="clerk", password="pw", ttid=ttid,
                     amount="4.00", o_flags="delayresponse", o_id=o_id)
        conn = svc.connect()
        conn.sendall(STX + b"id-1" + FS + "\r\n".join("%s=%s" % kv for kv in pairs.items()).encode() + ETX)
        until(lambda: ask(svc, {"o_action": "status", "o_id": o_id, "username": "clerk", "password": "pw"}).get(
            "o_status") == "CONFIRMAMOUNT", "the close waiting for the confirmation")
        return conn

    def money_sent(self, since):
        return [e for e in self.ps.entries()[since:] if e.get("action") in ("reversal", "void", "sale")]

    @needs("prompts", "confirm")
    def test_close_cancelled_at_the_confirmation_sends_nothing_and_keeps_the_tab(self):
        ttid = self.opened(self.swipe_terminal("cx_open"))
        before = len(self.ps.entries())
        conn = self.close_held_at_the_confirmation(self.svc, "cx_close", ttid, "cx-1")
        with conn:
            c = ask(self.svc, {"o_action": "cancel", "o_id": "cx-1", "username": "clerk", "password": "pw"})
            self.assertEqual((c.get("o_errorcode"), c.get("verbiage")), ("SUCCESS", "Canceling transaction"), c)
            a = frame_pairs(read_frames(conn, 1)[0])[1]
        self.assertEqual(a.get("o_errorcode"), "CANCELED", a)
        self.assertNotIn("o_flowflags", a)
        self.assertEqual(self.money_sent(before), [], "no sale was sent, so nothing is reversed")
        self.assertEqual(self.rows(ttid)[0], 2)

    @needs("prompts", "confirm")
    def test_close_left_at_the_confirmation_by_a_stopping_service_sends_nothing(self):
        svc = start(tempfile.mkdtemp(dir=self.dir), self.scripts, self.ps, self.sections())
        try:
            a = ask(svc, dict(self.swipe_terminal("sx_open").pairs(), o_action="tab", o_tab="open", action="sale",
                              username="clerk", password="pw", o_flags="delayresponse"))
            self.assertEqual(a.get("verbiage"), "Tab opened", a)
            before = len(self.ps.entries())
            # The point of sale gives up waiting, and the service is stopped.
            self.close_held_at_the_confirmation(svc, "sx_close", a["ttid"], "sx-1").close()
            self.assertEqual(svc.stop(60), 0)
            self.assertEqual(self.money_sent(before), [], "no sale was sent, so nothing is reversed")
            con = sqlite3.connect(os.path.join(svc.dir, "data", "ordanel.db"), timeout=30)
            try:
                kind = con.execute('SELECT "type" FROM "stored_trans_meta" WHERE "o_ttid" = ?',
                                   (int(a["ttid"][1:]),)).fetchone()
            finally:
                con.close()
            self.assertEqual(kind, (2,))
        finally:
            svc.close(remove=False)

    @skip_unless_fake("scripts a MAC the terminal refuses")
    def test_failed_mac_verify_converts_only_an_approval_that_was_reversed(self):
        """The server approves, the terminal finds the answer's MAC wrong: a reversed approval makes the
        tab a standin sale; an approval whose undo is refused is recorded charged (the tab goes) and is
        answered with its ttid."""
        bad_mac = {"capabilities": str(MACING), "QD_dev_mac_verify": [{"result": "DEVICE_ERROR", "error": "MAC mismatch"}]}
        for user, amount, reversed_ in ((STUCK, "6.11", False), ("macclerk", "6.12", True)):
            with self.subTest(user=user):
                ttid = self.opened(self.swipe_terminal("mv_open" + amount, MACING), user=user)
                term = self.closer("mv_close" + amount, **bad_mac)
                before = len(self.ps.entries())
                a = self.close_tab(term, ttid, user=user, amount=amount)
                seen = self.ps.entries()[before:]
                sale = [e for e in seen if "request" in e and e.get("action") == "sale"]
                self.assertEqual(len(sale), 1, seen)
                # The sale went MACed and its answer brought keys and a MAC, which the terminal refused.
                self.assertTrue(sale[0]["request"].get("mac"), sale[0])
                verified = term.calls("QD_dev_mac_verify")
                self.assertEqual([c["result"] for c in verified], ["DEVICE_ERROR"], term.tail())
                self.assertTrue(verified[0]["args"].get("mac"), verified[0])
                undone = [e["request"] for e in seen if e.get("action") in ("reversal", "void")]
                self.assertTrue(undone, seen)
                self.assertEqual({u.get("reversal_reason") for u in undone}, {"MACFAILURE"}, undone)
                if reversed_:
                    self.assertEqual((a.get("o_errorcode"), a.get("verbiage"), a.get("o_standin")),
                                     ("SUCCESS", "STANDIN AUTH", "yes"), a)
                    kind, pairs = self.rows(ttid)
                    self.assertEqual((kind, pairs.get("action")), (1, "sale"), pairs)
                else:
                    self.assertEqual([u.get("action") for u in undone], ["reversal", "void"], undone)
                    self.assertEqual(a.get("o_errorcode"), "MAC_FAILURE", a)
                    self.assertIn("MAC mismatch", a.get("verbiage", ""), a)
                    self.assertEqual(a.get("ttid"), sale[0].get("ttid"), (a, sale[0]))
                    self.assertTrue(a.get("ttid", "").isdigit(), a)
                    self.assertIsNone(self.rows(ttid), "the tab would be charged a second time at upload")
                    # Recorded closed, charged as that ttid (a void of the tab's id finds it).
                    # (The logger writes behind the answer.)
                    self.assertTrue(self.svc.wait_log("closed: charged as ttid '%s' (its close did not complete and "
                                                      "its reversal was refused)" % a["ttid"]), self.svc.log_tail())

    @skip_unless_fake("scripts a key load the terminal refuses")
    def test_decline_with_failed_key_load_is_answered_and_not_converted(self):
        ttid = self.opened(self.swipe_terminal("kl_open", MACING), user="macclerk")
        term = self.closer("kl_close", MACING, QD_dev_ms_key_load=[{"result": "DEVICE_ERROR", "error": "bad key"}])
        a = self.close_tab(term, ttid, user="macclerk", amount=DECLINE)
        self.assertEqual(a.get("code"), "DENY", a)
        self.assertNotEqual(a.get("o_errorcode"), "SUCCESS", a)
        self.assertNotEqual(a.get("o_standin"), "yes", a)
        loads = term.calls("QD_dev_ms_key_load")
        self.assertTrue(loads and loads[-1]["result"] == "DEVICE_ERROR", term.tail())
        self.assertEqual(term.calls("QD_dev_mac_verify"), [], "a decline is not verified")
        self.assertIsNone(self.rows(ttid))



@unittest.skipUnless(HAVE_BINS, "ordanel, payment_server or termsim is not built")
class TabOnlyStandin(TabBed):
    """Tabs only for cards that could stand in."""

    @classmethod
    def sections(cls):
        s = super().sections()
        s["tab"] = {"only_standin": "yes"}
        return s

    @needs("prompts")
    def test_card_that_may_not_stand_in_opens_no_tab(self):
        a = self.open_tab(self.swipe_terminal("o1", buttons=["credit"]), user="other")
        self.assertEqual((a.get("o_errorcode"), a.get("verbiage")),
                         ("CARD_NOT_SUPPORTED", "Card not permitted for opening a tab: Card is not allowed to be stored"), a)
        self.opened(self.swipe_terminal("o2"))


@unittest.skipUnless(HAVE_BINS, "ordanel, payment_server or termsim is not built")
class TabWithoutStandin(TabBed):
    @classmethod
    def sections(cls):
        return {"standin": {"enabled": "no"}}

    @needs("prompts")
    def test_unreachable_server_keeps_the_tab(self):
        # Dropped after the sale went out, or answered with the server's own
        # time-out: the tab stays.  The dropped sale may stand at the server,
        # so its answer is the unknown QUORVAN_CONNFAIL, never TRY_AGAIN; the
        # server's time-out says it did not take it.
        cases = [(DROPPED, "QUORVAN_CONNFAIL", "Connection closed by the server"),
                 (TIMED_OUT, "TRY_AGAIN", "Tab not closed: A communication error occurred")]
        for amount, errorcode, verbiage in cases:
            with self.subTest(amount=amount):
                ttid = self.opened(self.swipe_terminal("w2" + amount))
                a = self.close_tab(self.closer("w2_close" + amount), ttid, amount=amount)
                self.assertEqual((a.get("o_errorcode"), a.get("verbiage")), (errorcode, verbiage), a)
                self.assertEqual(self.rows(ttid)[0], 2)


if __name__ == "__main__":
    main()
