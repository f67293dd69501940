"""What a payment server's answer may say, and what only the service says,
end to end: a real ordanel, a real payment_server (its request log as the
truth), the scripted fake terminal or termsim's, the service's money.log.

- The service's own keys (o_standin, o_standin_void, o_voided_ttid,
  o_card_state, o_flowflags) in a server's answer are never read: an online
  approval stays an online approval, on the terminal and in a passthrough's
  copy of the answer, and its receipt prints no standin.
- A passthrough that sends money and is answered with a table keeps the
  table as its reply, and its money line says the card is unknown; a MAC
  passthrough answered without a code is unknown in every voice, its
  receipt included.
- Every key/value answer of a payment carries o_card_state: a link that
  failed before the send (not charged) is told from one that broke after it
  (unknown) by data, both answering QUORVAN_CONNFAIL.
- A passthrough void or reversal's o_card_state is the charge it undoes,
  and an answer without a code keeps the ttid it named as the id to settle
  by, never as an approval.
"""

import shutil
import tempfile
import unittest

import test_sale
from harness import MONEY_FAULT, PaymentServer, frame_values, main
from terminals import Scenario, needs
from test_device_load import READER, cardparams
from test_flows_quorvan import ask, ask_raw, exchange, sale, service
from test_money_roads import USER, MoneyBed, money_lines
from test_money_voices import UNKNOWN, UNKNOWN_WORDS, Voices, money_class, receipt_class

# What a server has no business saying, set over its approval.
SERVICE_KEYS = {"o_standin": "yes", "o_standin_void": "voided", "o_voided_ttid": "999999",
                "o_card_state": "charged;999999", "o_flowflags": "REVERSED"}
SALE_KEYS, PT_KEYS, PT_TABLE, PT_DROP, SALE_DROP, NO_CODE_SALE = "7.31", "7.32", "7.33", "7.34", "7.35", "7.36"
TABLE = "ttid,code\r\n100077,AUTH\r\n"


def receipt(a):
    return "\n".join(v for k, v in sorted(a.items()) if k.startswith("o_rcpt_"))


@unittest.skipUnless(test_sale.HAVE_BINS, "ordanel, payment_server or termsim is not built")
class ServerAnswers(Voices, MoneyBed):
    kind = "rba"

    @classmethod
    def rules(cls):
        return [{"action": "sale", "match": {"amount": SALE_KEYS}, "answer": SERVICE_KEYS},
                {"action": "sale", "match": {"amount": PT_KEYS}, "answer": SERVICE_KEYS},
                {"action": "sale", "match": {"amount": PT_TABLE}, "table": TABLE},
                {"action": "sale", "match": {"amount": PT_DROP}, "behaviour": "drop"},
                {"action": "sale", "match": {"amount": SALE_DROP}, "behaviour": "drop"},
                {"action": "sale", "match": {"amount": NO_CODE_SALE}, "answer": {"code": None}}]

    def passthrough(self, name, amount):
        return {"o_action": "passthrough", "action": "sale", "amount": amount, "username": USER, "password": "pw",
                "o_id": name, "ordernum": name, "o_rcpt": "plain"}

    def card_sale(self, name, amount):
        term = self.terminal(name)
        pairs = self.request(term, name, amount, o_flags="delayresponse", o_rcpt="plain")
        return frame_values(exchange(self.svc, pairs, timeout=120))

    def test_the_service_keys_of_a_server_answer_are_not_read(self):
        roads = (("keys-sale", lambda: self.card_sale("keys-sale", SALE_KEYS)),
                 ("keys-pt", lambda: frame_values(exchange(self.svc, self.passthrough("keys-pt", PT_KEYS)))))
        for name, road in roads:
            with self.subTest(name):
                a = road()
                (sent,) = self.at_server(name, "sale")
                self.assertEqual((sent.get("code"), a.get("code"), a.get("o_errorcode")), ("AUTH", "AUTH", "SUCCESS"),
                                 a)
                self.assertEqual(a.get("ttid"), sent.get("ttid"), a)
                said = {k: a.get(k) for k in SERVICE_KEYS}
                self.assertEqual(said, dict.fromkeys(SERVICE_KEYS) | {"o_card_state": "charged;" + sent["ttid"]},
                                 a)
                self.assertNotIn("STANDIN", receipt(a), a)
                self.assertNotRegex(self.svc.log_tail(200), MONEY_FAULT)

    def test_a_passthrough_sale_answered_with_a_table_is_unknown(self):
        body = ask_raw(self.svc, self.passthrough("pt-table", PT_TABLE))
        self.assertEqual(body.replace(b"\r\n", b"\n").strip(), b"ttid,code\n100077,AUTH")
        (sent,) = self.at_server("pt-table", "sale")
        self.assertEqual(sent.get("outcome"), "table", sent)
        lines = money_lines(self.svc, "pt-table", "Outcome unknown")
        self.assertEqual(money_class(lines), UNKNOWN, lines)

    def test_an_answer_without_a_code_keeps_the_ttid_it_named(self):
        roads = (("nocode-sale", lambda: self.card_sale("nocode-sale", NO_CODE_SALE)),
                 ("nocode-pt", lambda: frame_values(exchange(self.svc, self.passthrough("nocode-pt", NO_CODE_SALE)))))
        for name, road in roads:
            with self.subTest(name):
                a = road()
                (sent,) = self.at_server(name, "sale")
                ttid = str(sent["ttid"])
                self.assertIsNone(sent.get("code"), sent)
                # Named to settle by, never as an approval.
                self.assertEqual((a.get("o_card_state"), a.get("ttid"), a.get("auth")),
                                 ("unknown;" + ttid, None, None), a)
                if name == "nocode-sale":
                    self.assertIn("CHECK TTID: " + ttid, receipt(a), a)
                lines = money_lines(self.svc, name, "Outcome unknown")
                self.assertTrue([t for t in lines if "named ttid %s" % ttid in t], lines)

    def test_the_card_state_tells_unknown_from_not_charged(self):
        # The link breaks after the send: unknown, on the terminal and in a
        # passthrough alike.
        for name, road in (("drop-sale", lambda: self.card_sale("drop-sale", SALE_DROP)),
                           ("drop-pt", lambda: ask(self.svc, self.passthrough("drop-pt", PT_DROP)))):
            with self.subTest(name):
                a = road()
                self.assertEqual([e.get("outcome") for e in self.at_server(name, "sale")], ["drop"])
                self.assertEqual((a.get("o_errorcode"), a.get("code"), a.get("o_card_state")),
                                 ("QUORVAN_CONNFAIL", "DENY", "unknown;"), a)
        # The link fails before the send: nothing went out, not charged.
        dir = tempfile.mkdtemp(prefix="ordanel_refused_")
        ps = PaymentServer(dir, {"connections": {"refuse": True}}, log=True)
        svc = service(dir, ps.port)
        try:
            a = ask(svc, sale(USER, "pw", o_id="refused-pt"))
            self.assertEqual(ps.requests("sale"), [])
            self.assertEqual((a.get("o_errorcode"), a.get("code"), a.get("o_card_state")),
                             ("QUORVAN_CONNFAIL", "DENY", "not charged;"), a)
        finally:
            svc.close(remove=False)
            ps.stop()
            shutil.rmtree(dir, ignore_errors=True)


# A passthrough sale, then a passthrough undo of it, the undo answered as
# its row says (by the undo's ordernum).
DECLINED = {"code": "DENY", "phard_code": "DECLINE", "verbiage": "DECLINED", "auth": None}
NOT_TAKEN = {"code": "DENY", "phard_code": "NOREPLY", "verbiage": "NO REPLY", "auth": None}
UNDO_ROWS = (
    # name, action, the undo's rule, the card state's class
    ("pu-approved", "void", None, "not charged"),
    ("pu-declined", "void", {"answer": DECLINED}, "charged"),
    ("pu-nottaken", "void", {"answer": NOT_TAKEN}, "charged"),
    ("pu-dropped", "void", {"behaviour": "drop"}, "unknown"),
    ("pu-nocode", "void", {"answer": {"code": None}}, "unknown"),
    # The server's DUPL names the sale's ttid: the undo carries its keys.
    ("pu-dupl", "void", {"answer": {"code": "DUPL", "ttid": "${ttid}"}}, "unknown"),
    ("pu-rev-approved", "reversal", None, "not charged"),
    ("pu-rev-declined", "reversal", {"answer": DECLINED}, "charged"),
)


@unittest.skipUnless(test_sale.HAVE_BINS, "ordanel, payment_server or termsim is not built")
class PassthroughUndo(MoneyBed):
    """A passthrough void or reversal speaks of the charge it undoes: its
    o_card_state is that charge's (taken: not charged; refused or not taken:
    charged by its ttid; unanswered, unreadable or a DUPL that cannot tell
    the undo from the sale: unknown by its ttid), held to the server's own
    record; an unknown one's receipt and money line name that ttid."""

    kind = None

    @classmethod
    def rules(cls):
        return [dict(rule, action=action, match={"ordernum": name})
                for name, action, rule, _ in UNDO_ROWS if rule is not None]

    def pt(self, name, **pairs):
        return dict({"o_action": "passthrough", "username": USER, "password": "pw", "o_id": name,
                     "ordernum": name, "o_rcpt": "plain"}, **pairs)

    def held_charged(self, ttid):
        return not [e for e in self.undos(ttid) if e.get("code") == "AUTH"]

    def test_an_undo_speaks_of_the_charge_it_undoes(self):
        for name, action, _, card in UNDO_ROWS:
            with self.subTest(name):
                sale = ask(self.svc, self.pt(name + "-sale", action="sale", amount="3.34"))
                ttid = sale.get("ttid")
                self.assertEqual((sale.get("code"), sale.get("o_card_state")), ("AUTH", "charged;" + str(ttid)),
                                 sale)
                a = frame_values(exchange(self.svc, self.pt(name, action=action, ttid=ttid)))
                self.assertEqual([e["request"].get("ttid") for e in self.at_server(name, action)], [ttid])
                want = card + ";" + (ttid if card != "not charged" else "")
                self.assertEqual(a.get("o_card_state"), want, a)
                if card != "unknown":
                    self.assertEqual(self.held_charged(ttid), card == "charged", self.undos(ttid))
                    continue
                self.assertIn(a.get("o_errorcode"), UNKNOWN_WORDS, a)
                self.assertIn("CHECK TTID: " + ttid, receipt(a), a)
                lines = money_lines(self.svc, name, "Outcome unknown")
                self.assertEqual(money_class(lines), UNKNOWN, lines)
                self.assertTrue([t for t in lines if "ttid %s may still be charged" % ttid in t or
                                 "undoes ttid %s, which may still be charged" % ttid in t], lines)
                # No sale's words for an undo, whatever the server said.
                self.assertNotRegex("\n".join(lines), "Duplicate|charged as", a)
        self.assertNotRegex(self.svc.log_tail(400), MONEY_FAULT)


MAC_NO_CODE = "4.21"


@unittest.skipUnless(test_sale.HAVE_BINS, "ordanel, payment_server or termsim is not built")
@needs("mac")
class MacPassthroughWithoutCode(Voices, MoneyBed):
    """A MAC passthrough sale answered without a code: unknown in the answer,
    its card state, its receipt and its money line."""

    kind = None

    @classmethod
    def merchants(cls):
        return {USER: {"cardparams": cardparams(interac_mac=True)}}

    @classmethod
    def rules(cls):
        return [{"action": "sale", "match": {"amount": MAC_NO_CODE}, "answer": {"code": None}}]

    def test_every_voice_says_unknown(self):
        term = self.bench.terminal("mac-nocode", Scenario(fake={"capabilities": READER,
                                                                         "loa": "LOA-mac-nocode"}))
        self.addCleanup(term.close)
        pairs = dict(term.pairs(), o_action="passthroughmac", action="sale", amount=MAC_NO_CODE, username=USER,
                     password="pw", o_flags="delayresponse", o_id="mac-nocode", ordernum="mac-nocode", o_rcpt="plain")
        a = frame_values(exchange(self.svc, pairs, timeout=120))
        (sent,) = self.at_server("mac-nocode", "sale")
        self.assertIsNone(sent.get("code"), sent)
        lines = money_lines(self.svc, "mac-nocode", "Outcome unknown")
        said = {"answer": a.get("o_errorcode") in UNKNOWN_WORDS, "card state": a.get("o_card_state", "")[:8],
                "receipt": receipt_class(a), "money log": money_class(lines)}
        self.assertEqual(said, {"answer": True, "card state": "unknown;", "receipt": UNKNOWN, "money log": UNKNOWN},
                         (a, lines))


if __name__ == "__main__":
    main()
