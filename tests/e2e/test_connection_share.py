"""The connection limit is shared: another account of the machine that opens
more connections than ordanel/max_conns (1000) holds a quarter of them, and
the merchant's point of sale, run by root, is served meanwhile.  That holds
for sockets bound to the loopback device from five loopback addresses, and
a tenth of the limit is kept for root whatever the other accounts hold (and a
tenth more for lanes that authenticated).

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
# closed).  With a device name, each socket is bound to that device
# (SO_BINDTODEVICE, open to every account) and to the source addresses given
# after it, in turn.
_HOLDER = r"""
import select, socket, sys, time
port, count = int(sys.argv[1]), int(sys.argv[2])
device, sources = (sys.argv[3].encode(), sys.argv[4:]) if len(sys.argv) > 3 else (None, ["127.0.0.1"])
open_socks, closed = [], 0
for i in range(count):
    s = socket.socket()
    try:
        if device:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, device)
            s.bind((sources[i % len(sources)], 0))
        s.settimeout(20)
        s.connect(("127.0.0.1", port))
        open_socks.append(s)
    except OSError:
        s.close()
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

    def start(self, **settings):
        self.svc = Ordanel(idle_conn_timeout=0, **settings)
        self.addCleanup(self.svc.close)

    def hold(self, uid, count, *bound):
        """A process of account uid holding count connections to the
        request port (bound: a device and source addresses); ended by the
        test's clean-up."""
        holder = subprocess.Popen(as_account(uid, SYSTEM_PYTHON, "-I", "-c", _HOLDER, str(self.svc.port), str(count),
                                             *bound),
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, bufsize=0)

        def end():
            holder.stdin.close()
            holder.wait(30)
            holder.stdout.close()
        self.addCleanup(end)
        return holder

    def wait_closed(self, holder, at_least, seconds=60):
        """The holder's count of closed connections once it reached
        at_least; the last count seen when it did not in time (-1: none
        yet).  A count read once is remembered for the next call."""
        closed = getattr(holder, "closed_seen", -1)
        poll = select.poll()
        poll.register(holder.stdout, select.POLLIN)
        deadline = time.time() + seconds
        while closed < at_least and time.time() < deadline:
            if not poll.poll(200):
                continue
            line = holder.stdout.readline()
            if not line:
                break
            closed = holder.closed_seen = int(line.split()[1])
        return closed

    def test_another_account_holds_a_share_and_root_is_served(self):
        for bound in ((), ("lo",) + tuple("127.0.0.%d" % n for n in range(1, 6))):
            with self.subTest(bound=bound or "unbound"):
                self.start()
                self.share_is_held(self.hold(OTHER, HELD, *bound))
                self.svc.close()

    def share_is_held(self, holder):
        # Once more are closed than the whole limit leaves over, the service
        # has taken every place it will give that account.
        self.assertGreaterEqual(self.wait_closed(holder, HELD - LIMIT), HELD - LIMIT)
        for _ in range(3):
            self.assertEqual(self.svc.ask({"o_action": "ping"}).get("verbiage"), "PONG", self.svc.log_tail())
        # What the account holds is its share, no more.
        self.assertEqual(self.wait_closed(holder, HELD - SHARE), HELD - SHARE)
        self.assertIn("account %d: %d of ordanel/max_conns %d" % (OTHER, SHARE, LIMIT), self.svc.log_text())
        self.assertEqual(self.svc.ask({"o_action": "ping"}).get("verbiage"), "PONG", self.svc.log_tail())


    def test_root_keeps_a_reserve_when_other_accounts_hold_their_shares(self):
        # Under a limit of 20 each account may hold 5: four accounts would
        # hold all 20, but two places are kept for root and two for the
        # lanes whose credentials passed (these accounts' never did).  The
        # 16 left are shared: the fourth account takes the places of those
        # holding most (their connections idle the longest) until each holds
        # 4, and its fifth is refused.
        self.start(max_conns=20)
        first = [self.hold(OTHER + 1 + n, 5) for n in range(3)]
        for holder in first:
            self.assertEqual(self.wait_closed(holder, 0), 0)
        self.assertEqual(self.wait_closed(self.hold(OTHER + 4, 5), 1), 1)
        self.assertEqual([self.wait_closed(holder, 1) for holder in first], [1, 1, 1])
        self.assertTrue(self.svc.wait_log("Exceeds the connections peers that have not authenticated here"),
                        self.svc.log_tail())
        # A ping's connection may still be closing when the next one comes:
        # nearly all are answered.
        answered = 0
        for _ in range(10):
            try:
                answered += self.svc.ask({"o_action": "ping"}).get("verbiage") == "PONG"
            except OSError:
                pass
        self.assertGreaterEqual(answered, 9, self.svc.log_tail())

if __name__ == "__main__":
    main()
