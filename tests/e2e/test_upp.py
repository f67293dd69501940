"""A UPP terminal end to end: the termsim program's UPP terminal on a TLS port
of its own, a real ordanel that opens it with the UPP device type over TLS
(identifying, configuring it and pushing its forms), and a deviceinfo
request answered from what the terminal said of itself; and a UPP terminal
that connects in to the device server over TLS, parked and then borrowed by
its serial number for a sale."""

import json
import os
import shutil
import subprocess
import tempfile
import unittest

from harness import BIN, PS_BIN, Ordanel, PaymentServer, free_port, main, shared_keys
from test_flows_quorvan import ask

TERMSIM = os.path.join(os.environ.get("Q_BIN_DIR", ""), "termsim")
HAVE_BINS = all(os.path.exists(p) for p in (BIN, PS_BIN, TERMSIM))


class UppBed(unittest.TestCase):
    """For the whole class: termsim's UPP terminal on a TLS port of its own
    (with the class's termsim arguments), a payment server and one ordanel."""

    prefix = "ordanel_upp_"
    ps_log = False

    @classmethod
    def termsim_args(cls):
        return ["--type", "upp"]

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix=cls.prefix)
        cert, key = shared_keys()[:2]
        cls.term = subprocess.Popen([TERMSIM, "--listen", "127.0.0.1:0", "--tls", "--cert", cert, "--key", key]
                                    + cls.termsim_args(),
                                    stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        cls.ps = cls.svc = None
        try:
            cls.port = int(cls.term.stdout.readline().strip())
            cls.ps = PaymentServer(cls.dir, log=cls.ps_log)
            cls.svc = Ordanel(dir=cls.dir, sections={"payment_server": {"host": "127.0.0.1", "port": cls.ps.port},
                                                     "standin": {"enabled": "no"}})
        except BaseException:
            # tearDownClass does not run after a failed set-up.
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


@unittest.skipUnless(HAVE_BINS, "ordanel, payment_server or termsim is not built")
class UppOverTls(UppBed):
    @classmethod
    def termsim_args(cls):
        cls.state = os.path.join(cls.dir, "terminal.json")
        return ["--type", "upp", "--state", cls.state]

    def request(self, o_action, **extra):
        req = {"o_action": o_action, "o_device": "TLS:127.0.0.1:%d" % self.port, "o_devicetype": "ingenico_upp",
               "username": "clerk", "password": "pw", "o_flags": "delayresponse"}
        req.update(extra)
        return ask(self.svc, req)

    def test_deviceinfo_from_the_terminal(self):
        a = self.request("deviceinfo")
        self.assertEqual(a.get("o_errorcode"), "SUCCESS", (a, self.svc.log_tail()))
        # What the simulator's profile says: UPP 6.6.0 with On-Guard SDE.
        self.assertEqual(a.get("device_app"), "UPP", a)
        self.assertEqual(a.get("device_appver"), "060600", a)
        self.assertEqual(a.get("device_encryption"), "On-Guard SDE", a)
        self.assertEqual(a.get("device_model"), "L5000", a)
        self.assertEqual(a.get("serialnum"), "12345678", a)
        # A second request opens the same terminal again.
        b = self.request("deviceinfo")
        self.assertEqual(b.get("o_errorcode"), "SUCCESS", (b, self.svc.log_tail()))
        self.assertEqual(b.get("device_app"), "UPP", b)
        # The terminal kept what the first open gave it: its settings and
        # the twelve forms of an L5000.
        self.term.terminate()
        self.term.wait(timeout=20)
        with open(self.state) as f:
            state = json.load(f)
        self.assertEqual(state["config"].get("10.11"), "VQAD.K3Z      50 1111111 00:00 24:00 101", state)
        forms = [n for n in state["files"] if n.startswith("/HOST/VQ")]
        self.assertEqual(len(forms), 12, sorted(forms))


@unittest.skipUnless(HAVE_BINS, "ordanel, payment_server or termsim is not built")
class UppConnectsInOverTls(unittest.TestCase):
    def test_terminal_that_connects_in_is_opened_and_sells(self):
        port = free_port()
        dir = tempfile.mkdtemp(prefix="ordanel_upp_in_")
        cert, key = shared_keys()[:2]
        record = os.path.join(dir, "terminal.jsonl")
        ps = PaymentServer(dir, log=True)
        o = Ordanel(dir=dir, sections={"device_server": {"sslserver": "ingenico_upp:%d" % port, "ssl_cert": cert,
                                                         "ssl_key": key},
                                       "payment_server": {"host": "127.0.0.1", "port": ps.port},
                                       "standin": {"enabled": "no"}})
        term = None
        try:
            self.assertTrue(o.wait_log("Started TLS device server on port %d" % port), o.log_tail())
            term = subprocess.Popen([TERMSIM, "--connect", "127.0.0.1:%d" % port, "--tls", "--type", "upp-chip",
                                     "--record", record],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            # The driver's open for a terminal that connected in reads its
            # serial number over the TLS link the terminal opened.
            self.assertTrue(o.wait_log("Device opened: Serial number '12345678'"), o.log_tail())
            # A sale borrows the parked terminal by its serial number.
            a = ask(o, {"o_action": "txnrequest", "action": "sale", "amount": "23.45",
                        "o_device": "IPCLIENT:12345678", "o_devicetype": "ingenico_upp", "username": "clerk",
                        "password": "pw", "o_flags": "delayresponse"})
            self.assertEqual((a.get("o_errorcode"), a.get("code")), ("SUCCESS", "AUTH"), (a, o.log_tail(60)))
            sent = [r["request"] for r in ps.requests("sale")]
            self.assertEqual([(s.get("amount"), bool(s.get("icc"))) for s in sent], [("23.45", True)], sent)
            with open(record) as f:
                got = [r.get("data", "") for r in map(json.loads, f) if r.get("dir") == "rx" and not r.get("kind")]
            self.assertTrue([m for m in got if m.startswith("33.04.")], got)
        finally:
            if term is not None:
                term.terminate()
                term.wait(timeout=20)
            o.close(remove=False)
            ps.stop()
        try:
            self.assertEqual(o.proc.returncode, 0, o.log_tail())
        finally:
            shutil.rmtree(o.dir, ignore_errors=True)

if __name__ == "__main__":
    main()
