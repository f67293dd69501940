"""modifyconfig end to end: a real ordanel applies a settings request once
the sale it runs has answered, writes the new value into its settings file
with the file's comments kept, holds the requests that arrive meanwhile and
runs them afterwards, starts the newly configured device-server listener,
and refuses a disabled, a second and an invalid change.  A change that
cannot take effect (its database, a port, its logging folder, its client
certificate) leaves the settings file as it was, byte for byte, and the
service serving, and able to start again, with the previous settings."""

import datetime
import os
import re
import socket
import stat
import subprocess
import tempfile
import time
import unittest

import test_shutdown
from harness import BIN, PS_BIN, Ordanel, env_set, free_port, main
from test_flows_quorvan import ask
from test_shutdown import serve_local, settings

HAVE_BINS = os.path.exists(BIN) and os.path.exists(PS_BIN)
CREDS = {"username": "clerk", "password": "pw"}
LOOPBACK = {"unauthenticated_allowlist": "127.0.0.1", "master_command_allowlist": "127.0.0.1"}


@unittest.skipUnless(HAVE_BINS, "ordanel or payment_server is not built")
class ModifyConfig(test_shutdown.LocalBed):
    prefix = "ordanel_modifyconfig_"

    def serve(self, device_server=None, **ordanel):
        sections = {"deny_list": LOOPBACK, "ordanel": ordanel}
        if device_server:
            sections["device_server"] = device_server
        self.svc = serve_local(self.dir, self.scripts, self.ps.port, **sections)
        return self.svc

    def test_change_waits_for_the_sale_and_applies(self):
        # A listener runs already: the change starts it again on its port,
        # beside the new one.
        kept, port = free_port(), free_port()
        svc = self.serve(device_server={"ipserver": "equinox_epe:%d" % kept})
        with open(svc.ini, "a") as f:
            f.write("; kept by hand: the device server\n")
        # The card is read once the test lets it; a call is recorded when it
        # ends, so the terminal's load before the card read says the sale runs.
        gate = os.path.join(self.dir, "card-read")
        name = self.terminal("slow", {"QD_dev_payment_start": [{"data": {"card": "swipe"}, "wait_file": gate}]})
        answers = {}
        threads = [self.in_thread(dict(CREDS, o_action="txnrequest", action="sale", amount="12.34",
                                       o_device="HID:" + name, o_devicetype="fake"), answers, "sale")]
        self.assertTrue(self.wait_call(name, "QD_dev_load"))
        threads.append(self.in_thread({"o_action": "modifyconfig",
                                       "device_server/ipserver_standalone": "equinox_epe:%d" % port},
                                      answers, "modify"))
        # The change is under way (it waits for the sale) before the second.
        deadline = time.time() + 20
        while time.time() < deadline and "o_action=\"modifyconfig\"" not in svc.log_text():
            time.sleep(0.02)
        second = ask(svc, {"o_action": "modifyconfig", "ordanel/guimode": "normal"})
        self.assertEqual((second.get("o_errorcode"), second.get("verbiage")),
                         ("PENDING_TRAN", "Modify config operation already pending"), str(second) + svc.log_text())
        # Requests that arrive meanwhile are held and run afterwards.
        threads.append(self.in_thread({"o_action": "ping"}, answers, "ping1"))
        threads.append(self.in_thread({"o_action": "ping"}, answers, "ping2"))
        open(gate, "w").close()
        for t in threads:
            t.join(60)
        sale = answers["sale"][1]
        modify = answers["modify"][1]
        self.assertEqual(sale.get("code"), "AUTH", sale)
        self.assertEqual((modify.get("o_errorcode"), modify.get("verbiage")), ("SUCCESS", "Configuration modified"),
                         modify)
        # The sale was answered first, in the service's own order of answers
        # (the two client threads may read theirs in either order).
        self.assertTrue(svc.wait_log('"Configuration modified"'), svc.log_tail())
        log = svc.log_text()
        # The sale's answer: the one approved with a ttid (its keys in any order).
        sale_resp = test_shutdown.answer_position(log, 'code="AUTH"', 'ttid="')
        modify_resp = re.search(r'RESP: [^\n]*"Configuration modified"', log)
        self.assertTrue(modify_resp and 0 <= sale_resp < modify_resp.start(), svc.log_tail(60))
        # Held requests start only once the change is complete. The answers are taken on different
        # client threads, so they are compared with the service's own log line, written before the
        # held requests were let go (its time is cut to the millisecond, never later than the event).
        # The log is written by a thread of its own, so the line may reach the file after the answers.
        self.assertTrue(svc.wait_log("Modify Configuration: Complete"), svc.log_tail())
        done = re.search(r"^(\S+ \S+) .*Modify Configuration: Complete", svc.log_text(), re.M)
        self.assertIsNotNone(done, svc.log_text())
        complete_at = datetime.datetime.strptime(done.group(1), "%Y-%m-%d %H:%M:%S.%f")
        for key in ("ping1", "ping2"):
            at, pong = answers[key]
            self.assertEqual(pong.get("verbiage"), "PONG", pong)
            self.assertLessEqual(complete_at, answers[key + "_wall"])
        with open(svc.ini) as f:
            text = f.read()
        self.assertIn("; kept by hand: the device server", text)
        self.assertRegex(text, r"ipserver_standalone *= *equinox_epe:%d" % port)
        # Both listeners take connections.
        for p in (kept, port):
            socket.create_connection(("127.0.0.1", p), timeout=10).close()
        # The change is over: requests run at once again.
        self.assertEqual(ask(svc, {"o_action": "ping"}).get("verbiage"), "PONG")

    def test_refusals(self):
        svc = self.serve()
        bad = ask(svc, {"o_action": "modifyconfig", "payment_server/port": "70000"})
        self.assertEqual(bad.get("o_errorcode"), "FAILURE", bad)
        self.assertIn("Payment Server port", bad.get("verbiage", ""), bad)
        # A failed change lets the service go on.
        self.assertEqual(ask(svc, {"o_action": "ping"}).get("verbiage"), "PONG")
        svc.close(remove=False)
        self.svc = None
        svc = self.serve(enable_modifyconfig="no")
        off = ask(svc, {"o_action": "modifyconfig", "ordanel/guimode": "normal"})
        self.assertEqual((off.get("o_errorcode"), off.get("verbiage")),
                         ("INTERNAL_ERROR", "Modify config operation is disabled"), off)

    def serve_from_file(self):
        """A service that takes its request port from its settings file (not
        from the command line), so that a start reads the file alone."""
        port = free_port()
        text = settings(self.ps.port, deny_list=LOOPBACK, ordanel={"port": port})
        with env_set({"ORDANEL_FAKE_TERMINALS": self.scripts}):
            svc = self.svc = Ordanel(dir=tempfile.mkdtemp(dir=self.dir), ini_text=text, wait=False)
        self.addCleanup(svc.stop)
        svc.port = port
        svc.wait_ready()
        return svc

    def restart(self, svc):
        """Stops the service with SIGTERM and starts it again on its file."""
        self.assertEqual(svc.stop(), 0, svc.log_tail())
        with open(svc.out_path, "ab") as out:
            svc.proc = subprocess.Popen([BIN, "-c", svc.ini, "-s"], cwd=svc.dir, env=svc._env, stdout=out,
                                        stderr=subprocess.STDOUT)
        svc.wait_ready()

    def sale(self, svc, name):
        a = ask(svc, dict(CREDS, o_action="txnrequest", action="sale", amount="1.00", o_device="HID:" + name,
                          o_devicetype="fake"))
        self.assertEqual((a.get("o_errorcode"), a.get("code")), ("SUCCESS", "AUTH"), str(a) + svc.log_tail())

    def test_a_change_that_cannot_take_effect_changes_nothing(self):
        # Ports held by another program, on every address.
        blockers = []

        def taken_port():
            port = free_port()
            for family, addr in ((socket.AF_INET, "0.0.0.0"), (socket.AF_INET6, "::")):
                s = socket.socket(family)
                if family == socket.AF_INET6:
                    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
                s.bind((addr, port))
                s.listen()
                blockers.append(s)
            return port

        # A path whose folder is a regular file: nothing can be made there.
        not_a_folder = os.path.join(self.dir, "plain-file")
        open(not_a_folder, "w").close()
        cases = [
            # The payment server's port takes effect at once: it comes back too.
            ("database", {"db/connection": "path=" + os.path.join(not_a_folder, "ordanel.db"),
                          "payment_server/port": str(free_port())}, "Database: "),
            ("request port", {"ordanel/port": str(taken_port())}, "Request listeners: Failed to bind"),
            ("logging folder", {"logging/file_directory": os.path.join(not_a_folder, "logs")}, "Logging: "),
            ("device-server port", {"device_server/ipserver": "equinox_epe:%d" % taken_port()},
             "Device-server listeners: "),
            ("client certificate", {"payment_server/ssl_auth_cert": os.path.join(self.dir, "none.pem"),
                                    "payment_server/ssl_auth_key": os.path.join(self.dir, "none.key")},
             "Payment Server settings: Failed to load client certificates"),
            # As at start: a folder of roots that is not there stops the change.
            ("payment server's roots", {"payment_server/ssl_cert_validate": "full",
                                        "payment_server/ssl_cadir": os.path.join(self.dir, "no-roots")},
             "Payment Server settings: payment_server/ssl_cadir '%s' in '" % os.path.join(self.dir, "no-roots")),
        ]
        name = self.terminal("till", {"QD_dev_payment_start": [{"data": {"card": "swipe"}}]})
        try:
            for what, change, failure in cases:
                with self.subTest(what):
                    svc = self.serve_from_file()
                    with open(svc.ini, "a") as f:
                        f.write("; kept by hand\n")
                    os.chmod(svc.ini, 0o640)
                    with open(svc.ini, "rb") as f:
                        before = f.read()
                    a = ask(svc, dict(change, o_action="modifyconfig"))
                    with open(svc.ini, "rb") as f:
                        self.assertEqual(f.read(), before, a)
                    self.assertEqual(stat.S_IMODE(os.stat(svc.ini).st_mode), 0o640)
                    self.assertEqual(a.get("o_errorcode"), "FAILURE", str(a) + svc.log_tail())
                    verbiage = a.get("verbiage", "")
                    self.assertTrue(verbiage.startswith(failure), a)
                    self.assertTrue(verbiage.endswith("; the previous settings were restored"), a)
                    # The service runs on with the previous settings, its log included.
                    self.sale(svc, name)
                    self.assertTrue(svc.wait_log("the previous settings were restored"), svc.log_tail())
                    self.assertIn("Modify Configuration: Failure", svc.log_text())
                    # And starts again with the file.
                    self.restart(svc)
                    self.sale(svc, name)
                    svc.close(remove=False)
                    self.svc = None
        finally:
            for s in blockers:
                s.close()

    def test_a_good_change_still_applies_and_persists(self):
        svc = self.serve_from_file()
        port, folder = free_port(), os.path.join(self.dir, "other-logs")
        a = ask(svc, {"o_action": "modifyconfig", "ordanel/port": str(port), "logging/file_directory": folder})
        self.assertEqual((a.get("o_errorcode"), a.get("verbiage")), ("SUCCESS", "Configuration modified"), a)
        self.assertTrue(os.path.exists(os.path.join(folder, "ordanel.log")))
        # The request port is read at start: the next start listens on the new one.
        svc.port = port
        self.restart(svc)
        self.assertEqual(ask(svc, {"o_action": "version"}).get("o_errorcode"), "SUCCESS")

    def test_a_key_that_is_not_a_setting_is_named(self):
        # A misspelt key changes nothing: the answer and the log say so, beside the change that was made.
        svc = self.serve_from_file()
        folder = os.path.join(self.dir, "other-logs")
        a = ask(svc, {"o_action": "modifyconfig", "logging/file_directory": folder, "ordanel/cardwiat": "30",
                      "standin.enabled": "yes", "standin/enabled": "no"})
        self.assertEqual(a.get("o_errorcode"), "SUCCESS", a)
        verbiage = a.get("verbiage", "")
        self.assertTrue(verbiage.startswith("Configuration modified; not a setting, ignored: "), a)
        self.assertIn("ordanel/cardwiat", verbiage)
        # Of two spellings of one setting the save reads the slash one: the dot one is named.
        self.assertIn("standin.enabled", verbiage)
        self.assertNotIn("standin/enabled", verbiage)
        self.assertNotIn("logging/file_directory", verbiage)
        # Logged in the log folder the change made (the logger writes behind
        # the answer: its line may come a moment later).
        logged = []
        deadline = time.monotonic() + 20
        while not logged and time.monotonic() < deadline:
            time.sleep(0.05)
            try:
                with open(os.path.join(folder, "ordanel.log")) as f:
                    logged = [l for l in f if " WARN " in l and "not a setting, ignored: " in l]
            except FileNotFoundError:
                pass
        time.sleep(0.2)
        with open(os.path.join(folder, "ordanel.log")) as f:
            logged = [l for l in f if " WARN " in l and "not a setting, ignored: " in l]
        self.assertEqual(len(logged), 1, logged)
        self.assertIn("ordanel/cardwiat", logged[0])
        with open(svc.ini) as f:
            self.assertNotIn("cardwiat", f.read())


if __name__ == "__main__":
    main()
