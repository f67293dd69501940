"""Another account of the machine floods the request port with connections
that fail (plain text where TLS is due) against a real ordanel run as root
whose main log rotates after a few KiB: the line a merchant settles money by
(a sale whose outcome is unknown: the real payment_server closes the link
on amount 9.98) and the start's version line stay in logs/money.log, which
holds no other start-up line, the flood writes nothing there, and its refusals reach the main log summed up, not
one line each.  And the device logs (logging/device = file): a device that
never opened writes none, and the folder keeps a bounded number of files
and bytes."""

import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest

from harness import (BIN, PS_BIN, SYSTEM_PYTHON, TERMSIM, Ordanel, PaymentServer, Termsim, as_account, main, public_copy,
                     skip_unless_other_accounts)
from test_flows_quorvan import ask, sale
from test_request_memory import _FLOOD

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
class MoneyLogStart(unittest.TestCase):
    def test_each_start_is_one_line_of_the_money_log(self):
        # Two runs in one folder, no money between them: the money log holds
        # one line per start and none of the other INIT lines.
        folder = tempfile.mkdtemp(prefix="ordanel_e2e_moneystart_")
        self.addCleanup(shutil.rmtree, folder, True)
        for run in (1, 2):
            svc = Ordanel(dir=folder, localonly="true", sharedsecret=None)
            up = svc.ask({"o_action": "version"})
            self.assertEqual((up.get("o_errorcode"), up.get("o_state")), ("SUCCESS", "up"), up)
            self.assertEqual(svc.stop(), 0, svc.output())
            self.assertIn("INIT: Startup PID", svc.log_text())
            with open(os.path.join(folder, "logs", "money.log"), errors="replace") as f:
                lines = f.read().splitlines()
            self.assertEqual(len(lines), run, lines)
            for line in lines:
                self.assertRegex(line, r"INFO \[SYS\]: INIT: Ordanel version \S", lines)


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

    def test_flood_keeps_money_lines_and_the_start_and_is_summed_up(self):
        a = ask(self.svc, sale("clerk", "pw", amount="9.98"))
        self.assertEqual(a.get("o_errorcode"), "QUORVAN_CONNFAIL", a)
        subprocess.run(as_account(OTHER, SYSTEM_PYTHON, "-I", "-c", _FLOODER, str(self.svc.port), str(FLOOD)),
                       check=True, timeout=300)
        # A stop writes what is still being counted.
        self.assertEqual(self.svc.stop(), 0, self.svc.output())

        logs = self.logs()
        self.assertTrue("money.log" in logs, "no money log beside %s" % sorted(logs))
        money = logs.pop("money.log")
        st = os.stat(os.path.join(self.dir, "logs", "money.log"))
        self.assertEqual(st.st_mode & 0o037, 0, oct(st.st_mode))
        # A merchant settles by this file: the start is one line, the money
        # lines follow; the other start-up lines are in the service log only.
        self.assertEqual([l for l in money.splitlines() if "INIT: " in l],
                         [l for l in money.splitlines() if "INIT: Ordanel version" in l], money)
        self.assertEqual(len([l for l in money.splitlines() if "INIT: " in l]), 1, money)
        self.assertNotIn("INIT: Startup PID", money)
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


@unittest.skipUnless(HAVE_BINS, "ordanel or payment_server is not built")
class MemoryRefusalsSummed(unittest.TestCase):
    """Another account's bodies past its share of request memory: each is
    refused, and the refusals reach the log summed up, not one line each."""

    def setUp(self):
        skip_unless_other_accounts(self, SYSTEM_PYTHON)
        self.svc = Ordanel(sharedsecret=None, req_max_size=1024 * 1024, req_receive_timeout=300,
                           idle_conn_timeout=300)
        self.addCleanup(self.svc.close)
        self.cert = public_copy(self, self.svc.cert)

    def test_refusals_over_the_share_are_summed(self):
        # Forty bodies of 300 KiB: at most three fit the account's share.
        flood = subprocess.Popen(
            as_account(OTHER, SYSTEM_PYTHON, "-I", "-c", _FLOOD, str(self.svc.port), self.cert, "40",
                       str(300 * 1024), "37"),
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            line = flood.stdout.readline()
            self.assertTrue(line, flood.stderr.read().decode(errors="replace") if flood.poll() is not None else "")
        finally:
            flood.communicate(b"\n", timeout=60)
        self.assertEqual(self.svc.stop(), 0, self.svc.output())
        # Refused as over the size limit, or answered busy.
        refused = [l for l in self.svc.log_text().splitlines()
                   if "Request data exceeds allowed size" in l or "(BUSY)" in l]
        counted = sum(int(SUMMED.search(l).group(1)) if SUMMED.search(l) else 1 for l in refused)
        self.assertLessEqual(len(refused), 4, refused)
        self.assertGreaterEqual(counted, 37, refused)


# What the device-log folder keeps at most.
DEVICE_LOG_FILES = 1000
DEVICE_LOG_BYTES = 256 * 1024 * 1024


@unittest.skipUnless(HAVE_BINS and os.path.exists(TERMSIM), "ordanel, payment_server or termsim is not built")
class DeviceLogs(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="ordanel_e2e_devlogs_")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.ps = PaymentServer(self.dir)
        self.addCleanup(self.ps.stop)
        self.svc_dir = tempfile.mkdtemp(dir=self.dir)
        self.folder = os.path.join(self.svc_dir, "device")

    def serve(self):
        svc = Ordanel(dir=self.svc_dir, sections={
            "payment_server": {"host": "127.0.0.1", "port": self.ps.port}, "standin": {"enabled": "no"},
            "logging": {"device": "file"}})
        self.addCleanup(svc.close, False)
        return svc

    def deviceinfo(self, svc, device, devicetype="ingenico_rba"):
        return ask(svc, {"o_action": "deviceinfo", "o_device": device, "o_devicetype": devicetype,
                         "username": "clerk", "password": "pw", "o_flags": "delayresponse"})

    def test_no_log_for_a_device_that_never_opened(self):
        svc = self.serve()
        for i in range(20):
            a = self.deviceinfo(svc, "SER:%s/missing-%d" % (self.dir, i))
            self.assertEqual(a.get("o_errorcode"), "DEVICE_ERROR", a)
        term = Termsim(self.dir, "ip")
        self.addCleanup(term.stop)
        a = self.deviceinfo(svc, term.device)
        self.assertEqual(a.get("o_errorcode"), "SUCCESS", (a, svc.log_tail()))
        self.assertEqual(svc.stop(), 0, svc.log_tail())
        names = os.listdir(self.folder)
        self.assertEqual(len(names), 1, names)
        with open(os.path.join(self.folder, names[0])) as f:
            text = f.read()
        # The lines from before the link came up are in it, in their order.
        self.assertLess(text.index("OP START (1): open"), text.index("OP START (2): connected"), text[:2000])

    def test_the_folder_keeps_the_newest_within_its_bounds(self):
        os.mkdir(self.folder, 0o755)
        old = time.time() - 86400
        # The oldest file alone is larger than all the folder may hold.
        big = os.path.join(self.folder, "big.log")
        with open(big, "wb") as f:
            f.truncate(DEVICE_LOG_BYTES + 1)
        os.utime(big, (old - 10, old - 10))
        for i in range(DEVICE_LOG_FILES + 100):
            path = os.path.join(self.folder, "old-%04d.log" % i)
            with open(path, "w") as f:
                f.write("old\n")
            os.utime(path, (old + i, old + i))
        # Not a device log: left alone.
        with open(os.path.join(self.folder, "notes.txt"), "w") as f:
            f.write("mine\n")
        svc = self.serve()
        term = Termsim(self.dir, "ip")
        self.addCleanup(term.stop)
        a = self.deviceinfo(svc, term.device)
        self.assertEqual(a.get("o_errorcode"), "SUCCESS", (a, svc.log_tail()))
        self.assertEqual(svc.stop(), 0, svc.log_tail())
        logs = sorted(n for n in os.listdir(self.folder) if n.endswith(".log"))
        self.assertLessEqual(len(logs), DEVICE_LOG_FILES, len(logs))
        total = sum(os.path.getsize(os.path.join(self.folder, n)) for n in logs)
        self.assertLessEqual(total, DEVICE_LOG_BYTES)
        self.assertNotIn("big.log", logs)
        # The newest of the old ones stay, and the new device's log is in.
        self.assertIn("old-%04d.log" % (DEVICE_LOG_FILES + 99), logs)
        self.assertNotIn("old-0000.log", logs)
        self.assertEqual(len([n for n in logs if not n.startswith("old-")]), 1, logs[-3:])
        self.assertIn("notes.txt", os.listdir(self.folder))


if __name__ == "__main__":
    main()
