"""The connection limit is shared: another account of the machine that opens
more connections than ordanel/max_conns (1000) holds a quarter of them, and
the merchant's point of sale, run by root, is served meanwhile.

A real ordanel run as root with the default limit; the other account's
connections are opened and held by a real process of an account of no user
(a numeric uid through setpriv): plain TCP, no TLS, nothing sent, as an
attacker holding places would.  The idle time-out is off, so that the places
stay held for the whole test."""

import os
import resource
import select
import subprocess
import time
import unittest

from harness import BIN, SYSTEM_PYTHON, Ordanel, as_account, main, skip_unless_other_accounts

# An account no user of this machine has.
OTHER = 54341
HELD = 1100
LIMIT = 1000
SHARE = LIMIT // 4

# Opens count connections to 127.0.0.1:port and holds them until its
# standard input closes; prints "closed N" each time the number of them the
# service has closed changes (a connection that could not be made counts as
# closed).
_HOLDER = r"""
import select, socket, sys, time
port, count = int(sys.argv[1]), int(sys.argv[2])
open_socks, closed = [], 0
for _ in range(count):
    try:
        open_socks.append(socket.create_connection(("127.0.0.1", port), timeout=20))
    except OSError:
        closed += 1
poll = select.poll()
by_fd = {s.fileno(): s for s in open_socks}
for fd in by_fd:
    poll.register(fd, select.POLLIN)
poll.register(sys.stdin.fileno(), select.POLLIN)
shown = -1
while True:
    if closed != shown:
        print("closed %d" % closed, flush=True)
        shown = closed
    for fd, _ in poll.poll(200):
        if fd == sys.stdin.fileno():
            sys.exit(0)
        poll.unregister(fd)
        by_fd.pop(fd).close()
        closed += 1
"""


@unittest.skipUnless(os.path.exists(BIN), "ordanel is not built")
class ConnectionShare(unittest.TestCase):
    def setUp(self):
        skip_unless_other_accounts(self, SYSTEM_PYTHON)
        # The holder and the service each need more than a thousand
        # descriptors; both inherit this process's limit.
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        want = 4 * HELD
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, want), max(hard, want)))
        self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, (soft, hard))
        self.svc = Ordanel(idle_conn_timeout=0)
        self.addCleanup(self.svc.close)

    def hold(self, uid, count):
        """A process of account uid holding count connections to the
        request port; ended by the test's clean-up."""
        holder = subprocess.Popen(as_account(uid, SYSTEM_PYTHON, "-I", "-c", _HOLDER, str(self.svc.port), str(count)),
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, bufsize=0)

        def end():
            holder.stdin.close()
            holder.wait(30)
            holder.stdout.close()
        self.addCleanup(end)
        return holder

    def wait_closed(self, holder, at_least, seconds=60):
        """The holder's count of closed connections once it reached
        at_least; the last count seen when it did not in time."""
        closed = -1
        poll = select.poll()
        poll.register(holder.stdout, select.POLLIN)
        deadline = time.time() + seconds
        while closed < at_least and time.time() < deadline:
            if not poll.poll(200):
                continue
            line = holder.stdout.readline()
            if not line:
                break
            closed = int(line.split()[1])
        return closed

    def test_another_account_holds_a_share_and_root_is_served(self):
        holder = self.hold(OTHER, HELD)
        # Once more are closed than the whole limit leaves over, the service
        # has taken every place it will give that account.
        self.assertGreaterEqual(self.wait_closed(holder, HELD - LIMIT), HELD - LIMIT)
        for _ in range(3):
            self.assertEqual(self.svc.ask({"o_action": "ping"}).get("verbiage"), "PONG", self.svc.log_tail())
        # What the account holds is its share, no more.
        self.assertEqual(self.wait_closed(holder, HELD - SHARE), HELD - SHARE)
        self.assertIn("account %d: %d of ordanel/max_conns %d" % (OTHER, SHARE, LIMIT), self.svc.log_text())
        self.assertEqual(self.svc.ask({"o_action": "ping"}).get("verbiage"), "PONG", self.svc.log_tail())


if __name__ == "__main__":
    main()
