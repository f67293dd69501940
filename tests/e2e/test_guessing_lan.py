"""Password guesses from a LAN host that has as many addresses as it likes:
link-local IPv6 addresses (they need no router), a whole /24, a neighbour in
the merchant's lane's /64.  The checks of sources never seen to pass are
bounded all together, on the request port (STD and REST) and the
stand-alone port alike, and the lane whose clerk passed before keeps being
served, also after a restart.

A real ordanel listening on every address (the LAN is a second network
namespace, lan.py), a real payment server that knows the clerk and logs the
checks it is asked for.  The guessers run on the LAN: one process opens
connection after connection, each from the next of its addresses."""

import ipaddress
import json
import os
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from harness import BIN, PS_BIN, free_port, main
from peers import AT, RBA_TERMINAL, TLS_CLIENT, PeersBed

HAVE_BINS = os.path.exists(BIN) and os.path.exists(PS_BIN)
RIGHT = "right-one"
# A known lane is never held by the budget of hosts not known: served before
# that budget's next refill (one each 20 s, taken by the guessers held
# ahead), whatever the machine's load adds to the payment server's answer
# (11 to 14 s seen with a dozen LAN suites at once).  Held, it would be
# answered busy after 45 s.
NOT_HELD_S = 19
# The bound: checks that reach the payment server from sources
# never seen to pass, in a minute.
WINDOW, MOST = 60, 20

# Script snippet: one(n) called for n = 0, 1, 2... by threads at a time for
# the given seconds; in_threads answers how many calls answered true.
_IN_THREADS = r"""
def in_threads(one, threads, seconds):
    counter = itertools.count()
    end = time.monotonic() + seconds
    counts = []
    def loop():
        n = 0
        while time.monotonic() < end:
            n += one(next(counter))
        counts.append(n)
    running = [threading.Thread(target=loop) for _ in range(threads)]
    for t in running:
        t.start()
    for t in running:
        t.join()
    return sum(counts)
"""

# Run on the LAN: wrong passwords for clerk from the given source addresses
# in turn (comma-separated), each on a connection of its own, 24 at a time
# for the given seconds; mode "std", or "mixed" (every other one a REST
# Basic authentication).  A connection whose answer has not come within 5 s
# is hung up.  Says "ready" at the start, then prints the count sent.
_GUESSER = r"""
import base64, itertools, socket, ssl, sys, threading, time
host, port, sources, seconds, mode = sys.argv[1], int(sys.argv[2]), sys.argv[3].split(","), float(sys.argv[4]), sys.argv[5]
""" + AT + TLS_CLIENT + _IN_THREADS + r"""
def one(n):
    src = sources[n % len(sources)]
    raw = socket_for(src)
    sent_one = False
    try:
        raw.bind(at(src, 0))
        raw.settimeout(5)
        raw.connect(at(host, port))
        with ctx.wrap_socket(raw, server_hostname="localhost") as s:
            pw = "guess-%d" % n
            if mode == "mixed" and n % 2:
                auth = base64.b64encode(("clerk:" + pw).encode()).decode()
                s.sendall(("DELETE /api/v1/merchant/cache/clear HTTP/1.1\r\nHost: x\r\nAuthorization: Basic %s\r\n"
                           "Connection: close\r\n\r\n" % auth).encode())
            else:
                s.sendall(b"\x02g\x1co_action=expirecached\r\nusername=clerk\r\npassword=" + pw.encode() + b"\x03")
            sent_one = True
            got = b""
            while b"\x03" not in got and b"\r\n\r\n" not in got:
                chunk = s.recv(65536)
                if not chunk:
                    break
                got += chunk
    except OSError:
        pass
    finally:
        raw.close()
    return sent_one
print("ready", flush=True)
print(in_threads(one, 24, seconds), flush=True)
"""

# The terminals' answers to the host's card questions: no card in, every
# form there already.
_CARD_ANSWER = r"""
def card_answer(msg):
    if msg.startswith("33."):
        return "33.02.0000" + FS * 3 + "R"
    if msg.startswith("29."):
        return "29.20" + msg[5:11]
    if msg.startswith("63."):
        return "63.0"
    if msg.startswith("91."):
        return "91.0"
    return None
"""

# Run on the LAN: RBA terminals that connect in to a stand-alone port from
# the given source addresses in turn, 16 at a time for the given seconds,
# each with a serial number of its own and clerk with a guess as its stored
# credentials; each hangs up once its credentials were read (or after
# 10 s).  Says "ready", then prints how many handed theirs over.
_TERMINALS = r"""
import itertools, socket, sys, threading, time
host, port, sources, seconds = sys.argv[1], int(sys.argv[2]), sys.argv[3].split(","), float(sys.argv[4])
""" + AT + RBA_TERMINAL + _IN_THREADS + _CARD_ANSWER + r"""

def one(n):
    src = sources[n % len(sources)]
    serial = "LL%06d" % n
    config = {("91", "1"): "0", ("7", "46"): "0300", ("14", "4"): "clerk", ("14", "5"): "guess-%d" % n}
    s = socket_for(src)
    buf, read_at = b"", None
    try:
        s.bind(at(src, 0))
        s.settimeout(0.5)
        s.connect(at(host, port))
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and (read_at is None or time.monotonic() < read_at + 0.3):
            try:
                got = s.recv(4096)
            except socket.timeout:
                continue
            if not got:
                break
            msgs, buf = frames_in(buf + got)
            for msg in msgs:
                if msg.startswith("61.14"):
                    read_at = time.monotonic()
                s.sendall(reply(msg, serial, config, card_answer))
    except OSError:
        pass
    finally:
        s.close()
    return read_at is not None
print("ready", flush=True)
print(in_threads(one, 16, seconds), flush=True)
"""

# Run on the LAN: one RBA terminal that connects in to a stand-alone port
# from the given address, hands over clerk and the right password as its
# stored credentials, and answers what the host asks for the given seconds
# (or until a last message shows).  Prints whether its credentials were read
# and the texts the host showed on it.
_ONE_TERMINAL = r"""
import json, socket, sys, time
host, port, source, seconds, password = sys.argv[1], int(sys.argv[2]), sys.argv[3], float(sys.argv[4]), sys.argv[5]
""" + AT + RBA_TERMINAL + _CARD_ANSWER + r"""

config = {("91", "1"): "0", ("7", "46"): "0300", ("14", "4"): "clerk", ("14", "5"): password}
s = socket_for(source)
buf, read, shown = b"", False, []
try:
    s.bind(at(source, 0))
    s.settimeout(0.5)
    s.connect(at(host, port))
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline and not any(t in ("PLEASE RETRY", "BAD USER/PASS") for t in shown):
        try:
            got = s.recv(4096)
        except socket.timeout:
            continue
        if not got:
            break
        msgs, buf = frames_in(buf + got)
        for msg in msgs:
            read = read or msg.startswith("61.14")
            if msg.startswith("24."):
                shown.append(msg.rpartition("PROMPTLINE1,")[2])
            s.sendall(reply(msg, "LT000001", config, card_answer))
except OSError:
    pass
finally:
    s.close()
print(json.dumps({"read": read, "shown": shown}), flush=True)
"""


# Script snippet: waits (up to 20 s) until this side's address argv[2]
# reaches argv[1] over TCP (an answer, refused or not): the link's IPv6 is
# up both ways and the neighbours are found.
_REACHES = r"""
import errno, socket, sys, time
end = time.monotonic() + 20
while True:
    s = socket.socket(socket.AF_INET6)
    s.settimeout(2)
    try:
        s.bind((sys.argv[2], 0))
        s.connect((sys.argv[1], 9))
        break
    except ConnectionRefusedError:
        break
    except OSError as e:
        if time.monotonic() > end:
            sys.exit("%s does not reach %s: %r" % (sys.argv[2], sys.argv[1], e))
        time.sleep(0.2)
    finally:
        s.close()
"""


def add_v6(lan, here, there):
    """IPv6 addresses (with their prefix length) on this side and the LAN
    side, with no duplicate detection to wait for; back once the first of
    there reaches the first of here (global addresses).

    This side reaches the LAN's global addresses through the first of them
    (their prefixes routed via it), not each on its own link: one neighbour
    entry of this machine's table, shared by every test, rather than one per
    address (a suite's thousands of addresses overflowed its 1,024 and the
    other LAN suites running beside it lost their neighbours)."""
    routed = not here[0].startswith("fe80:")
    for side, addrs, ns in ((lan.here, here, None), (lan.there, there, lan.ns)):
        flags = " noprefixroute" if routed and ns is None else ""
        cmds = "".join("address add %s dev %s nodad%s\n" % (a, side, flags) for a in addrs)
        if routed and ns is None:
            gate = there[0].split("/")[0]
            nets = sorted({str(ipaddress.ip_interface(a).network) for a in here + there})
            cmds += "route add %s/128 dev %s\n" % (gate, side)
            cmds += "".join("route add %s via %s dev %s\n" % (n, gate, side) for n in nets)
        cmd = (["ip", "netns", "exec", ns] if ns else []) + ["ip", "-6", "-batch", "-"]
        r = subprocess.run(cmd, input=cmds, capture_output=True, text=True, timeout=60)
        if r.returncode != 0:
            raise unittest.SkipTest("no IPv6 on the LAN: " + r.stderr.strip())
    if here[0].startswith("fe80:"):
        return  # a link's own addresses: up with the link
    r = subprocess.run(lan.command(sys.executable, "-I", "-c", _REACHES, here[0].split("/")[0],
                                   there[0].split("/")[0]), capture_output=True, text=True, timeout=60)
    if r.returncode != 0:
        raise AssertionError(r.stderr)


class LanGuessBed(PeersBed):
    """A LAN, a payment server that knows the clerk, and a service on every
    address in a folder of its own (kept across restarts)."""

    def setUp(self):
        self.skip_without_lan()
        self.start_bed("ordanel_lan_guessing_", log=True,
                       scenario={"credentials": {"users": [{"username": "clerk", "password": RIGHT}]}})
        self.svc_dir = tempfile.mkdtemp(dir=self.dir)

    def service(self, standalone_port=None):
        """The service on every address, in the same folder each time."""
        sections = {}
        if standalone_port:
            sections["device_server"] = {"ipserver_standalone": "ingenico_rba:%d" % standalone_port}
        return self.start(sections, dir=self.svc_dir, localonly="false")

    def guessers(self, lan, script, *args):
        """script started on the LAN with args, once it said it is ready."""
        return self.on_lan(lan, script, *args, says="ready", stdin=False)[0]

    def count(self, p, seconds):
        out = p.communicate(timeout=seconds + 120)[0]
        return int(out.split()[-1])

    def checks(self):
        return [e for e in self.ps.requests("chkpwd") if e["request"].get("username") == "clerk"]


# Run on the LAN: one REST request of clerk with the given password from the
# source address; prints the seconds it took, the status, the Retry-After
# header and the body's o_errorcode as JSON.
_REST_LANE = r"""
import base64, json, socket, ssl, sys, time
host, port, src, wait, pw = sys.argv[1], int(sys.argv[2]), sys.argv[3], float(sys.argv[4]), sys.argv[5]
""" + AT + TLS_CLIENT + r"""
raw = socket_for(src)
raw.bind(at(src, 0))
raw.settimeout(wait)
raw.connect(at(host, port))
start = time.monotonic()
got = b""
with ctx.wrap_socket(raw, server_hostname="localhost") as s:
    auth = base64.b64encode(("clerk:" + pw).encode()).decode()
    s.sendall(("DELETE /api/v1/merchant/cache/clear HTTP/1.1\r\nHost: x\r\nAuthorization: Basic %s\r\n"
               "Connection: close\r\n\r\n" % auth).encode())
    try:
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            got += chunk
    except OSError:
        pass
took = time.monotonic() - start
head, _, body = got.partition(b"\r\n\r\n")
lines = head.decode("latin-1").split("\r\n")
status = int(lines[0].split()[1]) if lines and lines[0].startswith("HTTP/") else 0
headers = {l.split(":", 1)[0].lower(): l.split(":", 1)[1].strip() for l in lines[1:] if ":" in l}
try:
    code = json.loads(body).get("o_errorcode")
except ValueError:
    code = None
print(json.dumps({"seconds": took, "status": status, "retry_after": headers.get("retry-after"), "code": code}))
"""


# Run on the LAN: from each of the given source addresses one connection
# that sends count STD frames of wrong passwords at once and keeps reading
# for the given seconds.  Says "ready" once all were sent, then prints the
# answers read.
_PIPELINER = r"""
import socket, ssl, sys, threading, time
host, port, sources, count, seconds = sys.argv[1], int(sys.argv[2]), sys.argv[3].split(","), int(sys.argv[4]), float(sys.argv[5])
""" + AT + TLS_CLIENT + r"""
conns = []
for src in sources:
    raw = socket_for(src)
    raw.bind(at(src, 0))
    raw.connect(at(host, port))
    s = ctx.wrap_socket(raw, server_hostname="localhost")
    s.sendall(b"".join(b"\x02p%d\x1co_action=expirecached\r\nusername=clerk\r\npassword=guess-%d\x03" % (i, i)
                       for i in range(count)))
    conns.append(s)
print("ready", flush=True)
read = [0]
def drain(s):
    s.settimeout(1)
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            chunk = s.recv(65536)
        except (socket.timeout, ssl.SSLError):
            continue
        except OSError:
            return
        if not chunk:
            return
        read[0] += chunk.count(b"\x03")
running = [threading.Thread(target=drain, args=(s,)) for s in conns]
for t in running:
    t.start()
for t in running:
    t.join()
print(read[0], flush=True)
"""


@unittest.skipUnless(HAVE_BINS, "ordanel or payment_server is not built")
class LanGuessing(LanGuessBed, unittest.TestCase):
    def test_200_link_local_addresses_reach_the_server_20_times_a_minute_on_both_ports(self):
        lan = self.lan(1)
        sources = ["fe80::a:%x%%%s" % (i, lan.there) for i in range(1, 201)]
        add_v6(lan, ["fe80::1/64"], [s.split("%")[0] + "/64" for s in sources])
        sport = free_port()
        svc = self.service(standalone_port=sport)
        self.assertTrue(svc.wait_log("Started IP device server on port %d" % sport), svc.log_tail())
        host = "fe80::1%" + lan.there
        guessers = self.guessers(lan, _GUESSER, host, svc.port, ",".join(sources), WINDOW, "std")
        terminals = self.guessers(lan, _TERMINALS, host, sport, ",".join(sources), WINDOW)
        started = time.monotonic()
        sent, handed = self.count(guessers, WINDOW), self.count(terminals, WINDOW)
        checks = self.checks()
        seen = (sent, handed, len(checks), time.monotonic() - started)
        # Unbounded, hundreds reached the server from the request port
        # alone, and every terminal's credentials were checked.
        self.assertGreater(sent, 50, seen)
        self.assertGreater(handed, MOST, (seen, svc.log_tail(40)))
        self.assertLessEqual(len(checks), MOST, seen)
        self.assertFalse([c for c in checks if c["request"].get("password") == RIGHT])

    def test_a_whole_24_shares_one_budget_on_std_and_rest(self):
        lan = self.lan(200)
        svc = self.service()
        guessers = self.guessers(lan, _GUESSER, lan.host, svc.port, ",".join(lan.addrs), WINDOW / 2, "mixed")
        sent = self.count(guessers, WINDOW / 2)
        checks = self.checks()
        self.assertGreater(sent, 50, (sent, len(checks)))
        # A burst of 16, then one each 20 s (the rate the docs give): 17 in
        # 30 s, and one more for a refill that falls at the window's edge.
        self.assertGreaterEqual(len(checks), 16, (sent, len(checks)))
        self.assertLessEqual(len(checks), 16 + WINDOW / 2 // 20 + 1, (sent, len(checks)))

    def test_a_new_lane_held_by_the_budget_others_spend_is_told_busy_not_that_its_password_failed(self):
        lan = self.lan(200)
        sport = free_port()
        svc = self.service(standalone_port=sport)
        self.assertTrue(svc.wait_log("Started IP device server on port %d" % sport), svc.log_tail())
        seconds = 80
        guessers = self.guessers(lan, _GUESSER, lan.host, svc.port, ",".join(lan.addrs[:190]), seconds, "std")
        # The burst is spent within a second or two.
        time.sleep(5)
        ask = {"o_action": "expirecached", "username": "clerk", "password": RIGHT}
        answers, shown = [], []

        def lane(src):
            answers.append(self.lane(lan, src, svc.port, ask, wait=70))

        def terminal(src):
            r = subprocess.run(lan.command(sys.executable, "-I", "-c", _ONE_TERMINAL, lan.host, str(sport), src,
                                           "70", RIGHT), capture_output=True, text=True, timeout=130)
            shown.append(json.loads(r.stdout) if r.stdout.strip() else {"error": r.stderr})

        running = [threading.Thread(target=lane, args=(a,)) for a in lan.addrs[195:197]]
        running += [threading.Thread(target=terminal, args=(lan.addrs[198],))]
        for t in running:
            t.start()
        for t in running:
            t.join()
        self.count(guessers, seconds)
        seen = (answers, shown, svc.log_tail(30))
        # The right password, never looked at for want of budget, is not
        # answered as a wrong one: busy, to be sent again (or, had the lane
        # caught a refill, served).
        self.assertEqual(len(answers), 2, seen)
        for took, a in answers:
            self.assertIn((a or {}).get("o_errorcode"), ("TRY_AGAIN", "SUCCESS"), seen)
        busy = [a for _, a in answers if a.get("o_errorcode") == "TRY_AGAIN"]
        for a in busy:
            self.assertIn("busy", a.get("verbiage", ""), a)
        # The terminal's screen says to retry, never that its password failed.
        self.assertTrue(shown and shown[0].get("read"), seen)
        self.assertNotIn("BAD USER/PASS", shown[0]["shown"], seen)
        # Else it caught a refill: its credentials passed and its loading
        # began.
        self.assertTrue({"PLEASE RETRY", "LOADING..."} & set(shown[0]["shown"]), seen)

    def test_one_host_with_five_ipv4_addresses_holds_one_share_of_the_held_checks(self):
        # Each of five addresses pipelining 70 wrong passwords used to hold
        # all 256 held checks between them: a new lane's check was then
        # refused busy at once, its password never looked at.
        lan = self.lan(8)
        prefix = "fd00:153:%x:1::" % (os.getpid() & 0xFFFF)
        new_lane = prefix + "13"
        add_v6(lan, [prefix + "1/64"], [new_lane + "/64"])
        ask = {"o_action": "expirecached", "username": "clerk", "password": RIGHT}
        svc = self.service()
        known = lan.addrs[7]
        took, first = self.lane(lan, known, svc.port, ask)
        self.assertEqual((first or {}).get("o_errorcode"), "SUCCESS", (first, svc.log_tail()))
        flood = self.guessers(lan, _PIPELINER, lan.host, svc.port, ",".join(lan.addrs[:5]), "70", "60")
        time.sleep(5)
        took, a = self.lane(lan, known, svc.port, ask)
        self.assertEqual((a or {}).get("o_errorcode"), "SUCCESS", (took, a, svc.log_tail()))
        self.assertLess(took, NOT_HELD_S, a)
        took, a = self.lane(lan, new_lane, svc.port, ask, host=prefix + "1", wait=70)
        seen = (took, a, svc.log_tail(30))
        self.assertFalse([line for line in svc.log_text().splitlines()
                          if "Not holding the credentials check of address fd00:153:" in line], seen)
        # Held by the budget the guesses spent (busy after a wait), or it
        # caught a refill and passed: never refused at once.
        if (a or {}).get("o_errorcode") == "TRY_AGAIN":
            self.assertGreater(took, 20, seen)
        else:
            self.assertEqual((a or {}).get("o_errorcode"), "SUCCESS", seen)
        flood.communicate(timeout=120)

    def test_a_new_lane_on_rest_held_by_the_budget_is_answered_503_within_one_hold(self):
        lan = self.lan(200)
        svc = self.service()
        seconds = 75
        guessers = self.guessers(lan, _GUESSER, lan.host, svc.port, ",".join(lan.addrs[:190]), seconds, "std")
        time.sleep(5)
        r = subprocess.run(lan.command(sys.executable, "-I", "-c", _REST_LANE, lan.host, str(svc.port),
                                       lan.addrs[195], "90", RIGHT), capture_output=True, text=True, timeout=150)
        self.count(guessers, seconds)
        self.assertTrue(r.stdout.strip(), r.stderr)
        got = json.loads(r.stdout)
        seen = (got, svc.log_tail(30))
        # Held by the budget others spend, it is answered busy the way a
        # request refused for want of memory is, never a success carrying
        # an error; or, had it caught a refill, served.  Either way within
        # one hold (45 s, a little for load): the client asked the
        # connection to close with the answer and reads to its end, which
        # used to come only with the idle time-out 30 s after the answer.
        self.assertLess(got["seconds"], 50, seen)
        if got["code"] == "TRY_AGAIN":
            self.assertEqual(got["status"], 503, seen)
            self.assertEqual(got["retry_after"], "5", seen)
        else:
            self.assertEqual((got["status"], got["code"]), (200, "SUCCESS"), seen)

    def test_a_known_lane_is_served_while_a_neighbour_in_its_64_guesses_also_after_a_restart(self):
        lan = self.lan(1)
        prefix = "fd00:147:%x:1::" % (os.getpid() & 0xFFFF)
        lane = prefix + "13"
        neighbours = ["%s%x" % (prefix, 0x100 + i) for i in range(64)]
        add_v6(lan, [prefix + "1/64"], [a + "/64" for a in [lane] + neighbours])
        host = prefix + "1"
        ask = {"o_action": "expirecached", "username": "clerk", "password": RIGHT}
        svc = self.service()
        took, first = self.lane(lan, lane, svc.port, ask, host=host)
        self.assertEqual((first or {}).get("o_errorcode"), "SUCCESS", (first, svc.log_tail()))
        for round in ("running", "restarted"):
            if round == "restarted":
                svc.close(False)
                svc = self.service()
            guessers = self.guessers(lan, _GUESSER, host, svc.port, ",".join(neighbours), 25, "std")
            time.sleep(5)
            for _ in range(3):
                took, a = self.lane(lan, lane, svc.port, ask, host=host)
                self.assertEqual((a or {}).get("o_errorcode"), "SUCCESS", (round, took, a, svc.log_tail()))
                self.assertLess(took, NOT_HELD_S, (round, a))
            self.assertGreater(self.count(guessers, 25), 50, round)
            # The neighbours were held meanwhile: few of their guesses were
            # checked.
            self.assertLessEqual(len([c for c in self.checks() if c["request"].get("password") != RIGHT]),
                                 MOST * (2 if round == "restarted" else 1), round)


if __name__ == "__main__":
    main()
