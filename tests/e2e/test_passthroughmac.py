"""The MAC passthrough end to end: a real ordanel with the terminals
Q_TERMINAL names (terminals.py) and a real payment_server whose request log
says what it was sent.  The request is MACed by the terminal, sent with its
MAC and sequence id, and the session keys of the answer are loaded; a server
that asks for new keys gets the request once more (MACed with them), and not
a third time."""

import tempfile
import unittest

from harness import PaymentServer, close_suite, main
from terminals import FAKE, TERMINAL, Bench, Scenario, needs, skip_unless_fake
from test_device_load import HAVE_BINS, READER, cardparams
from test_flows_quorvan import ask

RETRY_ONCE = {"name": "retry once", "action": "sale", "match": {"amount": "4.10"}, "times": 1,
              "answer": {"code": "DENY", "phard_code": "RETRY", "verbiage": "Retry"}}


@unittest.skipUnless(HAVE_BINS, "ordanel or payment_server is not built")
@needs("mac")
class PassthroughMacTest(unittest.TestCase):
    """One service and one payment server for the class; a terminal of the
    bench's kind per test."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="ordanel_pmac_")
        cls.bench = Bench(cls.dir)
        cls.ps = cls.svc = None
        try:
            cls.ps = PaymentServer(cls.dir, log=True, counters=True,
                                   scenario={"merchants": {"macuser": {"cardparams": cardparams(interac_mac=True)}},
                                             "rules": [RETRY_ONCE]})
            cls.svc = cls.bench.service(dir=cls.dir, sections={
                "payment_server": {"host": "127.0.0.1", "port": cls.ps.port}, "standin": {"enabled": "no"}})
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        close_suite(cls)

    def terminal(self, name, **script):
        """A terminal of the bench's kind; script: the fake one's calls."""
        t = self.bench.terminal(name, Scenario(fake=dict(script, capabilities=READER, loa="LOA-" + name)))
        self.addCleanup(t.close)
        return t

    def passthrough(self, term, amount):
        req = {"o_action": "passthroughmac", "username": "macuser", "password": "pw", "o_flags": "delayresponse",
               "action": "sale", "amount": amount}
        req.update(term.pairs())
        return ask(self.svc, req)

    def sales(self, amount):
        return [r["request"] for r in self.ps.requests("sale") if r["request"].get("amount") == amount]

    def macs(self, amount):
        return [r["request"] for r in self.ps.requests("interacmac") if r["request"].get("amount") == amount]

    @staticmethod
    def maced(term):
        """The MACs the terminal made, in order."""
        if FAKE:
            return [g["data"]["mac"] for g in term.calls("QD_dev_mac_generate")]
        return TERMINAL.maced(term)

    def assert_mac_sent(self, sale, term):
        """The sale carries a MAC the terminal made."""
        self.assertTrue([m for m in self.maced(term) if sale.get("mac") and sale["mac"] in m],
                        (sale, self.maced(term)))

    def test_request_is_maced_sent_and_its_keys_loaded(self):
        term = self.terminal("pm_ok")
        a = self.passthrough(term, "4.00")
        self.assertEqual((a.get("o_errorcode"), a.get("code")), ("SUCCESS", "AUTH"), (a, term.tail()))
        asked = self.macs("4.00")
        self.assertEqual(len(asked), 1)
        self.assertEqual(asked[0].get("interacmac"), "sale")
        self.assertEqual(len(self.maced(term)), 1, term.tail())
        sale = self.sales("4.00")
        self.assertEqual(len(sale), 1)
        self.assert_mac_sent(sale[0], term)
        self.assertTrue(sale[0].get("sequenceid"))
        # The answer's session keys went to the terminal, not to the caller;
        # the rest of the answer (its MAC and MAC data too) is the caller's.
        for key in ("tpk", "tak"):
            self.assertNotIn(key, a)
        self.assertTrue(a.get("mac") and a.get("macdata"), a)
        if FAKE:
            gens = term.calls("QD_dev_mac_generate")
            # The terminal got the MAC data decoded (a 24-character text),
            # not the Base64 the server sent.
            self.assertEqual(len(gens[0]["args"]["data"]), 24, gens[0])
            self.assertFalse(gens[0]["args"]["enhanced"])
            # The fake's MAC comes with a key serial number (a master-session
            # MAC of the RBA and UPP terminals has none).
            self.assertTrue(sale[0].get("mac_ksn"))
            self.assertEqual(len(term.calls("QD_dev_ms_key_load")), 1)

    def test_plain_passthrough_answer_holds_no_terminal_keys(self):
        req = {"o_action": "passthrough", "username": "macuser", "password": "pw", "action": "termload",
               "termload": "interackeys"}
        a = ask(self.svc, req)
        self.assertEqual(a.get("o_errorcode"), "SUCCESS", a)
        self.assertEqual({"tpk", "tak"} & set(a), set(), a)

    def test_new_keys_asked_for_are_used_for_one_resend(self):
        term = self.terminal("pm_retry")
        a = self.passthrough(term, "4.10")
        self.assertEqual((a.get("o_errorcode"), a.get("code")), ("SUCCESS", "AUTH"), (a, term.tail()))
        self.assertEqual(len(self.macs("4.10")), 2)
        sent = self.sales("4.10")
        self.assertEqual(len(sent), 2)
        self.assertEqual(len(self.maced(term)), 2, term.tail())
        for s in sent:
            self.assert_mac_sent(s, term)
        self.assertNotEqual(sent[0].get("sequenceid"), sent[1].get("sequenceid"))
        # MACed the second time with the keys the first answer brought.
        self.assertNotEqual(sent[0].get("mac"), sent[1].get("mac"))
        if FAKE:
            self.assertEqual(len(term.calls("QD_dev_ms_key_load")), 2)

    def test_second_request_for_new_keys_is_the_answer(self):
        term = self.terminal("pm_loop")
        a = self.passthrough(term, "5.21")
        self.assertEqual((a.get("code"), a.get("phard_code")), ("DENY", "RETRY"), a)
        self.assertEqual(len(self.macs("5.21")), 2)
        self.assertEqual(len(self.sales("5.21")), 2)

    @skip_unless_fake("scripts the terminal's MAC and key-load failures")
    def test_failed_mac_or_key_load_fails_the_request(self):
        term = self.terminal("pm_macfail", QD_dev_mac_generate=[{"result": "DEVICE_ERROR", "error": "no key"}])
        a = self.passthrough(term, "4.20")
        self.assertEqual((a.get("o_errorcode"), a.get("verbiage")),
                         ("MAC_FAILURE", "Failure - MAC generation: (no key) no key"), a)
        self.assertEqual(self.sales("4.20"), [])

        # A first request leaves the terminal with a pair; the next answer's
        # keys are refused, and that pair is loaded back.
        term = self.terminal("pm_keyfail")
        self.assertEqual(self.passthrough(term, "4.30").get("o_errorcode"), "SUCCESS")
        term = self.terminal("pm_keyfail", QD_dev_ms_key_load=[{"result": "DEVICE_ERROR", "error": "bad key"}])
        before = len(term.calls("QD_dev_ms_key_load"))
        a = self.passthrough(term, "4.31")
        # The approval cannot stand without keys both sides know: it is
        # undone at the server and answered as a decline.
        self.assertEqual((a.get("o_errorcode"), a.get("code"), a.get("verbiage")),
                         ("DEVICE_NOT_LOADED", "DENY", "DECLINE"), a)
        self.assertEqual(len(self.sales("4.31")), 1)
        undone = [r["request"] for r in self.ps.requests("reversal") + self.ps.requests("void")]
        self.assertEqual([u.get("reversal_reason") for u in undone], ["MACFAILURE"], undone)
        loads = term.calls("QD_dev_ms_key_load")[before:]
        self.assertEqual([c["result"] for c in loads], ["DEVICE_ERROR", "SUCCESS"])

    def test_failed_send_still_loads_the_answers_keys(self):
        term = self.terminal("pm_decline")
        a = self.passthrough(term, "5.05")
        self.assertEqual((a.get("code"), a.get("verbiage")), ("DENY", "DECLINED"), a)
        self.assertEqual(len(self.sales("5.05")), 1)
        if FAKE:
            self.assertEqual(len(term.calls("QD_dev_ms_key_load")), 1)

if __name__ == "__main__":
    main()
