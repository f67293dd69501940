"""Cached payment-server data, end to end: a real ordanel, a real
payment_server process counting every request it gets (--counters) and the
service's SQLite file, read and changed by Python's sqlite3 module.

- the first request of a user pulls the merchant information, both BIN range
  tables and the standin key once; the next pulls nothing; expirecached makes
  the merchant information due again (and only it); a due time moved into the
  past in the file pulls just that item;
- with the server stopped the stored copies serve the request;
- a failed or unreadable refresh keeps what was stored (and its due time),
  also for the next process;
- the user's permissions decide which actions a txnrequest may carry;
- expirecached reaches the user's other logins and no one else's.
"""

import os
import shutil
import sqlite3
import subprocess
import tempfile
import time
import unittest

from harness import BIN, PS_BIN, PaymentServer, main
from test_flows_quorvan import ask, db_path
from test_flows_quorvan import service as plain_service

HAVE_BINS = os.path.exists(BIN) and os.path.exists(PS_BIN)

MERCH = ("admin/getperms", "admin/merchinfo/cardparams", "admin/merchinfo/termparams")
BINS = ("termload/binranges", "termload/pcbinranges")
KEY = "admin/ferrolatchprovision/standinkey"
ALL = MERCH + BINS + (KEY,)

# A sale goes on while its standin key is pulled in the background.
BACKGROUND_PULL = "pulled in the background"
BACKGROUND_PULL_ENDED = "Background standin key pull ended"

# An account the built-in tables type as VISA, and a PC-level table of our own.
PCBINS = "4111110000-4111119999:16:VISA:2\n"


def service(dir, ps_port, **kw):
    """ordanel with a headless operator dialog nobody swipes at: a txnrequest
    without a terminal passes its checks and ends at the dialog's time-out."""
    script = os.path.join(dir, "dialog.json")
    with open(script, "w") as f:
        f.write('{"features": 3}')
    saved = os.environ.get("ORDANEL_FAKE_GUI")
    os.environ["ORDANEL_FAKE_GUI"] = script
    try:
        return plain_service(dir, ps_port, **kw)
    finally:
        if saved is None:
            os.environ.pop("ORDANEL_FAKE_GUI", None)
        else:
            os.environ["ORDANEL_FAKE_GUI"] = saved


def getperms(user, obscure, trantypes):
    return "username,obscure,trantypes,admintypes\r\n%s,%s,%s,\r\n" % (user, obscure, trantypes)


def new_rsa_pem():
    """A fresh RSA public key (PEM), made by openssl."""
    key = subprocess.run(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"],
                         check=True, capture_output=True).stdout
    return subprocess.run(["openssl", "pkey", "-pubout"], input=key, check=True, capture_output=True).stdout.decode()


def pulled_since(ps, since):
    """The cached items ps was asked for since the counts in since."""
    now = ps.counts()
    return sorted(k for k in ALL if now.get(k, 0) != since.get(k, 0))


def sale(user, **extra):
    req = {"o_action": "passthrough", "action": "sale", "amount": "1.00", "username": user, "password": "pw"}
    req.update(extra)
    return req


def txn(user, action):
    return {"o_action": "txnrequest", "action": action, "amount": "1.00", "username": user, "password": "pw"}


def expire_as(user):
    return {"o_action": "expirecached", "username": user, "password": "pw"}


class Db:
    def __init__(self, dir):
        self.path = db_path(dir)

    def query(self, sql, *args):
        con = sqlite3.connect(self.path, timeout=30)
        try:
            return con.execute(sql, args).fetchall()
        finally:
            con.close()

    def write(self, sql, *args):
        con = sqlite3.connect(self.path, timeout=30)
        try:
            with con:
                con.execute(sql, args)
        finally:
            con.close()

    def userid(self, name):
        return self.query('SELECT "id" FROM "user" WHERE "username" = ?', name)[0][0]

    def user_due(self, name):
        return self.query('SELECT "next_pull_ts" FROM "user" WHERE "username" = ?', name)[0][0]

    def qcommand(self, command):
        rows = self.query('SELECT "data", "next_pull_ts" FROM "qcommand" WHERE "command" = ?', command)
        return rows[0] if rows else None

    def key(self, name):
        rows = self.query('SELECT "pubkey", "pubkeyid", "pubkey_type", "next_pull_ts" FROM "stored_keys" '
                          'WHERE "userid" = ?', self.userid(name))
        return rows[0] if rows else None


def approved(answer):
    return answer.get("o_errorcode") == "SUCCESS" and answer.get("code") == "AUTH"


def offline_served(answer):
    """Every check passed on stored data; only the sale's own send failed."""
    return answer.get("o_errorcode") == "QUORVAN_CONNFAIL"


class Case(unittest.TestCase):
    SCENARIO = None

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="ordanel_e2e_mi_")
        self.ps = PaymentServer(self.dir, self.SCENARIO, counters=True, state="ps-state.json")
        self.svc = service(self.dir, self.ps.port, standin=True)
        self.db = Db(self.dir)

    def tearDown(self):
        self.svc.close(remove=False)
        self.ps.stop()
        shutil.rmtree(self.dir, ignore_errors=True)

    def pulls(self, request):
        """Sends request; answers (its answer, the cached items it pulled).
        A sale pulls the standin key in the background: that pull is waited
        for, it belongs to the request."""
        before = self.ps.counts()
        r = ask(self.svc, request)
        self.assertTrue(self.background_pulls_ended(), self.svc.log_tail())
        return r, pulled_since(self.ps, before)

    def background_pulls_ended(self):
        started = self.svc.log_text().count(BACKGROUND_PULL)
        return self.svc.wait_log_count(BACKGROUND_PULL_ENDED, started)


@unittest.skipUnless(HAVE_BINS, "ordanel or payment_server is not built")
class Caching(Case):
    SCENARIO = {"merchants": {"alice": {"pcbinranges": PCBINS}}}

    def test_pulled_once_then_when_due(self):
        r, pulled = self.pulls(sale("alice"))
        self.assertTrue(approved(r), r)
        self.assertEqual(pulled, sorted(ALL))
        # What was pulled went to the cache, not into the reply: of the
        # terminal parameters only the merchant's receipt lines come back.
        self.assertEqual({"getperms", "cardparams", "termparams", "range_data", "key", "currencycode",
                          "e2ekeys"} & set(r), set(), r)
        self.assertEqual(r.get("merch_addr1"), "100 Main Street", r)
        now = time.time()
        uid = self.db.userid("alice")
        self.assertEqual(sorted(c for (c,) in self.db.query('SELECT "command" FROM "command" WHERE "userid" = ?',
                                                            uid)), ["cardparams", "getperms", "termparams"])
        self.assertTrue(7200 - 5 <= self.db.user_due("alice") - now <= 10800 + 5)
        data, due = self.db.qcommand("binranges")
        self.assertIn(":VISA", data)
        self.assertTrue(86400 - 5 <= due - now <= 100800 + 5)
        data, due = self.db.qcommand("pcbinranges")
        self.assertEqual(data, PCBINS)
        self.assertTrue(604800 - 5 <= due - now <= 705600 + 5)
        pem, keyid, keytype, due = self.db.key("alice")
        self.assertTrue(pem.startswith("-----BEGIN PUBLIC KEY-----"), pem)
        self.assertEqual(keytype, "rsa-aes")
        self.assertTrue(864000 - 5 <= due - now <= 1036800 + 5)
        self.assertTrue(self.svc.wait_log("Updated user's cached merchant information data"))
        self.assertTrue(self.svc.wait_log("Rotated user's standin encryption key"))

        r, pulled = self.pulls(sale("alice"))
        self.assertTrue(approved(r), r)
        self.assertEqual(pulled, [])

        # deviceload refreshes the merchant's own data at once, before it
        # reaches for the terminal (nothing listens there).
        r, pulled = self.pulls({"o_action": "deviceload", "o_device": "IP:127.0.0.1:9", "o_devicetype": "ingenico_rba",
                                "username": "alice", "password": "pw"})
        self.assertEqual(r.get("o_errorcode"), "DEVICE_ERROR", r)
        self.assertEqual(pulled, sorted(MERCH + (KEY,)))

        # expirecached: the merchant information is due again, the BIN
        # ranges are the server's and stay.
        r = ask(self.svc, expire_as("alice"))
        self.assertEqual((r.get("o_errorcode"), r.get("verbiage")), ("SUCCESS", "Cached data expired"), r)
        self.assertEqual(self.db.user_due("alice"), 1)
        r, pulled = self.pulls(sale("alice"))
        self.assertTrue(approved(r), r)
        self.assertEqual(pulled, sorted(MERCH))

        # One due time moved into the past pulls that item alone.
        for table, where, item in (
                ("qcommand", '"command" = \'pcbinranges\'', ["termload/pcbinranges"]),
                ("qcommand", '"command" = \'binranges\'', ["termload/binranges"]),
                ("stored_keys", '"userid" = %d' % uid, [KEY]),
                ("user", '"id" = %d' % uid, sorted(MERCH))):
            with self.subTest(table=table, where=where):
                self.db.write('UPDATE "%s" SET "next_pull_ts" = ? WHERE %s' % (table, where), int(time.time()) - 1)
                r, pulled = self.pulls(sale("alice"))
                self.assertTrue(approved(r), r)
                self.assertEqual(pulled, item)

    def test_server_stopped_cached_copies_serve(self):
        r, _ = self.pulls(sale("alice"))
        self.assertTrue(approved(r), r)
        # Everything due, then the server goes: the stored copies stay in use.
        for table in ("user", "qcommand", "stored_keys"):
            self.db.write('UPDATE "%s" SET "next_pull_ts" = 1' % table)
        stored = (self.db.qcommand("binranges"), self.db.qcommand("pcbinranges"), self.db.key("alice"))
        self.ps.stop()
        for restart in (False, True):
            with self.subTest(restart=restart):
                if restart:
                    # A new process has no table in memory: it loads the stored one.
                    self.svc.close(remove=False)
                    self.svc = service(self.dir, self.ps.port, standin=True)
                r = ask(self.svc, sale("alice"))
                self.assertTrue(offline_served(r), r)
                # The cached permissions still decide.
                r = ask(self.svc, txn("alice", "return"))
                self.assertEqual(r.get("o_errorcode"), "TIMEOUT", r)
                self.assertEqual((self.db.qcommand("binranges"), self.db.qcommand("pcbinranges"),
                                  self.db.key("alice")), stored)
        self.assertNotIn("Global bin range is not loaded!", self.svc.log_text())


@unittest.skipUnless(HAVE_BINS, "ordanel or payment_server is not built")
class FailedRefresh(Case):
    """Each item's first pull succeeds; the refreshes after it fail."""

    SCENARIO = {
        "merchants": {"alice": {"pcbinranges": PCBINS}},
        "rules": [
            {"name": "pc down", "action": "termload", "match": {"termload": "pcbinranges"}, "after": 1,
             "replace": True, "answer": {"code": "FAIL", "verbiage": "Service unavailable"}},
            {"name": "bad ranges", "action": "termload", "match": {"termload": "binranges"}, "after": 1,
             "table": "cardmin,cardmax\r\nnot,ranges\r\n"},
            {"name": "bad key", "action": "admin", "match": {"admin": "ferrolatchprovision"}, "after": 1,
             "answer": {"key": "-----BEGIN PUBLIC KEY-----\nbm90IGEga2V5\n-----END PUBLIC KEY-----\n",
                        "id": "BAD0000000000000"}},
        ],
    }

    def test_refreshes_that_fail_keep_the_stored_copies(self):
        r, _ = self.pulls(sale("alice"))
        self.assertTrue(approved(r), r)
        stored_pc = self.db.qcommand("pcbinranges")
        stored_key = self.db.key("alice")

        # A failed pc pull stores nothing and leaves the due time: the next
        # request asks again.
        self.db.write('UPDATE "qcommand" SET "next_pull_ts" = 5 WHERE "command" = \'pcbinranges\'')
        for _ in range(2):
            r, pulled = self.pulls(sale("alice"))
            self.assertTrue(approved(r), r)
            self.assertEqual(pulled, ["termload/pcbinranges"])
            self.assertEqual(self.db.qcommand("pcbinranges"), (stored_pc[0], 5))
        self.db.write('UPDATE "qcommand" SET "next_pull_ts" = ? WHERE "command" = \'pcbinranges\'', stored_pc[1])

        # Ranges that do not parse are no ranges: neither the table in memory
        # nor the stored copy (nor its due time) changes, so a new process
        # still has good ranges to load.
        stored_bins = self.db.qcommand("binranges")
        self.db.write('UPDATE "qcommand" SET "next_pull_ts" = 1 WHERE "command" = \'binranges\'')
        for restart in (False, True):
            with self.subTest(restart=restart):
                if restart:
                    self.svc.close(remove=False)
                    self.svc = service(self.dir, self.ps.port, standin=True)
                r, pulled = self.pulls(sale("alice"))
                self.assertTrue(approved(r), r)
                self.assertIn("termload/binranges", pulled)
                self.assertTrue(self.svc.wait_log("BIN ranges from the Payment Server do not parse: "),
                                self.svc.log_tail())
                self.assertEqual(self.db.qcommand("binranges"), (stored_bins[0], 1))
                self.assertNotIn("Global bin range is not loaded!", self.svc.log_text())
        self.db.write('UPDATE "qcommand" SET "next_pull_ts" = ? WHERE "command" = \'binranges\'', stored_bins[1])

        # A key that is no RSA key does not replace the good one.
        self.db.write('UPDATE "stored_keys" SET "next_pull_ts" = 7')
        r, pulled = self.pulls(sale("alice"))
        self.assertTrue(approved(r), r)
        self.assertEqual(pulled, [KEY])
        self.assertEqual(self.db.key("alice"), stored_key[:3] + (7,))
        self.assertTrue(self.svc.wait_log("Failed to update standin encryption key: Not rotated"))


@unittest.skipUnless(HAVE_BINS, "ordanel or payment_server is not built")
class KeyRotation(Case):
    NEW_KEY = None
    SCENARIO = None

    @classmethod
    def setUpClass(cls):
        cls.NEW_KEY = new_rsa_pem()
        cls.SCENARIO = {"rules": [
            {"action": "admin", "match": {"admin": "ferrolatchprovision", "username": "alice"}, "after": 1,
             "answer": {"key": cls.NEW_KEY, "id": "0123456789ABCDEF"}},
            # nokey's server never has a key for it.
            {"action": "admin", "match": {"admin": "ferrolatchprovision", "username": "nokey"}, "replace": True,
             "answer": {"code": "FAIL", "verbiage": "No key"}},
        ]}

    def test_rotated_when_due(self):
        r, _ = self.pulls(sale("alice"))
        self.assertTrue(approved(r), r)
        first = self.db.key("alice")
        r, pulled = self.pulls(sale("alice"))
        self.assertEqual(pulled, [])
        self.db.write('UPDATE "stored_keys" SET "next_pull_ts" = 1')
        r, pulled = self.pulls(sale("alice"))
        self.assertTrue(approved(r), r)
        self.assertEqual(pulled, [KEY])
        pem, keyid, keytype, due = self.db.key("alice")
        self.assertNotEqual(pem, first[0])
        self.assertEqual((pem, keyid, keytype), (self.NEW_KEY, "0123456789ABCDEF", "rsa-aes"))
        self.assertGreater(due, time.time() + 864000 - 5)

    def test_without_key_only_what_is_stored_fails(self):
        r = ask(self.svc, sale("nokey"))
        self.assertTrue(approved(r), r)
        self.assertTrue(self.svc.wait_log("Transactions cannot be stored because no key on file"))
        self.assertTrue(self.background_pulls_ended(), self.svc.log_tail())
        self.assertIsNone(self.db.key("nokey"))
        # Queueing on the deny list needs the key.
        r = ask(self.svc, sale("nokey", o_flags="denylistqueue"))
        self.assertEqual((r.get("o_errorcode"), r.get("verbiage")),
                         ("FAILURE", "Cannot process transaction: Offline transaction key not available"), r)
        r = ask(self.svc, sale("alice", o_flags="denylistqueue"))
        self.assertTrue(approved(r), r)
        # With the server gone a sale that does not stand in answers the
        # server's failure, not the missing key: that is only asked for in
        # the background.
        self.ps.stop()
        r = ask(self.svc, sale("nokey"))
        self.assertEqual(r.get("o_errorcode"), "QUORVAN_CONNFAIL", r)
        self.assertNotIn("key", r.get("verbiage", ""), r)


@unittest.skipUnless(HAVE_BINS, "ordanel or payment_server is not built")
class Permissions(Case):
    SCENARIO = {"merchants": {
        "rita": {"getperms": getperms("rita", 1, "sale|refund")},
        "sam": {"getperms": getperms("sam", 1, "sale")},
        "olga": {"getperms": getperms("olga", "", "sale|refund")},
    }}

    def test_actions_need_the_users_permission(self):
        # refund brings return with it; the checks pass and the sale waits
        # for a swipe on the dialog that nobody makes.
        r = ask(self.svc, txn("rita", "return"))
        self.assertEqual(r.get("o_errorcode"), "TIMEOUT", r)
        r = ask(self.svc, txn("sam", "refund"))
        self.assertEqual((r.get("o_errorcode"), r.get("verbiage")),
                         ("INVALID_PARAM", "User does not have permission for action 'refund'"), r)
        for _ in range(2):
            r = ask(self.svc, txn("olga", "sale"))
            self.assertEqual((r.get("o_errorcode"), r.get("verbiage")),
                             ("QUORVAN_ERROR", "Only users with the obscure sensitive data flag set are allowed"), r)
            # The refused copy is pulled again by the next request.
            self.assertEqual(self.db.user_due("olga"), 1)


@unittest.skipUnless(HAVE_BINS, "ordanel or payment_server is not built")
class Expire(Case):
    def test_other_logins_of_the_same_name_only(self):
        for user in ("a%", "ab", "ab:1", "abc:1"):
            r = ask(self.svc, sale(user))
            self.assertTrue(approved(r), (user, r))
        due = {u: self.db.user_due(u) for u in ("a%", "ab", "ab:1", "abc:1")}
        self.assertTrue(all(d > time.time() for d in due.values()), due)

        r = ask(self.svc, expire_as("a%"))
        self.assertEqual(r.get("verbiage"), "Cached data expired", r)
        self.assertEqual({u: self.db.user_due(u) for u in due}, dict(due, **{"a%": 1}))

        r = ask(self.svc, expire_as("ab"))
        self.assertEqual(r.get("verbiage"), "Cached data expired", r)
        self.assertEqual({u: self.db.user_due(u) for u in due}, dict(due, **{"a%": 1, "ab": 1, "ab:1": 1}))


if __name__ == "__main__":
    main()
