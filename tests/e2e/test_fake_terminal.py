"""Black-box test of the scripted terminal's switch: ordanel started with
ORDANEL_FAKE_TERMINALS warns that device type fake plays the folder's
scripts, leaves the folder as it was, and still offers clients only the real
device types; started without it, it says nothing of the kind.

No request action reaches the device registry yet (every flow answers "not
available yet"), so acceptance of o_devicetype=fake is checked at the
registry level by the FakeTerminal unit tests; here the start is real."""

import csv
import io
import json
import os
import shutil
import tempfile
import unittest

from harness import BIN, FS, STX, Ordanel, main, read_frames

WARNING = "TEST BED: device type fake plays the scripted terminals in "


def device_types(svc):
    with svc.connect() as s:
        s.sendall(STX + b"id-1" + FS + b"o_action=devicetypes" + b"\x03")
        text = read_frames(s, 1)[0].partition(FS)[2].decode()
    return [row[0] for row in list(csv.reader(io.StringIO(text)))[1:]]


@unittest.skipUnless(os.path.exists(BIN), "ordanel is not built")
class FakeTerminalSwitch(unittest.TestCase):
    def setUp(self):
        self.scripts = tempfile.mkdtemp(prefix="ordanel_fake_terminals_")
        with open(os.path.join(self.scripts, "lane1.json"), "w") as f:
            json.dump({"serial": "SN-1", "QD_dev_print": [{"result": "NOPAPER"}]}, f)
        self.saved = os.environ.pop("ORDANEL_FAKE_TERMINALS", None)

    def tearDown(self):
        os.environ.pop("ORDANEL_FAKE_TERMINALS", None)
        if self.saved is not None:
            os.environ["ORDANEL_FAKE_TERMINALS"] = self.saved
        shutil.rmtree(self.scripts, ignore_errors=True)

    def stop(self, svc):
        """Stops the service; its exit code and its whole log."""
        svc.proc.terminate()
        code = svc.proc.wait(30)
        text = svc.log_text()
        svc.close()
        return code, text

    def test_with_the_variable_it_warns_and_lists_only_real_types(self):
        os.environ["ORDANEL_FAKE_TERMINALS"] = self.scripts
        svc = Ordanel(sharedsecret=None)
        try:
            self.assertTrue(svc.wait_log(WARNING + self.scripts), svc.log_tail())
            self.assertTrue(svc.wait_log("Device type 'fake' plays the scripts in '%s'" % self.scripts),
                            svc.log_tail())
            types = device_types(svc)
            self.assertEqual(len(types), 15, types)
            self.assertNotIn("fake", types)
        finally:
            code, _ = self.stop(svc)
        self.assertEqual(code, 0)
        # Nothing used a terminal: the folder holds only its script.
        self.assertEqual(os.listdir(self.scripts), ["lane1.json"])

    def test_without_the_variable_there_is_no_test_bed(self):
        svc = Ordanel(sharedsecret=None)
        try:
            self.assertNotIn("fake", device_types(svc))
        finally:
            code, text = self.stop(svc)
        self.assertEqual(code, 0)
        # The whole log, written by the time the process is gone.
        self.assertIn("System ID: ", text)
        self.assertNotIn("TEST BED", text)
        self.assertNotIn("'fake'", text)


if __name__ == "__main__":
    main()
