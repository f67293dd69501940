"""The payment-server link as a running ordanel sets it up: the server's id
row in the database (read with Python's sqlite3 module), kept across restarts
and separate per host, the verification level named in the log with a
warning when it is off, and a sale against a payment server whose
certificate the settings do not trust: refused with the TLS layer's words
and the settings that decide that trust."""

import os
import shutil
import sqlite3
import subprocess
import tempfile
import unittest

from harness import BIN, PS_BIN, Ordanel, PaymentServer, main, shared_keys
from test_flows_quorvan import ask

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



@unittest.skipUnless(os.path.exists(BIN) and os.path.exists(PS_BIN), "ordanel or payment_server is not built")
class UntrustedPaymentServer(unittest.TestCase):
    """The simulated payment server serves a self-signed certificate (for
    localhost and 127.0.0.1); the service checks it fully."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="ordanel_e2e_untrusted_")
        self.ps = PaymentServer(self.dir, log=True)

    def tearDown(self):
        self.ps.stop()
        shutil.rmtree(self.dir, ignore_errors=True)

    def sale_with_roots(self, cadir):
        """A passthrough sale from a service that trusts the system's roots
        and those of cadir; answers the sale's answer."""
        svc = Ordanel(dir=tempfile.mkdtemp(dir=self.dir), sections={"payment_server": {
            "host": "127.0.0.1", "port": self.ps.port, "ssl_cert_validate": "full", "ssl_cadir": cadir}})
        try:
            return ask(svc, {"o_action": "passthrough", "action": "sale", "amount": "1.00", "username": "clerk",
                             "password": "pw"})
        finally:
            svc.close()

    def test_a_refused_certificate_names_the_settings_that_decide(self):
        empty = os.path.join(self.dir, "empty-roots")
        os.mkdir(empty)
        trusted = os.path.join(self.dir, "roots")
        os.mkdir(trusted)
        shutil.copyfile(shared_keys()[0], os.path.join(trusted, "ps.pem"))
        subprocess.run(["openssl", "rehash", trusted], check=True, capture_output=True)
        missing = os.path.join(self.dir, "no-such-folder")
        fix = "set payment_server/ssl_cadir to a folder holding the CA of the server's certificate (openssl rehash)"
        cases = [
            ("a folder without the server's CA", empty,
             "against the system's roots and those in payment_server/ssl_cadir ('%s'): put the CA of the server's "
             "certificate in that folder (openssl rehash)" % empty),
            ("a folder that cannot be read", missing,
             "against the system's roots only (payment_server/ssl_cadir '%s' cannot be read): %s" % (missing, fix)),
            ("the folder of the server's CA", trusted, None),
        ]
        for name, cadir, told in cases:
            with self.subTest(name):
                answer = self.sale_with_roots(cadir)
                if told is None:
                    self.assertEqual((answer.get("o_errorcode"), answer.get("code")), ("SUCCESS", "AUTH"), answer)
                    continue
                self.assertEqual(answer.get("o_errorcode"), "QUORVAN_CONNFAIL", answer)
                verbiage = answer.get("verbiage", "")
                # The TLS layer's words first, as callers match them; then the settings.
                self.assertRegex(verbiage, r"certificate verify failed \(certificate: self-signed certificate\); ",
                                 answer)
                self.assertTrue(verbiage.endswith(
                    "; the payment server's certificate is checked as payment_server/ssl_cert_validate (full) "
                    "says, " + told), verbiage)
        # Only the trusted one reached the server as a request.
        self.assertEqual(len(self.ps.requests("sale")), 1, self.ps.requests())


if __name__ == "__main__":
    main()
