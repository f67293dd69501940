"""An approved sale on a UPP terminal end to end: the termsim program's UPP
terminal with a chip card on a TLS port of its own, a real ordanel that
opens and loads it with the UPP device type over TLS and runs the sale
(card read, continue, the payment server's approval, completion on the
card), and the approval the terminal was asked to show, read from the
terminal's own record."""

import json
import os
import shutil
import subprocess
import tempfile
import unittest

from harness import BIN, PS_BIN, Ordanel, PaymentServer, main
from test_flows_quorvan import ask

TERMSIM = os.path.join(os.environ.get("Q_BIN_DIR", ""), "termsim")
HAVE_BINS = all(os.path.exists(p) for p in (BIN, PS_BIN, TERMSIM))


@unittest.skipUnless(HAVE_BINS, "ordanel, payment_server or termsim is not built")
class UppSaleOverTls(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="ordanel_upp_sale_")
        cert, key = os.path.join(cls.dir, "term.pem"), os.path.join(cls.dir, "term.key")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost",
                        "-days", "1", "-keyout", key, "-out", cert], check=True, capture_output=True)
        cls.record = os.path.join(cls.dir, "terminal.jsonl")
        cls.term = subprocess.Popen([TERMSIM, "--listen", "127.0.0.1:0", "--tls", "--cert", cert, "--key", key,
                                     "--type", "upp-chip", "--record", cls.record],
                                    stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        cls.ps = cls.svc = None
        try:
            cls.port = int(cls.term.stdout.readline().strip())
            cls.ps = PaymentServer(cls.dir, log=True)
            cls.svc = Ordanel(dir=cls.dir, sections={"payment_server": {"host": "127.0.0.1", "port": cls.ps.port},
                                                     "standin": {"enabled": "no"}})
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if cls.svc is not None:
            cls.svc.close(remove=False)
        if cls.ps is not None:
            cls.ps.stop()
        cls.term.terminate()
        try:
            cls.term.wait(timeout=20)
        except subprocess.TimeoutExpired:
            cls.term.kill()
            cls.term.wait()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def received(self):
        """What the terminal received from the host, in order."""
        with open(self.record) as f:
            rows = [json.loads(line) for line in f if line.strip()]
        return [r.get("data", "") for r in rows if r.get("dir") == "rx" and not r.get("kind")]

    def test_chip_sale_is_approved_and_the_terminal_shows_it(self):
        before = len(self.ps.requests("sale"))
        a = ask(self.svc, {"o_action": "txnrequest", "action": "sale", "username": "clerk", "password": "pw",
                           "o_device": "TLS:127.0.0.1:%d" % self.port, "o_devicetype": "ingenico_upp",
                           "amount": "12.34", "o_flags": "delayresponse"})
        self.assertEqual((a.get("o_errorcode"), a.get("code")), ("SUCCESS", "AUTH"), (a, self.svc.log_tail()))
        sent = [r["request"] for r in self.ps.requests("sale")][before:]
        self.assertEqual(len(sent), 1, sent)
        self.assertTrue(sent[0].get("icc"), sent[0])
        got = self.received()
        # The card read, continued and completed with the server's answer.
        self.assertTrue(any(m.startswith("23.") for m in got), got)
        self.assertTrue(any(m.startswith("04.1B") for m in got), got)
        self.assertTrue(any(m.startswith("33.04.") for m in got), got)
        # UPP 6.6.0 plays no approval clips: the text, then a clean screen.
        shown = [i for i, m in enumerate(got) if m == "24.MSG.K3Z\x1cTPROMPTLINE1,APPROVED"]
        self.assertTrue(shown, got[-20:])
        self.assertFalse([m for m in got if m.startswith("24.VQAPPR")], got)
        self.assertTrue(any(m.startswith("00.") for m in got[shown[-1]:]), got[shown[-1]:])


if __name__ == "__main__":
    main()
