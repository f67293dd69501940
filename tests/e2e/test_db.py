"""The local database as a running ordanel keeps it: created at the default
place, raised from an older schema, expired standins turned into responses at
start-up, and a bad database setting refusing the start.  The file is read and
prepared with Python's own sqlite3 module."""

import os
import shutil
import sqlite3
import subprocess
import tempfile
import time
import unittest

from harness import BIN, PS_BIN, Ordanel, PaymentServer, free_port, main
from test_cancel_status import until
from test_flows_quorvan import ask, sale, service, user_rows

TABLES = ["quorvan", "qcommand", "user", "command", "terminal", "tcommand", "loadid_info", "ld", "ld_meta",
          "stored_keys", "stored_trans", "stored_trans_meta", "stored_response", "stored_response_meta", "misc",
          # Added at every open, outside the versioned schema.
          "known_source"]


def db_path(dir):
    return os.path.join(dir, "data", "ordanel.db")


def query(path, sql, args=()):
    con = sqlite3.connect(path)
    try:
        return con.execute(sql, args).fetchall()
    finally:
        con.close()


class Database(unittest.TestCase):
    def setUp(self):
        if not os.path.exists(BIN):
            self.skipTest("ordanel is not built")
        self.dir = tempfile.mkdtemp(prefix="ordanel_e2e_db_")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def run_once(self):
        """Starts ordanel on the folder, waits until it serves, stops it."""
        o = Ordanel(dir=self.dir)
        o.close(remove=False)
        self.assertEqual(o.proc.returncode, 0, o.log_text())
        return o

    def test_new_file_at_the_default_place(self):
        self.run_once()
        path = db_path(self.dir)
        self.assertTrue(os.path.exists(path))
        names = [r[0] for r in query(path, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY rowid")]
        self.assertEqual(names, TABLES)
        misc = dict(query(path, "SELECT key, val FROM misc"))
        self.assertEqual(misc["schema"], "1.7")
        self.assertRegex(misc["db_id"], r"^[0-9]+$")
        self.assertEqual(query(path, "PRAGMA journal_mode")[0][0], "wal")
        # a second start keeps the file and its id
        self.run_once()
        self.assertEqual(dict(query(path, "SELECT key, val FROM misc"))["db_id"], misc["db_id"])

    def test_file_at_1_6_is_raised_to_1_7_with_its_rows(self):
        os.makedirs(os.path.join(self.dir, "data"))
        now = int(time.time())
        con = sqlite3.connect(db_path(self.dir))
        con.executescript("""
            CREATE TABLE quorvan (id SMALLINT, host VARCHAR(128), PRIMARY KEY (id));
            CREATE TABLE qcommand (quorvanid SMALLINT, command VARCHAR(32), data TEXT, next_pull_ts BIGINT,
                PRIMARY KEY (quorvanid, command));
            CREATE TABLE user (id INT, auth_type INT, username VARCHAR(128), quorvanid SMALLINT,
                password_hash VARCHAR(256), next_pull_ts BIGINT, last_seen_ts BIGINT, PRIMARY KEY (id, quorvanid));
            CREATE TABLE command (userid INT, command VARCHAR(32), data TEXT, PRIMARY KEY (userid, command));
            CREATE TABLE terminal (sid VARCHAR(64), loadid VARCHAR(128), loas TEXT, userid INT,
                next_loadid_ts BIGINT, next_e2e_ts BIGINT, next_dt_ts BIGINT, last_open_ts BIGINT, PRIMARY KEY (sid));
            CREATE TABLE tcommand (sid VARCHAR(64), command VARCHAR(32), data TEXT, PRIMARY KEY (sid, command));
            CREATE TABLE loadid_info (userid INT, loas_hash VARCHAR(128), loadid VARCHAR(128), load_config TEXT,
                PRIMARY KEY (userid, loas_hash, loadid));
            CREATE TABLE ld (loadid VARCHAR(128), command VARCHAR(32), data TEXT, PRIMARY KEY (loadid, command));
            CREATE TABLE ld_meta (loadid VARCHAR(128), last_use_ts BIGINT, PRIMARY KEY (loadid));
            CREATE TABLE stored_keys (userid INT, pubkey TEXT, pubkeyid VARCHAR(64), pubkey_type VARCHAR(64),
                next_pull_ts BIGINT, PRIMARY KEY (userid));
            CREATE TABLE stored_trans (o_ttid BIGINT, userid INT, key VARCHAR(32), val TEXT,
                PRIMARY KEY (o_ttid, userid, key));
            CREATE TABLE stored_trans_meta (o_ttid BIGINT, userid INT, stored_ts BIGINT, last_send_ts BIGINT,
                amount BIGINT, type BIGINT, PRIMARY KEY (o_ttid, userid));
            CREATE TABLE stored_response (o_ttid BIGINT, userid INT, key VARCHAR(32), val TEXT, type BIGINT,
                PRIMARY KEY (o_ttid, userid, key, type));
            CREATE TABLE stored_response_meta (o_ttid BIGINT, ttid BIGINT, userid INT, stored_ts BIGINT,
                PRIMARY KEY (o_ttid, userid));
            CREATE TABLE misc (key VARCHAR(32), val VARCHAR(256), PRIMARY KEY (key));
            INSERT INTO misc VALUES ('schema', '1.6'), ('db_id', '31337');
        """)
        con.execute("INSERT INTO quorvan VALUES (1, '127.0.0.1')")
        con.execute("INSERT INTO user VALUES (7, 2, 'merchant', 1, 'hash', 0, ?)", (now,))
        con.execute("INSERT INTO stored_keys VALUES (7, 'pem', 'k1', 'rsa-aes', 0)")
        con.execute("INSERT INTO stored_trans_meta VALUES (5, 7, ?, 0, 1000, 1)", (now,))
        con.execute("INSERT INTO stored_trans VALUES (5, 7, 'custref', 'kept')")
        con.commit()
        con.close()

        self.run_once()
        path = db_path(self.dir)
        self.assertEqual(query(path, "SELECT val FROM misc WHERE key = 'schema'"), [("1.7",)])
        self.assertEqual(query(path, "SELECT val FROM misc WHERE key = 'db_id'"), [("31337",)])
        self.assertEqual([r[1] for r in query(path, "PRAGMA table_info(user)")],
                         ["id", "auth_type", "username", "profile_id", "quorvanid", "password_hash", "next_pull_ts",
                          "last_seen_ts"])
        self.assertEqual(query(path, "SELECT id, auth_type, username, profile_id, quorvanid, password_hash FROM user"),
                         [(7, 2, "merchant", None, 1, "hash")])
        self.assertEqual(query(path, "SELECT userid, pubkeyid FROM stored_keys"), [(7, "k1")])
        self.assertEqual(query(path, "SELECT o_ttid, key, val FROM stored_trans"), [(5, "custref", "kept")])

    def test_standins_past_14_days_expire_at_start(self):
        self.run_once()
        path = db_path(self.dir)
        now = int(time.time())
        con = sqlite3.connect(path)
        con.execute("INSERT INTO user VALUES (7, 0, 'm', NULL, 1, 'h', 0, ?)", (now,))
        # older than 14 days by a second, and ten minutes younger than that
        con.execute("INSERT INTO stored_trans_meta VALUES (1, 7, ?, 0, 500, 1)", (now - 1209601,))
        con.execute("INSERT INTO stored_trans_meta VALUES (2, 7, ?, 0, 700, 1)", (now - 1209600 + 600,))
        # A tab as old whose close went out unanswered: it may be charged,
        # so it is never denied here; a void of it names that close.
        con.execute("INSERT INTO stored_trans_meta VALUES (3, 7, ?, 0, 900, 2)", (now - 1209601,))
        con.execute("INSERT INTO stored_trans VALUES (3, 7, 'o_tab_close_out', 'o_id pos-1 (e_id -)')")
        for ttid in (1, 2):
            con.executemany("INSERT INTO stored_trans VALUES (?, 7, ?, ?)",
                            [(ttid, "custref", "ref%d" % ttid), (ttid, "e_account", "CIPHERTEXT"),
                             (ttid, "e_id", "FERROLATCH|k|WRAPPED"), (ttid, "o_last4", "1111")])
        con.commit()
        con.close()

        self.run_once()
        self.assertEqual(query(path, "SELECT o_ttid FROM stored_trans_meta ORDER BY o_ttid"), [(2,), (3,)])
        self.assertEqual(query(path, "SELECT DISTINCT o_ttid FROM stored_trans ORDER BY o_ttid"), [(2,), (3,)])
        self.assertEqual(query(path, "SELECT o_ttid, ttid, userid FROM stored_response_meta"), [(1, -1, 7)])
        resp = {(k, t): v for k, v, t in query(path, "SELECT key, val, type FROM stored_response WHERE o_ttid = 1")}
        self.assertEqual(resp[("code", 2)], "DENY")
        self.assertEqual(resp[("verbiage", 2)], "STANDIN EXPIRED")
        self.assertEqual(resp[("o_standin", 2)], "expired")
        self.assertEqual(resp[("custref", 1)], "ref1")
        self.assertEqual(resp[("account", 2)], "1111")
        self.assertFalse([k for k, _ in resp if k.startswith("e_")], resp)
        self.assertNotIn("CIPHERTEXT", resp.values())

    def test_unknown_major_version_refuses_to_start_and_changes_nothing(self):
        self.run_once()
        path = db_path(self.dir)
        con = sqlite3.connect(path)
        con.execute("UPDATE misc SET val = '2.0' WHERE key = 'schema'")
        con.commit()
        con.close()
        with open(path, "rb") as f:
            before = f.read()
        ini = os.path.join(self.dir, "refused.ini")
        with open(ini, "w") as f:
            f.write("[payment_server]\nhost = 127.0.0.1\nport = 1\n[ordanel]\nport = %d\n" % free_port())
        env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
        r = subprocess.run([BIN, "-c", ini], env=env, capture_output=True, text=True, timeout=60, cwd=self.dir)
        self.assertEqual(r.returncode, 2, r.stdout + r.stderr)
        self.assertIn("Ordanel cannot start: DB Schema 2.0 is not compatible with application schema 1.7\n",
                      r.stderr)
        with open(path, "rb") as f:
            self.assertEqual(f.read(), before)

    def test_other_database_type_without_connection_refuses_to_start(self):
        ini = os.path.join(self.dir, "ordanel.ini")
        with open(ini, "w") as f:
            f.write("[payment_server]\nhost = 127.0.0.1\nport = 1\n[ordanel]\nport = %d\n"
                    "[db]\ntype = postgres\n" % free_port())
        env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
        r = subprocess.run([BIN, "-c", ini], env=env, capture_output=True, text=True, timeout=60, cwd=self.dir)
        self.assertEqual(r.returncode, 2, r.stdout + r.stderr)
        self.assertIn("Ordanel cannot start: db.connection cannot be empty\n", r.stderr)
        self.assertFalse(os.path.exists(os.path.join(self.dir, "data")))


def chattr(flag, path):
    """Sets or clears a file attribute ("+i", "-i"); False where the file
    system or the account does not allow it."""
    return subprocess.run(["chattr", flag, path], capture_output=True).returncode == 0


@unittest.skipUnless(os.path.exists(BIN) and os.path.exists(PS_BIN), "ordanel or payment_server is not built")
class UnwritableSharedMemory(unittest.TestCase):
    # The engine maps the database's -shm file and writes to the mapping: once
    # the file may not be written, such a write would end the process.
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="ordanel_e2e_db_")
        self.ps = PaymentServer(self.dir)
        self.svc = service(self.dir, self.ps.port, standin=True)
        self.shm = db_path(self.dir) + "-shm"
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.addCleanup(self.ps.stop)
        self.addCleanup(self.svc.stop)
        self.addCleanup(chattr, "-i", self.shm)

    def immutable(self):
        # A sale pulls the user's standin key in the background after its
        # answer: the file turns immutable once that has stored the key, not
        # between the service's last look at the file and its commit.
        log = self.svc.log_text
        until(lambda: log().count("pulled in the background") == log().count("Background standin key pull ended"),
              "the background pulls ended")
        if not chattr("+i", self.shm):
            self.skipTest("the file system of %s does not take the immutable attribute" % self.dir)
        # Written back, the mapped pages fault on their next write.
        os.sync()

    def test_request_answers_dbfailure_and_the_service_serves_on(self):
        # The password check writes the user it checked online into the database.
        self.assertEqual(ask(self.svc, sale("alice", "pw")).get("o_errorcode"), "SUCCESS")
        self.immutable()
        for user in ("bob", "alice"):
            a = ask(self.svc, sale(user, "pw"))
            self.assertEqual(a.get("o_errorcode"), "DBFAILURE", a)
            self.assertIn("shared-memory file", a.get("verbiage", ""), a)
        self.assertIsNone(self.svc.proc.poll(), self.svc.output())
        self.assertTrue(chattr("-i", self.shm))
        self.assertEqual(ask(self.svc, sale("bob", "pw")).get("o_errorcode"), "SUCCESS")
        self.assertEqual([r[0] for r in user_rows(self.dir)], ["alice", "bob"])
        # A stop while the file cannot be written closes the database without
        # writing to it, and keeps what was written.
        self.immutable()
        self.assertEqual(self.svc.stop(), 0, self.svc.output())
        chattr("-i", self.shm)
        self.assertEqual([r[0] for r in user_rows(self.dir)], ["alice", "bob"])


if __name__ == "__main__":
    main()
