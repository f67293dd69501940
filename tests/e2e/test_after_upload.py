"""What the point of sale can do with its standins once the real upload has
sent them: a real ordanel, a real payment_server and the service's SQLite
file, with the terminal Q_TERMINAL names (terminals.py).  Sales stand in
because the server does not take them; o_standin=send uploads
them, and afterwards the local ids "O..." reach what the server made of
them (its ttid, its answer, a reversal, a field edit).  A tab closed while
the server could not be reached is uploaded as a standin sale, and a
settings change that arrives during an upload waits for it to end.
"""

import re
import unittest

import test_stored_trans
import test_tab
import test_upload
from harness import main, not_taken
from test_flows_quorvan import ask, ask_raw
from terminals import needs
from test_sale import HAVE_BINS

USER = test_upload.USER
# The server answers the close of the tab of this amount once that it did
# not take it: the tab stands in, and its upload (same amount) is answered.
TAB_OFFLINE = "8.25"
# The server answers the force close of the tab of this amount once that it
# did not take it: the tab stands in as the close's.
TAB_FORCED_OFFLINE = "8.26"
# An upload of this amount is held by the server while a change waits.
HELD = "6.66"
LOOPBACK = {"unauthenticated_allowlist": "127.0.0.1", "master_command_allowlist": "127.0.0.1"}


def money(text):
    """Cents of a "$1.23" figure; an absent figure counts as nought."""
    return int(round(float((text or "$0").lstrip("$").replace(",", "")) * 100))


class AfterUploadBed(test_tab.TabBed):
    @classmethod
    def rules(cls):
        return [not_taken("sale", match={"amount": TAB_OFFLINE}, times=1, name="tab offline"),
                not_taken("sale", match={"amount": TAB_FORCED_OFFLINE}, times=1, name="tab forced offline"),
                {"action": "*", "match": {"e_id": "*", "amount": HELD}, "delay_ms": 3000, "name": "held"},
                # A sale read on an encrypting terminal carries the
                # terminal's own e_id: its upload is told by "standin".
                {"action": "sale", "match": {"standin": "yes"}, "name": "upload"},
                not_taken("sale"),
                {"action": "*", "match": {"e_id": "*"}, "name": "upload"},
                not_taken("adjust"),
                # The second reversal is refused.
                {"action": "reversal", "after": 1, "name": "refused reversal",
                 "answer": {"code": "DENY", "msoft_code": "ACCT_TRANSNOTALLOWED", "phard_code": "DECLINE",
                            "verbiage": "Reversal refused"}}]

    @classmethod
    def sections(cls):
        s = super().sections()
        # Only o_standin=send uploads: the timer would race the checks.
        s["standin"] = dict(s["standin"], upload_interval="86400")
        s["deny_list"] = LOOPBACK
        return s

    # The upload's and the stored actions' own helpers.
    sql = test_upload.Upload.sql
    finished = test_upload.Upload.finished
    send = test_upload.Upload.send
    uploads = test_upload.Upload.uploads
    ask_stored = test_stored_trans.StoredTransactions.stored
    assertAnswer = test_stored_trans.StoredTransactions.assertAnswer

    def standin_sale(self, name, amount):
        term = self.swipe_terminal(name)
        a = ask(self.svc, dict({"o_action": "txnrequest", "action": "sale", "username": USER, "password": "pw",
                                "amount": amount, "o_flags": "delayresponse"}, **term.pairs()))
        self.assertEqual((a.get("o_errorcode"), a.get("verbiage"), a.get("o_standin")),
                         ("SUCCESS", "STANDIN AUTH", "yes"), a)
        return a["ttid"]

    def server_ttid(self, local):
        rows = self.sql('SELECT "ttid" FROM "stored_response_meta" WHERE "o_ttid" = ?', int(local[1:]))
        self.assertEqual(len(rows), 1, (local, rows))
        return str(rows[0][0])


@unittest.skipUnless(HAVE_BINS, "ordanel, payment_server or termsim is not built")
class AfterUpload(AfterUploadBed):
    def test_uploaded_standins_by_their_local_ids(self):
        totals = self.ask_stored(o_standin="totals")
        self.assertEqual(totals.get("o_errorcode"), "SUCCESS", totals)
        amounts = {"keep": "9.01", "refused": "9.02", "edit": "9.03"}
        local = {k: self.standin_sale("up_" + k, v) for k, v in amounts.items()}

        before = len(self.uploads())
        self.send()
        sent = self.uploads(before)
        self.assertEqual(sorted((e["action"], e["request"].get("amount")) for e in sent),
                         sorted(("sale", v) for v in amounts.values()), sent)
        server = {k: self.server_ttid(local[k]) for k in amounts}
        # What was stored is what the server gave out.
        self.assertEqual(sorted(server.values()), sorted(str(e["ttid"]) for e in sent))

        for k, amount in amounts.items():
            with self.subTest(getresp=k):
                a = self.ask_stored(o_standin="getresp", ttid=local[k], o_rcpt="plain")
                self.assertEqual((a.get("o_errorcode"), a.get("code"), a.get("ttid")),
                                 ("SUCCESS", "AUTH", server[k]), a)
                self.assertIn("$" + amount, a.get("o_rcpt_cust_money", ""), a)

        header, rows = test_stored_trans.table(ask_raw(self.svc, {"o_action": "standin", "o_standin": "activity",
                                                                  "username": USER, "password": "pw"}))
        self.assertEqual(header, test_stored_trans.ACTIVITY_HEADER)
        by_id = {r["o_ttid"]: r for r in rows}
        for k, amount in amounts.items():
            row = by_id[local[k]]
            self.assertEqual((row["ttid"], row["code"], row["amount"]), (server[k], "AUTH", amount), row)
            self.assertNotEqual(row["uploaded_timestamp"], "", row)
        after = self.ask_stored(o_standin="totals")
        self.assertEqual(int(after["uploaded_num_auth"]) - int(totals.get("uploaded_num_auth", "0")), 3, after)
        self.assertEqual(money(after["uploaded_amount_auth"]) - money(totals.get("uploaded_amount_auth")),
                         901 + 902 + 903, after)

        # A void by the local id reverses the server's transaction; only an
        # approved reversal takes the stored answer away.  Its card state is
        # the sale's: gone, or still charged by the server's ttid.
        for k, code, kept in (("keep", "AUTH", 0), ("refused", "DENY", 1)):
            with self.subTest(void=k):
                before = len(self.ps.requests("reversal"))
                mapped = self.svc.log_text().count("Ordanel ttid ")
                a = self.ask_stored(o_standin="void", ttid=local[k])
                self.assertEqual(a.get("code"), code, a)
                self.assertEqual(a.get("o_card_state"), "charged;" + server[k] if kept else "not charged;", a)
                reversals = self.ps.requests("reversal")[before:]
                self.assertEqual([r["request"].get("ttid") for r in reversals], [server[k]], reversals)
                self.assertTrue(self.svc.wait_log_count("Ordanel ttid ", mapped + 1))
                self.assertIn("Ordanel ttid %s mapped to ttid %s" % (local[k], server[k]), self.svc.log_text())
                self.assertEqual(self.sql('SELECT COUNT(*) FROM "stored_response_meta" WHERE "o_ttid" = ?',
                                          int(local[k][1:])), [(kept,)])

        before = len(self.ps.requests("admin"))
        self.ask_stored(o_standin="update", ttid=local["edit"], custref="C-42")
        edits = [r["request"] for r in self.ps.requests("admin")[before:]]
        self.assertEqual([(r.get("admin"), r.get("ttid"), r.get("custref")) for r in edits],
                         [("fieldedit", server["edit"], "C-42")], edits)

    @needs("prompts")
    def test_tab_that_stood_in_is_uploaded_as_a_standin_sale(self):
        ttid = self.opened(self.swipe_terminal("tab_open"))
        a = self.close_tab(self.closer("tab_close"), ttid, amount=TAB_OFFLINE)
        self.assertEqual((a.get("o_errorcode"), a.get("verbiage"), a.get("o_standin")),
                         ("SUCCESS", "STANDIN AUTH", "yes"), a)
        self.assertEqual(self.rows(ttid)[0], 1)

        before = len(self.uploads())
        self.send()
        sent = [e for e in self.uploads(before) if e["request"].get("amount") == TAB_OFFLINE]
        self.assertEqual(len(sent), 1, self.uploads(before))
        r = sent[0]["request"]
        self.assertEqual((sent[0]["action"], r.get("standin"), sent[0]["rule"]), ("sale", "yes", "upload"), sent)
        self.assertIsNone(self.rows(ttid))
        self.assertEqual(self.server_ttid(ttid), str(sent[0]["ttid"]))

    def test_forced_close_that_stood_in_is_one_request_on_every_money_line(self):
        # The tab is opened by one request and force-closed by another; the
        # standin is the close's: stored and uploaded under its o_id, as a sale.
        ttid = self.opened(self.swipe_terminal("tab_forced"), o_id="tab-open-26")
        a = self.force_close(ttid, amount=TAB_FORCED_OFFLINE, o_id="tab-close-26")
        self.assertEqual((a.get("o_errorcode"), a.get("o_standin")), ("SUCCESS", "yes"), a)
        before = len(self.uploads())
        self.send()
        sent = [e for e in self.uploads(before) if e["request"].get("amount") == TAB_FORCED_OFFLINE]
        self.assertEqual(len(sent), 1, self.uploads(before))
        server = str(sent[0]["ttid"])
        self.assertEqual(self.server_ttid(ttid), server)
        local = re.escape(ttid[:4]) + r"[0-9*]*" + re.escape(ttid[-4:])
        lines = [line for line in self.svc.money_log().splitlines() if re.search(local, line)]
        self.assertTrue(any(re.search(r"o_id tab-close-26: Stored locally as ttid %s \(sale, amount %s\)"
                                      % (local, re.escape(TAB_FORCED_OFFLINE)), line) for line in lines), lines)
        self.assertTrue(any(re.search(r"o_id tab-close-26: Stored transaction upload o_ttid \(%s\) mapped to ttid "
                                      r"\(%s\)" % (local, server), line) for line in lines), lines)
        self.assertFalse([line for line in lines if "tab-open-26" in line], lines)


@unittest.skipUnless(HAVE_BINS, "ordanel, payment_server or termsim is not built")
class ChangeDuringUpload(AfterUploadBed):
    @classmethod
    def sections(cls):
        # A settings change is a master command: unsigned only from this machine.
        return dict(super().sections(), ordanel={"localonly": "yes"})

    def test_change_is_answered_after_the_upload_ends(self):
        a = ask(self.svc, {"o_action": "passthrough", "username": USER, "password": "pw", "action": "adjust",
                           "amount": HELD, "zip": "60601"})
        self.assertEqual((a.get("o_errorcode"), a.get("o_standin")), ("SUCCESS", "yes"), a)
        log = self.svc.log_text()
        finished, sending = log.count("Stored transaction upload finished"), \
            log.count("Stored transaction uploading transaction")
        start = ask(self.svc, {"o_action": "standin", "o_standin": "send", "username": USER, "password": "pw"})
        self.assertAnswer(start, "SUCCESS", "Stored transaction upload initiated")
        # The upload has its row and waits on the server's held answer.
        self.assertTrue(self.svc.wait_log_count("Stored transaction uploading transaction", sending + 1),
                        self.svc.log_tail())

        answer = ask(self.svc, {"o_action": "modifyconfig", "standin/max_trans": "60"})
        self.assertAnswer(answer, "SUCCESS", "Configuration modified")
        # The change ran only once the server's held answer had been taken
        # in and the row mapped.
        self.assertTrue(self.svc.wait_log_count("Stored transaction upload finished", finished + 1, 60))
        log = self.svc.log_text()
        self.assertIn("Stored transaction upload o_ttid (", log, log[-3000:])
        mapped = log.rindex("Stored transaction upload o_ttid (")
        self.assertLess(mapped, log.rindex("Modify Configuration: Running ..."), log[-3000:])
        held = [e for e in self.uploads() if e["rule"] == "held"]
        self.assertEqual(len(held), 1, held)
        self.assertEqual(self.sql('SELECT COUNT(*) FROM "stored_trans_meta"'), [(0,)])
        with open(self.svc.ini) as f:
            self.assertRegex(f.read(), r"max_trans *= *60")


if __name__ == "__main__":
    main()
