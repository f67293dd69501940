"""The MAC passthrough end to end: a real ordanel with scripted fake
terminals and a real payment_server whose request log says what it was
sent.  The request is MACed by the terminal, sent with its MAC and sequence
id, and the session keys of the answer are loaded; a server that asks for
new keys gets the request once more (MACed with them), and not a third
time."""

import os
import tempfile
import unittest

from harness import Ordanel, PaymentServer, main
from test_device_load import HAVE_BINS, LoadTest, cardparams

RETRY_ONCE = {"name": "retry once", "action": "sale", "match": {"amount": "4.10"}, "times": 1,
              "answer": {"code": "DENY", "phard_code": "RETRY", "verbiage": "Retry"}}


@unittest.skipUnless(HAVE_BINS, "ordanel or payment_server is not built")
class PassthroughMacTest(LoadTest):

    @classmethod
    def merchants(cls):
        return {"macuser": {"cardparams": cardparams(interac_mac=True)}}

    @classmethod
    def setUpClass(cls):
        # As the load tests start theirs, with the server's rules beside the
        # merchant.
        cls.dir = tempfile.mkdtemp(prefix="ordanel_pmac_")
        cls.scripts = os.path.join(cls.dir, "terminals")
        os.mkdir(cls.scripts)
        cls.ps = PaymentServer(cls.dir, log=True, counters=True,
                               scenario={"merchants": cls.merchants(), "rules": [RETRY_ONCE]})
        saved = os.environ.get("ORDANEL_FAKE_TERMINALS")
        os.environ["ORDANEL_FAKE_TERMINALS"] = cls.scripts
        try:
            cls.svc = Ordanel(dir=cls.dir, sections={"payment_server": {"host": "127.0.0.1", "port": cls.ps.port},
                                                     "standin": {"enabled": "no"}})
        finally:
            if saved is None:
                os.environ.pop("ORDANEL_FAKE_TERMINALS", None)
            else:
                os.environ["ORDANEL_FAKE_TERMINALS"] = saved

    def passthrough(self, name, amount):
        return self.request("passthroughmac", name, user="macuser", action="sale", amount=amount)

    def sales(self, amount):
        return [r["request"] for r in self.ps.requests("sale") if r["request"].get("amount") == amount]

    def macs(self, amount):
        return [r["request"] for r in self.ps.requests("interacmac") if r["request"].get("amount") == amount]

    def test_request_is_maced_sent_and_its_keys_loaded(self):
        name = self.terminal("pm_ok")
        a = self.passthrough(name, "4.00")
        self.assertEqual((a.get("o_errorcode"), a.get("code")), ("SUCCESS", "AUTH"), a)
        asked = self.macs("4.00")
        self.assertEqual(len(asked), 1)
        self.assertEqual(asked[0].get("interacmac"), "sale")
        gens = self.calls(name, "QD_dev_mac_generate")
        self.assertEqual(len(gens), 1)
        # The terminal got the MAC data decoded (a 24-character text), not
        # the Base64 the server sent.
        self.assertEqual(len(gens[0]["args"]["data"]), 24, gens[0])
        self.assertFalse(gens[0]["args"]["enhanced"])
        sale = self.sales("4.00")
        self.assertEqual(len(sale), 1)
        self.assertEqual(sale[0].get("mac"), gens[0]["data"]["mac"])
        self.assertTrue(sale[0].get("sequenceid"))
        self.assertTrue(sale[0].get("mac_ksn"))
        # The answer's session keys went to the terminal, not to the caller.
        self.assertEqual(len(self.calls(name, "QD_dev_ms_key_load")), 1)
        for key in ("tpk", "tak", "mac", "macdata"):
            self.assertNotIn(key, a)

    def test_new_keys_asked_for_are_used_for_one_resend(self):
        name = self.terminal("pm_retry")
        a = self.passthrough(name, "4.10")
        self.assertEqual((a.get("o_errorcode"), a.get("code")), ("SUCCESS", "AUTH"), a)
        self.assertEqual(len(self.macs("4.10")), 2)
        sent = self.sales("4.10")
        self.assertEqual(len(sent), 2)
        gens = self.calls(name, "QD_dev_mac_generate")
        self.assertEqual([s.get("mac") for s in sent], [g["data"]["mac"] for g in gens])
        self.assertNotEqual(sent[0].get("sequenceid"), sent[1].get("sequenceid"))
        # MACed the second time with the keys the first answer brought.
        self.assertNotEqual(sent[0].get("mac"), sent[1].get("mac"))
        self.assertEqual(len(self.calls(name, "QD_dev_ms_key_load")), 2)

    def test_second_request_for_new_keys_is_the_answer(self):
        name = self.terminal("pm_loop")
        a = self.passthrough(name, "5.21")
        self.assertEqual((a.get("code"), a.get("phard_code")), ("DENY", "RETRY"), a)
        self.assertEqual(len(self.macs("5.21")), 2)
        self.assertEqual(len(self.sales("5.21")), 2)

    def test_failed_mac_or_key_load_fails_the_request(self):
        name = self.terminal("pm_macfail", QD_dev_mac_generate=[{"result": "DEVICE_ERROR", "error": "no key"}])
        a = self.passthrough(name, "4.20")
        self.assertEqual((a.get("o_errorcode"), a.get("verbiage")),
                         ("MAC_FAILURE", "Failure - MAC generation: (no key) no key"), a)
        self.assertEqual(self.sales("4.20"), [])

        # A first request leaves the terminal with a pair; the next answer's
        # keys are refused, and that pair is loaded back.
        name = self.terminal("pm_keyfail")
        self.assertEqual(self.passthrough(name, "4.30").get("o_errorcode"), "SUCCESS")
        self.terminal("pm_keyfail", QD_dev_ms_key_load=[{"result": "DEVICE_ERROR", "error": "bad key"}])
        before = len(self.calls(name, "QD_dev_ms_key_load"))
        a = self.passthrough(name, "4.31")
        # The approval cannot stand without keys both sides know: it is
        # undone at the server and answered as a decline.
        self.assertEqual((a.get("o_errorcode"), a.get("code"), a.get("verbiage")),
                         ("DEVICE_NOT_LOADED", "DENY", "DECLINE"), a)
        self.assertEqual(len(self.sales("4.31")), 1)
        undone = [r["request"] for r in self.ps.requests("reversal") + self.ps.requests("void")]
        self.assertEqual([u.get("reversal_reason") for u in undone], ["MACFAILURE"], undone)
        loads = self.calls(name, "QD_dev_ms_key_load")[before:]
        self.assertEqual([c["result"] for c in loads], ["DEVICE_ERROR", "SUCCESS"])

    def test_failed_send_still_loads_the_answers_keys(self):
        name = self.terminal("pm_decline")
        a = self.passthrough(name, "5.05")
        self.assertEqual((a.get("code"), a.get("verbiage")), ("DENY", "DECLINED"), a)
        self.assertEqual(len(self.sales("5.05")), 1)
        self.assertEqual(len(self.calls(name, "QD_dev_ms_key_load")), 1)


if __name__ == "__main__":
    main()
