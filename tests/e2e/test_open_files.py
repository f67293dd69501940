"""Running out of open files: with the usual limit of 1024 descriptors (soft
and hard, as `prlimit --nofile=1024` sets it), another account that opens
more connections than the service has descriptors makes accepts fail; the
request port goes on listening (the failure logged once), and serves the
merchant again once that account lets go.  With a higher hard limit the
service raises its soft limit to it at start and takes them all.

A real ordanel run as root without a connection limit; the connections come
from a real process of an account of no user (a numeric uid through
setpriv), plain TCP held open."""

import os
import select
import shutil
import subprocess
import tempfile
import time
import unittest

import harness
from harness import (BIN, SYSTEM_PYTHON, Ordanel, as_account, env_set, main, out_of_descriptors_env,
                     skip_unless_other_accounts)

OTHER = 54341
HELD = 1100

# Opens count connections to 127.0.0.1:port, prints "held" and holds them
# until its standard input closes.
_HOLDER = r"""
import socket, sys
port, count = int(sys.argv[1]), int(sys.argv[2])
socks = []
for _ in range(count):
    try:
        socks.append(socket.create_connection(("127.0.0.1", port), timeout=20))
    except OSError:
        pass
print("held %d" % len(socks), flush=True)
sys.stdin.readline()
"""


@unittest.skipUnless(os.path.exists(BIN), "ordanel is not built")
class OpenFiles(unittest.TestCase):
    def setUp(self):
        skip_unless_other_accounts(self, SYSTEM_PYTHON, "prlimit")

    def start(self, soft, hard):
        """The service started through prlimit under the open-file limits
        soft and hard."""
        folder = tempfile.mkdtemp(prefix="ordanel_e2e_prlimit_")
        self.addCleanup(shutil.rmtree, folder, True)
        wrapper = os.path.join(folder, "ordanel")
        with open(wrapper, "w") as f:
            f.write('#!/bin/sh\nexec prlimit --nofile=%d:%d -- "%s" "$@"\n' % (soft, hard, BIN))
        os.chmod(wrapper, 0o755)
        harness.BIN = wrapper
        try:
            with env_set(out_of_descriptors_env()):
                svc = Ordanel(max_conns=0, idle_conn_timeout=0)
        finally:
            harness.BIN = BIN
        self.addCleanup(svc.close)
        return svc

    def hold(self, svc):
        holder = subprocess.Popen(as_account(OTHER, SYSTEM_PYTHON, "-I", "-c", _HOLDER, str(svc.port), str(HELD)),
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.addCleanup(holder.wait, 30)
        self.addCleanup(holder.stdout.close)
        self.addCleanup(holder.stdin.close)
        poll = select.poll()
        poll.register(holder.stdout, select.POLLIN)
        self.assertTrue(poll.poll(60000), "the holder did not connect in time")
        self.assertEqual(holder.stdout.readline().split()[1], str(HELD).encode())
        return holder

    def ping(self, svc, seconds=30):
        """The merchant's ping, asked until answered or the time is up."""
        deadline = time.time() + seconds
        while True:
            try:
                return svc.ask({"o_action": "ping"}).get("verbiage")
            except OSError:
                if time.time() > deadline:
                    raise

    def test_accept_failures_keep_the_port_listening(self):
        svc = self.start(1024, 1024)
        holder = self.hold(svc)
        self.assertTrue(svc.wait_log("still listening"), svc.log_tail())
        # While the account holds every descriptor the merchant waits (the
        # port asks again and again, and says nothing more).
        was, svc.reply_timeout = svc.reply_timeout, 2
        try:
            with self.assertRaises(OSError):
                svc.connect().close()
        finally:
            svc.reply_timeout = was
        holder.stdin.close()
        self.assertEqual(self.ping(svc), "PONG", svc.log_tail())
        # One line for each time accepting failed after it had worked, and
        # one when it works again (written once the accept that served the
        # merchant is done).
        deadline = time.time() + 20
        while True:
            lines = [line for line in svc.log_text().splitlines()
                     if "Client connection FAILURE" in line or "Accepting connections again" in line]
            if "Accepting connections again" in lines[-1] or time.time() > deadline:
                break
            time.sleep(0.1)
        self.assertIn("Client connection FAILURE", lines[0])
        for before, after in zip(lines, lines[1:]):
            self.assertFalse("FAILURE" in before and "FAILURE" in after, "\n".join(lines))
        self.assertIn("Accepting connections again", lines[-1])

    def test_the_soft_limit_is_raised_to_the_hard_one(self):
        svc = self.start(1024, 4096)
        holder = self.hold(svc)
        self.assertEqual(self.ping(svc, 0), "PONG", svc.log_tail())
        holder.stdin.close()
        self.assertIn("the soft limit is raised from 1024 to 4096", svc.log_text())
        self.assertNotIn("Client connection FAILURE", svc.log_text())


if __name__ == "__main__":
    main()
