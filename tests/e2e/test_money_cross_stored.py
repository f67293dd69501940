"""The cross test of test_money_cross.py, for the requests that send to the
payment server on behalf of a stored row or a tab: a stored void and a
stored update (o_action=standin of an uploaded standin, sent as a
passthrough by the server's ttid), a tab's close on a terminal, and a tab's
void after a close of it went out.  Each is crossed with every answer class
of test_money_cross.py (its table, rules, classifiers and Cross), and every
voice (the answer and its o_card_state, the receipt, the terminal's last
screen, the money line, and where a row is stored its listing, getresp and
totals) is held to the server's own record.

A stored row's voices speak of the row after the request: a void the server
took leaves it not charged (voided there), one it refused leaves it charged,
one it answered without saying what it did leaves it unknown, settled at
the server by its ttid.  An update changes no charge: taken or refused, the
row stays charged; unanswered, it is unknown (the amount may have changed).
"""

import csv
import io
import re
import time
import unittest

import test_money_cross as cross
import test_money_record
import test_money_voices as voices
import test_sale
import test_standin_unknown
from harness import FS, MONEY_FAULT, frame_values, main, not_taken
from test_flows_quorvan import ask, ask_raw, exchange
from test_money_cross import ANSWERS, CLASSES, CLOSED, HELD, WAIT, Cross, amount, rule, server_class, server_undone
from test_money_roads import StandinMoneyBed
from test_money_voices import CHARGED, NOT_CHARGED, UNKNOWN, receipt_class

# A stored row after its void answered so.  A DUPL naming a ttid says the
# server holds a request like this reversal, not that this one took: the
# row is unknown, settled by its ttid.  One answered after the service gave
# up is unknown here, though the server took it.
VOIDED = {"approved": NOT_CHARGED, "SUCCESS": NOT_CHARGED, "DUPL naming a ttid": UNKNOWN,
          "DUPL naming none": UNKNOWN, "not taken": CHARGED, "declined": CHARGED, "a table": UNKNOWN,
          "no code": UNKNOWN, "dropped": UNKNOWN, "never answered": UNKNOWN, "answered late": UNKNOWN}
# ... after its update: one taken leaves it charged as updated.
UPDATED = dict(VOIDED, approved=CHARGED, SUCCESS=CHARGED)
# What the server's log holds of the row: its reversal's answer read as an
# undo (one answered late is the server's all the same); an update undoes
# nothing.
SERVER_VOIDED = dict(cross.HELD_UNDONE)
SERVER_UPDATED = {cls: CHARGED for cls in CLASSES}
# The kinds: o_standin, the action the server gets, the users' prefix, the
# row's card after it, the server's record of it.
STORED = {"void": ("reversal", "sv", VOIDED, SERVER_VOIDED),
          "update": ("admin", "su", UPDATED, SERVER_UPDATED)}


def user_of(prefix, cls):
    return "%s%d" % (prefix, ANSWERS[cls][0])


def table_of(svc, pairs):
    """A comma-separated listing the service answers, as {first column: row}."""
    rows = list(csv.reader(io.StringIO(ask_raw(svc, pairs).decode())))
    return {r[0]: dict(zip(rows[0], r)) for r in rows[1:]} if rows else {}


def totals_class(t):
    """Where the stored totals count a row: charged, not charged, unknown,
    or None when nowhere."""
    for key, card in (("uploaded_num_auth", CHARGED), ("uploaded_num_deny", NOT_CHARGED),
                      ("uploaded_num_unknown", UNKNOWN)):
        if t.get(key, "0") != "0":
            return card
    return None


def stored_line_class(line):
    """What a stored row's last money line says of it: test_money_voices's
    reading, and the lines of a void or update the server refused (the
    approval stands) or took (an update leaves the charge, as updated)."""
    card = voices.stored_line_class(line)
    if card is None and re.search(r"the approval stands, charged as|charged as updated", line):
        return CHARGED
    return card


@unittest.skipUnless(test_sale.HAVE_BINS, "ordanel or payment_server is not built")
class StoredCross(Cross, StandinMoneyBed):
    """Standins (passthrough adjusts the server does not take) uploaded and
    approved, one user each, then voided or updated, the server answering
    that user's reversal or field edit as the class says."""

    kind = "fake"

    @classmethod
    def rules(cls):
        out = [rule(c, "reversal", {"username": user_of("sv", c)}, "passthrough") for c in CLASSES]
        out += [rule(c, "admin", {"username": user_of("su", c), "admin": "fieldedit"}, "passthrough")
                for c in CLASSES]
        return [r for r in out if r] + [{"action": "*", "match": {"e_id": "*"}, "name": "upload"},
                                        not_taken("adjust")]

    @classmethod
    def merchants(cls):
        (key,) = test_standin_unknown.merchant(cls.dir).values()
        return {user_of(p, c): key for c in CLASSES for p in ("sv", "su")}

    def uploaded(self, user, amt):
        """A standin of user uploaded and approved: (its local id, the
        server's ttid)."""
        a = ask(self.svc, {"o_action": "passthrough", "action": "adjust", "amount": amt, "username": user,
                           "password": "pw", "o_id": "x-st-" + user})
        test_standin_unknown.assert_standin(self, a)
        done = self.svc.log_text().count("Stored transaction upload finished")
        sent = ask(self.svc, {"o_action": "standin", "o_standin": "send", "username": user, "password": "pw"})
        self.assertEqual(sent.get("o_errorcode"), "SUCCESS", sent)
        self.assertTrue(self.svc.wait_log_count("Stored transaction upload finished", done + 1, 60),
                        self.svc.log_tail())
        ups = [e for e in self.ps.requests() if e["request"].get("e_id") and e["request"].get("username") == user]
        self.assertEqual([e.get("code") for e in ups], ["AUTH"], ups)
        return a["ttid"], str(ups[0]["ttid"])

    def test_a_stored_update(self):
        self.cross_stored("update")

    def test_a_stored_void(self):
        self.cross_stored("void")

    def cross_stored(self, what):
        action, prefix, card_after, server_after = STORED[what]
        rows = {cls: self.uploaded(user_of(prefix, cls), amount(7, cls)) for cls in CLASSES}

        def cell(cls):
            user, (ottid, ttid) = user_of(prefix, cls), rows[cls]
            name = "x-%s-%d" % (what, ANSWERS[cls][0])
            pairs = {"o_action": "standin", "o_standin": what, "ttid": ottid, "username": user, "password": "pw",
                     "o_id": name, "o_rcpt": "plain", "timeout": cross.TIMEOUT}
            if what == "update":
                pairs["comments"] = "changed"
            frame = exchange(self.svc, pairs, timeout=WAIT)
            a = frame_values(frame)
            card = card_after[cls]
            sent = [e for e in self.ps.requests(action) if e["request"].get("ttid") == ttid]
            said, want = {}, {}
            if sent and what == "void":
                said["server"] = server_undone(sent)
            elif sent:
                said["server"] = CHARGED
            want["server"] = server_after[cls]
            if a:
                # Every key/value answer says what the row's card is.
                said["o_card_state"] = a.get("o_card_state", "").split(";")[0] or None
                said["o_card_state names"] = a.get("o_card_state", ";").split(";")[1] or None
                want["o_card_state"] = card
                want["o_card_state names"] = None if card == NOT_CHARGED else ttid
            else:
                # A table is handed back as the server sent it.
                said["answer"] = frame.partition(FS)[2][:9]
                want["answer"] = b"ttid,code"
            if [k for k in a if k.startswith("o_rcpt_cust_")]:
                said["receipt"], want["receipt"] = receipt_class(a), card
            # The row: gone once voided at the server, else its record.
            listed = table_of(self.svc, {"o_action": "standin", "o_standin": "listresp", "username": user,
                                         "password": "pw"}).get(ottid)
            said["listing"] = listed["money"] if listed else None
            got = ask(self.svc, {"o_action": "standin", "o_standin": "getresp", "ttid": ottid, "username": user,
                                 "password": "pw", "o_rcpt": "plain"})
            said["getresp"] = got.get("o_money_card") or got.get("verbiage")
            said["getresp receipt"] = receipt_class(got) if got.get("o_money_card") else None
            totals = ask(self.svc, {"o_action": "standin", "o_standin": "totals", "username": user,
                                    "password": "pw"})
            said["totals"] = totals_class(totals)
            if card == NOT_CHARGED:
                want.update({"listing": None, "getresp": "ttid not found for user", "getresp receipt": None,
                             "totals": None})
            else:
                want.update({"listing": card, "getresp": card, "getresp receipt": card, "totals": card})
            lines = self.row_lines(ottid)
            said["money log"] = stored_line_class(lines[-1]) if lines else None
            want["money log"] = card
            return said, want, (name, a, listed, got, totals, lines, sent)

        self.cross("stored " + what, cell)
        self.assertIsNone(MONEY_FAULT.search(self.svc.log_text()), "a money record fault")

    def row_lines(self, ottid):
        """The row's money lines after its upload's, once the request's own
        is written (the money log is written on a thread of its own)."""
        def after():
            # (whole ids only: one id's digits may run on inside another's)
            mine = re.compile(r"(?<![0-9*])" + voices.local_re(ottid) + r"(?![0-9*])")
            lines = [t for t in self.svc.money_log().splitlines() if mine.search(t)]
            return [t for t in lines if "Stored locally" not in t and "mapped to ttid" not in t]
        for _ in range(100):
            if after():
                break
            time.sleep(0.2)
        return after()


@unittest.skipUnless(test_sale.HAVE_BINS, "ordanel, payment_server or termsim is not built")
class TabCross(Cross, test_money_record.TabBed):
    """Tabs opened on termsim's RBA terminal, one user each: closed on a
    terminal, or force closed and then voided."""

    kind = "rba"

    @classmethod
    def rules(cls):
        return cross.rules("sale", 64, "undo") + cross.rules("sale", 65, "undo") + super().rules()

    @classmethod
    def scenario(cls):
        s = super().scenario()
        for c in CLASSES:
            for prefix in ("tc", "tv"):
                s["merchants"][user_of(prefix, c)] = dict(s["merchants"]["clerk"])
        return s

    def lines_of(self, name):
        return voices.Voices.lines_of(self, name)

    def open_each(self, prefix):
        """A tab of each class's user: {class: (its local id, its stored
        e_id, by which the server finds its closes)}."""
        out = {}
        for cls in CLASSES:
            user = user_of(prefix, cls)
            ottid = self.opened(self.swipe_terminal("x-open-" + user), user=user)
            out[cls] = (ottid, self.rows(ottid)[1].get("e_id"))
        return out

    def tab_listing(self, user, ottid):
        """What the tab listing (o_tab=list) says of the tab, None when it is
        not listed."""
        rows = table_of(self.svc, {"o_action": "tab", "o_tab": "list", "username": user, "password": "pw"})
        row = [r for r in rows.values() if ottid in r.values()]
        return row[0].get("money") if row else None

    def stood_in(self, user):
        """What the stored listing (o_standin=list) says of the user's one
        standin (a close the server did not take), None when there is none."""
        rows = list(table_of(self.svc, {"o_action": "standin", "o_standin": "list", "username": user,
                                        "password": "pw"}).values())
        return rows[0].get("money") if rows else None

    def test_a_tab_close(self):
        opened = self.open_each("tc")

        def cell(cls):
            user, (ottid, e_id) = user_of("tc", cls), opened[cls]
            name = "x-tc-%d" % ANSWERS[cls][0]
            term = self.closer(name)
            pairs = dict(term.pairs(), o_action="tab", o_tab="close", username=user, password="pw", ttid=ottid,
                         amount=amount(64, cls), o_rcpt="plain", o_id=name, o_flags="deviceonly|delayresponse")
            a = frame_values(exchange(self.svc, pairs, timeout=WAIT))
            closes = [r for r in self.ps.requests("sale") if r["request"].get("e_id") == e_id]
            card = CLOSED[cls]
            said, want, why = cross.PaymentCross.voices(self, a, term, name, None, card, HELD[cls], entries=closes)
            # What is stored of it: the tab kept with its close out, or a
            # standin of the close the server did not take; nothing else.
            said["tab listing"] = self.tab_listing(user, ottid)
            want["tab listing"] = UNKNOWN if card == UNKNOWN else None
            said["stored listing"] = self.stood_in(user)
            want["stored listing"] = CHARGED if cls == "not taken" else None
            return said, want, (why, self.rows(ottid))

        self.cross("tab close", cell)

    def test_a_tab_void(self):
        opened = self.open_each("tv")

        def cell(cls):
            user, (ottid, e_id) = user_of("tv", cls), opened[cls]
            name = "x-tv-%d" % ANSWERS[cls][0]
            closed = frame_values(exchange(self.svc, {"o_action": "tab", "o_tab": "force_close", "username": user,
                                                      "password": "pw", "ttid": ottid, "amount": amount(65, cls),
                                                      "o_id": name + "-close"}, timeout=WAIT))
            card = CLOSED[cls]
            kept = card == UNKNOWN
            said = {"listing before": self.tab_listing(user, ottid)}
            want = {"listing before": UNKNOWN if kept else None}
            before = self.svc.ask({"o_action": "tab", "o_tab": "totals", "username": user, "password": "pw"})
            sent = len(self.ps.requests())
            v = ask(self.svc, {"o_action": "tab", "o_tab": "void", "ttid": ottid, "username": user, "password": "pw",
                               "o_id": name})
            # A void sends nothing: what its close did stays as it was.
            said["sent by the void"] = [e["action"] for e in self.ps.requests()[sent:]
                                        if e["request"].get("username") == user]
            want["sent by the void"] = []
            closes = [r for r in self.ps.requests("sale") if r["request"].get("e_id") == e_id]
            said["server"] = server_class(closes[-1]) if closes else None
            want["server"] = HELD[cls]
            if kept:
                # The void removes the tab and says its close may be charged.
                said["void"] = voices.answer_class(v)
                said["o_card_state"] = v.get("o_card_state", "").split(";")[0] or None
                said["money log"] = voices.money_class(self.void_lines(ottid))
                want.update({"void": UNKNOWN, "o_card_state": UNKNOWN, "money log": UNKNOWN})
                said["totals before"] = before.get("num_trans")
                want["totals before"] = "1"
            else:
                # A close the server answered settled the tab (closed, or a
                # standin of it): no tab is left to void.
                said["void"] = (v.get("o_errorcode"), v.get("verbiage"))
                want["void"] = ("INVALID_PARAM", "ttid not found for user")
                said["totals before"] = before.get("num_trans")
                want["totals before"] = "0"
            said["listing after"] = self.tab_listing(user, ottid)
            want["listing after"] = None
            after = self.svc.ask({"o_action": "tab", "o_tab": "totals", "username": user, "password": "pw"})
            said["totals after"], want["totals after"] = after.get("num_trans"), "0"
            return said, want, (name, closed, v, before, after, self.void_lines(ottid), closes)

        self.cross("tab void", cell)

    def void_lines(self, ottid):
        """The money lines of the tab's void, once written."""
        def lines():
            return [t for t in self.svc.money_log().splitlines()
                    if re.search(voices.local_re(ottid) + r"(?![0-9*])", t) and "voided here" in t]
        for _ in range(100):
            if lines():
                break
            time.sleep(0.2)
        return lines()


if __name__ == "__main__":
    main()
