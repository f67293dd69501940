"""What a sale's answer says of the money is what the payment server holds,
end to end: a real ordanel, a real payment_server process whose rules stage
each road, termsim's terminals or the scripted fake one, and the service's
SQLite file and logs/money.log read after the requests.  Each case compares
the answer to the point of sale, the server's request log (and its --state
file), and the database and the money log.

- An answer the service cannot read (a table, an empty frame) is unknown:
  it never stands in, so the upload charges nothing a second time, and a
  cancel while it is at the server does not make it "not charged".
- A DUPL answer with a ttid is a charge the server holds: a cancel undoes it
  as an approval (on an RBA and a UPP terminal).
- A reversal that went out and was dropped, never answered or answered
  after its time-out leaves the approval's fate unknown, never "it stands";
  the answer keeps the auth and ttid to settle it by (a sale, a return, a
  partial approval).
- A cancel cannot undo a card-reading void the server took: the answer is
  the void's, and nothing is sent for the sale.
- A terminal whose completion failed is destroyed, cancelled or not; an EBT
  food approval that stands keeps its authamount when the cancel came first.
- A standin refused while the server is down is not charged.
- The money log: after a settings change it takes no connection or request
  line; an upload the server declined says so; a voided standin says it was
  removed; local ids are written whole; each line names the point of sale's
  o_id; a partial approval is counted at its approved amount.
"""

import json
import os
import re
import sqlite3
import tempfile
import time
import unittest

import test_standin_unknown
import test_tab
from harness import BIN, PS_BIN, TERMSIM, PaymentServer, close_suite, main, not_taken
from terminals import Bench, Card, Scenario, needs
from test_cancel_status import Held, until
from test_flows_quorvan import ask
from test_sale import ASKING, BASE, CHIP_ICC

HAVE_BINS = os.path.exists(BIN) and os.path.exists(PS_BIN) and os.path.exists(TERMSIM)

USER = test_standin_unknown.USER
# How long the server holds a request that a cancel is to find there.
HOLD_MS = 3000
# An undo is waited for 30 s and 45 s more on a live link.
UNDO_WAIT = 75
# What a reversal the server refuses answers.
REFUSED = {"code": "DENY", "msoft_code": "ACCT_TRANSNOTALLOWED", "phard_code": "DECLINE", "verbiage": "REFUSED"}
UNREADABLE_TABLE = "ttid,code\r\n100077,AUTH\r\n"
# Local ids whose digits hold a card number (a Visa, a Mastercard, from the
# third digit): a mask of card numbers would hide part of them.
CARDLIKE_IDS = ("O794111111111111111", "O795555555555554444")


def money_log(svc):
    return svc.money_log()


def wait_money(svc, *parts, seconds=20):
    """The money log once it holds every one of parts (the logger writes its
    files on a thread of its own, in the order of the lines), or as it is
    after seconds."""
    deadline = time.time() + seconds
    while True:
        text = money_log(svc)
        if all(p in text for p in parts) or time.time() > deadline:
            return text
        time.sleep(0.05)


def money_lines(svc, o_id, *parts):
    """The money log's lines that name the point of sale's o_id, once it has
    one holding every one of parts (see wait_money)."""
    deadline = time.time() + 20
    while True:
        lines = [line for line in money_log(svc).splitlines() if "o_id %s:" % o_id in line]
        if [line for line in lines if all(p in line for p in parts)] or time.time() > deadline:
            return lines
        time.sleep(0.05)


def db_rows(svc, sql, *args):
    con = sqlite3.connect(os.path.join(svc.dir, "data", "ordanel.db"), timeout=30)
    try:
        with con:
            return con.execute(sql, args).fetchall()
    finally:
        con.close()


class MoneyBed(unittest.TestCase):
    """A payment server (request log and --state) playing rules(), an
    ordanel with the [standin] section standin, and terminals of kind."""

    kind = "rba"
    standin = {"enabled": "no"}
    ordanel = None

    @classmethod
    def rules(cls):
        return []

    @classmethod
    def merchants(cls):
        return {}

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="ordanel_%s_" % cls.__name__.lower())
        cls.bench = Bench(cls.dir, kind=cls.kind)
        cls.ps = cls.svc = None
        try:
            cls.ps = PaymentServer(cls.dir, log=True, state="ps-state.json",
                                   scenario={"merchants": cls.merchants(), "rules": cls.rules()})
            sections = {"payment_server": {"host": "127.0.0.1", "port": cls.ps.port}, "standin": cls.standin}
            if cls.ordanel:
                sections["ordanel"] = cls.ordanel
            cls.svc = cls.bench.service(dir=tempfile.mkdtemp(dir=cls.dir), sections=sections)
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        close_suite(cls)

    def terminal(self, name, *cards, caps=BASE, **scenario):
        fake = dict(scenario.pop("fake", {}), capabilities=str(caps))
        term = self.bench.terminal(name, Scenario(*(cards or [Card("swipe")]), fake=fake, **scenario))
        self.addCleanup(term.close)
        return term

    def request(self, term, name, amount, user=USER, action="sale", **extra):
        return dict(term.pairs(), o_action="txnrequest", action=action, amount=amount, o_id=name, ordernum=name,
                    username=user, password="pw", **extra)

    def at_server(self, name, action=None):
        """The server's entries of the request name (by its ordernum)."""
        return [e for e in self.ps.requests(action) if e["request"].get("ordernum") == name]

    def undos(self, ttid):
        """The reversals and voids the server was sent for ttid."""
        return [e for e in self.ps.requests() if e["action"] in ("reversal", "void")
                and e["request"].get("ttid") == str(ttid)]

    def cancel_at_server(self, pairs, action="sale", wait=60, thread=Held):
        """Sends the request on a thread of that class (Held or one like
        it), cancels it once the server has it; answers the thread, which
        holds the request's answer."""
        held = thread(self.svc, pairs, timeout=wait)
        held.start()
        until(lambda: self.at_server(pairs["o_id"], action), pairs["o_id"] + " at the server")
        c = ask(self.svc, {"o_action": "cancel", "o_id": pairs["o_id"], "username": pairs["username"],
                           "password": "pw"})
        self.assertEqual(c.get("o_errorcode"), "SUCCESS", c)
        return held

    def server_state(self):
        with open(os.path.join(self.dir, "ps-state.json")) as f:
            return json.load(f)


class StandinMoneyBed(MoneyBed):
    """The bed with standin on and the merchant's standin key."""

    standin = test_standin_unknown.STANDIN

    @classmethod
    def merchants(cls):
        return test_standin_unknown.merchant(cls.dir)


@unittest.skipUnless(HAVE_BINS, "ordanel, payment_server or termsim is not built")
class UnreadableAnswer(StandinMoneyBed):
    """Standin on, an RBA terminal: sales the server takes and answers with
    a table or an empty frame, one of them cancelled while it waits there."""

    @classmethod
    def rules(cls):
        return [{"action": "sale", "match": {"standin": "yes"}, "name": "upload"},
                {"action": "sale", "match": {"amount": "22.22"}, "table": UNREADABLE_TABLE, "name": "table"},
                {"action": "sale", "match": {"amount": "22.23"}, "replace": True, "answer": {}, "name": "empty"},
                {"action": "sale", "match": {"amount": "22.24"}, "table": UNREADABLE_TABLE, "delay_ms": HOLD_MS,
                 "name": "held table"}]

    def test_an_unreadable_answer_is_unknown_and_never_stands_in(self):
        # name, amount, cancelled while at the server
        cases = [("unread-table", "22.22", False), ("unread-empty", "22.23", False),
                 ("unread-cancel", "22.24", True)]
        stored = test_standin_unknown.stored_rows(self.svc)
        for name, amount, cancelled in cases:
            with self.subTest(name):
                pairs = self.request(self.terminal(name), name, amount, o_flags="delayresponse")
                if cancelled:
                    held = self.cancel_at_server(pairs)
                    held.join(60)
                    a = held.answer
                else:
                    a = ask(self.svc, pairs)
                self.assertIsNotNone(a, name + " was answered")
                self.assertEqual((a.get("o_errorcode"), a.get("verbiage")),
                                 ("QUORVAN_DATA_MISMATCH", "Key value response not received"),
                                 (a, self.svc.log_tail(30)))
                for key in ("auth", "ttid", "o_standin", "o_flowflags"):
                    self.assertNotIn(key, a, a)
        self.assertEqual(test_standin_unknown.stored_rows(self.svc), stored)
        test_standin_unknown.upload(self)
        for name, amount, _ in cases:
            with self.subTest(name, step="after the upload"):
                # The server was sent the sale once, and nothing undid or
                # uploaded it.
                self.assertEqual([(e["rule"], e["request"].get("standin")) for e in self.at_server(name)],
                                 [({"22.22": "table", "22.23": "empty", "22.24": "held table"}[amount], None)])
                lines = money_lines(self.svc, name, "Outcome unknown")
                self.assertEqual(len([line for line in lines if "Outcome unknown" in line]), 1, lines)
                self.assertFalse([line for line in lines if "NOT reversed" in line or "Stored locally" in line],
                                 lines)


@unittest.skipUnless(HAVE_BINS, "ordanel, payment_server or termsim is not built")
class UnreadableTabClose(test_tab.TabBed):
    """A tab closed on the fake terminal whose sale the server answers with
    a table: the tab stays a tab, and the upload sends nothing."""

    @classmethod
    def rules(cls):
        return [{"action": "sale", "match": {"standin": "yes"}, "name": "upload"},
                {"action": "sale", "match": {"amount": "22.25"}, "table": UNREADABLE_TABLE, "name": "table"}]

    @needs("prompts")
    def test_an_unreadable_close_keeps_the_tab(self):
        ttid = self.opened(self.swipe_terminal("tab-open"))
        a = self.close_tab(self.closer("tab-close"), ttid, amount="22.25")
        self.assertEqual((a.get("o_errorcode"), a.get("verbiage")),
                         ("QUORVAN_DATA_MISMATCH", "Key value response not received"), (a, self.svc.log_tail(30)))
        for key in ("auth", "o_standin"):
            self.assertNotIn(key, a, a)
        self.assertEqual(self.rows(ttid)[0], 2, "still a tab")
        sent = len(self.sales())
        test_standin_unknown.upload(self)
        self.assertEqual(self.sales()[sent:], [], "the upload sends nothing")
        self.assertEqual([(e["rule"], e["request"].get("standin")) for e in self.sales()
                          if e["request"].get("amount") == "22.25"], [("table", None)])


@unittest.skipUnless(HAVE_BINS, "ordanel, payment_server or termsim is not built")
class DuplicateCancelled(MoneyBed):
    """A sale the server answers DUPL with the ttid it holds, cancelled
    while the answer is on its way: the charge is undone as an approval."""

    @classmethod
    def rules(cls):
        return [{"action": "sale", "match": {"amount": "21.03"}, "delay_ms": HOLD_MS, "name": "dupl",
                 "answer": {"code": "DUPL", "msoft_code": "INT_SUCCESS", "verbiage": "Duplicate transaction"}}]

    def test_a_cancelled_duplicate_is_reversed(self):
        name = "dupl-" + self.kind
        held = self.cancel_at_server(self.request(self.terminal(name), name, "21.03", o_flags="delayresponse"))
        held.join(60)
        a = held.answer
        self.assertIsNotNone(a, "the sale was answered")
        (sale,) = self.at_server(name, "sale")
        self.assertEqual(sale.get("code"), "DUPL", sale)
        ttid = sale["ttid"]
        # The server's charge was undone, and the answer says so.
        self.assertEqual([e.get("code") for e in self.undos(ttid)], ["AUTH"], self.ps.requests()[-3:])
        self.assertIn(str(ttid), self.server_state().get("reversed", []))
        self.assertEqual((a.get("o_errorcode"), a.get("code"), a.get("o_flowflags")),
                         ("CANCELED", "DENY", "REVERSED"), (a, self.svc.log_tail(30)))
        self.assertNotIn("auth", a, a)
        lines = money_lines(self.svc, name, "ttid %s reversed" % ttid)
        self.assertTrue([line for line in lines if "ttid %s reversed" % ttid in line], lines)


@unittest.skipUnless(HAVE_BINS, "ordanel, payment_server or termsim is not built")
class DuplicateCancelledUpp(DuplicateCancelled):
    kind = "upp"


@unittest.skipUnless(HAVE_BINS, "ordanel, payment_server or termsim is not built")
class UndoUnanswered(MoneyBed):
    """Approvals cancelled while at the server whose reversal the server
    drops, never answers, or answers after the service gave up: whether the
    approval stands is unknown.  Also a card-reading void cancelled while
    the server holds it."""

    @classmethod
    def rules(cls):
        undo = {"ignorer": {"behaviour": "no_answer"}, "dropper": {"behaviour": "drop"},
                "late": {"delay_ms": (UNDO_WAIT + 10) * 1000}}
        return ([dict(rule, action=action, match={"username": user})
                 for user, rule in undo.items() for action in ("reversal", "void")] +
                [{"action": action, "match": {"custref": "hold"}, "delay_ms": HOLD_MS}
                 for action in ("sale", "return", "void")])

    def assertUnknown(self, a, name, action, word, code):
        """The answer of an approval whose undo went unanswered."""
        self.assertIsNotNone(a, name + " was answered")
        (payment,) = self.at_server(name, action)
        ttid = str(payment["ttid"])
        self.assertEqual(payment.get("code"), "AUTH", payment)
        self.assertTrue(self.undos(ttid), (name, self.ps.requests()[-3:]))
        self.assertEqual((a.get("o_errorcode"), a.get("code"), a.get("ttid"), bool(a.get("auth"))),
                         (word, code, ttid, True), (name, a, self.svc.log_tail(30)))
        self.assertNotIn("o_flowflags", a, a)
        self.assertNotIn("it stands", a.get("verbiage", ""), a)
        self.assertIn("unknown", a.get("verbiage", ""), a)
        lines = money_lines(self.svc, name, ttid, "unanswered")
        self.assertTrue([line for line in lines if ttid in line and "unanswered" in line], lines)
        self.assertFalse([line for line in lines if "it stands" in line or "Payment Server not reached" in line],
                         lines)
        return ttid

    def test_an_unanswered_reversal_leaves_the_approval_unknown(self):
        # The dropped one alone first: a dropped undo closes the service's
        # one link to the server, and any request on it.
        with self.subTest("drop-sale"):
            term = self.terminal("drop-sale", Card("chip"))
            held = self.cancel_at_server(self.request(term, "drop-sale", "7.02", "dropper", custref="hold",
                                                      o_flags="deviceonly"), wait=UNDO_WAIT + 60)
            held.join(UNDO_WAIT + 60)
            self.assertUnknown(held.answer, "drop-sale", "sale", "QUORVAN_CONNFAIL", "DENY")
        # name, action, amount, user: the undos that wait out their time-out
        # run side by side (one wait of the reversal's time-out).
        cases = [("quiet-sale", "sale", "7.02", "ignorer"), ("quiet-return", "return", "7.03", "ignorer"),
                 ("quiet-partial", "sale", "5.10", "ignorer"), ("late-sale", "sale", "7.04", "late")]
        helds = {}
        for name, action, amount, user in cases:
            term = self.terminal(name, Card("chip"))
            helds[name] = Held(self.svc, self.request(term, name, amount, user, action, custref="hold",
                                                      o_flags="deviceonly"), timeout=UNDO_WAIT + 60)
            helds[name].start()
        for name, action, _, user in cases:
            until(lambda: self.at_server(name, action), name + " at the server")
            c = ask(self.svc, {"o_action": "cancel", "o_id": name, "username": user, "password": "pw"})
            self.assertEqual(c.get("o_errorcode"), "SUCCESS", (name, c))
        for name, action, amount, user in cases:
            with self.subTest(name):
                helds[name].join(UNDO_WAIT + 60)
                ttid = self.assertUnknown(helds[name].answer, name, action, "QUORVAN_TIMEOUT", "timeout")
                if amount == "5.10":
                    self.assertEqual(helds[name].answer.get("authamount"), "5.00", helds[name].answer)
                if user == "late":
                    # The server took the reversal after the service gave up:
                    # "it stands" would have been untrue.
                    until(lambda: ttid in self.server_state().get("reversed", []), "the late reversal", 30)

    def test_a_cancelled_void_the_server_took_is_answered_as_voided(self):
        sale = self.request(self.terminal("void-sale"), "void-sale", "7.05", o_flags="delayresponse")
        a = ask(self.svc, sale)
        self.assertEqual(a.get("o_errorcode"), "SUCCESS", a)
        ttid = a["ttid"]
        void = self.request(self.terminal("void-card"), "void-card", "7.05", action="void", ttid=ttid,
                            custref="hold", o_flags="delayresponse")
        held = self.cancel_at_server(void, action="void")
        held.join(60)
        v = held.answer
        self.assertIsNotNone(v, "the void was answered")
        # The server took the void; nothing else was sent for the sale.
        self.assertEqual([(e["action"], e.get("code")) for e in self.undos(ttid)], [("void", "AUTH")],
                         self.ps.requests()[-3:])
        self.assertEqual((v.get("o_errorcode"), v.get("code")), ("SUCCESS", "AUTH"), (v, self.svc.log_tail(30)))
        self.assertNotIn("NOT reversed", v.get("verbiage", ""), v)
        self.assertFalse([line for line in money_log(self.svc).splitlines() if "NOT reversed" in line
                          and ttid in line], money_log(self.svc))


@unittest.skipUnless(HAVE_BINS, "ordanel or payment_server is not built")
class FakeTerminalRoads(MoneyBed):
    """On the fake terminal: a completion that fails while a cancel comes,
    and an EBT food sale cancelled at the server whose void is refused."""

    kind = "fake"

    @classmethod
    def rules(cls):
        return ([dict(action=action, match={"username": "refuser"}, answer=REFUSED)
                 for action in ("reversal", "void")] +
                [{"action": "*", "match": {"custref": "hold"}, "delay_ms": HOLD_MS}])

    def test_a_terminal_that_failed_is_destroyed_though_a_cancel_came(self):
        name = "failed"
        term = self.terminal(name, Card("chip", fake={"icc": CHIP_ICC}), fake={
            "QD_dev_payment_complete": [{"result": "GENERICFAIL", "error": "terminal gone"}]})
        held = self.cancel_at_server(self.request(term, name, "7.06", custref="hold", o_flags="delayresponse"))
        held.join(60)
        self.assertIsNotNone(held.answer, "the sale was answered")
        closed = "DEVICE '%s:%s' CLOSE - " % (term.device, term.devicetype)
        self.assertTrue(self.svc.wait_log(closed), self.svc.log_tail(30))
        self.assertIn(closed + "D", self.svc.log_text(), self.svc.log_tail(30))
        self.assertNotIn(closed + "C", self.svc.log_text(), self.svc.log_tail(30))

    def test_an_ebt_food_approval_that_stands_keeps_its_authamount(self):
        name = "food"
        term = self.terminal(name, Card("ebt"), caps=ASKING, buttons=[True])
        held = self.cancel_at_server(self.request(term, name, "10.00", "refuser", action="ebtfssale",
                                                  o_foodamount="4.00", custref="hold", o_flags="delayresponse"),
                                     action="ebtfssale")
        held.join(60)
        a = held.answer
        self.assertIsNotNone(a, "the sale was answered")
        (sale,) = self.at_server(name, "ebtfssale")
        self.assertEqual(sale.get("code"), "AUTH", sale)
        self.assertEqual((a.get("o_errorcode"), a.get("ttid"), bool(a.get("auth")), a.get("authamount")),
                         ("CANCELED", str(sale["ttid"]), True, "4.00"), (a, self.svc.log_tail(30)))
        self.assertIn("NOT reversed", a.get("verbiage", ""), a)


# Standin sales on the fake terminal: the server takes none of them (each
# stands in), and answers their uploads by its built-in test amounts.
DECLINED, PARTIAL, VOIDED = "5.05", "5.10", "4.00"


@unittest.skipUnless(HAVE_BINS, "ordanel or payment_server is not built")
class MoneyLog(StandinMoneyBed):
    kind = "fake"
    # A settings change is a master command: unsigned only from this machine.
    ordanel = {"localonly": "yes"}

    @classmethod
    def rules(cls):
        return [{"action": "sale", "match": {"standin": "yes"}, "name": "upload"}, not_taken("sale")]

    def standin_sale(self, name, amount):
        a = ask(self.svc, self.request(self.terminal(name), name, amount, o_flags="delayresponse"))
        test_standin_unknown.assert_standin(self, a)
        return a["ttid"]

    def test_the_money_log_after_a_settings_change(self):
        change = ask(self.svc, {"o_action": "modifyconfig", "standin/max_trans": "60"})
        self.assertEqual(change.get("o_errorcode"), "SUCCESS", change)
        totals = ask(self.svc, {"o_action": "standin", "o_standin": "totals", "username": USER, "password": "pw"})
        first = {name: self.standin_sale(name, amount)
                 for name, amount in (("m-declined", DECLINED), ("m-partial", PARTIAL), ("m-voided", VOIDED))}
        # Two of them get local ids a card-number mask would cut (ids are
        # random: one in ten or so reads like a card).
        local = dict(first, **dict(zip(("m-partial", "m-voided"), CARDLIKE_IDS)))
        for name in ("m-partial", "m-voided"):
            for table in ("stored_trans_meta", "stored_trans"):
                db_rows(self.svc, 'UPDATE "%s" SET "o_ttid" = ? WHERE "o_ttid" = ?' % table, int(local[name][1:]),
                        int(first[name][1:]))
        v = ask(self.svc, {"o_action": "standin", "o_standin": "void", "ttid": local["m-voided"], "o_id": "m-void",
                           "username": USER, "password": "pw"})
        self.assertEqual(v.get("o_errorcode"), "SUCCESS", v)
        test_standin_unknown.upload(self)
        after = ask(self.svc, {"o_action": "standin", "o_standin": "totals", "username": USER, "password": "pw"})
        uploads = {e["request"].get("amount"): e.get("code") for e in self.ps.requests("sale")
                   if e["request"].get("standin") == "yes"}
        self.assertEqual(uploads, {DECLINED: "DENY", PARTIAL: "AUTH"})

        cents = lambda figure: int(round(float((figure or "$0").lstrip("$").replace(",", "")) * 100))
        # name, what is checked, and whether it holds
        checks = [
            ("a partial approval counts its approved amount",
             cents(after.get("uploaded_amount_auth")) - cents(totals.get("uploaded_amount_auth")), 500),
        ]
        # The last lines the requests above write, and all before them.
        log = wait_money(self.svc, local["m-partial"], local["m-voided"], *first.values())
        stored = {name: [line for line in money_lines(self.svc, name)
                         if "Stored locally as ttid %s " % first[name] in line] for name in first}
        checks += [
            ("no connection, request or answer line", [line for line in log.splitlines()
                                                       if re.search(r"\[CONN|\bREQ: |\bRESP: ", line)], []),
            ("each standin's line names its o_id", {n: len(lines) for n, lines in stored.items()},
             {n: 1 for n in local}),
            # (the upload's line names the sale's o_id and its local id)
            ("the declined upload says declined",
             [("declined" in line, "mapped to ttid" in line, "o_id m-declined: " in line) for line in log.splitlines()
              if local["m-declined"] in line and "upload" in line], [(True, False, True)]),
            ("the voided standin says removed",
             bool([line for line in log.splitlines() if local["m-voided"] in line and "removed" in line]), True),
            ("no local id is masked", [i for i in list(first.values()) + [local["m-partial"]] if i not in log], []),
            ("nor in the service log", local["m-partial"] in self.svc.log_text(), True),
        ]
        for what, got, want in checks:
            with self.subTest(what):
                self.assertEqual(got, want, log[-3000:])


@unittest.skipUnless(HAVE_BINS, "ordanel or payment_server is not built")
class StandinRefusedServerDown(StandinMoneyBed):
    """The server is down: a sale over the standin limits is refused here
    and nothing was sent, so nothing is charged."""

    kind = "fake"
    standin = dict(test_standin_unknown.STANDIN, max_tran_amount="20.00")

    def test_a_refused_standin_is_not_charged(self):
        # Online first: the password, the merchant and its standin key are
        # kept for when the server is gone.
        a = ask(self.svc, self.request(self.terminal("online"), "online", "1.00", o_flags="delayresponse"))
        self.assertEqual(a.get("o_errorcode"), "SUCCESS", a)
        self.ps.stop()
        sent = len(self.ps.requests())
        stored = test_standin_unknown.stored_rows(self.svc)
        a = ask(self.svc, self.request(self.terminal("over"), "over", "30.00", o_flags="delayresponse"))
        self.assertEqual(len(self.ps.requests()), sent)
        self.assertEqual(test_standin_unknown.stored_rows(self.svc), stored)
        self.assertNotIn("auth", a, a)
        self.assertEqual(a.get("verbiage"), "Cannot approve standin: Exceeds max amount", a)
        self.assertFalse([line for line in money_lines(self.svc, "over") if "unknown" in line.lower()],
                         money_log(self.svc))
        # What the money table makes of that answer: not charged.
        self.assertEqual(money_meaning(a), "not charged", a)


def money_meaning(answer):
    """What docs/flows.md's money table says of the card for an answer: the
    "the card at the payment server" cell of the row of its o_errorcode
    whose "when" cell names the answer's verbiage (the word's only row when
    none does)."""
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir, "docs", "flows.md")
    with open(path) as f:
        text = f.read()
    section = text.split("## What a sale's answer means for the money", 1)[1].split("\n## ", 1)[0]
    rows = []
    for line in section.splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if line.startswith("| `") and len(cells) >= 3:
            rows.append(cells)
    word = answer.get("o_errorcode")
    mine = [r for r in rows if r[0].startswith("`%s`" % word)]
    verbiage = answer.get("verbiage", "")
    named = [r for r in mine if verbiage.split(":")[0] in r[1]]
    chosen = named or mine
    if len(chosen) != 1:
        raise AssertionError("no one row of the money table for %s %r: %r" % (word, verbiage, chosen))
    cell = chosen[0][2]
    for meaning in ("not charged", "unknown", "charged"):
        if cell.lower().startswith(meaning):
            return meaning
    return cell


if __name__ == "__main__":
    main()
