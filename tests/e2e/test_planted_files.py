"""Files and folders another account prepared before the service starts.

Another account of the machine (a numeric uid without an entry in the
password database, acting through setpriv) makes a log file, the database's
-wal and -shm, or the settings file first, in a folder it may write to, or
leaves one in a folder that was open before.  The real ordanel, run as root
and as an ordinary account, refuses to start, naming the folder (or file),
its owner and its mode; nothing planted is written to, and nothing of the
service lands where the other account can read it."""

import os
import shutil
import socket
import stat
import subprocess
import tempfile
import time
import unittest

from harness import BIN, as_account, free_port, main, seed_certificate, skip_unless_other_accounts

OTHER = 54331  # the account that plants
CLERK = 54332  # an ordinary account the service runs as
WAIT = 60  # seconds; generous for sanitizer builds


def state_of(path):
    st = os.lstat(path)
    data = None
    if stat.S_ISREG(st.st_mode):
        with open(path, "rb") as f:
            data = f.read()
    return st.st_uid, oct(st.st_mode), data


@unittest.skipUnless(os.path.exists(BIN), "ordanel is not built")
class PlantedFiles(unittest.TestCase):
    def setUp(self):
        skip_unless_other_accounts(self)
        self.base = tempfile.mkdtemp(prefix="ordanel_planted_")
        os.chmod(self.base, 0o755)  # the accounts reach their folders in it
        self.addCleanup(shutil.rmtree, self.base, True)
        # What the dialog of a service of an ordinary account makes for Qt.
        self.addCleanup(shutil.rmtree, "/tmp/ordanel-runtime-%d" % CLERK, True)

    def folder(self, rel, owner=0, mode=0o700):
        path = os.path.join(self.base, rel)
        os.mkdir(path)
        os.chown(path, owner, owner)
        os.chmod(path, mode)
        return path

    def plant(self, path, mode=0o666, fifo=False):
        """Another account makes path first."""
        if fifo:
            subprocess.run(as_account(OTHER, "mkfifo", "-m", "%o" % mode, path), check=True)
        else:
            subprocess.run(as_account(OTHER, "sh", "-c", 'umask 0; : > "$1"; chmod %o "$1"' % mode, "-", path),
                           check=True)
        return path

    def settings(self, folder, sections=None, owner=0, text=None):
        ini = os.path.join(folder, "ordanel.ini")
        if text is None:
            text = ("[payment_server]\nhost = 127.0.0.1\nport = 1\n\n[ordanel]\nport = %d\n"
                    "\n[logging]\nsystem = file\nlevel = CRIT|ERROR|WARN|INFO|CONN\n" % free_port())
            for name, values in (sections or {}).items():
                text += "\n[%s]\n" % name + "".join("%s = %s\n" % kv for kv in values.items())
        with open(ini, "w") as f:
            f.write(text)
        seed_certificate(folder)
        for name in ("ordanel.ini", "server.cert", "server.key"):
            os.chown(os.path.join(folder, name), owner, owner)
        return ini

    def start_refused(self, ini, uid=None):
        """Starts ordanel (as uid when given) on ini: it must refuse to start.
        Its output."""
        args = [BIN, "-c", ini]
        env = {k: v for k, v in os.environ.items() if k not in ("XDG_RUNTIME_DIR", "DISPLAY", "WAYLAND_DISPLAY")}
        env["QT_QPA_PLATFORM"] = "offscreen"
        if uid is not None:
            args = as_account(uid, *args)
            env["HOME"] = os.path.dirname(ini)
        else:
            # Root's dialog makes its runtime folder under TMPDIR: the test's.
            env["TMPDIR"] = self.base
        try:
            r = subprocess.run(args, cwd=self.base, env=env, capture_output=True, text=True, timeout=WAIT)
        except subprocess.TimeoutExpired:
            self.fail("ordanel neither started nor refused within %d s" % WAIT)
        self.assertEqual(r.returncode, 2, r.stdout + r.stderr)
        return r.stdout + r.stderr

    def test_log_and_database_files_another_account_made_first(self):
        rule = ": only root or this user may own it, and no one else may write to it"
        for uid in (None, CLERK):
            who = "root" if uid is None else "uid %d" % CLERK
            owner = 0 if uid is None else CLERK
            with self.subTest(service=who):
                home = self.folder("home-%s" % who.replace(" ", ""), owner)
                # Sticky and open to all, as /tmp (the README allowed it).
                sticky = self.folder("sticky-%d" % owner, 0, 0o1777)
                # Closed now, but open when the other account made its files.
                log_files = self.folder("logs-%d" % owner, owner, 0o1777)
                db_files = self.folder("data-%d" % owner, owner, 0o1777)
                planted = [
                    self.plant(os.path.join(sticky, "ordanel.log")),
                    self.plant(os.path.join(sticky, "ordanel.db-wal")),
                    self.plant(os.path.join(sticky, "ordanel.db-shm")),
                    self.plant(os.path.join(log_files, "ordanel.log")),
                    self.plant(os.path.join(db_files, "ordanel.db-wal")),
                    self.plant(os.path.join(db_files, "ordanel.db-shm")),
                ]
                os.chmod(log_files, 0o700)
                os.chmod(db_files, 0o700)
                before = {p: state_of(p) for p in planted}
                cases = [
                    ("log folder", {"logging": {"file_directory": sticky}},
                     "Refusing the folder for Ordanel log files: folder '%s' is owned by uid 0 (root) with "
                     "mode 1777%s" % (sticky, rule)),
                    ("database folder", {"db": {"connection": 'path="%s/ordanel.db"' % sticky}},
                     "Refusing the folder of the Ordanel database: folder '%s' is owned by uid 0 (root) with "
                     "mode 1777%s" % (sticky, rule)),
                    ("log file", {"logging": {"file_directory": log_files}},
                     "cannot open log file '%s/ordanel.log': '%s/ordanel.log' is owned by uid %d with mode 0666"
                     % (log_files, log_files, OTHER)),
                    ("database's WAL", {"db": {"connection": 'path="%s/ordanel.db"' % db_files}},
                     "'%s/ordanel.db-wal' is owned by uid %d with mode 0666: only this user may own it"
                     % (db_files, OTHER)),
                ]
                for case, sections, said in cases:
                    with self.subTest(case):
                        out = self.start_refused(self.settings(home, sections, owner), uid)
                        self.assertIn("Ordanel cannot start: ", out)
                        self.assertIn(said, out)
                        # Nothing written to what the other account made, and
                        # nothing of the service's beside it.
                        self.assertEqual({p: state_of(p) for p in planted}, before)
                        self.assertFalse(os.path.lexists(os.path.join(sticky, "ordanel.db")))
                        self.assertFalse(os.path.lexists(os.path.join(db_files, "ordanel.db")))

    def test_a_fifo_at_the_log_is_refused_at_once(self):
        # One of the service's own account (left from an earlier install):
        # nobody reads it, and the start must not wait for a reader.
        home = self.folder("home")
        os.mkdir(os.path.join(home, "logs"), 0o755)
        os.mkfifo(os.path.join(home, "logs", "ordanel.log"), 0o600)
        out = self.start_refused(self.settings(home))
        self.assertIn("Ordanel cannot start: Failed to create file logging system: cannot open log file '%s': "
                      "'%s' is not a regular file" % ((os.path.join(home, "logs", "ordanel.log"),) * 2), out)

    def test_settings_others_may_change_are_refused(self):
        rule = ": only root or this user may own it, and no one else may write to it"
        # The other account's own settings, pointing the payment server and
        # the master commands' secret its way.
        theirs = ("[payment_server]\nhost = 192.0.2.66\nport = 443\n\n[ordanel]\nport = %d\n"
                  "sharedsecret_mc = attacker\n" % free_port())
        open_one = self.folder("open", 0, 0o777)
        above = self.folder("open/below", 0, 0o700)
        clerk_group = self.folder("clerk-group", CLERK, 0o770)
        cases = [
            # (case, folder, settings owner, settings mode, service uid, what the refusal says)
            ("world-writable folder", self.folder("world", 0, 0o777), 0, 0o644, None,
             "folder '%s' is owned by uid 0 (root) with mode 0777" + rule),
            ("group-writable folder", self.folder("group", 0, 0o775), 0, 0o644, None,
             "folder '%s' is owned by uid 0 (root) with mode 0775" + rule),
            ("sticky folder", self.folder("sticky", 0, 0o1777), 0, 0o644, None,
             "folder '%s' is owned by uid 0 (root) with mode 1777" + rule),
            ("another account's folder", self.folder("others", OTHER, 0o755), 0, 0o644, None,
             "folder '%%s' is owned by uid %d with mode 0755%s" % (OTHER, rule)),
            ("a folder above others may write to", above, 0, 0o644, None,
             "folder '%s' on the way to '%%s' is owned by uid 0 (root) with mode 0777" % open_one),
            ("another account's file", self.folder("root-folder", 0, 0o755), OTHER, 0o644, None,
             "'%%s/ordanel.ini' is owned by uid %d with mode 0644%s" % (OTHER, rule)),
            ("a file others may write", self.folder("root-folder-2", 0, 0o755), 0, 0o666, None,
             "'%s/ordanel.ini' is owned by uid 0 (root) with mode 0666" + rule),
            ("an ordinary account's group-writable folder", clerk_group, CLERK, 0o600, CLERK,
             "folder '%%s' is owned by uid %d with mode 0770%s" % (CLERK, rule)),
        ]
        for case, folder, owner, mode, uid, said in cases:
            with self.subTest(case):
                ini = self.settings(folder, owner=owner)
                os.chmod(ini, mode)
                # Another account swaps the file where it can.
                if os.stat(folder).st_mode & 0o002 or os.stat(folder).st_uid == OTHER:
                    os.remove(ini)
                    subprocess.run(as_account(OTHER, "sh", "-c", 'printf "%%s" "$1" > "$2"; chmod %o "$2"' % mode,
                                              "-", theirs, ini), check=True)
                out = self.start_refused(ini, uid)
                self.assertIn("Ordanel cannot start: Refusing the settings file '%s': " % ini, out)
                self.assertIn(said.replace("%s", folder), out)
                self.assertFalse(os.path.exists(os.path.join(folder, "logs")), case)
                self.assertFalse(os.path.exists(os.path.join(folder, "data")), case)

    def test_a_folder_of_this_account_below_a_sticky_one_serves(self):
        # As a folder of one's own in /tmp: root's sticky folder above it
        # cannot have it renamed or replaced by another account.
        self.folder("sticky", 0, 0o1777)
        home = self.folder("sticky/clerk", CLERK, 0o700)
        ini = self.settings(home, owner=CLERK)
        with open(ini) as f:
            port = int(f.read().split("[ordanel]\nport = ")[1].split("\n")[0])
        env = {k: v for k, v in os.environ.items() if k not in ("XDG_RUNTIME_DIR", "DISPLAY", "WAYLAND_DISPLAY")}
        env.update(QT_QPA_PLATFORM="offscreen", HOME=home)
        out = open(os.path.join(self.base, "clerk.out"), "wb")
        self.addCleanup(out.close)
        proc = subprocess.Popen(as_account(CLERK, BIN, "-c", ini, "-s"), cwd=home, env=env, stdout=out,
                                stderr=subprocess.STDOUT)
        try:
            deadline = time.monotonic() + WAIT
            while True:
                self.assertIsNone(proc.poll(), "the service stopped")
                try:
                    socket.create_connection(("127.0.0.1", port), timeout=5).close()
                    break
                except OSError:
                    self.assertLess(time.monotonic(), deadline, "the service did not start listening")
                    time.sleep(0.1)
            for made in ("logs/ordanel.log", "data/ordanel.db"):
                st = os.stat(os.path.join(home, made))
                self.assertEqual((st.st_uid, st.st_mode & 0o027), (CLERK, 0), made)
        finally:
            proc.terminate()
            self.assertEqual(proc.wait(WAIT), 0)


if __name__ == "__main__":
    main()
