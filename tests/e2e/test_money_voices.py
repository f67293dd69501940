"""Every voice that speaks of a payment's money says what the payment server
holds, end to end: a real ordanel, a real payment_server (its request log and
--state as the truth), terminals (the scripted fake one or termsim's), the
service's money.log.  The voices: the answer to the point of sale, the plain
receipt's disposition, the terminal's last screen, the money-log line.  Each
is classed charged / not charged / unknown and held to the server's record.

- A standin the card refuses while its upload is out answers its own local
  id, never the ttid of the server's reply that did not take the sale.
- A sale the server answers DUPL naming no ttid holds at the server under a
  ttid this side cannot name: unknown, never declined or cancelled, and the
  money log names what the server's records find it by.
- A charge that stands (its undo refused) or may stand (its undo unanswered)
  never prints or shows as declined or cancelled.
- A tab's void says what its closes did.
"""

import csv
import io
import json
import os
import re
import shutil
import tempfile
import threading
import unittest

import test_money_record
import test_sale
import test_standin_unknown
import test_tab
from harness import MONEY_FAULT, PaymentServer, calls_of, frame_values, main, not_taken, standin_key
from terminals import Card, skip_unless_fake
from test_cancel_status import until
from test_flows_quorvan import ask, ask_raw, exchange
from test_money_roads import HOLD_MS, REFUSED, UNREADABLE_TABLE, USER, MoneyBed, StandinMoneyBed, money_lines
from test_standin import STANDIN

# A chip sale the server does not take (its reply naming a ttid) stands in;
# the server holds its upload 50 s and then declines it.
NOT_TAKEN_TTID = "100077"
UNDO_OUT = "10.19"


@unittest.skipUnless(test_sale.HAVE_BINS, "ordanel, payment_server or termsim is not built")
@skip_unless_fake("the card's completion is held while the upload goes out")
class StandinUndoAfterNotTakenReply(test_sale.SaleBed):
    """The server replies that it did not take the sale, and its reply names
    a ttid; the sale stands in; the card refuses it while its upload is out.
    The answer names the standin's local id, the one stored and uploaded."""

    @classmethod
    def scenario(cls):
        pem = standin_key(os.path.join(cls.dir, "standin.pem"))
        declined = {"code": "DENY", "msoft_code": "INT_SUCCESS", "phard_code": "DECLINE", "verbiage": "DECLINED"}
        taken_not = not_taken("sale")
        taken_not["answer"] = dict(taken_not["answer"], ttid=NOT_TAKEN_TTID)
        return {"merchants": {"clerk": {"standin_key": pem}},
                "rules": [{"action": "sale", "match": {"standin": "yes"}, "delay_ms": 50000, "replace": True,
                           "answer": declined, "name": "upload"}, taken_not]}

    @classmethod
    def standin(cls):
        return dict(STANDIN, upload_interval="600")

    def test_the_undo_names_the_local_id(self):
        held = [{"result": "CARDDECLINE", "data": {"icc": "9F2701008A025A33"}, "delay_ms": 10000}]
        term = self.swiper("undo-local", Card("chip", decline=True, fake={"icc": test_sale.CHIP_ICC}),
                           fake={"QD_dev_payment_complete": held})
        pairs = dict({"o_action": "txnrequest", "action": "sale", "username": "clerk", "password": "pw",
                      "amount": UNDO_OUT, "o_flags": "delayresponse"}, **term.pairs())
        answers = []
        sale = threading.Thread(target=lambda: answers.append(ask(self.svc, pairs, timeout=150)))
        sale.start()
        sql = self.svc.sql
        until(lambda: sql('SELECT COUNT(*) FROM "stored_trans_meta"')[0][0] == 1, "the standin stored", 30)
        ottid = "O%d" % sql('SELECT "o_ttid" FROM "stored_trans_meta"')[0][0]
        sent = self.svc.ask({"o_action": "standin", "o_standin": "send", "username": "clerk", "password": "pw"})
        self.assertEqual(sent.get("o_errorcode"), "SUCCESS", sent)
        sale.join(150)
        self.assertEqual(len(answers), 1, "no answer")
        a = answers[0]
        why = (a, self.svc.log_tail(20))
        # The server's reply did not take the sale: it holds nothing by 100077.
        self.assertEqual([r["request"].get("amount") for r in self.ps.requests("sale")
                          if r["request"].get("standin") != "yes"], [UNDO_OUT])
        self.assertEqual((a.get("o_errorcode"), a.get("ttid")), ("QUORVAN_TIMEOUT", ottid), why)
        self.assertNotIn(NOT_TAKEN_TTID, repr(a), why)
        self.assertIn("whether the approval stands is unknown", a.get("verbiage", ""), why)


# The words of a request whose outcome is unknown.
UNKNOWN_WORDS = ("QUORVAN_DATA_MISMATCH", "QUORVAN_CONNFAIL", "QUORVAN_TIMEOUT")
CHARGED, NOT_CHARGED, UNKNOWN = "charged", "not charged", "unknown"


def answer_class(a):
    """What the answer says of the card, read as docs/flows.md says a point
    of sale reads it."""
    verbiage = a.get("verbiage", "")
    if a.get("o_errorcode") in UNKNOWN_WORDS or "is unknown" in verbiage or "Outcome unknown" in verbiage:
        return UNKNOWN
    if a.get("auth") or (a.get("code") == "DUPL" and a.get("ttid")):
        return CHARGED
    return NOT_CHARGED


def receipt_class(a):
    """What the customer's plain receipt's disposition says of the card."""
    text = a.get("o_rcpt_cust_disposition", "")
    if "OUTCOME UNKNOWN" in text:
        return UNKNOWN
    if re.search(r"(?<!NOT )APPROVED", text):
        return CHARGED
    return NOT_CHARGED


# The terminal's last screens that say something of the money.
SCREEN_CHARGED = ("APPROVED", "PARTIALLY APPROVED", "THANK YOU")
SCREEN_NOT_CHARGED = ("DECLINED", "DECLINED BY CARD", "CANCELED", "TRANSACTION CANCELED", "TRANSACTION NOT APPROVED")
SCREEN_NEITHER = "TRANSACTION NOT COMPLETED"


def screen_class(term):
    """What the terminal's last result screen says of the card: charged,
    not charged, or None when it claims neither (not completed)."""
    results = [t for t in term.shown() if t in SCREEN_CHARGED + SCREEN_NOT_CHARGED + (SCREEN_NEITHER,)]
    if results and results[-1] in SCREEN_NOT_CHARGED:
        return NOT_CHARGED
    if (results and results[-1] in SCREEN_CHARGED) or (not results and term.approval_shown()):
        return CHARGED
    return None


def money_class(lines):
    """What the money log's lines of a request say of the card (None: no
    line, as for a sale approved or declined and answered so)."""
    text = "\n".join(lines)
    if re.search(r"Outcome unknown|went unanswered|is unknown", text):
        return UNKNOWN
    if re.search(r"NOT reversed|NOT removed|charged as|Stored locally", text):
        return CHARGED
    if re.search(r"reversed \(reason|removed from local storage", text):
        return NOT_CHARGED
    return None


class Voices:
    """Every voice of a sale held to the card state and to the payment
    server's own record."""

    def lines_of(self, name):
        return [line for line in self.svc.money_log().splitlines() if "o_id %s:" % name in line]

    def assert_voices(self, a, term, card, name, server=None, line=True):
        """Each voice's class is the card state: the answer, the plain
        receipt's disposition (never declined or cancelled for a charge or
        an unknown, which names what to check), the terminal's last screen
        (a screen that claims neither, "not completed", is allowed where the
        card is not charged, and is what an unknown shows), the money log's
        line where the request leaves one; and the server's record."""
        receipt = "\n".join(v for k, v in sorted(a.items()) if k.startswith("o_rcpt_cust_"))
        if line:
            until(lambda: money_class(self.lines_of(name)) is not None, "a money line of " + name, 20)
        screen = screen_class(term)
        if screen is None and card == NOT_CHARGED:
            screen = NOT_CHARGED
        if card == UNKNOWN and term.approval_shown():
            screen = "approval shown"
        if screen is None and card == UNKNOWN:
            screen = UNKNOWN
        said = {"answer": answer_class(a), "receipt": receipt_class(a), "screen": screen,
                "money log": money_class(self.lines_of(name))}
        want = {"answer": card, "receipt": card, "screen": card, "money log": card if line else None}
        if card != NOT_CHARGED:
            said["receipt words"] = [w for w in ("DECLINED", "CANCELED", "NOT APPROVED") if w in receipt]
            want["receipt words"] = []
        if card == UNKNOWN:
            ttid = a.get("ttid")
            check = "CHECK TTID: %s" % ttid if ttid else "CHECK PAYMENT SERVER RECORDS"
            said["receipt check"], want["receipt check"] = check in receipt, True
        if server is not None:
            said["server"], want["server"] = server, card == CHARGED
        self.assertEqual(said, want, (name, a, receipt, term.shown(), self.lines_of(name)))

    def answer_of(self, pairs, cancelled, wait):
        """The answer to the request pairs (its receipt blocks whole) within
        wait seconds; when cancelled, the request is cancelled once the
        server has its sale."""
        if not cancelled:
            return frame_values(exchange(self.svc, pairs, timeout=wait))
        held = self.cancel_at_server(pairs, wait=wait, thread=HeldSale)
        held.join(wait)
        return held.answer

    def server_charged(self, name):
        """Whether the payment server holds a charge of the request name
        (by its ordernum) that nothing undid: an approval, or a duplicate
        of a ttid it holds; None when it did not say (no answer, a table,
        DUPL naming no ttid)."""
        sales = self.at_server(name, "sale")
        held = None
        for sale in sales:
            code = sale.get("code")
            if sale.get("outcome") != "answer" or code is None or (code == "DUPL" and not sale.get("ttid")):
                return None
            if code in ("AUTH", "SUCCESS", "DUPL"):
                undone = [e for e in self.undos(sale["ttid"]) if e.get("code") == "AUTH"]
                held = held or not undone
            else:
                held = held or False
        return bool(held)
# The server's answer DUPL naming no ttid.
DUPL_UNNAMED = {"code": "DUPL", "msoft_code": "INT_SUCCESS", "phard_code": "SUCCESS",
                "verbiage": "Duplicate transaction"}
DUPL_SALE, DUPL_HELD, DUPL_VOID = "9.41", "9.42", "9.43"


class HeldSale(threading.Thread):
    """A sale on its own connection, answered later, its receipt blocks whole."""

    def __init__(self, svc, pairs, timeout):
        super().__init__(daemon=True)
        self.svc, self.pairs, self.timeout, self.answer = svc, pairs, timeout, None

    def run(self):
        self.answer = frame_values(exchange(self.svc, self.pairs, timeout=self.timeout))


@unittest.skipUnless(test_sale.HAVE_BINS, "ordanel, payment_server or termsim is not built")
class DuplicateNamingNoTtid(Voices, MoneyBed):
    """The server answers DUPL naming no ttid: it holds this request, under
    a ttid it does not name.  Whether it is a charge is unknown here: never
    declined, never cancelled, and the money log names what the server's
    records find it by."""

    kind = "rba"

    @classmethod
    def rules(cls):
        return [{"action": "sale", "match": {"amount": DUPL_SALE}, "replace": True, "answer": DUPL_UNNAMED},
                {"action": "sale", "match": {"amount": DUPL_HELD}, "replace": True, "answer": DUPL_UNNAMED,
                 "delay_ms": HOLD_MS},
                {"action": "void", "match": {"ttid": "555001"}, "replace": True, "answer": DUPL_UNNAMED}]

    def test_a_sale_answered_dupl_naming_no_ttid_is_unknown(self):
        for name, amount, cancelled in (("dupl-alone", DUPL_SALE, False), ("dupl-cancel", DUPL_HELD, True)):
            with self.subTest(name):
                term = self.terminal(name)
                pairs = self.request(term, name, amount, o_flags="delayresponse", o_rcpt="plain")
                a = self.answer_of(pairs, cancelled, 60 if cancelled else 120)
                self.assertIsNotNone(a, name)
                (sale,) = self.at_server(name, "sale")
                self.assertEqual(sale.get("code"), "DUPL", sale)
                self.assertEqual((a.get("o_errorcode") in UNKNOWN_WORDS, a.get("code")), (True, "DUPL"),
                                 (a, self.svc.log_tail(20)))
                self.assertIn("outcome unknown", a.get("verbiage", ""), a)
                for key in ("auth", "ttid", "o_flowflags"):
                    self.assertNotIn(key, a, a)
                self.assertEqual(self.undos(sale.get("ttid")), [], "nothing is undone by a ttid not named")
                lines = money_lines(self.svc, name, "DUPL naming no ttid")
                self.assertTrue([line for line in lines if "Outcome unknown" in line and
                                 "ordernum %s, amount %s, sent 20" % (name, amount) in line], lines)
                self.assert_voices(a, term, UNKNOWN, name)

    def test_a_passthrough_void_answered_dupl_naming_no_ttid_is_unknown(self):
        a = ask(self.svc, {"o_action": "passthrough", "action": "void", "ttid": "555001", "username": USER,
                           "password": "pw", "o_id": "pt-dupl", "ordernum": "pt-dupl"})
        self.assertEqual((a.get("o_errorcode") in UNKNOWN_WORDS, a.get("code")), (True, "DUPL"), a)
        self.assertNotIn("ttid", a, a)
        lines = money_lines(self.svc, "pt-dupl", "DUPL naming no ttid")
        self.assertTrue([line for line in lines if "ordernum pt-dupl" in line], lines)


@unittest.skipUnless(test_sale.HAVE_BINS, "ordanel, payment_server or termsim is not built")
class EveryVoice(Voices, MoneyBed):
    """One road through the real service to each fact of docs/flows.md's
    money table (and each way a request ends: not at all, a cancel, the
    card), on termsim's RBA terminal: the answer, the plain receipt's
    disposition, the terminal's last screen and the money log classed
    charged / not charged / unknown, each the card state, and the card
    state held to the payment server's own record."""

    kind = "rba"

    @classmethod
    def rules(cls):
        return [
            {"action": "reversal", "match": {"username": "refuser"}, "replace": True, "answer": REFUSED},
            {"action": "void", "match": {"username": "refuser"}, "replace": True, "answer": REFUSED},
            {"action": "reversal", "match": {"username": "tabler"}, "table": UNREADABLE_TABLE},
            {"action": "void", "match": {"username": "tabler"}, "table": UNREADABLE_TABLE},
            {"action": "sale", "match": {"amount": "8.01"}, "table": UNREADABLE_TABLE},
            {"action": "sale", "match": {"amount": "8.03"}, "replace": True, "answer": {
                "code": "DENY", "msoft_code": "INT_SUCCESS", "phard_code": "DECLINE", "verbiage": "DECLINED"},
             "delay_ms": HOLD_MS},
            {"action": "sale", "match": {"amount": "8.04"}, "answer": {
                "code": "DUPL", "msoft_code": "INT_SUCCESS", "phard_code": "SUCCESS",
                "verbiage": "Duplicate transaction", "auth": None}},
            {"action": "sale", "match": {"amount": DUPL_SALE}, "replace": True, "answer": DUPL_UNNAMED},
            {"action": "sale", "match": {"amount": DUPL_HELD}, "replace": True, "answer": DUPL_UNNAMED,
             "delay_ms": HOLD_MS},
            not_taken("sale", match={"amount": "8.05"}),
            {"action": "sale", "match": {"custref": "hold"}, "delay_ms": HOLD_MS}]

    # road, card, amount, user, cancelled at the server, the card state, a
    # money line
    def test_every_voice_of_an_answered_sale_says_the_card_state(self):
        self.walk([
            ("not sent, cancelled", Card("cancel"), "8.00", "clerk", False, NOT_CHARGED, False),
            ("declined", Card("swipe"), "5.05", "clerk", False, NOT_CHARGED, False),
            ("declined, cancelled", Card("swipe"), "8.03", "clerk", True, NOT_CHARGED, False),
            ("not taken", Card("swipe"), "8.05", "clerk", False, NOT_CHARGED, False),
            ("approved", Card("swipe"), "8.06", "clerk", False, CHARGED, False),
            ("duplicate of a ttid", Card("swipe"), "8.04", "clerk", False, CHARGED, True),
            ("duplicate naming no ttid", Card("swipe"), DUPL_SALE, "clerk", False, UNKNOWN, True),
            ("duplicate naming no ttid, cancelled", Card("swipe"), DUPL_HELD, "clerk", True, UNKNOWN, True),
            ("link dropped", Card("swipe"), "9.98", "clerk", False, UNKNOWN, True),
            ("unreadable", Card("swipe"), "8.01", "clerk", False, UNKNOWN, True),
        ])

    def test_every_voice_of_an_undone_sale_says_the_card_state(self):
        chip_decline = Card("chip", decline=True)
        self.walk([
            ("undone: the card declined", chip_decline, "8.08", "clerk", False, NOT_CHARGED, True),
            ("undone: cancelled", Card("swipe"), "8.07", "clerk", True, NOT_CHARGED, True),
            ("undo refused: the card declined", chip_decline, "8.11", "refuser", False, CHARGED, True),
            ("undo refused: cancelled", Card("swipe"), "8.09", "refuser", True, CHARGED, True),
            ("undo unreadable: the card declined", chip_decline, "8.12", "tabler", False, UNKNOWN, True),
            ("undo unreadable: cancelled", Card("swipe"), "8.10", "tabler", True, UNKNOWN, True),
        ])

    def walk(self, roads):
        for n, (road, card, amount, user, cancelled, state, line) in enumerate(roads):
            with self.subTest(road):
                name = "voice-%s-%d" % (amount, n)
                term = self.terminal(name, card)
                pairs = self.request(term, name, amount, user, o_flags="delayresponse", o_rcpt="plain",
                                     **({"custref": "hold"} if cancelled and amount in ("8.07", "8.09", "8.10")
                                        else {}))
                a = self.answer_of(pairs, cancelled, 150)
                self.assertIsNotNone(a, road)
                server = self.server_charged(name) if state != UNKNOWN else None
                if state == UNKNOWN and road != "unreadable":
                    self.assertTrue(self.at_server(name, "sale"), "went out")
                self.assert_voices(a, term, state, name, server=server if server is not None else None, line=line)
        self.assertIsNone(MONEY_FAULT.search(self.svc.log_text()), "a money record fault")


def stored_line_class(line):
    """What a money-log line of a stored row says of the card."""
    if re.search(r"naming no ttid|got no answer|NOT removed|may be charged", line):
        return UNKNOWN
    if re.search(r"removed from local storage|declined by the Payment Server|voided at the Payment Server|"
                 r"expired", line):
        return NOT_CHARGED
    if re.search(r"mapped to ttid|approved as ttid|Stored locally", line):
        return CHARGED
    return None


# A standin's amount: kept and uploaded (approved), removed here before any
# upload, uploaded and answered DUPL naming no ttid.
ST_KEPT, ST_REMOVED, ST_DUPL = "6.01", "6.02", "6.03"


@unittest.skipUnless(test_sale.HAVE_BINS, "ordanel, payment_server or termsim is not built")
class EveryStandinVoice(Voices, StandinMoneyBed):
    """The standin facts of docs/flows.md's money table, through the real
    service on termsim's RBA terminal: each voice (the answer, the plain
    receipt's disposition, the terminal's last screen, the money-log line,
    then the listings, getresp and the totals) classed charged / not charged
    / unknown and held to the payment server's request log."""

    kind = "rba"

    @classmethod
    def rules(cls):
        return [{"action": "sale", "match": {"standin": "yes", "amount": ST_DUPL}, "replace": True,
                 "answer": DUPL_UNNAMED, "name": "dupl"},
                {"action": "sale", "match": {"standin": "yes"}, "name": "upload"},
                not_taken("sale")]

    def stored(self, what):
        rows = list(csv.reader(io.StringIO(ask_raw(self.svc, {"o_action": "standin", "o_standin": what,
                                                              "username": USER, "password": "pw"}).decode())))
        key = "o_ttid" if what == "listresp" else "ttid"
        return {r[key]: r for r in (dict(zip(rows[0], row)) for row in rows[1:])} if rows else {}

    def totals(self):
        return ask(self.svc, {"o_action": "standin", "o_standin": "totals", "username": USER, "password": "pw"})

    def row_lines(self, ottid):
        return [t for t in self.svc.money_log().splitlines() if re.search(local_re(ottid) + r"\b", t)]

    def uploads(self, amount):
        return [e for e in self.ps.requests("sale") if e["request"].get("standin") == "yes"
                and e["request"].get("amount") == amount]

    def test_every_voice_of_a_standin_says_the_card_state(self):
        ids = {}
        for amount in (ST_KEPT, ST_REMOVED, ST_DUPL):
            name = "st-" + amount
            term = self.terminal(name)
            a = frame_values(exchange(self.svc, self.request(term, name, amount, o_flags="delayresponse",
                                                             o_rcpt="plain"), timeout=120))
            test_standin_unknown.assert_standin(self, a)
            ids[amount] = a["ttid"]
            # Stored here: charged as the point of sale was told (the
            # server holds nothing of the sale it did not take).
            (sale,) = self.at_server(name, "sale")
            self.assertEqual(sale.get("code"), "TIMEOUT", sale)
            self.assert_voices(a, term, CHARGED, name)
        waiting = self.stored("list")
        self.assertEqual({waiting[ids[m]]["money"] for m in ids}, {CHARGED}, waiting)
        before = self.totals()
        self.assertEqual(before.get("num_trans"), "3", before)

        # Removed here before any upload: not charged, by every voice.
        v = ask(self.svc, {"o_action": "standin", "o_standin": "void", "ttid": ids[ST_REMOVED], "o_id": "st-void",
                           "username": USER, "password": "pw"})
        self.assertEqual(v.get("o_errorcode"), "SUCCESS", v)
        self.assertEqual(answer_class(v), NOT_CHARGED, v)
        test_standin_unknown.upload(self)

        listed = self.stored("listresp")
        after = self.totals()
        kept = self.uploads(ST_KEPT)
        self.assertEqual([e.get("code") for e in kept], ["AUTH"], kept)
        server_ttid = str(kept[0]["ttid"])
        said, want = {}, {}
        for amount, card, ttid in ((ST_KEPT, CHARGED, server_ttid), (ST_REMOVED, NOT_CHARGED, None),
                                   (ST_DUPL, UNKNOWN, "")):
            ottid = ids[amount]
            until(lambda: [t for t in self.row_lines(ottid) if stored_line_class(t) != CHARGED
                           or "mapped to ttid" in t], "the money line of " + ottid, 20)
            last = [t for t in self.row_lines(ottid) if "Stored locally" not in t][-1]
            got = ask(self.svc, {"o_action": "standin", "o_standin": "getresp", "ttid": ottid, "username": USER,
                                 "password": "pw", "o_rcpt": "plain"})
            row = listed.get(ottid)
            said[amount] = {"money log": stored_line_class(last), "listresp": row and row["money"],
                            "getresp": got.get("o_money_card"), "uploads": len(self.uploads(amount)),
                            "ttid": row and row["ttid"],
                            "getresp receipt": receipt_class(got) if got.get("o_money_card") else None}
            want[amount] = {"money log": card, "listresp": card if amount != ST_REMOVED else None,
                            "getresp": card if amount != ST_REMOVED else None,
                            "getresp receipt": card if amount != ST_REMOVED else None,
                            "uploads": 0 if amount == ST_REMOVED else 1,
                            "ttid": ttid}
            if amount == ST_KEPT:
                self.assertIn("mapped to ttid (%s)" % server_ttid, last)
        self.assertEqual(said, want, (listed, self.svc.money_log()[-3000:]))
        self.assertEqual(self.uploads(ST_DUPL)[0].get("code"), "DUPL")
        self.assertFalse(self.uploads(ST_DUPL)[0].get("ttid"))
        # The totals: the approved upload charged, the DUPL naming no ttid
        # unknown, the removed one nowhere.
        cents = lambda figure: int(round(float((figure or "$0").lstrip("$").replace(",", "")) * 100))
        self.assertEqual({k: cents(after.get(k)) - cents(before.get(k)) for k in
                          ("uploaded_amount_auth", "uploaded_amount_deny", "uploaded_amount_unknown")},
                         {"uploaded_amount_auth": 601, "uploaded_amount_deny": 0, "uploaded_amount_unknown": 603},
                         after)
        self.assertIsNone(MONEY_FAULT.search(self.svc.log_text()), "a money record fault")


# A sale the server's built-in answers approve in part (5.00 of it), here
# answered as not taken.
ST_PARTIAL_AT_SERVER = "5.10"


@unittest.skipUnless(test_sale.HAVE_BINS, "ordanel, payment_server or termsim is not built")
class StandinApprovesWhatWasAsked(Voices, StandinMoneyBed):
    """A not-taken answer that still carries approval keys (an authamount):
    the standin approves the whole amount asked, by every voice, and the
    upload the server approves in part says the point of sale was told the
    whole amount."""

    kind = "rba"

    @classmethod
    def rules(cls):
        return [{"action": "sale", "match": {"standin": "yes"}, "name": "upload"},
                {"action": "sale", "match": {"custref": "nt"}, "name": "not taken",
                 "answer": {"code": "FAIL", "phard_code": "NOREPLY", "auth": None, "ttid": None}}]

    def test_a_standin_carries_none_of_the_not_taken_answer(self):
        name = "st-whole"
        term = self.terminal(name)
        a = frame_values(exchange(self.svc, self.request(term, name, ST_PARTIAL_AT_SERVER, custref="nt",
                                                         o_flags="delayresponse", o_rcpt="plain"), timeout=120))
        test_standin_unknown.assert_standin(self, a)
        (sale,) = self.at_server(name, "sale")
        self.assertEqual(sale.get("code"), "FAIL", sale)
        for key in ("authamount", "rcpt_resp_code", "batch"):
            self.assertNotIn(key, a)
        self.assertNotIn("PARTIALLY", receipt_text(a), a)
        results = [t for t in term.shown() if t in SCREEN_CHARGED + SCREEN_NOT_CHARGED + (SCREEN_NEITHER,)]
        self.assertEqual(results[-1:], ["APPROVED"], term.shown())
        self.assert_voices(a, term, CHARGED, name)
        ottid = a["ttid"]
        test_standin_unknown.upload(self)
        (up,) = [e for e in self.ps.requests("sale") if e["request"].get("standin") == "yes"]
        self.assertEqual((up["request"].get("amount"), up.get("code")), (ST_PARTIAL_AT_SERVER, "AUTH"), up)
        lines = [t for t in self.svc.money_log().splitlines() if re.search(local_re(ottid) + r"\b", t)]
        self.assertTrue([t for t in lines if "partially approved: 5.00 of 5.10" in t], lines)
        self.assertIsNone(MONEY_FAULT.search(self.svc.log_text()), "a money record fault")


def local_re(ottid):
    """The logs' text of a local id: whole, or with digits that look like a
    card number masked."""
    return re.escape(ottid[:4]) + r"[0-9*]*" + re.escape(ottid[-4:])


# A user whose reversals and voids the server drops unanswered.
DROPPER = "dropper"
# A close the server holds 8 s: the service is killed while it is out.
KILLED_HOLD = "31.50"
# A close the server declines (its built-in decline), held long enough to
# cancel it there.
HELD_DECLINE = "5.05"


@unittest.skipUnless(test_sale.HAVE_BINS, "ordanel, payment_server or termsim is not built")
class TabCloseUndoUnanswered(test_money_record.TabBed):
    """A force close cancelled while the server holds its sale, which it
    approves; the reversal goes unanswered.  The answer is unknown with the
    approval's auth and ttid, and its verbiage speaks of the close, not of
    a tab that was not found."""

    @classmethod
    def scenario(cls):
        s = super().scenario()
        s["merchants"][DROPPER] = dict(s["merchants"]["clerk"])
        return s

    @classmethod
    def rules(cls):
        return [{"action": action, "match": {"username": DROPPER}, "behaviour": "drop"}
                for action in ("reversal", "void")] + [
            {"action": "sale", "match": {"amount": KILLED_HOLD}, "delay_ms": 8000},
            {"action": "sale", "match": {"amount": HELD_DECLINE}, "delay_ms": test_money_record.test_stored_money.HELD_MS,
             "name": "held decline"}] + super().rules()

    def stored(self, user):
        """The user's stored responses by local id, and the totals."""
        creds = {"username": user, "password": "pw"}
        rows = list(csv.reader(io.StringIO(ask_raw(self.svc, dict(creds, o_action="standin",
                                                                   o_standin="listresp")).decode())))
        listed = {r["o_ttid"]: r for r in (dict(zip(rows[0], row)) for row in rows[1:])}
        return listed, ask(self.svc, dict(creds, o_action="standin", o_standin="totals"))

    def test_a_force_close_whose_reversal_goes_unanswered(self):
        ottid = self.opened(self.swipe_terminal("fu_open"), user=DROPPER)
        a, sale = self.cancel_at_server(ottid, DROPPER, "fu_close", "force")
        ttid = str(sale["ttid"])
        self.assertEqual(sale.get("code"), "AUTH", sale)
        self.assertEqual([u[0] for u in self.undos(ttid)], ["reversal"])
        self.assertEqual((answer_class(a), a.get("ttid"), bool(a.get("auth"))), (UNKNOWN, ttid, True),
                         (a, self.svc.log_tail(20)))
        self.assertNotIn("not found", a.get("verbiage", ""), a)
        self.assertIn("whether the approval stands is unknown", a.get("verbiage", ""), a)
        # The tab is recorded closed as unknown, settled by the close's ttid:
        # listed, looked up and counted so, never as charged.
        listed, totals = self.stored(DROPPER)
        self.assertEqual((listed[ottid]["ttid"], listed[ottid]["state"], listed[ottid]["money"]),
                         (ttid, "UNKNOWN", "unknown"), listed)
        got = ask(self.svc, {"o_action": "standin", "o_standin": "getresp", "ttid": ottid, "username": DROPPER,
                             "password": "pw", "o_rcpt": "plain"})
        self.assertEqual((got.get("ttid"), got.get("o_money_card"), receipt_class(got)), (ttid, "unknown", UNKNOWN),
                         got)
        self.assertEqual((totals.get("uploaded_num_unknown"), totals.get("uploaded_num_auth")), ("1", "0"), totals)

    def test_a_close_cancelled_with_nothing_charged_leaves_no_close_out(self):
        # Declined while the cancel waited at the server: the tab stays, with
        # no close out, so it expires as any other and its void speaks of no
        # charge.
        ottid = self.opened(self.swipe_terminal("cd_open"))
        a, sale = self.cancel_at_server(ottid, "clerk", "cd_close", "force", amount=HELD_DECLINE)
        self.assertEqual((sale.get("code"), self.undos(str(sale["ttid"]))), ("DENY", []), sale)
        self.assertEqual(a.get("code"), "DENY", a)
        kind, fields = self.rows(ottid)
        self.assertNotIn("o_tab_close_out", fields, fields)
        v = self.svc.ask({"o_action": "tab", "o_tab": "void", "ttid": ottid, "username": "clerk", "password": "pw"})
        self.assertEqual((v.get("o_errorcode"), v.get("verbiage")), ("SUCCESS", "Success: Transaction voided"), v)
        until(lambda: re.search(r"Tab %s \(opened by o_id \S+\) voided here.*not charged" % local_re(ottid),
                                self.money()), "the void's line", 20)


    def test_a_tab_void_says_what_its_closes_did(self):
        # A tab with no close out was sent nothing: its void says so.  One
        # whose close went out unanswered (its link dropped after the send,
        # or the service killed while the close was at the server) may be
        # charged: the void names that close as the server's records find it
        # (the e_id the server holds it by), never "not charged" nor a
        # standin.
        import signal
        # name, how its close ended, the void's own o_id
        for name, close, void_o_id in (("tv_nothing", None, None), ("tv_unknown", "dropped", "tv-1"),
                                       ("tv_killed", "kill", None)):
            with self.subTest(name):
                ottid = self.opened(self.swipe_terminal(name + "_open"))
                stored_e_id = self.rows(ottid)[1].get("e_id")
                if close == "dropped":
                    a = self.force_close(ottid, amount=test_tab.DROPPED, o_id=name + "_close")
                    self.assertEqual(answer_class(a), UNKNOWN, a)
                    unknown = r"o_id %s_close: Outcome unknown.*tab %s\)" % (name, local_re(ottid))
                    until(lambda: re.search(unknown, self.money()), "the close's unknown line", 20)
                    # The stored e_id is a wrapped key: the line names its head.
                    (close_line,) = [t for t in self.money().splitlines() if re.search(unknown, t)]
                    self.assertNotIn(stored_e_id, close_line)
                    self.assertIn("find it by e_id %s..., ordernum" % stored_e_id[:24], close_line)
                elif close == "kill":
                    pairs = {"o_action": "tab", "o_tab": "force_close", "username": "clerk", "password": "pw",
                             "ttid": ottid, "amount": KILLED_HOLD, "o_id": name + "_close"}
                    closer = threading.Thread(target=lambda: self.quiet_ask(pairs), daemon=True)
                    closer.start()
                    # The server holds the close 8 s: the service is killed
                    # once the server has it.
                    self.close_at_server(stored_e_id)
                    self.svc.proc.send_signal(signal.SIGKILL)
                    self.svc.proc.wait()
                    type(self).svc = test_tab.start(self.svc.dir, self.scripts, self.ps, self.sections())
                    closer.join(30)
                # The tab listing reads the tab's record: open, or a close out.
                rows = list(csv.reader(io.StringIO(ask_raw(self.svc, {"o_action": "tab", "o_tab": "list",
                                                                      "username": "clerk", "password": "pw"}).decode())))
                tab = {r["ttid"]: r for r in (dict(zip(rows[0], row)) for row in rows[1:])}[ottid]
                self.assertEqual((tab["state"], tab["money"]),
                                 ("TAB_OPEN", NOT_CHARGED) if close is None else ("TAB_CLOSE_OUT", UNKNOWN), tab)
                # The void's line begins with the void's o_id; one without
                # an o_id of its own names the tab's.
                v = self.svc.ask(dict({"o_action": "tab", "o_tab": "void", "ttid": ottid, "username": "clerk",
                                       "password": "pw"}, **({"o_id": void_o_id} if void_o_id else {})))
                self.assertEqual(v.get("o_errorcode"), "SUCCESS", v)
                self.assertTrue(v.get("verbiage", "").startswith("Success: Transaction voided"), v)
                line = r"Tab %s \(opened by o_id \S+\) voided here" % local_re(ottid)
                until(lambda: re.search(line, self.money()), "the void's line", 20)
                (void_line,) = [t for t in self.money().splitlines() if re.search(line, t)]
                lines = [t for t in self.money().splitlines() if re.search(local_re(ottid), t)]
                self.assertFalse([t for t in lines if "Standin approval" in t], lines)
                self.assertNotIn("o_id -:", void_line)
                self.assertRegex(void_line, (r"o_id %s: Tab " % re.escape(void_o_id)) if void_o_id
                                 else r"o_id (\S+): Tab \S+ \(opened by o_id \1\)")
                self.assertNotIn(stored_e_id, void_line)
                sales = [r for r in self.ps.requests("sale") if r["request"].get("e_id") == stored_e_id]
                if close is None:
                    self.assertEqual(sales, [], "nothing was sent")
                    self.assertEqual(money_class([void_line]), NOT_CHARGED, void_line)
                    self.assertIn("no close of it is out (none was sent, or each was answered without a charge): "
                                  "not charged", void_line)
                    self.assertEqual(v.get("verbiage"), "Success: Transaction voided", v)
                    self.assertEqual(v.get("o_card_state"), "not charged;", v)
                else:
                    self.close_at_server(stored_e_id)
                    self.assertEqual(money_class([void_line]), UNKNOWN, void_line)
                    self.assertNotIn("not charged", void_line)
                    self.assertIn("its close o_id %s_close (e_id %s..., ordernum " % (name, stored_e_id[:24]), void_line)
                    # The answer says what the money line says of the close.
                    self.assertIn("its close o_id %s_close (e_id %s..., ordernum " % (name, stored_e_id[:24]),
                                  v.get("verbiage", ""))
                    self.assertIn("may be charged", v.get("verbiage", ""))
                    self.assertEqual(answer_class(v), UNKNOWN, v)
                    # The close's ttid is not known: the tab's local id is
                    # what its records find it by.
                    self.assertEqual(v.get("o_card_state"), "unknown;" + ottid, v)
                    self.assertRegex(void_line, r"amount [0-9.]+, sent 20\d\d-")

    def close_at_server(self, e_id):
        """Waits for the server to log a sale under the tab's e_id; says what
        it logged and what the service did when it does not."""
        try:
            until(lambda: [r for r in self.ps.requests("sale") if r["request"].get("e_id") == e_id],
                  "the close at the server", 30)
        except AssertionError as e:
            seen = [(r.get("seq"), r.get("conn"), r["request"].get("amount"), r["request"].get("e_id", "")[:40],
                     r.get("outcome")) for r in self.ps.requests("sale")[-6:]]
            events = [(e.get("seq"), e.get("conn"), e.get("event")) for e in self.ps.entries() if "event" in e][-12:]
            raise AssertionError("%s (e_id %s)\nsales: %s\nevents: %s\nlog:\n%s" % (
                e, e_id[:40], seen, events, self.svc.log_tail(80))) from None

    def quiet_ask(self, pairs):
        try:
            ask(self.svc, pairs, timeout=30)
        except (OSError, ValueError, AssertionError):
            pass


class Recorded:
    """A fake terminal's call record read as termsim's kinds are: the texts
    it showed, and whether it played an approval."""

    def __init__(self, calls):
        self.calls = calls

    def shown(self):
        return [c["args"].get("text") for c in self.calls if c["op"] == "QD_dev_display_string"]

    def approval_shown(self):
        return any(c["op"] == "QD_dev_display_approval" for c in self.calls)


# The server holds a stand-alone sale as DUPL naming its ttid (a charge), as
# DUPL naming none (unknown), or declines it.
SA_DUPL_NAMED, SA_DUPL_UNNAMED, SA_DECLINED, SA_APPROVED = "8.04", DUPL_SALE, "5.05", "8.06"


@unittest.skipUnless(test_sale.HAVE_BINS, "ordanel, payment_server or termsim is not built")
class LastResult(unittest.TestCase):
    """A clerk asks a stand-alone terminal for the last result when the
    sale's answer was lost: the replay says what the sale's own screen
    said, and both say what the payment server holds."""

    @classmethod
    def setUpClass(cls):
        import test_shutdown
        cls.dir = tempfile.mkdtemp(prefix="ordanel_last_result_")
        cls.scripts = os.path.join(cls.dir, "terminals")
        os.mkdir(cls.scripts)
        rules = [{"action": "sale", "match": {"amount": SA_DUPL_NAMED}, "answer": {
                     "code": "DUPL", "msoft_code": "INT_SUCCESS", "phard_code": "SUCCESS",
                     "verbiage": "Duplicate transaction", "auth": None}},
                 {"action": "sale", "match": {"amount": SA_DUPL_UNNAMED}, "replace": True, "answer": DUPL_UNNAMED}]
        cls.ps = PaymentServer(cls.dir, {"rules": rules}, log=True)
        cls.svc = test_shutdown.serve_local(cls.dir, cls.scripts, cls.ps.port,
                                            deny_list={"master_command_allowlist": "127.0.0.1"})

    @classmethod
    def tearDownClass(cls):
        cls.svc.close(remove=False)
        cls.ps.stop()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def replay(self, name, amount):
        """A stand-alone sale of amount, then the last result: the sale's
        own calls and the replay's."""
        import test_standalone as sa
        cents = int(round(float(amount) * 100))
        with open(os.path.join(self.scripts, name + ".json"), "w") as f:
            json.dump({"serial": "SN-" + name, "capabilities": str(sa.TILL),
                       "QD_dev_select_from_list": [sa.pick(0), sa.pick(3), sa.GONE],
                       "QD_dev_input": [sa.amount(cents)], "QD_dev_payment_start": [sa.SWIPE]}, f)
        a = ask(self.svc, {"o_action": "standalone", "o_device": "HID:" + name, "o_devicetype": "fake",
                           "username": "clerk", "password": "pw"})
        self.assertEqual(a.get("o_errorcode"), "SUCCESS", a)
        self.assertTrue(self.svc.wait_log("Marking device 'HID:%s:fake' NOT in use" % name, 60), self.svc.log_tail())
        calls = calls_of(os.path.join(self.scripts, name + ".calls.jsonl"))
        menus = [i for i, c in enumerate(calls) if c["op"] == "QD_dev_select_list"] + [len(calls)]
        self.assertGreaterEqual(len(menus), 3, [c["op"] for c in calls])
        # Without a printer: purchase, keyed, refund, the last result.
        self.assertEqual(calls[menus[1]]["args"].get("items", [])[3:], ["LAST RESULT"], calls[menus[1]])
        return Recorded(calls[menus[0]:menus[1]]), Recorded(calls[menus[1]:menus[2]])

    def test_the_last_result_says_what_the_server_holds(self):
        # amount, the card state at the server
        for amount, card in ((SA_DUPL_NAMED, CHARGED), (SA_DUPL_UNNAMED, UNKNOWN), (SA_DECLINED, NOT_CHARGED),
                             (SA_APPROVED, CHARGED)):
            with self.subTest(amount):
                before = len(self.ps.requests("sale"))
                sale, replay = self.replay("lr%s" % amount.replace(".", ""), amount)
                (held,) = self.ps.requests("sale")[before:]
                code = held.get("code")
                server = {"AUTH": CHARGED, "DENY": NOT_CHARGED}.get(code)
                if code == "DUPL":
                    server = CHARGED if held.get("ttid") else UNKNOWN
                said = {"server": server, "sale": screen_class(sale), "last result": screen_class(replay)}
                # A screen that claims neither is what an unknown shows.
                want = {"server": card, "sale": card if card != UNKNOWN else None,
                        "last result": card if card != UNKNOWN else None}
                self.assertEqual(said, want, (held, sale.shown(), replay.shown()))
                if card == UNKNOWN:
                    self.assertIn(SCREEN_NEITHER, replay.shown())


@unittest.skipUnless(test_sale.HAVE_BINS, "ordanel, payment_server or termsim is not built")
class PartialApprovalOnUpp(Voices, MoneyBed):
    """A partial approval on a UPP terminal ends on the words every other
    terminal shows, not on its plain approval."""

    kind = "upp"

    def test_a_partial_approval_shows_partially_approved(self):
        term = self.terminal("upp-partial")
        # The answer waits for the terminal's wind-down, its result screen
        # shown: without it the answer may come before that screen.
        a = frame_values(exchange(self.svc, self.request(term, "upp-partial", "5.10", o_flags="delayresponse",
                                                         o_rcpt="plain"), timeout=120))
        (sale,) = self.at_server("upp-partial", "sale")
        self.assertEqual((sale.get("code"), a.get("authamount")), ("AUTH", "5.00"), a)
        def results():
            return [t for t in term.shown() if t in SCREEN_CHARGED + SCREEN_NOT_CHARGED + (SCREEN_NEITHER,)]

        # The answer may come before the terminal's last screen is drawn.
        try:
            until(lambda: results()[-1:] == ["PARTIALLY APPROVED"], "the partial approval's screen", 20)
        except AssertionError:
            pass
        self.assertEqual(results()[-1:], ["PARTIALLY APPROVED"], (term.shown(), term.tail(40)))
        self.assert_voices(a, term, CHARGED, "upp-partial", server=self.server_charged("upp-partial"), line=False)


def receipt_text(a):
    return "\n".join(v for k, v in sorted(a.items()) if k.startswith("o_rcpt_cust_"))


@unittest.skipUnless(test_sale.HAVE_BINS, "ordanel, payment_server or termsim is not built")
class IssuerMode(test_money_record.TabBed):
    """A tab's close and a passthrough send money under their own names:
    their receipts say how an approval was authorized, as a payment's do."""

    kind = "rba"

    def test_approvals_print_their_mode(self):
        ottid = self.opened(self.swipe_terminal("mode_open"))
        term = self.closer("mode_close")
        closes = {"tab close": frame_values(exchange(self.svc, dict(
            term.pairs(), o_action="tab", o_tab="close", username="clerk", password="pw", ttid=ottid, amount="3.00",
            o_flags="delayresponse", o_rcpt="plain", o_id="mode_close"), timeout=60)),
            "passthrough": frame_values(exchange(self.svc, {
                "o_action": "passthrough", "action": "sale", "amount": "1.00", "username": "clerk", "password": "pw",
                "o_rcpt": "plain", "o_id": "mode_passthrough"}))}
        for what, a in closes.items():
            with self.subTest(what):
                self.assertEqual((a.get("code"), answer_class(a), receipt_class(a)), ("AUTH", CHARGED, CHARGED), a)
                self.assertRegex(receipt_text(a), r"MODE:?\s+ISSUER\b", a)


if __name__ == "__main__":
    main()
