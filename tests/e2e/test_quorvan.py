"""The payment-server link as a running ordanel sets it up: the server's id
row in the database (read with Python's sqlite3 module), kept across restarts
and separate per host, the verification level named in the log with a
warning when it is off, and a sale against a payment server whose
certificate the settings do not trust: refused with the TLS layer's words
and the settings that decide that trust, or, for a certificate of a trusted
CA made out to another name, the name to mend."""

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
        cases = [
            ("a folder without the server's CA", empty,
             "against the system's roots and those in payment_server/ssl_cadir ('%s'): put the CA of the server's "
             "certificate in that folder (openssl rehash), then restart the service or send modifyconfig: the folder "
             "is read when the service starts and when its settings change" % empty),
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

    def test_a_certificate_for_another_name_names_the_host_setting(self):
        # A CA of the roots folder signed the server's certificate, for
        # elsewhere.example only: the chain is trusted, the name is not the
        # one asked for, and putting the CA in the folder again mends nothing.
        def openssl(*args):
            subprocess.run(["openssl", *args], check=True, capture_output=True, cwd=self.dir)

        ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
        openssl("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=Test Roots")
        openssl("req", *ec, "-keyout", "leaf.key", "-out", "leaf.csr", "-subj", "/CN=elsewhere.example")
        with open(os.path.join(self.dir, "leaf.ext"), "w") as f:
            f.write("subjectAltName = DNS:elsewhere.example\n")
        openssl("x509", "-req", "-in", "leaf.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
                "-out", "leaf.pem", "-days", "2", "-extfile", "leaf.ext")
        roots = os.path.join(self.dir, "ca-roots")
        os.mkdir(roots)
        shutil.copyfile(os.path.join(self.dir, "ca.pem"), os.path.join(roots, "ca.pem"))
        openssl("rehash", roots)
        elsewhere = PaymentServer(self.dir, log=True,
                                  tls=(os.path.join(self.dir, "leaf.pem"), os.path.join(self.dir, "leaf.key")))
        self.addCleanup(elsewhere.stop)
        for host, refusal in (("127.0.0.1", "IP address mismatch"), ("localhost", "hostname mismatch")):
            with self.subTest(host):
                svc = Ordanel(dir=tempfile.mkdtemp(dir=self.dir), sections={"payment_server": {
                    "host": host, "port": elsewhere.port, "ssl_cert_validate": "full", "ssl_cadir": roots}})
                try:
                    answer = ask(svc, {"o_action": "passthrough", "action": "sale", "amount": "1.00",
                                       "username": "clerk", "password": "pw"})
                finally:
                    svc.close()
                self.assertEqual(answer.get("o_errorcode"), "QUORVAN_CONNFAIL", answer)
                verbiage = answer.get("verbiage", "")
                self.assertIn("certificate verify failed (certificate: %s); " % refusal, verbiage)
                self.assertTrue(verbiage.endswith(
                    "; the payment server's certificate comes from a CA trusted here but is not for '%s', the name "
                    "payment_server/host in '%s' gives (checked as payment_server/ssl_cert_validate (full) says): "
                    "set payment_server/host to a name the server's certificate holds, or give the server a "
                    "certificate for '%s'" % (host, svc.ini, host)), verbiage)
                self.assertNotIn("put the CA", verbiage)
        self.assertEqual(elsewhere.requests(), [])


if __name__ == "__main__":
    main()
