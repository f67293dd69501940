"""Money steps chosen by what the money record says, end to end: a real
ordanel, a real payment_server (its request log), the terminal Q_TERMINAL
names (the scripted fake one where a MAC must fail), the service's SQLite
file and its money log.

- A tab close whose approval the terminal's MAC check refuses, and whose
  reversal the server answers with a table: whether the approval stands is
  unknown.  The close is recorded charged (the tab goes, its close kept to
  void by), never "approved ... the approval stands".
- A force close the server answers DUPL with the ttid it holds, cancelled
  while at the server: the charge is undone, as any approval a cancel
  catches.
- A sale the server approves with code SUCCESS is an approval for the
  terminal too: its MAC is checked, and one the terminal refuses is undone.
- An upload answered DUPL naming no ttid: the money log says the server holds
  it under a ttid it does not name, for a person to settle, not that it was
  mapped to a ttid "N/A".
"""

import os
import re
import tempfile
import unittest

import test_money_record
import test_sale
import test_stored_money
import test_tab
from harness import main, not_taken, standin_key
from terminals import skip_unless_fake, without_terminal
from test_cancel_status import until
from test_money_roads import UNREADABLE_TABLE
from test_sale import HAVE_BINS

BAD_MAC = [{"result": "DEVICE_ERROR", "error": "MAC mismatch"}]
# A user whose Visa cards are MACed and whose reversals and voids the server
# answers with a table.
MACTABLER = "mactabler"
# A user whose force closes the server answers DUPL (naming the ttid it
# holds), late enough to cancel them there.
DUPER = "duper"
# A sale the server approves with code SUCCESS.
SUCCESS_SALE = "6.21"


@unittest.skipUnless(HAVE_BINS, "ordanel, payment_server or termsim is not built")
class AskTheRecord(test_money_record.TabBed):

    @classmethod
    def scenario(cls):
        s = super().scenario()
        s["merchants"][MACTABLER] = dict(s["merchants"]["macclerk"])
        s["merchants"][DUPER] = dict(s["merchants"]["clerk"])
        return s

    @classmethod
    def rules(cls):
        return [{"action": action, "match": {"username": MACTABLER}, "table": UNREADABLE_TABLE}
                for action in ("reversal", "void")] + [
            {"action": "sale", "match": {"username": DUPER, "amount": "31.50"}, "delay_ms": test_stored_money.HELD_MS,
             "answer": {"code": "DUPL", "msoft_code": "INT_SUCCESS", "verbiage": "Duplicate transaction"}},
            {"action": "sale", "match": {"amount": SUCCESS_SALE}, "answer": {"code": "SUCCESS"}},
        ] + super().rules()

    def stored_close(self, ottid):
        """The ttid a tab's close is recorded by, or None."""
        rows = self.svc.sql('SELECT "ttid" FROM "stored_response_meta" WHERE "o_ttid" = ?', int(ottid[1:]))
        return str(rows[0][0]) if rows else None

    @skip_unless_fake("scripts a MAC the terminal refuses")
    def test_a_close_whose_undo_is_unknown_after_a_mac_failure_is_recorded_charged(self):
        ottid = self.opened(self.swipe_terminal("mu_open", test_tab.MACING), user=MACTABLER)
        before = len(self.sales())
        term = self.closer("mu_close", capabilities=str(test_tab.MACING), QD_dev_mac_verify=BAD_MAC)
        a = self.close_tab(term, ottid, user=MACTABLER, amount="6.13")
        (sale,) = self.sales()[before:]
        ttid = str(sale["ttid"])
        self.assertEqual([c["result"] for c in term.calls("QD_dev_mac_verify")], ["DEVICE_ERROR"], term.tail())
        self.assertEqual(self.undos(ttid), [("reversal", None)])
        self.assertEqual((a.get("o_errorcode"), a.get("ttid"), bool(a.get("auth")), a.get("o_flowflags")),
                         ("QUORVAN_DATA_MISMATCH", ttid, True, None), (a, self.svc.log_tail(30)))
        self.assertIn(test_money_record.UNSURE, a.get("verbiage", ""), a)
        # Recorded charged, its close kept to void by: never said to stand,
        # never converted nor kept for a close that would charge it again.
        self.money_line(ottid, " closed: charged as ttid '%s' unless its reversal" % ttid)
        self.assertNotIn("approved as ttid '%s'" % ttid, self.money())
        self.assertIsNone(self.rows(ottid), "the tab is still open")
        self.assertEqual(self.stored_close(ottid), ttid)

    def test_a_cancelled_force_close_answered_duplicate_is_undone(self):
        ottid = self.opened(self.swipe_terminal("fd_open"), user=DUPER)
        a, sale = self.cancel_at_server(ottid, DUPER, "fd_close", "force", amount="31.50")
        self.assertEqual(sale.get("code"), "DUPL", sale)
        ttid = str(sale["ttid"])
        # The charge the server holds is undone, and the answer says so.
        self.assertEqual(self.undos(ttid), [("reversal", "AUTH")])
        self.assertEqual((a.get("o_errorcode"), a.get("code"), a.get("o_flowflags")),
                         ("CANCELED", "DENY", "REVERSED"), (a, self.svc.log_tail(30)))
        self.assertNotIn("auth", a, a)
        self.assertEqual(self.rows(ottid)[0], 2, "the tab is kept")
        self.money_line(ottid, " kept open: its close's approval was reversed")

    @skip_unless_fake("scripts a MAC the terminal refuses")
    def test_a_success_answer_is_an_approval_whose_mac_is_checked(self):
        term = self.swipe_terminal("ok_sale", test_tab.MACING, QD_dev_mac_verify=BAD_MAC)
        before = len(self.sales())
        a = self.pay(term, SUCCESS_SALE, username="macclerk", o_rcpt=None)
        (sale,) = self.sales()[before:]
        self.assertEqual(sale.get("code"), "SUCCESS", sale)
        ttid = str(sale["ttid"])
        self.assertEqual([c["result"] for c in term.calls("QD_dev_mac_verify")], ["DEVICE_ERROR"], term.tail())
        self.assertEqual(self.undos(ttid), [("reversal", "AUTH")])
        self.assertEqual((a.get("o_errorcode"), a.get("o_flowflags")), ("MAC_FAILURE", "REVERSED"), a)
        for key in ("auth", "ttid"):
            self.assertNotIn(key, a, a)


UPLOAD = {"e_id": "*"}


@unittest.skipUnless(HAVE_BINS, "ordanel, payment_server or termsim is not built")
class UploadDuplicateUnnamed(test_sale.SaleBed):
    """An adjust the server does not take stands in; its upload is answered
    DUPL with no ttid."""

    @classmethod
    def scenario(cls):
        pem = standin_key(os.path.join(cls.dir, "standin.pem"))
        return {"merchants": {"clerk": {"standin_key": pem}}, "rules": [
            {"match": dict(UPLOAD, amount="7.07"), "replace": True,
             "answer": {"code": "DUPL", "msoft_code": "INT_SUCCESS", "verbiage": "Duplicate transaction"}},
            not_taken("adjust")]}

    @classmethod
    def standin(cls):
        return {"enabled": "yes", "max_trans": "50", "max_tran_amount": "50.00",
                "max_aggregate_amount": "900.00", "max_offline_time": "3"}

    @without_terminal
    def test_a_duplicate_naming_no_ttid_is_left_to_a_person(self):
        a = self.svc.ask({"o_action": "passthrough", "username": "clerk", "password": "pw", "action": "adjust",
                          "amount": "7.07", "zip": "60601", "o_id": "dup-unnamed"})
        self.assertEqual((a.get("o_errorcode"), a.get("o_standin")), ("SUCCESS", "yes"), a)
        local = int(a["ttid"][1:])
        before = self.svc.log_text().count("Stored transaction upload finished")
        s = self.svc.ask({"o_action": "standin", "o_standin": "send", "username": "clerk", "password": "pw"})
        self.assertEqual(s.get("o_errorcode"), "SUCCESS", s)
        self.assertTrue(self.svc.wait_log_count("Stored transaction upload finished", before + 1, 60),
                        self.svc.log_tail())
        (upload,) = [e for e in self.ps.requests() if "e_id" in e["request"]]
        self.assertEqual((upload.get("code"), upload.get("ttid")), ("DUPL", None), upload)
        # The upload's own rule: DUPL is final, the row moves to the answered ones.
        self.assertEqual(self.svc.sql('SELECT "o_ttid" FROM "stored_trans_meta"'), [])
        pattern = r"o_id dup-unnamed: Stored transaction upload o_ttid \(O[0-9*]*%s\) answered DUPL naming no " \
                  r"ttid \(Duplicate transaction\): the Payment Server says it already holds this transaction but " \
                  r"not under which ttid" % str(local)[-4:]
        until(lambda: re.search(pattern, self.svc.money_log()), "money line %s in %s" % (
            pattern, self.svc.money_log()[-1500:]), 20)
        lines = [line for line in self.svc.money_log().splitlines() if "o_id dup-unnamed:" in line]
        self.assertFalse([line for line in lines if "mapped to ttid" in line or "declined" in line], lines)
        # Nothing here to void it by: a void by its local id is refused and
        # nothing goes to the server.
        sent = len(self.ps.requests())
        for req in ({"o_action": "standin", "o_standin": "void"}, {"o_action": "passthrough", "action": "void"}):
            v = self.svc.ask(dict(req, username="clerk", password="pw", ttid="O%d" % local))
            self.assertEqual((v.get("o_errorcode"), v.get("code")), ("INVALID_PARAM", "DENY"), v)
        self.assertEqual([e["action"] for e in self.ps.requests()[sent:] if e["action"] in ("void", "reversal")], [])


if __name__ == "__main__":
    main()
