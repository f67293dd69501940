"""Another account of the machine floods the request port with connections
that fail (plain text where TLS is due) against a real ordanel run as root
whose main log rotates after a few KiB: the line a merchant settles money by
(a sale whose outcome is unknown: the real payment_server closes the link
on amount 9.98) and the start-up lines stay in logs/money.log, the flood
writes nothing there, and its refusals reach the main log summed up, not
one line each."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

from harness import (BIN, PS_BIN, SYSTEM_PYTHON, Ordanel, PaymentServer, as_account, main,
                     skip_unless_other_accounts)
from test_flows_quorvan import ask, sale

HAVE_BINS = os.path.exists(BIN) and os.path.exists(PS_BIN)

# An account no user of this machine has.
OTHER = 54333
# Failed connections of the flood: with a line each they rotate the main
# log (8 KiB, one older file) many times over.
FLOOD = 600

# Run as OTHER: port, count.
_FLOODER = r"""
import socket, sys
port, count = int(sys.argv[1]), int(sys.argv[2])
for _ in range(count):
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        s.sendall(b"GET / HTTP/1.0\r\n\r\n")
        try:
            while s.recv(4096):
                pass
        except OSError:
            pass
"""

TLS_FAILURE = "TLS Negotiation FAILURE"
SUMMED = re.compile(r" - (\d+) more times in the last \d+ s$")


@unittest.skipUnless(HAVE_BINS, "ordanel or payment_server is not built")
class LogFlood(unittest.TestCase):
    def setUp(self):
        skip_unless_other_accounts(self, SYSTEM_PYTHON)
        self.dir = tempfile.mkdtemp(prefix="ordanel_e2e_logflood_")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.ps = PaymentServer(self.dir)
        self.addCleanup(self.ps.stop)
        self.svc = Ordanel(dir=self.dir, sections={
            "payment_server": {"host": "127.0.0.1", "port": self.ps.port},
            "logging": {"file_rotate_size": 8192, "file_keep": 1}})
        self.addCleanup(self.svc.close, False)

    def logs(self):
        """The text of each file in logs/, by name."""
        folder = os.path.join(self.dir, "logs")
        texts = {}
        for name in sorted(os.listdir(folder)):
            with open(os.path.join(folder, name), errors="replace") as f:
                texts[name] = f.read()
        return texts

    def test_flood_keeps_money_and_start_lines_and_is_summed_up(self):
        a = ask(self.svc, sale("clerk", "pw", amount="9.98"))
        self.assertEqual(a.get("o_errorcode"), "QUORVAN_CONNFAIL", a)
        pid = self.svc.proc.pid
        subprocess.run(as_account(OTHER, SYSTEM_PYTHON, "-I", "-c", _FLOODER, str(self.svc.port), str(FLOOD)),
                       check=True, timeout=300)
        # A stop writes what is still being counted.
        self.assertEqual(self.svc.stop(), 0, self.svc.output())

        logs = self.logs()
        self.assertTrue("money.log" in logs, "no money log beside %s" % sorted(logs))
        money = logs.pop("money.log")
        st = os.stat(os.path.join(self.dir, "logs", "money.log"))
        self.assertEqual(st.st_mode & 0o037, 0, oct(st.st_mode))
        self.assertIn("INIT: Startup PID %d" % pid, money)
        unknown = [l for l in money.splitlines() if "Outcome unknown" in l]
        self.assertEqual(len(unknown), 1, money)
        self.assertIn("amount 9.98", unknown[0])
        self.assertNotIn(TLS_FAILURE, money)
        self.assertNotIn("allow listed", money)

        # The main log rotated away what came before the flood, or would
        # have: every failed connection is in it all the same, once or in
        # a sum.
        failures = [l for text in logs.values() for l in text.splitlines() if TLS_FAILURE in l]
        self.assertLessEqual(len(failures), 4, failures)
        counted = sum(int(SUMMED.search(l).group(1)) if SUMMED.search(l) else 1 for l in failures)
        self.assertEqual(counted, FLOOD, failures)


if __name__ == "__main__":
    main()
