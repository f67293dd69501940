"""ordaneltester's command line: the exit codes and their texts, the list of
saved profiles, and a test plan without a log folder.  None of these opens a
window: the program is run with a Qt platform that does not exist, so one
that tried to open a window would die at once with another exit code.

And what another account of the machine sees of a running tester: neither
its secrets on its command line, nor its environment, nor its profiles."""
import os
import re
import resource
import shutil
import socket
import subprocess
import tempfile
import unittest

from harness import as_account, shared_keys, skip_unless_other_accounts

BIN = os.path.join(os.environ.get("Q_BIN_DIR", "build/default/bin"), "ordaneltester")
WAIT = 60  # seconds; generous for sanitizer builds

BAD_LINE = "Use --help to get a list of valid options\n"

# The options in the order the help lists them: (short, long, value?).
OPTIONS = [
    ("u", "username", True), ("p", "password", True), ("l", "location", True), (None, "cert", True),
    ("s", "sharedsecret", True),
    ("f", "flags", True), ("o", "action", True), ("c", "connectivity", True), ("a", "path", True),
    ("t", "type", True), (None, "idlemessage", True), ("k", "kvs", True), ("d", "logdir", True),
    ("n", "testplan", True), ("i", "profile", True), (None, "qadmin-username", True),
    (None, "qadmin-password", True), (None, "qadmin-location", True), (None, "qadmin-loglevel", True),
    (None, "qadmin-cert", True),
    (None, "list-profiles", False), ("h", "help", False),
]


class TesterCommandLine(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="tester-cmdline-")
        self.config = os.path.join(self.tmp.name, "config")
        os.mkdir(self.config)

    def tearDown(self):
        self.tmp.cleanup()

    def run_tester(self, *args):
        env = dict(os.environ, XDG_CONFIG_HOME=self.config, QT_QPA_PLATFORM="no-such-platform")
        env.pop("DISPLAY", None)
        # A program that tried to open a window aborts: no core file for it.
        return subprocess.run([BIN, *args], env=env, capture_output=True, timeout=WAIT, check=False,
                              preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_CORE, (0, 0)))

    def assert_exit(self, args, code, stdout=None):
        r = self.run_tester(*args)
        self.assertEqual(r.returncode, code, f"{args}: {r.stdout!r} {r.stderr!r}")
        if stdout is not None:
            self.assertEqual(r.stdout.decode(), stdout, args)
        return r

    def test_help_lists_every_option_in_order_and_exits_1(self):
        for args in (["--help"], ["-h"], ["--list-profiles", "--help"], ["-h", "--list-profiles"]):
            r = self.assert_exit(args, 1)
            lines = r.stdout.decode().split("\n")
            self.assertEqual(lines[0], f"Usage: {BIN} [OPTIONS]", args)
            listed = []
            for line in lines[1:]:
                m = re.match(r"\s+(?:-(\w), )?\s*--([a-z-]+)( VALUE)?\s+\S", line)
                if m:
                    listed.append((m.group(1), m.group(2), m.group(3) is not None))
            self.assertEqual(listed, OPTIONS, args)
        self.assertIn("Quorvan username including sub user", r.stdout.decode())
        self.assertIn("List saved profiles and exit", r.stdout.decode())
        # The environment the tester reads, each variable with the option it stands in for.
        tail = r.stdout.decode().split("\nEnvironment:\n", 1)
        self.assertEqual(len(tail), 2, r.stdout.decode())
        for var, option in (("ORDANELTESTER_PASSWORD", "--password"),
                            ("ORDANELTESTER_SHAREDSECRET", "--sharedsecret"),
                            ("ORDANELTESTER_QADMIN_PASSWORD", "--qadmin-password"),
                            ("XDG_CONFIG_HOME", "Ordanel Tester")):
            self.assertRegex(tail[1], r"(?m)^  %s +.*%s" % (var, re.escape(option)))

    def test_bad_command_lines_exit_2_naming_the_argument(self):
        # Two lines each, a user name without ':' too.
        cases = [
            (["--bogus"], "--bogus"),
            (["-x"], "-x"),
            (["--location"], "--location"),
            (["-u", "clerk"], "-u clerk"),
            (["--username=nocolon"], "--username=nocolon"),
            (["-l", "localhost:8123", "plan.csv"], "plan.csv"),
            (["--list-profiles", "file.txt"], "file.txt"),
        ]
        for args, named in cases:
            self.assert_exit(args, 2, f"Unknown option or invalid option argument: {named}\n" + BAD_LINE)

    def test_list_profiles(self):
        # No configuration folder for the tester yet: only the heading.
        self.assert_exit(["--list-profiles"], 0, "Profiles:\n")
        profiles = os.path.join(self.config, "Ordanel Tester", "profiles")
        os.makedirs(profiles)
        self.assert_exit(["--list-profiles"], 0, "Profiles:\n")
        for name in ("lane2.json", "Bench.json", "zoë.json", "alpha.json", "notes.txt", "Upper.JSON"):
            with open(os.path.join(profiles, name), "w", encoding="utf-8") as f:
                f.write("{}")
        os.mkdir(os.path.join(profiles, "folder.json"))
        # Sorted without regard to case; names as UTF-8; a user with a sub-user is accepted beside it.
        want = "Profiles:\n\t'alpha'\n\t'Bench'\n\t'lane2'\n\t'zoë'\n"
        self.assert_exit(["--list-profiles"], 0, want)
        self.assert_exit(["-u", "test_retail:public", "--list-profiles"], 0, want)

    def test_a_log_folder_is_made_or_refused(self):
        # The numbered log files need their folder: a missing one is made, one that cannot be is refused.
        made = os.path.join(self.tmp.name, "new", "logs")
        r = self.run_tester("--logdir", made)
        self.assertNotIn(r.returncode, (0, 1, 2, 3))
        self.assertTrue(os.path.isdir(made))
        blocker = os.path.join(self.tmp.name, "a-file")
        open(blocker, "w").close()
        bad = os.path.join(blocker, "logs")
        self.assert_exit(["-d", bad], 2, "Error: the log directory '%s' does not exist and cannot be created\n" % bad)

    def test_a_log_folder_others_may_write_or_own_is_refused(self):
        # Another account could plant links or files at the next log's name,
        # or read what it holds: such a folder is refused before any window.
        cases = [
            ("world", 0o777, None, "may be written by other accounts (mode 0777)"),
            ("sticky", 0o1777, None, "may be written by other accounts (mode 1777)"),
            ("group", 0o770, None, "may be written by other accounts (mode 0770)"),
            ("theirs", 0o700, OTHER, "belongs to uid %d, not to this user" % OTHER),
        ]
        for name, mode, owner, why in cases:
            with self.subTest(name):
                folder = os.path.join(self.tmp.name, name)
                os.mkdir(folder)
                os.chmod(folder, mode)
                if owner is not None:
                    os.chown(folder, owner, owner)
                r = self.assert_exit(["--logdir", folder], 2)
                self.assertTrue(r.stdout.decode().startswith("Error: the log directory '%s' %s" % (folder, why)),
                                r.stdout)
        # A folder of its own that only it may write goes on to the window.
        own = os.path.join(self.tmp.name, "own")
        os.mkdir(own, 0o755)
        self.assertNotIn(self.run_tester("--logdir", own).returncode, (0, 1, 2, 3))

    def test_test_plan_needs_a_log_folder(self):
        plan = os.path.join(self.tmp.name, "plan.csv")
        self.assert_exit(["--testplan", plan], 3, "Error: Test plan requires a log directory\n")
        self.assert_exit(["-n", plan, "-u", "a:b"], 3, "Error: Test plan requires a log directory\n")
        # With a log folder it goes on to open the window (which cannot open here).
        r = self.run_tester("--testplan", plan, "--logdir", self.tmp.name)
        self.assertNotIn(r.returncode, (0, 1, 2, 3))
        self.assertEqual(r.stdout, b"")


OTHER = 54321


class TesterSecrets(unittest.TestCase):
    """A real tester, its window offscreen, seen up once its first device
    refresh connects to a listener of the test's (the window is made, and
    the command line read, by then)."""

    def setUp(self):
        # Open to the other account, so that only the tester's own modes keep it out.
        self.base = tempfile.mkdtemp(prefix="tester-secrets-")
        self.addCleanup(shutil.rmtree, self.base, True)
        os.chmod(self.base, 0o755)
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.addCleanup(self.listener.close)
        self.listener.settimeout(WAIT)
        self.location = "127.0.0.1:%d" % self.listener.getsockname()[1]

    def start(self, *args, env=None):
        env = dict(os.environ, XDG_CONFIG_HOME=self.base, QT_QPA_PLATFORM="offscreen", **(env or {}))
        # Any certificate: the listener takes the connection and never answers its handshake.
        proc = subprocess.Popen([BIN, "--location", self.location, "--cert", shared_keys()[0], *args], env=env,
                                stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)

        def stop():
            proc.kill()
            proc.wait()
        self.addCleanup(stop)
        conn, _ = self.listener.accept()
        conn.close()
        return proc

    def read_as_other(self, path):
        """What the other account reads at path (None when it may not)."""
        r = subprocess.run(as_account(OTHER, "cat", path), capture_output=True, timeout=WAIT)
        return r.stdout if r.returncode == 0 else None

    def test_command_line_shows_no_secret(self):
        skip_unless_other_accounts(self, "cat")
        secrets = [b"pw-Secret1", b"ss-Secret2", b"qa-Secret3"]
        proc = self.start("-u", "clerk:main", "-p", "pw-Secret1", "-sss-Secret2",
                          "--qadmin-password=qa-Secret3", "--qadmin-username", "qadmin")
        def read_own(path):
            with open(path, "rb") as f:
                return f.read()
        for reader, read in (("root", read_own), ("another account", self.read_as_other)):
            cmdline = read("/proc/%d/cmdline" % proc.pid)
            self.assertIsNotNone(cmdline, reader)
            args = cmdline.split(b"\0")
            # The other options stay as given.
            self.assertIn(b"clerk:main", args, reader)
            self.assertIn(self.location.encode(), args, reader)
            for secret in secrets:
                self.assertNotIn(secret, cmdline, reader)
        ps = subprocess.run(as_account(OTHER, "ps", "-o", "args=", "-p", str(proc.pid)), capture_output=True,
                            timeout=WAIT)
        self.assertIn(b"clerk:main", ps.stdout)
        for secret in secrets:
            self.assertNotIn(secret, ps.stdout)

    def test_environment_and_profiles_are_closed_to_others(self):
        skip_unless_other_accounts(self, "cat")
        # A profile an earlier save left open to every account.
        profiles = os.path.join(self.base, "Ordanel Tester", "profiles")
        os.makedirs(profiles, 0o755)
        os.chmod(os.path.dirname(profiles), 0o755)
        os.chmod(profiles, 0o755)
        profile = os.path.join(profiles, "lane.json")
        with open(profile, "w") as f:
            f.write('{"quorvan": {"password": "pw-Secret1"}, "ordanel": {"sharedsecret": "ss-Secret2"}}\n')
        os.chmod(profile, 0o644)
        self.assertIn(b"pw-Secret1", self.read_as_other(profile))

        # The profile names no connectivity: the command line's asks for the device list.
        proc = self.start("--profile", "lane", "-c", "Serial", env={"ORDANELTESTER_SHAREDSECRET": "ss-Secret4"})
        self.assertIsNone(self.read_as_other(profile))
        self.assertEqual(os.stat(profiles).st_mode & 0o7777, 0o700)
        self.assertIsNone(self.read_as_other("/proc/%d/environ" % proc.pid))
        self.assertNotIn(b"Secret", self.read_as_other("/proc/%d/cmdline" % proc.pid))


if __name__ == "__main__":
    unittest.main(verbosity=2)
