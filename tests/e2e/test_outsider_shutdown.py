"""Another ordinary account of the workstation and the service's stop: with
the settings as shipped (no ordanel/sharedsecret, loopback only), a program
of another account with an account of its own that the payment server takes
must not stop root's service.

Real processes: root's ordanel from the build, a simulated payment server
(which takes any user), the client run as an account of no user (setpriv
with a numeric uid)."""

import os
import shutil
import time
import unittest

from harness import BIN, PS_BIN, SYSTEM_PYTHON, ask_as_account, frame_pairs, main, skip_unless_other_accounts
from peers import PeersBed

HAVE_BINS = all(os.path.exists(p) for p in (BIN, PS_BIN))
# An account no user of this machine has.
OUTSIDER = 54372


@unittest.skipUnless(HAVE_BINS, "ordanel or payment_server is not built")
class OutsiderShutdown(PeersBed, unittest.TestCase):
    def setUp(self):
        skip_unless_other_accounts(self, SYSTEM_PYTHON)
        self.start_bed("ordanel_outsider_stop_")
        os.chmod(self.dir, 0o755)

    def test_another_account_cannot_stop_the_service(self):
        svc = self.start(sharedsecret=None, localonly="true")
        cert = os.path.join(self.dir, "server.cert")
        shutil.copyfile(svc.cert, cert)
        os.chmod(cert, 0o644)
        stop = {"o_action": "shutdown", "username": "guest", "password": "guest"}
        a = frame_pairs(ask_as_account(OUTSIDER, svc.port, cert, stop))[1]
        time.sleep(2)
        self.assertIsNone(svc.proc.poll(), (a, svc.log_tail(10)))
        self.assertNotEqual(a.get("o_errorcode"), "SUCCESS", a)
        # Root's own point of sale is still served.
        version = frame_pairs(ask_as_account(0, svc.port, cert, {"o_action": "version"}))[1]
        self.assertEqual(version.get("o_errorcode"), "SUCCESS", version)


if __name__ == "__main__":
    main()
