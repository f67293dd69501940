"""What the money record answers where an answer used to say less than the
payment server holds, end to end: a real ordanel, a real payment_server
process (its request log and --state file), termsim's RBA and UPP terminals
or the scripted fake one, and the service's SQLite file and money log.

- An undo (a reversal, or the void after a refused reversal) the server
  answers with a table or an empty frame was not taken: whether the approval
  stands is unknown.  The answer keeps its auth and ttid under
  QUORVAN_DATA_MISMATCH, no void follows it, and a tab whose close it was is
  recorded charged, never kept for a close that would charge it again.
- A tab reversed more often than it has new keys is spent: a close sent with
  the key of a reversed close would be taken by the server as that close
  (DUPL, naming the reversed ttid).  It is not sent: the answer says nothing
  was charged and to void the tab and open a new one.  A reversed close that
  would stand in without a new key is not stored either.
- A reversed close that stands in is answered by the tab's local id, the id
  to void it by, and the money log names it.
- An undone approval keeps none of its keys (ttid, msoft_code, phard_code).
"""

import os
import re
import select
import tempfile
import time
import unittest

import test_stored_money
import test_tab
from harness import ETX, FS, MONEY_FAULT, STX, PaymentServer, frame_pairs, frame_values, main, not_taken, read_frames
from terminals import Bench, Card, needs, skip_unless_fake
from test_cancel_status import until
from test_flows_quorvan import ask, exchange
from test_sale import CHIP_ICC
from test_money_roads import HAVE_BINS, REFUSED, UNREADABLE_TABLE, MoneyBed, money_lines
from test_sale import HAVE_BINS as HAVE_TERMINAL_BINS

# The users whose undos the server answers in a form that cannot be read.
UNREADABLE_UNDO = {"tabler": {"table": UNREADABLE_TABLE}, "blanker": {"replace": True, "answer": {}}}
# What the server is sent for each user's approval once it is to be undone.
UNDO_SENT = {"tabler": ["reversal"], "blanker": ["reversal"], "voidtabler": ["reversal", "void"],
             "clerk": ["reversal"]}
UNSURE = "whether the approval stands is unknown"
APPROVAL_KEYS = ("auth", "ttid", "msoft_code", "phard_code")


class NoMoneyFaults:
    """Each test ends with no fault of a money record in the service's log
    (an illegal change, an answer that breaks its fact's keys)."""

    def tearDown(self):
        self.assertIsNone(MONEY_FAULT.search(self.svc.log_text()), "a money record fault")


def undo_rules():
    """The undo rules of UNREADABLE_UNDO, and "voidtabler": its reversal
    refused, its void answered with a table."""
    rules = [dict(rule, action=action, match={"username": user})
             for user, rule in UNREADABLE_UNDO.items() for action in ("reversal", "void")]
    rules += [{"action": "reversal", "match": {"username": "voidtabler"}, "replace": True, "answer": REFUSED},
              {"action": "void", "match": {"username": "voidtabler"}, "table": UNREADABLE_TABLE}]
    return rules


@unittest.skipUnless(HAVE_BINS, "ordanel, payment_server or termsim is not built")
class UnreadableUndo(NoMoneyFaults, MoneyBed):
    """Sales on an RBA terminal cancelled while the server holds them, which
    it then approves; the undo is answered as each user's rule says."""

    kind = "rba"

    @classmethod
    def rules(cls):
        return undo_rules() + [{"action": "sale", "match": {"custref": "hold"}, "delay_ms": 3000}]

    def test_an_undo_answered_unreadably_leaves_the_approval_unknown(self):
        for user in ("tabler", "blanker", "voidtabler", "clerk"):
            name = "%s-%s" % (user, self.kind)
            with self.subTest(name):
                held = self.cancel_at_server(self.request(self.terminal(name), name, "7.02", user, custref="hold",
                                                          o_flags="deviceonly"), wait=150)
                held.join(150)
                a = held.answer
                self.assertIsNotNone(a, name + " was answered")
                (sale,) = self.at_server(name, "sale")
                self.assertEqual(sale.get("code"), "AUTH", sale)
                ttid = str(sale["ttid"])
                self.assertEqual([e["action"] for e in self.undos(ttid)], UNDO_SENT[user], self.ps.requests()[-3:])
                if user == "clerk":
                    # Undone: nothing of the approval is left in the answer.
                    self.assertEqual((a.get("o_errorcode"), a.get("code"), a.get("o_flowflags")),
                                     ("CANCELED", "DENY", "REVERSED"), a)
                    for key in APPROVAL_KEYS:
                        self.assertNotIn(key, a, a)
                    continue
                self.assertNotIn(ttid, [str(t) for t in self.server_state().get("reversed", [])])
                self.assertEqual((a.get("o_errorcode"), a.get("ttid"), bool(a.get("auth")), a.get("o_flowflags")),
                                 ("QUORVAN_DATA_MISMATCH", ttid, True, None), (a, self.svc.log_tail(30)))
                self.assertIn(UNSURE, a.get("verbiage", ""), a)
                lines = money_lines(self.svc, name, "Reversal of ttid %s went unanswered" % ttid)
                self.assertTrue([line for line in lines if "Reversal of ttid %s went unanswered" % ttid in line
                                 and "could not be read" in line], lines)
                self.assertFalse([line for line in lines if "ttid %s reversed" % ttid in line], lines)

    def test_an_undone_approval_keeps_none_of_its_keys(self):
        name = "declined-" + self.kind
        a = ask(self.svc, self.request(self.terminal(name, Card("chip", decline=True)), name, "7.05", "clerk",
                                       o_flags="delayresponse"), timeout=120)
        (sale,) = self.at_server(name, "sale")
        self.assertEqual([(e["action"], e.get("code")) for e in self.undos(sale["ttid"])], [("reversal", "AUTH")])
        self.assertEqual((a.get("o_errorcode"), a.get("code"), a.get("o_flowflags")),
                         ("EMV_CARD_DENY", "DENY", "REVERSED"), a)
        for key in APPROVAL_KEYS:
            self.assertNotIn(key, a, a)


@unittest.skipUnless(HAVE_BINS, "ordanel, payment_server or termsim is not built")
class UnreadableUndoUpp(UnreadableUndo):
    kind = "upp"


class TabBed(NoMoneyFaults, test_tab.TabBed):
    """test_tab's bed on terminals of kind (None: Q_TERMINAL's), with the
    closes of HELD held at the server and the undo rules above."""

    kind = None
    cancel_at_server = test_stored_money.TabCloseUndone.cancel_at_server
    undos = test_stored_money.TabCloseUndone.undos
    money = test_stored_money.TabCloseUndone.money
    money_line = test_stored_money.TabCloseUndone.money_line

    @classmethod
    def rules(cls):
        return [{"action": "sale", "match": {"amount": test_stored_money.HELD}, "delay_ms": test_stored_money.HELD_MS,
                 "name": "held"}] + undo_rules() + super().rules()

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="ordanel_%s_" % cls.__name__.lower())
        cls.bench = Bench(cls.dir, kind=cls.kind)
        cls.scripts = cls.bench.scripts
        cls.ps = cls.svc = None
        try:
            cls.ps = PaymentServer(cls.dir, log=True, scenario=cls.scenario())
            cls.svc = test_tab.start(tempfile.mkdtemp(dir=cls.dir), cls.scripts, cls.ps, cls.sections())
        except BaseException:
            cls.tearDownClass()
            raise


@unittest.skipUnless(HAVE_TERMINAL_BINS, "ordanel, payment_server or termsim is not built")
class TabUnreadableUndo(TabBed):
    kind = "rba"

    @needs("prompts")
    def test_a_close_whose_undo_is_unreadable_is_recorded_charged(self):
        for how in ("terminal", "force"):
            with self.subTest(how):
                ottid = self.opened(self.swipe_terminal("tu_open_" + how), user="tabler")
                a, sale = self.cancel_at_server(ottid, "tabler", "tu_close_%s_%s" % (how, self.kind), how)
                self.assertEqual(self.undos(sale["ttid"]), [("reversal", None)])
                self.assertEqual((a.get("o_errorcode"), a.get("ttid"), bool(a.get("auth")), a.get("o_flowflags")),
                                 ("QUORVAN_DATA_MISMATCH", sale["ttid"], True, None), (a, self.svc.log_tail(30)))
                self.assertIn(UNSURE, a.get("verbiage", ""), a)
                # Closed as charged (unless the server took the reversal): never
                # re-keyed for a close that would charge the card again.
                self.assertIsNone(self.rows(ottid), "the tab is still open")
                self.money_line(ottid, " closed: charged as ttid '%s'" % sale["ttid"])
                sales = len(self.sales())
                b = self.force_close(ottid, user="tabler", amount=test_stored_money.HELD)
                self.assertEqual(b.get("verbiage"), "ttid not found for user", b)
                self.assertEqual(self.sales()[sales:], [])


@unittest.skipUnless(HAVE_TERMINAL_BINS, "ordanel, payment_server or termsim is not built")
class TabUnreadableUndoUpp(TabUnreadableUndo):
    kind = "upp"


SPENT = "void the tab (o_tab=void) and open a new one"


@unittest.skipUnless(HAVE_TERMINAL_BINS, "ordanel, payment_server or termsim is not built")
class TabSpent(TabBed):
    """A tab holds three new keys for closes the server reversed."""

    def assertSpent(self, ottid, user="clerk"):
        """The tab is kept, and a close (on the terminal or by force) sends
        nothing and says what to do."""
        self.assertEqual(self.rows(ottid)[0], 2, "the tab is kept")
        sales = len(self.sales())
        for b in (self.force_close(ottid, user=user, amount=test_stored_money.HELD),
                  self.close_tab(self.closer("spent_" + ottid), ottid, user=user, amount=test_stored_money.HELD)):
            self.assertEqual((b.get("o_errorcode"), b.get("code")), ("INVALID_USE", "DENY"), b)
            self.assertIn(SPENT, b.get("verbiage", ""), b)
            self.assertIn("nothing charged", b.get("verbiage", ""), b)
            for key in ("auth", "o_standin"):
                self.assertNotIn(key, b, b)
        self.assertEqual(self.sales()[sales:], [], "a spent tab's close went out")
        self.assertEqual(self.rows(ottid)[0], 2, "the tab is kept")

    @needs("prompts")
    def test_a_fifth_close_after_four_reversed_is_not_sent(self):
        ottid = self.opened(self.swipe_terminal("sp_open"))
        e_ids = []
        for n in range(4):
            a, sale = self.cancel_at_server(ottid, "clerk", "sp_close_%d" % n, "terminal" if n % 2 else "force")
            self.assertEqual((a.get("o_errorcode"), a.get("o_flowflags")), ("CANCELED", "REVERSED"), a)
            self.assertEqual(self.undos(sale["ttid"]), [("reversal", "AUTH")])
            e_ids.append(sale["request"]["e_id"])
        self.assertEqual(len(set(e_ids)), 4, "each close went under a key of its own")
        self.money_line(ottid, " kept open: its close's approval was reversed, and no new key is left")
        self.assertSpent(ottid)
        v = self.svc.ask({"o_action": "tab", "o_tab": "void", "ttid": ottid, "username": "clerk", "password": "pw"})
        self.assertEqual(v.get("o_errorcode"), "SUCCESS", v)
        self.assertIsNone(self.rows(ottid))

    @needs("prompts")
    @skip_unless_fake("scripts a MAC the terminal refuses")
    def test_a_reversed_close_without_a_new_key_does_not_stand_in(self):
        bad_mac = {"capabilities": str(test_tab.MACING),
                   "QD_dev_mac_verify": [{"result": "DEVICE_ERROR", "error": "MAC mismatch"}]}
        # With a new key left, the reversed close stands in under the tab's
        # own id; the money log names it.
        ottid = self.opened(self.swipe_terminal("mk_open", test_tab.MACING), user="macclerk")
        before = len(self.sales())
        a = self.close_tab(self.closer("mk_close", **bad_mac), ottid, user="macclerk", amount="6.12")
        (sale,) = self.sales()[before:]
        self.assertEqual((a.get("o_errorcode"), a.get("o_standin"), a.get("ttid")), ("SUCCESS", "yes", ottid),
                         (a, sale))
        self.assertEqual(self.rows(ottid)[0], 1, "stored as a sale")
        pattern = r"o_id \S+: Stored locally as ttid O[0-9*]+%s \(sale" % ottid[-4:]
        until(lambda: re.search(pattern, self.money()), "money line %s in %s" % (pattern, self.money()[-1500:]), 20)
        # Its keys used by reversed closes, a tab's reversed close is not stored.
        ottid = self.opened(self.swipe_terminal("mn_open", test_tab.MACING), user="macclerk")
        for n in range(3):
            a, sale = self.cancel_at_server(ottid, "macclerk", "mn_close_%d" % n, "force")
            self.assertEqual(a.get("o_flowflags"), "REVERSED", a)
        before = len(self.sales())
        a = self.close_tab(self.closer("mn_close", **bad_mac), ottid, user="macclerk", amount="6.12")
        (sale,) = self.sales()[before:]
        self.assertEqual(self.undos(sale["ttid"]), [("reversal", "AUTH")])
        self.assertEqual((a.get("o_errorcode"), a.get("code"), a.get("o_flowflags")),
                         ("MAC_FAILURE", "DENY", "REVERSED"), a)
        self.assertIn(SPENT, a.get("verbiage", ""), a)
        for key in APPROVAL_KEYS + ("o_standin",):
            self.assertNotIn(key, a, a)
        self.assertSpent(ottid, "macclerk")


@unittest.skipUnless(HAVE_BINS, "ordanel, payment_server or termsim is not built")
class DuplicateCharge(NoMoneyFaults, MoneyBed):
    """A sale the server's duplicate check answers DUPL with the ttid it
    holds: a charge, as that ttid."""

    kind = "rba"

    @classmethod
    def rules(cls):
        return [{"action": "sale", "match": {"amount": "9.97"}, "answer": {
            "code": "DUPL", "msoft_code": "INT_SUCCESS", "phard_code": "SUCCESS",
            "verbiage": "Duplicate transaction", "ttid": "424242"}}]

    def test_a_duplicate_is_shown_printed_and_logged_as_a_charge(self):
        name = "dupl-charge-" + self.kind
        term = self.terminal(name)
        pairs = self.request(term, name, "9.97", "clerk", o_flags="delayresponse", o_rcpt="plain")
        a = frame_values(exchange(self.svc, pairs, timeout=120))
        self.assertEqual((a.get("o_errorcode"), a.get("code"), a.get("ttid")), ("QUORVAN_ERROR", "DUPL", "424242"),
                         a)
        for copy in ("cust", "merch"):
            receipt = "\n".join(v for k, v in sorted(a.items()) if k.startswith("o_rcpt_%s_" % copy))
            self.assertIn("APPROVED", receipt, (copy, receipt))
            self.assertNotIn("DECLINED", receipt, (copy, receipt))
        shown = term.shown()
        self.assertFalse([t for t in shown if "DECLINED" in t], shown)
        self.assertTrue([t for t in shown if "APPROVED" in t], shown)
        lines = money_lines(self.svc, name, "424242")
        self.assertTrue([line for line in lines if "Duplicate" in line and "charged as that ttid" in line
                         and "424242" in line], lines)


def docs_money_table():
    """The rows of docs/flows.md's money record table, by (fact, ended by):
    {column: cell}."""
    path = os.path.join(os.environ.get("Q_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", "..")),
                        "docs", "flows.md")
    with open(path) as f:
        lines = f.read().split("\n")
    start = lines.index("### The money record")
    rows, names = {}, None
    for line in lines[start + 1:]:
        if line.startswith("#"):
            break
        if not line.startswith("|"):
            continue
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if names is None:
            names = cells
        elif not cells[0].startswith("---"):
            row = dict(zip(names, cells))
            rows[(row["fact"].strip("`"), row["ended by"])] = row
    return rows


# The words of a request that went out and was not answered (or not readably).
UNKNOWN_WORDS = ("QUORVAN_DATA_MISMATCH", "QUORVAN_CONNFAIL", "QUORVAN_TIMEOUT")


@unittest.skipUnless(HAVE_BINS, "ordanel, payment_server or termsim is not built")
class MoneyTableRoads(NoMoneyFaults, MoneyBed):
    """Roads through the real service to rows of docs/flows.md's money table:
    what the point of sale receives (word, code, auth and ttid, REVERSED) is
    what the row says."""

    kind = "rba"

    @classmethod
    def rules(cls):
        return undo_rules() + [
            {"action": "reversal", "match": {"username": "refuser"}, "replace": True, "answer": REFUSED},
            {"action": "void", "match": {"username": "refuser"}, "replace": True, "answer": REFUSED},
            {"action": "sale", "match": {"amount": "8.01"}, "table": UNREADABLE_TABLE},
            {"action": "sale", "match": {"amount": "8.02"}, "table": UNREADABLE_TABLE, "delay_ms": 3000},
            {"action": "sale", "match": {"amount": "8.03"}, "replace": True, "answer": {
                "code": "DENY", "msoft_code": "INT_SUCCESS", "phard_code": "DECLINE", "verbiage": "DECLINED"},
             "delay_ms": 3000},
            {"action": "sale", "match": {"amount": "8.04"}, "answer": {
                "code": "DUPL", "msoft_code": "INT_SUCCESS", "phard_code": "SUCCESS",
                "verbiage": "Duplicate transaction", "ttid": "434343", "auth": None}},
            not_taken("sale", match={"amount": "8.05"}),
            {"action": "sale", "match": {"custref": "hold"}, "delay_ms": 3000}]

    def test_each_road_answers_its_rows_words(self):
        table = docs_money_table()
        # road, (fact, ended by), the card, amount, user, cancelled at the
        # server, the flow's word and code (None: the row's)
        roads = [
            ("cancel at the card prompt", ("NOT_SENT", "none"), Card("cancel"), "8.00", "clerk", False,
             ("CANCELED", "CANCEL")),
            ("declined", ("DECLINED", "none"), Card("swipe"), "5.05", "clerk", False,
             ("QUORVAN_PROC_ERROR", "DENY")),
            ("declined, then cancelled", ("DECLINED", "cancel"), Card("swipe"), "8.03", "clerk", True,
             (None, "DENY")),
            ("not taken", ("NOT_TAKEN", "none"), Card("swipe"), "8.05", "clerk", False, (None, None)),
            ("approved", ("APPROVED", "none"), Card("swipe"), "8.06", "clerk", False, ("SUCCESS", "AUTH")),
            ("duplicate", ("APPROVED", "none"), Card("swipe"), "8.04", "clerk", False, ("QUORVAN_ERROR", "DUPL")),
            ("unreadable", ("UNKNOWN", "none"), Card("swipe"), "8.01", "clerk", False, (None, None)),
            ("unreadable, cancelled", ("UNKNOWN", "cancel"), Card("swipe"), "8.02", "clerk", True, (None, None)),
            ("undone by a cancel", ("UNDONE", "cancel"), Card("swipe"), "8.07", "clerk", True, (None, None)),
            ("undone, the card declined", ("UNDONE", "other"), Card("chip", decline=True), "8.08", "clerk", False,
             ("EMV_CARD_DENY", None)),
            ("undo refused", ("UNDO_REFUSED", "cancel"), Card("swipe"), "8.09", "refuser", True, (None, None)),
            ("undo unreadable", ("UNDO_UNKNOWN", "cancel"), Card("swipe"), "8.10", "tabler", True, (None, None)),
        ]
        for road, key, card, amount, user, cancelled, (flow_word, flow_code) in roads:
            with self.subTest(road):
                row = table[key]
                name = "row-%s-%s-%s" % (key[0].lower(), key[1], amount)
                held = key[1] == "cancel" and amount not in ("8.02", "8.03")
                pairs = self.request(self.terminal(name, card), name, amount, user, o_flags="deviceonly",
                                     **({"custref": "hold"} if held else {}))
                if cancelled:
                    h = self.cancel_at_server(pairs, wait=150)
                    h.join(150)
                    a = h.answer
                else:
                    a = ask(self.svc, pairs, timeout=120)
                self.assertIsNotNone(a, road)
                word = {"the cause's": "CANCELED", "the flow's": flow_word}.get(row["`o_errorcode`"])
                if row["`o_errorcode`"] == "the unknown one":
                    self.assertIn(a.get("o_errorcode"), UNKNOWN_WORDS, (road, a))
                elif word is not None:
                    self.assertEqual(a.get("o_errorcode"), word, (road, a))
                if row["`code`"].startswith("`"):
                    self.assertEqual(a.get("code"), row["`code`"].strip("`"), (road, a))
                elif flow_code is not None:
                    self.assertEqual(a.get("code"), flow_code, (road, a))
                keys = row["`auth`, `ttid`"] == "yes"
                self.assertEqual("ttid" in a, keys, (road, row, a))
                self.assertEqual("auth" in a, keys and road != "duplicate", (road, row, a))
                self.assertEqual(a.get("o_flowflags") == "REVERSED", row["`REVERSED`"] == "yes", (road, row, a))
                at_server = self.at_server(name, "sale")
                if keys:
                    self.assertEqual(a["ttid"], str(at_server[0]["ttid"]), (road, a))
                clause = row["money clause of `verbiage`"].strip('"').split("(")[0]
                if clause:
                    self.assertIn(clause.strip(), a.get("verbiage", ""), (road, a))


KIB = 1024


@unittest.skipUnless(HAVE_BINS, "ordanel, payment_server or termsim is not built")
class BusyRefusal(NoMoneyFaults, MoneyBed):
    """A sale at the server on a connection whose next request is refused
    busy: unfinished frames on other connections hold the memory requests
    may hold together."""

    kind = "fake"
    # The service's own account may hold six times this together (each
    # byte of a request counted three times): two unfinished frames of
    # 62 KiB stay within it (a third would be refused itself), and a
    # request of 12 KiB beside them passes it.
    ordanel = {"req_max_size": str(64 * KIB), "req_receive_timeout": "300"}

    @classmethod
    def rules(cls):
        # Long enough that on a loaded machine the refusal still comes
        # before the sale's answer.
        return [{"action": "sale", "match": {"custref": "hold"}, "delay_ms": 15000}]

    def refuse_beside(self, name):
        """Sends a sale on a connection of its own, and once the server has
        it requests on the same connection until one is refused busy (the
        service reads the unfinished frames in its own time); answers the
        connection, the sale still unanswered."""
        pairs = self.request(self.terminal(name, Card("chip", fake={"icc": CHIP_ICC})), name, "7.06", "clerk",
                             custref="hold", o_flags="deviceonly")
        conn = self.svc.connect()
        self.addCleanup(conn.close)
        conn.sendall(STX + b"sale" + FS + "\r\n".join("%s=%s" % kv for kv in pairs.items()).encode() + ETX)
        until(lambda: self.at_server(name, "sale"), name + " at the server")

        def hog():
            h = self.svc.connect()
            self.addCleanup(h.close)
            h.sendall(STX + b"hog" + FS + b"o_action=version\r\no_blob=" + b"y" * (62 * KIB))
            return h

        hogs = [hog() for _ in range(2)]
        for n in range(120):
            # A hog whose bytes came in while a request of the connection
            # was held is the one refused busy (the three together pass the
            # bound): it is answered so, and another takes its place before
            # the next request goes.
            refused = select.select(hogs, [], [], 0)[0]
            if refused:
                hogs = [h for h in hogs if h not in refused] + [hog() for _ in refused]
                time.sleep(0.5)
            ident = b"big-%d" % n
            conn.sendall(STX + ident + FS + b"o_action=version\r\no_blob=" + b"z" * (12 * KIB) + ETX)
            got, answer = frame_pairs(read_frames(conn, 1)[0])
            self.assertEqual(got, ident, ("the sale was answered before a refusal", answer))
            if answer.get("o_errorcode") == "TRY_AGAIN":
                self.assertIn("Ordanel is busy", answer.get("verbiage", ""), answer)
                break
            time.sleep(0.1)
        else:
            self.fail("no request was refused busy")
        return conn, hogs

    def test_a_refusal_touches_no_other_request(self):
        name = "busy-" + self.kind
        conn, hogs = self.refuse_beside(name)
        # The sale already at the server is answered on the same connection,
        # which closes after it.
        ident, a = frame_pairs(read_frames(conn, 1)[0])
        self.assertEqual((ident, a.get("o_errorcode"), a.get("code")), (b"sale", "SUCCESS", "AUTH"),
                         (a, self.svc.log_tail(30)))
        (sale,) = self.at_server(name, "sale")
        self.assertEqual(a.get("ttid"), str(sale["ttid"]), a)
        self.assertEqual(conn.recv(1), b"", "the connection closes after the answers it owed")
        self.assertEqual(self.undos(sale["ttid"]), [])
        for hog in hogs:
            hog.close()
        # A caller gone after the refusal hung up on its sale: it is undone.
        name = "busy-gone-" + self.kind
        conn, hogs = self.refuse_beside(name)
        conn.close()
        (sale,) = self.at_server(name, "sale")
        until(lambda: self.undos(sale["ttid"]), "the reversal of a sale whose caller is gone", 60)
        self.assertEqual([(e["action"], e.get("code")) for e in self.undos(sale["ttid"])], [("reversal", "AUTH")])
        money_lines(self.svc, name, "ttid %s reversed" % sale["ttid"])

if __name__ == "__main__":
    main()
