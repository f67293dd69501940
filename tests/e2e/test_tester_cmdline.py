"""ordaneltester's command line: the exit codes and their texts, the list of
saved profiles, and a test plan without a log folder.  None of these opens a
window: the program is run with a Qt platform that does not exist, so one
that tried to open a window would die at once with another exit code."""
import os
import re
import resource
import subprocess
import tempfile
import unittest

BIN = os.path.join(os.environ.get("Q_BIN_DIR", "build/default/bin"), "ordaneltester")
WAIT = 60  # seconds; generous for sanitizer builds

BAD_LINE = "Use --help to get a list of valid options\n"

# The options in the order the help lists them: (short, long, value?).
OPTIONS = [
    ("u", "username", True), ("p", "password", True), ("l", "location", True), ("s", "sharedsecret", True),
    ("f", "flags", True), ("o", "action", True), ("c", "connectivity", True), ("a", "path", True),
    ("t", "type", True), (None, "idlemessage", True), ("k", "kvs", True), ("d", "logdir", True),
    ("n", "testplan", True), ("i", "profile", True), (None, "qadmin-username", True),
    (None, "qadmin-password", True), (None, "qadmin-location", True), (None, "qadmin-loglevel", True),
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

    def test_bad_command_lines_exit_2_naming_the_argument(self):
        # A refused user name also says what it must look like.
        why_user = "Error: the user name must be user:subuser\n"
        cases = [
            (["--bogus"], "--bogus", ""),
            (["-x"], "-x", ""),
            (["--location"], "--location", ""),
            (["-u", "clerk"], "-u clerk", why_user),
            (["--username=nocolon"], "--username=nocolon", why_user),
            (["-l", "localhost:8123", "plan.csv"], "plan.csv", ""),
            (["--list-profiles", "file.txt"], "file.txt", ""),
        ]
        for args, named, why in cases:
            self.assert_exit(args, 2, f"Unknown option or invalid option argument: {named}\n" + why + BAD_LINE)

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

    def test_test_plan_needs_a_log_folder(self):
        plan = os.path.join(self.tmp.name, "plan.csv")
        self.assert_exit(["--testplan", plan], 3, "Error: Test plan requires a log directory")
        self.assert_exit(["-n", plan, "-u", "a:b"], 3, "Error: Test plan requires a log directory")
        # With a log folder it goes on to open the window (which cannot open here).
        r = self.run_tester("--testplan", plan, "--logdir", self.tmp.name)
        self.assertNotIn(r.returncode, (0, 1, 2, 3))
        self.assertEqual(r.stdout, b"")


if __name__ == "__main__":
    unittest.main(verbosity=2)
