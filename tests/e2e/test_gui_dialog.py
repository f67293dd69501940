"""Black-box test of the operator dialog itself: a real ordanel (offscreen)
shows its dialog, the autopilot (ORDANEL_GUI_AUTOPILOT) keys, swipes and
presses buttons on its pages, and a real payment_server answers the sales.

The autopilot's screenshots are copied into ORDANEL_SHOTS_DIR (or
screenshots/ in the build folder) as gui-<case>-<NN>-<page>.png."""

import json
import os
import random
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import unittest

from harness import BIN, PS_BIN, PaymentServer, main
from terminals import Bench, Scenario
from test_flows_quorvan import ask

TRACK = "%B4111111111111111^TEST/CARD^30121010000000000000?;4111111111111111=30121010000000000000?"
KEY_CARD = {"type": {"cardNumEdit": "4111111111111111", "expDateEdit": "1230"}}
TIMER_WARNING = "Timers cannot be stopped from another thread"
# A card reader with a display that takes free-form input.
PHONE_READER = 0x1 | 0x2 | 0x4 | 0x40000 | 0x10000


def shots_dir():
    env = os.environ.get("ORDANEL_SHOTS_DIR")
    if env:
        return env
    return os.path.join(os.environ.get("Q_BIN_DIR", os.path.dirname(BIN)), os.pardir, "screenshots")


def until(check, what, seconds=30, poll=0.05):
    deadline = time.time() + seconds
    while time.time() < deadline:
        value = check()
        if value:
            return value
        time.sleep(poll)
    raise AssertionError("timed out waiting for " + what)


@unittest.skipUnless(os.path.exists(BIN) and os.path.exists(PS_BIN), "ordanel or payment_server is not built")
class OperatorDialog(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="ordanel_gui_dialog_")
        self.ps = PaymentServer(self.dir, log=True)
        self.bench = Bench(self.dir, kind="fake")
        self.svc = None
        self.script = os.path.join(self.dir, "pilot.json")

    def tearDown(self):
        self.bench.close()
        if self.svc is not None:
            self.svc.close(remove=False)
        self.ps.stop()
        shutil.rmtree(self.dir, ignore_errors=True)

    def serve(self, pilot):
        with open(self.script, "w") as f:
            json.dump(pilot, f)
        saved = os.environ.pop("ORDANEL_FAKE_GUI", None)
        try:
            self.svc = self.bench.service(env={"ORDANEL_GUI_AUTOPILOT": self.script}, dir=tempfile.mkdtemp(dir=self.dir),
                                          sections={"payment_server": {"host": "127.0.0.1", "port": self.ps.port},
                                                    "standin": {"enabled": "no"}})
        finally:
            if saved is not None:
                os.environ["ORDANEL_FAKE_GUI"] = saved
        self.assertTrue(self.svc.wait_log("TEST BED: the operator dialog is driven by the autopilot script " +
                                          self.script), self.svc.log_tail())

    def shots(self):
        folder = self.script + ".shots"
        return sorted(os.listdir(folder)) if os.path.isdir(folder) else []

    def keyed_shots(self):
        return [s for s in self.shots() if s.endswith("-keyed.png")]

    def keep_shots(self, case):
        """Copies the shots for a reviewer; a shot of one colour (a page
        without its text or buttons) fails the test."""
        os.makedirs(shots_dir(), exist_ok=True)
        blank = []
        for name in self.shots():
            path = os.path.join(self.script + ".shots", name)
            shutil.copy(path, os.path.join(shots_dir(), "gui-%s-%s" % (case, name)))
            colours = subprocess.run(["identify", "-format", "%k", path], stdout=subprocess.PIPE, text=True,
                                     check=True, timeout=60).stdout.strip()
            if int(colours) < 2:
                blank.append(name)
        self.assertEqual(blank, [], "shots of a single colour")

    def sale(self, flags, o_id="sale"):
        return ask(self.svc, {"o_action": "txnrequest", "action": "sale", "username": "clerk", "password": "pw",
                              "amount": "1.00", "o_flags": flags, "o_id": o_id})

    def phone(self, term):
        req = {"o_action": "reqinput", "o_inputtype": "phonenum", "o_flags": "GUIONLY|delayresponse",
               "username": "clerk", "password": "pw", "o_id": "phone"}
        req.update(term.pairs())
        return ask(self.svc, req)

    def pos_cancel(self, o_id):
        return ask(self.svc, {"o_action": "cancel", "o_id": o_id, "username": "clerk", "password": "pw"})

    def assertApproved(self, a):
        self.assertEqual((a.get("o_errorcode"), a.get("code")), ("SUCCESS", "AUTH"), a)

    def assertCanceled(self, a):
        self.assertEqual(a.get("o_errorcode"), "CANCELED", a)
        self.assertNotEqual(a.get("code"), "AUTH", a)

    def test_keyed_swiped_canceled_and_phone_entries(self):
        self.serve({"keyed": [[KEY_CARD, {"press": "ok"}], [{"press": "cancel"}], [KEY_CARD, {"press": "ok"}]],
                    "swipe": [[{"type": {"cardEntryEdit": TRACK}}]],
                    "phone": [[{"type": {"phoneEdit": "(555) 123-4567"}}, {"press": "ok"}], [{"press": "ok"}]]})
        self.assertApproved(self.sale("GUIONLY|KEY"))
        sales = self.ps.requests("sale")
        self.assertEqual(len(sales), 1, sales)
        self.assertTrue(json.dumps(sales[0]["request"]).count("1111"), sales[0])
        self.assertIn("01-status.png", self.shots())
        self.assertTrue([s for s in self.shots() if s.endswith("-keyed.png")], self.shots())
        self.assertGreater(len([s for s in self.shots() if s.endswith("-status.png")]), 1, self.shots())

        self.assertApproved(self.sale("GUIONLY"))
        self.assertEqual(len(self.ps.requests("sale")), 2)

        self.assertCanceled(self.sale("GUIONLY|KEY"))
        self.assertEqual(len(self.ps.requests("sale")), 2)
        self.assertApproved(self.sale("GUIONLY|KEY"))

        # A phone number is taken at the dialog even with a terminal.
        term = self.bench.terminal("phone", Scenario(fake={"capabilities": str(PHONE_READER)}))
        a = self.phone(term)
        self.assertEqual((a.get("o_errorcode"), a.get("o_input")), ("SUCCESS", "5551234567"), a)
        a = self.phone(term)
        self.assertEqual((a.get("o_errorcode"), a.get("verbiage")), ("FAILURE", "Phone number missing"), a)
        self.assertNotIn("o_input", a)
        self.keep_shots("entries")
        self.assertEqual(self.svc.stop(), 0)

    def test_pos_cancel_races_ok_and_sigterm_on_an_entry_page(self):
        rounds = 50
        rng = random.Random(82)
        # First keyed page: nobody at the dialog; then rounds of OK pressed
        # at a random moment while the point of sale cancels.
        keyed = [[]] + [[KEY_CARD, {"wait_ms": rng.randrange(0, 40)}, {"press": "ok"}] for _ in range(rounds)]
        self.serve({"keyed": keyed})

        box = {}
        t = threading.Thread(target=lambda: box.update(a=self.sale("GUIONLY|KEY", "waits")))
        t.start()
        until(self.keyed_shots, "the keyed page")
        before = len(self.shots())
        self.assertEqual(self.pos_cancel("waits").get("o_errorcode"), "SUCCESS")
        t.join(30)
        self.assertCanceled(box["a"])
        until(lambda: [s for s in self.shots()[before:] if s.endswith("-status.png")], "the status page again")
        self.keep_shots("pos-cancel")

        answers = []
        for n in range(rounds):
            o_id = "race-%d" % n
            box = {}
            shown = len(self.keyed_shots())
            t = threading.Thread(target=lambda: box.update(a=self.sale("GUIONLY|KEY", o_id)))
            t.start()
            # The cancel leaves once the page is up, about when the autopilot presses OK.
            until(lambda: len(self.keyed_shots()) > shown, "keyed page %d" % n, poll=0.002)
            time.sleep(rng.random() * 0.04)
            self.pos_cancel(o_id)
            t.join(60)
            self.assertIn("a", box, "round %d: no answer" % n)
            self.assertIn(box["a"].get("o_errorcode"), ("SUCCESS", "CANCELED"), box["a"])
            answers.append(box["a"].get("o_errorcode"))
        self.assertIsNone(self.svc.proc.poll(), self.svc.output())
        print("race rounds: %d approved, %d canceled" % (answers.count("SUCCESS"), answers.count("CANCELED")))

        # Nobody swipes: SIGTERM ends the service while the page waits.
        t = threading.Thread(target=lambda: self.sale("GUIONLY", "last"), daemon=True)
        t.start()
        until(lambda: [s for s in self.shots() if s.endswith("-swipe.png")], "the swipe page")
        self.svc.proc.send_signal(signal.SIGTERM)
        self.assertEqual(self.svc.proc.wait(60), 0, self.svc.output())
        self.assertNotIn(TIMER_WARNING, self.svc.output())
        # The page's sale was cancelled at the signal, not left to the
        # stop's grace.
        self.assertFalse("still running after the stop's" in self.svc.log_text(), self.svc.log_tail(10))

    def test_the_two_test_beds_exclude_each_other(self):
        with open(self.script, "w") as f:
            json.dump({}, f)
        env = dict(os.environ, ORDANEL_FAKE_GUI=self.script, ORDANEL_GUI_AUTOPILOT=self.script,
                   QT_QPA_PLATFORM="offscreen")
        run = subprocess.run([BIN, "-c", os.path.join(self.dir, "none.ini"), "-s"], env=env, cwd=self.dir,
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60)
        self.assertEqual(run.returncode, 2, run.stdout)
        self.assertIn(b"ORDANEL_FAKE_GUI and ORDANEL_GUI_AUTOPILOT exclude each other", run.stdout)


if __name__ == "__main__":
    main()
