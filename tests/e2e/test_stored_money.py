"""What the server holds of stored rows, end to end: a real ordanel, a real
payment_server (its request log and its --state file) and the service's
SQLite file and money log read after each step.

A standin whose upload went out and got no answer (the server dropped the
link after reading it, or the service was killed with the upload out) may be
charged at the server: the row keeps a mark in the file, across restarts, and
a void of it here is refused until an upload has settled it; the void then
reverses the ttid the server holds.
"""

import json
import os
import re
import shutil
import csv
import io
import signal
import tempfile
import threading
import time
import unittest

from harness import BIN, Ordanel, PS_BIN, PaymentServer, StandinBed, calls_of, main, not_taken
from test_flows_quorvan import ask_raw
import test_tab
from terminals import needs, skip_unless_fake
import test_sale
from test_cancel_status import Held
from test_flows_quorvan import ask
from test_cancel_status import until
from test_sale import HAVE_BINS as HAVE_TERMINAL_BINS

HAVE_BINS = os.path.exists(BIN) and os.path.exists(PS_BIN)
CREDS = StandinBed.creds
UNANSWERED = "o_upload_unanswered"


class StoredBed(StandinBed):
    """A service with standin on, a server that does not take adjusts (so a
    passthrough adjust stands in) and whose first upload answer is shaped by
    first_upload."""

    first_upload = None

    def setUp(self):
        rules = [dict(self.first_upload, action="*", match={"e_id": "*"}, times=1, name="first"),
                 {"action": "*", "match": {"e_id": "*"}, "name": "upload"},
                 not_taken("adjust")]
        self.start_bed("ordanel_stored_money_", rules,
                       {"max_trans": "10", "max_tran_amount": "50.00", "max_aggregate_amount": "500.00",
                        "upload_interval": "600"})

    # ---- what each side holds

    def row(self, ottid):
        """(last_send_ts, has the unanswered mark) of the stored row, or None."""
        n = int(ottid[1:])
        meta = self.sql('SELECT "last_send_ts" FROM "stored_trans_meta" WHERE "o_ttid" = ?', n)
        if not meta:
            return None
        mark = self.sql('SELECT COUNT(*) FROM "stored_trans" WHERE "o_ttid" = ? AND "key" = ?', n, UNANSWERED)
        return meta[0][0], mark[0][0] == 1

    def assert_money(self, ottid, before, after):
        """A money-log line naming ottid between the two texts (a long local
        id is logged with its middle digits masked, as a card number is)."""
        pattern = re.escape(before) + re.escape(ottid[:4]) + r"[0-9*]*" + re.escape(ottid[-4:]) + re.escape(after)
        # The logger writes behind the answer.
        until(lambda: re.search(pattern, self.money()), "money line " + pattern, 20)

    def money(self):
        return self.svc.money_log()

    # ---- requests

    def voids(self, ottid):
        """The two roads of a void by the local id."""
        return [self.svc.ask(dict(CREDS, o_action="standin", o_standin="void", ttid=ottid)),
                self.svc.ask(dict(CREDS, o_action="passthrough", action="void", ttid=ottid))]

    def assert_void_refused(self, ottid):
        for a in self.voids(ottid):
            self.assertEqual(a.get("o_errorcode"), "TRY_AGAIN", a)
            self.assertIn("no answer came: it may be charged there", a.get("verbiage", ""), a)
        self.assertIsNotNone(self.row(ottid), "a refused void removed the row")
        self.assertTrue(self.row(ottid)[1], "the row lost its mark")

    def settle_and_void(self, ottid, server_ttid=None):
        """An upload maps the row to the ttid the server answered it with
        (server_ttid when given); the void then reverses it there."""
        self.upload()
        answered = [e for e in self.ps.requests() if "e_id" in e["request"] and e["rule"] != "first"]
        self.assertEqual(len(answered), 1, answered)
        if server_ttid is None:
            server_ttid = answered[0]["ttid"]
        self.assertEqual(answered[0]["ttid"], server_ttid)
        self.assertIsNone(self.row(ottid))
        self.assertEqual(self.response_ttid(ottid), server_ttid)
        self.assert_money(ottid, "Stored transaction upload o_ttid (", ") mapped to ttid (%s)" % server_ttid)
        a = self.svc.ask(dict(CREDS, o_action="standin", o_standin="void", ttid=ottid))
        self.assertEqual((a.get("o_errorcode"), a.get("code")), ("SUCCESS", "AUTH"), a)
        reversals = [e for e in self.ps.requests() if e["action"] in ("reversal", "void")]
        self.assertEqual([e["request"].get("ttid") for e in reversals], [server_ttid])
        self.assertIn(server_ttid, self.ps_state()["reversed"])
        self.assertIsNone(self.response_ttid(ottid), "the voided ttid's response is kept")


@unittest.skipUnless(HAVE_BINS, "ordanel or payment_server is not built")
class UploadLinkLost(StoredBed, unittest.TestCase):
    # The server reads the upload and closes the link without an answer.
    first_upload = {"behaviour": "drop"}

    def test_void_waits_for_the_upload_that_settles_it(self):
        ottid = self.standin()
        self.upload()
        self.assertEqual([e["rule"] for e in self.ps.requests() if "e_id" in e["request"]], ["first"])
        self.assert_void_refused(ottid)
        self.assertEqual(self.row(ottid), (0, True), "unlocked at once, marked unanswered")
        self.assert_money(ottid, "Stored transaction ", " went to the Payment Server and got no answer")
        self.assert_money(ottid, "Stored transaction ", " was sent to the Payment Server and no answer came")

        # The mark is in the file: a restart keeps it.
        self.svc.stop()
        self.svc = Ordanel(dir=self.svc.dir, sections=self.sections)
        self.assert_void_refused(ottid)

        # The next upload is answered: that ttid is what the void undoes.
        self.settle_and_void(ottid)


@unittest.skipUnless(HAVE_BINS, "ordanel or payment_server is not built")
class UploadOutAtKill(StoredBed, unittest.TestCase):
    # The server takes the upload at once and answers long after.
    first_upload = {"delay_ms": 100000}

    def test_kill_with_the_upload_out(self):
        ottid = self.standin()
        self.svc.ask(dict(CREDS, o_action="standin", o_standin="send"))
        deadline = time.time() + 30
        while time.time() < deadline and not self.ps_state().get("accepted"):
            time.sleep(0.01)
        accepted = list(self.ps_state()["accepted"].values())
        self.assertEqual(len(accepted), 1, "the server never took the upload")
        self.svc.proc.send_signal(signal.SIGKILL)
        self.svc.proc.wait()

        # After the restart the row's lock ages out; the server holds it.
        self.svc = Ordanel(dir=self.svc.dir, sections=self.sections)
        self.sql('UPDATE "stored_trans_meta" SET "last_send_ts" = "last_send_ts" - 601')
        self.assert_void_refused(ottid)

        # The upload is sent again: DUPL names the ttid the server holds.
        self.settle_and_void(ottid, accepted[0])
        dupl = [e for e in self.ps.requests() if "e_id" in e["request"] and e["rule"] == "duplicate"]
        self.assertEqual(len(dupl), 1, dupl)


@unittest.skipUnless(HAVE_BINS, "ordanel or payment_server is not built")
class StoredBeforeKill(StoredBed, unittest.TestCase):
    first_upload = {}

    def listed(self, **filters):
        rows = list(csv.reader(io.StringIO(ask_raw(self.svc, dict(CREDS, o_action="standin", o_standin="list",
                                                                   **filters)).decode())))
        return [dict(zip(rows[0], r)) for r in rows[1:]]

    def test_point_of_sale_finds_what_it_sent(self):
        other = self.standin()
        # The service stores the standin and is killed as it does: the point
        # of sale may never see the answer.
        def sale():
            try:
                self.svc.ask(dict(CREDS, o_action="passthrough", action="adjust", amount="22.22", o_id="pos-77",
                                  ordernum="A-77"))
            except OSError:
                pass  # the answer, if any, is not what the point of sale relies on here
        asked = threading.Thread(target=sale)
        asked.start()
        # Killed as soon as the row is committed in the file.
        until(lambda: self.sql('SELECT COUNT(*) FROM "stored_trans_meta"')[0][0] == 2, "the second standin stored",
              30)
        self.svc.proc.send_signal(signal.SIGKILL)
        self.svc.proc.wait()
        asked.join()
        self.svc = Ordanel(dir=self.svc.dir, sections=self.sections)

        ids = {str(r[0]) for r in self.sql('SELECT "o_ttid" FROM "stored_trans_meta"')}
        self.assertEqual(len(ids), 2)
        by_o_id = self.listed(orig_o_id="pos-77")
        by_ordernum = self.listed(ordernum="A-77")
        self.assertEqual(len(by_o_id), 1, by_o_id)
        self.assertEqual([r["ttid"] for r in by_ordernum], [by_o_id[0]["ttid"]])
        ottid = by_o_id[0]["ttid"]
        self.assertNotEqual(ottid, other)
        self.assertEqual(ids, {ottid[1:], other[1:]})
        self.assertEqual(self.listed(orig_o_id="pos-78"), [])

        # Found, it is voided here before it reaches the server: the upload
        # sends only the other one.
        a = self.svc.ask(dict(CREDS, o_action="standin", o_standin="void", ttid=ottid))
        self.assertEqual((a.get("o_errorcode"), a.get("verbiage")), ("SUCCESS", "Success: Transaction voided"), a)
        self.upload()
        self.assertEqual(len(self.ps_state()["accepted"]), 1)
        self.assertIsNotNone(self.response_ttid(other))
        self.assertIsNone(self.response_ttid(ottid))


TABLE_ANSWER = "31.00"
EMPTY_ANSWER = "31.01"


@unittest.skipUnless(HAVE_TERMINAL_BINS, "ordanel, payment_server or termsim is not built")
class ForceCloseUnreadable(test_tab.TabBed):
    """A force close the server answers with a table, or with an empty
    frame: nothing says whether the card was charged."""

    @classmethod
    def rules(cls):
        return [{"action": "sale", "match": {"amount": TABLE_ANSWER}, "table": "ttid,code\r\n100077,AUTH\r\n",
                 "name": "table"},
                {"action": "sale", "match": {"amount": EMPTY_ANSWER}, "replace": True, "answer": {},
                 "name": "empty"}] + super().rules()

    def money(self):
        return self.svc.money_log()

    @needs("prompts")
    def test_unreadable_answer_keeps_the_tab(self):
        for amount, outcome in ((TABLE_ANSWER, "table"), (EMPTY_ANSWER, "answer")):
            with self.subTest(amount=amount):
                ttid = self.opened(self.swipe_terminal("unreadable_%s" % amount))
                sent = len(self.sales())
                a = self.force_close(ttid, amount=amount)
                self.assertEqual((a.get("o_errorcode"), a.get("verbiage")),
                                 ("QUORVAN_DATA_MISMATCH", "Key value response not received"), a)
                for key in ("auth", "authamount", "o_standin"):
                    self.assertNotIn(key, a)
                self.assertNotEqual(a.get("code"), "AUTH", a)
                # The tab stays a tab, with the close's amount: closed again, the
                # server's duplicate check meets the same sale.
                row = self.rows(ttid)
                self.assertIsNotNone(row, "the tab was removed")
                self.assertEqual((row[0], row[1].get("amount")), (2, amount))
                self.assertEqual([(r["rule"], r["outcome"]) for r in self.sales()[sent:]],
                                 [("table" if outcome == "table" else "empty", outcome)])
                line = (r"Outcome unknown: the sale request \(amount %s\) went to the Payment Server and its answer "
                        r"could not be read" % re.escape(amount))
                until(lambda: re.search(line, self.money()), "money line " + line, 20)


HELD = "31.00"        # a close's sale the server answers HELD_MS late: time to cancel it there
HELD_MS = 4000        # a cancel's own password check takes most of a second, longer under load
SIGNED = "26.00"      # above the no-signature limit
REFUSER = "stuck2"    # a user whose reversals and voids the server refuses


@unittest.skipUnless(HAVE_TERMINAL_BINS, "ordanel, payment_server or termsim is not built")
class TabCloseUndone(test_tab.TabBed):
    """A tab close the server approved, then undone or not: cancelled while
    at the server, or the customer refused to sign."""

    @classmethod
    def rules(cls):
        return [{"action": "sale", "match": {"amount": HELD}, "delay_ms": HELD_MS, "name": "held"}] + [
            {"action": action, "match": {"username": REFUSER}, "replace": True, "answer": test_tab.REFUSED}
            for action in ("reversal", "void")] + super().rules()

    def money(self):
        return self.svc.money_log()

    def money_line(self, ottid, text):
        pattern = re.escape("Tab " + ottid[:4]) + r"[0-9*]*" + re.escape(ottid[-4:] + text)
        try:
            until(lambda: re.search(pattern, self.money()), "money line " + pattern, 20)
        except AssertionError as e:
            raise AssertionError("%s\nmoney.log:\n%s\nlog:\n%s" % (e, self.money()[-3000:],
                                                                   self.svc.log_tail(80))) from None

    def undos(self, ttid):
        return [(r["action"], r.get("code")) for r in self.ps.requests()
                if r["action"] in ("reversal", "void") and r["request"].get("ttid") == ttid]

    def cancel_at_server(self, ottid, user, name, how="terminal", amount=HELD):
        """A close (on the terminal or by force) cancelled while its sale is at the server."""
        sales = len(self.sales())
        pairs = {"o_action": "tab", "o_tab": "close" if how == "terminal" else "force_close", "username": user,
                 "password": "pw", "ttid": ottid, "amount": amount, "o_id": name}
        if how == "terminal":
            pairs.update(self.closer(name).pairs(), o_flags="delayresponse")
        held = Held(self.svc, pairs, timeout=90)
        held.start()
        until(lambda: len(self.sales()) > sales, "the close's sale at the server", 30)
        c = ask(self.svc, {"o_action": "cancel", "o_id": name, "username": user, "password": "pw"})
        self.assertEqual(c.get("o_errorcode"), "SUCCESS", c)
        held.join(90)
        self.assertIsNotNone(held.answer, "the close was answered")
        until(lambda: self.sales()[sales].get("ttid"), "the server's answer", 30)
        return held.answer, self.sales()[sales]

    @needs("prompts")
    def test_close_again_after_a_reversed_close_is_a_new_sale(self):
        # how the cancelled close went, how the tab is closed again
        for first, how in (("terminal", "terminal"), ("terminal", "force"), ("force", "force")):
            with self.subTest(first=first, how=how):
                ottid = self.opened(self.swipe_terminal("rc_open_%s_%s" % (first, how)))
                a, sale = self.cancel_at_server(ottid, "clerk", "rc_close_%s_%s" % (first, how), first)
                self.assertEqual((a.get("o_errorcode"), a.get("code"), a.get("o_flowflags")),
                                 ("CANCELED", "DENY", "REVERSED"), a)
                self.assertNotIn("auth", a)
                self.assertEqual(self.undos(sale["ttid"]), [("reversal", "AUTH")])
                self.assertEqual(self.rows(ottid)[0], 2, "the tab is kept")

                sales = len(self.sales())
                if how == "terminal":
                    b = self.close_tab(self.closer("rc_again_%s_%s" % (first, how)), ottid, amount=HELD)
                else:
                    b = self.force_close(ottid, amount=HELD)
                again = self.sales()[sales:]
                self.assertEqual([(r["rule"], r.get("code")) for r in again], [("held", "AUTH")], again)
                self.assertNotEqual(again[0]["ttid"], sale["ttid"])
                self.assertNotEqual(again[0]["request"]["e_id"], sale["request"]["e_id"])
                self.assertEqual((b.get("o_errorcode"), b.get("code"), b.get("ttid")),
                                 ("SUCCESS", "AUTH", again[0]["ttid"]), b)
                self.assertIsNone(self.rows(ottid), "the closed tab is removed")
                self.money_line(ottid, " kept open: its close's approval was reversed")

    @needs("prompts")
    def test_close_whose_reversal_is_refused_is_recorded_charged(self):
        for how in ("terminal", "force"):
            with self.subTest(how=how):
                self.refused_close(how)

    def refused_close(self, how):
        ottid = self.opened(self.swipe_terminal("rf_open_" + how), user=REFUSER)
        a, sale = self.cancel_at_server(ottid, REFUSER, "rf_close_" + how, how)
        self.assertEqual((a.get("o_errorcode"), a.get("ttid")), ("CANCELED", sale["ttid"]), a)
        self.assertIn("auth", a)
        self.assertIn("NOT reversed", a.get("verbiage", ""), a)
        self.assertEqual(self.undos(sale["ttid"]), [("reversal", "DENY"), ("void", "DENY")])
        # Closed and charged as that ttid: no tab left, the close kept as its stored response.
        self.assertIsNone(self.rows(ottid), "the charged tab is still open")
        r = ask(self.svc, {"o_action": "standin", "o_standin": "getresp", "o_ttid": ottid, "username": REFUSER,
                           "password": "pw"})
        self.assertEqual((r.get("o_errorcode"), r.get("code"), r.get("ttid")), ("SUCCESS", "AUTH", sale["ttid"]), r)
        self.money_line(ottid, " closed: charged as ttid '%s'" % sale["ttid"])
        # Closing it again charges nothing.
        sales = len(self.sales())
        b = self.force_close(ottid, user=REFUSER, amount=HELD)
        self.assertEqual(b.get("verbiage"), "ttid not found for user", b)
        self.assertEqual(self.sales()[sales:], [])

    @needs("prompts")
    @skip_unless_fake("scripts the customer's refusal to sign")
    def test_refused_signature_whose_reversal_is_taken_keeps_the_tab(self):
        ottid = self.opened(self.swipe_terminal("sg_open"))
        term = self.closer("sg_close", caps=test_sale.ASKING | test_tab.SIGNATURE,
                           QD_dev_signature=[{"result": "CANCEL"}])
        sales = len(self.sales())
        a = self.close_tab(term, ottid, amount=SIGNED)
        sale = self.sales()[sales:]
        self.assertEqual([r.get("code") for r in sale], ["AUTH"], sale)
        self.assertEqual((a.get("o_errorcode"), a.get("code"), a.get("verbiage"), a.get("o_flowflags")),
                         ("CANCELED", "DENY", "DECLINE", "REVERSED"), a)
        self.assertEqual(self.undos(sale[0]["ttid"]), [("reversal", "AUTH")])
        self.assertEqual(self.rows(ottid)[0], 2, "the tab is kept")
        self.assertNotIn("o_standin", a)
        self.money_line(ottid, " kept open: its close's approval was reversed")
        # Closed again, it is a new sale.
        b = self.force_close(ottid, amount=SIGNED)
        self.assertEqual((b.get("o_errorcode"), b.get("code")), ("SUCCESS", "AUTH"), b)
        self.assertNotEqual(b.get("ttid"), sale[0]["ttid"])
        self.assertIsNone(self.rows(ottid))


@unittest.skipUnless(HAVE_BINS, "ordanel or payment_server is not built")
class StandalonePartialStands(unittest.TestCase):
    """A stand-alone partial approval the customer refuses: the terminal
    shows what stands after the reversal: declined once it is taken, the
    partial amount when it is refused, and not completed (neither charged
    nor declined) when it goes unanswered."""

    def setUp(self):
        import test_standalone as sa
        from test_shutdown import serve_local
        self.sa = sa
        self.dir = tempfile.mkdtemp(prefix="ordanel_sa_partial_")
        self.scripts = os.path.join(self.dir, "terminals")
        os.mkdir(self.scripts)
        # The server refuses every reversal and void of "stuck", and leaves
        # "mute"'s unanswered (its link dropped).
        rules = [{"action": a, "match": {"username": "stuck"}, "replace": True, "answer": test_tab.REFUSED}
                 for a in ("reversal", "void")] + [
            {"action": a, "match": {"username": "mute"}, "behaviour": "drop"} for a in ("reversal", "void")]
        self.ps = PaymentServer(self.dir, {"rules": rules}, log=True)
        self.svc = serve_local(self.dir, self.scripts, self.ps.port,
                               deny_list={"master_command_allowlist": "127.0.0.1"})

    def tearDown(self):
        self.svc.close(remove=False)
        self.ps.stop()
        shutil.rmtree(self.dir, ignore_errors=True)

    def run_partial(self, user):
        sa = self.sa
        name = "sp_" + user
        with open(os.path.join(self.scripts, name + ".json"), "w") as f:
            json.dump({"serial": "SN-" + name, "capabilities": str(sa.TILL),
                       "QD_dev_select_from_list": [sa.pick(0), sa.GONE], "QD_dev_input": [sa.amount(510)],
                       "QD_dev_payment_start": [sa.SWIPE], "QD_dev_confirm": [{"data": {"confirmed": "no"}}]}, f)
        a = ask(self.svc, {"o_action": "standalone", "o_device": "HID:" + name, "o_devicetype": "fake",
                           "username": user, "password": "pw"})
        self.assertEqual(a.get("o_errorcode"), "SUCCESS", a)
        self.assertTrue(self.svc.wait_log("Marking device 'HID:%s:fake' NOT in use" % name, 60), self.svc.log_tail())
        calls = calls_of(os.path.join(self.scripts, name + ".calls.jsonl"))
        asked = [c["args"].get("text") for c in calls if c["op"] == "QD_dev_confirm"]
        self.assertIn("ACCEPT PARTIAL AMOUNT? 5.00", asked)
        after = calls[[c["op"] for c in calls].index("QD_dev_confirm") + 1:]
        # The round's own screens: up to the menu of the next round.
        ops = [c["op"] for c in after]
        self.session_approvals = [c for c in after if c["op"] == "QD_dev_display_approval"]
        after = after[:ops.index("QD_dev_select_list")] if "QD_dev_select_list" in ops else after
        shown = [c["args"].get("text") for c in after if c["op"] == "QD_dev_display_string"]
        approvals = [c for c in after if c["op"] == "QD_dev_display_approval"]
        undos = [(r["action"], r.get("outcome"), r.get("code")) for r in self.ps.requests()
                 if r["action"] in ("reversal", "void")]
        return shown, approvals, undos

    def test_terminal_shows_what_stands(self):
        # user, what the server did with the undo, what the terminal shows after the refusal
        cases = [("clerk", [("reversal", "answer", "AUTH")], "DECLINED"),
                 ("stuck", [("reversal", "answer", "DENY"), ("void", "answer", "DENY")], "PARTIALLY APPROVED 5.00"),
                 ("mute", [("reversal", "drop", None)], "TRANSACTION NOT COMPLETED")]
        for user, undone, text in cases:
            with self.subTest(user=user):
                before = len([r for r in self.ps.requests() if r["action"] in ("reversal", "void")])
                shown, approvals, undos = self.run_partial(user)
                self.assertEqual(undos[before:], undone)
                self.assertIn(text, shown, (shown, approvals))
                if text == "TRANSACTION NOT COMPLETED":
                    # Unknown: neither the approval nor the amount that may stand.
                    self.assertEqual(([t for t in shown if "APPROVED" in (t or "")], approvals), ([], []), shown)
                    # Nor at the end of the session, which shows the last sale again.
                    self.assertEqual(self.session_approvals, [])


if __name__ == "__main__":
    main()
