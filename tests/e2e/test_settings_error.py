"""What a start says about its settings file, where whoever started it looks.

A settings file that loads but holds a bad value: the service starts, says so
on standard error (the setting, the file, what to do), answers version with
o_state=settings_error and the reason, every other request with
INI_INVALID_PARAM and the reason, and logs nothing about settings it never
read; the README's ready loop, run as written, ends at once with the reason.
A folder of the payment server's roots that the settings name but that is
missing, not a folder or unreadable stops the start, naming the setting and
the file."""

import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from harness import BIN, Ordanel, ServiceAs, free_port, main, seed_certificate, shared_keys, \
    skip_unless_other_accounts
from test_flows_quorvan import ask

ROOT = os.environ.get("Q_SOURCE_DIR") or os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
REASON = "Payment Server port (70000) is invalid: payment_server/port in '%s' is '70000', not a port from 1 to 65535"
BAD_PORT = {"payment_server": {"port": "70000", "ssl_cert_validate": "full"}}
OTHER = 54322  # an account of no user, through setpriv


def readme_ready_loop():
    """The README's lines that start the service and wait until it is up."""
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
        lines = f.read().split("\n")
    start = next(i for i, l in enumerate(lines) if l.startswith("    QT_QPA_PLATFORM=offscreen $B/ordanel"))
    block = []
    for line in lines[start:]:
        if not line.startswith("    "):
            break
        block.append(line[4:])
    return "\n".join(block)


@unittest.skipUnless(os.path.exists(BIN), "ordanel is not built")
class SettingsError(unittest.TestCase):
    def test_a_bad_value_is_said_at_start_and_in_every_answer(self):
        svc = Ordanel(sections=BAD_PORT)
        self.addCleanup(svc.close)
        reason = REASON % svc.ini
        self.assertIn("Ordanel: settings error: %s. Ordanel runs but answers every request but version and "
                      "shutdown with INI_INVALID_PARAM and this message, and version with o_state=settings_error: "
                      "correct '%s' and restart Ordanel.\n" % (reason, svc.ini), svc.output())
        version = ask(svc, {"o_action": "version"})
        self.assertEqual((version.get("o_errorcode"), version.get("o_state")), ("SUCCESS", "settings_error"),
                         version)
        self.assertTrue(version.get("verbiage", "").endswith(
            "; settings error, every request but version and shutdown is answered INI_INVALID_PARAM: " + reason),
            version)
        for pairs in ({"o_action": "ping"},
                      {"o_action": "txnrequest", "action": "sale", "amount": "1.00", "username": "clerk",
                       "password": "pw"},
                      {"o_action": "status", "o_id": "x", "username": "clerk", "password": "pw"}):
            with self.subTest(pairs["o_action"]):
                answer = ask(svc, pairs)
                self.assertEqual((answer.get("o_errorcode"), answer.get("verbiage")), ("INI_INVALID_PARAM", reason),
                                 answer)
        log = svc.log_text()
        self.assertIn("CONFIG ERROR: " + reason, log)
        # The file sets full: no word of a check that is off.
        self.assertNotIn("verification is off", log)
        self.assertNotIn("verification: none", log)
        self.assertNotIn("not checked", svc.output())

    def ready_loop(self, ps_port, more="", env=None):
        """The README's ready loop run on a settings file of its own (the
        payment server's port, more lines of [ordanel]): its output, the
        seconds it took, the settings file."""
        t = tempfile.mkdtemp(prefix="ordanel_e2e_readme_")
        self.addCleanup(shutil.rmtree, t, True)
        port = free_port()
        os.mkdir(os.path.join(t, "caroots"))
        ini = os.path.join(t, "ordanel.ini")
        with open(ini, "w") as f:
            f.write("[payment_server]\nhost = 127.0.0.1\nport = %d\nssl_cert_validate = full\nssl_cadir = %s\n"
                    "[ordanel]\nport = %d\n%s" % (ps_port, os.path.join(t, "caroots"), port, more))
        os.chmod(ini, 0o600)
        seed_certificate(t)
        script = "B=%s T=%s\n%s\necho 'loop ended'\nkill -TERM $OD; wait $OD\n" % (
            os.path.dirname(os.path.abspath(BIN)), t, readme_ready_loop().replace(" 8443 ", " %d " % port))
        started = time.monotonic()
        proc = subprocess.Popen(["bash", "-c", script], cwd=ROOT, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                text=True, start_new_session=True, env=dict(os.environ, **(env or {})))
        try:
            out, _ = proc.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            out, _ = proc.communicate()
            self.fail("the ready loop did not end:\n" + out)
        return out, time.monotonic() - started, ini

    def test_the_readme_ready_loop_ends_at_once_with_the_reason(self):
        out, took, ini = self.ready_loop(70000)
        self.assertIn("loop ended", out)
        self.assertRegex(out, r"pos_client\.py: o_state=settings_error: [^\n]*; settings error, every request but "
                         r"version and shutdown is answered INI_INVALID_PARAM: %s\n" % re.escape(REASON % ini))
        self.assertLess(took, 20, out)

    def test_the_readme_ready_loop_signs_its_version_when_a_secret_is_set(self):
        # version must then be signed: the client signs it with the secret
        # given in its environment.
        out, took, _ = self.ready_loop(1, "localonly = true\nsharedsecret = readme-secret\n",
                                       {"ORDANEL_SHAREDSECRET": "readme-secret"})
        self.assertEqual(out.split("\n")[0], "loop ended", out)
        self.assertLess(took, 20, out)


@unittest.skipUnless(os.path.exists(BIN), "ordanel is not built")
class PaymentServerRoots(unittest.TestCase):
    """payment_server/ssl_cadir named in the settings, checked at start."""

    def refused(self, cadir, says, account=None):
        """Starts a service whose payment_server/ssl_cadir is cadir; it must
        stop with exit 2, naming the setting, the folder and the file."""
        svc = ServiceAs(account, wait=False, silent=False,
                                sections={"payment_server": {"ssl_cert_validate": "full", "ssl_cadir": cadir}}) if account is not None else Ordanel(
            sections={"payment_server": {"ssl_cert_validate": "full", "ssl_cadir": cadir}}, wait=False,
            silent=False)
        try:
            try:
                code = svc.wait_exit(20)
            except subprocess.TimeoutExpired:
                code = None  # it started
            self.assertEqual(code, 2, svc.output())
            self.assertIn("Ordanel cannot start: payment_server/ssl_cadir '%s' in '%s' %s: set it to the folder "
                          "holding the CA of the payment server's certificate (openssl rehash), or leave it empty "
                          "for the caroots folder beside the program\n" % (cadir, svc.ini, says), svc.output())
        finally:
            svc.close()

    def test_a_missing_folder_or_a_file_stops_the_start(self):
        base = tempfile.mkdtemp(prefix="ordanel_e2e_roots_")
        self.addCleanup(shutil.rmtree, base, True)
        a_file = os.path.join(base, "roots.pem")
        shutil.copyfile(shared_keys()[0], a_file)
        for name, cadir, says in (("missing", os.path.join(base, "no-such-folder"), "does not exist"),
                                  ("a file", a_file, "is not a folder")):
            with self.subTest(name):
                self.refused(cadir, says)
        # Unchecked, the folder is never read, and the start goes on.
        svc = Ordanel(sections={"payment_server": {"ssl_cert_validate": "", "ssl_cadir": a_file}})
        svc.close()

    def test_a_folder_the_account_cannot_read_stops_the_start(self):
        skip_unless_other_accounts(self)
        base = tempfile.mkdtemp(prefix="ordanel_e2e_roots_")
        self.addCleanup(shutil.rmtree, base, True)
        os.chmod(base, 0o755)
        closed = os.path.join(base, "roots")
        os.mkdir(closed, 0o700)  # root's
        self.refused(closed, "cannot be read by this account (uid %d)" % OTHER, account=OTHER)


if __name__ == "__main__":
    main()
