"""Requests that reach the payment server, end to end: a real ordanel, a real
payment_server process on a TLS port and the service's SQLite file, read and
changed by Python's sqlite3 module as a second process.

- passthrough: the server's answer becomes the reply (pairs with their error
  word, or a table as the body); what the server received is read from its
  request log;
- the password check with standin on: online first, the user row and its
  PBKDF2 hash (checked with hashlib), offline against the cache and the hash
  when the server is gone or slow;
- a point-of-sale disconnect while a database step waits on a lock another
  process holds (run under AddressSanitizer in the asan build);
- ping, and ping with the misc table gone.
"""

import hashlib
import http.client
import json
import os
import re
import shutil
import socket
import sqlite3
import tempfile
import time
import unittest

from harness import (BIN, ETX, FS, PS_BIN, STX, Ordanel, PaymentServer, frame_pairs, main, read_frames,
                     sanitizer_report)

HAVE_BINS = os.path.exists(BIN) and os.path.exists(PS_BIN)

AUTH_FAILURES = {"QUORVAN_AUTH_ERROR", "QUORVAN_ERROR", "QUORVAN_CONNFAIL", "QUORVAN_TIMEOUT", "FAILURE",
                 "DBFAILURE"}


def service(dir, ps_port, standin=False, deny_list=None):
    sections = {"payment_server": {"host": "127.0.0.1", "port": ps_port},
                "standin": {"enabled": "yes" if standin else "no"}}
    if deny_list:
        sections["deny_list"] = deny_list
    return Ordanel(dir=dir, sections=sections)


def exchange(svc, pairs, source=None, timeout=60):
    """One STD request; answers the reply frame's inside (waiting timeout
    seconds at most)."""
    raw = socket.create_connection(("127.0.0.1", svc.port), timeout=timeout,
                                   source_address=(source, 0) if source else None)
    with svc.context().wrap_socket(raw, server_hostname="localhost") as s:
        body = "\r\n".join(f"{k}={v}" for k, v in pairs.items()).encode()
        s.sendall(STX + b"id-1" + FS + body + ETX)
        return read_frames(s, 1)[0]


def ask_raw(svc, pairs, source=None):
    """One STD request; answers the reply frame's body (after FS)."""
    return exchange(svc, pairs, source).partition(FS)[2]


def ask(svc, pairs, source=None, timeout=60):
    return frame_pairs(exchange(svc, pairs, source, timeout))[1]


def db_path(dir):
    return os.path.join(dir, "data", "ordanel.db")


def user_rows(dir):
    con = sqlite3.connect(db_path(dir), timeout=30)
    try:
        return con.execute('SELECT "username", "auth_type", "profile_id", "password_hash", "last_seen_ts" '
                           'FROM "user" ORDER BY "username"').fetchall()
    finally:
        con.close()


def pbkdf2_matches(record, password):
    """Checks a stored hash record with hashlib, not with the service's code."""
    fields = dict(re.findall(r"(hash|salt|algo|num_iter)\W+([0-9A-Za-z+/=]+)", record))
    if fields.get("algo", "").upper() != "SHA256":
        return False
    expected = bytes.fromhex(fields["hash"])
    got = hashlib.pbkdf2_hmac("sha256", password.encode(), bytes.fromhex(fields["salt"]),
                              int(fields["num_iter"]), len(expected))
    return got == expected


def sale(user, password, **extra):
    """A passthrough sale: with standin on and no ttid it runs the password
    check."""
    req = {"o_action": "passthrough", "action": "sale", "amount": "1.00", "username": user, "password": password}
    req.update(extra)
    return req


def passed_password(answer):
    """Every check before the passthrough passed and the sale reached the
    server, which approved it."""
    return answer.get("o_errorcode") == "SUCCESS" and answer.get("code") == "AUTH"


def passed_offline(answer):
    """The server is out of reach: the checks before the passthrough passed
    on local data (password, merchant information, BIN ranges, standin key)
    and only the passthrough's own send failed."""
    return (answer.get("o_errorcode") == "QUORVAN_CONNFAIL"
            and not answer.get("verbiage", "").startswith("AUTHENTICATION FAILED"))


@unittest.skipUnless(HAVE_BINS, "ordanel or payment_server is not built")
class Passthrough(unittest.TestCase):
    SCENARIO = {"rules": [
        {"match": {"custref": "phard"}, "answer": {"code": "DENY", "phard_code": "DECLINE"}},
        {"match": {"custref": "fail"}, "replace": True, "answer": {"code": "FAIL", "verbiage": "No way"}},
        {"match": {"custref": "authfail"}, "replace": True,
         "answer": {"code": "FAIL", "msoft_code": "ACCT_AUTHFAILED", "verbiage": "Bad password"}},
        {"match": {"custref": "table"}, "table": "batchnum,sub\r\n7,0\r\n"},
    ]}

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="ordanel_e2e_pt_")
        cls.ps = PaymentServer(cls.dir, cls.SCENARIO, log=True)
        cls.svc = service(cls.dir, cls.ps.port)

    @classmethod
    def tearDownClass(cls):
        cls.svc.close(remove=False)
        cls.ps.stop()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def test_answers_become_the_reply(self):
        cases = [
            ("approval", {}, "SUCCESS", "AUTH"),
            ("hard decline", {"custref": "phard"}, "QUORVAN_PROC_ERROR", "DENY"),
            ("plain failure", {"custref": "fail"}, "QUORVAN_ERROR", "FAIL"),
            ("refused credentials", {"custref": "authfail"}, "QUORVAN_AUTH_ERROR", "FAIL"),
        ]
        for name, extra, errorcode, code in cases:
            with self.subTest(name):
                r = ask(self.svc, sale("alice", "pw", **extra))
                self.assertEqual(r.get("o_errorcode"), errorcode, r)
                self.assertEqual(r.get("code"), code, r)

    def test_table_answer_is_the_body(self):
        body = ask_raw(self.svc, sale("alice", "pw", custref="table"))
        self.assertEqual(body.replace(b"\r\n", b"\n").strip(), b"batchnum,sub\n7,0")

    def test_what_the_server_receives(self):
        r = ask(self.svc, sale("alice", "pw", custref="seen", rcpt_footer="Thanks", o_custom="x", o_id="pt-seen"))
        self.assertEqual(r.get("o_errorcode"), "SUCCESS", r)
        sent = [e for e in self.ps.requests("sale") if e["request"].get("custref") == "seen"]
        self.assertEqual(len(sent), 1, sent)
        req = sent[0]["request"]
        # The credentials come first, then the caller's keys.
        self.assertEqual(list(req)[:4], ["username", "password", "action", "amount"], req)
        self.assertEqual(req.get("username"), "alice")
        self.assertIn("password", req)
        self.assertEqual(req.get("timeout"), "30")
        self.assertEqual(req.get("rcpt_footer"), "Thanks")
        self.assertEqual(req.get("amount"), "1.00")
        # The server's log keeps the last four digits of a long number.
        self.assertRegex(req.get("o_groupid", ""), r"^\**\d+$")
        self.assertTrue(req.get("o_version"), req)
        o_keys = {k for k in req if k.startswith("o_")}
        self.assertLessEqual(o_keys, {"o_groupid", "o_version", "o_appver"}, req)


@unittest.skipUnless(HAVE_BINS, "ordanel or payment_server is not built")
class PassthroughServerRefuses(unittest.TestCase):
    def test_connection_failure_one_attempt_per_request(self):
        dir = tempfile.mkdtemp(prefix="ordanel_e2e_ptr_")
        ps = PaymentServer(dir, {"connections": {"refuse": True}}, log=True)
        svc = service(dir, ps.port)
        try:
            for n in (1, 2):
                r = ask(svc, sale("alice", "pw"))
                self.assertEqual(r.get("o_errorcode"), "QUORVAN_CONNFAIL", r)
                self.assertEqual(len(ps.events("refused")), n, ps.entries())
            self.assertEqual(ps.requests(), [])
        finally:
            svc.close(remove=False)
            ps.stop()
            shutil.rmtree(dir, ignore_errors=True)


@unittest.skipUnless(HAVE_BINS, "ordanel or payment_server is not built")
class ConnectionCannotBeMade(unittest.TestCase):
    def test_whole_reason_is_logged(self):
        dir = tempfile.mkdtemp(prefix="ordanel_e2e_ptm_")
        svc = Ordanel(dir=dir, sections={"payment_server": {"ssl_auth_cert": os.path.join(dir, "client.pem")}})
        try:
            port = "1"
            r = ask(svc, sale("alice", "pw"))
            self.assertEqual(r.get("o_errorcode"), "QUORVAN_CONNFAIL", r)
            self.assertEqual(r.get("verbiage"), "Failed to create Payment Server connection to (127.0.0.1:%s): "
                             "Possible misconfiguration" % port, r)
            self.assertTrue(svc.wait_log("Payment Server auth cert and key must BOTH be set to use SSL cert "
                                         "authentication"), svc.log_text())
        finally:
            svc.close()


@unittest.skipUnless(HAVE_BINS, "ordanel or payment_server is not built")
class PasswordCheck(unittest.TestCase):
    """Standin on: the check runs online and falls back to the local table."""

    SCENARIO = {
        "credentials": {"users": [{"username": "alice", "password": "Secret1"},
                                  {"username": "carol", "password": "Carol-pw"},
                                  {"username": "bob", "password": "Bob-pw"},
                                  {"username": "dave", "password": "Dave-pw"}]},
        "rules": [
            # carol's first check is answered; every later one hangs.
            {"action": "chkpwd", "match": {"username": "carol"}, "after": 1, "delay_ms": 20000},
            # bob's check always hangs: he never gets a local row.
            {"action": "chkpwd", "match": {"username": "bob"}, "delay_ms": 20000},
            # A success that is not "auth" is no password check.
            {"action": "chkpwd", "match": {"username": "dave"}, "replace": True, "answer": {"code": "SUCCESS"}},
        ],
    }

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="ordanel_e2e_pw_")
        self.ps = PaymentServer(self.dir, self.SCENARIO, log=True)
        self.svc = service(self.dir, self.ps.port, standin=True)

    def tearDown(self):
        self.svc.close(remove=False)
        self.ps.stop()
        shutil.rmtree(self.dir, ignore_errors=True)

    def restart(self):
        self.svc.close(remove=False)
        self.svc = service(self.dir, self.ps.port, standin=True)

    def test_online_then_offline_through_cache_and_hash(self):
        r = ask(self.svc, sale("alice", "Secret1"))
        self.assertTrue(passed_password(r), r)
        rows = user_rows(self.dir)
        self.assertEqual([(u, t, p) for u, t, p, _, _ in rows], [("alice", 0, "")])
        self.assertTrue(pbkdf2_matches(rows[0][3], "Secret1"), rows[0][3])
        self.assertFalse(pbkdf2_matches(rows[0][3], "secret1"))
        self.assertEqual(len(self.ps.requests("chkpwd")), 1)

        r = ask(self.svc, sale("alice", "wrong"))
        self.assertEqual(r.get("o_errorcode"), "QUORVAN_AUTH_ERROR", r)
        # The refusal dropped the cached password; a good check caches it
        # again.
        r = ask(self.svc, sale("alice", "Secret1"))
        self.assertTrue(passed_password(r), r)

        # The server is gone: the offline check decides.
        self.ps.stop()
        for name, restart in (("cached password", False), ("stored hash", True)):
            if restart:
                self.restart()
            with self.subTest(name):
                r = ask(self.svc, sale("alice", "Secret1"))
                self.assertTrue(passed_offline(r), r)
                for bad in ("wrong", "SECRET1", "secret1"):
                    r = ask(self.svc, sale("alice", bad))
                    self.assertEqual(r.get("o_errorcode"), "FAILURE", r)
                    self.assertEqual(r.get("verbiage"), "AUTHENTICATION FAILED", r)
                    self.assertEqual(r.get("o_standin"), None, r)

    def test_answer_without_auth_fails_the_check(self):
        r = ask(self.svc, sale("dave", "Dave-pw"))
        self.assertEqual((r.get("o_errorcode"), r.get("verbiage")), ("QUORVAN_ERROR", "Could not validate user"), r)
        self.assertEqual(user_rows(self.dir), [])

    def test_slow_server_falls_back_after_the_short_timeout(self):
        r = ask(self.svc, sale("carol", "Carol-pw"))
        self.assertTrue(passed_password(r), r)
        # Connected link: 2 s.
        start = time.monotonic()
        r = ask(self.svc, sale("carol", "Carol-pw"))
        took = time.monotonic() - start
        self.assertTrue(passed_offline(r), r)
        self.assertGreaterEqual(took, 1.8)
        self.assertLess(took, 4.5)
        # An unknown user cannot pass offline.
        r = ask(self.svc, sale("bob", "Bob-pw"))
        self.assertEqual(r.get("o_errorcode"), "FAILURE", r)
        self.assertEqual(r.get("verbiage"), "AUTHENTICATION FAILED: Offline user validation failed", r)
        self.assertEqual(r.get("o_standin"), "not_initialized", r)
        # A new link: 5 s.
        self.restart()
        start = time.monotonic()
        r = ask(self.svc, sale("carol", "Carol-pw"))
        took = time.monotonic() - start
        self.assertTrue(passed_offline(r), r)
        self.assertGreaterEqual(took, 4.8)
        self.assertLess(took, 9)


@unittest.skipUnless(HAVE_BINS, "ordanel or payment_server is not built")
class PasswordFailuresOnTheDenyList(unittest.TestCase):
    def test_refused_password_counts_connection_failure_does_not(self):
        dir = tempfile.mkdtemp(prefix="ordanel_e2e_pwbl_")
        ps = PaymentServer(dir, {"credentials": {"users": [{"username": "alice", "password": "Secret1"}]}}, log=True)
        # Loopback is not on the allow list here, or it could never be banned.
        limits = {"allowlist": "192.0.2.1", "max_authentication_failures": 2, "max_failures": 2}
        svc = service(dir, ps.port, deny_list=limits)
        try:
            # A passthrough naming a ttid runs the password check even with
            # standin off; a failed connection is no authentication failure.
            ps.stop()
            for _ in range(4):
                r = ask(svc, sale("alice", "wrong", ttid="1"), source="127.0.0.3")
                self.assertEqual(r.get("o_errorcode"), "QUORVAN_CONNFAIL", r)
            ps = PaymentServer(dir, {"credentials": {"users": [{"username": "alice", "password": "Secret1"}]}}, log=True)
            svc.close(remove=False)
            svc = service(dir, ps.port, deny_list=limits)
            for _ in range(4):
                try:
                    r = ask(svc, sale("alice", "wrong", ttid="1"), source="127.0.0.2")
                except (OSError, IndexError):
                    break
                self.assertEqual(r.get("o_errorcode"), "QUORVAN_AUTH_ERROR", r)
            self.assertTrue(svc.wait_log("127.0.0.2 adding to ban list"), svc.log_text())
            self.assertNotIn("127.0.0.3 adding to ban list", svc.log_text())
        finally:
            svc.close(remove=False)
            ps.stop()
            shutil.rmtree(dir, ignore_errors=True)


# nanosleep and clock_nanosleep on x86-64
NANOSLEEP_CALLS = {"35", "230"}


def sleeping_in_lock_wait(pid):
    """True while a thread of the process sleeps between SQLite's retries
    for a lock another connection holds (nothing else in ordanel sleeps
    that way: its idle threads wait on futexes, poll or epoll).  A thread
    whose sleep just ended but that waits for a CPU on a loaded machine
    shows no wait channel, so its system call counts too."""
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/wchan" % (pid, task)) as f:
                if "nanosleep" in f.read():
                    return True
            with open("/proc/%d/task/%s/syscall" % (pid, task)) as f:
                if f.read().split(" ", 1)[0] in NANOSLEEP_CALLS:
                    return True
        except OSError:
            pass
    return False


@unittest.skipUnless(HAVE_BINS and os.path.isdir("/proc"), "ordanel or payment_server is not built")
class DisconnectDuringDatabaseStep(unittest.TestCase):
    """The step that writes the user's row waits on a write lock another
    process holds; the caller goes away meanwhile.  The transaction must
    outlive the step: the asan build catches a write into a freed one."""

    def test_ends_cleanly(self):
        dir = tempfile.mkdtemp(prefix="ordanel_e2e_dbdc_")
        ps = PaymentServer(dir, log=True)
        svc = service(dir, ps.port, standin=True)
        lock = None
        try:
            lock = sqlite3.connect(db_path(dir), timeout=30, isolation_level=None)
            lock.execute("BEGIN IMMEDIATE")
            raw = socket.create_connection(("127.0.0.1", svc.port), timeout=60)
            s = svc.context().wrap_socket(raw, server_hostname="localhost")
            body = "\r\n".join(f"{k}={v}" for k, v in sale("alice", "pw").items()).encode()
            s.sendall(STX + b"dc" + FS + body + ETX)
            # Generous: the loop ends as soon as the wait shows, and a loaded
            # machine can hold the payment server's answer for seconds.
            deadline = time.time() + 120
            seen = False
            while not seen and time.time() < deadline:
                seen = sleeping_in_lock_wait(svc.proc.pid)
                if not seen:
                    time.sleep(0.02)
            self.assertTrue(seen, "the step never waited on the lock\n" + svc.log_text()[-6000:])
            self.assertEqual(len(ps.requests("chkpwd")), 1)
            finished = svc.log_text().count("TRANSACTION finished")
            closes = svc.log_text().count("(CLOSE)")
            s.close()
            self.assertTrue(svc.wait_log_count("(CLOSE)", closes + 1), svc.log_text())
            lock.execute("COMMIT")
            lock.close()
            lock = None
            self.assertTrue(svc.wait_log_count("TRANSACTION finished", finished + 1), svc.log_text())
            self.assertEqual(ask(svc, {"o_action": "ping"}).get("verbiage"), "PONG")
            self.assertIsNone(svc.proc.poll())
        finally:
            if lock is not None:
                lock.close()
            code = svc.stop(30)
            out = svc.output()
            ps.stop()
            shutil.rmtree(dir, ignore_errors=True)
        self.assertEqual(sanitizer_report(out), "")
        self.assertEqual(code, 0, out[-4000:])


@unittest.skipUnless(os.path.exists(BIN), "ordanel is not built")
class Ping(unittest.TestCase):
    def test_pong_then_db_fail_without_misc(self):
        svc = Ordanel()
        try:
            r = ask(svc, {"o_action": "ping"})
            self.assertEqual((r.get("o_errorcode"), r.get("verbiage")), ("SUCCESS", "PONG"), r)
            con = sqlite3.connect(db_path(svc.dir), timeout=30)
            con.execute('DROP TABLE "misc"')
            con.commit()
            con.close()
            r = ask(svc, {"o_action": "ping"})
            self.assertEqual((r.get("o_errorcode"), r.get("verbiage")), ("DBFAILURE", "DB FAIL"), r)
            conn = http.client.HTTPSConnection("localhost", svc.port, timeout=20, context=svc.context())
            try:
                conn.request("GET", "/api/v1/system")
                resp = conn.getresponse()
                answer = json.loads(resp.read())
            finally:
                conn.close()
            self.assertEqual(resp.status, 500)
            self.assertEqual(answer.get("verbiage"), "DB FAIL", answer)
        finally:
            svc.close()


if __name__ == "__main__":
    main()
