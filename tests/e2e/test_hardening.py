"""What a hostile or careless client must not get from the service: card numbers
in its logs, silence for requests it does not understand, a forged PROXY
client, or lost answers when it stops.

Real ordanel processes on real TLS ports; every file of the log folder is
read back, rotated ones too.
"""

import glob
import json
import os
import re
import shutil
import socket
import ssl
import subprocess
import tempfile
import threading
import time
import unittest

from harness import BIN, ETX, FS, STX, Ordanel, main, read_frames

PANS = ["4111111111111111", "5555555555554444", "378282246310005"]
DETAIL = {"logging": {"level": "CRIT|ERROR|WARN|INFO|CONN|TRAN_DETAIL"}}


def luhn(digits):
    total = 0
    for i, ch in enumerate(reversed(digits)):
        d = int(ch)
        if i % 2:
            d = d * 2 - 9 if d > 4 else d * 2
        total += d
    return total % 10 == 0


def looks_like_pan(digits):
    """A Luhn-valid number with the prefix and length of a major card brand
    (public issuer ranges).  Random ids of the service (a 19-digit database id,
    say) pass the Luhn check one time in ten, so the check alone is no sign."""
    n = len(digits)
    brands = (
        (lambda d: d[0] == "4", (13, 16, 19)),
        (lambda d: 51 <= int(d[:2]) <= 55 or 2221 <= int(d[:4]) <= 2720, (16,)),
        (lambda d: d[:2] in ("34", "37"), (15,)),
        (lambda d: d[:4] == "6011" or d[:2] == "65" or 644 <= int(d[:3]) <= 649, range(16, 20)),
        (lambda d: 3528 <= int(d[:4]) <= 3589, range(16, 20)),
        (lambda d: d[:2] in ("36", "38", "39") or 300 <= int(d[:3]) <= 305, range(14, 20)),
        (lambda d: d[:2] == "62", range(16, 20)),
    )
    return luhn(digits) and any(match(digits) and n in lengths for match, lengths in brands)


def read_until_closed(sock, seconds):
    """Everything the server sends until it closes; None when it stays open."""
    sock.settimeout(seconds)
    data = b""
    try:
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                return data
            data += chunk
    except (ssl.SSLEOFError, ConnectionError):
        return data
    except socket.timeout:
        return None


def post(svc, body, content_type="application/json"):
    """Sends one HTTP POST; answers the whole HTTP answer (the connection stays open)."""
    head = ("POST / HTTP/1.1\r\nHost: localhost\r\nContent-Type: %s\r\nContent-Length: %d\r\n\r\n"
            % (content_type, len(body))).encode()
    with svc.connect() as s:
        s.sendall(head + body)
        data = b""
        while b"\r\n\r\n" not in data or len(data.partition(b"\r\n\r\n")[2]) < int(
                re.search(rb"Content-Length: (\d+)", data).group(1)):
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
        return data


@unittest.skipUnless(os.path.exists(BIN), "ordanel is not built")
class CardNumbersNeverLogged(unittest.TestCase):
    def test_card_numbers_anywhere_in_a_request_are_masked_in_every_log_file(self):
        svc = Ordanel(sections=DETAIL)
        try:
            pan = PANS[0]
            std_cases = [
                {"o_action": "x", "o_id": pan},
                {"o_action": "x", "o_ttid": pan},
                {"o_action": "x", "ttid": pan},
                {"o_action": "x", "o_groupid": pan},
                {"o_action": "x", pan: "card number as a key name"},
                {"o_action": "x", "o_note": "paid with %s and %s" % (PANS[1], PANS[2])},
            ]
            for pairs in std_cases:
                svc.ask(pairs)
            self.assertIn(b"j-1", post(svc, json.dumps({"PaymentTrans": {"j-1": {
                "o_action": "x", "o_id": pan, "account": PANS[1]}}}).encode()))
            self.assertIn(b"x-1", post(svc, (
                "<PaymentTrans><Trans identifier=\"x-1\"><o_action>x</o_action><o_id>%s</o_id>"
                "</Trans></PaymentTrans>" % pan).encode(), "text/xml"))
        finally:
            svc.close(remove=False)
        try:
            files = glob.glob(os.path.join(svc.dir, "logs", "*"))
            self.assertTrue(files)
            text = ""
            for path in files:
                with open(path, "rb") as f:
                    text += f.read().decode("latin-1")
            # Each kind of request reached the log, masked.
            for shown in ('o_id="411111******1111"', 'o_ttid="411111******1111"', 'ttid="411111******1111"',
                          'o_groupid="411111******1111"', "411111******1111=<HIDDEN",
                          "555555******4444", "378282*****0005"):
                self.assertIn(shown, text)
            for pan in PANS:
                self.assertNotIn(pan, text)
            for m in re.finditer(r"(?<!\d)\d{13,19}(?!\d)", text):
                self.assertFalse(looks_like_pan(m.group()), "card number in the log: " + m.group())
        finally:
            shutil.rmtree(svc.dir, ignore_errors=True)


@unittest.skipUnless(os.path.exists(BIN), "ordanel is not built")
class Refusals(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.svc = Ordanel()

    @classmethod
    def tearDownClass(cls):
        cls.svc.close()

    def test_http_requests_without_a_request_are_answered_and_closed(self):
        cases = [
            (b"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n", b"HTTP/1.1 405 ", b"Not a direct POST"),
            (b"DELETE /x HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n\r\n", b"HTTP/1.1 405 ",
             b"Not a direct POST"),
            (b"POST / HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n\r\n", b"HTTP/1.1 400 ",
             b"No content returned"),
            (b"POST / HTTP/1.1\r\nHost: localhost\r\nContent-Length: 3\r\n\r\n \r\n", b"HTTP/1.1 400 ",
             b"Could not parse request all white space"),
        ]
        for request, status, reason in cases:
            with self.subTest(request[:12]):
                with self.svc.connect() as s:
                    s.sendall(request)
                    # Well before the 30 s idle time-out.
                    answer = read_until_closed(s, 5)
                self.assertIsNotNone(answer, "left waiting for the idle time-out")
                self.assertTrue(answer.startswith(status), answer)
                head, _, body = answer.partition(b"\r\n\r\n")
                self.assertEqual(body, reason + b"\n")
                self.assertIn(b"Content-Length: %d\r\n" % len(body), head)
                self.assertIn(b"Connection: close", head)
                if status.startswith(b"HTTP/1.1 405"):
                    self.assertIn(b"\r\nAllow: POST\r\n", head)
        # Still counted as failures for the deny list (the log is written
        # asynchronously: wait for the lines).
        deadline = time.time() + 20
        while self.svc.log_text().count("Failed to parse TRANSACTION") < len(cases) and time.time() < deadline:
            time.sleep(0.1)
        self.assertGreaterEqual(self.svc.log_text().count("Failed to parse TRANSACTION"), len(cases))

    def test_proxy_header_with_a_nul_byte_is_refused(self):
        header = b"PROXY TCP4 1.1.1.1\x00 127.0.0.1 1 2\r\n"
        with self.assertRaises((ssl.SSLError, ConnectionError, socket.timeout)):
            with self.svc.connect(port=self.svc.proxy_port, before=header) as s:
                s.sendall(STX + b"n" + FS + b"o_action=x" + ETX)
                if not s.recv(4096):
                    raise ConnectionError("closed")
        self.assertTrue(self.svc.wait_log("Proxy protocol FAILURE"))
        self.assertNotIn("1.1.1.1:1 PROXIED", self.svc.log_text())


def mode_of(path):
    """The permission bits as stat(1) prints them ("600")."""
    return subprocess.run(["stat", "-c", "%a", path], capture_output=True, text=True, check=True).stdout.strip()


@unittest.skipUnless(os.path.exists(BIN), "ordanel is not built")
class DatabaseFilesPrivate(unittest.TestCase):
    # The database holds password hashes, cached merchant parameters and the
    # encrypted standin store: no other user of the machine may read it.
    def setUp(self):
        self.old_umask = os.umask(0o022)  # what most logins run with

    def tearDown(self):
        os.umask(self.old_umask)

    def test_data_folder_and_database_files_are_the_users_alone(self):
        svc = Ordanel()
        try:
            data = os.path.join(svc.dir, "data")
            files = [os.path.join(data, "ordanel.db" + s) for s in ("", "-wal", "-shm")]
            self.assertEqual(mode_of(data), "700")
            self.assertEqual([mode_of(f) for f in files], ["600"] * 3)
            # An older install left them open: the next start closes them
            # and says so.
            self.assertEqual(svc.stop(), 0)
            os.chmod(data, 0o755)
            for f in files:
                if os.path.exists(f):
                    os.chmod(f, 0o644)
            svc = Ordanel(dir=svc.dir)
            self.assertEqual(mode_of(data), "700")
            self.assertEqual([mode_of(f) for f in files], ["600"] * 3)
            log = svc.log_text()
            self.assertIn("Closed '%s' to other users: mode 0700, was 0755" % data, log)
            self.assertIn("Closed '%s' to other users: mode 0600, was 0644" % files[0], log)
        finally:
            svc.close()

    def test_a_database_the_settings_name_elsewhere_is_the_users_alone(self):
        with tempfile.TemporaryDirectory() as elsewhere:
            folder_mode = mode_of(elsewhere)
            db = os.path.join(elsewhere, "pos store.db")
            conn = 'path="%s"; integrity_check=yes' % db
            svc = Ordanel(sections={"db": {"connection": conn}})
            try:
                self.assertEqual(mode_of(db), "600")
                self.assertEqual(svc.stop(), 0)
                os.chmod(db, 0o644)
                svc = Ordanel(dir=svc.dir, sections={"db": {"connection": conn}})
                self.assertEqual(mode_of(db), "600")
                self.assertIn("Closed '%s' to other users: mode 0600, was 0644" % db, svc.log_text())
                # The folder is the installer's choice: left as it was.
                self.assertEqual(mode_of(elsewhere), folder_mode)
            finally:
                svc.close()


@unittest.skipUnless(os.path.exists(BIN), "ordanel is not built")
class Shutdown(unittest.TestCase):
    def test_every_parsed_request_is_answered_when_stopped_under_load(self):
        svc = Ordanel(sections=DETAIL)
        answered = []
        lock = threading.Lock()
        enough = threading.Event()

        def client(n):
            try:
                s = svc.connect()
            except (OSError, ssl.SSLError):
                return
            with s:
                k = 0
                while True:
                    ident = b"c%d-%d" % (n, k)
                    try:
                        s.sendall(STX + ident + FS + b"o_action=x\r\no_client=%d\r\no_seq=%d" % (n, k) + ETX)
                        frames = read_frames(s, 1)
                    except (OSError, ssl.SSLError):
                        return
                    if not frames or not frames[0].startswith(ident + FS):
                        return  # closed (read_frames gives back what little came)
                    with lock:
                        answered.append(ident)
                        if len(answered) >= 400:
                            enough.set()
                    k += 1

        threads = [threading.Thread(target=client, args=(n,)) for n in range(8)]
        for t in threads:
            t.start()
        try:
            self.assertTrue(enough.wait(60), "the clients got no answers")
            svc.proc.terminate()
            self.assertEqual(svc.proc.wait(30), 0)
            for t in threads:
                t.join(30)
            parsed = svc.log_text().count("TRANSACTION (STD) parsed")
            self.assertEqual(len(answered), len(set(answered)))
            # What comes after the stop is refused and holds nothing up: the
            # clients' stream does not keep the service up through its grace.
            self.assertNotIn("still running after the stop's", svc.log_text())
            # Every request the service took has its answer at a client; the
            # others were never read (their clients saw the close instead).
            log = svc.log_text()
            taken = set(re.findall(r'REQ: o_action="x", o_client="(\d+)", o_seq="(\d+)"', log))
            lost = sorted(taken - {tuple(a.decode()[1:].split("-")) for a in answered})
            self.assertEqual(parsed, len(answered), "parsed and not answered: %s\n%s" % (lost, log[-6000:]))
        finally:
            svc.close()


if __name__ == "__main__":
    main()
