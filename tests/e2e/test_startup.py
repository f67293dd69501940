"""ordanel starts and stops: command line, settings file, single instance, signals.

Runs the real program on a headless machine (no display, no QT_QPA_PLATFORM:
the program picks the offscreen platform itself).  An instance counts as
running once it holds its single-instance lock, a file locked with flock in a
folder its account alone may write (/run for root), which this test probes
the same way.  Other accounts are numeric user ids the machine has no entry
for, taken through setpriv.
"""
import os
import pwd
import random
import re
import signal
import shutil
import socket
import stat
import subprocess
import sys
import tempfile
import time
import unittest

from harness import as_account, claim_number, free_port, skip_unless_other_accounts

BIN = os.path.join(os.environ.get("Q_BIN_DIR", "build/default/bin"), "ordanel")
WAIT = 30  # seconds; generous for sanitizer builds


def free_ports(n):
    ports = []
    while len(ports) < n:
        p = free_port()
        if p not in ports:
            ports.append(p)
    return ports


def lock_path(folder, ports):
    return os.path.join(folder, "Ordanel" + "".join("-%d" % p for p in ports) + ".lock")


def lock_held(ports, folder):
    """Whether a process holds the single-instance lock of these ports in
    folder, read from the kernel's lock table: taking the lock to find out,
    even for an instant, would make a service starting at that instant find
    it held."""
    path = lock_path(folder, ports)
    try:
        st = os.stat(path)
    except FileNotFoundError:
        return False
    # "1: FLOCK  ADVISORY  WRITE 1234 fe:00:5678 0 EOF"; a waiter's line has "->".
    with open("/proc/locks") as f:
        for line in f:
            parts = line.split()
            if len(parts) < 6 or parts[1] != "FLOCK":
                continue
            major, minor, inode = parts[5].split(":")
            if int(inode) == st.st_ino and os.makedev(int(major, 16), int(minor, 16)) == st.st_dev:
                return True
    return False


def free_uids(n):
    """n numeric user ids no account of the machine has, and no other run of
    this suite uses: the tests act as other accounts through setpriv and
    leave the machine's accounts alone."""
    uids = []
    for uid in random.sample(range(61000, 65000), 4000):
        if os.path.lexists("/run/user/%d" % uid) or os.path.lexists("/tmp/ordanel-runtime-%d" % uid):
            continue
        try:
            pwd.getpwuid(uid)
            continue
        except KeyError:
            pass
        # Held as the harness holds its ports, in the file every run of the
        # suites on the machine shares: two runs at once never act as the
        # same id.
        if claim_number(uid):
            uids.append(uid)
            if len(uids) == n:
                return uids
    raise RuntimeError("no free user ids")


def account_lock_dir(uid, settings_dir):
    """Where a service of this account keeps its lock, whatever its
    environment: /run for root; else /run/user/<uid> when that is the
    account's own, else its home's state folder, else its settings folder."""
    if uid == 0:
        return "/run"
    try:
        st = os.lstat("/run/user/%d" % uid)
        if stat.S_ISDIR(st.st_mode) and st.st_uid == uid and not st.st_mode & 0o022:
            return "/run/user/%d" % uid
    except FileNotFoundError:
        pass
    try:
        home = pwd.getpwuid(uid).pw_dir
        if os.path.isdir(home) and os.stat(home).st_uid == uid:
            return os.path.join(home, ".local", "state", "ordanel")
    except KeyError:
        pass
    return settings_dir


def listening(port):
    """Whether something listens on the loopback port."""
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) == 0


def remove_any(path):
    """Removes what stands at path, a folder with its files included."""
    if os.path.isdir(path) and not os.path.islink(path):
        shutil.rmtree(path)
    elif os.path.lexists(path):
        os.remove(path)


class Startup(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="ordanel_e2e_")
        self.dir = self.tmp.name
        runtime = os.path.join(self.dir, "runtime")
        os.mkdir(runtime, 0o700)
        self.lock_dir = account_lock_dir(os.geteuid(), self.dir)
        self.env = {k: v for k, v in os.environ.items()
                    if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM")}
        self.env["XDG_CONFIG_HOME"] = os.path.join(self.dir, "config")
        self.env["XDG_RUNTIME_DIR"] = runtime
        self.procs = []

    def tearDown(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
                p.wait()
        if self.failed():
            self.keep_folder()
        self.tmp.cleanup()

    def failed(self):
        """Whether this test or one of its subtests has failed so far."""
        result = getattr(getattr(self, "_outcome", None), "result", None)
        return result is not None and any(t is self or getattr(t, "test_case", None) is self
                                          for t, _ in result.failures + result.errors)

    def keep_folder(self):
        """Copies the test's folder (settings, service logs) to a folder of
        this run under the build tree, which later runs leave alone."""
        dest = os.path.join(os.path.dirname(os.path.abspath(BIN)), os.pardir, "e2e-failed", "test_startup",
                            "%s-%d" % (time.strftime("%Y%m%d-%H%M%S"), os.getpid()), self._testMethodName)
        try:
            shutil.copytree(self.dir, dest, symlinks=True, ignore_dangling_symlinks=True)
            print("\nkept %s" % os.path.normpath(dest), file=sys.stderr)
        except (OSError, shutil.Error) as e:
            print("\ncould not keep %s: %s" % (self.dir, e), file=sys.stderr)

    def write_ini(self, text, rel="ordanel.ini"):
        path = os.path.join(self.dir, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)
        return path

    def good_ini(self, ports, rel="ordanel.ini"):
        return self.write_ini("; test settings\n[payment_server]\nhost = 127.0.0.1\nport = 443\n"
                              "[ordanel]\nport = %s\n" % ", ".join(map(str, ports)), rel)

    def command(self, args, uid):
        return as_account(uid, BIN, *args) if uid is not None else [BIN, *args]

    def run_to_end(self, *args, uid=None, env=None):
        return subprocess.run(self.command(args, uid), env=env or self.env, capture_output=True, text=True,
                              timeout=WAIT)

    def start(self, ports, *args, uid=None, env=None, lock_dir=None, up=None):
        """Starts ordanel (as the account uid when given) and returns once it
        holds its lock (in lock_dir when given), or once up() says so."""
        p = subprocess.Popen(self.command(args, uid), env=env or self.env, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
        self.procs.append(p)
        up = up or (lambda: lock_held(ports, lock_dir or self.lock_dir))
        deadline = time.monotonic() + WAIT
        while not up():
            if p.poll() is not None:
                out, err = p.communicate()
                self.fail("ordanel ended with %d before it was up:\n%s%s" % (p.returncode, out, err))
            if time.monotonic() > deadline:
                self.fail("ordanel did not take its lock within %d s" % WAIT)
            time.sleep(0.05)
        return p

    def stop(self, p, sig=signal.SIGTERM):
        p.send_signal(sig)
        out, err = p.communicate(timeout=WAIT)
        self.assertEqual(p.returncode, 0, out + err)
        return out, err

    def other_accounts(self, n):
        """n numeric ids of accounts the machine does not have, to act as."""
        skip_unless_other_accounts(self)
        uids = free_uids(n)
        for uid in uids:
            # The folder the dialog of a service of that account makes for Qt.
            self.addCleanup(remove_any, "/tmp/ordanel-runtime-%d" % uid)
        return uids

    def account_folder(self, uid, name):
        """A folder of the account uid, 0700, inside the test's folder."""
        os.chmod(self.dir, 0o711)
        path = os.path.join(self.dir, name)
        os.mkdir(path, 0o700)
        os.chown(path, uid, uid)
        return path

    def account_env(self, runtime=None, home=None):
        """The service's environment without a login session: no
        XDG_RUNTIME_DIR unless given, HOME only as given."""
        env = {k: v for k, v in self.env.items() if k not in ("XDG_RUNTIME_DIR", "HOME", "XDG_CONFIG_HOME")}
        if runtime:
            env["XDG_RUNTIME_DIR"] = runtime
        if home:
            env["HOME"] = home
        return env

    def log_text(self, logdir):
        with open(os.path.join(logdir, "logs", "ordanel.log")) as f:
            return f.read()

    def test_bad_option_prints_usage_and_exits_1(self):
        # Standard error names what was refused; the usage follows on
        # standard output.
        cases = [
            (("--bogus",), "unknown option '--bogus'"),
            (("-c",), "option '-c' needs a value"),
            (("-s", "stray.ini"), "argument 'stray.ini' refused"),
        ]
        for args, why in cases:
            with self.subTest(args=args):
                r = self.run_to_end(*args)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertEqual(r.stderr, "ordanel: %s\n" % why)
                self.assertTrue(r.stdout.startswith("USAGE %s [options]\n\nOPTIONS:\n" % BIN), r.stdout)
                for text in ("-p, --port VALUE", "-c, --config VALUE", "-s, --silent-startup", "Port override"):
                    self.assertIn(text, r.stdout)

    def test_missing_settings_file_exits_2(self):
        path = os.path.join(self.dir, "nowhere", "ordanel.ini")
        r = self.run_to_end("-c", path)
        self.assertEqual(r.returncode, 2, r.stdout + r.stderr)
        self.assertIn("Ordanel cannot start: Couldn't load INI file from '%s': does not exist. Please copy "
                      "ordanel.ini to this path and restart Ordanel.\n" % path, r.stderr)
        # Silent start-up says nothing.
        r = self.run_to_end("-s", "-c", path)
        self.assertEqual(r.returncode, 2)
        self.assertNotIn("cannot start", r.stderr)
        # No file anywhere: the message names the user configuration folder.
        r = self.run_to_end()
        self.assertEqual(r.returncode, 2)
        self.assertIn("Couldn't load INI file from '%s': does not exist."
                      % os.path.join(self.dir, "config", "Ordanel", "ordanel.ini"), r.stderr)

    def test_one_instance_per_port_list_and_sigterm_stops_cleanly(self):
        ports = free_ports(3)
        ini = self.good_ini(ports[:2])
        first = self.start(ports[:2], "-c", ini)

        second = self.run_to_end("-c", ini)
        self.assertEqual(second.returncode, 2, second.stderr)
        self.assertIn("Ordanel cannot start: Another instance of the Ordanel is already running on the "
                      "configured ports\n", second.stderr)

        other = self.start(ports[2:], "-c", ini, "-p", str(ports[2]))
        self.assertIsNone(first.poll())
        self.stop(other, signal.SIGINT)
        self.stop(first)

        log = self.log_text(self.dir)
        self.assertIn("INIT FAILED: Cannot start: Another instance of the Ordanel is already running", log)
        self.assertEqual(log.count("DEINIT Ordanel is exiting ..."), 2, log)
        # The lock went with the process: the same ports start again.
        again = self.start(ports[:2], "-c", ini)
        self.stop(again)

    def test_settings_found_in_the_user_folder(self):
        ports = free_ports(1)
        self.good_ini(ports, rel="config/Ordanel/ordanel.ini")
        p = self.start(ports)
        self.stop(p)
        log = self.log_text(os.path.join(self.dir, "config", "Ordanel"))
        self.assertIn("INIT: Using ini: '%s'" % os.path.join(self.dir, "config", "Ordanel", "ordanel.ini"), log)
        self.assertIn("DEINIT Ordanel is exiting ...", log)

    def test_unparsable_settings_start_with_port_override(self):
        ports = free_ports(1)
        ini = self.write_ini("[payment_server\nhost = nowhere\n")
        p = self.start(ports, "-c", ini, "-p", str(ports[0]))
        _, err = self.stop(p)
        log = self.log_text(self.dir)
        self.assertIn("CONFIG ERROR: Could not parse ordanel config file at '%s'" % ini, log)
        # A file that did not parse asked for no public port and named no server: the log says neither.
        self.assertNotIn("Listen publicly enabled", log)
        self.assertNotIn("Using payment server: ':'", log)
        self.assertIn("INIT: Using payment server: none (payment_server/host is empty)", log)
        # Said where whoever started it looks: it runs, but takes no work.
        self.assertIn("Ordanel: settings error: Could not parse ordanel config file at '%s': line 1: section header "
                      "without ']'. Ordanel runs but answers every request but version and shutdown with "
                      "INI_CANNOT_PARSE and this message, and version with o_state=settings_error: correct '%s' and "
                      "restart Ordanel.\n" % (ini, ini), err)

        r = self.run_to_end("-c", ini)
        self.assertEqual(r.returncode, 2)
        self.assertIn("Ordanel cannot start: Could not parse ordanel config file at '%s': line 1: section "
                      "header without ']'\n" % ini, r.stderr)

    def test_unreadable_settings_files_say_why(self):
        # Each refused file names its reason, and nothing follows from it.
        big = "[ordanel]\n" + ("; " + "x" * 1000 + "\n") * 4300
        cases = [
            ("big.ini", big, "the file is larger than 4194304 bytes"),
            ("long.ini", "[ordanel]\nport = 1\nkey = " + "x" * 70000 + "\n", "line 3: longer than 65536 bytes"),
            ("nul.ini", "[ordanel]\nport = 1\nkey = a\0b\n", "line 3: holds a NUL byte"),
            ("dir.ini", None, "it is a directory"),
        ]
        for name, text, reason in cases:
            with self.subTest(name):
                if text is None:
                    path = os.path.join(self.dir, name)
                    os.mkdir(path)
                else:
                    path = self.write_ini(text, name)
                r = self.run_to_end("-c", path)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn("Ordanel cannot start: Could not parse ordanel config file at '%s': %s\n"
                              % (path, reason), r.stderr)
                self.assertNotIn("no request port", r.stderr)

    def test_keys_given_twice_take_the_last_and_are_logged(self):
        ports = free_ports(2)
        ini = self.write_ini("[payment_server]\nhost = 127.0.0.1\nport = 443\n[ordanel]\nport = %d\n"
                             "PORT = %d\n[payment_server]\nport = 444\n" % (ports[0], ports[1]))
        p = self.start(ports[1:], "-c", ini)
        self.stop(p)
        log = self.log_text(self.dir)
        for key in ("ordanel/port", "payment_server/port"):
            self.assertIn("WARN [SYS]: CONFIG WARNING: '%s' is given more than once in '%s': the last one "
                          "counts" % (key, ini), log)
        self.assertNotIn("'payment_server/host' is given", log)

    def test_a_clean_stop_leaves_no_lock_file_and_a_stale_one_blocks_nothing(self):
        ports = free_ports(1)
        ini = self.good_ini(ports)
        lock = lock_path(self.lock_dir, ports)
        self.stop(self.start(ports, "-c", ini))
        self.assertFalse(os.path.exists(lock))
        # A crash leaves the file; the next start takes it over.
        p = self.start(ports, "-c", ini)
        p.kill()
        p.wait()
        self.assertTrue(os.path.exists(lock))
        self.stop(self.start(ports, "-c", ini))
        self.assertFalse(os.path.exists(lock))

    def test_a_stopped_service_leaves_no_runtime_folder(self):
        # Outside a login session the operator dialog's runtime folder is made
        # in TMPDIR; the stop takes it away again.
        ports = free_ports(1)
        ini = self.good_ini(ports)
        tmp = os.path.join(self.dir, "tmp")
        os.mkdir(tmp, 0o700)
        env = {k: v for k, v in self.env.items() if k != "XDG_RUNTIME_DIR"}
        env["TMPDIR"] = tmp
        p = self.start(ports, "-c", ini, env=env)
        self.assertEqual(os.listdir(tmp), ["ordanel-runtime-%d" % os.geteuid()])
        self.stop(p)
        self.assertEqual(os.listdir(tmp), [])

    def test_the_runtime_folder_stays_while_another_service_of_the_user_runs(self):
        # Two services of one account share its runtime folder: the stop of
        # either leaves it to the other.  The one that made it takes it away
        # when it is the last; the other never removes what it did not make.
        tmp = os.path.join(self.dir, "tmp")
        os.mkdir(tmp, 0o700)
        env = {k: v for k, v in self.env.items() if k != "XDG_RUNTIME_DIR"}
        env["TMPDIR"] = tmp
        runtime = os.path.join(tmp, "ordanel-runtime-%d" % os.geteuid())
        ports_a, ports_b = free_ports(1), free_ports(1)
        ini_a = self.good_ini(ports_a, rel="a/ordanel.ini")
        ini_b = self.good_ini(ports_b, rel="b/ordanel.ini")
        for first, second in (("made", "took"), ("took", "made")):
            with self.subTest(stopped_first=first):
                a = self.start(ports_a, "-c", ini_a, env=env)
                b = self.start(ports_b, "-c", ini_b, env=env)
                procs = {"made": a, "took": b}
                self.stop(procs[first])
                self.assertTrue(os.path.isdir(runtime), "the %s service's stop removed it" % first)
                self.stop(procs[second])
                if second == "made":
                    self.assertEqual(os.listdir(tmp), [])
                else:
                    self.assertEqual(os.listdir(runtime), [])
                    os.rmdir(runtime)

    def test_another_account_cannot_keep_an_ordinary_account_from_starting(self):
        # An account with no login session (no XDG_RUNTIME_DIR, no
        # /run/user/<uid>) and no home: whatever another account makes in
        # /tmp under the names a service of it might use, it starts.
        uid, other = self.other_accounts(2)
        folder = self.account_folder(uid, "account")
        ports = free_ports(1)
        ini = self.good_ini(ports, rel="account/ordanel.ini")
        os.chown(ini, uid, uid)
        runtime = "/tmp/ordanel-runtime-%d" % uid
        elsewhere = self.account_folder(other, "elsewhere")
        plants = [
            # what the other account makes, and whether it then holds the lock file in it
            ("a folder", ["mkdir", "-m", "777", runtime], True),
            ("a file", ["touch", runtime], False),
            ("a link to a folder of its own", ["ln", "-s", elsewhere, runtime], True),
        ]
        for kind, plant, holds in plants:
            with self.subTest(kind):
                subprocess.run(as_account(other, *plant), check=True)
                self.addCleanup(remove_any, runtime)
                holder = None
                if holds:
                    holder = subprocess.Popen(as_account(other, "flock", "--nonblock", lock_path(runtime, ports),
                                                         "cat"),
                                              stdin=subprocess.PIPE)
                    self.procs.append(holder)
                    deadline = time.monotonic() + WAIT
                    while not lock_held(ports, runtime):
                        self.assertIsNone(holder.poll(), "the other account could not hold the lock file")
                        self.assertLess(time.monotonic(), deadline)
                        time.sleep(0.05)
                p = self.start(ports, "-c", ini, "-p", str(ports[0]), uid=uid, env=self.account_env(),
                               lock_dir=account_lock_dir(uid, folder))
                self.stop(p)
                if holder:
                    holder.stdin.close()
                    holder.wait(timeout=WAIT)
                remove_any(runtime)

    def test_the_lock_does_not_move_with_the_environment(self):
        # A second start of one account on the same ports, given another
        # XDG_RUNTIME_DIR and HOME, meets the first one's lock.
        uid, = self.other_accounts(1)
        for who in (0, uid):
            with self.subTest(uid=who):
                folder = self.account_folder(who, "account-%d" % who)
                ports = free_ports(1)
                ini = self.good_ini(ports, rel="account-%d/ordanel.ini" % who)
                os.chown(ini, who, who)
                places = [self.account_folder(who, "%s-%d-%d" % (n, who, i)) for i in (1, 2)
                          for n in ("runtime", "home")]
                # Up when its port answers: where its lock is, is what is tested.
                first = self.start(ports, "-c", ini, uid=who, env=self.account_env(*places[:2]),
                                   up=lambda: listening(ports[0]))
                second = self.run_to_end("-c", ini, uid=who, env=self.account_env(*places[2:]))
                self.assertEqual(second.returncode, 2, second.stderr)
                self.assertIn("Ordanel cannot start: Another instance of the Ordanel is already running on the "
                              "configured ports\n", second.stderr)
                self.assertTrue(lock_held(ports, account_lock_dir(who, folder)))
                self.stop(first)

    def test_a_folder_others_may_write_is_refused_with_its_owner_and_mode(self):
        # An account without a home keeps its lock beside its settings file:
        # not when others may write there too.
        uid, = self.other_accounts(1)
        folder = self.account_folder(uid, "account")
        os.chmod(folder, 0o777)
        ports = free_ports(1)
        ini = self.good_ini(ports, rel="account/ordanel.ini")
        r = self.run_to_end("-c", ini, uid=uid, env=self.account_env())
        self.assertEqual(r.returncode, 2, r.stdout + r.stderr)
        self.assertIn("Ordanel cannot start: Refusing the settings file '%s': folder '%s' is owned by uid %d with "
                      "mode 0777: only root or this user may own it, and no one else may write to it\n"
                      % (ini, folder, uid), r.stderr)
        self.assertFalse(os.path.exists(lock_path(folder, ports)))

    def test_links_planted_beside_the_settings_file_are_not_followed(self):
        # The service of root is given settings where another account may
        # write; that account plants links where the service makes or reads
        # its certificate, key and their lock.  The folder is refused before
        # anything in it is used: nothing outside it is made, written or
        # chmodded, and no planted pair is taken.
        other, = self.other_accounts(1)
        victims = os.path.join(self.dir, "root-only")
        os.mkdir(victims, 0o700)
        theirs = self.account_folder(other, "theirs")
        subprocess.run(as_account(other, "openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                              "-subj", "/CN=localhost", "-keyout", os.path.join(theirs, "k.pem"), "-out",
                              os.path.join(theirs, "c.pem")), check=True, capture_output=True)
        refused = ("Ordanel cannot start: Refusing the settings file '{dir}/ordanel.ini': folder '{dir}' is owned "
                   "by uid 0 (root) with mode 0777")
        cases = [
            # planted name -> target, and what the start says
            ({"server.lock": "made"}, refused),
            ({"server.cert.tmp": "victim", "server.key.tmp": "victim"}, refused),
            ({"server.cert": os.path.join(theirs, "c.pem"), "server.key": os.path.join(theirs, "k.pem")}, refused),
        ]
        for i, (links, said) in enumerate(cases):
            with self.subTest(links=sorted(links)):
                victim = os.path.join(victims, "victim")
                with open(victim, "w") as f:
                    f.write("root's own\n")
                os.chmod(victim, 0o600)
                folder = os.path.join(self.dir, "shared-%d" % i)
                os.mkdir(folder)
                os.chmod(folder, 0o777)  # others may write, as a careless install leaves it
                ports = free_ports(1)
                ini = self.good_ini(ports, rel="shared-%d/ordanel.ini" % i)
                for name, target in links.items():
                    subprocess.run(as_account(other, "ln", "-s", os.path.join(victims, target),
                                          os.path.join(folder, name)), check=True)
                r = self.run_to_end("-c", ini)
                self.assertEqual(r.returncode, 2, r.stdout + r.stderr)
                self.assertIn(said.format(dir=folder), r.stderr)
                for name in links:
                    self.assertTrue(os.path.islink(os.path.join(folder, name)), name)
                self.assertEqual(sorted(os.listdir(victims)), ["victim"])
                with open(victim) as f:
                    self.assertEqual(f.read(), "root's own\n")
                self.assertEqual(stat.S_IMODE(os.stat(victim).st_mode), 0o600)

    def test_service_log_has_init_and_deinit_lines(self):
        ports = free_ports(1)
        ini = self.write_ini("[payment_server]\nhost = ps.example.com\nport = 8443\n"
                             "[ordanel]\nport = %d\nnodeid = 3\nevent_loop = single\n" % ports[0])
        p = self.start(ports, "-c", ini)
        self.stop(p)
        log = self.log_text(self.dir)
        # Every line carries its tag and the id type; the INIT lines come first, in this order, and
        # show what the settings file says.
        want = ["INIT: Ordanel version 9.19.0 BUILD 72890 (",
                "INIT: Startup time ",
                "INIT: Using ini: '%s'" % ini,
                "INIT: Startup PID %d" % p.pid,
                "INIT: Using payment server: 'ps.example.com:8443'",
                "INIT: Node ID: '3'",
                "INIT: Event loop: 'single'"]
        lines = log.splitlines()
        self.assertGreaterEqual(len(lines), len(want) + 1, log)
        for line, text in zip(lines, want):
            self.assertRegex(line, r"^\S+ \S+ INFO \[SYS\]: " + re.escape(text), log)
        # Only the modules torn down after it (the database's disconnect) may log after the exit line.
        tail = [l for l in lines if " [DB_CONN ID " not in l]
        self.assertRegex(tail[-1], r" INFO \[SYS\]: DEINIT Ordanel is exiting \.\.\.$", log)
        self.assertNotIn("CONFIG ERROR", log)

    def test_bad_allow_list_entries_are_logged_and_skipped(self):
        ports = free_ports(1)
        ini = self.write_ini("[payment_server]\nhost = 127.0.0.1\nport = 443\n[ordanel]\nport = %d\n"
                             "[blacklist]\nwhitelist = 192.0.2.7\n"
                             "[deny_list]\nunauthenticated_allowlist = 10.0.0.0/8, bogus, 10.1.0.0/99\n"
                             "master_command_allowlist =\n" % ports[0])
        p = self.start(ports, "-c", ini)
        self.stop(p)
        log = self.log_text(self.dir)
        for text in ("INFO [NONE]: Loaded allow list (deny_list.unauthenticated_allowlist) entry '10.0.0.0/8'",
                     "WARN [NONE]: Failed to read whitelist (deny_list.unauthenticated_allowlist) entry 'bogus': "
                     "Failed to bin convert",
                     "WARN [NONE]: Failed to read whitelist (deny_list.unauthenticated_allowlist) entry "
                     "'10.1.0.0/99': Numeric mask is invalid",
                     # The old section and key name reach the ban allow list.
                     "INFO [NONE]: Loaded allow list (deny_list.allowlist) entry '192.0.2.7'"):
            self.assertIn(text, log)
        # An empty list stays empty; the private ranges are only the default of an absent one.
        self.assertNotIn("(deny_list.master_command_allowlist)", log)
        self.assertNotIn("(deny_list.allowlist) entry '10.0.0.0/8'", log)

    def test_device_server_setting_errors_stop_startup(self):
        port, ds_port = free_ports(2)
        cases = [
            ("ipserver = 8001", "Failed to start Device Server: server config invalid (device_server/ipserver = "
             "'8001': entries of a device type, ':' and a port, separated by ';')"),
            # The plain listener starts; the TLS setting after it fails.
            ("ipserver = ingenico_rba:%d\nsslserver_standalone = ingenico_upp:8002" % ds_port,
             "Failed to start TLS Device Server: key or cert not configured (device_server/ssl_key, "
             "device_server/ssl_cert)"),
            ("sslserver = ingenico_rba:8003\nssl_key = 8003:/k.pem\nssl_cert = /c.pem",
             "Failed to start TLS Device Server: key or cert port specific config count mismatch "
             "(device_server/ssl_key, device_server/ssl_cert)"),
            ("ipserver = rba:8001", "Failed to start IP Device Server: UNKNOWN does not support IP Client connections "
             "(device_server/ipserver, entry rba:8001)"),
        ]
        for setting, msg in cases:
            with self.subTest(setting=setting):
                ini = self.write_ini("[payment_server]\nhost = 127.0.0.1\nport = 443\n[ordanel]\nport = %d\n"
                                     "[device_server]\n%s\n" % (port, setting))
                r = self.run_to_end("-c", ini)
                self.assertEqual(r.returncode, 2, r.stdout + r.stderr)
                self.assertIn("Ordanel cannot start: %s\n" % msg, r.stderr)
                log = self.log_text(self.dir)
                self.assertRegex(log, r"CRIT \[SYS\]: INIT FAILED: Cannot start: " + re.escape(msg) + "\n")
                self.assertFalse(lock_held([port], self.lock_dir))
                os.remove(os.path.join(self.dir, "logs", "ordanel.log"))

    def test_port_held_by_another_program_on_ipv4_exits_2(self):
        # Local only (no shared secret): the service would take ::1 alone and
        # leave IPv4 point-of-sale clients to whatever holds 127.0.0.1.
        port = free_port()
        with socket.socket() as other:
            other.bind(("127.0.0.1", port))
            other.listen()
            r = self.run_to_end("-c", self.good_ini([port]))
        self.assertEqual(r.returncode, 2, r.stdout + r.stderr)
        self.assertIn("Ordanel cannot start: Failed to bind to network on port %d: cannot listen on 127.0.0.1 "
                      "port %d: Address already in use\n" % (port, port), r.stderr)
        self.assertFalse(lock_held([port], self.lock_dir))

    def test_invalid_port_list_exits_2(self):
        ini = self.good_ini([9000])
        r = self.run_to_end("-c", ini, "-p", "9000,0")
        self.assertEqual(r.returncode, 2)
        self.assertIn("Ordanel cannot start: Ordanel port (9000,0) is invalid: -p/--port (which overrides "
                      "ordanel/port) takes the request ports, each from 1 to 65535, separated by commas, such as "
                      "8443,8444\n", r.stderr)

    # The settings file shipped at the top of the tree.
    SAMPLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir, "ordanel.ini")

    def sample(self, fill=None, **lines):
        """The shipped ordanel.ini in the test's folder: as shipped, or with
        fill (the request port) filled in as its header says (the payment
        server's host and port, the request port); lines replace the lines
        that are their keys."""
        with open(self.SAMPLE) as f:
            text = f.read()
        if fill is not None:
            lines.update({";host = payments.example.com": "host = 127.0.0.1", ";port = 443": "port = 443",
                          ";port = 8443": "port = %d" % fill})
        for old, new in lines.items():
            self.assertEqual(text.count(old + "\n"), 1, old)
            text = text.replace(old + "\n", new + "\n")
        return self.write_ini(text)

    def test_the_shipped_sample_as_shipped_names_the_port_setting(self):
        ini = self.sample()
        r = self.run_to_end("-c", ini)
        self.assertEqual(r.returncode, 2, r.stdout + r.stderr)
        self.assertIn("Ordanel cannot start: Ordanel port () is invalid: set ordanel/port (port in section "
                      "[ordanel] of '%s') or give -p/--port: the request ports, each from 1 to 65535, separated "
                      "by commas, such as 8443,8444\n" % ini, r.stderr)

    def test_the_shipped_sample_filled_in_checks_the_payment_servers_certificate(self):
        # Filled in as its header says, it checks; a file that leaves the
        # check empty still starts unchecked, and says so on standard error.
        cases = [("as shipped", {}, "full", None),
                 ("check left empty", {"ssl_cert_validate = full": "ssl_cert_validate ="}, "none", "is empty")]
        for name, lines, level, said in cases:
            with self.subTest(name):
                port = free_port()
                ini = self.sample(fill=port, **lines)
                _, err = self.stop(self.start([port], "-c", ini))
                log = self.log_text(self.dir)
                self.assertIn("INFO [SYS]: Payment Sever certificate verification: %s\n" % level, log)
                # It says it serves this machine only, so it keeps to
                # loopback without a warning.
                self.assertEqual([line for line in log.splitlines() if "Reverting to local only" in line], [])
                warning = ("Ordanel: WARNING: the payment server's certificate is not checked: "
                           "payment_server/ssl_cert_validate %s in '%s', so card data goes to whatever answers at "
                           "127.0.0.1:443. Set it to full, and payment_server/ssl_cadir to the folder of the "
                           "server's CA.\n" % (said, ini))
                if said is None:
                    self.assertNotIn("not checked", err)
                else:
                    self.assertIn(warning, err)
                shutil.rmtree(os.path.join(self.dir, "logs"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
