"""modifyconfig end to end: a real ordanel applies a settings request once
the sale it runs has answered, writes the new value into its settings file
with the file's comments kept, holds the requests that arrive meanwhile and
runs them afterwards, starts the newly configured device-server listener,
and refuses a disabled, a second and an invalid change."""

import datetime
import os
import re
import socket
import time
import unittest

import test_shutdown
from harness import BIN, PS_BIN, free_port, main
from test_flows_quorvan import ask
from test_shutdown import serve_local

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
        sale_resp = log.find('RESP: code="AUTH"')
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


if __name__ == "__main__":
    main()
