"""Every request that sends money to the payment server, crossed with every
way the server answers it: each voice (the answer and its o_card_state, the
plain receipt's disposition, the terminal's last screen, the money-log line,
the stored row's listing) classed charged / not charged / unknown and held
to the server's own record (its request log).

The answer classes are staged by the amount sent (the undo's by the user
whose reversal it is); the kinds are the test methods, one ctest shard
takes a share of them (Q_SHARD).  Within a kind the cells run side by side,
so a kind waits out one unanswered request's time-out, not eleven.  A cell
that cannot occur, or is not built here yet, says why in the table.

Crossed here: a sale on a terminal, its undo, a passthrough, a MAC
passthrough, a stand-alone loop's sale, a standin's upload, a tab's force
close (the stored rows' voids and updates, a tab's close on a terminal and
its void: test_money_cross_stored.py).
"""

import csv
import io
import json
import os
import re
import shutil
import tempfile
import threading
import time
import unittest

import test_money_voices as voices
import test_money_record
import test_sale
import test_standalone
import test_standin_unknown
from harness import PaymentServer, calls_of, frame_values, main, not_taken
from terminals import Card, Scenario, needs
from test_device_load import READER, cardparams
from test_cancel_status import until
from test_flows_quorvan import ask, ask_raw, exchange
from test_money_roads import UNREADABLE_TABLE, USER, MoneyBed, StandinMoneyBed
from test_money_voices import CHARGED, NOT_CHARGED, UNKNOWN, Voices, answer_class, money_class, receipt_class

# A request's own time-out (s): the service waits it plus 45 s on a live link.
TIMEOUT = "5"
WAIT = 150

# The server's answers: class -> (the cents after the kind's whole dollars,
# the rule's body).
ANSWERS = {
    "approved": (11, {}),
    "SUCCESS": (12, {"answer": {"code": "SUCCESS", "verbiage": "SUCCESS"}}),
    "DUPL naming a ttid": (13, {"answer": {"code": "DUPL", "verbiage": "Duplicate transaction", "auth": None}}),
    "DUPL naming none": (14, {"replace": True, "answer": voices.DUPL_UNNAMED}),
    "not taken": (15, None),
    "declined": (16, {"replace": True, "answer": {"code": "DENY", "msoft_code": "INT_SUCCESS",
                                                  "phard_code": "DECLINE", "verbiage": "DECLINED"}}),
    "a table": (17, {"table": UNREADABLE_TABLE}),
    "no code": (18, {"replace": True, "answer": {"msoft_code": "INT_SUCCESS", "verbiage": "ANSWERED"}}),
    "dropped": (19, {"behaviour": "drop"}),
    "never answered": (20, {"behaviour": "no_answer"}),
    "answered late": (21, {"delay_ms": 0}),
}
# How late "answered late" is: past the service's wait for that request (a
# sale's own time-out plus 45 s; a passthrough's 60 s; an undo's 75 s; a
# stand-alone sale's, which takes no time-out of its own, 30 s plus 45 s).
LATE_MS = {"sale": 58000, "passthrough": 70000, "undo": 85000, "standalone": 90000}
CLASSES = list(ANSWERS)

# What the card is after a payment the server answered so.
PAID = {"approved": CHARGED, "SUCCESS": CHARGED, "DUPL naming a ttid": CHARGED, "DUPL naming none": UNKNOWN,
        "not taken": NOT_CHARGED, "declined": NOT_CHARGED, "a table": UNKNOWN, "no code": UNKNOWN,
        "dropped": UNKNOWN, "never answered": UNKNOWN, "answered late": UNKNOWN}
# What the card is after an approval whose undo the server answered so:
# an undo taken leaves nothing charged, one refused leaves the charge.  A
# DUPL says the server holds a request like the undo, and no more: naming
# none, the undo may be the one it holds; naming a ttid, that ttid may be
# the undo's or the sale's (the undo carries the sale's keys, and the
# server may name the sale it reverses): unknown either way.
UNDONE = {"approved": NOT_CHARGED, "SUCCESS": NOT_CHARGED, "DUPL naming a ttid": UNKNOWN,
          "DUPL naming none": UNKNOWN, "not taken": CHARGED, "declined": CHARGED, "a table": UNKNOWN,
          "no code": UNKNOWN, "dropped": UNKNOWN, "never answered": UNKNOWN, "answered late": UNKNOWN}
# What the server's own log holds of a payment so answered (unknown: it
# said nothing the service could read); an answer after the service gave up
# is the server's approval all the same.
HELD = dict(PAID, **{"answered late": CHARGED})
# ... and of the approval after its undo.
HELD_UNDONE = dict(UNDONE, **{"answered late": NOT_CHARGED})
# A tab's close the server did not take stands in: charged as the point of
# sale is told, uploaded later.
CLOSED = dict(PAID, **{"not taken": CHARGED})
# An upload: the standin was charged here; its upload answered so.  One
# the server did not take stays waiting for the next upload: still
# charged as the point of sale was told.
UPLOADED = dict(PAID, **{"not taken": CHARGED})


def amount(dollars, cls):
    return "%d.%02d" % (dollars, ANSWERS[cls][0])


def rule(cls, action, match, late):
    """The server's rule answering action (its requests that match) as the
    class says; None for a plain approval."""
    body = ANSWERS[cls][1]
    if body is None:
        return not_taken(action, match=match)
    if cls == "answered late":
        body = {"delay_ms": LATE_MS[late]}
    return dict(body, action=action, match=match)


def rules(action, dollars, late, **match):
    """The server's rules for action at amounts dollars.<class>."""
    out = [rule(cls, action, dict(match, amount=amount(dollars, cls)), late) for cls in CLASSES]
    return [r for r in out if r]


def undo_rules():
    """The reversals and voids of the user named for each class."""
    out = [rule(cls, action, {"username": "undo%d" % ANSWERS[cls][0]}, "undo")
           for cls in CLASSES for action in ("reversal", "void")]
    return [r for r in out if r]


def uploader(cls):
    return "up%d" % ANSWERS[cls][0]


def server_class(entry):
    """What the server's log says it holds of one request: charged, not
    charged or unknown (nothing said, a table, DUPL naming none)."""
    code = entry.get("code")
    if entry.get("outcome") != "answer" or code is None or (code == "DUPL" and not entry.get("ttid")):
        return UNKNOWN
    if code in ("AUTH", "SUCCESS", "DUPL"):
        return CHARGED
    return NOT_CHARGED


def server_undone(entries):
    """What the server's log says of an approval after its undos (entries,
    the last one its answer): a DUPL, whatever ttid it names, does not say
    whether the undo was taken (UNDONE)."""
    if not entries or entries[-1].get("code") == "DUPL":
        return UNKNOWN
    return {CHARGED: NOT_CHARGED, NOT_CHARGED: CHARGED, UNKNOWN: UNKNOWN}[server_class(entries[-1])]


NOT_COMPLETED = "not completed"


def shown_class(term):
    """The terminal's last result screen (screen_class), "not completed"
    for one that claims neither, None when it showed no result."""
    screen = voices.screen_class(term)
    if screen is None and voices.SCREEN_NEITHER in term.shown():
        return NOT_COMPLETED
    return screen


def printed_class(text):
    """What a printed receipt says of the card, read as the plain
    receipt's disposition is (receipt_class)."""
    if "OUTCOME UNKNOWN" in text:
        return UNKNOWN
    if re.search(r"(?<!NOT )APPROVED", text):
        return CHARGED
    return NOT_CHARGED


def side_by_side(jobs):
    """Runs each job (name -> callable) on its own thread; answers name ->
    its result (an exception is the result of a job that raised)."""
    out = {}

    def run(name, job):
        try:
            out[name] = job()
        except Exception as e:  # kept for the cell's assertion
            out[name] = e

    threads = [threading.Thread(target=run, args=item, daemon=True) for item in jobs.items()]
    for t in threads:
        t.start()
    for t in threads:
        t.join(WAIT + 60)
    return out


class Cross(Voices):
    """The cells of one kind: cell(cls) -> the voices said, compared with
    the voices wanted."""

    def cross(self, kind, cells, skip=None, order=None):
        """Runs the cells side by side, or one after the other in order."""
        skip = skip or {}
        if order is not None:
            got = {}
            for cls in order:
                try:
                    got[cls] = cells(cls)
                except Exception as e:  # kept for the cell's assertion
                    got[cls] = e
        else:
            # A dropped request closes the service's one link to the
            # server, and every request on it: it runs alone, first.
            alone = [cls for cls in ("dropped",) if cls not in skip]
            got = side_by_side({cls: (lambda c=cls: cells(c)) for cls in alone})
            got.update(side_by_side({cls: (lambda c=cls: cells(c)) for cls in CLASSES
                                     if cls not in skip and cls not in alone}))
        for cls in CLASSES:
            with self.subTest(kind=kind, answer=cls):
                if cls in skip:
                    self.skipTest(skip[cls])
                result = got.get(cls)
                if isinstance(result, BaseException):
                    raise result
                self.assertIsNotNone(result, "the cell did not finish")
                said, want, why = result
                self.assertEqual(said, want, why)


@unittest.skipUnless(test_sale.HAVE_BINS, "ordanel, payment_server or termsim is not built")
class PaymentCross(Cross, MoneyBed):
    """Sales on termsim's RBA terminal, their undos (a cancel once the
    server holds the sale), passthroughs."""

    kind = "rba"

    @classmethod
    def rules(cls):
        return (rules("sale", 61, "sale") + rules("sale", 62, "passthrough") + undo_rules() +
                [{"action": "sale", "match": {"custref": "hold"}, "delay_ms": voices.HOLD_MS}])

    def test_a_sale(self):
        def cell(cls):
            name = "x-sale-%d" % ANSWERS[cls][0]
            term = self.terminal(name, Card("swipe"))
            a = frame_values(exchange(self.svc, self.request(term, name, amount(61, cls), o_rcpt="plain",
                                                             o_flags="deviceonly|delayresponse", timeout=TIMEOUT),
                                      timeout=WAIT))
            return self.voices(a, term, name, "sale", PAID[cls], HELD[cls])
        self.cross("sale", cell)

    def test_a_sale_undone(self):
        def cell(cls):
            cents = ANSWERS[cls][0]
            name, user = "x-undo-%d" % cents, "undo%d" % cents
            term = self.terminal(name, Card("swipe"))
            pairs = self.request(term, name, "8.%02d" % cents, user, o_rcpt="plain", o_flags="deviceonly|delayresponse",
                                 custref="hold", timeout=TIMEOUT)
            held = self.cancel_at_server(pairs, wait=WAIT, thread=voices.HeldSale)
            held.join(WAIT)
            (sale,) = self.at_server(name, "sale")
            server = server_undone(self.undos(sale.get("ttid")))
            return self.voices(held.answer, term, name, "sale", UNDONE[cls], HELD_UNDONE[cls], server=server)
        self.cross("sale undone", cell)

    def test_a_passthrough(self):
        def cell(cls):
            name = "x-pt-%d" % ANSWERS[cls][0]
            body = exchange(self.svc, {"o_action": "passthrough", "action": "sale", "amount": amount(62, cls),
                                       "username": USER, "password": "pw", "o_id": name, "ordernum": name,
                                       "o_rcpt": "plain", "timeout": TIMEOUT}, timeout=WAIT)
            if cls != "a table":
                return self.voices(frame_values(body), None, name, "sale", PAID[cls], HELD[cls])
            # The server's table is handed back as it came (the raw reply):
            # it carries no card state and says nothing of the money; the
            # money line speaks.
            said, want, why = self.voices({}, None, name, "sale", PAID[cls], HELD[cls], answer=False)
            said["raw reply"] = body.split(b"\x1c", 1)[-1].replace(b"\r\n", b"\n").strip()
            want["raw reply"] = UNREADABLE_TABLE.replace("\r\n", "\n").strip().encode()
            return said, want, why
        self.cross("passthrough", cell)

    def voices(self, a, term, name, action, card, held, server=None, entries=None, answer=True):
        """(said, wanted, why) of one cell: the answer (and its
        o_card_state where it has one; not when answer is False: a reply
        that is no answer of the service's), the receipt, the terminal's
        last screen, the money line (if any), the server's record."""
        if a is None:
            return {"answer": None}, {"answer": "an answer"}, name
        if entries is None:
            entries = self.at_server(name, action)
        if server is None:
            server = server_class(entries[-1]) if entries else NOT_CHARGED
        if card == UNKNOWN:
            # The money log is written on a thread of its own.
            deadline = time.time() + 20
            while money_class(self.lines_of(name)) is None and time.time() < deadline:
                time.sleep(0.1)
        lines = self.lines_of(name)
        said, want = {"server": server}, {"server": held}
        if answer:
            said["answer"], want["answer"] = answer_class(a), card
        # A receipt where the answer has one (a passthrough's needs its
        # merchant's details at hand).
        if [k for k in a if k.startswith("o_rcpt_cust_")]:
            said["receipt"], want["receipt"] = receipt_class(a), card
        if "o_card_state" in a:
            said["o_card_state"] = a["o_card_state"].split(";")[0]
            want["o_card_state"] = card
        if term is not None:
            screen = voices.screen_class(term)
            said["screen"] = UNKNOWN if screen is None and card != CHARGED else screen
            want["screen"] = card if card == CHARGED else (UNKNOWN if card == UNKNOWN else said["screen"])
            if card == NOT_CHARGED and said["screen"] in (UNKNOWN, NOT_CHARGED):
                want["screen"] = said["screen"]
        if lines or card == UNKNOWN:
            said["money log"], want["money log"] = money_class(lines), card
        return said, want, (name, a, term.shown() if term else None, lines, entries)


@unittest.skipUnless(test_sale.HAVE_BINS, "ordanel, payment_server or termsim is not built")
@needs("mac")
class MacPassthroughCross(Cross, MoneyBed):
    """MAC passthroughs: the terminal MACs the sale, the server answers it
    by each class.  The terminal shows nothing of the money (it MACs and
    takes the answer's keys): the answer, its card state, its receipt and
    the money line speak."""

    kind = None

    @classmethod
    def merchants(cls):
        return {USER: {"cardparams": cardparams(interac_mac=True)}}

    @classmethod
    def rules(cls):
        return rules("sale", 64, "passthrough")

    def test_a_passthroughmac(self):
        def cell(cls):
            name = "x-pm-%d" % ANSWERS[cls][0]
            term = self.bench.terminal(name, Scenario(fake={"capabilities": READER, "loa": "LOA-" + name}))
            self.addCleanup(term.close)
            a = frame_values(exchange(self.svc, dict(term.pairs(), o_action="passthroughmac", action="sale",
                                                     amount=amount(64, cls), username=USER, password="pw",
                                                     o_flags="delayresponse", o_id=name, ordernum=name,
                                                     o_rcpt="plain", timeout=TIMEOUT), timeout=WAIT))
            said, want, why = PaymentCross.voices(self, a, None, name, "sale", PAID[cls], HELD[cls])
            # Every answer here is key/value pairs, a table's too (the
            # answer's keys are the terminal's to load): each carries its
            # card state.
            said.setdefault("o_card_state", None)
            want["o_card_state"] = PAID[cls]
            return said, want, why
        self.cross("passthroughmac", cell)


@unittest.skipUnless(test_standalone.HAVE_BINS, "ordanel or payment_server is not built")
class StandaloneCross(Cross, unittest.TestCase):
    """A stand-alone loop's sale round on a fake terminal with a printer:
    the purchase, the customer's copy, then the last result.  No point of
    sale is answered; the voices are the sale's own last screen, the
    printed receipt, the last result's screen, the money line, against the
    server's log.  A screen that claims neither (not completed) is what an
    unknown shows."""

    @classmethod
    def setUpClass(cls):
        import test_shutdown
        cls.dir = tempfile.mkdtemp(prefix="ordanel_standalonecross_")
        cls.scripts = os.path.join(cls.dir, "terminals")
        os.mkdir(cls.scripts)
        cls.ps = cls.svc = None
        try:
            cls.ps = PaymentServer(cls.dir, {"rules": rules("sale", 65, "standalone")}, log=True)
            cls.svc = test_shutdown.serve_local(cls.dir, cls.scripts, cls.ps.port,
                                                deny_list={"master_command_allowlist": "127.0.0.1"})
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if cls.svc is not None:
            cls.svc.close(remove=False)
        if cls.ps is not None:
            cls.ps.stop()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def test_a_standalone_sale(self):
        sa = test_standalone

        def cell(cls):
            cents = ANSWERS[cls][0]
            # The loop's lane (its ordernum's start) is the serial's last four.
            lane = "xs%d" % cents
            name = "sa-" + lane
            with open(os.path.join(self.scripts, name + ".json"), "w") as f:
                # The purchase, the customer's copy, the last result (with a
                # printer the fifth item), then the terminal is gone.
                json.dump({"serial": "SN-" + lane, "capabilities": str(sa.PRINTER),
                           "QD_dev_select_from_list": [sa.pick(0), sa.pick(2), sa.pick(4), sa.GONE],
                           "QD_dev_input": [sa.amount(int(amount(65, cls).replace(".", "")))],
                           "QD_dev_payment_start": [sa.SWIPE]}, f)
            a = ask(self.svc, {"o_action": "standalone", "o_device": "HID:" + name, "o_devicetype": "fake",
                               "username": "clerk", "password": "pw", "o_id": name})
            if a.get("o_errorcode") != "SUCCESS":
                return {"start": a.get("o_errorcode")}, {"start": "SUCCESS"}, a
            if not self.svc.wait_log("Marking device 'HID:%s:fake' NOT in use" % name, WAIT):
                return {"loop": "running"}, {"loop": "ended"}, self.svc.log_tail(30)
            calls = calls_of(os.path.join(self.scripts, name + ".calls.jsonl"))
            menus = [i for i, c in enumerate(calls) if c["op"] == "QD_dev_select_list"] + [len(calls)]
            if len(menus) < 5 or calls[menus[2]]["args"].get("items", [None] * 5)[4:5] != ["LAST RESULT"]:
                return {"menus": [calls[i]["args"] for i in menus[:-1]]}, {"menus": "sale, copy, last result"}, calls
            sale, replay = voices.Recorded(calls[menus[0]:menus[1]]), voices.Recorded(calls[menus[2]:menus[3]])
            printed = [c["args"].get("text", "") for c in calls[menus[1]:menus[2]] if c["op"] == "QD_dev_print"]
            entries = [e for e in self.ps.requests("sale") if e["request"].get("laneid") == lane]
            card = PAID[cls]
            if card == UNKNOWN:
                # The money log is written on a thread of its own.
                deadline = time.time() + 20
                while money_class(self.loop_lines(lane, amount(65, cls))) is None and time.time() < deadline:
                    time.sleep(0.1)
            lines = self.loop_lines(lane, amount(65, cls))
            said = {"server": server_class(entries[-1]) if entries else None, "sale": shown_class(sale),
                    "receipt": printed_class(printed[-1]) if printed else None,
                    "last result": shown_class(replay)}
            # "Not completed", a screen that claims neither, is what an
            # unknown shows, and may be what a sale that charged nothing
            # shows (not taken).
            neither = card if card == CHARGED else NOT_COMPLETED
            screens = {"sale": neither, "last result": neither}
            if card == NOT_CHARGED:
                screens = {k: said[k] if said[k] in (NOT_COMPLETED, NOT_CHARGED) else NOT_CHARGED for k in screens}
            want = dict(screens, server=HELD[cls], receipt=card)
            if lines or card == UNKNOWN:
                said["money log"], want["money log"] = money_class(lines), card
            return said, want, (name, entries, sale.shown(), printed, replay.shown(), lines)
        self.cross("stand-alone sale", cell)

    def loop_lines(self, lane, amt):
        """The money lines of the loop of lane: its rounds are named by the
        loop's own id (o_int_standalone_id:…), found by a line naming the
        lane's ordernum or the round's amount."""
        log = self.svc.money_log().splitlines()
        ids = {m.group(1) for m in (re.match(r".*?o_id (\S+): ", t) for t in log
                                    if "ordernum %s-" % lane in t or "(amount %s" % amt in t) if m}
        return [t for t in log if any("o_id %s: " % i in t for i in ids)]


@unittest.skipUnless(test_sale.HAVE_BINS, "ordanel, payment_server or termsim is not built")
class UploadCross(Cross, StandinMoneyBed):
    """Standins (the server did not take the sale) uploaded, the upload
    answered by each class: the stored row's listing and getresp, the
    money line, against the server's answer to the upload."""

    kind = "rba"

    @classmethod
    def rules(cls):
        return rules("sale", 6, "undo", standin="yes") + [not_taken("sale")]

    @classmethod
    def merchants(cls):
        (key,) = test_standin_unknown.merchant(cls.dir).values()
        return {uploader(c): key for c in CLASSES}

    def test_an_upload(self):
        def cell(cls):
            name, user = "x-up-%d" % ANSWERS[cls][0], uploader(cls)
            term = self.terminal(name)
            a = frame_values(exchange(self.svc, self.request(term, name, amount(6, cls), user,
                                                             o_flags="deviceonly|delayresponse"), timeout=WAIT))
            test_standin_unknown.assert_standin(self, a)
            ottid = a["ttid"]
            done = self.svc.log_text().count("Stored transaction upload finished")
            sent = ask(self.svc, {"o_action": "standin", "o_standin": "send", "username": user, "password": "pw"})
            self.assertEqual(sent.get("o_errorcode"), "SUCCESS", sent)
            self.assertTrue(self.svc.wait_log_count("Stored transaction upload finished", done + 1, WAIT),
                            self.svc.log_tail())
            ups = [e for e in self.ps.requests("sale") if e["request"].get("standin") == "yes"
                   and e["request"].get("amount") == amount(6, cls)]
            card = UPLOADED[cls]
            row = self.stored(user, "listresp").get(ottid) or self.stored(user, "list").get(ottid) or {}
            got = ask(self.svc, {"o_action": "standin", "o_standin": "getresp", "ttid": ottid, "username": user,
                                 "password": "pw", "o_rcpt": "plain"})
            lines = [t for t in self.svc.money_log().splitlines()
                     if re.search(voices.local_re(ottid), t) and "Stored locally" not in t]
            said = {"server": server_class(ups[-1]) if ups else None, "listing": row.get("money"),
                    "money log": voices.stored_line_class(lines[-1]) if lines else None}
            if lines and "is sent again by a later upload" in lines[-1]:
                # Of the try, not the row: nothing charged by it, the row
                # still charged as the point of sale was told.
                said["money log"] = CHARGED
            want = {"server": HELD[cls] if cls != "not taken" else NOT_CHARGED, "listing": card,
                    "money log": card}
            if got.get("o_money_card"):
                said["getresp"], want["getresp"] = got["o_money_card"], card
                said["getresp receipt"], want["getresp receipt"] = receipt_class(got), card
            return said, want, (ottid, row, got, lines, ups, self.svc.log_tail(15))
        # One upload each, one after the other (an upload's end is read from
        # the log), a user each (a user's uploads pause after one went
        # unanswered).
        # A row an upload left unknown is sent again, first, by every later
        # upload of the service, whoever asks for it: behind the one never
        # answered, a later cell's row waits out its time-out again, and
        # behind a dropped one it is not sent at all.
        again = "on one service a row left unknown by the upload never answered is sent again first by every " \
                "later upload: this cell needs a bed of its own (not built yet)"
        self.cross("upload", cell, order=[c for c in CLASSES if c not in ("dropped", "answered late")],
                   skip={"dropped": again, "answered late": again})

    def stored(self, user, what):
        """The stored rows of user (list or listresp), by local id."""
        rows = list(csv.reader(io.StringIO(ask_raw(self.svc, {"o_action": "standin", "o_standin": what,
                                                              "username": user, "password": "pw"}).decode())))
        key = "o_ttid" if what == "listresp" else "ttid"
        return {r[key]: r for r in (dict(zip(rows[0], row)) for row in rows[1:])} if rows else {}


@unittest.skipUnless(test_sale.HAVE_BINS, "ordanel, payment_server or termsim is not built")
class TabCross(Cross, test_money_record.TabBed):
    """Tabs opened on termsim's RBA terminal, force closed (the close sends
    the sale by the stored card)."""

    kind = "rba"

    @classmethod
    def rules(cls):
        return rules("sale", 63, "undo") + super().rules()

    def test_a_force_close(self):
        opened = {cls: self.opened(self.swipe_terminal("x-open-%d" % ANSWERS[cls][0])) for cls in CLASSES}
        # The server finds a tab's closes by its stored e_id (gone once closed).
        e_ids = {cls: self.rows(ottid)[1].get("e_id") for cls, ottid in opened.items()}

        def cell(cls):
            name = "x-fc-%d" % ANSWERS[cls][0]
            a = frame_values(exchange(self.svc, {"o_action": "tab", "o_tab": "force_close", "username": "clerk",
                                                 "password": "pw", "ttid": opened[cls], "amount": amount(63, cls),
                                                 "o_rcpt": "plain", "o_id": name}, timeout=WAIT))
            closes = [r for r in self.ps.requests("sale") if r["request"].get("e_id") == e_ids[cls]]
            return PaymentCross.voices(self, a, None, name, None, CLOSED[cls], HELD[cls], entries=closes)
        self.cross("force close", cell)

    def lines_of(self, name):
        return Voices.lines_of(self, name)


if __name__ == "__main__":
    main()
