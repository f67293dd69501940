"""What the slowing of failed authentications and the deny list keep per
source address stays small, the checks of sources never seen to pass share
one service-wide budget, and the merchant's known tills are not held by
them.

Run in a network namespace of its own (unshare), where 10.142.0.0/16 is
routed to loopback as addresses of no interface: each of them is another
machine to the service.  A real ordanel and a real payment server that knows
the clerk; wrong passwords come from a process of another account (setpriv),
first from 50,000 loopback addresses, then from more LAN addresses than the
table holds, each on a connection closed as soon as the request is sent."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

from harness import (BIN, PS_BIN, SYSTEM_PYTHON, PaymentServer, as_account, main, sanitized_build,
                     skip_unless_other_accounts)
from test_flows_quorvan import ask, service

HAVE_BINS = os.path.exists(BIN) and os.path.exists(PS_BIN)
GUESSER = 54351
RIGHT = "right-one"
# The loopback flood serves the memory figure alone: under a sanitizer,
# whose heap the figure would measure, a few of them show the road.
LOOPBACK_SOURCES = 2000 if sanitized_build() else 50000
# More than the table's 16,384 places.
LAN_SOURCES = 17000
GROWTH_MB = 64

# Run as another account: one wrong password for clerk from each of count
# source addresses (kind "loopback": 127.x.y.z; "lan": 10.142.x.y), each on
# a connection of its own closed once the request is sent, sixteen at a time.
_SOURCES = r"""
import socket, ssl, sys, threading
port, cafile, kind, count = int(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4])
ctx = ssl.create_default_context(cafile=cafile)
lock = threading.Lock()
left = list(range(count))
def source(i):
    if kind == "lan":
        return "10.142.%d.%d" % (i // 250, 1 + i % 250)
    return "127.%d.%d.%d" % (1 + i // 62500, i // 250 % 250, 1 + i % 250)
def loop():
    # The first exchange of each thread is read through, so that its TLS
    # session can be resumed by the others (a cheap handshake).
    session = None
    while True:
        with lock:
            if not left:
                return
            i = left.pop()
        try:
            raw = socket.create_connection(("127.0.0.1", port), timeout=10, source_address=(source(i), 0))
            with ctx.wrap_socket(raw, server_hostname="localhost", session=session) as s:
                s.sendall(b"\x02t\x1co_action=ping\x03" if session is None else
                          b"\x02t\x1co_action=expirecached\r\nusername=clerk\r\npassword=wrong-%d\x03" % i)
                if session is None:
                    while b"\x03" not in s.recv(65536):
                        pass
                    session = s.session
        except OSError:
            pass
threads = [threading.Thread(target=loop) for _ in range(16)]
for t in threads:
    t.start()
for t in threads:
    t.join()
"""


def rss_mb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0


def inside(out_path):
    """The whole bed inside the namespace; what it saw goes to out_path as
    JSON."""
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    subprocess.run(["ip", "route", "add", "local", "10.142.0.0/16", "dev", "lo"], check=True)
    seen = {}
    folder = tempfile.mkdtemp(prefix="ordanel_table_")
    os.chmod(folder, 0o755)
    ps = PaymentServer(folder, log=True,
                       scenario={"credentials": {"users": [{"username": "clerk", "password": RIGHT}]}})
    os.mkdir(os.path.join(folder, "svc"), 0o700)
    svc = service(os.path.join(folder, "svc"), ps.port)
    try:
        cert = os.path.join(folder, "server.cert")
        shutil.copy(svc.cert, cert)
        os.chmod(cert, 0o644)

        def flood(kind, count):
            subprocess.run(as_account(GUESSER, SYSTEM_PYTHON, "-I", "-c", _SOURCES, str(svc.port), cert, kind,
                                      str(count)),
                           check=True, timeout=900)
            time.sleep(2)

        def clerk(source=None):
            t0 = time.monotonic()
            a = ask(svc, {"o_action": "expirecached", "username": "clerk", "password": RIGHT}, source=source,
                    timeout=30)
            return [time.monotonic() - t0, a.get("o_errorcode"), a.get("verbiage")]

        # Warm: the first connections and checks set up what every later
        # one reuses.
        seen["warm"] = clerk()
        # A LAN till whose clerk passed before the flood: a known source.
        seen["lan_till_known"] = clerk(source="10.142.255.1")
        started = time.monotonic()
        seen["rss0"] = rss_mb(svc.proc.pid)
        flood("loopback", LOOPBACK_SOURCES)
        seen["rss_loopback"] = rss_mb(svc.proc.pid)
        flood("lan", LAN_SOURCES)
        seen["rss_lan"] = rss_mb(svc.proc.pid)
        seen["checks"] = len(ps.requests("chkpwd"))
        seen["seconds"] = time.monotonic() - started
        seen["clerk"] = [clerk() for _ in range(3)]
        seen["lan_till"] = clerk(source="10.142.255.1")
    finally:
        svc.close()
        ps.stop()
        shutil.rmtree(folder, ignore_errors=True)
    with open(out_path, "w") as f:
        json.dump(seen, f)


@unittest.skipUnless(HAVE_BINS, "ordanel or payment_server is not built")
class Table(unittest.TestCase):
    def test_many_source_addresses_cost_little_and_do_not_hold_a_known_till(self):
        skip_unless_other_accounts(self, SYSTEM_PYTHON, "unshare", "ip")
        out = tempfile.NamedTemporaryFile(prefix="ordanel_table_", suffix=".json", delete=False)
        out.close()
        self.addCleanup(os.unlink, out.name)
        r = subprocess.run(["unshare", "--net", sys.executable, os.path.abspath(__file__), "--inside", out.name],
                           capture_output=True, timeout=1200)
        self.assertEqual(r.returncode, 0, r.stderr.decode(errors="replace")[-3000:])
        with open(out.name) as f:
            seen = json.load(f)
        print(json.dumps(seen))
        self.assertEqual(seen["warm"][1], "SUCCESS", seen)
        if not sanitized_build():
            self.assertLess(seen["rss_lan"] - seen["rss0"], GROWTH_MB, seen)
        # Every loopback address is the guesser's account, each LAN address
        # a source of its own: all together draw on one budget (a burst of
        # 16, then one each 20 s), and the clerk's checks that passed gave
        # theirs back.
        self.assertLessEqual(seen["checks"], 4 + 16 + seen["seconds"] / 20 + 1, seen)
        for took, code, verbiage in seen["clerk"] + [seen["lan_till_known"], seen["lan_till"]]:
            self.assertEqual(code, "SUCCESS", seen)
            self.assertLess(took, 5, seen)


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--inside":
        inside(sys.argv[2])
    else:
        main()
