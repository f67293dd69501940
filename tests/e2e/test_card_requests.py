"""The cardrequest action end to end: a real ordanel reading a card on a
scripted fake terminal (ORDANEL_FAKE_TERMINALS) without paying, typing it
against the BIN ranges, and answering with the card data only for a card
that is not a payment card.  A real payment_server checks the password and
gives the merchant's settings."""

import json
import os
import shutil
import tempfile
import unittest

from harness import BIN, PS_BIN, Ordanel, PaymentServer, main
from test_flows_quorvan import ask

HAVE_BINS = os.path.exists(BIN) and os.path.exists(PS_BIN)

# A card reader with a display: chip, tap and swipe.
BASE = 0x1 | 0x2 | 0x4 | 0x40000
LOYALTY_TRACK = ";7777770000000001=99120000000000000000?"


def start(dir, scripts, ps, ordanel_keys, standin=None):
    env = {"ORDANEL_FAKE_TERMINALS": scripts}
    saved = {k: os.environ.get(k) for k in env}
    os.environ.update(env)
    try:
        sections = {"payment_server": {"host": "127.0.0.1", "port": ps.port},
                    "standin": standin or {"enabled": "no"}}
        if ordanel_keys:
            sections["ordanel"] = ordanel_keys
        return Ordanel(dir=dir, sections=sections)
    finally:
        for k, v in saved.items():
            if v is None:
                os.environ.pop(k, None)
            else:
                os.environ[k] = v


@unittest.skipUnless(HAVE_BINS, "ordanel or payment_server is not built")
class CardRequests(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="ordanel_cardreq_")
        cls.scripts = os.path.join(cls.dir, "terminals")
        os.mkdir(cls.scripts)
        cls.ps = PaymentServer(cls.dir, log=True)
        cls.svc = None

    @classmethod
    def tearDownClass(cls):
        if cls.svc is not None:
            cls.svc.close(remove=False)
        cls.ps.stop()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def tearDown(self):
        if type(self).svc is not None:
            type(self).svc.close(remove=False)
            type(self).svc = None

    def serve(self, **ordanel_keys):
        sub = tempfile.mkdtemp(dir=self.dir)
        type(self).svc = start(sub, self.scripts, self.ps, ordanel_keys)

    def terminal(self, name, *steps):
        with open(os.path.join(self.scripts, name + ".json"), "w") as f:
            json.dump({"serial": "SN-" + name, "capabilities": str(BASE),
                       "QD_dev_nonfinancial_swipe": list(steps)}, f)
        return name

    def calls(self, name, op):
        path = os.path.join(self.scripts, name + ".calls.jsonl")
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return [c for c in (json.loads(line) for line in f if line.strip()) if c["op"] == op]

    def cardrequest(self, name):
        return ask(self.svc, {"o_action": "cardrequest", "username": "clerk", "password": "pw",
                              "o_device": "HID:" + name, "o_devicetype": "fake", "o_flags": "delayresponse"})

    def assertAnswer(self, a, code, verbiage):
        self.assertEqual((a.get("o_errorcode"), a.get("verbiage")), (code, verbiage), a)

    def test_not_enabled_without_the_setting(self):
        self.serve()
        name = self.terminal("off", {"data": {"trackdata": LOYALTY_TRACK}})
        self.assertAnswer(self.cardrequest(name), "INVALID_PARAM", "request not enabled")
        self.assertEqual(self.calls(name, "QD_dev_nonfinancial_swipe"), [])

    def test_card_request_answers(self):
        self.serve(unsupportedcard="cardreq")
        loyalty = self.terminal("loyalty", {"data": {"trackdata": LOYALTY_TRACK}})
        a = self.cardrequest(loyalty)
        self.assertAnswer(a, "NONFINANCIAL", "non-financial data returned")
        self.assertEqual(a.get("trackdata"), LOYALTY_TRACK)
        self.assertEqual(len(self.calls(loyalty, "QD_dev_nonfinancial_swipe")), 1)

        visa = self.terminal("visa", {"data": {"card": "swipe"}})
        b = self.cardrequest(visa)
        self.assertAnswer(b, "CARD_NOT_SUPPORTED", "financial card")
        self.assertNotIn("trackdata", b, "a payment card's data never goes back")

        bad = self.terminal("badread", {"result": "BADREAD"})
        self.assertAnswer(self.cardrequest(bad), "BAD_READ", "Bad read")

        nodata = self.terminal("encrypted", {"data": {"e_trackdata": "00112233"}})
        self.assertAnswer(self.cardrequest(nodata), "CARD_NOT_SUPPORTED", "Missing unencrypted trackdata")


if __name__ == "__main__":
    main()
