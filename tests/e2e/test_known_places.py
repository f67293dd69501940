"""Lanes whose credentials passed hold a share of the places, not all of
them: known accounts holding every connection they may still
leave a new account (a new lane) its place.

A real ordanel with 20 places (2 for root, 2 kept for new lanes, 16 for the
known ones; an account holds 5) in front of a payment server that knows the
clerk.  Each known account passes the clerk's check as itself, then holds
five connections with a request being read (an STD frame without its ETX):
the last known account makes the others make way within the known lanes'
places, never taking those kept for new lanes."""

import os
import subprocess
import unittest

from harness import SYSTEM_PYTHON, Ordanel, as_account, ask_as_account, frame_pairs, main, public_copy
from test_guessing import HAVE_BINS, RIGHT, GuessingBed

# The account's program: n connections, each sending an STD frame without
# its ETX (a request being read: busy); prints how many took it, and holds
# them until a line arrives on its standard input.
_HOLD = r"""
import socket, ssl, sys, time
port, cafile, n = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
ctx = ssl.create_default_context(cafile=cafile)
conns = []
for _ in range(n):
    try:
        s = ctx.wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=10), server_hostname="localhost")
        s.sendall(b"\x02held\x1co_action=version\r\no_blob=" + b"x" * 1024)
        conns.append(s)
    except OSError:
        pass
time.sleep(0.5)
print(len(conns), flush=True)
sys.stdin.readline()
"""

KNOWN = (54361, 54362, 54363, 54364)
NEWCOMER = 54365


@unittest.skipUnless(HAVE_BINS, "ordanel or payment_server is not built")
class KnownPlaces(GuessingBed):
    prefix = "ordanel_known_places_"

    def setUp(self):
        super().setUp()
        # Places for twenty connections; unfinished frames are kept, not
        # timed out.
        self.svc.close()
        folder = os.path.join(self.dir, "svc20")
        os.mkdir(folder, 0o700)
        self.svc = Ordanel(dir=folder, max_conns=20, req_receive_timeout=300,
                           idle_conn_timeout=300,
                           sections={"payment_server": {"host": "127.0.0.1", "port": self.ps.port},
                                     "standin": {"enabled": "no"}})
        self.addCleanup(self.svc.close)
        self.cert = public_copy(self, self.svc.cert, self.dir)

    def ask(self, uid, pairs):
        return frame_pairs(ask_as_account(uid, self.svc.port, self.cert, pairs, timeout=20))[1]

    def test_known_lanes_at_their_share_leave_a_new_lane_its_place(self):
        held = 0
        for uid in KNOWN:
            a = self.ask(uid, {"o_action": "expirecached", "username": "clerk", "password": RIGHT})
            self.assertEqual(a.get("o_errorcode"), "SUCCESS", (uid, a, self.svc.log_tail()))
            p = subprocess.Popen(as_account(uid, SYSTEM_PYTHON, "-I", "-c", _HOLD, str(self.svc.port), self.cert, "5"),
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            self.addCleanup(p.communicate, b"\n", 60)
            line = p.stdout.readline()
            self.assertTrue(line, p.stderr.read().decode(errors="replace") if p.poll() is not None else "")
            held += int(line)
        # A new lane (an account that never passed) finds a place and passes
        # its first check: the known lanes left it the places kept for new
        # ones.
        a = self.ask(NEWCOMER, {"o_action": "expirecached", "username": "clerk", "password": RIGHT})
        self.assertEqual(a.get("o_errorcode"), "SUCCESS", (held, self.svc.log_tail()))
        self.assertTrue(self.svc.wait_log("Exceeds the connections lanes that have authenticated here may hold"),
                        self.svc.log_tail())

if __name__ == "__main__":
    main()
