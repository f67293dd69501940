"""Black-box tests of the REST routes: a real ordanel process spoken to over
TLS with Python's http.client, as a point-of-sale developer's script would.

Covers the status of each kind of refusal (with the WWW-Authenticate header
on 401), the flat JSON answers, a device report, a request signed with
X-auth- headers, the HTTP refusals outside "/api/", and which refusals count
against the caller on the deny list.
"""

import base64
import hashlib
import hmac
import http.client
import json
import os
import socket
import time
import unittest

from harness import BIN, Ordanel, main

SECRET = "e2e-secret"
REALM = 'Basic realm="Payment System Resource"'


def basic(text):
    return "Basic " + base64.b64encode(text.encode()).decode()


def x_auth(action, o_id, secret=SECRET, seq="7"):
    ts = str(int(time.time()))
    sig = hmac.new(secret.encode(), (action + o_id + seq + ts).encode(), hashlib.sha256).hexdigest()
    return {"X-auth-sequence": seq, "X-auth-timestamp": ts, "X-auth-hmacsha256": sig}


class Client:
    def __init__(self, svc, source=None):
        self.svc = svc
        self.source = source

    def call(self, method, path, headers=None, body=None):
        """One request on a fresh connection: status, headers, body bytes."""
        conn = http.client.HTTPSConnection("localhost", self.svc.port, timeout=20, context=self.svc.context())
        if self.source:
            # Always the IPv4 listener from the chosen loopback address.
            raw = socket.create_connection(("127.0.0.1", self.svc.port), timeout=20,
                                           source_address=(self.source, 0))
            conn.sock = self.svc.context().wrap_socket(raw, server_hostname="localhost")
        try:
            conn.request(method, path, body=body, headers=headers or {})
            resp = conn.getresponse()
            return resp.status, resp.headers, resp.read()
        finally:
            conn.close()


@unittest.skipUnless(os.path.exists(BIN), "ordanel is not built")
class Routes(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.svc = Ordanel(sharedsecret=SECRET)
        cls.client = Client(cls.svc)

    @classmethod
    def tearDownClass(cls):
        cls.svc.close()

    def test_status_of_each_route_and_refusal(self):
        js = {"Content-Type": "application/json"}
        cases = [
            ("version, no credentials", "GET", "/api/v1/system/version", {}, None, 200, None),
            ("ping, no credentials", "GET", "/api/v1/system", {}, None, 200, None),
            ("needs credentials, none", "POST", "/api/v1/transaction/request", js, "{}", 401,
             "Authentication data not present"),
            ("bearer", "GET", "/api/v1/tab", {"Authorization": "Bearer x"}, None, 401,
             "Authorization type 'Bearer', not supported"),
            ("undecodable basic", "GET", "/api/v1/tab", {"Authorization": "Basic !!!"}, None, 401,
             "Failed to base64 decode authorization data"),
            ("upper-case version letter", "GET", "/API/V1/system", {}, None, 400, "Not a rest API location"),
            ("malformed json", "POST", "/api/v1/transaction/request",
             {**js, "Authorization": basic("u:p")}, '{"amount": ', 401, "Failed to parse json body data: "),
            ("version 2", "GET", "/api/v2/system", {}, None, 404, "API version (2) not supported"),
            ("unknown path", "GET", "/api/v1/nowhere", {}, None, 404, "Endpoint not found"),
            # The method decides 405 only when it has no routes at all (the
            # answer's Allow then names the methods the path has); a method
            # with routes elsewhere finds no endpoint at this path: 404.
            ("OPTIONS, a method without routes", "OPTIONS", "/api/v1/system", {}, None, 405,
             "HTTP method OPTIONS not supported for this endpoint", "GET"),
            # (DELETE /transaction/{o_id} takes "request" as an o_id.)
            ("TRACE, a method without routes", "TRACE", "/api/v1/transaction/request", {}, None, 405,
             "HTTP method TRACE not supported for this endpoint", "POST, DELETE"),
            ("GET of a POST route", "GET", "/api/v1/transaction/request", {}, None, 404, "Endpoint not found"),
            ("DELETE of a GET route", "DELETE", "/api/v1/system/version", {}, None, 404, "Endpoint not found"),
            ("PATCH of a POST route", "PATCH", "/api/v1/transaction/request", js, "{}", 404,
             "Endpoint not found"),
            ("GET of a path variable's route", "GET", "/api/v1/transaction/t-1", {}, None, 404,
             "Endpoint not found"),
            ("PUT, no route of that length", "PUT", "/api/v1/tab", js, "{}", 404, "Endpoint not supported"),
            ("text/plain", "POST", "/api/v1/transaction/request",
             {"Content-Type": "text/plain", "Authorization": basic("u:p")}, "amount=1", 415,
             "Content Type not supported"),
        ]
        for name, method, path, headers, body, status, verbiage, *allow in cases:
            with self.subTest(name):
                got, hdrs, raw = self.client.call(method, path, headers, body)
                self.assertEqual(got, status, raw)
                self.assertEqual(hdrs.get_content_type(), "application/json")
                self.assertEqual(hdrs.get("WWW-Authenticate"), REALM if status == 401 else None)
                self.assertEqual(hdrs.get("Allow"), allow[0] if allow else None)
                answer = json.loads(raw)
                if verbiage is not None:
                    self.assertEqual(answer["o_errorcode"], "INVALID_USE", answer)
                    self.assertEqual(answer["code"], "DENY")
                    self.assertTrue(answer["verbiage"].startswith(verbiage), answer)

    def test_version_is_flat_json(self):
        status, _, raw = self.client.call("GET", "/api/v1/system/version")
        self.assertEqual(status, 200)
        answer = json.loads(raw)
        self.assertIsInstance(answer, dict)
        self.assertTrue(all(isinstance(v, str) for v in answer.values()), answer)
        self.assertEqual(answer["o_errorcode"], "SUCCESS", answer)
        self.assertRegex(answer["verbiage"], r"^\d+\.\d+")

    def test_signed_device_list_is_a_report(self):
        status, _, raw = self.client.call("GET", "/api/v1/device/list?o_id=pos-1",
                                          x_auth("devicetypes", "pos-1"))
        self.assertEqual(status, 200, raw)
        answer = json.loads(raw)
        self.assertEqual(answer.get("code"), "SUCCESS", answer)
        self.assertIsInstance(answer["report"], list)
        for row in answer["report"]:
            self.assertIsInstance(row, dict)
            self.assertTrue(all(isinstance(v, str) for v in row.values()), row)

    def test_signature_headers_reach_the_check(self):
        # A parsed request always answers 200; the check's verdict is inside.
        cases = [
            ("wrong key", x_auth("devicetypes", "pos-1", secret="other"), "FAILURE",
             "HMAC AUTHENTICATION FAILED"),
            ("unsigned", {}, "MISSING_PARAM", "Missing parameter: o_req_hmacsha256"),
        ]
        for name, headers, code, verbiage in cases:
            with self.subTest(name):
                status, _, raw = self.client.call("GET", "/api/v1/device/list?o_id=pos-1", headers)
                self.assertEqual(status, 200, raw)
                answer = json.loads(raw)
                self.assertEqual(answer.get("o_errorcode"), code, answer)
                self.assertEqual(answer.get("verbiage"), verbiage)

    def test_parameters_reach_the_request_checks(self):
        # Each body form delivers its keys (nested JSON flattened, any case)
        # to the same checks as any other request: a parsed request is 200.
        auth = {"Authorization": basic("u|x:p")}
        cases = [
            ("json", {"Content-Type": "application/json"}, '{"Sale": {"AMOUNT": "12.345"}}'),
            ("form", {"Content-Type": "application/x-www-form-urlencoded"}, "Amount=12.345"),
        ]
        for name, headers, body in cases:
            with self.subTest(name):
                status, _, raw = self.client.call("POST", "/api/v1/transaction/request", {**auth, **headers}, body)
                self.assertEqual(status, 200, raw)
                answer = json.loads(raw)
                self.assertEqual(answer.get("o_errorcode"), "INVALID_USE", answer)
                self.assertEqual(answer.get("verbiage"), "'amount' validation failure: Must be numeric with or "
                                                         "without cents. E.g. 'D.CC' or 'D'")

    def test_http_outside_api_keeps_its_refusals(self):
        status, hdrs, _ = self.client.call("GET", "/other/v1/system")
        self.assertEqual(status, 405)
        self.assertEqual(hdrs.get("Allow"), "POST")
        status, _, _ = self.client.call("POST", "/", {"Content-Type": "application/json"}, "")
        self.assertEqual(status, 400)


@unittest.skipUnless(os.path.exists(BIN), "ordanel is not built")
class DenyListCounting(unittest.TestCase):
    def setUp(self):
        # Loopback is not on the allow list here, or it could never be banned.
        self.svc = Ordanel(sections={"deny_list": {"allowlist": "192.0.2.1", "max_failures": 3}})

    def tearDown(self):
        self.svc.close()

    def test_malformed_requests_count_and_401s_do_not(self):
        # Missing credentials and a body that does not parse both answer 401:
        # neither counts against the caller.
        refused = Client(self.svc, "127.0.0.5")
        bad_body = {"Content-Type": "application/json", "Authorization": basic("u:p")}
        for body in ("{broken", "[1]", "{broken", "[1]"):
            status, _, _ = refused.call("GET", "/api/v1/tab")
            self.assertEqual(status, 401)
            status, _, raw = refused.call("POST", "/api/v1/tab", bad_body, body)
            self.assertEqual(status, 401, raw)
        # Eight refusals over the limit of three: still served.
        status, _, _ = refused.call("GET", "/api/v1/system/version")
        self.assertEqual(status, 200)

        broken = Client(self.svc, "127.0.0.4")
        for _ in range(4):
            try:
                status, _, _ = broken.call("GET", "/API/V1/system")
                self.assertEqual(status, 400)
            except (OSError, http.client.HTTPException):
                break  # banned: dropped at accept
        self.assertTrue(self.svc.wait_log("127.0.0.4 adding to ban list"), self.svc.log_text())
        self.assertNotIn("127.0.0.5 adding to ban list", self.svc.log_text())


if __name__ == "__main__":
    main()
