"""What the black-box tests share: one ordanel process with a settings file of
its own in a temporary folder, reached over real TLS as a point-of-sale client
would, and the payment_server processes it talks to."""

import atexit
import contextlib
import fcntl
import hashlib
import hmac
import itertools
import json
import os
import random
import re
import shutil
import socket
import sqlite3
import ssl
import subprocess
import sys
import tempfile
import time
import unittest

# A relative programs' folder is the caller's: the programs run in folders of
# their own.
if os.environ.get("Q_BIN_DIR"):
    os.environ["Q_BIN_DIR"] = os.path.abspath(os.environ["Q_BIN_DIR"])
BIN = os.path.join(os.environ.get("Q_BIN_DIR", ""), "ordanel")


# Qt keeps its per-user runtime files in XDG_RUNTIME_DIR; a service started
# without one makes /tmp/ordanel-runtime-<uid> (removed at the stop of the
# service that made it, when no other uses it), and the tester
# /tmp/runtime-<user>.  The programs a suite starts get a folder of this
# process's own instead, removed at its end, so that a suite leaves nothing
# in /tmp.  (A case that starts a program without it on purpose removes what
# that program makes.)
def _private_runtime_dir():
    if os.environ.get("XDG_RUNTIME_DIR"):
        return
    folder = tempfile.mkdtemp(prefix="ordanel_e2e_runtime_")
    atexit.register(shutil.rmtree, folder, True)
    os.environ["XDG_RUNTIME_DIR"] = folder


_private_runtime_dir()
PS_BIN = os.path.join(os.environ.get("Q_BIN_DIR", ""), "payment_server")
TERMSIM = os.path.join(os.environ.get("Q_BIN_DIR", ""), "termsim")
STX, FS, ETX = b"\x02", b"\x1c", b"\x03"


def json_lines(path):
    """The JSON objects of a file another process appends a line at a time:
    every complete line (a last one still being written is left for the
    next read); none when the file is not there yet."""
    try:
        with open(path, "rb") as f:
            text = f.read().decode("utf-8", "replace")
    except OSError:
        return []
    return [json.loads(line) for line in text.split("\n")[:-1] if line.strip()]


def calls_of(path, op=None):
    """A fake device's calls record (<script>.calls.jsonl): its calls, those
    of operation op only when given."""
    return [c for c in json_lines(path) if op is None or c["op"] == op]


@contextlib.contextmanager
def env_set(env):
    """os.environ with env set for the with block, then as it was."""
    saved = {k: os.environ.get(k) for k in env}
    os.environ.update(env)
    try:
        yield
    finally:
        for k, v in saved.items():
            if v is None:
                os.environ.pop(k, None)
            else:
                os.environ[k] = v


# The keys the simulated servers and terminals share, made once per build
# tree (tests/support/make-test-keys).
KEYS_DIR = os.path.join(os.environ.get("Q_BIN_DIR", ""), os.pardir, "e2e-keys")
MAKE_KEYS = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "support", "make-test-keys")


def shared_keys():
    """(certificate, key, pool): a self-signed certificate for localhost and
    127.0.0.1 with its key, and a file of RSA keys for payment_server's
    --key-pool."""
    files = tuple(os.path.join(KEYS_DIR, n) for n in ("cert.pem", "key.pem", "pool.pem"))
    if not os.path.exists(files[2]):
        subprocess.run([MAKE_KEYS, KEYS_DIR], check=True)
    return files


# A rule's answer by which the payment server says it did not take the
# request (its processor was not reached): a sale so answered may stand in.
# One whose request went out and got no answer (a link dropped after the
# send, a time-out) may be approved at the server, so it never stands in:
# the suites that make standins have the server answer this instead.
NOT_TAKEN = {"replace": True, "answer": {"code": "TIMEOUT", "msoft_code": "CONN_MAXATTEMPTS",
                                         "phard_code": "UNKNOWN", "verbiage": "Processor timeout"}}


def not_taken(action, **rule):
    """A rule answering action with NOT_TAKEN."""
    return dict(NOT_TAKEN, action=action, **rule)


def standin_key(path):
    """Writes to path an RSA private key (PEM) for a merchant's stand-in
    encryption, and returns it (the text a merchant's "standin_key" holds):
    one key made once per build tree beside the shared keys (the suites that
    need one run on every terminal kind, and making a key takes a noticeable
    time), none of payment_server's pool keys."""
    shared_keys()  # the folder comes with them, whole
    made = os.path.join(KEYS_DIR, "standin.pem")
    if not os.path.exists(made):
        fd, tmp = tempfile.mkstemp(dir=KEYS_DIR, prefix=".standin-")
        os.close(fd)
        subprocess.run(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", tmp],
                       check=True, capture_output=True)
        # A test beside this one may have made one first: either serves.
        os.replace(tmp, made)
    shutil.copyfile(made, path)
    with open(path) as f:
        return f.read()


# Programs run as another account.  The build tree may sit below a folder
# only its owner may pass (root's home, a new account's home, any mkdtemp
# folder), where another account reaches neither the programs, nor the
# libraries they load, nor a sanitizer's suppressions file.  So every run as
# another account, wherever the checkout is, takes copies (hard links where
# the file system allows) in a folder of this test process's own that every
# account may pass; no folder outside it changes.
_ACCOUNTS_DIR = None
BUILD_DIR = os.path.realpath(os.path.join(os.environ.get("Q_BIN_DIR", ""), os.pardir))


def _accounts_dir():
    global _ACCOUNTS_DIR
    if _ACCOUNTS_DIR is None:
        folder = tempfile.mkdtemp(prefix="ordanel_e2e_programs_")
        atexit.register(shutil.rmtree, folder, True)
        os.chmod(folder, 0o755)
        os.mkdir(os.path.join(folder, "lib"), 0o755)
        _ACCOUNTS_DIR = folder
    return _ACCOUNTS_DIR


def _place(src, dst):
    """dst as a copy of src that any account may read (and run, when src is a
    program): a hard link keeps the inode and its mode, a copy its mode."""
    if os.path.exists(dst):
        return
    tmp = dst + ".part"
    try:
        os.link(src, tmp)
    except OSError:
        shutil.copy2(src, tmp)
    if os.stat(tmp).st_mode & 0o444 != 0o444:
        raise RuntimeError("%s is not readable by every account" % src)
    os.replace(tmp, dst)


def _own_libraries(program):
    """The shared libraries of this build that program loads (by ldd: every
    one it finds in the build tree), each as (name, path)."""
    out = subprocess.run(["ldd", program], capture_output=True, text=True, check=True).stdout
    libs = []
    for line in out.splitlines():
        name, arrow, rest = line.strip().partition(" => ")
        if not arrow:
            continue
        if rest.startswith("not found"):
            raise RuntimeError("%s: %s is not found" % (program, name))
        path = rest.split(" (")[0]
        if os.path.realpath(path).startswith(os.path.join(BUILD_DIR, "")):
            libs.append((name, path))
    return libs


def for_every_account(program):
    """The words that run program, one of this build's, from where every
    account can reach it: `env LD_LIBRARY_PATH=<the copies' libraries>`, a
    sanitizer's options with its suppressions file copied too, then the
    copy of the program."""
    folder = _accounts_dir()
    copy = os.path.join(folder, os.path.basename(program))
    lib = os.path.join(folder, "lib")
    if not os.path.exists(copy):
        for name, path in _own_libraries(program):
            _place(path, os.path.join(lib, name))
        _place(program, copy)
    words = ["env", "LD_LIBRARY_PATH=" + lib]
    for var in ("ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"):
        value = os.environ.get(var)
        if not value or "suppressions=" not in value:
            continue
        opts = []
        for opt in re.split(r"([: ])", value):
            if opt.startswith("suppressions="):
                src = opt.partition("=")[2]
                dst = os.path.join(folder, "%s-%s" % (var.lower(), os.path.basename(src)))
                shutil.copyfile(src, dst + ".part")
                os.chmod(dst + ".part", 0o644)
                os.replace(dst + ".part", dst)
                opt = "suppressions=" + dst
            opts.append(opt)
        words.append("%s=%s" % (var, "".join(opts)))
    return words + [copy]


def skip_unless_other_accounts(test, *programs):
    """Skips test unless it can act as other accounts: as root, with setpriv
    and the named programs (such as the system's python3) at hand."""
    if os.geteuid() != 0:
        test.skipTest("acting as other accounts needs root (setpriv)")
    for program in ("setpriv", *programs):
        if not shutil.which(program):
            test.skipTest("%s is missing" % program)


# A Python every account may run (the build's own may live in root's home).
SYSTEM_PYTHON = "/usr/bin/python3"

# The client a process of another account runs: one STD request (JSON pairs
# on standard input) to 127.0.0.1:port over TLS, the answer frame on
# standard output; the bytes given in hexadecimal go first, in the clear
# (a PROXY header).
_ACCOUNT_CLIENT = r"""
import json, socket, ssl, sys
port, cafile, wait, before = int(sys.argv[1]), sys.argv[2], float(sys.argv[3]), bytes.fromhex(sys.argv[4])
pairs = json.loads(sys.stdin.read())
ctx = ssl.create_default_context(cafile=cafile)
raw = socket.create_connection(("127.0.0.1", port), timeout=wait)
raw.sendall(before)
with ctx.wrap_socket(raw, server_hostname="localhost") as s:
    body = "\r\n".join("%s=%s" % kv for kv in pairs.items()).encode()
    s.sendall(b"\x02id-1\x1c" + body + b"\x03")
    data = b""
    while b"\x03" not in data:
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
sys.stdout.buffer.write(data)
"""


def ask_as_account(uid, port, cafile, pairs, timeout=60, before=b""):
    """One request (a dict of pairs) to the service on the loopback port from
    a process of account uid, trusting cafile (a file that account may read),
    with before sent ahead of the TLS handshake: the inside of the answer
    frame."""
    r = subprocess.run(as_account(uid, SYSTEM_PYTHON, "-I", "-c", _ACCOUNT_CLIENT, str(port), cafile, str(timeout),
                                  before.hex()),
                       input=json.dumps(pairs).encode(), capture_output=True, timeout=timeout + 10)
    if r.returncode != 0:
        raise AssertionError("the client of account %d failed: %s" % (uid, r.stderr.decode(errors="replace")))
    return r.stdout.split(ETX)[0].partition(STX)[2]


def signed(pairs, secret, sequence="7"):
    """pairs with the signature keys of a signed request, signed with secret:
    the HMAC-SHA256 of o_action, o_id, o_req_sequence and o_req_timestamp."""
    pairs = dict(pairs, o_id="id-1", o_req_sequence=sequence, o_req_timestamp=str(int(time.time())))
    text = "".join(pairs[k] for k in ("o_action", "o_id", "o_req_sequence", "o_req_timestamp"))
    pairs["o_req_hmacsha256"] = hmac.new(secret.encode(), text.encode(), hashlib.sha256).hexdigest()
    return pairs


def as_account(uid, *args):
    """The command that runs args as the account uid (a numeric id, through
    setpriv, no supplementary groups).  A program of this build runs from
    its copies every account can reach (for_every_account)."""
    program, rest = args[0], args[1:]
    if os.path.dirname(os.path.abspath(program)) == os.path.abspath(os.path.dirname(BIN)):
        program_words = for_every_account(program)
    else:
        program_words = [program]
    return ["setpriv", "--reuid=%d" % uid, "--regid=%d" % uid, "--clear-groups", *program_words, *rest]


def seed_certificate(folder):
    """Puts the shared certificate and key in a service's settings folder as
    its server.cert and server.key, unless it has either: a service without
    them makes a 2048-bit RSA key at its first start, a few hundred
    milliseconds of CPU that the services started hundreds of times a run
    would spend over and over.  Making them is tested where it is the point
    (test_startup starts its services in empty folders, and the listener's
    unit tests)."""
    cert, key = (os.path.join(folder, n) for n in ("server.cert", "server.key"))
    if os.path.exists(cert) or os.path.exists(key):
        return
    for src, dst, mode in ((shared_keys()[0], cert, 0o644), (shared_keys()[1], key, 0o600)):
        # Written aside and renamed: two services may start at once in one folder.
        fd, tmp = tempfile.mkstemp(dir=folder, prefix=".seed-")
        with os.fdopen(fd, "wb") as out, open(src, "rb") as f:
            out.write(f.read())
        os.chmod(tmp, mode)
        os.replace(tmp, dst)


# Ports free_port has handed out in this process: a test that takes a port
# for a listener of its own and then starts a service (which takes its ports
# the same way) must not get the same number twice, since nothing is bound on
# either before the service starts.
_given_ports = set()
# The black-box tests run side by side, each in a process of its own, and
# each may pick the port a test beside it picked a moment before, before
# either service bound it.  A process claims the ports it is given with a
# lock on that byte of one shared file: the lock lasts as long as the process
# and ends with it, whatever way it ends.  (The tester's process tests claim
# their ports in the same file, the same way.)
#
# The last process to end removes the file: at its end it takes a lock on the
# whole file, which it gets only while no other process holds a port in it.
# A process that opened the file just before it was removed may then lock a
# byte of a file nobody else sees; so a claim counts only when the file it
# locked is still the one at the path, and is made again on a fresh file
# otherwise.
PORT_CLAIMS = os.path.join(tempfile.gettempdir(), "ordanel-e2e-ports.lock")
_port_claims = None


def _same_file(f):
    try:
        return os.path.samestat(os.fstat(f.fileno()), os.stat(PORT_CLAIMS))
    except FileNotFoundError:
        return False


def _claim_port(port):
    global _port_claims
    while True:
        if _port_claims is None:
            _port_claims = open(PORT_CLAIMS, "a+b")
        try:
            fcntl.lockf(_port_claims, fcntl.LOCK_EX | fcntl.LOCK_NB, 1, port)
        except OSError:
            return False
        if _same_file(_port_claims):
            return True
        # The file was removed before this first lock: no port of this
        # process is held in it.
        _port_claims.close()
        _port_claims = None


# Other numbers the processes beside this one must not take as well (the
# start-up suite's user ids) are claimed in the same file, past the last
# port, so that the file the last process removes holds them too.
def claim_number(n):
    return _claim_port(65536 + n)


@atexit.register
def _release_port_claims():
    global _port_claims
    if _port_claims is None:
        return
    try:
        fcntl.lockf(_port_claims, fcntl.LOCK_EX | fcntl.LOCK_NB, 0, 0)
        if _same_file(_port_claims):
            os.unlink(PORT_CLAIMS)
    except OSError:
        pass
    _port_claims.close()
    _port_claims = None


# A service killed by a test (or one that crashed) leaves its single-instance
# lock file, named after its ports, in the account's run folder; the file
# blocks nothing, but it is litter outside the test's folder. Those of the
# ports this process was given go when it ends, unless a service holds one.
@atexit.register
def _remove_stale_instance_locks():
    folders = ["/run"] if os.geteuid() == 0 else ["/run/user/%d" % os.geteuid()]
    for folder in folders:
        try:
            names = os.listdir(folder)
        except OSError:
            continue
        for name in names:
            m = re.fullmatch(r"Ordanel-([0-9-]+)\.lock", name)
            if not m or not all(int(p) in _given_ports for p in m.group(1).split("-") if p):
                continue
            path = os.path.join(folder, name)
            try:
                fd = os.open(path, os.O_RDWR | os.O_NOFOLLOW | os.O_CLOEXEC)
            except OSError:
                continue
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                os.unlink(path)
            except OSError:
                pass
            finally:
                os.close(fd)


def free_port():
    """A port free on IPv4 and IPv6 for a service to listen on, never one this
    process was given before.  Ports the kernel hands out for port 0 come from
    the ephemeral range, where any outgoing connection of a test running
    beside this one may take the same number as its local port before the
    service binds it; ports below that range are only ever bound on purpose,
    and no two tests running side by side are given the same one."""
    while True:
        port = random.randint(10000, 32000)
        if port in _given_ports or not _claim_port(port):
            continue
        try:
            for family, addr in ((socket.AF_INET, "0.0.0.0"), (socket.AF_INET6, "::")):
                with socket.socket(family) as s:
                    if family == socket.AF_INET6:
                        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
                    s.bind((addr, port))
            _given_ports.add(port)
            return port
        except OSError:
            continue


# Memory errors, leaks at exit and undefined behaviour in the service fail the
# test that ran it.
SANITIZER_MARKS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:",
                   "WARNING: ThreadSanitizer")


def sanitized_build():
    """Whether the service under test is a sanitizer build (AddressSanitizer): its memory figures are
    the sanitizer's, and it runs several times slower."""
    try:
        with open(BIN, "rb") as f:
            return b"__asan_init" in f.read()
    except OSError:
        return False


class StandinBed:
    """A test's own folder with a payment server in it (logging its requests,
    keeping its ttids and standin key in a state file) and a service with
    standin on that uses it; setUp calls start_bed."""

    def start_bed(self, prefix, rules, standin):
        self.dir = tempfile.mkdtemp(prefix=prefix)
        self.ps = PaymentServer(self.dir, {"rules": rules}, log=True, state="ps_state.json")
        self.sections = {"payment_server": {"host": "127.0.0.1", "port": self.ps.port},
                         "standin": dict(standin, enabled="yes", max_offline_time="3")}
        os.mkdir(os.path.join(self.dir, "svc"))
        self.svc = Ordanel(dir=os.path.join(self.dir, "svc"), sections=self.sections)

    def tearDown(self):
        self.svc.close(remove=False)
        self.ps.stop()
        shutil.rmtree(self.dir, ignore_errors=True)

    def sql(self, query, *args):
        return self.svc.sql(query, *args)

    # The user of the rows the tests store, as the payment server knows it.
    creds = {"username": "clerk", "password": "pw-clerk"}

    def standin(self, amount="22.22", **pairs):
        """A passthrough adjust with the pairs given, which the server does
        not take (its rules say so) and the service stands in: its local
        id."""
        a = self.svc.ask(dict(self.creds, o_action="passthrough", action="adjust", amount=amount, **pairs))
        self.assertEqual((a.get("o_errorcode"), a.get("o_standin")), ("SUCCESS", "yes"), a)
        self.assertTrue(a.get("ttid", "").startswith("O"), a)
        return a["ttid"]

    def upload(self):
        """Sends the stored rows and waits for the upload to finish."""
        done = self.svc.log_text().count("Stored transaction upload finished")
        a = self.svc.ask(dict(self.creds, o_action="standin", o_standin="send"))
        self.assertEqual(a.get("o_errorcode"), "SUCCESS", a)
        self.assertTrue(self.svc.wait_log_count("Stored transaction upload finished", done + 1, 90),
                        self.svc.log_tail())

    def ps_state(self):
        """The payment server's state file."""
        with open(os.path.join(self.dir, "ps_state.json")) as f:
            return json.load(f)

    def response_ttid(self, ottid):
        """The server's ttid kept for the local id ottid, or None."""
        rows = self.sql('SELECT "ttid" FROM "stored_response_meta" WHERE "o_ttid" = ?', int(ottid[1:]))
        return str(rows[0][0]) if rows else None


def close_suite(cls):
    """Ends what a suite class set up: its terminals (cls.bench), its service
    (cls.svc), its payment server (cls.ps), and then its folder (cls.dir),
    which holds the service's."""
    cls.bench.close()
    if cls.svc is not None:
        cls.svc.close(remove=False)
    if cls.ps is not None:
        cls.ps.stop()
    shutil.rmtree(cls.dir, ignore_errors=True)


def public_copy(test, path, folder=None, name=None):
    """A copy of path every account may read (another account's client reads
    the service's certificate from it), named name or as path: in folder, or
    in a folder of its own that the test removes."""
    if folder is None:
        folder = tempfile.mkdtemp(prefix="ordanel_e2e_public_")
        os.chmod(folder, 0o755)
        test.addCleanup(shutil.rmtree, folder, True)
    copy = os.path.join(folder, name or os.path.basename(path))
    shutil.copyfile(path, copy)
    os.chmod(copy, 0o644)
    return copy


def out_of_descriptors_env():
    """The environment (for env_set) of a service a test runs out of
    descriptors: UndefinedBehaviorSanitizer's vptr check needs a descriptor
    of its own and reports every virtual call as a fault without one."""
    supp = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "support",
                        "ubsan-out-of-descriptors.supp")
    options = [o for o in os.environ.get("UBSAN_OPTIONS", "").split(":") if o and not o.startswith("suppressions=")]
    return {"UBSAN_OPTIONS": ":".join(options + ["suppressions=" + os.path.abspath(supp)])}


# A fault of a money record, as the service logs it.
MONEY_FAULT = re.compile(r"MONEY \S+: (illegal change|a money key of the answer was written outside the record)")


def sanitizer_report(text):
    """The sanitizer reports in a process's output (empty when there are none)."""
    at = [text.find(m) for m in SANITIZER_MARKS if m in text]
    if not at:
        return ""
    report = text[min(at):]
    # A leak report lists the objects that hold the rest after them: those
    # (and the summary) are the ones to show when it is cut.
    blocks = report.split("\n\n")
    first = [b for b in blocks if b.lstrip().startswith(("Direct leak", "SUMMARY"))]
    return "\n\n".join(blocks[:1] + first + [b for b in blocks[1:] if b not in first])[:8000]


def read_frames(sock, count):
    """Reads until count STX...ETX frames arrived; answers their insides."""
    data = b""
    while data.count(ETX) < count:
        chunk = sock.recv(65536)
        if not chunk:
            break
        data += chunk
    frames = []
    for part in data.split(ETX)[:count]:
        frames.append(part[part.index(STX) + 1:] if STX in part else part)
    return frames


def frame_pairs(frame):
    """The identifier and the key/value pairs of a frame's inside."""
    ident, _, body = frame.partition(FS)
    kv = {}
    for line in body.split(b"\r\n"):
        if b"=" in line:
            k, _, v = line.partition(b"=")
            kv[k.decode()] = v.decode()
    return ident, kv


def frame_values(frame):
    """The key/value pairs of a frame's inside, quoted values whole: a value
    the service writes between double quotes (one that holds a line end or
    a quote, such as a receipt block) runs to the next lone quote across
    lines, and a doubled quote inside it stands for one."""
    body = frame.partition(FS)[2].decode()
    kv, i = {}, 0
    while i < len(body):
        end = body.find("\r\n", i)
        end = len(body) if end < 0 else end
        key, eq, value = body[i:end].partition("=")
        if eq and value.lstrip(" \t").startswith('"'):
            j, parts = body.index('"', i + len(key) + 1) + 1, []
            while True:
                q = body.index('"', j)
                if body.startswith('""', q):
                    parts.append(body[j:q + 1])
                    j = q + 2
                    continue
                parts.append(body[j:q])
                break
            value = "".join(parts)
            end = body.find("\r\n", q)
            end = len(body) if end < 0 else end
        if eq:
            kv[key.strip(" ")] = value
        i = end + 2
    return kv


def shard_of(suite, shard):
    """The cases of one shard, "i/n" (i from 1): of the suite's cases in the
    order of their names, every n-th from the i-th, so that the n shards
    together run each case once."""
    try:
        i, n = (int(x) for x in shard.split("/"))
    except ValueError:
        raise SystemExit("Q_SHARD must be i/n with 1 <= i <= n, not %r" % shard)
    if not 1 <= i <= n:
        raise SystemExit("Q_SHARD must be i/n with 1 <= i <= n, not %r" % shard)

    def cases(s):
        for t in s:
            if isinstance(t, unittest.TestSuite):
                yield from cases(t)
            else:
                yield t

    every = sorted(cases(suite), key=lambda t: t.id())
    return every[i - 1::n], len(every)


def main():
    """Runs a test file's cases; a program not built yet is reported and skipped.
    With Q_SHARD=i/n in the environment only shard i of n runs (see shard_of):
    ctest runs a long suite as several tests that way."""
    if not os.path.exists(BIN):
        print("SKIP: %s is not built yet" % BIN)
    shard = os.environ.get("Q_SHARD")
    if not shard:
        sys.exit(0 if unittest.main(module="__main__", exit=False, verbosity=2).result.wasSuccessful() else 1)
    mine, total = shard_of(unittest.defaultTestLoader.loadTestsFromModule(sys.modules["__main__"]), shard)
    print("shard %s: %d of the suite's %d cases" % (shard, len(mine), total))
    result = unittest.TextTestRunner(verbosity=2).run(unittest.TestSuite(mine))
    sys.exit(0 if result.wasSuccessful() else 1)


class Ordanel:
    """One ordanel process with its own settings folder."""

    # The account (a numeric id) the service runs as, through as_account;
    # None: the test's own.
    account = None

    def __init__(self, dir=None, wait=True, sections=None, ini_text=None, port_override=False, platform="offscreen",
                 silent=True, **ordanel):
        """Settings given as keywords go into [ordanel] (None leaves one of
        the defaults out); ini_text replaces the whole settings file, and
        port_override passes the chosen port on the command line.  platform
        is the operator dialog's Qt platform (None: the caller's, for a test
        on an X server); silent=False lets a failed start show its error."""
        self.dir = dir or tempfile.mkdtemp(prefix="ordanel_e2e_")
        # The environment of this moment serves a relaunch too: callers set
        # test-bed variables (env_set) around the constructor only.
        self._env = dict(os.environ)
        if platform is not None:
            self._env["QT_QPA_PLATFORM"] = platform
        self._silent = silent
        self._launch_args = (sections, ini_text, port_override, ordanel)
        self._launch(*self._launch_args)
        if wait:
            self.wait_ready()

    # A port found free can be taken by a neighbouring test before the
    # service binds it: a start that failed on that alone is made again on
    # other ports, by wait_ready and wait_exit.
    def _lost_port(self):
        if self._launch_args[1] is not None or self.proc.returncode is None:
            return False
        log = self.log_text()
        return any("Failed to bind to network on port %d" % p in log for p in (self.port, self.proxy_port))

    def _relaunch(self):
        shutil.rmtree(os.path.join(self.dir, "logs"), ignore_errors=True)
        self._launch(*self._launch_args)

    def wait_exit(self, timeout=60):
        """The exit code of a service expected to stop by itself."""
        for _ in range(4):
            code = self.proc.wait(timeout)
            if not self._lost_port():
                return code
            self._relaunch()
        return self.proc.wait(timeout)

    def _launch(self, sections, ini_text, port_override, ordanel):
        self.port = free_port()
        self.proxy_port = free_port()
        settings = {
            "port": f"{self.port},{self.proxy_port}",
            "proxy_protocol_port": str(self.proxy_port),
            "sharedsecret": "e2e-secret",
        }
        settings.update({k: str(v) for k, v in ordanel.items()})
        settings = {k: v for k, v in settings.items() if ordanel.get(k, "") is not None}
        self.ini = os.path.join(self.dir, "ordanel-%d.ini" % self.port)
        with open(self.ini, "w") as f:
            if ini_text is not None:
                f.write(ini_text)
            else:
                f.write("[payment_server]\nhost = 127.0.0.1\nport = 1\n\n[ordanel]\n")
                for k, v in settings.items():
                    f.write(f"{k} = {v}\n")
                f.write("\n[logging]\nsystem = file\nlevel = CRIT|ERROR|WARN|INFO|CONN\n")
                for name, values in (sections or {}).items():
                    f.write(f"\n[{name}]\n")
                    for k, v in values.items():
                        f.write(f"{k} = {v}\n")
        # It holds the request secret: its owner alone may read it (the
        # service refuses it otherwise), and that is the service's account.
        os.chmod(self.ini, 0o600)
        if self.account is not None:
            os.chown(self.ini, self.account, self.account)
        seed_certificate(self.dir)
        args = [BIN, "-c", self.ini] + (["-s"] if self._silent else [])
        if self.account is not None:
            args = as_account(self.account, *args)
        if port_override:
            args += ["-p", str(self.port)]
        # Output goes to a file: a pipe nobody reads would stall the service
        # once full, and the file keeps sanitizer reports for close().
        self.out_path = os.path.join(self.dir, "ordanel-%d.out" % self.port)
        with open(self.out_path, "wb") as out:
            self.proc = subprocess.Popen(args, cwd=self.dir, env=self._env, stdout=out, stderr=subprocess.STDOUT)
        self.cert = os.path.join(self.dir, "server.cert")

    def wait_ready(self):
        for _ in range(4):
            try:
                return self._wait_ready()
            except RuntimeError:
                if not self._lost_port():
                    raise
                self._relaunch()
        return self._wait_ready()

    def _wait_ready(self):
        deadline = time.time() + 60
        while time.time() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError("ordanel exited (%d): %s\n%s" % (self.proc.returncode, self.output(),
                                                                   self.log_tail()))
            # Ready once a verified handshake succeeds (a service that
            # makes its certificate writes it before the ports open).
            if os.path.exists(self.cert):
                try:
                    self.connect().close()
                    if self.account is not None:
                        self._check_reaches_no_build_file()
                    return
                except (OSError, ssl.SSLError):
                    pass
            time.sleep(0.1)
        raise RuntimeError("ordanel did not start listening\n" + self.log_tail())

    def _check_reaches_no_build_file(self):
        """A service of another account maps no file of the build tree: it
        would run the same from a checkout that account cannot pass."""
        with open("/proc/%d/maps" % self.proc.pid) as f:
            mapped = {line.split(None, 5)[5].strip() for line in f if len(line.split(None, 5)) == 6}
        inside = sorted(p for p in mapped if p.startswith(os.path.join(BUILD_DIR, "")))
        if inside:
            raise AssertionError("the service of account %d maps files of the build tree: %s" % (self.account, inside))

    def log_tail(self, lines=40):
        """The end of the service's log, for a failure message."""
        try:
            return "".join(self.log_text().splitlines(True)[-lines:])
        except OSError:
            return "(no log)"

    def output(self):
        """What the process wrote to its standard output and error."""
        try:
            with open(self.out_path, errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def stop(self, seconds=20):
        """Asks the service to shut down and waits; answers its exit code."""
        if self.proc.poll() is None:
            self.proc.terminate()
        try:
            return self.proc.wait(seconds)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            return self.proc.wait()

    def close(self, remove=True):
        """Stops the service; a sanitizer report in its output, or a fault of
        a money record in its log (an illegal change, a money key written
        outside the record), fails the test that ran it, whatever its exit
        code."""
        self.stop()
        report = sanitizer_report(self.output())
        try:
            faults = [line for line in self.log_text().splitlines() if MONEY_FAULT.search(line)]
        except OSError:
            faults = []
        if remove:
            shutil.rmtree(self.dir, ignore_errors=True)
        if report:
            raise AssertionError("ordanel's sanitizers reported:\n" + report)
        if faults:
            raise AssertionError("ordanel's money records reported:\n" + "\n".join(faults[:10]))

    def context(self):
        return ssl.create_default_context(cafile=self.cert)

    # How long a request's answer may take.
    reply_timeout = 20

    def connect(self, port=None, before=b""):
        raw = socket.create_connection(("127.0.0.1", port or self.port), timeout=self.reply_timeout)
        if before:
            raw.sendall(before)
        return self.context().wrap_socket(raw, server_hostname="localhost")

    def ask(self, pairs, port=None, before=b""):
        """Sends one STD request; answers its key/value pairs."""
        body = "\r\n".join(f"{k}={v}" for k, v in pairs.items()).encode()
        with self.connect(port, before) as s:
            s.sendall(STX + b"id-1" + FS + body + ETX)
            return frame_pairs(read_frames(s, 1)[0])[1]

    def log_text(self):
        path = os.path.join(self.dir, "logs", "ordanel.log")
        try:
            with open(path, errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def money_log(self):
        """The money log's text so far ("" before its first line)."""
        try:
            with open(os.path.join(self.dir, "logs", "money.log"), errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def sql(self, query, *args):
        """The rows of one statement on the service's database (committed,
        for a statement that changes rows)."""
        con = sqlite3.connect(os.path.join(self.dir, "data", "ordanel.db"), timeout=30)
        try:
            rows = con.execute(query, args).fetchall()
            con.commit()
            return rows
        finally:
            con.close()

    def wait_log(self, part, seconds=20):
        deadline = time.time() + seconds
        while time.time() < deadline:
            if part in self.log_text():
                return True
            time.sleep(0.1)
        return False

    def wait_log_count(self, part, count, seconds=20):
        """Waits until part appears at least count times in the log."""
        deadline = time.time() + seconds
        while time.time() < deadline:
            if self.log_text().count(part) >= count:
                return True
            time.sleep(0.1)
        return False


class ServiceAs(Ordanel):
    """An ordanel run as account uid, in a settings folder of that account's
    with the shared certificate and key, and a home and runtime folder there
    (an account of no user has neither)."""

    def __init__(self, uid, **ordanel):
        dir = tempfile.mkdtemp(prefix="ordanel_e2e_as%d_" % uid)
        for name, src in (("server.cert", shared_keys()[0]), ("server.key", shared_keys()[1])):
            shutil.copyfile(src, os.path.join(dir, name))
        os.chmod(os.path.join(dir, "server.key"), 0o600)
        for sub in ("home", "run"):
            os.mkdir(os.path.join(dir, sub), 0o700)
        for root, dirs, files in os.walk(dir):
            for name in [root] + [os.path.join(root, n) for n in dirs + files]:
                os.chown(name, uid, uid)
        self.account = uid
        env = {"HOME": os.path.join(dir, "home"), "XDG_RUNTIME_DIR": os.path.join(dir, "run")}
        with env_set(env):
            super().__init__(dir=dir, **ordanel)


# Names of the files a helper process keeps in a test's folder.  Not id():
# an object freed by one test can hand its address, and so its files (a
# request log, a terminal's record of messages, its state), to the next.
_file_seq = itertools.count(1)


def _file_tag():
    return "%d-%d" % (os.getpid(), next(_file_seq))


# What every payment server of this test process is given for the
# terminals of the suite's kind (terminals.py): "rules" that end its
# scenario, and "merchant" members that every merchant of its scenario, the
# clerk included, gets unless it sets them.
SERVER_DEFAULTS = {}


def with_server_defaults(scenario):
    """scenario (None: the built-in one) with SERVER_DEFAULTS added."""
    rules, merchant = SERVER_DEFAULTS.get("rules", ()), SERVER_DEFAULTS.get("merchant", {})
    if not rules and not merchant:
        return scenario
    scenario = dict(scenario or {})
    if rules:
        scenario["rules"] = list(scenario.get("rules", [])) + list(rules)
    if merchant:
        merchants = {k: dict(v) for k, v in scenario.get("merchants", {}).items()}
        # Every merchant the scenario names and those of the users the
        # suites log in with.
        for name in set(merchants) | {"clerk", "other"}:
            for k, v in merchant.items():
                merchants.setdefault(name, {}).setdefault(k, v)
        scenario["merchants"] = merchants
    return scenario


class PaymentServer:
    """One payment_server process in a test's folder: with log a request log
    (entries, requests, events), with counters a counters file (counts), with
    state a state file of that name kept across restarts, and a scenario;
    tls, a (certificate, key) pair of files, replaces the shared pair."""

    def __init__(self, dir, scenario=None, log=False, counters=False, state=None, tls=None):
        self.dir = dir
        scenario = with_server_defaults(scenario)
        cert, key, pool = shared_keys()
        if tls is not None:
            cert, key = tls
        args = [PS_BIN, "--port", "0", "--cert", cert, "--key", key, "--key-pool", pool]
        tag = _file_tag()
        self.log = os.path.join(dir, "ps-%s.log" % tag) if log else None
        if log:
            args += ["--log", self.log]
        self.counters = os.path.join(dir, "counters-%s.json" % tag) if counters else None
        if counters:
            args += ["--counters", self.counters]
        if state is not None:
            args += ["--state", os.path.join(dir, state)]
        if scenario is not None:
            path = os.path.join(dir, "scenario-%s.json" % tag)
            with open(path, "w") as f:
                json.dump(scenario, f)
            args += ["--scenario", path]
        # Output goes to a file: nobody reads it after the port, and a full
        # pipe would stall the server.
        self.out_path = os.path.join(dir, "ps-%s.out" % tag)
        with open(self.out_path, "wb") as out:
            self.proc = subprocess.Popen(args, stdout=out, stderr=subprocess.STDOUT)
        self.port = self._read_port()

    def _read_port(self, seconds=30):
        """The port the server printed as its first line."""
        deadline = time.time() + seconds
        while time.time() < deadline:
            with open(self.out_path, errors="replace") as f:
                first = f.readline()
            if first.endswith("\n"):
                return int(first)
            if self.proc.poll() is not None:
                break
            time.sleep(0.05)
        self.stop()
        with open(self.out_path, errors="replace") as f:
            raise RuntimeError("payment_server printed no port: " + f.read())

    def entries(self):
        return json_lines(self.log)

    def requests(self, action=None):
        return [e for e in self.entries() if "request" in e and (action is None or e.get("action") == action)]

    def events(self, kind):
        return [e for e in self.entries() if e.get("event") == kind]

    def counts(self):
        try:
            with open(self.counters) as f:
                return json.load(f)
        except (OSError, ValueError):
            return {}

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(20)


# The o_device that names a termsim terminal, by how it was started: over
# TCP, TLS or a pseudo-terminal ({first}: the port or path it printed), or
# connected in to the device server ({serial}: the serial number it reports).
DEVICE_FORMS = {"tcp": "IP:127.0.0.1:{first}", "tls": "TLS:127.0.0.1:{first}", "pty": "SER:{first}",
                "connect": "IPCLIENT:{serial}"}


class Termsim:
    """One termsim terminal (type kind) in a test's folder, reached the way
    a test asks: "ip" (it listens on a TCP port of its own choosing), "ser"
    (the device side of a pseudo-terminal) or "connect" (it connects in to
    a device server's port on host; prefix runs it elsewhere, such as on a
    LAN of lan.py).  profile is a dict written as its profile file
    (None: the terminal it runs without one); tls, a (certificate, key)
    pair of files, wraps an "ip" terminal's stream in TLS.  It records
    every message."""

    def __init__(self, dir, mode="ip", profile=None, port=None, kind="rba", tls=None, host="127.0.0.1",
                 prefix=()):
        self.dir = dir
        self.mode = mode
        self.tls = tls
        tag = "%s-%s" % (mode, _file_tag())
        self.record = os.path.join(dir, "termsim-%s.jsonl" % tag)
        self.state_path = os.path.join(dir, "termsim-%s.state.json" % tag)
        args = [TERMSIM, "--type", kind, "--record", self.record, "--state", self.state_path]
        if profile is not None:
            path = os.path.join(dir, "termsim-%s.profile.json" % tag)
            with open(path, "w") as f:
                json.dump(profile, f)
            args += ["--profile", path]
        args += {"ip": ["--listen", "127.0.0.1:0"], "ser": ["--pty"],
                 "connect": ["--connect", "%s:%s" % (host, port)]}[mode]
        if tls is not None:
            args += ["--tls", "--cert", tls[0], "--key", tls[1]]
        self.out_path = os.path.join(dir, "termsim-%s.out" % tag)
        with open(self.out_path, "wb") as out:
            self.proc = subprocess.Popen([*prefix, *args], stdout=out, stderr=subprocess.STDOUT)
        self.first = self._first_line()

    def _first_line(self, seconds=30):
        """The port or pty path termsim prints once it is ready."""
        deadline = time.time() + seconds
        while time.time() < deadline:
            with open(self.out_path, errors="replace") as f:
                first = f.readline()
            if first.endswith("\n"):
                return first.strip()
            if self.proc.poll() is not None:
                break
            time.sleep(0.05)
        self.stop()
        raise RuntimeError("termsim printed nothing: " + self.output())

    def output(self):
        with open(self.out_path, errors="replace") as f:
            return f.read()

    @property
    def start(self):
        """How it was started: a key of DEVICE_FORMS."""
        if self.mode == "ip":
            return "tls" if self.tls else "tcp"
        return {"ser": "pty"}.get(self.mode, self.mode)

    @property
    def device(self):
        """The o_device that names this terminal."""
        return DEVICE_FORMS[self.start].format(first=self.first, serial=self.serial)

    serial = "12345678"

    def records(self, raw=False):
        """The record's lines as written; unless raw, a message recorded as
        "hex" (bytes that are not UTF-8, such as a file in an upload) also
        gets its "data", the bytes read as Latin-1, so every message has a
        text to search."""
        rows = json_lines(self.record)
        if not raw:
            for r in rows:
                if "data" not in r and "hex" in r:
                    r["data"] = bytes.fromhex(r["hex"]).decode("latin-1")
        return rows

    def received(self, prefix=""):
        """The messages the host sent, in order (those beginning with prefix)."""
        return [r["data"] for r in self.records()
                if r["dir"] == "rx" and "kind" not in r and r["data"].startswith(prefix)]

    def stop(self):
        """Ends it with SIGTERM; answers its exit code."""
        if self.proc.poll() is None:
            self.proc.terminate()
        try:
            return self.proc.wait(20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            return self.proc.wait()

    def state(self):
        """What the terminal kept (configuration, files), once stopped."""
        self.stop()
        with open(self.state_path) as f:
            return json.load(f)

