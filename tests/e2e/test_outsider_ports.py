"""Another ordinary account of the workstation that binds the device
server's port on IPv6 before root's service starts: terminals that dial the
host over IPv6 would reach that account's program.  The service must not
start its device server beside it, as its request ports do not.

Real processes: root's ordanel from the build, a simulated payment server,
the squatter run as an account of no user (setpriv with a numeric uid)."""

import os
import socket
import subprocess
import unittest

from harness import BIN, PS_BIN, SYSTEM_PYTHON, Ordanel, as_account, free_port, main, skip_unless_other_accounts
from peers import PeersBed

HAVE_BINS = all(os.path.exists(p) for p in (BIN, PS_BIN))
# An account no user of this machine has.
OUTSIDER = 54373

# Listens on [::]:port (IPv6 only) and says "bound", then waits for its
# standard input to close.
SQUATTER = r"""
import socket, sys
s = socket.socket(socket.AF_INET6)
s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
s.bind(("::", int(sys.argv[1])))
s.listen()
print("bound", flush=True)
sys.stdin.read()
"""


@unittest.skipUnless(HAVE_BINS, "ordanel or payment_server is not built")
class OutsiderPorts(PeersBed, unittest.TestCase):
    def setUp(self):
        skip_unless_other_accounts(self, SYSTEM_PYTHON)
        if not socket.has_ipv6:
            self.skipTest("no IPv6")
        self.start_bed("ordanel_outsider_ports_")

    def test_a_device_server_port_another_account_holds_on_ipv6_stops_the_start(self):
        port = free_port()
        squatter = subprocess.Popen(as_account(OUTSIDER, SYSTEM_PYTHON, "-I", "-c", SQUATTER, str(port)),
                                    stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.addCleanup(squatter.wait, 20)
        self.addCleanup(squatter.stdin.close)
        if squatter.stdout.readline().strip() != "bound":
            self.skipTest("IPv6 cannot be bound here")
        svc = Ordanel(sections={"payment_server": {"host": "127.0.0.1", "port": self.ps.port},
                                "device_server": {"ipserver": "ingenico_rba:%d" % port}},
                      wait=False, sharedsecret=None)
        self.addCleanup(svc.close)
        try:
            code = svc.wait_exit(20)
        except subprocess.TimeoutExpired:
            code = None
        self.assertEqual(code, 2, "\n".join(line for line in svc.log_text().splitlines()
                                            if "device server" in line.lower()))
        self.assertIn(str(port), svc.output() + svc.log_text())


if __name__ == "__main__":
    main()
