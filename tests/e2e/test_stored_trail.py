"""The trail of a stored row's money, end to end: a real ordanel, a real
payment_server (its request log and --state) and the service's SQLite file,
money.log and ordanel.log read after each step.

Every change of what the server holds of a stored (standin) row is a line of
its record naming the request that stored it: a void here, a void at the
server of an uploaded standin, the 14-day clean-up.  What the stored actions
report follows the record: a standin voided at the server is no longer
reported approved.
"""

import csv
import io
import os
import re
import threading
import time
import unittest

import test_sale
from harness import BIN, Ordanel, PS_BIN, StandinBed, main, not_taken, standin_key
from terminals import Card, skip_unless_fake
from test_cancel_status import until
from test_flows_quorvan import ask, ask_raw
from test_standin import STANDIN
from test_stored_money import StoredBed

HAVE_BINS = os.path.exists(BIN) and os.path.exists(PS_BIN)
CREDS = StandinBed.creds
# A local id as the logs write it: whole, or with its middle digits masked
# when they happen to form a card number.
LOCAL = r"O[0-9*]+"


def local_re(ottid):
    """The log's text of one local id."""
    return re.escape(ottid[:4]) + r"[0-9*]*" + re.escape(ottid[-4:])


class TrailBed(StandinBed):
    """A service with standin on, a server that does not take adjusts (so a
    passthrough adjust stands in), answers every upload and takes voids."""

    upload_rule = {}
    limits = {"max_trans": "10", "max_tran_amount": "50.00", "max_aggregate_amount": "500.00"}

    def setUp(self):
        rules = [dict(self.upload_rule, action="*", match={"e_id": "*"}, name="upload"), not_taken("adjust")]
        self.start_bed("ordanel_stored_trail_", rules, dict(self.limits, upload_interval="600"))

    def money(self):
        return self.svc.money_log()

    def wait_money(self, pattern, seconds=20):
        """The money log's line matching pattern (the logger writes behind
        the answer); it is in the service log too."""
        until(lambda: re.search(pattern, self.money()), "money line " + pattern, seconds)
        line = re.search(pattern + ".*", self.money()).group(0)
        self.assertIn(line, self.svc.log_text())
        return line

    def stored(self, **pairs):
        return self.svc.ask(dict(CREDS, o_action="standin", **pairs))

    def table(self, **pairs):
        rows = list(csv.reader(io.StringIO(ask_raw(self.svc, dict(CREDS, o_action="standin", **pairs)).decode())))
        return [dict(zip(rows[0], r)) for r in rows[1:]]



@unittest.skipUnless(HAVE_BINS, "ordanel or payment_server is not built")
class StoredTrail(TrailBed, unittest.TestCase):
    def test_void_by_either_name_and_its_line_names_the_storing_request(self):
        by_o_ttid = self.standin(o_id="pos-61")
        by_ttid = self.standin(o_id="pos-62")
        for name, ottid, o_id in (("o_ttid", by_o_ttid, "pos-61"), ("ttid", by_ttid, "pos-62")):
            with self.subTest(name=name):
                a = self.stored(o_standin="update", amount="20.00", **{name: ottid})
                self.assertEqual((a.get("o_errorcode"), a.get("verbiage")),
                                 ("SUCCESS", "Success: Transaction updated"), a)
                self.wait_money(r"o_id %s: Stored transaction %s updated here \(amount 20\.00\)"
                                % (o_id, local_re(ottid)))
                a = self.stored(o_standin="void", **{name: ottid})
                self.assertEqual((a.get("o_errorcode"), a.get("verbiage")),
                                 ("SUCCESS", "Success: Transaction voided"), a)
                self.assertEqual(self.sql('SELECT COUNT(*) FROM "stored_trans_meta" WHERE "o_ttid" = ?',
                                          int(ottid[1:])), [(0,)])
                self.wait_money(r"o_id %s: Standin approval of ttid %s removed from local storage \(voided\): "
                                r"not charged" % (o_id, local_re(ottid)))
        self.upload()
        self.assertEqual([e for e in self.ps.requests() if "e_id" in e["request"]], [])

    def test_voided_at_the_server_after_the_upload_is_no_longer_approved(self):
        by_passthrough = self.standin(o_id="pos-41")
        by_stored_void = self.standin(o_id="pos-42", amount="11.11")
        self.upload()
        server = {k: self.response_ttid(k) for k in (by_passthrough, by_stored_void)}
        self.assertTrue(all(server.values()), server)
        listed = {r["o_ttid"]: r for r in self.table(o_standin="listresp")}
        self.assertEqual({k: listed[k]["code"] for k in server}, {k: "AUTH" for k in server}, listed)

        # The server's void of its ttid, sent as a passthrough.
        a = self.svc.ask(dict(CREDS, o_action="passthrough", action="void", ttid=server[by_passthrough]))
        self.assertEqual((a.get("o_errorcode"), a.get("code")), ("SUCCESS", "AUTH"), a)
        self.assertIn(server[by_passthrough], self.ps_state()["reversed"])
        # And a void of the other one by its local id.
        a = self.stored(o_standin="void", ttid=by_stored_void)
        self.assertEqual((a.get("o_errorcode"), a.get("code")), ("SUCCESS", "AUTH"), a)
        self.assertIn(server[by_stored_void], self.ps_state()["reversed"])

        for ottid, o_id in ((by_passthrough, "pos-41"), (by_stored_void, "pos-42")):
            with self.subTest(ottid=ottid):
                self.wait_money(r"o_id %s: Stored transaction %s, uploaded as ttid %s, voided at the Payment "
                                r"Server: not charged" % (o_id, local_re(ottid), server[ottid]))
                listed = [r for r in self.table(o_standin="listresp") if r["o_ttid"] == ottid]
                self.assertEqual(listed, [])
                for key in ({"ttid": ottid}, {"ttid": server[ottid]}):
                    g = self.stored(o_standin="getresp", **key)
                    self.assertNotEqual(g.get("code"), "AUTH", g)
                    self.assertNotIn("auth", g)
        totals = self.stored(o_standin="totals")
        self.assertEqual(totals.get("uploaded_num_auth"), "0", totals)

    def test_the_clean_up_writes_every_standin_it_expires(self):
        named = self.standin(o_id="pos-31")
        unnamed = self.standin(amount="12.34")
        unanswered = self.standin(amount="5.00", o_id="pos-33")
        # The upload of this one went out and got no answer: it stays.
        self.sql('INSERT INTO "stored_trans" ("o_ttid", "userid", "key", "val") SELECT "o_ttid", "userid", '
                 "'o_upload_unanswered', '1' FROM \"stored_trans_meta\" WHERE \"o_ttid\" = ?", int(unanswered[1:]))
        stored_locally = re.search(r"o_id (\S+): Stored locally as ttid %s" % local_re(unnamed), self.money())
        self.assertIsNotNone(stored_locally, self.money())
        unnamed_o_id = stored_locally.group(1)
        self.assertRegex(unnamed_o_id, r"^o_int_id:[0-9]+$")

        # Fifteen days pass while the service is stopped: the clean-up at
        # its start reads the rows as that old.
        self.svc.stop()
        self.sql('UPDATE "stored_trans_meta" SET "stored_ts" = "stored_ts" - ?', 15 * 86400)
        self.svc = Ordanel(dir=self.svc.dir, sections=self.sections)

        for ottid, o_id, what in ((named, "pos-31", "passthrough, amount 22.22"),
                                  (unnamed, unnamed_o_id, "passthrough, amount 12.34")):
            with self.subTest(ottid=ottid):
                self.wait_money(r"o_id %s: Stored transaction %s \(%s\) expired: never uploaded, it is denied "
                                r"here \(\"STANDIN EXPIRED\"\) and will never be charged"
                                % (re.escape(o_id), local_re(ottid), re.escape(what)))
                g = self.stored(o_standin="getresp", ttid=ottid)
                self.assertEqual((g.get("code"), g.get("verbiage")), ("DENY", "STANDIN EXPIRED"), g)
        self.assertEqual(self.sql('SELECT "o_ttid" FROM "stored_trans_meta"'), [(int(unanswered[1:]),)])
        self.assertNotRegex(self.money(), r"Stored transaction %s .*expired" % local_re(unanswered))


@unittest.skipUnless(HAVE_BINS, "ordanel or payment_server is not built")
class InternalIds(TrailBed, unittest.TestCase):
    # Room for many standins at once.
    limits = {"max_trans": "100", "max_tran_amount": "50.00", "max_aggregate_amount": "5000.00"}

    def test_requests_without_an_o_id_are_named_whole_on_every_line(self):
        # The service names a request that brings no o_id by an id of its
        # own ("o_int_id:" and digits); its digits are never a card number
        # for the logs to mask, and the upload's line names it as well.
        ottids = [self.standin(amount="1.00") for _ in range(60)]
        self.upload()
        text = self.money()
        for ottid in ottids:
            stored = re.search(r"o_id (\S+): Stored locally as ttid %s " % local_re(ottid), text)
            mapped = re.search(r"o_id (\S+): Stored transaction upload o_ttid \(%s\) mapped to ttid" % local_re(ottid),
                               text)
            self.assertIsNotNone(stored, ottid)
            self.assertRegex(stored.group(1), r"^o_int_id:[0-9]+$")
            self.assertIsNotNone(mapped, (ottid, text[-2000:]))
            self.assertEqual(mapped.group(1), stored.group(1))


class UploadUnsettled:
    """The server's answer to the first upload says nothing of what it did:
    the row keeps its o_upload_unanswered mark, in the file, and a void of
    its local id is refused until an upload settles it."""

    def test_answer_that_says_nothing_settles_nothing(self):
        ottid = self.standin()
        self.upload()
        self.assertEqual([e["rule"] for e in self.ps.requests() if "e_id" in e["request"]], ["first"])
        self.assertEqual(self.row(ottid), (0, True), "unlocked, marked unanswered")
        self.assertIsNone(self.response_ttid(ottid))
        self.assert_money(ottid, "Stored transaction ", " went to the Payment Server and got no answer it could read")
        self.assert_void_refused(ottid)

        # The mark is in the file: a restart keeps it.
        self.svc.stop()
        self.svc = Ordanel(dir=self.svc.dir, sections=self.sections)
        self.assert_void_refused(ottid)

        # The next upload is answered: the void undoes what the server holds.
        self.settle_and_void(ottid)


@unittest.skipUnless(HAVE_BINS, "ordanel or payment_server is not built")
class UploadAnsweredEmpty(UploadUnsettled, StoredBed, unittest.TestCase):
    first_upload = {"replace": True, "answer": {}}


@unittest.skipUnless(HAVE_BINS, "ordanel or payment_server is not built")
class UploadAnsweredWithoutCode(UploadUnsettled, StoredBed, unittest.TestCase):
    # The server's answer, its code left out.
    first_upload = {"answer": {"code": None}}


# A chip sale the server does not take stands in; its upload is held by the
# server for 50 s and then declined.
UNDO_OUT = "10.09"


@unittest.skipUnless(test_sale.HAVE_BINS, "ordanel, payment_server or termsim is not built")
@skip_unless_fake("the card's completion is held while the upload goes out")
class StandinUndoneWhileUploadOut(test_sale.SaleBed):
    """A standin the card refuses at completion while its upload is at the
    server: the server may yet approve or decline it, so the answer says
    unknown and keeps the local id to settle by."""

    @classmethod
    def scenario(cls):
        pem = standin_key(os.path.join(cls.dir, "standin.pem"))
        declined = {"code": "DENY", "msoft_code": "INT_SUCCESS", "phard_code": "DECLINE", "verbiage": "DECLINED"}
        return {"merchants": {"clerk": {"standin_key": pem}},
                "rules": [{"action": "sale", "match": {"standin": "yes"}, "delay_ms": 50000, "replace": True,
                           "answer": declined, "name": "upload"},
                          not_taken("sale")]}

    @classmethod
    def standin(cls):
        return dict(STANDIN, upload_interval="600")

    def sql(self, query, *args):
        return self.svc.sql(query, *args)

    def money(self):
        return self.svc.money_log()

    def test_card_decline_while_the_upload_is_out_is_unknown(self):
        # The card's refusal comes 10 s after the standin: its upload is out
        # by then.
        held = [{"result": "CARDDECLINE", "data": {"icc": "9F2701008A025A33"}, "delay_ms": 10000}]
        term = self.swiper("undo-out", Card("chip", decline=True, fake={"icc": test_sale.CHIP_ICC}),
                           fake={"QD_dev_payment_complete": held})
        pairs = dict({"o_action": "txnrequest", "action": "sale", "username": "clerk", "password": "pw",
                      "amount": UNDO_OUT, "o_flags": "delayresponse"}, **term.pairs())
        answers = []
        sale = threading.Thread(target=lambda: answers.append(ask(self.svc, pairs, timeout=150)))
        started = time.monotonic()
        sale.start()
        until(lambda: self.sql('SELECT COUNT(*) FROM "stored_trans_meta"')[0][0] == 1, "the standin stored", 30)
        ottid = "O%d" % self.sql('SELECT "o_ttid" FROM "stored_trans_meta"')[0][0]
        sent = self.svc.ask({"o_action": "standin", "o_standin": "send", "username": "clerk", "password": "pw"})
        self.assertEqual(sent.get("o_errorcode"), "SUCCESS", sent)
        until(lambda: self.sql('SELECT "last_send_ts" FROM "stored_trans_meta"')[0][0] != 0, "the upload's take", 10)
        sale.join(150)
        self.assertEqual(len(answers), 1, "no answer")
        a = answers[0]
        why = (a, self.svc.log_tail(20))
        # Unknown: not called standing, and the local id to settle by.
        self.assertEqual((a.get("o_errorcode"), a.get("code"), a.get("ttid")), ("QUORVAN_TIMEOUT", "timeout", ottid),
                         why)
        self.assertNotIn("it stands", a.get("verbiage", ""), why)
        self.assertIn("whether the approval stands is unknown", a.get("verbiage", ""), why)
        # The upload gave up within its 30 s, before the server's decline.
        self.assertLess(time.monotonic() - started, 50, why)
        until(lambda: re.search(r"Standin approval of ttid %s NOT removed \(.*\): whether it is charged is unknown"
                                % local_re(ottid), self.money()), "the unknown line", 20)
        self.assertNotRegex(self.money(), r"ttid %s NOT reversed" % local_re(ottid))
        # Kept, marked: a void of it waits for an upload that settles it.
        self.assertEqual(self.sql('SELECT COUNT(*) FROM "stored_trans" WHERE "key" = ?', "o_upload_unanswered"),
                         [(1,)])


if __name__ == "__main__":
    main()
