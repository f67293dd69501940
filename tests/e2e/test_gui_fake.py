"""Black-box test of the headless operator dialog: ordanel started with
ORDANEL_FAKE_GUI warns in its log, serves start-up and shutdown through the
stand-in, and writes only the calls file beside the script."""

import json
import os
import shutil
import tempfile
import unittest

from harness import BIN, Ordanel, main


@unittest.skipUnless(os.path.exists(BIN), "ordanel is not built")
class HeadlessDialog(unittest.TestCase):
    def setUp(self):
        self.scripts = tempfile.mkdtemp(prefix="ordanel_fake_gui_")
        self.script = os.path.join(self.scripts, "dialog.json")
        with open(self.script, "w") as f:
            json.dump({"features": 3, "o_gui_show_swipe": [{"result": "cancel"}]}, f)
        self.saved = os.environ.get("ORDANEL_FAKE_GUI")
        os.environ["ORDANEL_FAKE_GUI"] = self.script

    def tearDown(self):
        if self.saved is None:
            os.environ.pop("ORDANEL_FAKE_GUI", None)
        else:
            os.environ["ORDANEL_FAKE_GUI"] = self.saved
        shutil.rmtree(self.scripts, ignore_errors=True)

    def test_start_warns_and_records_only_the_dialog_calls(self):
        svc = Ordanel()
        try:
            self.assertTrue(svc.wait_log("TEST BED: the operator dialog is a headless stand-in playing " + self.script),
                            svc.log_tail())
        finally:
            svc.proc.terminate()
            code = svc.proc.wait(30)
            svc.close()
        self.assertEqual(code, 0)
        self.assertEqual(sorted(os.listdir(self.scripts)), ["dialog.json", "dialog.json.calls.jsonl"])
        with open(self.script + ".calls.jsonl") as f:
            lines = [json.loads(line) for line in f]
        ops = [line["op"] for line in lines]
        self.assertEqual(ops[0], "o_gui_init")
        self.assertIn({"op": "o_gui_features", "args": {}, "result": 3}, lines)
        self.assertIn("o_gui_run", ops)
        self.assertEqual(ops[-1], "o_gui_destroy")
        self.assertLessEqual(set(ops), {"o_gui_init", "o_gui_features", "o_gui_run", "o_gui_stop", "o_gui_hide",
                                        "o_gui_destroy"})


if __name__ == "__main__":
    main()
