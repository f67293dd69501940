"""A termsim RBA terminal that connects in to the device server's RBA port:
identified by its serial number, used as "IPCLIENT:<serial>", and dropped
when it stops answering heartbeats."""

import shutil
import tempfile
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

    def serve(self, **device_server):
        self.port = free_port()
        device_server.setdefault("ipserver", "ingenico_rba:%d" % self.port)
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
