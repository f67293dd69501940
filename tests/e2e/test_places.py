"""Who keeps a place when others fill the ports: the merchant's terminal
among made-up terminals of another account on a stand-alone port, a terminal
that sold here after a restart of the service, and the lanes of the shop's
LAN while eight LAN addresses hold every place they may.

Real processes: root's ordanel from the build, a simulated payment server,
termsim terminals, clients and crowds run as accounts of no user (setpriv
with a numeric uid) or on a LAN namespace (lan.py)."""

import os
import re
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

from harness import (BIN, PS_BIN, SYSTEM_PYTHON, TERMSIM, Ordanel, PaymentServer, Termsim, as_account,
                     ask_as_account, frame_pairs, free_port, main, sanitized_build,
                     skip_unless_other_accounts)
from lan import Lan, lan_missing
from test_flows_quorvan import ask

HAVE_BINS = all(os.path.exists(p) for p in (BIN, PS_BIN, TERMSIM))
# Accounts no user of this machine has.
CROWD = 54361
POS = 54362

# Run as another account (or on the LAN, from source): keeps count RBA
# terminals connected to host:port, each answering the host's identification
# with a made-up serial number (prefix and its index) and its heartbeats, and
# dialling again a moment after the host closes one; says "dialled" once
# every terminal dialled once, then runs until its standard input closes.
_RBA_CROWD = r"""
import selectors, socket, sys, time
host, port, source, count, prefix = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4]), sys.argv[5]
STX, ETX, ACK, FS, GS = b"\x02", b"\x03", b"\x06", "\x1c", "\x1d"
CONFIG = {("91", "1"): "0", ("7", "46"): "0300"}

def frame(text):
    body = text.encode("latin-1") + ETX
    lrc = 0
    for b in body:
        lrc ^= b
    return STX + body + bytes([lrc])

def answer(msg, serial):
    if msg.startswith("00."):
        return "00.0000"
    if msg.startswith("07."):
        return "07." + FS.join(["RBA", "iSC250", serial, "", "", "", "", "", "2310", "", "", "", "", "987654", "526"])
    if msg.startswith("61."):
        items = [f.split(GS) + [""] for f in msg[3:].split(FS) if f]
        return "61.2" + FS.join(i[0] + GS + i[1] + GS + CONFIG.get((i[0], i[1]), "") for i in items)
    if msg.startswith("60."):
        return "60.2"
    if msg.startswith("11."):
        return "11.00"
    return None

sel = selectors.DefaultSelector()
due = {}

def dial(n):
    s = socket.socket()
    try:
        if source != "-":
            s.bind((source, 0))
        s.settimeout(10)
        s.connect((host, port))
    except OSError:
        s.close()
        due[n] = time.time() + 0.3
        return
    s.setblocking(False)
    sel.register(s, selectors.EVENT_READ, {"n": n, "buf": b"", "serial": "%s%04d" % (prefix, n)})

for n in range(count):
    dial(n)
sel.register(sys.stdin, selectors.EVENT_READ, None)
print("dialled", flush=True)
while True:
    now = time.time()
    for n, when in list(due.items()):
        if when <= now:
            del due[n]
            dial(n)
    for key, _ in sel.select(0.2):
        if key.data is None:
            sys.exit(0)
        s, st = key.fileobj, key.data
        try:
            got = s.recv(4096)
        except OSError:
            got = b""
        if not got:
            sel.unregister(s)
            s.close()
            due[st["n"]] = time.time() + 0.3
            continue
        st["buf"] += got
        while True:
            buf = st["buf"].lstrip(b"\x06\x15")
            start, end = buf.find(STX), buf.find(ETX)
            if start < 0 or end < 0 or end + 1 >= len(buf):
                st["buf"] = buf
                break
            msg = buf[start + 1:end].decode("latin-1")
            st["buf"] = buf[end + 2:]
            reply = answer(msg, st["serial"])
            try:
                s.sendall(ACK + (frame(reply) if reply is not None else b""))
            except OSError:
                pass
"""

# Run on the LAN: keeps count plain connections (no TLS, nothing sent) from
# source to host:port, dialling again a moment after the service closes one;
# says "dialled" once each was tried, then runs until standard input closes.
_HOLDER = r"""
import select, socket, sys, time
host, port, source, count = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
held = []
def dial():
    s = socket.socket()
    try:
        s.bind((source, 0))
        s.settimeout(5)
        s.connect((host, port))
        s.setblocking(False)
        held.append(s)
    except OSError:
        s.close()
for _ in range(count):
    dial()
print("dialled", flush=True)
# Those closed are dialled again every half second, as a host whose
# connections the idle time-out closes would.
next_round = time.time() + 0.5
while True:
    r, _, _ = select.select([sys.stdin] + held, [], [], max(0.0, next_round - time.time()))
    if sys.stdin in r:
        sys.exit(0)
    for s in r:
        try:
            gone = s.recv(1) == b""
        except OSError:
            gone = True
        if gone:
            held.remove(s)
            s.close()
    if time.time() >= next_round:
        for _ in range(count - len(held)):
            dial()
        next_round = time.time() + 0.5
"""

# Run on the LAN: one STD request from source to the request port at
# host:port within wait seconds; prints the answer's frame, or "closed" when
# none came in time.
_LANE = r"""
import socket, ssl, sys
host, port, source, wait, body = sys.argv[1], int(sys.argv[2]), sys.argv[3], float(sys.argv[4]), sys.argv[5]
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
got = b""
try:
    raw = socket.socket()
    raw.bind((source, 0))
    raw.settimeout(wait)
    raw.connect((host, port))
    s = ctx.wrap_socket(raw, server_hostname="localhost")
    s.sendall(b"\x02lane\x1c" + body.encode() + b"\x03")
    while b"\x03" not in got:
        chunk = s.recv(65536)
        if not chunk:
            break
        got += chunk
except (OSError, ssl.SSLError):
    pass
print(got.decode("latin-1") if b"\x03" in got else "closed", flush=True)
"""

SALE = {"o_action": "passthrough", "action": "sale", "amount": "1.00", "username": "clerk", "password": "pw"}


def pairs_of(frame):
    body = frame.partition("\x1c")[2].rstrip("\x03")
    return dict(line.split("=", 1) for line in body.splitlines() if "=" in line)


class Bed(unittest.TestCase):
    def setUp(self):
        skip_unless_other_accounts(self, SYSTEM_PYTHON)
        self.dir = tempfile.mkdtemp(prefix="ordanel_places_")
        # The other accounts read the service's certificate from here.
        os.chmod(self.dir, 0o755)
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.ps = PaymentServer(self.dir, log=True)
        self.addCleanup(self.ps.stop)
        self.procs = []
        self.addCleanup(self.end_procs)

    def end_procs(self):
        for p in self.procs:
            if p.poll() is None:
                p.stdin.close()
                try:
                    p.wait(30)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
            p.stdout.close()
        self.procs = []

    def start(self, sections=None, **ordanel):
        sections = dict(sections or {}, payment_server={"host": "127.0.0.1", "port": self.ps.port},
                        standin={"enabled": "no"}, deny_list={"max_connect": "0"})
        svc = Ordanel(dir=tempfile.mkdtemp(dir=self.dir), sections=sections, **ordanel)
        self.addCleanup(svc.close)
        return svc

    def restart(self, svc):
        """Stops the service and starts it again on its settings file, its
        database and its ports."""
        self.assertEqual(svc.stop(), 0, svc.log_tail())
        with open(svc.out_path, "ab") as out:
            svc.proc = subprocess.Popen([BIN, "-c", svc.ini, "-s"], cwd=svc.dir, env=svc._env, stdout=out,
                                        stderr=subprocess.STDOUT)
        svc.wait_ready()

    def run_bg(self, command):
        """command, ended by the clean-up; waits for its first line."""
        p = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.procs.append(p)
        ready, _, _ = select.select([p.stdout], [], [], 120)
        self.assertEqual(p.stdout.readline().strip() if ready else "", "dialled")
        return p

    def crowd_as(self, uid, port, count, prefix):
        return self.run_bg(as_account(uid, SYSTEM_PYTHON, "-I", "-c", _RBA_CROWD, "127.0.0.1", str(port), "-",
                                      str(count), prefix))

    def device_server(self, key, port, **settings):
        svc = self.start({"device_server": dict(settings, **{key: "ingenico_rba:%d" % port})})
        self.assertTrue(svc.wait_log("Started IP device server on port %d" % port), svc.log_tail())
        return svc

    def cert_for_others(self, svc):
        path = os.path.join(self.dir, "server-%d.cert" % svc.port)
        shutil.copyfile(svc.cert, path)
        os.chmod(path, 0o644)
        return path


@unittest.skipUnless(HAVE_BINS, "ordanel, payment_server or termsim is not built")
class TerminalPlaces(Bed):
    def test_the_named_terminal_opens_and_sells_beside_ten_made_up_ones(self):
        """A stand-alone port with six places: another account keeps ten
        made-up terminals dialling in (each borrowed by a stand-alone loop
        that never completes a sale).  They hold their account's share only;
        the terminal named in device_server/terminals gets in, is opened and
        sells, and the port goes on taking connections."""
        port = free_port()
        svc = self.device_server("ipserver_standalone", port, terminals=Termsim.serial, max_conns=6)
        self.crowd_as(CROWD, port, 10, "FAKE")
        self.assertTrue(svc.wait_log_count("Device opened: Serial number 'FAKE", 2, 60), svc.log_tail())
        # The crowd's loops borrow what identified, and it dials on: given
        # the time to take every place a borrowed terminal would leave its
        # account's share for.
        self.assertTrue(svc.wait_log("Exceeds the connections one peer may hold", 60), svc.log_tail())
        deadline = time.time() + 20
        while time.time() < deadline and len(set(re.findall(r"Device opened: Serial number '(FAKE\d+)'",
                                                            svc.log_text()))) < 6:
            time.sleep(0.2)
        before = len(self.ps.requests("sale"))
        term = Termsim(self.dir, "connect", port=port, profile={
            "config": {"14.4": "clerk", "14.5": "pw"},
            "cards": [{"kind": "swipe", "pan": "4111111111111111"}],
            "prompts": {"35": ["01", ""], "21": ["01234"]}})
        self.addCleanup(term.stop)
        self.assertTrue(svc.wait_log("Device opened: Serial number '%s'" % Termsim.serial, 60), svc.log_tail(60))
        deadline = time.time() + 90
        while time.time() < deadline and len(self.ps.requests("sale")) == before:
            time.sleep(0.1)
        sales = self.ps.requests("sale")[before:]
        self.assertEqual([(e["request"].get("amount"), e.get("code")) for e in sales], [("12.34", "AUTH")],
                         svc.log_tail(60))
        # The crowd never held more than its share: no connection met the
        # limit in all, the named terminal's first among them.
        self.assertNotIn("Exceeds maximum allowed connections", svc.log_text())
        # The port still takes connections (and answers the crowd's).
        with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
            s.settimeout(10)
            self.assertTrue(s.recv(64), "the device server did not speak to a new terminal")

    def test_a_terminal_that_sold_keeps_its_place_after_a_restart(self):
        """A terminal nobody named sells here; after a restart, four other
        accounts keep made-up terminals dialling into the port's four places:
        they make way for one another, never the terminal that sold."""
        port = free_port()
        svc = self.device_server("ipserver", port, max_conns=4)
        term = Termsim(self.dir, "connect", port=port)
        self.addCleanup(term.stop)
        opened = "Device opened: Serial number '%s'" % Termsim.serial
        self.assertTrue(svc.wait_log(opened, 60), svc.log_tail())
        sale = {"o_action": "txnrequest", "action": "sale", "amount": "4.00", "username": "clerk",
                "password": "pw", "o_flags": "delayresponse", "o_devicetype": "ingenico_rba",
                "o_device": term.device}
        a = ask(svc, sale)
        self.assertEqual((a.get("o_errorcode"), a.get("code")), ("SUCCESS", "AUTH"), (a, svc.log_tail(60)))
        before = svc.log_text().count(opened)
        self.restart(svc)
        self.assertTrue(svc.wait_log_count(opened, before + 1, 60), svc.log_tail())
        for n in range(4):
            self.crowd_as(CROWD + 10 + n, port, 3, "FAKE%d" % n)
        # The crowd fills the places and makes way for itself a while.
        self.assertTrue(svc.wait_log_count("Closed to make way", 6, 90), svc.log_tail(60))
        made_way = [line for line in svc.log_text().splitlines()
                    if "Closed to make way" in line and "'%s'" % Termsim.serial in line]
        self.assertEqual(made_way, [])
        a = ask(svc, sale)
        self.assertEqual((a.get("o_errorcode"), a.get("code")), ("SUCCESS", "AUTH"), (a, svc.log_tail(60)))


@unittest.skipUnless(HAVE_BINS, "ordanel, payment_server or termsim is not built")
class LanePlaces(Bed):
    def setUp(self):
        super().setUp()
        why = lan_missing()
        if why:
            self.skipTest(why)
        self.lan = Lan(12)
        self.addCleanup(self.lan.close)

    def lane(self, source, port, pairs, wait):
        body = "\r\n".join("%s=%s" % kv for kv in pairs.items())
        r = subprocess.run(self.lan.command(sys.executable, "-I", "-c", _LANE, self.lan.host, str(port), source,
                                            str(wait), body), capture_output=True, text=True, timeout=wait + 60)
        out = r.stdout.strip()
        return {} if out == "closed" else pairs_of(out)

    def pos_of(self, uid, svc, cert, pairs, wait):
        try:
            return frame_pairs(ask_as_account(uid, svc.port, cert, pairs, timeout=wait))[1]
        except (AssertionError, subprocess.TimeoutExpired) as e:
            return {"failed": str(e)}

    def test_known_lanes_and_new_ones_are_served_while_eight_lan_addresses_hold_their_places(self):
        """Forty places: the clerk's lane on the LAN and a point of sale of
        another account pass a password check; eight LAN addresses keep every
        place they may with idle connections.  The lane and the other
        account's point of sale are served within 5 s, a LAN address new to
        the service within 15 s; and again after a restart, once the eight
        have taken their places anew."""
        svc = self.start(localonly="false", sharedsecret="lan-secret", max_conns=40, idle_conn_timeout=0)
        cert = self.cert_for_others(svc)
        lane, crowd, newcomers = self.lan.addrs[0], self.lan.addrs[1:9], self.lan.addrs[9:]
        self.assertEqual(self.lane(lane, svc.port, SALE, 30).get("o_errorcode"), "SUCCESS", svc.log_tail())
        self.assertEqual(self.pos_of(POS, svc, cert, SALE, 30).get("o_errorcode"), "SUCCESS", svc.log_tail())
        for source in crowd:
            self.run_bg(self.lan.command(sys.executable, "-I", "-c", _HOLDER, self.lan.host, str(svc.port), source,
                                         "10"))
        since = 0
        for round_, newcomer in enumerate(newcomers[:2]):
            # The eight hold all they may: each was refused past its share.
            deadline = time.time() + 60
            while time.time() < deadline and not all(
                    "(address %s: " % source in svc.log_text()[since:] for source in crowd):
                time.sleep(0.2)
            self.assertTrue(all("(address %s: " % source in svc.log_text()[since:] for source in crowd),
                            svc.log_tail())
            self.assertEqual(self.lane(lane, svc.port, SALE, 5).get("o_errorcode"), "SUCCESS",
                             (round_, svc.log_tail()))
            self.assertEqual(self.pos_of(POS, svc, cert, SALE, 5).get("o_errorcode"), "SUCCESS",
                             (round_, svc.log_tail()))
            self.assertEqual(self.lane(newcomer, svc.port, {"o_action": "ping"}, 15).get("verbiage"), "PONG",
                             (round_, svc.log_tail()))
            if round_ == 0:
                since = len(svc.log_text())
                self.restart(svc)


if __name__ == "__main__":
    main()
