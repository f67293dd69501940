"""The upload of stored transactions, end to end: a real ordanel, a real
payment_server and the service's SQLite file.  Standins are made by a swiped
sale on the terminal Q_TERMINAL names (terminals.py) and by passthrough
adjusts the server does not take (harness.NOT_TAKEN); o_standin=send then uploads
them once the server answers.  The cases made of passthroughs alone use no
terminal: they run once, on the fake kind.

The server's rules pick its answer to an upload by the stored amount (the
upload carries "e_id", the request that made the standin does not), which
gives the reply-decision cases: a duplicate with an account msoft_code, a
DATA_AMOUNT refusal, an authentication failure, a NOREPLY and a dropped
connection.
"""

import os
import time
import unittest

import test_sale
from harness import BIN, PS_BIN, main, not_taken, standin_key
from terminals import HAVE_TERMINAL, Card, without_terminal

HAVE_BINS = os.path.exists(BIN) and os.path.exists(PS_BIN) and HAVE_TERMINAL
USER = "clerk"
UPLOAD = {"e_id": "*"}


def upload_rule(amount, **rule):
    rule = dict(rule)
    rule["match"] = dict(UPLOAD, amount=amount)
    return rule


@unittest.skipUnless(HAVE_BINS, "ordanel, payment_server or termsim is not built")
class Upload(test_sale.SaleBed):

    @classmethod
    def scenario(cls):
        key = os.path.join(cls.dir, "standin.pem")
        pem = standin_key(key)
        return {"merchants": {USER: {"standin_key": pem}},
                "rules": [
                    upload_rule("7.01", answer={"code": "DUPL", "msoft_code": "ACCT_LOCKED", "ttid": "424242"}),
                    upload_rule("7.02", replace=True,
                                answer={"code": "FAIL", "msoft_code": "DATA_AMOUNT", "verbiage": "Bad amount"}),
                    upload_rule("7.03", replace=True,
                                answer={"code": "FAIL", "msoft_code": "ACCT_AUTHFAILED", "verbiage": "No"}),
                    upload_rule("7.04", answer={"code": "DENY", "phard_code": "NOREPLY"}),
                    upload_rule("7.05", behaviour="drop"),
                    upload_rule("7.06", delay_ms=2000),
                    # A sale read on an encrypting terminal carries the
                    # terminal's own e_id: its upload is told by "standin".
                    {"action": "sale", "match": {"standin": "yes"}, "name": "upload"},
                    not_taken("sale"),
                    {"action": "*", "match": UPLOAD, "name": "upload"},
                    not_taken("adjust")]}

    @classmethod
    def standin(cls):
        return {"enabled": "yes", "max_trans": "50", "max_tran_amount": "50.00",
                "max_aggregate_amount": "900.00", "max_offline_time": "3"}

    # ---- helpers ----------------------------------------------------------

    def sql(self, query, *args):
        return self.svc.sql(query, *args)

    def setUp(self):
        for table in ("stored_trans", "stored_trans_meta", "stored_response", "stored_response_meta"):
            self.sql('DELETE FROM "%s"' % table)

    def adjust(self, amount):
        a = self.svc.ask({"o_action": "passthrough", "username": USER, "password": "pw", "action": "adjust",
                          "amount": amount, "zip": "60601"})
        self.assertEqual((a.get("o_errorcode"), a.get("o_standin")), ("SUCCESS", "yes"), a)
        return int(a["ttid"][1:])

    def finished(self):
        return self.svc.log_text().count("Stored transaction upload finished")

    def send(self):
        """o_standin=send; answers once the upload it started has finished."""
        before = self.finished()
        a = self.svc.ask({"o_action": "standin", "o_standin": "send", "username": USER, "password": "pw"})
        self.assertEqual((a.get("o_errorcode"), a.get("verbiage")),
                         ("SUCCESS", "Stored transaction upload initiated"), a)
        self.assertTrue(self.svc.wait_log_count("Stored transaction upload finished", before + 1, 60),
                        self.svc.log_tail())

    def uploads(self, before=0):
        return [e for e in self.ps.requests() if "e_id" in e["request"]][before:]

    def stored(self):
        return {r[0]: r[1] for r in self.sql('SELECT "o_ttid", "last_send_ts" FROM "stored_trans_meta"')}

    # ---- cases ------------------------------------------------------------

    def test_sale_and_passthrough_are_uploaded_once_and_tabs_stay(self):
        term = self.swiper("upload", Card("swipe"))
        a = self.pay(term, "9.00", username=USER, password="pw", o_rcpt=None)
        self.assertEqual((a.get("o_errorcode"), a.get("o_standin")), ("SUCCESS", "yes"), a)
        sale = int(a["ttid"][1:])
        adjust = self.adjust("12.34")
        userid = self.sql('SELECT "userid" FROM "stored_trans_meta" WHERE "o_ttid" = ?', sale)[0][0]
        self.sql('INSERT INTO "stored_trans_meta" VALUES (?, ?, 1, 0, 500, 2)', 77, userid)
        self.sql('INSERT INTO "stored_trans" VALUES (?, ?, \'action\', \'sale\')', 77, userid)
        types = dict(self.sql('SELECT "o_ttid", "type" FROM "stored_trans_meta"'))
        self.assertEqual((types[sale], types[adjust]), (1, 3), types)

        before = len(self.uploads())
        self.send()
        sent = self.uploads(before)
        self.assertEqual(sorted(e["action"] for e in sent), ["adjust", "sale"], sent)
        by_action = {e["action"]: e for e in sent}
        for e in sent:
            r = e["request"]
            self.assertEqual((r.get("username"), r.get("password"), r.get("timeout")), (USER, "<hidden>", "30"), r)
            # A card the terminal encrypted carries the terminal's own e_id:
            # stored encrypted as e_e_id, the server reads it back in its place.
            self.assertTrue(r["e_id"].startswith("FERROLATCH|") or (r["e_id"] == "<decrypted>" and "e_e_id" in r), r)
            self.assertFalse([k for k in r if (k.startswith("o_") and k != "o_version") or k.startswith("rcpt_")], r)
            self.assertNotIn("queued", r)
            self.assertEqual(e["rule"], "upload", e)
        self.assertEqual(by_action["sale"]["request"].get("standin"), "yes")
        self.assertIn("standin_auth_ts", by_action["sale"]["request"])
        # The upload's own connection is logged as such, with its TLS session.
        self.assertRegex(self.svc.log_text(), r"Payment Server \(Stored Conn\) connected 127\.0\.0\.1:%d "
                         r"\(127\.0\.0\.1\) \(\d+ms\) - \(TLSv1\.[23]: \S+ - session (not )?reused\)" % self.ps.port)
        self.assertNotIn("standin", by_action["adjust"]["request"])
        self.assertIn("stored_ts", by_action["adjust"]["request"])

        # The rows are gone, the tab stays, and each answer is kept with the
        # server's ttid.
        self.assertEqual(list(self.stored()), [77])
        meta = dict(self.sql('SELECT "o_ttid", "ttid" FROM "stored_response_meta"'))
        self.assertEqual(meta, {sale: int(by_action["sale"]["ttid"]), adjust: int(by_action["adjust"]["ttid"])})
        resp = dict(((r[0], r[1]), r[2]) for r in
                    self.sql('SELECT "o_ttid", "key", "val" FROM "stored_response" WHERE "type" = 2'))
        self.assertEqual(resp[(sale, "code")], "AUTH")
        copies = {r[0] for r in self.sql('SELECT "key" FROM "stored_response" WHERE "o_ttid" = ? AND "type" = 1',
                                         sale)}
        self.assertTrue({"standin_ts", "stored_ts", "amount"} <= copies, copies)
        self.assertFalse([k for k in copies if k.startswith("e_") or k.startswith("o_")], copies)

        # Sent again, the server's duplicate memory would answer DUPL: nothing
        # is left to send.
        before = len(self.uploads())
        self.send()
        self.assertEqual(self.uploads(before), [])

    @without_terminal
    def test_reply_decisions(self):
        dupl = self.adjust("7.01")
        amount = self.adjust("7.02")
        before = len(self.uploads())
        self.send()
        self.assertEqual(len(self.uploads(before)), 2)
        # DUPL is final whatever its msoft_code says.
        self.assertEqual(self.sql('SELECT "ttid" FROM "stored_response_meta" WHERE "o_ttid" = ?', dupl), [(424242,)])
        # DATA_AMOUNT is not: the row stays, unlocked, for a person to look at.
        self.assertEqual(self.stored(), {amount: 0})
        self.assertIn("Payment Server msoft_code 'DATA_AMOUNT' - manual intervention required", self.svc.log_text())

    @without_terminal
    def test_authentication_failure_and_noreply_exclude_the_user(self):
        for first in ("7.03", "7.04"):
            with self.subTest(first=first):
                self.setUp()
                bad = self.adjust(first)
                time.sleep(1.1)  # stored_ts orders the picks: the failing row goes first
                other = self.adjust("3.00")
                before = len(self.uploads())
                line = "Stored transaction upload excluding user '%s': upload failed: O" % USER
                excluded = self.svc.log_text().count(line)
                self.send()
                sent = self.uploads(before)
                self.assertEqual([e["request"]["amount"] for e in sent], [first], sent)
                self.assertEqual(self.stored(), {bad: 0, other: 0})
                # (the log masks an id that reads like a card number: only the words are compared)
                self.assertEqual(self.svc.log_text().count(line), excluded + 1)

    @without_terminal
    def test_dropped_connection_ends_the_run_after_the_unlock(self):
        dropped = self.adjust("7.05")
        time.sleep(1.1)
        other = self.adjust("3.00")
        before = len(self.uploads())
        self.send()
        self.assertEqual([e["outcome"] for e in self.uploads(before)], ["drop"])
        self.assertEqual(self.stored(), {dropped: 0, other: 0})

    @without_terminal
    def test_a_send_during_a_run_starts_no_second_one(self):
        self.adjust("7.06")
        before = self.finished()
        log = self.svc.log_text()
        sending = log.count("Stored transaction uploading transaction")
        refused = log.count("Stored transaction upload NOT started due to upload already running")
        send = {"o_action": "standin", "o_standin": "send", "username": USER, "password": "pw"}
        self.svc.ask(send)
        self.assertTrue(self.svc.wait_log_count("Stored transaction uploading transaction", sending + 1),
                        self.svc.log_tail())
        self.svc.ask(send)
        self.assertTrue(self.svc.wait_log_count("Stored transaction upload NOT started due to upload already running",
                                                refused + 1))
        self.assertTrue(self.svc.wait_log_count("Stored transaction upload finished", before + 1, 60))
        self.assertEqual(self.stored(), {})

    @without_terminal
    def test_lock_age(self):
        row = self.adjust("3.00")
        for age, picked in ((599, False), (601, True)):
            with self.subTest(age=age):
                self.sql('UPDATE "stored_trans_meta" SET "last_send_ts" = ?', int(time.time()) - age)
                before = len(self.uploads())
                self.send()
                self.assertEqual(len(self.uploads(before)), 1 if picked else 0)
        self.assertEqual(self.stored(), {})
        self.assertEqual(len(self.sql('SELECT * FROM "stored_response_meta" WHERE "o_ttid" = ?', row)), 1)

    @without_terminal
    def test_users_without_a_cached_password_are_skipped(self):
        row = self.adjust("3.00")
        self.sql('INSERT INTO "user" ("id", "auth_type", "username", "quorvanid") '
                 'SELECT 9999, 0, \'nobody\', "quorvanid" FROM "user" LIMIT 1')
        self.sql('INSERT INTO "stored_trans_meta" VALUES (88, 9999, 1, 0, 100, 1)')
        self.send()
        self.assertIn("Stored transaction upload excluding users without password: nobody", self.svc.log_text())
        self.assertEqual(self.stored(), {88: 0})
        self.assertEqual(len(self.sql('SELECT * FROM "stored_response_meta" WHERE "o_ttid" = ?', row)), 1)


if __name__ == "__main__":
    main()
