"""An approval the service could not undo is answered with it, end to end: a
real ordanel, a real payment_server process whose rules refuse, drop or never
answer the reversals and voids of a user's sales, and a terminal.

Whatever ends an approved sale by a reversal (a cancel while the sale is at
the server or after it, the caller hanging up, a terminal that fails at the
completion, a MAC the terminal does not verify, a signature the customer
refuses, the stop), a reversal the server refuses leaves the approval standing
at the server.  The answer then holds the approval (its auth, ttid and receipt
keys) beside the word of what ended the sale, and its verbiage says the
approval was not reversed: the point of sale must not sell again.  A reversal
that went out and was dropped or never answered leaves it unknown: the answer
keeps the auth and ttid to settle it by, under the unknown word of the undo
(QUORVAN_CONNFAIL, QUORVAN_TIMEOUT), and says whether it stands is unknown;
no void follows it.  The server's log shows one approval and no undo it took.

The cancels at the server run on termsim's RBA terminal, a sale and a return
each; the other roads need what only the fake terminal scripts (a completion
that fails or never ends, a MAC it refuses, a signature refused)."""

import os
import signal
import tempfile
import unittest

from harness import BIN, PS_BIN, STX, FS, ETX, TERMSIM, PaymentServer, close_suite, main
from terminals import Bench, Card, Scenario
from test_cancel_status import Held, until
from test_flows_quorvan import ask
from test_sale import BASE, CHIP_ICC
from test_tab import MAC_CARDPARAMS, MACING

HAVE_BINS = os.path.exists(BIN) and os.path.exists(PS_BIN)

REFUSED = {"code": "DENY", "msoft_code": "ACCT_TRANSNOTALLOWED", "phard_code": "DECLINE", "verbiage": "REFUSED"}
# What the server does with the reversals and voids of each user's sales; the
# users named "mac..." belong to a merchant whose Visa cards are MACed.
UNDO = {"refuser": {"answer": REFUSED}, "macrefuser": {"answer": REFUSED},
        "dropper": {"behaviour": "drop"}, "macdropper": {"behaviour": "drop"},
        "ignorer": {"behaviour": "no_answer"}}
# The undos the service sends before it gives up: a reversal refused is
# followed by a void; one dropped or never answered ends the server's part.
UNDONE = {"refuser": ["reversal", "void"], "dropper": ["reversal"], "ignorer": ["reversal"]}
NOT_REVERSED = "the approval was NOT reversed: it stands"
UNSURE = "whether the approval stands is unknown"
# The word of an undo that went out unanswered.
UNKNOWN_WORD = {"dropper": "QUORVAN_CONNFAIL", "ignorer": "QUORVAN_TIMEOUT"}
# An unanswered reversal is waited for 30 s and 45 s more on a live link.
UNDO_WAIT = 75 + 60
HOLD_MS = 4000
SIGNATURE = 0x80


def scenario(holds):
    """The server's rules: the undo rules of UNDO, and a hold of HOLD_MS for
    the actions in holds whose custref is "hold"."""
    rules = [dict(rule, action=action, match={"username": user})
             for user, rule in UNDO.items() for action in ("reversal", "void")]
    rules += [{"action": action, "match": {"custref": "hold"}, "delay_ms": HOLD_MS} for action in holds]
    merchants = {user: {"cardparams": MAC_CARDPARAMS} for user in UNDO if user.startswith("mac")}
    return {"merchants": merchants, "rules": rules}


class UndoBed(unittest.TestCase):
    """A payment server playing scenario(holds), an ordanel without standin
    and the class's terminals of kind."""

    kind = "fake"
    holds = ()

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="ordanel_%s_" % cls.__name__.lower())
        cls.bench = Bench(cls.dir, kind=cls.kind)
        cls.ps = cls.svc = None
        try:
            cls.ps = PaymentServer(cls.dir, log=True, scenario=scenario(cls.holds))
            cls.svc = cls.service()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def service(cls):
        return cls.bench.service(dir=tempfile.mkdtemp(dir=cls.dir), sections={
            "payment_server": {"host": "127.0.0.1", "port": cls.ps.port}, "standin": {"enabled": "no"}})

    @classmethod
    def tearDownClass(cls):
        close_suite(cls)

    def request(self, term, name, user, action="sale", amount="7.02", **extra):
        return dict(term.pairs(), o_action="txnrequest", action=action, amount=amount, ordernum=name, o_id=name,
                    username=user, password="pw", **extra)

    def assertServerHolds(self, name, action, user):
        """The server holds the one approval of the request name and took
        no undo of it; answers its ttid."""
        payment = [e for e in self.ps.requests(action) if e["request"].get("ordernum") == name]
        self.assertEqual([e.get("code") for e in payment], ["AUTH"], (name, payment))
        ttid = payment[0]["ttid"]
        undone = [e for e in self.ps.requests() if e["action"] in ("reversal", "void")
                  and e["request"].get("ttid") == ttid]
        self.assertEqual([e["action"] for e in undone], UNDONE[user.replace("mac", "")], (name, undone))
        self.assertNotIn("AUTH", [e.get("code") for e in undone], (name, undone))
        return ttid

    def assertStands(self, answer, name, action, word, user):
        """The answer holds the approval the server keeps, under word; or,
        when its undo went unanswered, under the undo's unknown word."""
        ttid = self.assertServerHolds(name, action, user)
        self.assertIsNotNone(answer, name + " was answered")
        unknown = UNKNOWN_WORD.get(user.replace("mac", ""))
        got = (answer.get("o_errorcode"), answer.get("ttid"), bool(answer.get("auth")), answer.get("rcpt_resp_code"))
        self.assertEqual(got, (unknown or word, ttid, True, "000"), (name, answer))
        verbiage = answer.get("verbiage", "")
        if unknown:
            self.assertIn(UNSURE, verbiage, (name, answer))
            self.assertNotIn("it stands", verbiage, (name, answer))
        else:
            self.assertIn(NOT_REVERSED, verbiage, (name, answer))
        self.assertNotIn("o_flowflags", answer, (name, answer))


@unittest.skipUnless(HAVE_BINS and os.path.exists(TERMSIM), "ordanel, payment_server or termsim is not built")
class CancelAtServer(UndoBed):
    """A sale and a return cancelled while the server holds them, which it
    then approves: the reversal is refused, dropped or never answered."""

    kind = "rba"
    holds = ("sale", "return")

    def run_cases(self, cases):
        held = {}
        for name, action, user in cases:
            term = self.bench.terminal(name, Scenario(Card("chip")))
            # deviceonly: the sales run side by side, none holds the dialog.
            held[name] = Held(self.svc, self.request(term, name, user, action, custref="hold", o_flags="deviceonly"),
                              timeout=UNDO_WAIT + 60)
            held[name].start()
        for name, action, user in cases:
            until(lambda: [e for e in self.ps.requests(action) if e["request"].get("ordernum") == name],
                  name + " at the server")
            c = ask(self.svc, {"o_action": "cancel", "o_id": name, "username": user, "password": "pw"})
            self.assertEqual(c.get("o_errorcode"), "SUCCESS", (name, c))
        for name, action, user in cases:
            with self.subTest(name):
                held[name].join(UNDO_WAIT + 60)
                self.assertStands(held[name].answer, name, action, "CANCELED", user)

    def test_cancel_whose_reversal_fails_answers_the_approval(self):
        # A dropped undo closes the service's one link to the server, and
        # with it any request another sale has there: those go one by one,
        # after the others.
        self.run_cases([(action + "-" + user, action, user) for user in ("refuser", "ignorer")
                        for action in ("sale", "return")])
        for action in ("sale", "return"):
            self.run_cases([(action + "-dropper", action, "dropper")])


@unittest.skipUnless(HAVE_BINS, "ordanel or payment_server is not built")
class Roads(UndoBed):
    """The roads after the approval, on the fake terminal, each with a
    refused and a dropped undo."""

    # A completion the terminal never ends, until a cancel.
    STUCK_COMPLETION = {"QD_dev_payment_complete": [{"delay_ms": 600000}]}

    def terminal(self, name, card, caps=BASE, signature=False, **script):
        term = self.bench.terminal(name, Scenario(card, signature=signature,
                                                  fake=dict(script, capabilities=str(caps))))
        self.addCleanup(term.close)
        return term

    def chip(self, name, **script):
        return self.terminal(name, Card("chip", fake={"icc": CHIP_ICC}), **script)

    def completing(self, o_id):
        return lambda: (lambda s: s.get("o_status") == "EMVCOMPLETE")(
            ask(self.svc, {"o_action": "status", "o_id": o_id, "username": self.user, "password": "pw"}))

    def test_an_approval_whose_undo_fails_is_answered_with_it(self):
        # road, the answer's word, the user prefix, a terminal, extra keys,
        # and what ends the sale once it is approved (None: the terminal).
        cases = [
            ("terminal", "DEVICE_ERROR", "",
             lambda n: self.chip(n, QD_dev_payment_complete=[{"result": "GENERICFAIL", "error": "terminal gone"}]),
             {}, None),
            ("mac", "MAC_FAILURE", "mac",
             lambda n: self.terminal(n, Card("swipe"), caps=MACING,
                                     QD_dev_mac_verify=[{"result": "DEVICE_ERROR", "error": "MAC mismatch"}]),
             {}, None),
            ("signature", "CANCELED", "",
             lambda n: self.terminal(n, Card("swipe"), caps=BASE | SIGNATURE,
                                     QD_dev_signature=[{"result": "CANCEL"}]),
             {"amount": "25.00"}, None),
            ("cancel", "CANCELED", "", lambda n: self.chip(n, **self.STUCK_COMPLETION), {}, "cancel"),
            ("hangup", None, "", lambda n: self.chip(n, **self.STUCK_COMPLETION), {}, "hangup"),
        ]
        for road, word, prefix, make, extra, ender in cases:
            for undo in ("refuser", "dropper"):
                self.user = user = prefix + undo
                name = road + "-" + undo
                with self.subTest(name):
                    pairs = self.request(make(name), name, user, o_flags="delayresponse", **extra)
                    if ender is None:
                        self.assertStands(ask(self.svc, pairs, timeout=120), name, "sale", word, user)
                        continue
                    if ender == "cancel":
                        held = Held(self.svc, pairs, timeout=120)
                        held.start()
                        until(self.completing(name), name + " completing")
                        c = ask(self.svc, {"o_action": "cancel", "o_id": name, "username": user, "password": "pw"})
                        self.assertEqual(c.get("o_errorcode"), "SUCCESS", (name, c))
                        held.join(120)
                        self.assertStands(held.answer, name, "sale", word, user)
                        continue
                    # Nobody reads the answer of a caller who hung up: the
                    # server's log and the service's say the approval stands.
                    with self.svc.connect() as conn:
                        body = "\r\n".join("%s=%s" % kv for kv in pairs.items()).encode()
                        conn.sendall(STX + b"id-1" + FS + body + ETX)
                        until(self.completing(name), name + " completing")
                    (payment,) = [e for e in self.ps.requests("sale") if e["request"].get("ordernum") == name]
                    last = UNDONE[undo][-1]
                    until(lambda: [e for e in self.ps.requests(last) if e["request"].get("ttid") == payment["ttid"]],
                          name + " undone")
                    line = ("Approval of ttid %s NOT reversed" if undo == "refuser"
                            else "Reversal of ttid %s went unanswered") % payment["ttid"]
                    self.assertTrue(self.svc.wait_log(line), name)
                    self.assertServerHolds(name, "sale", user)


@unittest.skipUnless(HAVE_BINS, "ordanel or payment_server is not built")
class Stop(UndoBed):
    """A sale approved and completing on the terminal when the service is
    stopped: once the stop's grace is over it is cancelled, and a failed
    reversal leaves it answered with its approval.  Each undo on a service
    of its own, as the stop ends it."""

    def test_stop_whose_reversal_fails_answers_the_approval(self):
        runs = []
        for user in ("refuser", "dropper"):
            svc = self.service()
            self.addCleanup(svc.close, remove=False)
            term = self.bench.terminal("stop-" + user, Scenario(Card("chip", fake={"icc": CHIP_ICC}), fake=dict(
                Roads.STUCK_COMPLETION, capabilities=str(BASE))))
            # timeout=1: the stop spares a sale until its answer time-out
            # (1 s and 45 s on a live link) and its grace are over.
            held = Held(svc, self.request(term, "stop-" + user, user, o_flags="delayresponse", timeout="1"),
                        timeout=UNDO_WAIT)
            held.start()
            runs.append((svc, user, held))
        for svc, user, held in runs:
            until(lambda: ask(svc, {"o_action": "status", "o_id": "stop-" + user, "username": user,
                                    "password": "pw"}).get("o_status") == "EMVCOMPLETE", user + " completing")
            svc.proc.send_signal(signal.SIGTERM)
        for svc, user, held in runs:
            with self.subTest(user):
                held.join(UNDO_WAIT)
                self.assertStands(held.answer, "stop-" + user, "sale", "CANCELED", user)
                self.assertEqual(svc.wait_exit(60), 0)


if __name__ == "__main__":
    main()
