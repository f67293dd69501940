"""Black-box tests of action dispatch: a real ordanel process on real TLS
ports, spoken to as a point-of-sale client would (STD frames over TLS with
Python's ssl module).

Covers the signature of administrative actions (HMAC-SHA256 over o_action,
o_id, o_req_sequence and o_req_timestamp), the allow list seen through a
PROXY header, the joke answers, and the answers of a service whose settings
file could not be parsed.
"""

import hashlib
import hmac
import itertools
import os
import time
import unittest

from harness import BIN, Ordanel, main

# A signature is taken once: each request signed here gets a sequence of
# its own.
_sequence = itertools.count(42)


def signed(secret, action="version", ts=None, drop=None, key=None):
    req = {"o_action": action, "o_id": "pos-1", "o_req_sequence": str(next(_sequence)),
           "o_req_timestamp": str(int(time.time()) if ts is None else ts)}
    text = "".join(req[k] for k in ("o_action", "o_id", "o_req_sequence", "o_req_timestamp"))
    req["o_req_hmacsha256"] = hmac.new((key or secret).encode(), text.encode(), hashlib.sha256).hexdigest()
    if drop:
        del req[drop]
    return req


@unittest.skipUnless(os.path.exists(BIN), "ordanel is not built")
class WithoutSecret(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.svc = Ordanel(sharedsecret=None)

    @classmethod
    def tearDownClass(cls):
        cls.svc.close()

    def test_version_answers_without_signature_when_local_only(self):
        r = self.svc.ask({"o_action": "version"})
        self.assertEqual(r.get("o_errorcode"), "SUCCESS", r)
        self.assertRegex(r.get("verbiage", ""), r"^\d+\.\d+")

    def test_signature_refused_when_no_secret_is_set(self):
        r = self.svc.ask(signed("anything"))
        self.assertEqual(r.get("o_errorcode"), "INVALID_PARAM", r)
        self.assertEqual(r.get("verbiage"), "HMAC auth not in use")

    def test_joke_actions(self):
        cases = {
            "fortune": "I'm a payment app not a fortune teller",
            "make coffee": "Do I look like a coffee pot?",
            "Quote": "Sorry I don't know any quotes",
            "hello": "bye",
            "hola": "Guten Tag!",
            "hal9000": "I'd like to say something witty but copyright infringement... sorry",
            "refund": "Unrecognized o_action: refund",
        }
        for action, text in cases.items():
            with self.subTest(action=action):
                r = self.svc.ask({"o_action": action})
                self.assertEqual(r.get("o_errorcode"), "INVALID_PARAM", r)
                self.assertEqual(r.get("verbiage"), text)

    def test_validation_failure_answers_its_message(self):
        r = self.svc.ask({"o_action": "txnrequest", "username": "u", "password": "p", "action": "sale",
                          "amount": "12.345"})
        self.assertEqual(r.get("o_errorcode"), "INVALID_USE", r)
        self.assertEqual(r.get("verbiage"), "'amount' validation failure: Must be numeric with or without cents. E.g. 'D.CC' or 'D'")

    def test_password_is_checked_before_the_flow(self):
        # No payment server listens on port 1 and standin is off: the
        # password check fails before any flow runs.
        r = self.svc.ask({"o_action": "txnrequest", "username": "u", "password": "p", "action": "sale",
                          "amount": "1.00"})
        self.assertEqual(r.get("o_errorcode"), "QUORVAN_CONNFAIL", r)
        self.assertIn("Connection refused", r.get("verbiage", ""))


@unittest.skipUnless(os.path.exists(BIN), "ordanel is not built")
class WithSecret(unittest.TestCase):
    SECRET = "e2e-secret"

    @classmethod
    def setUpClass(cls):
        cls.svc = Ordanel(sharedsecret=cls.SECRET)

    @classmethod
    def tearDownClass(cls):
        cls.svc.close()

    def test_signatures(self):
        # The exact 60/61 s edges are checked on a manual clock by the unit
        # tests.  Here the service reads the real clock later than this test
        # did (whole seconds, after the earlier cases ran), so a stamp "61 s
        # ahead" of the test's reading could be only 60 s ahead of the
        # service's and pass: the ahead case keeps a margin that no delay of
        # the run can eat, while the old one only grows older.
        now = int(time.time())
        upper = signed(self.SECRET)
        upper["o_req_hmacsha256"] = upper["o_req_hmacsha256"].upper()
        cases = [
            ("correct", signed(self.SECRET), "SUCCESS", None),
            ("upper-case hex", upper, "SUCCESS", None),
            ("wrong key", signed(self.SECRET, key="other"), "FAILURE", "HMAC AUTHENTICATION FAILED"),
            ("61 s old", signed(self.SECRET, ts=now - 61), "INVALID_PARAM", "Timestamp out of range"),
            ("an hour ahead", signed(self.SECRET, ts=now + 3600), "INVALID_PARAM", "Timestamp out of range"),
            ("no signature", signed(self.SECRET, drop="o_req_hmacsha256"), "MISSING_PARAM",
             "Missing parameter: o_req_hmacsha256"),
            ("no sequence", signed(self.SECRET, drop="o_req_sequence"), "MISSING_PARAM",
             "Missing parameter: o_req_sequence"),
            ("no timestamp", signed(self.SECRET, drop="o_req_timestamp"), "MISSING_PARAM",
             "Missing parameter: o_req_timestamp"),
        ]
        for name, req, code, verbiage in cases:
            with self.subTest(name):
                r = self.svc.ask(req)
                self.assertEqual(r.get("o_errorcode"), code, r)
                if verbiage:
                    self.assertEqual(r.get("verbiage"), verbiage)

    def test_allow_list_sees_the_relayed_client_address(self):
        outside = b"PROXY TCP4 203.0.113.7 127.0.0.1 40000 443\r\n"
        r = self.svc.ask(signed(self.SECRET), port=self.svc.proxy_port, before=outside)
        self.assertEqual(r.get("o_errorcode"), "FAILURE", r)
        self.assertEqual(r.get("verbiage"), "Operation not allowed")
        inside = b"PROXY TCP4 10.1.2.3 127.0.0.1 40000 443\r\n"
        r = self.svc.ask(signed(self.SECRET), port=self.svc.proxy_port, before=inside)
        self.assertEqual(r.get("o_errorcode"), "SUCCESS", r)


@unittest.skipUnless(os.path.exists(BIN), "ordanel is not built")
class UnparsableSettings(unittest.TestCase):
    def test_answers_ini_cannot_parse_but_still_version(self):
        svc = Ordanel(ini_text="[payment_server\nhost = nowhere\n", port_override=True)
        try:
            r = svc.ask({"o_action": "ping"})
            self.assertEqual(r.get("o_errorcode"), "INI_CANNOT_PARSE", r)
            self.assertIn("Could not parse", r.get("verbiage", ""))
            self.assertEqual(svc.ask({"o_action": "version"}).get("o_errorcode"), "SUCCESS")
        finally:
            svc.close()


if __name__ == "__main__":
    main()
