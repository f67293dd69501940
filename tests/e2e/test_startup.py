"""ordanel starts and stops: command line, settings file, single instance, signals.

Runs the real program on a headless machine (no display, no QT_QPA_PLATFORM:
the program picks the offscreen platform itself).  An instance counts as
running once it holds its single-instance lock, a file in its user's runtime
folder locked with flock, which this test probes the same way.
"""
import os
import pwd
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

from harness import free_port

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


# A second local user, for the tests of what another user can do to the lock.
OTHER_USER = "ordanel-e2e-other"

# Run as that user: takes and holds the lock of every path named that it can
# make or open, says which, and holds them until its input ends.
HOLD_LOCKS = r"""
import fcntl, os, sys
held = []
for path in sys.argv[1:]:
    try:
        fd = os.open(path, os.O_RDWR | os.O_CREAT, 0o644)
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        continue
    held.append(path)
print(" ".join(held), flush=True)
sys.stdin.read()
"""


def root_lock_dir():
    """Where a service run by root without XDG_RUNTIME_DIR keeps its lock."""
    try:
        st = os.lstat("/run/user/0")
    except FileNotFoundError:
        return "/run"
    if stat.S_ISDIR(st.st_mode) and st.st_uid == 0 and not st.st_mode & 0o022:
        return "/run/user/0"
    return "/run"


class Startup(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="ordanel_e2e_")
        self.dir = self.tmp.name
        runtime = os.path.join(self.dir, "runtime")
        os.mkdir(runtime, 0o700)
        self.lock_dir = runtime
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
        self.tmp.cleanup()

    def write_ini(self, text, rel="ordanel.ini"):
        path = os.path.join(self.dir, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)
        return path

    def good_ini(self, ports, rel="ordanel.ini"):
        return self.write_ini("; test settings\n[payment_server]\nhost = 127.0.0.1\nport = 443\n"
                              "[ordanel]\nport = %s\n" % ", ".join(map(str, ports)), rel)

    def run_to_end(self, *args):
        return subprocess.run([BIN, *args], env=self.env, capture_output=True, text=True, timeout=WAIT)

    def start(self, ports, *args):
        p = subprocess.Popen([BIN, *args], env=self.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True)
        self.procs.append(p)
        deadline = time.monotonic() + WAIT
        while not lock_held(ports, self.lock_dir):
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

    def other_user(self):
        """The second user (made when missing), and its places: the lock's
        former place in /tmp and the one the service uses now."""
        if os.geteuid() != 0:
            self.skipTest("acting as a second user needs root (useradd, setpriv)")
        if not shutil.which("setpriv"):
            self.skipTest("setpriv is not installed")
        try:
            pw = pwd.getpwnam(OTHER_USER)
        except KeyError:
            r = subprocess.run(["useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin",
                                OTHER_USER], capture_output=True, text=True)
            try:
                pw = pwd.getpwnam(OTHER_USER)
            except KeyError:
                self.fail("could not make the user %s: %s" % (OTHER_USER, r.stderr))
        # The service runs as a root service does: no session, no runtime folder given.
        del self.env["XDG_RUNTIME_DIR"]
        self.lock_dir = root_lock_dir()
        return pw

    def as_user(self, pw, *args):
        return ["setpriv", "--reuid=%d" % pw.pw_uid, "--regid=%d" % pw.pw_gid, "--clear-groups", *args]

    def attacked_places(self, ports):
        """The lock's former place first, then its place now; whatever the
        other user leaves there goes at the end of the test."""
        places = [lock_path("/tmp", ports), lock_path(self.lock_dir, ports)]
        for place in places:
            if os.path.lexists(place):  # left by a crash: the other user could not replace it
                os.remove(place)
        self.addCleanup(lambda: [os.remove(p) for p in places if os.path.lexists(p)])
        return places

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
        self.stop(p)
        log = self.log_text(self.dir)
        self.assertIn("CONFIG ERROR: Could not parse ordanel config file at '%s'" % ini, log)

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

    def test_another_user_holding_the_lock_files_does_not_stop_the_service(self):
        pw = self.other_user()
        ports = free_ports(1)
        ini = self.good_ini(ports)
        places = self.attacked_places(ports)
        holder = subprocess.Popen(self.as_user(pw, sys.executable, "-c", HOLD_LOCKS, *places),
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.procs.append(holder)
        self.assertEqual(holder.stdout.readline().split(), places[:1])
        self.stop(self.start(ports, "-c", ini))
        self.assertIsNone(holder.poll())
        holder.stdin.close()
        holder.wait(timeout=WAIT)
        holder.stdout.close()

    def test_a_link_planted_by_another_user_is_not_followed(self):
        pw = self.other_user()
        ports = free_ports(1)
        ini = self.good_ini(ports)
        places = self.attacked_places(ports)
        # Somewhere the other user may not write, but a root service may.
        target = os.path.join(self.dir, "made-by-the-service")
        for place in places:
            subprocess.run(self.as_user(pw, "ln", "-s", target, place), capture_output=True)
        self.assertTrue(os.path.islink(places[0]))
        self.assertFalse(os.path.lexists(places[1]))
        p = self.start(ports, "-c", ini)
        self.assertFalse(os.path.lexists(target))
        self.stop(p)
        self.assertFalse(os.path.lexists(target))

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
            ("ipserver = 8001", "Failed to start Device Server: server config invalid"),
            # The plain listener starts; the TLS setting after it fails.
            ("ipserver = ingenico_rba:%d\nsslserver_standalone = ingenico_upp:8002" % ds_port,
             "Failed to start TLS Device Server: key or cert not configured"),
            ("sslserver = ingenico_rba:8003\nssl_key = 8003:/k.pem\nssl_cert = /c.pem",
             "Failed to start TLS Device Server: key or cert port specific config count mismatch"),
            ("ipserver = rba:8001", "Failed to start IP Device Server: UNKNOWN does not support IP Client connections"),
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
        self.assertIn("Ordanel cannot start: Ordanel port (9000,0) is invalid\n", r.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
