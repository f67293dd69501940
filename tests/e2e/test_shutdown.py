"""Shutdown end to end: a real ordanel stops once the sales it runs have
answered, tells a second shutdown that one is under way and later requests
that it is stopping, needs no password when its settings file could not be
loaded, and is not held by a stand-alone terminal's loop, also not by one
whose terminal went away in the middle of a sale; a SIGTERM lets a request
that has answered finish its clean-up before the exit, and lets the sales in
flight complete, a chip sale on a terminal as well as a passthrough, also one
the payment server answers only after the stop's grace, telling on standard
error what it waits for, while a version answer says it is stopping."""

import datetime
import json
import os
import re
import shutil
import tempfile
import threading
import time
import unittest

from harness import BIN, PS_BIN, TERMSIM, Ordanel, PaymentServer, calls_of, env_set, main
from test_card_requests import BASE
from test_flows_quorvan import ask
from terminals import Bench, Card, Scenario

HAVE_BINS = os.path.exists(BIN) and os.path.exists(PS_BIN)
CREDS = {"username": "clerk", "password": "pw"}
# A terminal that selects from lists, takes input and confirms.
STANDALONE_CAPS = BASE | 0x8000 | 0x10000 | 0x20000


def settings(ps_port, **sections):
    """A settings file for a local-only service on the payment server at
    ps_port whose log also shows the flows' steps."""
    text = ("[payment_server]\nhost = 127.0.0.1\nport = %d\n\n[standin]\nenabled = no\n\n"
            "[logging]\nsystem = file\nlevel = CRIT|ERROR|WARN|INFO|CONN|TRAN_DETAIL|FLOW\n" % ps_port)
    for name, values in sections.items():
        text += "\n[%s]\n" % name + "".join("%s = %s\n" % kv for kv in values.items())
    return text


def serve_local(dir, scripts, ps_port, **sections):
    """An ordanel on settings(), playing the fake terminals in scripts."""
    os.environ["ORDANEL_FAKE_TERMINALS"] = scripts
    try:
        return Ordanel(dir=tempfile.mkdtemp(dir=dir), ini_text=settings(ps_port, **sections), port_override=True)
    finally:
        os.environ.pop("ORDANEL_FAKE_TERMINALS", None)



def answer_position(log, *parts):
    """Where in the service log the first answer holding every part was
    written (-1: none).  An answer's RESP line goes on over the lines below
    it, and its keys come in the answer's order."""
    for m in re.finditer(r"RESP: (?:.|\n(?!\d{4}-\d\d-\d\d ))*", log):
        if all(p in m.group(0) for p in parts):
            return m.start()
    return -1

class LocalBed(unittest.TestCase):
    """Per test: a payment server with a request log, a folder of fake
    terminal scripts, and a service started by the test (serve)."""

    prefix = "ordanel_local_"

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix=self.prefix)
        self.scripts = os.path.join(self.dir, "terminals")
        os.mkdir(self.scripts)
        self.ps = PaymentServer(self.dir, log=True)
        self.svc = None

    def tearDown(self):
        if self.svc is not None:
            self.svc.close(remove=False)
        self.ps.stop()
        shutil.rmtree(self.dir, ignore_errors=True)

    def serve(self, **sections):
        self.svc = serve_local(self.dir, self.scripts, self.ps.port, **sections)
        return self.svc

    def terminal(self, name, script):
        script = dict(script)
        script.setdefault("serial", "SN-" + name)
        script.setdefault("capabilities", str(BASE))
        with open(os.path.join(self.scripts, name + ".json"), "w") as f:
            json.dump(script, f)
        return name

    def calls(self, name, op):
        path = os.path.join(self.scripts, name + ".calls.jsonl")
        return calls_of(path, op)

    def wait_call(self, name, op, count=1, seconds=30):
        deadline = time.time() + seconds
        while time.time() < deadline:
            if len(self.calls(name, op)) >= count:
                return True
            time.sleep(0.05)
        return False

    def in_thread(self, pairs, answers, key):
        """Sends pairs on a thread of its own; answers[key] is (monotonic
        time, answer) and answers[key + "_wall"] the local time, both taken
        when the answer was read."""
        def run():
            a = ask(self.svc, pairs)
            answers[key] = (time.monotonic(), a)
            answers[key + "_wall"] = datetime.datetime.now()
        t = threading.Thread(target=run)
        t.start()
        return t


@unittest.skipUnless(HAVE_BINS, "ordanel or payment_server is not built")
class Shutdown(LocalBed):
    prefix = "ordanel_shutdown_"

    def shutdown(self, **extra):
        pairs = {"o_action": "shutdown"}
        pairs.update(CREDS)
        pairs.update(extra)
        return ask(self.svc, pairs)

    def test_shutdown_answers_after_the_running_sale_and_exits(self):
        svc = self.serve()
        # The card is read only once the test lets it: the sale is running
        # when shutdown comes.
        gate = os.path.join(self.dir, "card-read")
        name = self.terminal("slow", {"QD_dev_payment_start": [{"data": {"card": "swipe"}, "wait_file": gate}]})
        answers = {}
        sale = self.in_thread(dict(CREDS, o_action="txnrequest", action="sale", amount="12.34",
                                   o_device="HID:" + name, o_devicetype="fake"), answers, "sale")
        self.assertTrue(svc.wait_log("Marking device 'HID:%s:fake' in use" % name), svc.log_tail())
        stop = self.in_thread({"o_action": "shutdown", **CREDS}, answers, "shutdown")
        self.assertTrue(svc.wait_log("is shutting down"), svc.log_tail())
        second = self.shutdown()
        self.assertEqual((second.get("o_errorcode"), second.get("verbiage")),
                         ("PENDING_TRAN", "Shutdown in progress"), second)
        later = ask(svc, dict(CREDS, o_action="txnrequest", action="sale", amount="1.00",
                              o_device="HID:" + name, o_devicetype="fake"))
        self.assertEqual(later.get("verbiage"), "Ordanel is shutting down", later)
        open(gate, "w").close()
        sale.join(60)
        stop.join(60)
        sale_answer = answers["sale"][1]
        stop_answer = answers["shutdown"][1]
        self.assertEqual(sale_answer.get("code"), "AUTH", sale_answer)
        self.assertEqual((stop_answer.get("o_errorcode"), stop_answer.get("verbiage")), ("SUCCESS", "Shutdown"),
                         stop_answer)
        self.assertEqual(svc.wait_exit(60), 0, svc.log_tail())
        # The sale was answered first: told by the service's own order of
        # answers (the two client threads may read theirs in either order).
        log = svc.log_text()
        # The sale's answer: the one approved with a ttid (its keys in any order).
        sale_resp = answer_position(log, 'code="AUTH"', 'ttid="')
        stop_resp = log.find('RESP: verbiage="Shutdown"')
        self.assertTrue(0 <= sale_resp < stop_resp, svc.log_tail(60))

    def test_sigterm_waits_for_a_request_still_closing_its_terminal(self):
        svc = self.serve()
        # A device request is answered before its terminal is closed, and
        # the close holds until the test lets it: the request still runs
        # when SIGTERM comes.
        gate = os.path.join(self.dir, "closed")
        name = self.terminal("closing", {"QD_close": [{"wait_file": gate}]})
        a = ask(svc, dict(CREDS, o_action="deviceinfo", o_device="HID:" + name, o_devicetype="fake"))
        self.assertEqual(a.get("o_errorcode"), "SUCCESS", a)
        svc.proc.terminate()
        self.assertTrue(svc.wait_log("DEINIT: waiting for 1 running transaction(s) to end"), svc.log_tail())
        open(gate, "w").close()
        self.assertEqual(svc.wait_exit(60), 0, svc.log_tail())
        # It ended as it would have without the stop: the terminal closed
        # and given back, the transaction finished before the exit.
        self.assertEqual(len(self.calls(name, "QD_close")), 1)
        log = svc.log_text()
        self.assertIn("DEVICE 'HID:%s:fake' CLOSE - C" % name, log)
        self.assertIn("Marking device 'HID:%s:fake' NOT in use" % name, log)
        self.assertLess(log.index("TRANSACTION finished"), log.index("is exiting"), log)
        self.assertNotIn("did not end in time", log)

    def test_no_password_needed_when_the_settings_file_did_not_load(self):
        # A file that does not parse: there is no payment server to check a
        # password with, and the shutdown goes ahead on any.
        svc = self.svc = Ordanel(dir=tempfile.mkdtemp(dir=self.dir), ini_text="[payment_server\nhost = nowhere\n",
                                 port_override=True)
        ping = ask(svc, {"o_action": "ping"})
        self.assertEqual(ping.get("o_errorcode"), "INI_CANNOT_PARSE", ping)
        s = ask(svc, {"o_action": "shutdown", "username": "nobody", "password": "wrong"})
        self.assertEqual((s.get("o_errorcode"), s.get("verbiage")), ("SUCCESS", "Shutdown"), s)
        self.assertEqual(svc.wait_exit(60), 0, svc.log_tail())

    def test_a_standalone_loop_does_not_hold_shutdown(self):
        svc = self.serve()
        # The clerk never picks an action.
        name = self.terminal("menu", {"capabilities": str(STANDALONE_CAPS),
                                      "QD_dev_select_from_list": [{"delay_ms": "60000"}]})
        a = ask(svc, dict(CREDS, o_action="standalone", o_device="HID:" + name, o_devicetype="fake"))
        self.assertEqual((a.get("o_errorcode"), a.get("verbiage")), ("SUCCESS", "Stand alone started"), a)
        # The round's reset comes just before the menu (a call is recorded
        # when it ends, and the menu never does).
        self.assertTrue(self.wait_call(name, "QD_dev_reset_state", 2), svc.log_tail())
        s = self.shutdown()
        self.assertEqual(s.get("verbiage"), "Shutdown", s)
        self.assertEqual(svc.wait_exit(60), 0, svc.log_tail())

    def test_terminal_lost_in_a_standalone_sale_does_not_hold_shutdown(self):
        svc = self.serve()
        name = self.terminal("lost", {"capabilities": str(STANDALONE_CAPS),
                                      "QD_dev_input": [{"data": {"input": "1234"}}],
                                      "QD_dev_payment_start": [{"result": "DEVICE_DISCONNECTED",
                                                                "disconnect": "yes"}]})
        a = ask(svc, dict(CREDS, o_action="standalone", o_device="HID:" + name, o_devicetype="fake"))
        self.assertEqual(a.get("verbiage"), "Stand alone started", a)
        self.assertTrue(self.wait_call(name, "QD_dev_payment_start"), svc.log_tail())
        self.assertTrue(svc.wait_log("Stand alone processing failed"), svc.log_tail())
        s = self.shutdown()
        self.assertEqual(s.get("verbiage"), "Shutdown", s)
        self.assertEqual(svc.wait_exit(60), 0, svc.log_tail())


# What the service's stop gives the sales in flight before it cancels them.
STOP_GRACE_S = 15
# How long the payment server holds the answers of the sales in flight.
HOLD_MS = 3000


@unittest.skipUnless(HAVE_BINS and os.path.exists(TERMSIM), "ordanel, payment_server or termsim is not built")
class SigtermDuringSales(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="ordanel_sigterm_")
        self.ps = PaymentServer(self.dir, log=True, scenario={"rules": [
            {"match": {"custref": "hold"}, "delay_ms": HOLD_MS}]})
        self.bench = Bench(self.dir, kind="rba")
        self.svc = None

    def tearDown(self):
        self.bench.close()
        if self.svc is not None:
            self.svc.close(remove=False)
        self.ps.stop()
        shutil.rmtree(self.dir, ignore_errors=True)

    def test_sigterm_lets_the_sales_in_flight_complete(self):
        # The runtime folder is the service's own business: without
        # XDG_RUNTIME_DIR its dialog says nothing about it.  It makes that
        # folder under TMPDIR, here the test's folder.
        saved = os.environ.pop("XDG_RUNTIME_DIR", None)
        try:
            with env_set({"TMPDIR": self.dir}):
                self.svc = svc = self.bench.service(dir=tempfile.mkdtemp(dir=self.dir), sections={
                    "payment_server": {"host": "127.0.0.1", "port": self.ps.port}, "standin": {"enabled": "no"}})
        finally:
            if saved is not None:
                os.environ["XDG_RUNTIME_DIR"] = saved
        term = self.bench.terminal("chip", Scenario(Card("chip")))
        answers = {}

        def send(key, pairs):
            answers[key] = ask(svc, dict(CREDS, custref="hold", **pairs))

        sales = [threading.Thread(target=send, args=a) for a in (
            ("chip", dict(o_action="txnrequest", action="sale", amount="4.44", o_rcpt="plain", **term.pairs())),
            ("passthrough", dict(o_action="passthrough", action="sale", amount="5.55")))]
        for t in sales:
            t.start()
        deadline = time.time() + 60
        while time.time() < deadline and len([r for r in self.ps.requests("sale")
                                              if r["request"].get("custref") == "hold"]) < 2:
            time.sleep(0.02)
        self.assertEqual(len(self.ps.requests("sale")), 2, self.ps.requests())
        stopped = time.monotonic()
        svc.proc.terminate()
        for t in sales:
            t.join(STOP_GRACE_S + 30)
        self.assertEqual(svc.wait_exit(STOP_GRACE_S + 30), 0, svc.log_tail())
        self.assertLess(time.monotonic() - stopped, STOP_GRACE_S, svc.log_tail())

        chip, passthrough = answers.get("chip", {}), answers.get("passthrough", {})
        self.assertEqual((chip.get("o_errorcode"), chip.get("code")), ("SUCCESS", "AUTH"), (chip, term.tail()))
        self.assertTrue([k for k in chip if k.startswith("o_rcpt_")], chip)
        self.assertEqual(passthrough.get("code"), "AUTH", passthrough)
        # Nothing was taken back.
        self.assertEqual([r["action"] for r in self.ps.requests() if r.get("action") in ("reversal", "void")], [])
        self.assertNotIn("QD_cancel failed", svc.log_text())
        # No toolkit noise on the console.
        out = svc.output()
        self.assertNotIn("does not support raise", out)
        self.assertNotIn("XDG_RUNTIME_DIR", out)


# How long the payment server takes to answer a sale sent just before a stop:
# past the stop's grace.
LATE_MS = 20000


@unittest.skipUnless(HAVE_BINS, "ordanel or payment_server is not built")
class SigtermWhileTheServerHasTheSale(LocalBed):
    prefix = "ordanel_late_"

    def setUp(self):
        super().setUp()
        self.ps.stop()
        self.ps = PaymentServer(self.dir, log=True, scenario={"rules": [
            {"match": {"custref": "late"}, "delay_ms": LATE_MS}]})

    def test_a_sale_answered_after_the_grace_gets_the_server_answer(self):
        # The sale went out before the signal: cancelled at the end of the
        # grace it would answer the caller without the server's answer
        # (which approves), and charge the card unknown to the caller.
        svc = self.serve()
        self.assertEqual(ask(svc, {"o_action": "version"}).get("o_state"), "up")
        answers = {}
        t = self.in_thread(dict(CREDS, o_action="passthrough", action="sale", amount="6.66", custref="late"),
                           answers, "sale")
        deadline = time.time() + 30
        while time.time() < deadline and not self.ps.requests("sale"):
            time.sleep(0.02)
        stopped = time.monotonic()
        svc.proc.terminate()
        # Whoever sent the signal is told, on standard error, what the stop
        # waits for and how long at most; a passthrough's answer time-out is
        # the client library's 60 s.
        deadline = time.time() + 30
        while time.time() < deadline and "1 of them sent" not in svc.output():
            time.sleep(0.02)
        out = svc.output()
        self.assertIn("Ordanel: stopping: nothing new is taken; waiting up to 15 s for 1 running transaction(s) "
                      "to end, then cancelling them (a second signal cancels them at once)\n", out)
        most = re.search(r"Ordanel: 1 of them sent a request to the payment server: not cancelled before its "
                         r"answer time-out and 15 s after it, at most (\d+) s from now\n", out)
        self.assertTrue(most, out)
        self.assertTrue(STOP_GRACE_S < int(most.group(1)) <= 60 + STOP_GRACE_S, out)
        # While it stops, a version request still answers SUCCESS, and says so.
        stopping = ask(svc, {"o_action": "version"})
        self.assertEqual((stopping.get("o_errorcode"), stopping.get("o_state")), ("SUCCESS", "stopping"), stopping)
        t.join(LATE_MS / 1000 + 60)
        self.assertEqual(svc.wait_exit(60), 0, svc.log_tail())
        took = time.monotonic() - stopped
        answer = answers.get("sale", (0, {}))[1]
        self.assertEqual((answer.get("o_errorcode"), answer.get("code")), ("SUCCESS", "AUTH"), answer)
        # It waited for that answer, and for nothing after it.
        self.assertGreater(took, STOP_GRACE_S, svc.log_tail())
        self.assertLess(took, LATE_MS / 1000 + 5, svc.log_tail())
        self.assertIn("DEINIT: waiting up to ", svc.log_text())
        self.assertIn("Ordanel: still stopping: waiting up to ", svc.output())
        self.assertEqual([r["action"] for r in self.ps.requests() if r.get("action") != "sale"], [])


if __name__ == "__main__":
    main()
