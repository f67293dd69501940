#!/usr/bin/env python3
"""scripts/terminal_record.py, the step of scripts/run that prints every
message the simulated terminal was sent, run as scripts/run runs it on
records of termsim's form: text and binary messages, link acknowledgements,
the host's answers, and records that show a fault.

  terminal_record_test.py [ROOT]     ROOT: the source tree (default: this file's ..)
"""
import json
import os
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.abspath(sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
SCRIPT = os.path.join(ROOT, "scripts", "terminal_record.py")


def run(lines):
    with tempfile.NamedTemporaryFile("w", suffix=".jsonl", delete=False) as f:
        f.write("".join((l if isinstance(l, str) else json.dumps(l)) + "\n" for l in lines))
    try:
        return subprocess.run([sys.executable, SCRIPT, f.name], capture_output=True, text=True, timeout=60)
    finally:
        os.unlink(f.name)


class TerminalRecord(unittest.TestCase):
    def test_every_message_sent_is_printed_text_and_binary(self):
        r = run([
            {"t": 1, "dir": "rx", "data": "01.0000\x1c9"},
            {"t": 2, "dir": "rx", "kind": "ack", "hex": "06"},
            {"t": 3, "dir": "tx", "data": "01.00000000"},
            {"t": 4, "dir": "rx", "hex": "36 32 2E 41 2E 50 4E 47 1C 89 50 4E 47 00 01"},
            {"t": 5, "dir": "rx", "data": "62.X" + "y" * 300},
            {"t": 6, "dir": "rx", "hex": " ".join(["3C 61 3E"] * 50 + ["FF 2A"])},
            {"t": 7, "dir": "rx", "hex": "30 30 2E 30"},
        ])
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        lines = r.stdout.splitlines()
        # Binary messages show the text they start with and their size, not
        # their bytes.
        self.assertEqual(lines[:2], ["     1  01.0000<FS>9", "     2  62.A.PNG<FS> ... (15 bytes, binary)"])
        self.assertTrue(lines[2].startswith("     3  62.Xyyy") and lines[2].endswith("... (304 bytes)"), lines[2])
        self.assertEqual(lines[3], "     4  " + ("<a>" * 50)[:110] + " ... (152 bytes, binary)")
        self.assertEqual(lines[4:], ["     5  00.0", "  (5 messages, 1 link acknowledgements)"])

    def test_a_fault_in_the_record_exits_1_after_printing_the_rest(self):
        cases = [
            ("not json", "{oops", "line 1 is not JSON"),
            ("neither form", {"dir": "rx", "t": 1}, "line 1 holds neither data nor hexadecimal bytes"),
            ("bad hex", {"dir": "rx", "t": 1, "hex": "6Z"}, "line 1 holds neither data nor hexadecimal bytes"),
            ("failed script", {"dir": "fail", "data": "expected 00.", "t": 1}, "script failed: expected 00."),
        ]
        for name, bad, why in cases:
            with self.subTest(name):
                r = run([bad, {"t": 2, "dir": "rx", "data": "00.0000"}])
                self.assertEqual(r.returncode, 1, r.stdout)
                self.assertIn(why, r.stderr)
                self.assertIn("     1  00.0000", r.stdout)


if __name__ == "__main__":
    unittest.main(verbosity=2)
