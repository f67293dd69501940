"""The scripted terminal's external selection, through a real ordanel and
payment_server: a payment-start step with "extselect" asks for the
customer's choice, a status poll shows it as o_external_select, the
externalselect request brings the choice to the terminal, and the calls
file records it; a step whose delay runs out goes on without one."""

import csv
import json
import os
import shutil
import tempfile
import unittest

from harness import BIN, PS_BIN, PaymentServer, calls_of, main
from test_cancel_status import Held, until
from test_card_requests import BASE, start
from test_flows_quorvan import ask

HAVE_BINS = os.path.exists(BIN) and os.path.exists(PS_BIN)
CHOICES = {"A0000000031010": "VISA CREDIT", "A0000000032010": "VISA ELECTRON"}
SELECT = {"type": 1, "choices": CHOICES}


@unittest.skipUnless(HAVE_BINS, "ordanel or payment_server is not built")
class FakeExternalSelect(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="ordanel_fake_extselect_")
        cls.scripts = os.path.join(cls.dir, "terminals")
        os.makedirs(cls.scripts)
        cls.ps = cls.svc = None
        try:
            cls.ps = PaymentServer(cls.dir, log=True)
            cls.svc = start(tempfile.mkdtemp(dir=cls.dir), cls.scripts, cls.ps, {})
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

    def terminal(self, name, step):
        with open(os.path.join(self.scripts, name + ".json"), "w") as f:
            json.dump({"serial": "SN-" + name, "capabilities": str(BASE),
                       "QD_dev_payment_start": [dict(step, data={"card": "swipe"})]}, f)
        return name

    def sale(self, name, o_id):
        held = Held(self.svc, {"o_action": "txnrequest", "action": "sale", "amount": "4.20", "username": "clerk",
                               "password": "pw", "o_device": "HID:" + name, "o_devicetype": "fake", "o_id": o_id,
                               "o_flags": "delayresponse|externalselect"})
        held.start()
        self.addCleanup(self.gone, o_id, held)
        return held

    def gone(self, o_id, held):
        """A sale a failed test left waiting must not hold the GUI for the next."""
        if held.is_alive():
            self.follow("cancel", o_id)
            held.join(60)

    def follow(self, o_action, o_id, **extra):
        return ask(self.svc, dict(o_action=o_action, o_id=o_id, username="clerk", password="pw", **extra))

    def payment_start(self, name):
        starts = calls_of(os.path.join(self.scripts, name + ".calls.jsonl"), "QD_dev_payment_start")
        self.assertEqual(len(starts), 1, starts)
        return starts[0]

    def assert_approved(self, held):
        held.join(60)
        self.assertIsNotNone(held.answer, "the sale never answered")
        self.assertEqual((held.answer.get("o_errorcode"), held.answer.get("code")), ("SUCCESS", "AUTH"),
                         (held.answer, self.svc.log_tail()))

    def test_the_choice_reaches_the_terminal_and_its_record(self):
        gate = os.path.join(self.dir, "choose-gate")
        name = self.terminal("choose", {"extselect": SELECT, "wait_file": gate})
        held = self.sale(name, "sel-1")
        status = until(lambda: (lambda s: s if "o_external_select" in s else None)(self.follow("status", "sel-1")),
                       "the selection in the sale's status")
        self.assertEqual(status.get("o_external_select_rec"), "1", status)
        # A value holding quotes comes quoted, as a CSV field.
        request = json.loads(next(csv.reader([status["o_external_select"]]))[0])
        self.assertTrue(request.get("title"), request)
        self.assertEqual(request.get("request"), [{"id": k, "name": v} for k, v in CHOICES.items()], request)

        chosen = self.follow("externalselect", "sel-1", o_selection="A0000000032010")
        self.assertEqual((chosen.get("o_errorcode"), chosen.get("verbiage")), ("SUCCESS", "Selection received"),
                         chosen)
        # Answered, the selection is withdrawn; the step still waits for its file.
        until(lambda: "o_external_select" not in self.follow("status", "sel-1"), "the selection withdrawn")
        self.assertTrue(held.is_alive())
        open(gate, "w").close()
        self.assert_approved(held)
        self.assertEqual(self.payment_start(name).get("extselect"), dict(SELECT, choice="A0000000032010"))

    def test_the_steps_delay_running_out_goes_on_without_a_choice(self):
        name = self.terminal("nobody", {"extselect": SELECT, "delay_ms": 200})
        self.assert_approved(self.sale(name, "sel-2"))
        call = self.payment_start(name)
        self.assertEqual(call.get("extselect"), dict(SELECT, choice=None))
        self.assertEqual(call.get("result"), "SUCCESS", call)

    def test_a_selection_without_choices_is_a_fault_in_the_script(self):
        name = self.terminal("bad", {"extselect": {"type": 1, "choices": {}}})
        held = self.sale(name, "sel-3")
        held.join(60)
        self.assertIsNotNone(held.answer, "the sale never answered")
        self.assertEqual(held.answer.get("o_errorcode"), "DEVICE_ERROR", held.answer)
        call = self.payment_start(name)
        self.assertEqual((call.get("result"), call["data"].get("error")),
                         ("GENERICFAIL", "fake terminal: extselect needs a type and an object of choices"), call)


if __name__ == "__main__":
    main()
