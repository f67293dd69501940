#!/usr/bin/env python3
"""The layer check finds every upward include in a small service tree, and
every include across drivers in a small drivers tree, in each spelling, and
nothing else."""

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

# A drivers tree: the lines marked ACROSS must be reported, no other (upp is
# built on rba; no other driver on another).
DRIVERS = {
    "qd_drivers.h": "",
    "rba/rba_int.h": '#include "qd_drivers.h"\n#include <corlane/io.h>\n',
    "rba/rba.cpp": (
        '#include "rba/rba_int.h"\n'
        '#include "rba_int.h"\n'
        '#include "upp/upp.h" // ACROSS\n'
        "#include <upp/upp.h> // ACROSS\n"
        '  #  include "../upp/upp.h" // ACROSS\n'
        '// #include "upp/upp.h" in a comment\n'
        '#include "messaging.h"\n'
        "#include <kestrix/kestrix.h>\n"
    ),
    "upp/upp.h": '#include "rba/rba_int.h"\n',
    "upp/upp.cpp": '#include "upp/upp.h"\n#include "../rba/rba_int.h"\n#include "neo/neo.h" // ACROSS\n',
    "neo/neo.h": '#include "qd_drivers.h"\n',
    "neo/deep/neo_msr.cpp": '#include "../neo.h"\n#include "../../rba/rba_int.h" // ACROSS\n',
}


def write_tree(root, tree, mark):
    """Writes the tree under root; the (file, line) pairs whose line carries mark."""
    want = []
    for rel, text in tree.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)
        want += [(rel, n) for n, line in enumerate(text.splitlines(), 1) if mark in line]
    return want


class CheckLayers(unittest.TestCase):
    def test_reports_each_upward_include_and_nothing_else(self):
        with tempfile.TemporaryDirectory() as root:
            want = write_tree(root, TREE, "// UP")

            got = [(f, n) for f, n, _, _, _ in check_layers.upward_includes(root)]
            self.assertEqual(sorted(got), sorted(want))

            out = io.StringIO()
            with contextlib.redirect_stdout(out):
                self.assertEqual(check_layers.main(["check_layers.py", root]), 1)
            self.assertIn("service/core/db.cpp:2: core/ includes comm/comm.h", out.getvalue())
            self.assertIn("service/comm/deep/wire.cpp:3: comm/ includes flow_table.h", out.getvalue())

    def test_reports_each_include_across_drivers_and_nothing_else(self):
        with tempfile.TemporaryDirectory() as root:
            want = write_tree(root, DRIVERS, "// ACROSS")

            got = [(f, n) for f, n, _, _, _ in check_layers.cross_driver_includes(root)]
            self.assertEqual(sorted(got), sorted(want))

            out = io.StringIO()
            with contextlib.redirect_stdout(out):
                self.assertEqual(check_layers.main(["check_layers.py", "--drivers", root]), 1)
            self.assertIn("devices/drivers/rba/rba.cpp:3: rba/ includes upp/upp.h, a header of upp/", out.getvalue())

            # Without them the tree passes.
            for rel in ("rba/rba.cpp", "upp/upp.cpp", "neo/deep/neo_msr.cpp"):
                path = os.path.join(root, rel)
                with open(path) as f:
                    kept = [line for line in f if "// ACROSS" not in line]
                with open(path, "w") as f:
                    f.writelines(kept)
            with contextlib.redirect_stdout(io.StringIO()):
                self.assertEqual(check_layers.main(["check_layers.py", "--drivers", root]), 0)

    def test_refuses_a_directory_without_the_layers(self):
        with tempfile.TemporaryDirectory() as root:
            os.makedirs(os.path.join(root, "core"))
            with contextlib.redirect_stderr(io.StringIO()):
                self.assertEqual(check_layers.main(["check_layers.py", root]), 2)
                self.assertEqual(check_layers.main(["check_layers.py", "--drivers", os.path.join(root, "core")]), 2)


if __name__ == "__main__":
    unittest.main()
