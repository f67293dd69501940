"""Standin only for a sale the payment server does not hold, end to end: a
real ordanel, a real payment_server and termsim's RBA terminal, with the
service's SQLite file read by Python's sqlite3 module.

- A sale whose request went out and got no answer may be approved at the
  server after the service gave up on it: the server approves it only after
  the answer time-out, or closes the link after it took the request.  It
  answers the unknown word (QUORVAN_TIMEOUT, QUORVAN_CONNFAIL), nothing is
  stored, and the upload sends nothing for it: the server ends with the one
  approval it made itself.
- A sale the server answers without taking it stands in, and its upload is
  the one approval the server holds.
- A tab closed on the terminal or by force takes the same road: a close
  whose sale got no answer keeps the tab and answers the unknown word, one
  whose connect fails stands in.
- A sale whose connect fails (the server is down) stands in; a standin the
  full disk cannot hold answers DBFAILURE and stores nothing, and once there
  is room again the next one stands in.  The data folder is a small tmpfs
  mounted in a mount namespace of this test process's own, so no file system
  of the machine is ever filled (root only: skipped otherwise).
"""

import ctypes
import errno
import os
import sqlite3
import unittest

import test_sale
import test_tab
from harness import main, not_taken, standin_key
from terminals import needs
from test_cancel_status import Held, until
from test_sale import HAVE_BINS

USER = "clerk"
STANDIN = {"enabled": "yes", "max_trans": "10", "max_tran_amount": "50.00", "max_aggregate_amount": "500.00",
           "max_offline_time": "3",
           # Only o_standin=send uploads: the timer would race the checks.
           "upload_interval": "86400"}
# A sale's timeout=1 makes the service wait 1 + 45 s for its answer on a live
# link, 1 + 65 s while the link is made; the late approval comes after both.
LATE, LATE_MS = "7.09", 75000
DROPPED, NOT_TAKEN = "7.08", "7.07"


def merchant(dir):
    key = os.path.join(dir, "standin.pem")
    return {USER: {"standin_key": standin_key(key)}}


def stored_rows(svc):
    con = sqlite3.connect(os.path.join(svc.dir, "data", "ordanel.db"), timeout=30)
    try:
        return dict(con.execute('SELECT "o_ttid", "amount" FROM "stored_trans_meta"').fetchall())
    finally:
        con.close()


def upload(test):
    """o_standin=send, waited for until the upload it started has finished."""
    done = test.svc.log_text().count("Stored transaction upload finished")
    a = test.svc.ask({"o_action": "standin", "o_standin": "send", "username": USER, "password": "pw"})
    test.assertEqual(a.get("o_errorcode"), "SUCCESS", a)
    test.assertTrue(test.svc.wait_log_count("Stored transaction upload finished", done + 1, 60),
                    test.svc.log_tail())


def assert_standin(test, a):
    test.assertEqual((a.get("o_errorcode"), a.get("verbiage"), a.get("o_standin")),
                     ("SUCCESS", "STANDIN AUTH", "yes"), a)
    test.assertRegex(a.get("ttid", ""), r"^O[0-9]+$")


@unittest.skipUnless(HAVE_BINS, "ordanel, payment_server or termsim is not built")
class StandinAfterTheSend(test_sale.SaleBed):
    kind = "rba"

    @classmethod
    def scenario(cls):
        return {"merchants": merchant(cls.dir), "rules": [
            {"action": "sale", "match": {"standin": "yes"}, "name": "upload"},
            {"action": "sale", "match": {"amount": LATE}, "delay_ms": LATE_MS, "name": "late"},
            {"action": "sale", "match": {"amount": DROPPED}, "behaviour": "drop"},
            not_taken("sale", match={"amount": NOT_TAKEN})]}

    @classmethod
    def standin(cls):
        return STANDIN

    def sales(self, amount):
        """(standin, outcome, code) of each sale of amount the server was sent."""
        return [(r["request"].get("standin"), r["outcome"], r.get("code")) for r in self.ps.requests("sale")
                if r["request"].get("amount") == amount]

    def test_unanswered_sale_does_not_stand_in(self):
        # amount, what the sale answers (o_errorcode, code, verbiage), what
        # the server logged of its sale (outcome, code)
        cases = [(LATE, ("QUORVAN_TIMEOUT", "timeout", "Transaction timeout"), ("answer", "AUTH")),
                 (DROPPED, ("QUORVAN_CONNFAIL", "DENY", "Connection closed by the server"), ("drop", None))]
        before = stored_rows(self.svc)
        # One after the other: the dropped link would end the other's wait too.
        for amount, answer, _ in cases:
            with self.subTest(amount=amount):
                term = self.swiper("unknown" + amount)
                held = Held(self.svc, dict(term.pairs(), o_action="txnrequest", action="sale", username=USER,
                                           password="pw", amount=amount, timeout="1", o_flags="delayresponse"),
                            timeout=LATE_MS / 1000 + 30)
                held.start()
                held.join(LATE_MS / 1000 + 40)
                a = held.answer
                self.assertIsNotNone(a, amount + " was answered")
                self.assertEqual((a.get("o_errorcode"), a.get("code"), a.get("verbiage")), answer,
                                 (a, self.svc.log_tail(30)))
                self.assertNotIn("auth", a)
                self.assertNotIn("o_standin", a)
        self.assertEqual(stored_rows(self.svc), before)
        upload(self)
        for amount, _, logged in cases:
            with self.subTest(amount=amount):
                # The sale itself and no upload of it: the late approval is
                # the only one the server makes.
                self.assertEqual(self.sales(amount), [(None,) + logged])

    def test_sale_the_server_did_not_take_stands_in(self):
        a = self.pay(self.swiper("nottaken"), NOT_TAKEN, o_rcpt=None)
        assert_standin(self, a)
        self.assertIn(int(a["ttid"][1:]), stored_rows(self.svc))
        upload(self)
        self.assertEqual(self.sales(NOT_TAKEN), [(None, "answer", "TIMEOUT"), ("yes", "answer", "AUTH")])
        self.assertNotIn(int(a["ttid"][1:]), stored_rows(self.svc))


def row_types(svc):
    """{o_ttid: type} of every stored transaction and tab."""
    con = sqlite3.connect(os.path.join(svc.dir, "data", "ordanel.db"), timeout=30)
    try:
        return dict(con.execute('SELECT "o_ttid", "type" FROM "stored_trans_meta"').fetchall())
    finally:
        con.close()


# A tab close's sale the server approves after the answer time-out.
TAB_LATE = "7.19"


@unittest.skipUnless(HAVE_BINS, "ordanel, payment_server or termsim is not built")
class TabCloseAfterTheSend(test_tab.TabBed):

    @classmethod
    def rules(cls):
        return [{"action": "sale", "match": {"amount": TAB_LATE}, "delay_ms": LATE_MS, "name": "late"}] + (
            super().rules())

    @classmethod
    def sections(cls):
        return {"standin": STANDIN}

    @needs("prompts")
    def test_unanswered_close_keeps_the_tab(self):
        """A close whose sale the server approves only after the time-out, or whose link drops after the
        send, on the terminal and by force: the answer is the unknown word, the tab stays a tab, nothing
        else is stored, and the upload sends nothing: the server holds the one sale it was sent."""
        # how, amount, what the close answers (o_errorcode, code, verbiage), what the server logged
        # (outcome, code).  The dropped ones first: a dropped link would end the late one's wait too.
        cases = [("terminal", test_tab.DROPPED, ("QUORVAN_CONNFAIL", "DENY", "Connection closed by the server"),
                  ("drop", None)),
                 ("force", test_tab.DROPPED, ("QUORVAN_CONNFAIL", "DENY", "Connection closed by the server"),
                  ("drop", None)),
                 ("terminal", TAB_LATE, ("QUORVAN_TIMEOUT", "timeout", "Transaction timeout"), ("answer", "AUTH"))]
        for how, amount, answer, logged in cases:
            with self.subTest(how=how, amount=amount):
                ttid = self.opened(self.swipe_terminal("uk_open_%s%s" % (how, amount)))
                stored = row_types(self.svc)
                sent = len(self.sales())
                if how == "terminal":
                    # The sale's timeout=1: the service gives up after 1 + 45 s on a live link, 1 + 65 s
                    # while the link is made, before the server's late approval.
                    a = self.close_tab(self.closer("uk_close_%s%s" % (how, amount)), ttid, amount=amount,
                                       timeout="1", wait=LATE_MS / 1000 + 30)
                else:
                    a = self.force_close(ttid, amount=amount)
                self.assertEqual((a.get("o_errorcode"), a.get("code"), a.get("verbiage")), answer,
                                 (a, self.svc.log_tail(30)))
                self.assertNotIn("auth", a)
                self.assertNotIn("o_standin", a)
                # The tab is still a tab (with the close's amount), and nothing else was stored.
                self.assertEqual(row_types(self.svc), stored)
                self.assertEqual(stored[int(ttid[1:])], 2)
                # The server's log line of the sale, once it decided (the late one answers after the
                # close's answer).
                until(lambda: [r for r in self.sales()[sent:] if r.get("outcome")], "the server's sale",
                      LATE_MS / 1000 + 30)
                self.assertEqual([(r["request"].get("standin"), r["outcome"], r.get("code"))
                                  for r in self.sales()[sent:]], [(None,) + logged])
        sent = len(self.sales())
        upload(self)
        self.assertEqual(self.sales()[sent:], [], "the upload sends nothing")


@unittest.skipUnless(HAVE_BINS, "ordanel, payment_server or termsim is not built")
class TabCloseServerDown(test_tab.TabBed):

    @classmethod
    def sections(cls):
        return {"standin": STANDIN}

    @needs("prompts")
    def test_close_whose_connect_fails_stands_in(self):
        # Opened online: the password, the merchant and its standin key are kept for when the server is gone.
        tabs = {"terminal": self.opened(self.swipe_terminal("down_open")),
                "force": self.opened(self.swipe_terminal("down_fopen"))}
        self.ps.stop()
        for how, ttid in tabs.items():
            with self.subTest(how=how):
                if how == "terminal":
                    a = self.close_tab(self.closer("down_close"), ttid, amount="3.00")
                else:
                    a = self.force_close(ttid, amount="3.00")
                self.assertEqual((a.get("o_errorcode"), a.get("verbiage"), a.get("o_standin")),
                                 ("SUCCESS", "STANDIN AUTH", "yes"), a)
                kind, pairs = self.rows(ttid)
                self.assertEqual((kind, pairs.get("action"), pairs.get("amount")), (1, "sale", "3.00"), pairs)


# unshare(2), mount(2) and umount2(2) flags.
CLONE_NEWNS = 0x00020000
MS_NOSUID, MS_NODEV, MS_REC, MS_PRIVATE = 0x2, 0x4, 0x4000, 1 << 18
MNT_DETACH = 2


def private_tmpfs(path, size):
    """Mounts a tmpfs of size bytes at path, in a mount namespace this
    process (and what it starts from now on) has alone: nothing mounted here
    is seen by the machine, and the mount goes with the process.  False when
    the machine does not allow it."""
    if os.geteuid() != 0:
        return False
    libc = ctypes.CDLL(None, use_errno=True)
    libc.mount.argtypes = (ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_ulong, ctypes.c_char_p)
    if libc.unshare(CLONE_NEWNS) != 0:
        return False
    if libc.mount(b"none", b"/", None, MS_REC | MS_PRIVATE, None) != 0:
        return False
    os.makedirs(path, mode=0o700, exist_ok=True)
    return libc.mount(b"tmpfs", path.encode(), b"tmpfs", MS_NOSUID | MS_NODEV,
                      b"size=%d,mode=0700" % size) == 0


def fill(path, room):
    """Writes path until the file system is full, then gives room bytes
    back."""
    with open(path, "wb", buffering=0) as f:
        for chunk in (65536, 4096, 512, 1):
            try:
                while True:
                    f.write(b"\0" * chunk)
            except OSError as e:
                if e.errno != errno.ENOSPC:
                    raise
        f.truncate(max(0, f.tell() - room))


@unittest.skipUnless(HAVE_BINS, "ordanel, payment_server or termsim is not built")
class StandinServerDown(test_sale.SaleBed):
    kind = "rba"

    @classmethod
    def scenario(cls):
        return {"merchants": merchant(cls.dir)}

    @classmethod
    def standin(cls):
        return STANDIN

    @classmethod
    def service_dir(cls):
        d = super().service_dir()
        cls.data = os.path.join(d, "data")
        if not private_tmpfs(cls.data, 4 << 20):
            raise unittest.SkipTest("no private tmpfs for the database (needs root and mount namespaces)")
        return d

    @classmethod
    def tearDownClass(cls):
        # The tmpfs goes once the service is stopped, so that the folder
        # it was mounted on can be removed with the rest.
        if getattr(cls, "svc", None) is not None:
            cls.svc.close(remove=False)
            cls.svc = None
        if getattr(cls, "data", None) and os.path.ismount(cls.data):
            libc = ctypes.CDLL(None, use_errno=True)
            libc.umount2.argtypes = (ctypes.c_char_p, ctypes.c_int)
            libc.umount2(cls.data.encode(), MNT_DETACH)
        super().tearDownClass()

    def test_connect_failed_stands_in_unless_the_disk_is_full(self):
        # Online first: the password, the merchant and its standin key are
        # kept for when the server is gone.
        a = self.pay(self.swiper("online"), "1.00", o_rcpt=None)
        self.assertEqual((a.get("o_errorcode"), a.get("code")), ("SUCCESS", "AUTH"), a)
        self.ps.stop()
        a = self.pay(self.swiper("down"), "2.00", o_rcpt=None)
        assert_standin(self, a)
        stored = stored_rows(self.svc)
        self.assertEqual(stored.get(int(a["ttid"][1:])), 200, stored)

        filler = os.path.join(self.svc.dir, "data", "filler")
        # Where the full disk stops the sale, the room left on it and what
        # the sale brings: a disk without any room fails the password check's
        # write already; one with a little room takes that small write but
        # not a standin that carries a long comment.  (The room a failed
        # write took stays the database's: the fuller disk comes first.)
        cases = [("the password check", 0, {}, False),
                 ("the standin's store", 64 << 10, {"comments": "c" * (512 << 10)}, True)]
        for where, room, extra, decided in cases:
            with self.subTest(where):
                fill(filler, room)
                try:
                    decisions = self.svc.log_text().count("Transaction can be standin approve? true")
                    a = self.pay(self.swiper("full" + str(room)), "3.00", o_rcpt=None, **extra)
                finally:
                    os.remove(filler)
                self.assertEqual(a.get("o_errorcode"), "DBFAILURE", (a, self.svc.log_tail(30)))
                self.assertRegex(a.get("verbiage", ""), "^DB Failure: .*database or disk is full$")
                self.assertNotIn("auth", a)
                self.assertNotEqual(a.get("o_standin"), "yes", a)
                self.assertEqual(stored_rows(self.svc), stored)
                self.assertEqual(self.svc.log_text().count("Transaction can be standin approve? true") > decisions,
                                 decided, self.svc.log_tail(30))

        a = self.pay(self.swiper("room"), "4.00", o_rcpt=None)
        assert_standin(self, a)
        self.assertEqual(len(stored_rows(self.svc)), len(stored) + 1)


if __name__ == "__main__":
    main()
