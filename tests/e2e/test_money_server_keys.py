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
SALE_KEYS, PT_KEYS, PT_TABLE, PT_DROP, SALE_DROP = "7.31", "7.32", "7.33", "7.34", "7.35"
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
                {"action": "sale", "match": {"amount": SALE_DROP}, "behaviour": "drop"}]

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
