"""Black-box tests of request intake: a real ordanel process, real TLS ports.

Each case starts ordanel with a settings file of its own in a temporary
folder and talks to it as a point-of-sale client would: Python's ssl and
socket modules, and curl.  Nothing here waits for time to pass except the
idle time-out case, which only bounds how long the close may take.
"""

import http.client
import json
import os
import re
import socket
import ssl
import subprocess
import tempfile
import time
import unittest
import xml.etree.ElementTree as ET

from harness import BIN, ETX, FS, STX, Ordanel, frame_pairs, main, read_frames


def closed_by_server(sock, seconds=20):
    sock.settimeout(seconds)
    try:
        while True:
            if not sock.recv(4096):
                return True
    except (ssl.SSLError, ConnectionError):
        return True
    except socket.timeout:
        return False


def curl(url, body, content_type, cafile):
    out = subprocess.run(["curl", "-sS", "--cacert", cafile, "-H", "Content-Type: " + content_type,
                          "--data-binary", body, url], capture_output=True, timeout=60)
    if out.returncode != 0:
        raise AssertionError(out.stderr.decode())
    return out.stdout


@unittest.skipUnless(os.path.exists(BIN), "ordanel is not built")
class Intake(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.svc = Ordanel(req_max_size=4096)

    @classmethod
    def tearDownClass(cls):
        cls.svc.close()

    def test_generated_certificate_verifies_for_local_names(self):
        for name in ("localhost", "127.0.0.1"):
            raw = socket.create_connection(("127.0.0.1", self.svc.port), timeout=20)
            with self.svc.context().wrap_socket(raw, server_hostname=name) as s:
                self.assertTrue(s.version().startswith("TLSv1."))
        raw = socket.create_connection(("127.0.0.1", self.svc.port), timeout=20)
        with self.assertRaises(ssl.SSLCertVerificationError):
            self.svc.context().wrap_socket(raw, server_hostname="example.com")
        raw.close()

    def test_std_frame_answered_with_identifier(self):
        with self.svc.connect() as s:
            s.sendall(STX + b"pos-17" + FS + b"o_action=sale\r\namount=1.00" + ETX)
            ident, kv = frame_pairs(read_frames(s, 1)[0])
            self.assertEqual(ident, b"pos-17")
            self.assertIn("o_errorcode", kv)
            self.assertIn("code", kv)

    def test_json_post_answered_in_json(self):
        body = json.dumps({"PaymentTrans": {"t-9": {"o_action": "sale", "amount": "1.00"}}})
        out = curl(f"https://localhost:{self.svc.port}/", body, "application/json", self.svc.cert)
        resp = json.loads(out)
        self.assertEqual(list(resp), ["PaymentResp"])
        self.assertEqual(resp["PaymentResp"]["DataTransferStatus"], {"code": "SUCCESS"})
        self.assertIn("o_errorcode", resp["PaymentResp"]["t-9"])

    def test_xml_post_answered_in_xml(self):
        body = ('<QuorvanTrans><Trans identifier="x-3"><o_action>sale</o_action>'
                "<amount>1.00</amount></Trans></QuorvanTrans>")
        out = curl(f"https://127.0.0.1:{self.svc.port}/", body, "application/xml", self.svc.cert)
        root = ET.fromstring(out)
        self.assertEqual(root.tag, "QuorvanResp")
        self.assertEqual(root.find("DataTransferStatus").get("code"), "SUCCESS")
        resp = root.find("Resp")
        self.assertEqual(resp.get("identifier"), "x-3")
        self.assertIsNotNone(resp.find("o_errorcode"))

    def test_split_and_batched_frames(self):
        with self.svc.connect() as s:
            for b in STX + b"one" + FS + b"o_action=sale" + ETX:
                s.sendall(bytes([b]))
            self.assertEqual(frame_pairs(read_frames(s, 1)[0])[0], b"one")
            s.sendall(STX + b"A" + FS + b"o_action=x" + ETX + STX + b"B" + FS + b"o_action=y" + ETX)
            self.assertEqual([frame_pairs(f)[0] for f in read_frames(s, 2)], [b"A", b"B"])

    def test_malformed_frame_gets_invalid_use(self):
        # Each refusal is an STD answer that says what was wrong, under the
        # identifier the frame carried.
        cases = [
            ("no FS", STX + b"no field separator" + ETX, b"", "Missing FS"),
            ("body of plain text", STX + b"id-1" + FS + b"hello world\r\nno pairs" + ETX, b"id-1", None),
        ]
        for name, sent, ident, verbiage in cases:
            with self.subTest(name), self.svc.connect() as s:
                s.sendall(sent)
                got, kv = frame_pairs(read_frames(s, 1)[0])
                self.assertEqual((got, kv.get("o_errorcode"), kv.get("code"), kv.get("verbiage")),
                                 (ident, "INVALID_USE", "DENY", verbiage), kv)

    def test_line_with_empty_key_is_a_pair(self):
        # "=value" is stored under the empty key, so the frame is a request:
        # it is read on and told which key it lacks, not refused as empty.
        with self.svc.connect() as s:
            s.sendall(STX + b"e-1" + FS + b"hello\r\n=value" + ETX)
            ident, kv = frame_pairs(read_frames(s, 1)[0])
            self.assertEqual((ident, kv.get("o_errorcode"), kv.get("verbiage")),
                             (b"e-1", "MISSING_PARAM", "Missing parameter: o_action"), kv)

    def test_frame_cut_by_the_next_stx_is_answered_at_once(self):
        # An STX ends the frame before it: the cut frame is answered "Missing
        # ETX" as soon as the next STX arrives, whether or not that next
        # frame is whole yet, and the next frame is answered on its own.
        for whole in (True, False):
            with self.subTest(next_frame_whole=whole), self.svc.connect() as s:
                s.sendall(STX + b"cut-1" + FS + b"o_action=ping")
                nxt = STX + b"next-2" + FS + b"o_action=ping"
                s.sendall(nxt + ETX if whole else nxt)
                ident, kv = frame_pairs(read_frames(s, 1)[0])
                self.assertEqual((ident, kv.get("o_errorcode"), kv.get("code"), kv.get("verbiage")),
                                 (b"cut-1", "INVALID_USE", "DENY", "Missing ETX"), kv)
                if not whole:
                    s.sendall(ETX)
                ident, kv = frame_pairs(read_frames(s, 1)[0])
                self.assertEqual((ident, kv.get("o_errorcode")), (b"next-2", "SUCCESS"), kv)

    def test_unreadable_post_is_transferred_and_refused_inside(self):
        # The answer keeps its format (HTTP 200, the transaction member, "1"
        # when no identifier could be read) and its DataTransferStatus code
        # "SUCCESS" alone: the fault is in the transaction's own pairs.  The
        # XML is read by xmllint, the JSON by Python's json.
        cases = [
            ("broken json", "application/json", '{"PaymentTrans": {"t-1": ', "1", "Could not parse JSON data"),
            ("empty transaction", "application/json", '{"PaymentTrans": {"t-2": {}}}', "t-2", None),
            ("no transaction", "application/json", '{"Other": {"t-3": {"o_action": "version"}}}', "1",
             "Missing PaymentTrans in JSON message"),
            ("broken xml", "application/xml", '<PaymentTrans><Trans identifier="x-1"', "", "Could not parse XML data"),
            ("xml without identifier", "application/xml",
             "<PaymentTrans><Trans><o_action>version</o_action></Trans></PaymentTrans>", "",
             "XML transaction missing identifier"),
            ("empty xml transaction", "application/xml", '<PaymentTrans><Trans identifier="x-2"/></PaymentTrans>',
             "x-2", ""),
        ]
        for name, ctype, body, ident, verbiage in cases:
            with self.subTest(name):
                conn = http.client.HTTPSConnection("localhost", self.svc.port, timeout=20,
                                                   context=self.svc.context())
                try:
                    conn.request("POST", "/", body=body, headers={"Content-Type": ctype})
                    resp = conn.getresponse()
                    status, raw = resp.status, resp.read()
                finally:
                    conn.close()
                self.assertEqual(status, 200, raw)
                if ctype == "application/json":
                    answer = json.loads(raw)
                    self.assertEqual(list(answer), ["PaymentResp"], answer)
                    answer = answer["PaymentResp"]
                    self.assertEqual(list(answer), ["DataTransferStatus", ident], answer)
                    self.assertEqual(answer["DataTransferStatus"], {"code": "SUCCESS"})
                    inner = answer[ident]
                else:
                    def xpath(expr):
                        out = subprocess.run(["xmllint", "--xpath", expr, "-"], input=raw, capture_output=True,
                                             timeout=60)
                        self.assertEqual(out.returncode, 0, out.stderr.decode() + raw.decode())
                        return out.stdout.decode().rstrip("\n")  # (xmllint ends a result with a newline)
                    self.assertEqual(xpath("string(/PaymentResp/DataTransferStatus/@code)"), "SUCCESS", raw)
                    self.assertEqual(xpath("count(/PaymentResp/DataTransferStatus/@*)"), "1", raw)
                    self.assertEqual(xpath("string(/PaymentResp/Resp/@identifier)"), ident, raw)
                    inner = {k: xpath("string(/PaymentResp/Resp/%s)" % k)
                             for k in ("o_errorcode", "code", "verbiage")}
                self.assertEqual((inner["o_errorcode"], inner["code"], inner.get("verbiage")),
                                 ("INVALID_USE", "DENY", verbiage), inner)

    def test_request_over_max_size_closes(self):
        with self.svc.connect() as s:
            s.sendall(STX + b"big" + FS + b"k=" + b"x" * 5000)
            self.assertTrue(closed_by_server(s))

    def test_tls11_refused(self):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        try:
            ctx.set_ciphers("DEFAULT@SECLEVEL=0")
            ctx.minimum_version = ssl.TLSVersion.TLSv1_1
            ctx.maximum_version = ssl.TLSVersion.TLSv1_1
        except (ValueError, ssl.SSLError):
            self.skipTest("this Python cannot offer TLS 1.1")
        raw = socket.create_connection(("127.0.0.1", self.svc.port), timeout=20)
        with self.assertRaises((ssl.SSLError, ConnectionError)):
            ctx.wrap_socket(raw, server_hostname="localhost")
        raw.close()

    def test_proxy_header_sets_peer_in_log(self):
        header = b"PROXY TCP4 203.0.113.7 127.0.0.1 40000 443\r\n"
        with self.svc.connect(port=self.svc.proxy_port, before=header) as s:
            s.sendall(STX + b"p" + FS + b"o_action=sale" + ETX)
            read_frames(s, 1)
        self.assertTrue(self.svc.wait_log("203.0.113.7:40000 PROXIED through 127.0.0.1:"),
                        self.svc.log_text()[-2000:])


@unittest.skipUnless(os.path.exists(BIN), "ordanel is not built")
class Limits(unittest.TestCase):
    def test_third_connection_refused(self):
        svc = Ordanel(max_conns=2)
        try:
            # The start-up probe's connection must be gone before counting.
            self.assertTrue(svc.wait_log("(CLOSE)"))
            a, b = svc.connect(), svc.connect()
            with self.assertRaises((ssl.SSLError, ConnectionError, socket.timeout)):
                c = svc.connect()
                c.sendall(STX + b"c" + FS + b"o_action=x" + ETX)
                if not c.recv(4096):
                    raise ConnectionError("closed")
            self.assertTrue(svc.wait_log("Exceeds maximum allowed connections"))
            b.sendall(STX + b"b" + FS + b"o_action=x" + ETX)
            self.assertEqual(frame_pairs(read_frames(b, 1)[0])[0], b"b")
            a.close()
            b.close()
        finally:
            svc.close()

    def test_instances_started_together_share_one_generated_pair(self):
        folder = tempfile.mkdtemp(prefix="ordanel_e2e_")
        first = Ordanel(dir=folder, wait=False)
        second = Ordanel(dir=folder, wait=False)
        try:
            first.wait_ready()
            second.wait_ready()
            for svc in (first, second):
                with svc.connect() as s:
                    s.sendall(STX + b"t" + FS + b"o_action=sale" + ETX)
                    self.assertEqual(frame_pairs(read_frames(s, 1)[0])[0], b"t")
        finally:
            first.close(remove=False)
            second.close()

    def test_frame_left_without_etx_is_answered_before_the_close(self):
        # No ETX and no next frame: when the request's receive time is up the
        # caller is told why, under the frame's identifier, then closed.
        svc = Ordanel(req_receive_timeout=1)
        try:
            with svc.connect() as s:
                s.sendall(STX + b"lone-1" + FS + b"o_action=ping")
                ident, kv = frame_pairs(read_frames(s, 1)[0])
                self.assertEqual((ident, kv.get("o_errorcode"), kv.get("code"), kv.get("verbiage")),
                                 (b"lone-1", "INVALID_USE", "DENY", "Missing ETX"), kv)
                self.assertTrue(closed_by_server(s))
            self.assertTrue(svc.wait_log("(REQUEST TIMEOUT DISCONNECT) 127.0.0.1:"))
        finally:
            svc.close()

    def test_idle_connection_closed(self):
        # Times long enough for an 8 MiB request to arrive on a busy machine.
        svc = Ordanel(idle_conn_timeout=2, req_receive_timeout=30, max_conns=1)
        try:
            self.assertTrue(svc.wait_log("(CLOSE)"))  # the start-up probe's connection
            with svc.connect() as s:
                self.assertTrue(closed_by_server(s, 30))
            self.assertTrue(svc.wait_log("(IDLE DISCONNECT) 127.0.0.1:"))
            self.assertTrue(svc.wait_log_count("(CLOSE)", 2))  # its place is free
            # A peer that stops reading while its answer is being sent (here
            # a ping whose identifier makes the answer larger than the socket
            # buffers) cannot be closed gracefully: it is closed anyway once
            # the idle time has passed again, and frees its place.
            #
            # The idle time runs from the accept: on a loaded machine the
            # handshake and the first bytes can come later, and the peer is
            # then closed for idleness before its request began (the send
            # fails).  That is the service's due answer; the peer tries again.
            for _ in range(5):
                raw = socket.create_connection(("127.0.0.1", svc.port), timeout=20)
                raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                peer = "127.0.0.1:%d" % raw.getsockname()[1]
                stuck = None
                try:
                    stuck = svc.context().wrap_socket(raw, server_hostname="localhost")
                    stuck.sendall(STX + b"x" * (8 << 20) + FS + b"PING" + ETX)
                    break
                except OSError:
                    (stuck or raw).close()
                    self.assertTrue(svc.wait_log("(IDLE DISCONNECT) " + peer))
                    # Its place is free once it is closed (or aborted, when
                    # its handshake had not ended).
                    ended = re.compile(r"\((CLOSE|ABORT)\) %s(\s|$)" % re.escape(peer), re.M)
                    deadline = time.time() + 20
                    while not ended.search(svc.log_text()) and time.time() < deadline:
                        time.sleep(0.05)
                    self.assertRegex(svc.log_text(), ended)
            else:
                self.fail("five peers in a row were closed before their request began")
            # The request may take up to its receive time-out to be read.
            self.assertTrue(svc.wait_log("(IDLE DISCONNECT) " + peer, 60))
            # Nor does it stay by going on sending: a connection being closed
            # takes no more requests.
            closed = "(CLOSE) %s UNCLEAN" % peer
            deadline = time.time() + 20
            while closed not in svc.log_text() and time.time() < deadline:
                try:
                    stuck.sendall(STX + b"p" + FS + b"PING" + ETX)
                except OSError:
                    pass
                time.sleep(0.05)
            self.assertIn(closed, svc.log_text())  # its place is free
            stuck.close()
            with svc.connect() as s:
                s.sendall(STX + b"after" + FS + b"PING" + ETX)
                self.assertEqual(frame_pairs(read_frames(s, 1)[0])[0], b"after")
        finally:
            svc.close()


if __name__ == "__main__":
    main()
