"""A card sale whose payment server fails, end to end: a real ordanel, the
fake terminal and a real payment_server process that closes the link on
9.98 and never answers 9.99.  The clerk's answer names the failure and says
why: the connection's error text, or "Transaction timeout" with the code
"timeout", in lower case as no other code is.  The closed link's code is DENY,
yet the server had the sale: docs/flows.md tells a point of sale what each
leaves unknown.  A sale the server's duplicate check refuses (9.97 here)
answers QUORVAN_ERROR with code=DUPL and the ttid of the sale it holds, which
the money table reads as charged.

The request's own "timeout" (seconds the server may take, to which the
service adds 45 s on a live link) shortens the wait for 9.99 from 75 s to
46 s.

A sale whose request never left (the server was never reached: nothing
listens, its name does not resolve, its certificate is not trusted, its
handshake never ends) answers a verbiage that begins "Failed to", the sure
sign that nothing was charged; a link lost after the send never does.

A passthrough (a void by the sale's ttid, a sale) the server never answers
answers the same unknown word as the card sale, QUORVAN_TIMEOUT, after the
client library's 60 s; one whose link the server closes, QUORVAN_CONNFAIL
with the connection's text."""

import json
import os
import shutil
import socket
import tempfile
import threading
import time
import unittest

from harness import BIN, PS_BIN, Ordanel, PaymentServer, calls_of, env_set, frame_pairs, main
from terminals import HAVE_TERMINAL
from test_card_requests import BASE
from test_flows_quorvan import ask, exchange
from test_sale import SaleBed

HAVE_BINS = os.path.exists(BIN) and os.path.exists(PS_BIN) and HAVE_TERMINAL


@unittest.skipUnless(HAVE_BINS, "ordanel, payment_server or termsim is not built")
class ServerFailures(SaleBed):
    @classmethod
    def scenario(cls):
        # The server's duplicate check: this sale is one it already took.
        return {"rules": [{"action": "sale", "match": {"amount": "9.97"}, "answer": {
            "code": "DUPL", "msoft_code": "INT_SUCCESS", "phard_code": "SUCCESS",
            "verbiage": "Duplicate transaction", "ttid": "424242"}}]}

    def test_failure_answers_carry_their_text(self):
        cases = [
            ("link closed", "9.98", {}, "QUORVAN_CONNFAIL", "Connection closed by the server", "DENY"),
            ("no answer", "9.99", {"timeout": "1"}, "QUORVAN_TIMEOUT", "Transaction timeout", "timeout"),
            # Charged by the first: the answer names it.
            ("duplicate", "9.97", {}, "QUORVAN_ERROR", "Duplicate transaction", "DUPL"),
        ]
        term = self.swiper("failures")
        for name, amount, extra, errorcode, verbiage, code in cases:
            with self.subTest(name):
                pairs = {"o_action": "txnrequest", "action": "sale", "username": "clerk", "password": "pw",
                         "amount": amount, "o_flags": "delayresponse"}
                pairs.update(term.pairs())
                pairs.update(extra)
                r = frame_pairs(exchange(self.svc, pairs, timeout=180))[1]
                self.assertEqual(r.get("o_errorcode"), errorcode, r)
                self.assertEqual(r.get("verbiage"), verbiage, r)
                self.assertEqual(r.get("code"), code, r)
                if code == "DUPL":
                    self.assertEqual(r.get("ttid"), "424242", r)
        # All reached the server: the failures are its, not the terminal's.
        self.assertEqual([s.get("amount") for s in self.sales_sent(0)], ["9.98", "9.99", "9.97"])


NOT_SENT = "Failed to connect to the Payment Server: "


@unittest.skipUnless(os.path.exists(BIN) and os.path.exists(PS_BIN), "ordanel or payment_server is not built")
class NeverSent(unittest.TestCase):
    """Sales on the scripted fake terminal against a payment server the
    service cannot reach, each through a service of its own."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="ordanel_neversent_")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.scripts = os.path.join(self.dir, "terminals")
        os.mkdir(self.scripts)

    def server(self, scenario=None):
        ps = PaymentServer(tempfile.mkdtemp(dir=self.dir), scenario=scenario, log=True)
        self.addCleanup(ps.stop)
        return ps

    def serve(self, **payment_server):
        keys = {"host": "127.0.0.1"}
        keys.update(payment_server)
        text = "[payment_server]\n" + "".join("%s = %s\n" % kv for kv in keys.items())
        text += "\n[standin]\nenabled = no\n\n[logging]\nsystem = file\nlevel = CRIT|ERROR|WARN|INFO|CONN\n"
        with env_set({"ORDANEL_FAKE_TERMINALS": self.scripts}):
            svc = Ordanel(dir=tempfile.mkdtemp(dir=self.dir), ini_text=text, port_override=True)
        self.addCleanup(svc.close, False)
        return svc

    def terminal(self, name, **script):
        script.update(serial="SN-" + name, capabilities=str(BASE))
        with open(os.path.join(self.scripts, name + ".json"), "w") as f:
            json.dump(script, f)
        return {"o_device": "HID:" + name, "o_devicetype": "fake"}

    @staticmethod
    def sale(svc, term):
        pairs = {"o_action": "txnrequest", "action": "sale", "username": "clerk", "password": "pw",
                 "amount": "12.34", "o_flags": "delayresponse"}
        pairs.update(term)
        return ask(svc, pairs, timeout=60)

    def test_server_never_reached(self):
        # A port bound but not listening refuses every connection.
        closed = socket.socket()
        closed.bind(("127.0.0.1", 0))
        self.addCleanup(closed.close)
        ps = self.server()
        stalling = self.server({"connections": {"stall_handshake": True}})
        no_roots = tempfile.mkdtemp(dir=self.dir)
        roads = [
            ("nothing listens", {"port": closed.getsockname()[1]}, "Connection refused"),
            ("name does not resolve", {"host": "payment.invalid", "port": ps.port}, "payment.invalid"),
            ("certificate not trusted", {"port": ps.port, "ssl_cert_validate": "full", "ssl_cadir": no_roots},
             "certificate verify failed"),
            ("handshake never ends", {"port": stalling.port}, "timed out after 5 seconds"),
        ]
        term = self.terminal("lane")
        for name, keys, cause in roads:
            with self.subTest(name):
                svc = self.serve(**keys)
                r = self.sale(svc, term)
                self.assertEqual(r.get("o_errorcode"), "QUORVAN_CONNFAIL", r)
                self.assertTrue(r.get("verbiage", "").startswith(NOT_SENT), r)
                self.assertIn(cause, r["verbiage"])
                self.assertNotIn("auth", r)
        self.assertEqual(ps.requests() + stalling.requests(), [])

    def test_server_gone_before_the_sale_went_out(self):
        # The password check and the pulls are answered; the server stops
        # while the card is read, so the sale's own send finds no server.
        ps = self.server()
        svc = self.serve(port=ps.port)
        gate = os.path.join(self.dir, "card-read")
        term = self.terminal("slow", QD_dev_payment_start=[{"data": {"card": "swipe"}, "wait_file": gate}])
        answer = {}
        t = threading.Thread(target=lambda: answer.update(self.sale(svc, term)))
        t.start()
        try:
            # Calls are recorded when they end: the load comes before the card read.
            deadline = time.time() + 30
            while time.time() < deadline and not calls_of(os.path.join(self.scripts, "slow.calls.jsonl"),
                                                           "QD_dev_load"):
                time.sleep(0.05)
            self.assertTrue(ps.requests("chkpwd"), ps.entries())
            ps.stop()
        finally:
            open(gate, "w").close()
            t.join(90)
        self.assertEqual(answer.get("o_errorcode"), "QUORVAN_CONNFAIL", answer)
        self.assertTrue(answer.get("verbiage", "").startswith(NOT_SENT), answer)
        self.assertIn("Connection refused", answer["verbiage"])
        self.assertEqual(ps.requests("sale"), [])


@unittest.skipUnless(os.path.exists(BIN) and os.path.exists(PS_BIN), "ordanel or payment_server is not built")
class UnansweredPassthrough(unittest.TestCase):
    def test_unanswered_request_answers_the_unknown_word(self):
        dir = tempfile.mkdtemp(prefix="ordanel_e2e_pt_")
        self.addCleanup(shutil.rmtree, dir, True)
        ps = PaymentServer(dir, log=True, scenario={"rules": [
            {"action": "void", "match": {"ttid": "555"}, "behaviour": "no_answer"},
            {"action": "void", "match": {"ttid": "556"}, "behaviour": "drop"},
            {"action": "sale", "match": {"custref": "hang"}, "behaviour": "no_answer"}]})
        self.addCleanup(ps.stop)
        svc = Ordanel(dir=tempfile.mkdtemp(dir=dir), sections={
            "payment_server": {"host": "127.0.0.1", "port": ps.port}, "standin": {"enabled": "no"}})
        self.addCleanup(svc.close, False)
        timeout = ("QUORVAN_TIMEOUT", "Transaction timeout", "timeout")
        # The unanswered ones side by side (each waits out the library's
        # 60 s), then the closed link, which fails every request on it.
        unanswered = [
            ("void never answered", {"action": "void", "ttid": "555"}, timeout),
            ("sale never answered", {"action": "sale", "amount": "3.00", "custref": "hang"}, timeout),
        ]
        closed = ("void's link closed", {"action": "void", "ttid": "556"},
                  ("QUORVAN_CONNFAIL", "Connection closed by the server", "DENY"))
        answers = {}

        def send(name, pairs):
            pairs = dict(pairs, o_action="passthrough", username="clerk", password="pw")
            answers[name] = ask(svc, pairs, timeout=150)

        threads = [threading.Thread(target=send, args=(name, pairs)) for name, pairs, _ in unanswered]
        for t in threads:
            t.start()
        for t in threads:
            t.join(180)
        send(*closed[:2])
        for name, _, expected in unanswered + [closed]:
            with self.subTest(name):
                a = answers.get(name, {})
                self.assertEqual((a.get("o_errorcode"), a.get("verbiage"), a.get("code")), expected, a)
                self.assertNotIn("auth", a)
        # Each went out: the server may hold it.
        self.assertEqual(sorted(r["request"].get("ttid") for r in ps.requests("void")), ["555", "556"])
        self.assertEqual([r["request"].get("custref") for r in ps.requests("sale")], ["hang"])


if __name__ == "__main__":
    main()
