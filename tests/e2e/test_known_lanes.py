"""The list of known hosts against a LAN host that passes the clerk's check
(any account the payment server takes would do) from more addresses of its
own /64 than the list holds: the lane whose clerk passed before stays known,
so the guesses of others do not hold it, also after a restart.

A real ordanel on every address, the LAN a second network namespace
(lan.py), a real payment server that knows the clerk."""

import os
import time
import unittest

from harness import main
from peers import AT, TLS_CLIENT
from test_guessing_lan import _GUESSER, HAVE_BINS, NOT_HELD_S, RIGHT, LanGuessBed, add_v6

# Run on the LAN: clerk's right password from each of the given source
# addresses (a file of them, one a line), each on a connection of its own,
# 24 at a time; a source whose try did not pass tries again (three times at
# most).  Says "ready" at the start, then prints how many passed.
_PASSER = r"""
import socket, ssl, sys, threading, time
host, port, sources, password = sys.argv[1], int(sys.argv[2]), open(sys.argv[3]).read().split(), sys.argv[4]
""" + AT + TLS_CLIENT + r"""
passed, lock, todo = [0], threading.Lock(), [(src, 0) for src in reversed(sources)]
def loop():
    while True:
        with lock:
            if not todo:
                return
            src, tries = todo.pop()
        ok = False
        raw = socket_for(src)
        try:
            raw.bind(at(src, 0))
            raw.settimeout(30)
            raw.connect(at(host, port))
            with ctx.wrap_socket(raw, server_hostname="localhost") as s:
                s.sendall(b"\x02p\x1co_action=expirecached\r\nusername=clerk\r\npassword=" + password.encode() + b"\x03")
                got = b""
                while b"\x03" not in got:
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    got += chunk
            ok = b"o_errorcode=SUCCESS" in got
        except OSError:
            pass
        finally:
            raw.close()
        with lock:
            if ok:
                passed[0] += 1
            elif tries < 2:
                todo.insert(0, (src, tries + 1))
print("ready", flush=True)
running = [threading.Thread(target=loop) for _ in range(24)]
for t in running:
    t.start()
for t in running:
    t.join()
print(passed[0], flush=True)
"""


@unittest.skipUnless(HAVE_BINS, "ordanel or payment_server is not built")
class KnownLanes(LanGuessBed, unittest.TestCase):
    def test_a_host_passing_from_more_addresses_than_the_known_list_holds_does_not_push_a_lane_out(self):
        # Any account the server takes makes a host known: one LAN host
        # passing from 4,100 addresses of its own /64 used to push every
        # lane out of the 4,096 known hosts (for good: the list is kept in
        # the database), and the guessers' budget then held the lane.
        lan = self.lan(40)
        tag = os.getpid() & 0xFFFF
        lane = "fd00:148:%x:1::13" % tag
        flood = ["fd00:148:%x:2::%x" % (tag, 0x1000 + i) for i in range(4200)]
        add_v6(lan, ["fd00:148:%x:1::1/64" % tag, "fd00:148:%x:2::1/64" % tag],
               [lane + "/64"] + [a + "/64" for a in flood])
        sources = os.path.join(self.dir, "flood")
        with open(sources, "w") as f:
            f.write("\n".join(flood))
        host = "fd00:148:%x:1::1" % tag
        ask = {"o_action": "expirecached", "username": "clerk", "password": RIGHT}
        svc = self.service()
        took, first = self.lane(lan, lane, svc.port, ask, host=host)
        self.assertEqual((first or {}).get("o_errorcode"), "SUCCESS", (first, svc.log_tail()))
        passer = self.guessers(lan, _PASSER, "fd00:148:%x:2::1" % tag, svc.port, sources, RIGHT)
        passed = int(passer.communicate(timeout=600)[0].split()[-1])
        self.assertGreater(passed, 4096, svc.log_tail())
        for round in ("running", "restarted"):
            if round == "restarted":
                svc.close(False)
                svc = self.service()
            # IPv4 hosts of the LAN keep the budget of hosts not known empty.
            guessers = self.guessers(lan, _GUESSER, lan.host, svc.port, ",".join(lan.addrs), 20, "std")
            time.sleep(5)
            for _ in range(2):
                took, a = self.lane(lan, lane, svc.port, ask, host=host)
                self.assertEqual((a or {}).get("o_errorcode"), "SUCCESS", (round, took, a, svc.log_tail()))
                self.assertLess(took, NOT_HELD_S, (round, a))
            self.count(guessers, 20)

    def test_a_neighbour_in_the_lanes_24_passing_from_many_addresses_does_not_push_the_lane_out(self):
        # A host of the lane's own flat /24 passing from more addresses
        # than its group holds used to take the lane's place (a group made
        # room by forgetting its least recently passed), and the guessers'
        # budget then held the lane's right password.
        lan = self.lan(120)
        lane, flood, guess = lan.addrs[0], lan.addrs[1:61], lan.addrs[61:]
        sources = os.path.join(self.dir, "flood24")
        with open(sources, "w") as f:
            f.write("\n".join(flood))
        ask = {"o_action": "expirecached", "username": "clerk", "password": RIGHT}
        svc = self.service()
        took, first = self.lane(lan, lane, svc.port, ask)
        self.assertEqual((first or {}).get("o_errorcode"), "SUCCESS", (first, svc.log_tail()))
        passer = self.guessers(lan, _PASSER, lan.host, svc.port, sources, RIGHT)
        passed = int(passer.communicate(timeout=300)[0].split()[-1])
        # The group's free places, then no more: the flood is refused a
        # place, not the lane.
        self.assertGreaterEqual(passed, 31, svc.log_tail())
        guessers = self.guessers(lan, _GUESSER, lan.host, svc.port, ",".join(guess), 20, "std")
        time.sleep(5)
        for _ in range(2):
            took, a = self.lane(lan, lane, svc.port, ask)
            self.assertEqual((a or {}).get("o_errorcode"), "SUCCESS", (took, a, svc.log_tail()))
            self.assertLess(took, NOT_HELD_S, a)
        self.count(guessers, 20)


if __name__ == "__main__":
    main()
