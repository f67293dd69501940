"""Machines of the shop's LAN against root's ordanel: a few hosts that open
connection after connection do not keep the merchant's terminal off the
device server or the merchant's lanes off the request port, and a PROXY
header is believed only from a relay the settings name.

The LAN is a second network namespace (lan.py) with several addresses, each
a machine of its own to the service.  The deny list's connection count is
off (deny_list/max_connect = 0), as a shop with many terminals may set it:
the places themselves must hold."""

import os
import select
import shutil
import subprocess
import sys
import tempfile
import unittest

from harness import BIN, PS_BIN, TERMSIM, Ordanel, PaymentServer, Termsim, free_port, main
from lan import Lan, lan_missing
from test_flows_quorvan import ask

HAVE_BINS = all(os.path.exists(p) for p in (BIN, PS_BIN, TERMSIM))

# Run on the LAN: opens count connections from source to host:port, each an
# RBA terminal that answers the host's identification with a made-up serial
# number (prefix and its index) and the host's heartbeats; says "held N"
# once every connection was tried (N still open), then answers until its
# standard input closes.
_RBA_CROWD = r"""
import selectors, socket, sys
host, port, source, count, prefix = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4]), sys.argv[5]
STX, ETX, ACK, FS, GS = b"\x02", b"\x03", b"\x06", "\x1c", "\x1d"
# A terminal's configuration as the host reads it: no encryption, the
# nightly reboot at 03:00.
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
for n in range(count):
    s = socket.socket()
    try:
        s.bind((source, 0))
        s.settimeout(10)
        s.connect((host, port))
    except OSError:
        s.close()
        continue
    s.setblocking(False)
    sel.register(s, selectors.EVENT_READ, {"buf": b"", "serial": "%s%04d" % (prefix, n)})
sel.register(sys.stdin, selectors.EVENT_READ, None)
print("held", len(sel.get_map()) - 1, flush=True)
while True:
    for key, _ in sel.select():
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

# Run on the LAN: count plain connections from source to host:port, held
# until standard input closes; says "held N" once all were tried and the
# service had a moment to close those it refuses (N: those still open).
_HOLDER = r"""
import socket, sys, time
host, port, source, count = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
held = []
for _ in range(count):
    s = socket.socket()
    try:
        s.bind((source, 0))
        s.settimeout(10)
        s.connect((host, port))
        held.append(s)
    except OSError:
        s.close()
def open_still(s):
    s.setblocking(False)
    try:
        return s.recv(1, socket.MSG_PEEK) != b""
    except BlockingIOError:
        return True
    except OSError:
        return False
# Settled once the count stays the same for a second.
last, same = None, 0
while same < 4:
    time.sleep(0.25)
    now = sum(open_still(s) for s in held)
    same = same + 1 if now == last else 0
    last = now
print("held", last, flush=True)
sys.stdin.read()
"""

# Run on the LAN: one STD request from source to the request port at
# host:port, after the bytes of the hex text before (a PROXY header); prints
# the answer's frame, or "closed" when the service closed without one.
_LANE = r"""
import socket, ssl, sys
host, port, source, before, body = sys.argv[1], int(sys.argv[2]), sys.argv[3], bytes.fromhex(sys.argv[4]), sys.argv[5]
raw = socket.socket()
raw.bind((source, 0))
raw.settimeout(60)
raw.connect((host, port))
raw.sendall(before)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
try:
    s = ctx.wrap_socket(raw, server_hostname="localhost")
    s.sendall(b"\x02lane\x1c" + body.encode() + b"\x03")
    got = b""
    while b"\x03" not in got:
        chunk = s.recv(65536)
        if not chunk:
            break
        got += chunk
except (OSError, ssl.SSLError):
    got = b""
print(got.decode("latin-1") if b"\x03" in got else "closed", flush=True)
"""


def pairs_of(frame):
    body = frame.partition("\x1c")[2].rstrip("\x03")
    return dict(line.split("=", 1) for line in body.splitlines() if "=" in line)


@unittest.skipUnless(HAVE_BINS, "ordanel, payment_server or termsim is not built")
class LanPlaces(unittest.TestCase):
    def setUp(self):
        why = lan_missing()
        if why:
            self.skipTest(why)
        self.dir = tempfile.mkdtemp(prefix="ordanel_lan_")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.ps = PaymentServer(self.dir)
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

    def lan(self, hosts):
        lan = Lan(hosts)
        self.addCleanup(lan.close)
        return lan

    def start(self, sections, **ordanel):
        sections = dict(sections, payment_server={"host": "127.0.0.1", "port": self.ps.port},
                        standin={"enabled": "no"}, deny_list={"max_connect": "0"})
        svc = Ordanel(dir=tempfile.mkdtemp(dir=self.dir), sections=sections, **ordanel)
        self.addCleanup(svc.close)
        return svc

    def on_lan(self, lan, script, *args):
        """script run on the LAN with args; answers its "held" count."""
        p = subprocess.Popen(lan.command(sys.executable, "-I", "-c", script, *map(str, args)),
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.procs.append(p)
        ready, _, _ = select.select([p.stdout], [], [], 120)
        line = p.stdout.readline().split() if ready else []
        self.assertEqual(line[:1], ["held"], line)
        return int(line[1])

    def lane(self, lan, source, port, pairs, before=b""):
        body = "\r\n".join("%s=%s" % kv for kv in pairs.items())
        r = subprocess.run(lan.command(sys.executable, "-I", "-c", _LANE, lan.host, str(port), source,
                                       before.hex(), body), capture_output=True, text=True, timeout=120)
        out = r.stdout.strip()
        return None if out == "closed" else pairs_of(out)

    # ---- the device server ----

    def sale(self, svc, term):
        a = ask(svc, {"o_action": "txnrequest", "action": "sale", "amount": "4.00", "username": "clerk",
                      "password": "pw", "o_flags": "delayresponse", "o_devicetype": "ingenico_rba",
                      "o_device": term.device})
        self.assertEqual((a.get("o_errorcode"), a.get("code")), ("SUCCESS", "AUTH"), (a, svc.log_tail(60)))

    def terminal(self, lan, port):
        # The LAN's first address is its hosts' own when they pick none.
        term = Termsim(self.dir, "connect", port=port, host=lan.host, prefix=lan.command())
        self.addCleanup(term.stop)
        return term

    def test_the_merchants_terminal_gets_a_place_among_made_up_terminals(self):
        """Four LAN addresses open 250 connections each, every one an RBA
        terminal with a made-up serial number; the merchant's terminal, at a
        fifth address, connects in and sells: named in the settings under the
        default limit, or known for having served here under a limit the
        crowd fills."""
        cases = (("named", {"terminals": Termsim.serial}, 0), ("served", {"max_conns": "8"}, 8))
        for name, settings, limit in cases:
            with self.subTest(name):
                lan = self.lan(5)
                port = free_port()
                svc = self.start({"device_server": dict(settings, ipserver="ingenico_rba:%d" % port)})
                self.assertTrue(svc.wait_log("Started IP device server on port %d" % port), svc.log_tail())
                opened = "Device opened: Serial number '%s'" % Termsim.serial
                if name == "served":
                    term = self.terminal(lan, port)
                    self.assertTrue(svc.wait_log(opened, 60), svc.log_tail())
                    self.sale(svc, term)
                    term.stop()
                    # Each of its connections has closed.
                    self.assertTrue(svc.wait_log_count("s): serial number '%s'" % Termsim.serial,
                                                       svc.log_text().count(opened), 30), svc.log_tail())
                for n, source in enumerate(lan.addrs[1:]):
                    self.on_lan(lan, _RBA_CROWD, lan.host, port, source, 250, "FAKE%d" % n)
                # The crowd is identified (those it holds), so every place it
                # may take is taken.
                if limit:
                    self.assertTrue(svc.wait_log_count("Device opened: Serial number 'FAKE", limit, 120),
                                    svc.log_tail())
                # (A terminal that served may have been identified more than
                # once: its first sale may reboot it.)
                before = svc.log_text().count(opened)
                term = self.terminal(lan, port)
                self.assertTrue(svc.wait_log_count(opened, before + 1, 90), svc.log_tail(60))
                self.sale(svc, term)
                term.stop()
                self.end_procs()
                svc.close()

    # ---- the request port ----

    def test_a_lane_that_authenticated_keeps_a_place(self):
        """With ordanel/max_conns 40, nine LAN addresses hold all they may;
        the lane whose clerk's credentials passed earlier is still served,
        and so is a LAN address new to the service: the address holding most
        makes way for it."""
        lan = self.lan(11)
        svc = self.start({}, localonly="false", sharedsecret="lan-secret", max_conns=40, idle_conn_timeout=0)
        sale = {"o_action": "passthrough", "action": "sale", "amount": "1.00", "username": "clerk",
                "password": "pw"}
        lane, newcomer, crowd = lan.addrs[0], lan.addrs[1], lan.addrs[2:]
        first = self.lane(lan, lane, svc.port, sale)
        self.assertEqual((first or {}).get("o_errorcode"), "SUCCESS", (first, svc.log_tail()))
        held = [self.on_lan(lan, _HOLDER, lan.host, svc.port, source, 10) for source in crowd]
        # One address holds a tenth of the port at most (an address that
        # came later took the places of those holding most, whose counts
        # here were read before); those that never authenticated leave the
        # lanes' reserve (the lane is served below).
        self.assertLessEqual(max(held), 4, (held, svc.log_tail()))
        self.assertIn("Exceeds the connections", svc.log_text())
        for _ in range(3):
            again = self.lane(lan, lane, svc.port, sale)
            self.assertEqual((again or {}).get("o_errorcode"), "SUCCESS", (again, svc.log_tail()))
        got = self.lane(lan, newcomer, svc.port, {"o_action": "ping"})
        self.assertEqual((got or {}).get("verbiage"), "PONG", svc.log_tail())
        self.assertTrue(svc.wait_log("(MAKE WAY DISCONNECT)"), svc.log_tail())
        # Root's point of sale is served too.
        self.assertEqual(svc.ask({"o_action": "ping"}).get("verbiage"), "PONG", svc.log_tail())

    # ---- PROXY headers ----

    def test_a_proxy_header_is_believed_only_from_a_named_relay(self):
        """A PROXY port: a LAN host that the settings do not name as a relay
        claims to relay 127.0.0.1 (on every allow list): its connection is
        refused, whatever it claims.  The named relay's header is believed."""
        lan = self.lan(2)
        relay, other = lan.addrs
        svc = self.start({}, localonly="false", proxy_relays=relay)
        port = svc.proxy_port

        def header(src):
            return ("PROXY TCP4 %s %s 40000 %d\r\n" % (src, lan.host, port)).encode()
        self.assertIsNone(self.lane(lan, other, port, {"o_action": "ping"}, header("127.0.0.1")), svc.log_tail())
        self.assertTrue(svc.wait_log("(PROXY REFUSED) %s:" % other), svc.log_tail())
        self.assertIsNone(self.lane(lan, other, port, {"o_action": "ping"}, header("10.9.9.9")), svc.log_tail())
        # The named relay's client is the one it names.
        got = self.lane(lan, relay, port, {"o_action": "ping"}, header("10.9.9.9"))
        self.assertEqual((got or {}).get("verbiage"), "PONG", svc.log_tail())
        self.assertTrue(svc.wait_log("10.9.9.9:40000 PROXIED through %s:" % relay), svc.log_tail())


if __name__ == "__main__":
    main()
