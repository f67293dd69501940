"""scripts/pos_client.py, the README's point-of-sale client, against a TLS
service of its own here (a certificate made by the openssl tool): it waits
for an answer as long as a sale may take, and a request that gets none
(nothing listening, a link closed unanswered, no answer in the wait) ends
in one line that says why, with no traceback."""
import os
import re
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import unittest

from harness import ETX, FS, STX, main

ROOT = os.environ.get("Q_SOURCE_DIR") or os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
SCRIPT = os.path.join(ROOT, "scripts", "pos_client.py")


def pos_client_module():
    sys.path.insert(0, os.path.join(ROOT, "scripts"))
    try:
        import pos_client
        return pos_client
    finally:
        sys.path.pop(0)


class Service:
    """A TLS listener on loopback that reads one STD request per connection
    and then does what behaviour says: ("answer", seconds) answers after
    that delay, "close" closes unanswered, "silent" keeps the link open
    without a word until it is stopped."""

    def __init__(self, dir, behaviour):
        self.behaviour = behaviour
        cert, key = os.path.join(dir, "cert.pem"), os.path.join(dir, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-nodes", "-keyout", key, "-out", cert, "-days", "1", "-subj", "/CN=localhost",
                        "-addext", "subjectAltName=DNS:localhost"], check=True, capture_output=True)
        self.cafile = cert
        self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.ctx.load_cert_chain(cert, key)
        self.sock = socket.create_server(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        try:
            raw, _ = self.sock.accept()
        except OSError:
            return
        with self.ctx.wrap_socket(raw, server_side=True) as s:
            data = b""
            while ETX not in data:
                chunk = s.recv(65536)
                if not chunk:
                    return
                data += chunk
            ident = data[data.find(STX) + 1:data.find(FS)]
            if self.behaviour == "close":
                return
            if self.behaviour == "silent":
                self.stop.wait(120)
                return
            self.stop.wait(self.behaviour[1])
            s.sendall(STX + ident + FS + b"o_errorcode=SUCCESS\r\ncode=AUTH" + ETX)

    def close(self):
        self.stop.set()
        try:
            self.sock.shutdown(socket.SHUT_RDWR)  # wakes an accept nobody came to
        except OSError:
            pass
        self.sock.close()
        self.thread.join(30)


class PosClient(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="ordanel_e2e_pos_client_")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)

    def service(self, behaviour):
        svc = Service(self.dir, behaviour)
        self.addCleanup(svc.close)
        return svc

    def run_client(self, port, cafile, *options):
        return subprocess.run([sys.executable, SCRIPT, *options, "std", str(port), cafile, "pos-1",
                               "o_action=txnrequest", "action=sale", "amount=1.00"],
                              capture_output=True, text=True, timeout=600)

    def test_waits_past_thirty_seconds_for_a_slow_sale(self):
        svc = self.service(("answer", 35))
        r = self.run_client(svc.port, svc.cafile, "--expect", "SUCCESS")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("STD answer for 'pos-1':", r.stdout)
        self.assertIn("  code=AUTH", r.stdout)

    def test_no_answer_is_one_line(self):
        # A port held bound but not listening: a connect there is refused,
        # and no other program on the machine can take it meanwhile (a port
        # merely found free was taken by another test's listener under load).
        held = socket.socket()
        self.addCleanup(held.close)
        held.bind(("127.0.0.1", 0))
        free_port = held.getsockname()[1]
        cases = [
            ("closed unanswered", "close", (), "closed the link without answering"),
            ("silent", "silent", ("--wait", "2"), "no answer from 127.0.0.1:%d within 2 s"),
            ("nothing listens", None, (), "cannot connect to 127.0.0.1:%d"),
        ]
        for name, behaviour, options, says in cases:
            with self.subTest(name):
                svc = self.service(behaviour or "close")
                port, cafile = (svc.port if behaviour else free_port), svc.cafile
                r = self.run_client(port, cafile, *options)
                self.assertEqual(r.returncode, 3, r.stdout + r.stderr)
                self.assertNotIn("Traceback", r.stderr)
                lines = r.stderr.splitlines()
                self.assertEqual(len(lines), 1, r.stderr)
                self.assertIn(says % port if "%d" in says else says, lines[0])

    def test_expect_checks_the_error_code_and_other_keys(self):
        # The README's ready sign is --expect o_state=up: a key other than
        # the error code, checked the same way.
        cases = [
            (("--expect", "SUCCESS"), 0, ""),
            (("--expect", "SUCCESS", "--expect", "code=AUTH"), 0, ""),
            (("--expect", "SUCCESS", "--expect", "code=DENY"), 1, "expected code DENY, got 'AUTH'"),
            (("--expect", "o_state=up"), 1, "expected o_state up, got None"),
            (("--expect", "DEVICE_INUSE"), 1, "expected o_errorcode DEVICE_INUSE, got 'SUCCESS'"),
        ]
        for options, code, says in cases:
            with self.subTest(options=options):
                svc = self.service(("answer", 0))
                r = self.run_client(svc.port, svc.cafile, *options)
                self.assertEqual(r.returncode, code, r.stdout + r.stderr)
                self.assertEqual(r.stderr.strip(), says)

    def test_a_wrong_command_line_gets_its_usage(self):
        cases = [
            (["std", "abc", "ca.pem", "pos-1", "o_action=version"], "the port is a number from 1 to 65535, not 'abc'"),
            (["std", "70000", "ca.pem", "pos-1"], "the port is a number from 1 to 65535, not '70000'"),
            (["xml", "8443", "ca.pem", "pos-1"], "the kind is std or json, not 'xml'"),
            (["std", "8443", "ca.pem", "pos-1", "--wait", "3"], "the option '--wait' goes before std or json"),
            (["std", "8443", "ca.pem", "pos-1", "o_action"], "'o_action' is not key=value (options go first)"),
        ]
        for args, says in cases:
            with self.subTest(args=args):
                r = subprocess.run([sys.executable, SCRIPT, *args], capture_output=True, text=True, timeout=60)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertEqual(r.stderr.splitlines()[0], "%s: %s" % (SCRIPT, says))
                self.assertIn("pos_client.py std  PORT CAFILE IDENT", r.stderr)
                self.assertNotIn("Traceback", r.stderr)

    def test_default_wait_covers_the_documented_longest_sale(self):
        with open(os.path.join(ROOT, "docs", "flows.md")) as f:
            text = f.read()
        section = text.split("\n## How long a sale may take\n", 1)[1].split("\n## ", 1)[0]
        total = re.search(r"\*\*(\d+) s\*\*", section)
        self.assertIsNotNone(total, section)
        client = pos_client_module()
        self.assertEqual(client.SALE_MAX_S, int(total.group(1)))
        self.assertGreater(client.DEFAULT_WAIT_S, client.SALE_MAX_S)


if __name__ == "__main__":
    main()
