"""A termsim RBA terminal that connects in to the device server's RBA port:
identified by its serial number, used as "IPCLIENT:<serial>", and dropped
when it stops answering heartbeats."""

import shutil
import tempfile
import time
import unittest

import test_rba_terminal as rba
from harness import Ordanel, PaymentServer, Termsim, free_port, main
from test_flows_quorvan import ask


@unittest.skipUnless(rba.HAVE_BINS, "ordanel, payment_server or termsim is not built")
class RbaConnectsIn(unittest.TestCase):
    """A terminal that connects in to the device server's RBA port."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="ordanel_rba_in_")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.ps = PaymentServer(self.dir, log=True)
        self.addCleanup(self.ps.stop)

    def serve(self, key="ipserver", **device_server):
        self.port = free_port()
        device_server.setdefault(key, "ingenico_rba:%d" % self.port)
        svc = Ordanel(dir=tempfile.mkdtemp(dir=self.dir),
                      sections={"payment_server": {"host": "127.0.0.1", "port": self.ps.port},
                                "standin": {"enabled": "no"}, "device_server": device_server})
        self.addCleanup(svc.close, False)
        self.assertTrue(svc.wait_log("Started IP device server on port %d" % self.port), svc.log_tail())
        return svc

    def test_terminal_identified_by_serial_sells(self):
        svc = self.serve()
        term = Termsim(self.dir, "connect", port=self.port)
        self.addCleanup(term.stop)
        self.assertTrue(svc.wait_log("Device opened: Serial number '12345678'", 60), svc.log_tail())
        self.assertEqual(term.device, "IPCLIENT:12345678")
        a = ask(svc, {"o_action": "txnrequest", "action": "sale", "amount": "4.00", "username": "clerk",
                      "password": "pw", "o_flags": "delayresponse", "o_devicetype": "ingenico_rba",
                      "o_device": term.device})
        self.assertEqual((a.get("o_errorcode"), a.get("code")), ("SUCCESS", "AUTH"), (a, svc.log_tail(60)))
        self.assertTrue(term.received("33.04.0000"))

    def test_standalone_port_starts_a_loop_that_sells(self):
        svc = self.serve("ipserver_standalone")
        before = len(self.ps.requests("sale"))
        # The clerk's user is stored in the terminal; at the menu the clerk
        # picks the first action (PURCHASE), keys 12.34 and swipes; the menu
        # after the sale is never answered, so the loop waits there.
        term = Termsim(self.dir, "connect", port=self.port, profile={
            "config": {"14.4": "clerk", "14.5": "pw"},
            "cards": [{"kind": "swipe", "pan": "4111111111111111"}],
            "prompts": {"35": ["01", ""], "21": ["01234"]}})
        self.addCleanup(term.stop)
        self.assertTrue(svc.wait_log("Device opened: Serial number '12345678'", 60), svc.log_tail())
        deadline = time.time() + 60
        while time.time() < deadline and len(term.received("35.")) < 2:
            time.sleep(0.05)
        self.assertEqual(len(term.received("35.")), 2, svc.log_tail(60))
        self.assertTrue(term.received("61.14"))
        sales = [e for e in self.ps.requests("sale")][before:]
        self.assertEqual([(e["request"].get("amount"), e["request"].get("nsf")) for e in sales],
                         [("12.34", "yes")], svc.log_tail(60))
        self.assertEqual((sales[0].get("outcome"), sales[0].get("code")), ("answer", "AUTH"), sales[0])

    def test_terminal_failing_heartbeats_is_dropped(self):
        svc = self.serve()
        term = Termsim(self.dir, "connect", port=self.port, profile={"faults": {"11": {"silent": True}}})
        self.addCleanup(term.stop)
        self.assertTrue(svc.wait_log("Device opened: Serial number '12345678'", 60), svc.log_tail())
        # The monitor's first round comes within its 45 s interval.
        self.assertTrue(svc.wait_log("Heartbeat monitor failed for '12345678'", 180), svc.log_tail())
        self.assertTrue(term.received("11."))
        # Dropped, the terminal connects in again and is identified anew.
        self.assertTrue(svc.wait_log_count("Device opened: Serial number '12345678'", 2, 60), svc.log_tail())


if __name__ == "__main__":
    main()
