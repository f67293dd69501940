"""The payment-server link as a running ordanel sets it up: the server's id
row in the database (read with Python's sqlite3 module), kept across restarts
and separate per host, and the verification level named in the log with a
warning when it is off."""

import os
import shutil
import sqlite3
import tempfile
import unittest

from harness import BIN, Ordanel, main

OFF_WARNING = "WARN [SYS]: Payment Server certificate verification is off"


def quorvan_rows(dir):
    con = sqlite3.connect(os.path.join(dir, "data", "ordanel.db"))
    try:
        return con.execute('SELECT "id", "host" FROM "quorvan" ORDER BY "host"').fetchall()
    finally:
        con.close()


class PaymentServerLink(unittest.TestCase):
    def setUp(self):
        if not os.path.exists(BIN):
            self.skipTest("ordanel is not built")
        self.dir = tempfile.mkdtemp(prefix="ordanel_e2e_quorvan_")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def run_once(self, **payment_server):
        """Starts ordanel on the shared folder, waits for its log line, stops
        it; answers the run's log (each run starts a new log file)."""
        shutil.rmtree(os.path.join(self.dir, "logs"), ignore_errors=True)
        o = Ordanel(dir=self.dir, sections={"payment_server": payment_server} if payment_server else None)
        self.assertTrue(o.wait_log("Payment Sever certificate verification:"), o.log_text())
        o.close(remove=False)
        self.assertEqual(o.proc.returncode, 0, o.log_text())
        return o.log_text()

    def test_one_row_per_host_kept_across_restarts(self):
        self.run_once()
        rows = quorvan_rows(self.dir)
        self.assertEqual(len(rows), 1, rows)
        ident, host = rows[0]
        self.assertEqual(host, "127.0.0.1")
        self.assertTrue(1 <= ident <= 9999, ident)

        self.run_once()
        self.assertEqual(quorvan_rows(self.dir), rows)

        # A second payment server sharing the database gets a row of its own.
        self.run_once(host="ps.example.com")
        rows2 = quorvan_rows(self.dir)
        self.assertEqual(len(rows2), 2, rows2)
        self.assertIn((ident, "127.0.0.1"), rows2)
        other = [r for r in rows2 if r[1] == "ps.example.com"][0][0]
        self.assertNotEqual(other, ident)
        self.assertTrue(1 <= other <= 9999, other)

    def test_log_names_the_level_and_warns_when_off(self):
        cases = [
            ({}, "none", True),
            ({"ssl_cert_validate": ""}, "none", True),
            ({"ssl_cert_validate": "FULL"}, "full", False),
            ({"ssl_cert_validate": "cert"}, "validate", False),
            ({"ssl_cert_validate": "fuzzy"}, "fuzzy", False),
        ]
        for settings, word, warned in cases:
            with self.subTest(settings=settings):
                text = self.run_once(**settings)
                self.assertIn("INFO [SYS]: Payment Sever certificate verification: %s\n" % word, text)
                self.assertEqual(OFF_WARNING in text, warned, text)


if __name__ == "__main__":
    main()
