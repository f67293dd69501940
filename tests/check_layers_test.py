#!/usr/bin/env python3
"""The layer check finds every upward include in a small service tree, in
each spelling, and nothing else."""

import contextlib
import io
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_layers  # noqa: E402

# (file, its text); the lines marked UP must be reported, no other.
TREE = {
    "flow_table.h": "",
    "gui/dialog.h": '#include <corlane/dict.h>\n#include "core/txn.h" // UP\n',
    "core/txn.h": '#include "gui/dialog.h"\n#include "core/shared.h"\n',
    "core/shared.h": "",
    "core/db.cpp": (
        '#include "core/txn.h"\n'
        '#include "comm/comm.h" // UP\n'
        "#include <flows/flows.h> // UP\n"
        '  #  include "comm/rest.h" // UP\n'
        ' * #include "comm/comm.h" in a comment\n'
        '#include "shared.h"\n'
        "#include <kestrix/kestrix.h>\n"
    ),
    "comm/comm.h": '#include "core/txn.h"\n',
    "comm/rest.h": '#include "comm.h"\n',
    "comm/deep/wire.cpp": (
        '#include "../comm.h"\n'
        '#include "../../flows/flows.h" // UP\n'
        '#include "flow_table.h" // UP\n'
    ),
    "flows/flows.h": '#include "comm/comm.h"\n#include "core/txn.h"\n#include "gui/dialog.h"\n',
}


class CheckLayers(unittest.TestCase):
    def test_reports_each_upward_include_and_nothing_else(self):
        with tempfile.TemporaryDirectory() as root:
            want = []
            for rel, text in TREE.items():
                path = os.path.join(root, rel)
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "w") as f:
                    f.write(text)
                want += [(rel, n) for n, line in enumerate(text.splitlines(), 1) if "// UP" in line]

            got = [(f, n) for f, n, _, _, _ in check_layers.upward_includes(root)]
            self.assertEqual(sorted(got), sorted(want))

            out = io.StringIO()
            with contextlib.redirect_stdout(out):
                self.assertEqual(check_layers.main(["check_layers.py", root]), 1)
            self.assertIn("service/core/db.cpp:2: core/ includes comm/comm.h", out.getvalue())
            self.assertIn("service/comm/deep/wire.cpp:3: comm/ includes flow_table.h", out.getvalue())

    def test_refuses_a_directory_without_the_layers(self):
        with tempfile.TemporaryDirectory() as root:
            os.makedirs(os.path.join(root, "core"))
            with contextlib.redirect_stderr(io.StringIO()):
                self.assertEqual(check_layers.main(["check_layers.py", root]), 2)


if __name__ == "__main__":
    unittest.main()
