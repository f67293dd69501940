"""Stored transactions as the point of sale sees them, end to end: a real
ordanel, a real payment_server that does not take sales and adjusts (so they stand
in) and the terminal Q_TERMINAL names (terminals.py), with the service's
SQLite file read and aged by Python's sqlite3 module.  List replies are read
by Python's csv module.

Standins: a swiped sale on the terminal (type 1) and passthrough
adjusts (type 3) of user "clerk", one adjust of "clerk2" beside them, and a
tab row written into the file (tabs are opened on a terminal by their own
flow).  "Uploaded" transactions are made the way the upload leaves them: a
stored response under the server's ttid, the stored rows gone.
"""

import csv
import io
import os
import sqlite3
import time
import unittest

import test_sale
from harness import BIN, PS_BIN, main, not_taken, standin_key
from terminals import HAVE_TERMINAL, Card
from test_device_load import cardparams
from test_flows_quorvan import ask, ask_raw

HAVE_BINS = os.path.exists(BIN) and os.path.exists(PS_BIN) and HAVE_TERMINAL

USER = "clerk"
OTHER = "clerk2"
MACUSER = "macclerk"  # a merchant that MACs its Interac cards
LIST_HEADER = ["ttid", "proc", "type", "entrymode", "card", "pclevel", "account", "amount", "cardholdername",
               "clerkid", "comments", "custref", "expdate", "examount", "cashback", "ordernum", "ptrannum",
               "stationid", "tax", "timestamp", "store_type", "state", "money"]
ACTIVITY_HEADER = ["o_ttid", "ttid", "standin_timestamp", "stored_timestamp", "uploaded_timestamp", "ordernum",
                   "account", "cardtype", "amount", "authamount", "code"]
RESPONSE_HEADER = ["o_ttid", "ttid", "timestamp", "code", "verbiage", "state", "money", "authamount"]
# Server ids the fixture hands out as "uploaded": below the simulator's own
# counter, so that it knows them.
REFUSED_REVERSAL = "90"
MAC_CARD = "91"


def table(text):
    rows = list(csv.reader(io.StringIO(text.decode())))
    return rows[0], [dict(zip(rows[0], r)) for r in rows[1:]]


@unittest.skipUnless(HAVE_BINS, "ordanel, payment_server or termsim is not built")
class StoredTransactions(test_sale.SaleBed):

    @classmethod
    def scenario(cls):
        key = os.path.join(cls.dir, "standin.pem")
        pem = standin_key(key)
        return {"merchants": {USER: {"standin_key": pem}, OTHER: {"standin_key": pem},
                              MACUSER: {"standin_key": pem, "cardparams": cardparams(interac_mac=True)}},
                "rules": [not_taken("sale"), not_taken("adjust"),
                          {"action": "reversal", "match": {"ttid": REFUSED_REVERSAL}, "replace": True,
                           "answer": {"code": "DENY", "msoft_code": "ACCT_TRANSNOTALLOWED",
                                      "phard_code": "DECLINE", "verbiage": "Reversal refused",
                                      "ttid": REFUSED_REVERSAL}},
                          {"action": "cardtype", "match": {"ttid": MAC_CARD}, "answer": {"mac_required": "true"}}]}

    @classmethod
    def standin(cls):
        return {"enabled": "yes", "max_trans": "100", "max_tran_amount": "50.00",
                "max_aggregate_amount": "5000.00", "max_offline_time": "3", "upload_interval": "86400"}

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        # The one sale on the terminal and the adjusts every list test reads.
        term = cls.bench.terminal("stand", test_sale.Scenario(Card("swipe"),
                                                              fake={"capabilities": str(test_sale.BASE)}))
        a = ask(cls.svc, dict({"o_action": "txnrequest", "action": "sale", "username": USER, "password": "pw",
                               "amount": "9.00", "o_flags": "delayresponse", "clerkid": "alice",
                               "ordernum": "A-100"}, **term.pairs()))
        term.close()
        assert a.get("verbiage") == "STANDIN AUTH", a
        cls.sale = a["ttid"]
        cls.bob = cls.adjust(USER, "12.34", clerkid="bob", ordernum="B-200", comments='say "hi", then go')
        cls.alfred = cls.adjust(USER, "3.00", clerkid="alfred", ordernum="B-201")
        cls.foreign = cls.adjust(OTHER, "5.00", clerkid="alice", ordernum="A-100")
        cls.tab = cls.insert_tab(cls.userid(cls.bob), "20.00")

    # ---- helpers ----

    @classmethod
    def adjust(cls, user, amount, **pairs):
        req = {"o_action": "passthrough", "action": "adjust", "username": user, "password": "pw",
               "amount": amount}
        req.update(pairs)
        a = ask(cls.svc, req)
        assert a.get("verbiage") == "STANDIN AUTH", a
        return a["ttid"]

    @classmethod
    def db(cls):
        return sqlite3.connect(os.path.join(cls.svc.dir, "data", "ordanel.db"), timeout=30)

    @classmethod
    def sql(cls, text, args=()):
        con = cls.db()
        try:
            with con:
                return con.execute(text, args).fetchall()
        finally:
            con.close()

    @classmethod
    def userid(cls, ttid):
        return cls.sql('SELECT "userid" FROM "stored_trans_meta" WHERE "o_ttid" = ?', (int(ttid[1:]),))[0][0]

    @classmethod
    def insert_tab(cls, userid, amount):
        oid = int(time.time() * 1000) % 10 ** 15
        cents = int(round(float(amount) * 100))
        cls.sql('INSERT INTO "stored_trans_meta" ("o_ttid", "userid", "stored_ts", "last_send_ts", "amount", '
                '"type") VALUES (?, ?, ?, 0, ?, 2)', (oid, userid, int(time.time()), cents))
        for k, v in (("action", "sale"), ("amount", amount), ("clerkid", "tabby")):
            cls.sql('INSERT INTO "stored_trans" ("o_ttid", "userid", "key", "val") VALUES (?, ?, ?, ?)',
                    (oid, userid, k, v))
        return "O%d" % oid

    def uploaded(self, ttid, server_ttid, code="AUTH"):
        """What the upload leaves: the response under the server's ttid (a
        request copy and the reply), the stored rows deleted."""
        oid = int(ttid[1:])
        con = self.db()
        try:
            with con:
                userid, amount = con.execute('SELECT "userid", "amount" FROM "stored_trans_meta" WHERE '
                                             '"o_ttid" = ?', (oid,)).fetchone()
                action = con.execute('SELECT "val" FROM "stored_trans" WHERE "o_ttid" = ? AND "key" = '
                                     '\'action\'', (oid,)).fetchone()[0]
                con.execute('INSERT INTO "stored_response_meta" ("o_ttid", "ttid", "userid", "stored_ts") '
                            'VALUES (?, ?, ?, ?)', (oid, int(server_ttid), userid, int(time.time())))
                pairs = [(1, "action", action), (1, "amount", "%d.%02d" % divmod(amount, 100)),
                         (1, "account", "4111111111111111"),
                         (2, "code", code), (2, "ttid", server_ttid), (2, "auth", "T00042"),
                         (2, "verbiage", "APPROVED" if code == "AUTH" else "DECLINED")]
                for t, k, v in pairs:
                    con.execute('INSERT INTO "stored_response" ("o_ttid", "userid", "key", "val", "type") '
                                'VALUES (?, ?, ?, ?, ?)', (oid, userid, k, v, t))
                con.execute('DELETE FROM "stored_trans" WHERE "o_ttid" = ?', (oid,))
                con.execute('DELETE FROM "stored_trans_meta" WHERE "o_ttid" = ?', (oid,))
        finally:
            con.close()

    def stored(self, user=USER, **pairs):
        req = {"o_action": "standin", "username": user, "password": "pw"}
        req.update(pairs)
        return ask(self.svc, req)

    def listing(self, user=USER, action="standin", **pairs):
        req = {"o_action": action, "username": user, "password": "pw"}
        req.update({"o_standin": "list"} if action == "standin" else {"o_tab": "list"})
        req.update(pairs)
        return table(ask_raw(self.svc, req))

    def ids(self, rows, key="ttid"):
        return {r[key] for r in rows}

    def assertAnswer(self, a, errorcode, verbiage):
        self.assertEqual((a.get("o_errorcode"), a.get("verbiage")), (errorcode, verbiage), a)

    # ---- list ----

    def test_list_shows_the_users_transactions_with_their_store_type(self):
        header, rows = self.listing()
        self.assertEqual(header, LIST_HEADER)
        by_id = {r["ttid"]: r for r in rows}
        self.assertLessEqual({self.sale, self.bob, self.alfred}, set(by_id))
        self.assertNotIn(self.foreign, by_id)
        self.assertNotIn(self.tab, by_id, "tabs are listed only as tabs")
        self.assertEqual(by_id[self.sale]["store_type"], "standin auth")
        self.assertEqual(by_id[self.sale]["account"], "1111")
        self.assertEqual(by_id[self.sale]["type"], "sale")
        self.assertEqual(by_id[self.bob]["store_type"], "passthrough")
        self.assertEqual(by_id[self.bob]["comments"], 'say "hi", then go')
        self.assertEqual(len(rows), len(by_id), "one row per transaction")

    def test_list_filters(self):
        now = int(time.time())
        past = time.strftime("%Y-%m-%dT%H:%M:%S", time.localtime(now - 3600))
        future = time.strftime("%Y-%m-%dT%H:%M:%S", time.localtime(now + 3600))
        cases = [
            ({"bdate": past}, {self.sale, self.bob, self.alfred}, set()),
            ({"bdate": future}, set(), {self.sale, self.bob}),
            ({"edate": future}, {self.sale, self.bob, self.alfred}, set()),
            ({"edate": past}, set(), {self.sale, self.bob}),
            ({"amount": "12.34"}, {self.bob}, {self.sale, self.alfred}),
            ({"clerkid": "al%"}, {self.sale, self.alfred}, {self.bob}),
            ({"ordernum": "A-100"}, {self.sale}, {self.bob, self.foreign}),
            ({"account": "1111"}, {self.sale}, {self.bob}),
            ({"ttid": self.bob}, {self.bob}, {self.sale}),
            # Every key filter tests the same field row: two never meet.
            ({"clerkid": "alice", "ordernum": "A-100"}, set(), {self.sale}),
        ]
        for filters, present, absent in cases:
            with self.subTest(filters=filters):
                _, rows = self.listing(**filters)
                ids = self.ids(rows)
                self.assertLessEqual(present, ids)
                self.assertFalse(absent & ids, ids)
                if filters.get("clerkid") == "alice":
                    self.assertEqual(rows, [])

    def test_tab_list_shows_only_tabs(self):
        header, rows = self.listing(action="tab")
        self.assertEqual(header, LIST_HEADER)
        self.assertEqual(self.ids(rows), {self.tab})
        self.assertEqual(rows[0]["store_type"], "tab")

    # ---- activity, totals, responses ----

    def test_activity_totals_and_responses_after_an_upload(self):
        approved = self.adjust(USER, "4.00", ordernum="UP-1")
        declined = self.adjust(USER, "6.00", ordernum="UP-2")
        before = self.stored(o_standin="totals")
        self.assertEqual(before.get("o_errorcode"), "SUCCESS", before)
        self.uploaded(approved, "71", "AUTH")
        self.uploaded(declined, "72", "DENY")

        totals = self.stored(o_standin="totals")
        self.assertAnswer(totals, "SUCCESS", "Success")
        self.assertEqual(int(totals["num_trans"]), int(before["num_trans"]) - 2)
        self.assertRegex(totals["total_amount"], r"^\$[0-9]+\.[0-9]{2}$")
        self.assertRegex(totals["oldest_trans"], r"^\d\d/\d\d/\d{4} \d\d:\d\d:\d\d [+-]\d{4}$")
        self.assertEqual((totals["uploaded_num_auth"], totals["uploaded_amount_auth"]), ("1", "$4.00"))
        self.assertEqual((totals["uploaded_num_deny"], totals["uploaded_amount_deny"]), ("1", "$6.00"))
        tab_totals = self.stored(o_action="tab", o_tab="totals")
        self.assertEqual((tab_totals.get("num_trans"), tab_totals.get("total_amount")), ("1", "$20.00"), tab_totals)
        self.assertNotIn("uploaded_num_auth", tab_totals)

        header, rows = table(ask_raw(self.svc, {"o_action": "standin", "o_standin": "activity", "username": USER,
                                                "password": "pw"}))
        self.assertEqual(header, ACTIVITY_HEADER)
        by_id = {r["o_ttid"]: r for r in rows}
        self.assertEqual((by_id[approved]["ttid"], by_id[approved]["code"]), ("71", "AUTH"))
        self.assertEqual(by_id[approved]["account"], "1111", "the account is cut to its last four")
        self.assertIn(self.sale, by_id, "a waiting standin approval")
        self.assertNotIn(self.bob, by_id, "passthrough standins are not standin approvals")

        for ttid in (approved, "71"):
            with self.subTest(getresp=ttid):
                a = self.stored(o_standin="getresp", ttid=ttid, o_rcpt="plain")
                self.assertEqual((a.get("o_errorcode"), a.get("code"), a.get("ttid"), a.get("auth")),
                                 ("SUCCESS", "AUTH", "71", "T00042"), a)
                # The receipt is made from the request as it was stored.
                self.assertIn("$4.00", a.get("o_rcpt_cust_money", ""), a)
                self.assertIn("ADJUST", a.get("o_rcpt_cust_reference", ""), a)
        header, rows = table(ask_raw(self.svc, {"o_action": "standin", "o_standin": "listresp", "username": USER,
                                                "password": "pw"}))
        self.assertEqual(header, RESPONSE_HEADER)
        self.assertLessEqual({(approved, "71", "AUTH", "charged"), (declined, "72", "DENY", "not charged")},
                             {(r["o_ttid"], r["ttid"], r["code"], r["money"]) for r in rows})

        other = self.stored(user=OTHER, o_standin="getresp", ttid=approved)
        self.assertAnswer(other, "INVALID_PARAM", "ttid not found for user")
        gone = self.stored(o_standin="delresp", ttid="72")
        self.assertEqual(gone.get("o_errorcode"), "SUCCESS", gone)
        self.assertAnswer(self.stored(o_standin="getresp", ttid=declined), "INVALID_PARAM",
                          "ttid not found for user")

    def test_id_texts(self):
        self.assertAnswer(self.stored(o_standin="getresp", ttid="Oabc"), "INVALID_PARAM",
                          "Invalid parameter: ttid/o_ttid could not be parsed")
        self.assertAnswer(self.stored(o_standin="getresp", ttid="X17"), "MISSING_PARAM",
                          "Missing parameter: ttid/o_ttid")
        self.assertAnswer(self.stored(o_standin="void", ttid=self.foreign), "INVALID_PARAM",
                          "ttid not found for user")
        # "o" in either case is a local id; a bare number in o_ttid is the server's.
        local = self.stored(o_standin="update", ttid="o" + self.alfred[1:], examount="0.50")
        self.assertAnswer(local, "SUCCESS", "Success: Transaction updated")
        server = self.adjust(USER, "1.23", ordernum="ID-123")
        self.uploaded(server, "123")
        _, rows = table(ask_raw(self.svc, {"o_action": "standin", "o_standin": "listresp", "username": USER,
                                           "password": "pw", "o_ttid": "123"}))
        self.assertEqual([(r["o_ttid"], r["ttid"]) for r in rows], [(server, "123")])

    def test_responses_made_here_answer_to_their_local_id_only(self):
        # Expired standins become responses under the server ttid -1; they are
        # another user's here, so that this user's totals stay as they were.
        expired = [self.adjust(OTHER, amount, ordernum="EXP-" + amount) for amount in ("1.10", "2.20")]
        for ttid in expired:
            self.uploaded(ttid, "-1", "DENY")
        ids = tuple(int(t[1:]) for t in expired)
        self.addCleanup(lambda: [self.sql('DELETE FROM "%s" WHERE "o_ttid" IN (?, ?)' % t, ids)
                                 for t in ("stored_response", "stored_response_meta")])

        def left():
            return self.sql('SELECT COUNT(*) FROM "stored_response_meta" WHERE "o_ttid" IN (?, ?)', ids)[0][0]

        nobody = self.stored(user=OTHER, o_standin="getresp", ttid="987654")
        self.assertNotEqual(nobody.get("o_errorcode"), "SUCCESS", nobody)
        for text in ("-1", "-001"):
            with self.subTest(ttid=text):
                a = self.stored(user=OTHER, o_standin="getresp", ttid=text)
                self.assertEqual((a.get("o_errorcode"), a.get("verbiage"), a.get("code")),
                                 (nobody.get("o_errorcode"), nobody.get("verbiage"), nobody.get("code")), a)
                d = self.stored(user=OTHER, o_standin="delresp", ttid=text)
                self.assertNotEqual(d.get("o_errorcode"), "SUCCESS", d)
                self.assertEqual(left(), 2)
        a = self.stored(user=OTHER, o_standin="getresp", ttid=expired[1])
        self.assertEqual((a.get("o_errorcode"), a.get("code")), ("SUCCESS", "DENY"), a)
        # Nothing of them is at the server: a void stays local and finds nothing to void.
        before = len(self.ps.requests("reversal"))
        v = self.stored(user=OTHER, o_standin="void", ttid=expired[0])
        self.assertAnswer(v, "INVALID_PARAM", "ttid not found for user")
        self.assertEqual(self.ps.requests("reversal")[before:], [])
        self.assertEqual(left(), 2)

    # ---- update and void ----

    def test_void_waits_for_the_upload_lock(self):
        ttid = self.adjust(USER, "2.00", ordernum="LOCK-1")
        oid = int(ttid[1:])
        self.sql('UPDATE "stored_trans_meta" SET "last_send_ts" = ? WHERE "o_ttid" = ?', (int(time.time()), oid))
        self.assertAnswer(self.stored(o_standin="void", ttid=ttid), "INVALID_PARAM", "ttid currently locked")
        # An update would be answered as done while the upload sends the old values.
        self.assertAnswer(self.stored(o_standin="update", ttid=ttid, amount="1.00"), "INVALID_PARAM",
                          "ttid currently locked")
        self.assertEqual(self.sql('SELECT "amount" FROM "stored_trans_meta" WHERE "o_ttid" = ?', (oid,)), [(200,)])
        self.sql('UPDATE "stored_trans_meta" SET "last_send_ts" = ? WHERE "o_ttid" = ?',
                 (int(time.time()) - 601, oid))
        self.assertAnswer(self.stored(o_standin="void", ttid=ttid), "SUCCESS", "Success: Transaction voided")
        self.assertEqual(self.sql('SELECT COUNT(*) FROM "stored_trans" WHERE "o_ttid" = ?', (oid,)), [(0,)])

    def test_update_amounts_and_fields(self):
        ttid = self.adjust(USER, "2.00", ordernum="UPD-1", custref="C-1")
        oid = int(ttid[1:])
        a = self.stored(o_standin="update", ttid=ttid, amount="2.50", custref="", tax="0.20")
        self.assertAnswer(a, "SUCCESS", "Success: Transaction updated")
        self.assertEqual(self.sql('SELECT "amount" FROM "stored_trans_meta" WHERE "o_ttid" = ?', (oid,)), [(250,)])
        fields = dict(self.sql('SELECT "key", "val" FROM "stored_trans" WHERE "o_ttid" = ?', (oid,)))
        self.assertEqual((fields.get("tax"), "custref" in fields, fields.get("amount")), ("0.20", False, "2.50"))
        self.assertAnswer(self.stored(o_standin="update", ttid=ttid, stationid="S1", comments=""), "SUCCESS",
                          "Success: Transaction updated")
        self.assertAnswer(self.stored(o_standin="update", ttid=ttid, amount="0.00"), "INVALID_PARAM",
                          "Amount cannot be <= $0")
        self.assertAnswer(self.stored(o_standin="update", ttid=ttid, o_up_amount="1.00"), "INVALID_PARAM",
                          "o_up_amount can only be used with tabs")
        # The standin approval was held to max_tran_amount (50.00): so is a raise, by update or by a passthrough
        # adjust (a local field edit).
        self.assertAnswer(self.stored(o_standin="update", ttid=ttid, amount="50.01"), "INVALID_PARAM",
                          "Cannot approve standin: Exceeds max amount")
        a = ask(self.svc, {"o_action": "passthrough", "action": "adjust", "username": USER, "password": "pw",
                           "ttid": ttid, "amount": "60.00"})
        self.assertAnswer(a, "INVALID_PARAM", "Cannot approve standin: Exceeds max amount")
        self.assertEqual(self.sql('SELECT "amount" FROM "stored_trans_meta" WHERE "o_ttid" = ?', (oid,)), [(250,)])
        # A passthrough adjust of a waiting standin updates it, its amount as the caller wrote it: one the
        # cents reader would cut short ("1,500.00" reads as 1.00) is refused, not stored beside the text.
        for amount in ("1,500.00", "$3.00", "2.50x"):
            with self.subTest(amount=amount):
                a = ask(self.svc, {"o_action": "passthrough", "action": "adjust", "username": USER,
                                   "password": "pw", "ttid": ttid, "amount": amount})
                self.assertAnswer(a, "INVALID_PARAM", "Invalid parameter: amount is not in a monetary format")
                self.assertEqual(self.sql('SELECT "amount" FROM "stored_trans_meta" WHERE "o_ttid" = ?', (oid,)),
                                 [(250,)])
                self.assertEqual(self.sql('SELECT "val" FROM "stored_trans" WHERE "o_ttid" = ? AND "key" = ?',
                                          (oid, "amount")), [("2.50",)])

    def test_tab_updates_by_increment(self):
        tab = self.insert_tab(self.userid(self.bob), "5.00")
        oid = int(tab[1:])
        req = {"o_action": "tab", "o_tab": "update", "ttid": tab}
        self.assertAnswer(self.stored(**req, o_up_amount="0.00"), "INVALID_PARAM", "o_up_amount cannnot be $0")
        self.assertAnswer(self.stored(**req, o_up_amount="1.25", amount="3.00"), "INVALID_PARAM",
                          "o_up_amount cannnot be used with amount/examount/tax")
        self.assertAnswer(self.stored(**req, o_up_amount="1.25"), "SUCCESS", "Success: Transaction updated")
        self.assertEqual(self.sql('SELECT "amount" FROM "stored_trans_meta" WHERE "o_ttid" = ?', (oid,)), [(625,)])
        self.sql('DELETE FROM "stored_trans_meta" WHERE "o_ttid" = ?', (oid,))

    # ---- after the upload ----

    def test_void_after_upload_reverses_at_the_server(self):
        cases = [("81", "AUTH", True), (REFUSED_REVERSAL, "DENY", False)]
        for server_ttid, answer_code, response_goes in cases:
            with self.subTest(server_ttid=server_ttid):
                ttid = self.adjust(USER, "1.50", ordernum="REV-" + server_ttid)
                self.uploaded(ttid, server_ttid)
                before = len(self.ps.requests("reversal"))
                a = self.stored(o_standin="void", ttid=ttid)
                self.assertEqual(a.get("code"), answer_code, a)
                sent = self.ps.requests("reversal")[before:]
                self.assertEqual([r["request"].get("ttid") for r in sent], [server_ttid], sent)
                # The local id is written whole (it is no card number).
                self.assertTrue(self.svc.wait_log("Ordanel ttid %s mapped to ttid %s" % (ttid, server_ttid)))
                left = self.sql('SELECT COUNT(*) FROM "stored_response_meta" WHERE "o_ttid" = ?', (int(ttid[1:]),))
                self.assertEqual(left, [(0,)] if response_goes else [(1,)])

    def test_update_after_upload_is_a_field_edit(self):
        ttid = self.adjust(USER, "1.75", ordernum="FE-1")
        self.uploaded(ttid, "82")
        before = len(self.ps.requests("admin"))
        self.stored(o_standin="update", ttid=ttid, custref="C-9")
        sent = [r["request"] for r in self.ps.requests("admin")[before:]]
        self.assertEqual([(r.get("admin"), r.get("ttid"), r.get("custref")) for r in sent],
                         [("fieldedit", "82", "C-9")], sent)

    def test_change_after_upload_goes_straight_to_the_server_whatever_the_card(self):
        # The server would say this card needs a MAC; an update or a void of
        # the uploaded transaction is not asked about it and needs no
        # terminal: each goes to the server as it is.
        cases = [("update", {"action": "force", "amount": "1.80"}, "force"),
                 ("void", {}, "reversal")]
        for o_standin, pairs, sent_as in cases:
            with self.subTest(o_standin):
                ttid = self.adjust(MACUSER, "1.75", ordernum="MAC-" + o_standin)
                self.uploaded(ttid, MAC_CARD)
                before = len(self.ps.requests(sent_as))
                a = self.stored(user=MACUSER, o_standin=o_standin, ttid=ttid, **pairs)
                self.assertNotEqual(a.get("verbiage"),
                                    "Cannot run transaction: requires MACing. Use passthroughmac action", a)
                sent = [r["request"] for r in self.ps.requests(sent_as)[before:]]
                self.assertEqual([r.get("ttid") for r in sent], [MAC_CARD], (a, sent))
                asked = [r["request"] for r in self.ps.requests("cardtype") if r["request"].get("ttid") == MAC_CARD]
                self.assertEqual(asked, [], asked)

if __name__ == "__main__":
    main()
