"""What a caller of another account may make a root service do: open only
the device files it could open itself, and use a signed request once; a
PROXY header it sends is not believed (it is judged as itself, and the
address it names is not banned on its word).

A real ordanel run as root on loopback; the callers are real processes of
an account of no user (a numeric uid through setpriv), one TLS request
each.  A pseudo-terminal stands for a serial port: root's own, made by
this test (a HID key of the test links file leads to one as well), and the
caller's, made by a termsim run as the caller, so a device request on it
runs to its end against a real payment server."""

import json
import os
import select
import shutil
import subprocess
import tempfile
import termios
import time
import unittest

from harness import (BIN, PS_BIN, SYSTEM_PYTHON, TERMSIM, Ordanel, PaymentServer, as_account, ask_as_account, env_set,
                     frame_pairs, main, public_copy, signed, skip_unless_other_accounts)

# An account no user of this machine has.
OTHER = 54331
SECRET = "e2e-callers-secret"
HAVE_BINS = all(os.path.exists(b) for b in (BIN, PS_BIN, TERMSIM))




class CallerBed(unittest.TestCase):
    def setUp(self):
        skip_unless_other_accounts(self, SYSTEM_PYTHON)
        # A folder the other account may use (its termsim's record, the
        # service's certificate).
        self.dir = tempfile.mkdtemp(prefix="ordanel_e2e_callers_")
        os.chmod(self.dir, 0o755)
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.svc = None

    def tearDown(self):
        if self.svc is not None:
            self.svc.close()

    def serve(self, env=None, **ordanel):
        with env_set(env or {}):
            self.svc = Ordanel(**ordanel)
        self.cert = public_copy(self, self.svc.cert, self.dir, "server-%d.cert" % self.svc.port)
        return self.svc

    def ask_as(self, uid, pairs, relayed_from=None):
        """One request from a process of account uid: the answer's pairs.
        With relayed_from (an IPv4 address), through the PROXY port with a
        header naming that client."""
        if relayed_from is None:
            return frame_pairs(ask_as_account(uid, self.svc.port, self.cert, pairs, timeout=110))[1]
        return frame_pairs(ask_as_account(uid, self.svc.proxy_port, self.cert, pairs, timeout=110,
                                          before=proxy_header(relayed_from)))[1]


def proxy_header(client):
    """A PROXY header (version 1) naming client as the connection's source."""
    return b"PROXY TCP4 %s 127.0.0.1 40000 443\r\n" % client.encode()


@unittest.skipUnless(HAVE_BINS, "ordanel, payment_server or termsim is not built")
class DevicePaths(CallerBed):
    def setUp(self):
        super().setUp()
        self.ps = PaymentServer(self.dir)
        self.addCleanup(self.ps.stop)
        # The headless stand-in of the operator dialog.
        self.gui = os.path.join(self.dir, "gui.json")
        with open(self.gui, "w") as f:
            json.dump({}, f)

    def serve_devices(self, env=None):
        """A root service on loopback only, with the payment server."""
        return self.serve(env=dict(env or {}, ORDANEL_FAKE_GUI=self.gui), sharedsecret=None, sections={
            "payment_server": {"host": "127.0.0.1", "port": self.ps.port}, "standin": {"enabled": "no"}})

    def root_pty(self):
        """A pseudo-terminal of root's: (master fd, slave fd, slave path)."""
        master, slave = os.openpty()
        self.addCleanup(os.close, master)
        self.addCleanup(os.close, slave)
        return master, slave, os.ttyname(slave)

    def test_files_of_root_are_refused_by_name(self):
        master, slave, path = self.root_pty()
        links = os.path.join(self.dir, "links.json")
        with open(links, "w") as f:
            json.dump({"HID:SN-ROOT": {"pty": path}}, f)
        self.serve_devices({"ORDANEL_TEST_LINKS": links})
        before = termios.tcgetattr(slave)
        for device in ("SER:" + path, "HID:SN-ROOT"):
            for action in ({"o_action": "standalone", "username": "clerk", "password": "pw"},
                           {"o_action": "deviceinfo", "username": "clerk", "password": "pw"}):
                with self.subTest(device=device, action=action["o_action"]):
                    a = self.ask_as(OTHER, dict(action, o_device=device, o_devicetype="ingenico_rba"))
                    # Nothing set on the line, nothing written to it.
                    self.assertEqual(termios.tcgetattr(slave), before)
                    self.assertEqual(select.select([master], [], [], 0.2)[0], [])
                    self.assertEqual(a.get("o_errorcode"), "DEVICE_ERROR", a)
                    self.assertIn("cannot open %s: account %d may not read and write it" % (path, OTHER),
                                  a.get("verbiage", ""))

    def test_a_relayed_header_of_another_account_opens_no_file_of_root(self):
        master, slave, path = self.root_pty()
        self.serve_devices()
        before = termios.tcgetattr(slave)
        # Its connection is refused at the header: no request is read.
        with self.assertRaises(AssertionError):
            self.ask_as(OTHER, {"o_action": "deviceinfo", "o_device": "SER:" + path, "o_devicetype": "ingenico_rba",
                                "username": "clerk", "password": "pw"}, relayed_from="203.0.113.9")
        self.assertEqual(termios.tcgetattr(slave), before)
        self.assertEqual(select.select([master], [], [], 0.2)[0], [])
        self.assertTrue(self.svc.wait_log("(PROXY REFUSED)"), self.svc.log_tail())

    def test_a_file_the_caller_may_open_is_used(self):
        self.serve_devices()
        # termsim run as the caller: the pty it makes is the caller's.
        sim_dir = tempfile.mkdtemp(dir=self.dir)
        os.chown(sim_dir, OTHER, OTHER)
        out_path = os.path.join(sim_dir, "termsim.out")
        with open(out_path, "wb") as out:
            sim = subprocess.Popen(as_account(OTHER, TERMSIM, "--type", "rba", "--record",
                                              os.path.join(sim_dir, "rec.jsonl"), "--pty"),
                                   stdout=out, stderr=subprocess.STDOUT)
        self.addCleanup(lambda: (sim.terminate(), sim.wait(20)))
        deadline = time.time() + 30
        path = ""
        while time.time() < deadline and not path.endswith("\n"):
            with open(out_path) as f:
                path = f.readline()
            time.sleep(0.05)
        path = path.strip()
        self.assertEqual(os.stat(path).st_uid, OTHER)
        a = self.ask_as(OTHER, {"o_action": "deviceinfo", "o_device": "SER:" + path,
                                "o_devicetype": "ingenico_rba", "username": "clerk", "password": "pw"})
        self.assertEqual((a.get("o_errorcode"), a.get("verbiage")), ("SUCCESS", "Device info"),
                         (a, self.svc.log_tail()))


@unittest.skipUnless(os.path.exists(BIN), "ordanel is not built")
class RelayedFailures(CallerBed):
    def test_a_header_of_another_account_bans_no_address(self):
        # A point of sale of the LAN, 192.0.2.2 (on no allow list), reaches
        # the service through a relay of root's in front of the PROXY port.
        self.serve(sections={"deny_list": {"max_failures": 3}})
        pos = "192.0.2.2"
        # Another account names it in headers of its own and fails the
        # signature check again and again.
        bad = {"o_action": "version", "o_id": "1", "o_req_sequence": "1", "o_req_timestamp": str(int(time.time())),
               "o_req_hmacsha256": "00"}
        for _ in range(4):
            try:
                self.ask_as(OTHER, bad, relayed_from=pos)
            except AssertionError:
                pass  # a ban closed the connection: the check below says so
        self.assertNotIn("%s adding to ban list" % pos, self.svc.log_text(), self.svc.log_tail())
        a = self.svc.ask({"o_action": "ping"}, port=self.svc.proxy_port, before=proxy_header(pos))
        self.assertEqual(a.get("verbiage"), "PONG", self.svc.log_tail())
        self.assertIn("(PROXY REFUSED)", self.svc.log_text())


@unittest.skipUnless(os.path.exists(BIN), "ordanel is not built")
class SignedOnce(CallerBed):
    def test_a_replayed_signature_is_refused_and_never_logged(self):
        # Request dumps at the default level.
        self.serve(sharedsecret_mc=SECRET, sections={"logging": {"level": "CRIT|ERROR|WARN|INFO|CONN|TRAN_DETAIL"}})
        change = signed({"o_action": "modifyconfig", "ordanel/guimode": "normal"}, SECRET)
        a = self.ask_as(OTHER, change)
        self.assertEqual((a.get("o_errorcode"), a.get("verbiage")), ("SUCCESS", "Configuration modified"), a)
        with open(self.svc.ini) as f:
            before = f.read()
        # The same four signed values with another body, and again in
        # upper case.
        replay = {k: v for k, v in change.items() if k != "ordanel/guimode"}
        replay.update({"ordanel.sharedsecret_mc": "attacker", "payment_server.host": "192.0.2.66"})
        upper = dict(replay, o_req_hmacsha256=replay["o_req_hmacsha256"].upper())
        for pairs in (replay, upper):
            a = self.ask_as(OTHER, pairs)
            self.assertEqual((a.get("o_errorcode"), a.get("verbiage")), ("FAILURE", "Signature already used"), a)
        with open(self.svc.ini) as f:
            self.assertEqual(f.read(), before)
        # A new signature is taken.
        a = self.ask_as(OTHER, signed({"o_action": "sysinfo", "o_sysinfo": "stats"}, SECRET, sequence="8"))
        self.assertEqual(a.get("o_errorcode"), "SUCCESS", a)
        self.svc.wait_log("o_req_hmacsha256=<HIDDEN...64>")
        log = self.svc.log_text()
        self.assertIn("o_req_hmacsha256=<HIDDEN...64>", log)
        for sig in (change["o_req_hmacsha256"], upper["o_req_hmacsha256"]):
            self.assertNotIn(sig, log)
            self.assertNotIn(sig.upper(), log)


if __name__ == "__main__":
    main()
