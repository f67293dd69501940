"""Standin of a passthrough, end to end: a real ordanel, a real payment_server
that answers the password check, the merchant information and the standin
key but says it did not take the sale (harness.NOT_TAKEN), and the service's SQLite file read
by Python's sqlite3 module.  The stored fields are decrypted with the openssl
tool and the server's private key, which the scenario hands the server.

- an adjust (no card typing) is approved in standin ("SA" and four of 0-9/A,
  "O" ttid) and stored as a passthrough (type 3), its fields encrypted for
  the server;
- one over the single-amount limit, or with an amount the limits would misread
  (a comma, a currency sign, a minus), is declined in standin;
- a sale without card data cannot be typed and keeps the server's failure;
- a card sale on the terminal Q_TERMINAL names (terminals.py) stands in and
  is stored as a sale (type 1), its card data encrypted for the server;
- a chip sale standing in whose card refuses it at completion is answered
  declined, leaves no stored row and is never uploaded, while one the card
  approves is stored and uploaded.

The passthroughs use no terminal: they run on the fake kind only, since on
rba and upp they would repeat the same requests.
"""

import os
import shutil
import sqlite3
import subprocess
import tempfile
import unittest

import test_sale
from harness import BIN, PS_BIN, Ordanel, PaymentServer, main, not_taken, standin_key
from terminals import HAS_DISPLAY, HAVE_TERMINAL, Card, without_terminal

HAVE_BINS = os.path.exists(BIN) and os.path.exists(PS_BIN)

USER = "lane7"


def openssl(*args, data=None):
    return subprocess.run(["openssl", *args], input=data, capture_output=True, check=True).stdout


def decrypt_field(key_pem_path, e_id, value):
    """The clear text of one stored field: the data key unwrapped from e_id
    with RSA-OAEP (SHA-1), then AES-256-CBC with the IV in front."""
    import base64
    wrapped = base64.b64decode(e_id.split("|", 2)[2])
    key = openssl("pkeyutl", "-decrypt", "-inkey", key_pem_path, "-pkeyopt", "rsa_padding_mode:oaep",
                  data=wrapped)
    raw = base64.b64decode(value)
    return openssl("enc", "-d", "-aes-256-cbc", "-K", key.hex(), "-iv", raw[:16].hex(), data=raw[16:]).decode()


def standin_merchant(key_path):
    """A merchant whose standins are encrypted for the key written to
    key_path, with a server that does not take sales and adjusts."""
    pem = standin_key(key_path)
    return {"merchants": {USER: {"standin_key": pem}},
            "rules": [not_taken("sale"), not_taken("adjust")]}


STANDIN = {"enabled": "yes", "max_trans": "10", "max_tran_amount": "50.00", "max_aggregate_amount": "500.00",
           "max_offline_time": "3"}


def assert_standin_approved(test, answer):
    test.assertEqual(answer.get("o_errorcode"), "SUCCESS", answer)
    test.assertEqual(answer.get("verbiage"), "STANDIN AUTH", answer)
    test.assertRegex(answer.get("auth", ""), r"^SA[0-9A]{4}$")
    test.assertEqual(answer.get("o_standin"), "yes", answer)
    test.assertRegex(answer.get("ttid", ""), r"^O[0-9]+$")


@unittest.skipUnless(HAVE_BINS, "ordanel or payment_server is not built")
@without_terminal
class PassthroughStandin(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="ordanel_e2e_standin_")
        cls.key = os.path.join(cls.dir, "standin.pem")
        cls.ps = PaymentServer(cls.dir, standin_merchant(cls.key), log=True)
        cls.svc = Ordanel(dir=cls.dir, sections={
            "payment_server": {"host": "127.0.0.1", "port": cls.ps.port}, "standin": STANDIN})

    @classmethod
    def tearDownClass(cls):
        cls.svc.close(remove=False)
        cls.ps.stop()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def ask(self, **pairs):
        req = {"o_action": "passthrough", "username": USER, "password": "pw-7"}
        req.update(pairs)
        return self.svc.ask(req)

    def db(self):
        return sqlite3.connect(os.path.join(self.dir, "data", "ordanel.db"), timeout=30)

    def fields(self, ttid):
        con = self.db()
        try:
            return dict(con.execute('SELECT "key", "val" FROM "stored_trans" WHERE "o_ttid" = ?',
                                    (int(ttid[1:]),)).fetchall())
        finally:
            con.close()

    def meta(self, ttid):
        con = self.db()
        try:
            return con.execute('SELECT "amount", "type" FROM "stored_trans_meta" WHERE "o_ttid" = ?',
                               (int(ttid[1:]),)).fetchone()
        finally:
            con.close()

    def stored_count(self):
        con = self.db()
        try:
            return con.execute('SELECT COUNT(*) FROM "stored_trans_meta"').fetchone()[0]
        finally:
            con.close()

    def assert_standin_approved(self, answer):
        assert_standin_approved(self, answer)

    def test_adjust_is_approved_and_stored_encrypted(self):
        answer = self.ask(action="adjust", amount="12.34", zip="60601")
        self.assert_standin_approved(answer)
        # The adjust did reach the server, which did not take it.
        sent = self.ps.requests("adjust")
        self.assertTrue(sent and sent[-1].get("code") == "TIMEOUT", sent)

        ttid = answer["ttid"]
        self.assertEqual(self.meta(ttid), (1234, 3))
        fields = self.fields(ttid)
        self.assertTrue(fields["e_id"].startswith("FERROLATCH|"), fields["e_id"])
        self.assertNotIn("zip", fields)
        self.assertEqual(decrypt_field(self.key, fields["e_id"], fields["e_zip"]), "60601")

    def test_over_the_amount_limit_is_declined(self):
        """Also an amount the limits would misread: a passthrough's amount
        reaches the decision as the caller wrote it."""
        cases = (("50.01", "Exceeds max amount"), ("1,500.00", "Invalid amount"),
                 ("$60.00", "Invalid amount"), ("-60.00", "Invalid amount"))
        for amount, why in cases:
            with self.subTest(amount=amount):
                before = self.stored_count()
                answer = self.ask(action="adjust", amount=amount)
                self.assertEqual(answer.get("o_errorcode"), "QUORVAN_CONNFAIL", answer)
                self.assertEqual(answer.get("verbiage"), "Cannot approve standin: " + why, answer)
                self.assertEqual(answer.get("o_standin"), "yes", answer)
                self.assertNotEqual(answer.get("code"), "AUTH", answer)
                self.assertEqual(self.stored_count(), before)

    def test_sale_without_a_card_to_type_keeps_the_failure(self):
        """A sale must be typed from the merchant's BIN ranges before it may
        stand in; a passthrough from the network carries no card data."""
        before = self.stored_count()
        answer = self.ask(action="sale", amount="2.00")
        self.assertEqual(answer.get("o_errorcode"), "QUORVAN_ERROR", answer)
        self.assertEqual(answer.get("verbiage"), "Processor timeout", answer)
        self.assertNotIn("o_standin", answer)
        self.assertEqual(self.stored_count(), before)


@unittest.skipUnless(HAVE_BINS and HAVE_TERMINAL, "ordanel, payment_server or termsim is not built")
class CardSaleStandin(test_sale.SaleBed):
    """A card sale read on the bench's terminal that the server does not take."""

    @classmethod
    def scenario(cls):
        cls.key = os.path.join(cls.dir, "standin.pem")
        return standin_merchant(cls.key)

    @classmethod
    def standin(cls):
        return STANDIN

    def test_swiped_sale_stands_in_and_is_stored_encrypted(self):
        term = self.swiper("standin", Card("swipe"))
        answer = self.pay(term, "9.00", username=USER, password="pw-7")
        assert_standin_approved(self, answer)
        self.assertEqual([r.get("code") for r in self.ps.requests("sale")], ["TIMEOUT"])
        con = sqlite3.connect(os.path.join(self.svc.dir, "data", "ordanel.db"), timeout=30)
        try:
            o_ttid = int(answer["ttid"][1:])
            meta = con.execute('SELECT "amount", "type" FROM "stored_trans_meta" WHERE "o_ttid" = ?',
                               (o_ttid,)).fetchone()
            fields = dict(con.execute('SELECT "key", "val" FROM "stored_trans" WHERE "o_ttid" = ?',
                                      (o_ttid,)).fetchall())
        finally:
            con.close()
        self.assertEqual(meta, (900, 1))
        self.assertTrue(fields["e_id"].startswith("FERROLATCH|"), fields["e_id"])
        # The track is kept encrypted for the server (a UPP terminal's own
        # encrypted track once more), never in clear.
        track = "e_trackdata" if "e_trackdata" in fields else "e_e_trackdata"
        clear_track = decrypt_field(self.key, fields["e_id"], fields[track])
        self.assertIn("411111", clear_track)
        self.assertNotIn("trackdata", fields)
        self.assertFalse([k for k, v in fields.items() if "4111111111111111" in (v or "") and not k.startswith("e_")],
                         fields)
        self.assertEqual(self.ps.requests("sale")[-1]["request"].get("amount"), "9.00")
        self.assertTrue(term.card_reads(), term.tail())


# Chip sales the server does not take (it answers that it could not reach
# the processor): they stand in, and the card then approves or declines.
CHIP_APPROVED, CHIP_DECLINED = "10.08", "10.07"


@unittest.skipUnless(HAVE_BINS and HAVE_TERMINAL, "ordanel, payment_server or termsim is not built")
class ChipStandinCompletion(test_sale.SaleBed):
    """Standin chip sales: the terminal tells the card the sale could not
    go online, and the card has the last word."""

    @classmethod
    def scenario(cls):
        key = os.path.join(cls.dir, "standin.pem")
        pem = standin_key(key)
        # A Canadian merchant's standins keep the card's final chip data.
        canadian = {"merch_name": "Canadian Merchant", "currencycode": "124", "countrycode": "124",
                    "merch_lang": "en"}
        return {"merchants": {"clerk": {"standin_key": pem}, "canuck": {"standin_key": pem, "termparams": canadian}},
                "rules": [
            {"action": "sale", "match": {"standin": "yes"}, "name": "upload"},
            not_taken("sale", name="not taken")]}

    @classmethod
    def standin(cls):
        return STANDIN

    def stored_amounts(self):
        con = sqlite3.connect(os.path.join(self.svc.dir, "data", "ordanel.db"), timeout=30)
        try:
            return sorted(r[0] for r in con.execute('SELECT "amount" FROM "stored_trans_meta"'))
        finally:
            con.close()

    def upload(self):
        """o_standin=send; answers once the upload it started has finished."""
        before = self.svc.log_text().count("Stored transaction upload finished")
        a = self.svc.ask({"o_action": "standin", "o_standin": "send", "username": "clerk", "password": "pw"})
        self.assertEqual(a.get("o_errorcode"), "SUCCESS", a)
        self.assertTrue(self.svc.wait_log_count("Stored transaction upload finished", before + 1, 60),
                        self.svc.log_tail())

    def test_chip_declined_at_completion_is_declined_and_never_uploaded(self):
        # The fake terminal's chip data as a real kernel gives them.
        chip = {"icc": test_sale.CHIP_ICC}
        approving = self.swiper("chipstandin", Card("chip", fake=chip))
        ok = self.pay(approving, CHIP_APPROVED, o_rcpt=None)
        assert_standin_approved(self, ok)

        for user in ("clerk", "canuck"):
            with self.subTest(user=user):
                term = self.swiper("chipdecline-" + user, Card("chip", decline=True, fake=chip))
                a = self.pay(term, CHIP_DECLINED, username=user, o_rcpt=None)
                why = (a, term.tail(30), self.svc.log_tail(15))
                # As a sale the card refuses after the server approved it:
                # undone (here in local storage), declined, no authorisation
                # code.
                self.assertEqual((a.get("o_errorcode"), a.get("code"), a.get("o_flowflags"),
                                  a.get("o_standin_void")), ("EMV_CARD_DENY", "DENY", "REVERSED", "removed"), why)
                self.assertNotIn("auth", a)
                if HAS_DISPLAY:
                    self.assertFalse(term.approval_shown(), term.tail(30))
                    self.assertEqual(term.shown()[-1:], ["DECLINED BY CARD"], term.tail(30))
                # Only the approved standin is left to upload.
                self.assertEqual(self.stored_amounts(), [1008])
        self.upload()
        uploads = [r["request"].get("amount") for r in self.ps.requests("sale") if r["rule"] == "upload"]
        self.assertEqual(uploads, [CHIP_APPROVED])
        self.assertEqual(self.stored_amounts(), [])
        # Nothing of the declined sales stands at the server to be undone.
        self.assertEqual([e for e in self.ps.entries() if e.get("action") in ("reversal", "void")], [])

if __name__ == "__main__":
    main()
