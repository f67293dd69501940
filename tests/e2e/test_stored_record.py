"""A stored row's own record against the payment server's, end to end: a real
ordanel, a real payment_server (its request log and its --state file are the
truth) and the service's SQLite file and money log.

An approving answer to an upload is final whatever hint it carries (a
phard_code that asks for a retry, an msoft_code that asks for a person): the
row is kept as approved as the server's ttid and never sent again, so the
server charges it once; one held for a person is voided at the server by
that ttid, never removed here as "not charged".  The totals and the listings
count what the record reads: a DUPL naming a ttid and a SUCCESS are charged.
An upload the server did not take leaves a money line.

A void or update of an uploaded row goes to the server by its ttid; one that
comes back with no word on what the server did (dropped, a table, DUPL naming
no ttid) leaves the row unknown, with that ttid to settle by, in the listing,
getresp, the totals and the money log; one the server refuses leaves it
charged, and says so in the money log.
"""

import csv
import io
import os
import re
import unittest

from harness import BIN, PS_BIN, StandinBed, main, not_taken
from test_cancel_status import until
from test_flows_quorvan import ask_raw

HAVE_BINS = os.path.exists(BIN) and os.path.exists(PS_BIN)
CREDS = StandinBed.creds

# An upload of each amount is answered as the built-in approval with these
# pairs set over it (the approval's ttid stays).
HINTS = {"1.01": {"phard_code": "RETRY"}, "1.02": {"phard_code": "NOREPLY"},
         "1.03": {"phard_code": "SYSTEM_ERROR"}}
PERSON = {"2.01": {"msoft_code": None}, "2.02": {"msoft_code": "PROC_REVIEW"}}
CHARGED = {"3.01": {"code": "DUPL"}, "3.02": {"code": "SUCCESS"}}
DECLINED = {"3.09": {"code": "DENY", "msoft_code": "INT_SUCCESS", "phard_code": "DECLINE", "verbiage": "DECLINED"}}
# The first upload of each amount is not taken: the server's own time-out,
# the processor's NOREPLY.
# A void or update (by its custref) answered with no word on what the server
# did.
UNDO_UNKNOWN = {"drop": {"behaviour": "drop"},
                "table": {"table": "ttid,code\r\n100077,AUTH\r\n"},
                "dupl": {"answer": {"code": "DUPL", "verbiage": "DUPLICATE"}, "replace": True}}
UNDO_REFUSED = {"answer": {"code": "DENY", "phard_code": "DECLINE", "verbiage": "DECLINED"}, "replace": True}
# Uploads answered AUTH with no ttid, and with a table; 5.10 is the
# server's own partial approval (of 5.00).
NO_TTID = {"code": "AUTH", "msoft_code": "INT_SUCCESS", "phard_code": "SUCCESS", "verbiage": "APPROVED",
           "auth": "A80100"}
PARTIAL = "5.10"
NOT_TAKEN = {"4.01": "code TIMEOUT, msoft_code CONN_MAXATTEMPTS, phard_code UNKNOWN: Processor timeout",
             "4.02": "code DENY, msoft_code INT_SUCCESS, phard_code NOREPLY: No reply"}


def local_re(ottid):
    """The log's text of one local id (its middle digits are masked when
    they happen to read as a card number)."""
    return re.escape(ottid[:4]) + r"[0-9*]*" + re.escape(ottid[-4:])


@unittest.skipUnless(HAVE_BINS, "ordanel or payment_server is not built")
class StoredRecord(StandinBed, unittest.TestCase):

    def setUp(self):
        rules = [{"action": "*", "match": {"e_id": "*", "amount": amount}, "answer": answer, "name": amount}
                 for amount, answer in dict(HINTS, **PERSON, **CHARGED, **DECLINED).items()]
        rules += [dict(rule, action=action, match={"custref": "%s-%s" % (action, how)}, name="%s %s" % (action, how))
                  for action in ("reversal", "admin") for how, rule in dict(UNDO_UNKNOWN, deny=UNDO_REFUSED).items()]
        rules += [dict(not_taken("*", match={"e_id": "*", "amount": "4.01"}), times=1, name="not taken"),
                  {"action": "*", "match": {"e_id": "*", "amount": "4.02"}, "times": 1, "name": "not taken",
                   "replace": True, "answer": {"code": "DENY", "msoft_code": "INT_SUCCESS", "phard_code": "NOREPLY",
                                               "verbiage": "No reply"}},
                  {"action": "*", "match": {"e_id": "*", "amount": "8.01"}, "replace": True, "answer": NO_TTID,
                   "name": "no ttid"},
                  {"action": "*", "match": {"e_id": "*", "amount": "8.02"}, "table": "ttid,code\r\n100077,AUTH\r\n",
                   "times": 1, "name": "table"},
                  {"action": "*", "match": {"e_id": "*"}, "name": "upload"},
                  not_taken("adjust")]
        self.start_bed("ordanel_stored_record_", rules,
                       {"max_trans": "20", "max_tran_amount": "50.00", "max_aggregate_amount": "500.00",
                        "upload_interval": "600"})

    # ---- the two sides

    def uploads(self, amount):
        """The server's record of the uploads of that amount."""
        return [e for e in self.ps.requests() if "e_id" in e["request"] and e["request"].get("amount") == amount]

    def stored_row(self, ottid):
        return self.sql('SELECT COUNT(*) FROM "stored_trans_meta" WHERE "o_ttid" = ?', int(ottid[1:]))[0][0]

    def listresp(self):
        rows = list(csv.reader(io.StringIO(ask_raw(self.svc, dict(CREDS, o_action="standin",
                                                                   o_standin="listresp")).decode())))
        return {r["o_ttid"]: r for r in (dict(zip(rows[0], row)) for row in rows[1:])}

    def totals(self):
        return self.svc.ask(dict(CREDS, o_action="standin", o_standin="totals"))

    def wait_money(self, pattern):
        until(lambda: re.search(pattern, self.svc.money_log()), "money line %s in\n%s"
              % (pattern, self.svc.money_log()[-3000:]), 20)

    def upload_each(self, answers):
        """Stands in one adjust per amount, uploads twice, and checks that
        the server was sent each exactly once (the second upload finds
        nothing left): {amount: (local id, the server's ttid)}."""
        ids = {amount: self.standin(amount, o_id="pos-" + amount) for amount in answers}
        self.upload()
        self.upload()
        out = {}
        for amount, ottid in ids.items():
            sent = self.uploads(amount)
            self.assertEqual(len(sent), 1, (amount, sent, self.svc.log_tail(30)))
            self.assertEqual(self.stored_row(ottid), 0, (amount, "the row is still stored"))
            self.assertEqual(self.response_ttid(ottid), str(sent[0]["ttid"]), amount)
            out[amount] = (ottid, str(sent[0]["ttid"]))
        return out

    # ---- cases

    def test_approval_with_a_retry_hint_is_final(self):
        ids = self.upload_each(HINTS)
        for amount, (ottid, ttid) in ids.items():
            with self.subTest(amount=amount):
                self.wait_money(r"o_id pos-%s: Stored transaction upload o_ttid \(%s\) mapped to ttid \(%s\)"
                                % (re.escape(amount), local_re(ottid), ttid))
                self.wait_money(r"o_id pos-%s: Stored transaction upload o_ttid \(%s\) was approved with a retry "
                                r"hint \(%s\)" % (re.escape(amount), local_re(ottid), HINTS[amount]["phard_code"]))
        listed = self.listresp()
        totals = self.totals()
        self.assertEqual((totals.get("uploaded_num_auth"), totals.get("uploaded_num_deny")), ("3", "0"), totals)
        self.assertEqual({listed[ottid]["money"] for ottid, _ in ids.values()}, {"charged"}, listed)

    def test_approval_held_for_a_person_is_charged_and_voided_at_the_server(self):
        for amount, (ottid, ttid) in self.upload_each(PERSON).items():
            with self.subTest(amount=amount):
                self.wait_money(r"o_id pos-%s: Stored transaction upload o_ttid \(%s\) approved as ttid %s \(msoft_code %s\): charged"
                                % (re.escape(amount), local_re(ottid), ttid, PERSON[amount]["msoft_code"] or "none"))
                row = self.listresp()[ottid]
                self.assertEqual((row["ttid"], row["state"], row["money"]), (ttid, "HELD", "charged"), row)
                got = self.svc.ask(dict(CREDS, o_action="standin", o_standin="getresp", ttid=ottid))
                self.assertEqual((got.get("ttid"), got.get("o_money_card")), (ttid, "charged"), got)

                # Its void goes to the server by that ttid.
                a = self.svc.ask(dict(CREDS, o_action="standin", o_standin="void", ttid=ottid))
                self.assertEqual((a.get("o_errorcode"), a.get("code")), ("SUCCESS", "AUTH"), a)
                self.assertNotIn("Transaction voided", a.get("verbiage", ""), a)
                undone = [e["request"].get("ttid") for e in self.ps.requests()
                          if e["action"] in ("reversal", "void") and e["request"].get("ttid") == ttid]
                self.assertEqual(undone, [ttid])
                self.assertIn(ttid, self.ps_state()["reversed"])
                self.wait_money(r"Stored transaction %s, uploaded as ttid %s, voided at the Payment Server"
                                % (local_re(ottid), ttid))
                self.assertNotRegex(self.svc.money_log(), r"ttid %s removed from local storage" % local_re(ottid))
                self.assertIsNone(self.response_ttid(ottid))

    def test_totals_count_what_the_server_charged(self):
        ids = self.upload_each(dict(CHARGED, **DECLINED))
        # The server's record: what it answered each upload.
        codes = {amount: self.uploads(amount)[0]["code"] for amount in ids}
        self.assertEqual(codes, {"3.01": "DUPL", "3.02": "SUCCESS", "3.09": "DENY"})
        totals = self.totals()
        self.assertEqual((totals.get("uploaded_num_auth"), totals.get("uploaded_amount_auth"),
                          totals.get("uploaded_num_deny"), totals.get("uploaded_amount_deny")),
                         ("2", "$6.03", "1", "$3.09"), totals)
        listed = self.listresp()
        self.assertEqual({amount: listed[ottid]["money"] for amount, (ottid, _) in ids.items()},
                         {"3.01": "charged", "3.02": "charged", "3.09": "not charged"}, listed)

    def test_upload_not_taken_writes_a_money_line(self):
        for amount, codes in NOT_TAKEN.items():
            with self.subTest(amount=amount):
                ottid = self.standin(amount, o_id="pos-nt" + amount)
                self.upload()
                first = self.uploads(amount)
                self.assertEqual([e["rule"] for e in first], ["not taken"])
                self.assertEqual(self.stored_row(ottid), 1)
                self.wait_money(r"o_id pos-nt%s: Stored transaction upload o_ttid \(%s\) not taken by the Payment "
                                r"Server \(%s\): not charged" % (re.escape(amount), local_re(ottid), re.escape(codes)))
                self.upload()
                sent = self.uploads(amount)
                self.assertEqual(len(sent), 2, sent)
                self.assertEqual(self.response_ttid(ottid), str(sent[1]["ttid"]))

    def money_lines(self, ottid):
        return [t for t in self.svc.money_log().splitlines() if re.search(local_re(ottid), t)]

    def test_upload_answers_that_name_no_charge_by_a_ttid(self):
        # Approved naming no ttid: charged there with no id to settle it by,
        # so never counted with the charged ones; a partial approval of a
        # standin approved here in full: its shortfall in the money line and
        # the listing.
        no_ttid = self.standin("8.01", o_id="pos-8.01")
        partial = self.standin(PARTIAL, o_id="pos-partial")
        self.upload()
        self.upload()
        sent = {amount: self.uploads(amount) for amount in ("8.01", PARTIAL)}
        self.assertEqual({a: len(e) for a, e in sent.items()}, {"8.01": 1, PARTIAL: 1}, sent)
        self.assertNotIn("ttid", sent["8.01"][0])
        self.assertEqual((sent[PARTIAL][0]["code"], sent[PARTIAL][0].get("authamount")), ("AUTH", "5.00"))
        ttid = str(sent[PARTIAL][0]["ttid"])
        listed = self.listresp()
        self.assertEqual((listed[no_ttid]["state"], listed[no_ttid]["money"]), ("HELD_NO_TTID", "unknown"), listed)
        self.assertEqual(self.row_money(no_ttid), ("HELD_NO_TTID", "unknown", "unknown", "unknown"))
        self.assertEqual((listed[partial]["money"], listed[partial]["authamount"]), ("charged", "5.00"), listed)
        totals = self.totals()
        self.assertEqual((totals.get("uploaded_num_auth"), totals.get("uploaded_amount_auth"),
                          totals.get("uploaded_num_unknown"), totals.get("uploaded_amount_unknown")),
                         ("1", "$5.00", "1", "$8.01"), totals)
        self.wait_money(r"o_id pos-8.01: Stored transaction upload o_ttid \(%s\) approved by the Payment Server, but "
                        r"its answer names no ttid" % local_re(no_ttid))
        self.wait_money(r"o_id pos-partial: Stored transaction upload o_ttid \(%s\) partially approved: 5.00 of "
                        r"5.10, ttid %s" % (local_re(partial), ttid))

    def test_upload_answered_with_a_table_writes_one_line(self):
        ottid = self.standin("8.02", o_id="pos-8.02")
        self.upload()
        self.assertEqual([e["rule"] for e in self.uploads("8.02")], ["table"])
        self.wait_money(r"o_id pos-8.02: Stored transaction %s went to the Payment Server and got no answer it "
                        r"could read" % local_re(ottid))
        # The upload's lines (the standin's own line aside): one, that says it
        # may be charged, none that says it failed.
        lines = [t for t in self.money_lines(ottid) if "Stored locally" not in t]
        self.assertEqual(len(lines), 1, lines)
        self.assertEqual(self.listresp().get(ottid), None)

    def row_money(self, ottid):
        """The row's state and card state by its listing and getresp, and
        what getresp's plain receipt says of the card."""
        row = self.listresp()[ottid]
        got = self.svc.ask(dict(CREDS, o_action="standin", o_standin="getresp", ttid=ottid, o_rcpt="plain"))
        text = got.get("o_rcpt_cust_disposition", "")
        receipt = ("unknown" if "OUTCOME UNKNOWN" in text else "charged" if re.search(r"(?<!NOT )APPROVED", text)
                   else "not charged")
        return row["state"], row["money"], got.get("o_money_card"), receipt

    def test_undo_without_a_word_from_the_server_leaves_the_row_unknown(self):
        cases = [("void", "reversal", how) for how in UNDO_UNKNOWN] + [("update", "admin", "drop")]
        amounts = {case: "6.%02d" % (i + 1) for i, case in enumerate(cases)}
        ids = self.upload_each({amount: {} for amount in amounts.values()})
        for case in cases:
            kind, action, how = case
            ottid, ttid = ids[amounts[case]]
            with self.subTest(kind=kind, how=how):
                pairs = dict(CREDS, o_action="standin", o_standin=kind, ttid=ottid, custref="%s-%s" % (action, how))
                if kind == "update":
                    pairs["comments"] = "changed"
                a = self.svc.ask(pairs)
                # The server's record: it got the undo of that ttid, and did
                # not note it as reversed (what it did is not said back).
                sent = [e for e in self.ps.requests() if e["action"] == action and e["request"].get("ttid") == ttid]
                self.assertEqual([e["rule"] for e in sent][:1], ["%s %s" % (action, how)], sent)
                self.assertNotIn(ttid, self.ps_state()["reversed"])
                self.assertEqual(self.row_money(ottid), ("UNKNOWN", "unknown", "unknown", "unknown"))
                if kind == "update":
                    # The edit moves no money: the answer's card state is
                    # the row's, unknown, settled by the ttid it went by.
                    self.assertEqual(a.get("o_card_state"), "unknown;" + ttid, a)
                line = (r"o_id pos-%s: Stored transaction %s: its %s of ttid %s went to the Payment Server and "
                        r"got no answer that says what it did \((.*?)\)" % (re.escape(amounts[case]), local_re(ottid),
                                                                           kind, ttid))
                self.wait_money(line)
                if how == "drop":
                    self.assertRegex(re.search(line, self.svc.money_log()).group(1), r"^the link dropped")
        # Each undo's one line is the row's: none that names neither the
        # row nor the ttid.
        self.assertNotRegex(self.svc.money_log(), r"(?m)o_id -: ")
        totals = self.totals()
        self.assertEqual((totals.get("uploaded_num_unknown"), totals.get("uploaded_amount_unknown"),
                          totals.get("uploaded_num_auth")), ("4", "$24.10", "0"), totals)

        # A void the server then takes settles it.
        ottid, ttid = ids[amounts[("void", "reversal", "drop")]]
        a = self.svc.ask(dict(CREDS, o_action="standin", o_standin="void", ttid=ottid))
        self.assertEqual(a.get("code"), "AUTH", a)
        self.assertIn(ttid, self.ps_state()["reversed"])
        self.assertIsNone(self.response_ttid(ottid))
        self.wait_money(r"Stored transaction %s, uploaded as ttid %s, voided at the Payment Server: not charged"
                        % (local_re(ottid), ttid))

    def test_refused_void_leaves_the_row_charged_and_says_so(self):
        (ottid, ttid), = self.upload_each({"7.01": {}}).values()
        a = self.svc.ask(dict(CREDS, o_action="standin", o_standin="void", ttid=ottid, custref="reversal-deny"))
        self.assertEqual(a.get("code"), "DENY", a)
        self.assertNotIn(ttid, self.ps_state()["reversed"])
        self.assertEqual(self.row_money(ottid), ("APPROVED", "charged", "charged", "charged"))
        self.wait_money(r"o_id pos-7.01: Stored transaction %s: its void of ttid %s was refused by the Payment Server "
                        r"\(DENY: DECLINED\): the approval stands, charged as that ttid" % (local_re(ottid), ttid))


if __name__ == "__main__":
    main()
