"""A point of sale that reuses an o_id the moment it reads the final answer
of the request that had it: a real ordanel, the fake terminal and a real
payment_server process.

The answer of a sale on a terminal goes out before the terminal winds down
(the approval shown, the card taken out), and a request without a terminal
is answered just before it is destroyed; either way the next request under
the same o_id, sent on the same connection as soon as the answer is read, is
taken, never refused PENDING_TRAN "Transaction id already exists".  A status
sent right after still finds the sale winding down under its o_id.
"""

import os
import shutil
import tempfile
import unittest

from harness import BIN, ETX, FS, PS_BIN, STX, PaymentServer, frame_pairs, main, read_frames
from terminals import FAKE, Bench, Scenario
from test_sale import CHIP_ICC

HAVE_BINS = os.path.exists(BIN) and os.path.exists(PS_BIN)
# The fake terminal shows text (0x40000): the approval is shown after the answer.
SHOWS_TEXT = 0x1 | 0x2 | 0x4 | 0x40000
ROUNDS = 12
TIGHT_ROUNDS = 60


@unittest.skipUnless(HAVE_BINS and FAKE, "ordanel or payment_server is not built, or not the fake terminal")
class OidReuse(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="ordanel_oid_reuse_")
        cls.bench = Bench(cls.dir)
        cls.ps = PaymentServer(cls.dir)
        cls.svc = cls.bench.service(dir=tempfile.mkdtemp(dir=cls.dir), sections={
            "payment_server": {"host": "127.0.0.1", "port": cls.ps.port},
            "standin": {"enabled": "no"}})

    @classmethod
    def tearDownClass(cls):
        cls.bench.close()
        cls.svc.close(remove=False)
        cls.ps.stop()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def send(self, conn, pairs):
        body = "\r\n".join(f"{k}={v}" for k, v in pairs.items()).encode()
        conn.sendall(STX + b"id-1" + FS + body + ETX)

    def answer(self, conn):
        return frame_pairs(read_frames(conn, 1)[0])[1]

    def passthrough(self, o_id):
        return {"o_action": "passthrough", "action": "sale", "amount": "1.00", "username": "clerk",
                "password": "pw", "o_id": o_id}

    def test_the_next_request_takes_the_o_id_of_a_sale_winding_down(self):
        sale = dict(o_action="txnrequest", action="sale", amount="2.00", username="clerk", password="pw",
                    o_flags="deviceonly")
        with self.svc.connect() as conn:
            for i in range(ROUNDS):
                with self.subTest(round=i):
                    o_id = "lane-%d" % i
                    # The terminal shows the approval only once the gate
                    # opens: the sale winds down until then.
                    gate = os.path.join(self.dir, o_id + ".shown")
                    self.addCleanup(lambda g=gate: open(g, "w").close())
                    term = self.bench.terminal(o_id, Scenario(fake={
                        "capabilities": str(SHOWS_TEXT),
                        "QD_dev_payment_start": [{"data": {"card": "chip", "icc": CHIP_ICC}}],
                        "QD_dev_display_approval": [{"wait_file": gate}]}))
                    self.send(conn, dict(sale, o_id=o_id, **term.pairs()))
                    a = self.answer(conn)
                    self.send(conn, self.passthrough(o_id))
                    again = self.answer(conn)
                    self.assertEqual((a.get("o_errorcode"), a.get("code")), ("SUCCESS", "AUTH"), a)
                    self.assertEqual((again.get("o_errorcode"), again.get("code")), ("SUCCESS", "AUTH"),
                                     (again, self.svc.log_tail(20)))
                    # Answered and winding down: status still finds the sale
                    # under its o_id, past cancelling.
                    self.send(conn, {"o_action": "status", "o_id": o_id, "username": "clerk", "password": "pw"})
                    status = self.answer(conn)
                    self.assertEqual((status.get("o_errorcode"), status.get("o_cancelable")), ("SUCCESS", "no"),
                                     status)
                    open(gate, "w").close()

    def test_the_next_request_takes_the_o_id_at_once(self):
        with self.svc.connect() as conn:
            self.send(conn, self.passthrough("pos-1"))
            for i in range(TIGHT_ROUNDS):
                a = self.answer(conn)
                self.send(conn, self.passthrough("pos-1"))
                self.assertEqual((a.get("o_errorcode"), a.get("code")), ("SUCCESS", "AUTH"), (i, a))
            a = self.answer(conn)
            self.assertEqual((a.get("o_errorcode"), a.get("code")), ("SUCCESS", "AUTH"), a)


if __name__ == "__main__":
    main()
