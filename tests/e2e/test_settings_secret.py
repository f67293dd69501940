"""A settings file that holds a secret is a key: the service refuses one that
other accounts may read, as it refuses an open private key, and a change
that puts a secret into the file leaves it readable by its owner alone.  An
empty value does not pass for a cleared secret.

A real ordanel started on settings files of each mode; another account
(setpriv) tries to read what it may."""

import os
import shutil
import stat
import subprocess
import tempfile
import unittest

from harness import BIN, SYSTEM_PYTHON, Ordanel, as_account, free_port, main, seed_certificate, skip_unless_other_accounts

OTHER = 54361


@unittest.skipUnless(os.path.exists(BIN), "ordanel is not built")
class SecretSettings(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="ordanel_secret_")
        os.chmod(self.dir, 0o755)
        self.addCleanup(shutil.rmtree, self.dir, True)

    def start(self, text, mode, seconds):
        """(exit status, standard error) of a start on a file of that mode."""
        ini = os.path.join(self.dir, "ordanel.ini")
        with open(ini, "w") as f:
            f.write("[payment_server]\nhost = 127.0.0.1\nport = 1\n[ordanel]\nport = %d\nlocalonly = true\n%s"
                    % (free_port(), text))
        os.chmod(ini, mode)
        seed_certificate(self.dir)
        return self.run_on(ini, seconds)

    def run_on(self, ini, seconds=3):
        """(exit status, standard error) of a start on ini; the status is
        None when it still ran after seconds (it is stopped)."""
        env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
        p = subprocess.Popen([BIN, "-c", ini], env=env, cwd=os.path.dirname(ini), stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
        try:
            out, err = p.communicate(timeout=seconds)
        except subprocess.TimeoutExpired:
            p.terminate()
            out, err = p.communicate(timeout=30)
            return None, err
        return p.returncode, err

    def test_a_file_others_may_read_is_refused_while_it_holds_a_secret(self):
        ini = os.path.join(self.dir, "ordanel.ini")
        cases = [
            # (settings, mode, refused for)
            ("sharedsecret_mc = mc-secret\n", 0o644, "ordanel/sharedsecret_mc"),
            ("sharedsecret = s\nsharedsecret_mc = mc-secret\n", 0o604, "ordanel/sharedsecret_mc"),
            ("sharedsecret = s\n", 0o644, "ordanel/sharedsecret"),
            ("sharedsecret_mc = mc-secret\n", 0o600, None),
            ("", 0o644, None),
        ]
        for text, mode, held in cases:
            with self.subTest(text=text, mode=oct(mode)):
                code, err = self.start(text, mode, 3 if held is None else 60)
                if held is None:
                    self.assertIsNone(code, err)
                    continue
                self.assertEqual(code, 2, err)
                self.assertIn("Ordanel cannot start: Refusing the settings file '%s': it holds %s, and '%s' is owned "
                              "by uid 0 (root) with mode 0%o" % (ini, held, ini, mode), err)
                self.assertIn("(chmod 600 '%s')" % ini, err)
                self.assertNotIn("mc-secret", err)

    def test_a_change_that_puts_a_secret_in_keeps_others_out(self):
        skip_unless_other_accounts(self, SYSTEM_PYTHON)
        svc = Ordanel(dir=self.dir, sharedsecret=None, localonly="true")
        self.addCleanup(svc.close, False)
        os.chmod(svc.ini, 0o644)
        readable = [SYSTEM_PYTHON, "-c", "open(__import__('sys').argv[1]).read()", svc.ini]
        self.assertEqual(subprocess.run(as_account(OTHER, *readable), capture_output=True).returncode, 0)
        a = svc.ask({"o_action": "modifyconfig", "ordanel/sharedsecret_mc": "new-mc-secret"})
        self.assertEqual((a.get("o_errorcode"), a.get("verbiage")), ("SUCCESS", "Configuration modified"), a)
        self.assertEqual(stat.S_IMODE(os.stat(svc.ini).st_mode) & 0o007, 0)
        self.assertNotEqual(subprocess.run(as_account(OTHER, *readable), capture_output=True).returncode, 0)
        # The next start takes it.
        svc.close(False)
        code, err = self.run_on(svc.ini)
        self.assertIsNone(code, err)

    def test_an_empty_value_for_a_set_secret_is_refused_with_the_way_to_clear_it(self):
        svc = Ordanel(dir=self.dir, localonly="true")
        self.addCleanup(svc.close, False)
        with open(svc.ini) as f:
            before = f.read()
        a = svc.ask({"o_action": "modifyconfig", "ordanel/sharedsecret": ""})
        self.assertNotEqual(a.get("o_errorcode"), "SUCCESS", a)
        self.assertEqual(a.get("verbiage"), "Setting 'ordanel/sharedsecret' cannot be cleared by a request: remove it "
                                            "from the settings file and restart", a)
        with open(svc.ini) as f:
            self.assertEqual(f.read(), before)


if __name__ == "__main__":
    main()
