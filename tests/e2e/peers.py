"""Peers of the service for the tests of its places and of its password
checks: the programs they run (Python source for `python -I -c`, on the LAN
of lan.py or as another account) and PeersBed, the bed that starts them
beside a payment server and services of its own."""

import json
import select
import shutil
import subprocess
import sys
import tempfile

from harness import Ordanel, PaymentServer
from lan import Lan, lan_missing

# Script snippets: "address%link" (an IPv6 link-local address) as a socket
# address with its link's index, and a socket of the address's family.
AT = r"""
def at(text, port):
    if "%" in text:
        a, link = text.split("%")
        return (a, port, 0, socket.if_nametoindex(link))
    return (text, port)

def socket_for(text):
    return socket.socket(socket.AF_INET6 if ":" in text else socket.AF_INET)
"""

# Script snippet: a TLS client context that trusts any certificate.
TLS_CLIENT = r"""
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
"""

# Script snippet: an RBA terminal's side of the link.  reply(msg, serial,
# config, more) is what it sends back on the host's message msg: an ACK, and
# its answer where it has one: the identification (with serial), its
# configuration items (from config, {(group, index): value}), the
# heartbeats, and what more(msg) answers (None: only the ACK).  frames_in
# splits the bytes read into the whole messages in them and what is left.
RBA_TERMINAL = r"""
STX, ETX, ACK, FS, GS = b"\x02", b"\x03", b"\x06", "\x1c", "\x1d"

def frame(text):
    body = text.encode("latin-1") + ETX
    lrc = 0
    for b in body:
        lrc ^= b
    return STX + body + bytes([lrc])

def answer(msg, serial, config):
    if msg.startswith("00."):
        return "00.0000"
    if msg.startswith("07."):
        return "07." + FS.join(["RBA", "iSC250", serial, "", "", "", "", "", "2310", "", "", "", "", "987654", "526"])
    if msg.startswith("61."):
        items = [f.split(GS) + [""] for f in msg[3:].split(FS) if f]
        return "61.2" + FS.join(i[0] + GS + i[1] + GS + config.get((i[0], i[1]), "") for i in items)
    if msg.startswith("60."):
        return "60.2"
    if msg.startswith("11."):
        return "11.00"
    return None

def reply(msg, serial, config, more=lambda msg: None):
    text = answer(msg, serial, config)
    if text is None:
        text = more(msg)
    return ACK + (frame(text) if text is not None else b"")

def frames_in(buf):
    msgs = []
    while True:
        # The host's ACKs and NAKs between frames.
        buf = buf.lstrip(b"\x06\x15")
        start, end = buf.find(STX), buf.find(ETX)
        if start < 0 or end < 0 or end + 1 >= len(buf):
            return msgs, buf
        msgs.append(buf[start + 1:end].decode("latin-1"))
        buf = buf[end + 2:]
"""

# Keeps count RBA terminals connected to host:port from source ("-": any
# address), each answering the host's identification with a made-up serial
# number (prefix and its index) and its heartbeats; with "redial" each
# dials again a moment after it failed to connect or the host closed it
# ("once": never).  Says "held N" once every terminal dialled once (N
# connected), then runs until its standard input closes.
RBA_CROWD = r"""
import selectors, socket, sys, time
host, port, source, count, prefix = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4]), sys.argv[5]
redial = sys.argv[6] == "redial"
""" + RBA_TERMINAL + r"""
# A terminal's configuration as the host reads it: no encryption, the
# nightly reboot at 03:00.
CONFIG = {("91", "1"): "0", ("7", "46"): "0300"}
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
        if redial:
            due[n] = time.time() + 0.3
        return
    s.setblocking(False)
    sel.register(s, selectors.EVENT_READ, {"n": n, "buf": b"", "serial": "%s%04d" % (prefix, n)})

for n in range(count):
    dial(n)
print("held", len(sel.get_map()), flush=True)
sel.register(sys.stdin, selectors.EVENT_READ, None)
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
            if redial:
                due[st["n"]] = time.time() + 0.3
            continue
        msgs, st["buf"] = frames_in(st["buf"] + got)
        for msg in msgs:
            try:
                s.sendall(reply(msg, st["serial"], CONFIG))
            except OSError:
                pass
"""

# Keeps count plain connections (no TLS, nothing sent) from source to
# host:port.  With "redial" it says "held N" once each was tried, and dials
# those the service closes again every half second, as a host whose
# connections the idle time-out closes would; with "settle" it says "held N"
# once the service had a moment to close those it refuses (the count still
# open stayed the same for a second), and dials no more.  N: those open
# then.  Runs until its standard input closes.
HOLDER = r"""
import select, socket, sys, time
host, port, source, count = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
redial = sys.argv[5] == "redial"
held = []

def dial():
    s = socket.socket()
    try:
        s.bind((source, 0))
        s.settimeout(5 if redial else 10)
        s.connect((host, port))
        s.setblocking(False)
        held.append(s)
    except OSError:
        s.close()

def open_still(s):
    try:
        return s.recv(1, socket.MSG_PEEK) != b""
    except BlockingIOError:
        return True
    except OSError:
        return False

for _ in range(count):
    dial()
if not redial:
    last, same = None, 0
    while same < 4:
        time.sleep(0.25)
        now = sum(open_still(s) for s in held)
        same = same + 1 if now == last else 0
        last = now
    print("held", last, flush=True)
    sys.stdin.read()
    sys.exit(0)
print("held", len(held), flush=True)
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

# One STD request from source to the request port at host:port, after the
# bytes of the hex text before (a PROXY header), each step within wait
# seconds; prints {"reached": whether it connected, "seconds": how long it
# all took, "pairs": the answer's pairs, or null when none came}.
LANE = r"""
import errno, json, socket, ssl, sys, time
host, port, source, wait = sys.argv[1], int(sys.argv[2]), sys.argv[3], float(sys.argv[4])
before, body = bytes.fromhex(sys.argv[5]), sys.argv[6]
""" + AT + TLS_CLIENT + r"""
t0 = time.monotonic()
reached, got, error = False, b"", ""
raw = socket_for(source)
try:
    raw.bind(at(source, 0))
    raw.settimeout(wait)
    # A neighbour look-up lost on a LAN the guessers flood (the kernel's
    # three solicitations): the host is there, asked again.
    while True:
        try:
            raw.connect(at(host, port))
            break
        except OSError as e:
            if e.errno != errno.EHOSTUNREACH or time.monotonic() - t0 > wait:
                raise
            raw.close()
            raw = socket_for(source)
            raw.bind(at(source, 0))
            raw.settimeout(wait)
    reached = True
    raw.sendall(before)
    with ctx.wrap_socket(raw, server_hostname="localhost") as s:
        s.sendall(b"\x02lane\x1c" + body.encode() + b"\x03")
        while b"\x03" not in got:
            chunk = s.recv(65536)
            if not chunk:
                break
            got += chunk
except (OSError, ssl.SSLError) as e:
    error = repr(e)
finally:
    raw.close()
pairs = None
if b"\x03" in got:
    text = got.partition(b"\x1c")[2].split(b"\x03")[0].decode("latin-1")
    pairs = dict(line.split("=", 1) for line in text.splitlines() if "=" in line)
print(json.dumps({"reached": reached, "seconds": time.monotonic() - t0, "pairs": pairs, "error": error}),
      flush=True)
"""


class PeersBed:
    """A test's own folder with a payment server in it, services that use it
    (standin off, no deny-list count of connections: the places themselves
    must hold), LANs, and peers running beside them; setUp calls
    start_bed.  The clean-up ends them all."""

    def start_bed(self, prefix, **payment_server):
        """The folder (named from prefix) and the payment server (with the
        PaymentServer options given)."""
        self.dir = tempfile.mkdtemp(prefix=prefix)
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.ps = PaymentServer(self.dir, **payment_server)
        self.addCleanup(self.ps.stop)
        self.procs = []
        self.addCleanup(self.end_procs)

    def start(self, sections=None, dir=None, **ordanel):
        """A service with the sections and [ordanel] settings given, in dir
        (a new folder when None)."""
        sections = dict(sections or {}, payment_server={"host": "127.0.0.1", "port": self.ps.port},
                        standin={"enabled": "no"}, deny_list={"max_connect": "0"})
        svc = Ordanel(dir=dir or tempfile.mkdtemp(dir=self.dir), sections=sections, **ordanel)
        self.addCleanup(svc.close)
        return svc

    def skip_without_lan(self):
        why = lan_missing()
        if why:
            self.skipTest(why)

    def lan(self, hosts):
        lan = Lan(hosts)
        self.addCleanup(lan.close)
        return lan

    def end_procs(self):
        """Ends the peers: those that read their standard input by closing
        it, the others by a kill."""
        for p in self.procs:
            if p.poll() is None:
                if p.stdin is not None:
                    p.stdin.close()
                else:
                    p.kill()
                try:
                    p.wait(30)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
            p.stdout.close()
        self.procs = []

    def run_bg(self, command, says, stdin=True):
        """command started (its standard input a pipe when stdin), ended by
        the clean-up, once its first line's first word is says: the process
        and the rest of that line's words."""
        p = subprocess.Popen(command, stdin=subprocess.PIPE if stdin else None, stdout=subprocess.PIPE, text=True)
        self.procs.append(p)
        ready, _, _ = select.select([p.stdout], [], [], 120)
        line = p.stdout.readline().split() if ready else []
        self.assertEqual(line[:1], [says], line)
        return p, line[1:]

    def on_lan(self, lan, script, *args, says="held", stdin=True):
        """script run on the LAN with args, as run_bg."""
        return self.run_bg(lan.command(sys.executable, "-I", "-c", script, *map(str, args)), says, stdin)

    def lane(self, lan, source, port, pairs, wait=60, before=b"", host=None):
        """One STD request (LANE) from the LAN address source to the port at
        host (the service's address on the LAN when None): (the seconds it
        took, the answer's pairs or None when none came)."""
        body = "\r\n".join("%s=%s" % kv for kv in pairs.items())
        r = subprocess.run(lan.command(sys.executable, "-I", "-c", LANE, host or lan.host, str(port), source,
                                       str(wait), before.hex(), body),
                           capture_output=True, text=True, timeout=wait + 60)
        self.assertTrue(r.stdout.strip(), r.stderr)
        got = json.loads(r.stdout)
        self.assertTrue(got["reached"], "%s did not reach port %d after %.1f s: %s %s" %
                        (source, port, got["seconds"], got["error"], r.stderr))
        return got["seconds"], got["pairs"]
