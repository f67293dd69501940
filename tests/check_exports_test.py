#!/usr/bin/env python3
"""The export check reads a real shared library (built here with the C
compiler named by CC) through nm and reports each symbol exported beyond
the header's marked functions and each marked function not exported."""

import contextlib
import io
import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_exports  # noqa: E402

HEADER = """/* A library whose API is its marked functions.  QD_API void in_comment(void); */
#ifndef LIB_H
#define LIB_H
#if defined(LIB_BUILDING)
#define QD_API __attribute__((visibility("default")))
#else
#define QD_API
#endif
#define LIB_CALL(x) \\
    QD_API int in_macro(x)
QD_API int lib_open(const char *name);
// QD_API int in_line_comment(void);
QD_API const char *const *
lib_list(void (*each)(const char *item, void *arg),
         void *arg);
int lib_unmarked(void);
QD_API int lib_missing(void);
#endif
"""

# The library: the two marked functions, an unmarked one left at default
# visibility (a stray export), a hidden one, and a global variable.
SOURCE = """#define LIB_BUILDING 1
#include "lib.h"
int lib_open(const char *name) { return name != 0; }
const char *const *lib_list(void (*each)(const char *, void *), void *arg) { (void)each; (void)arg; return 0; }
__attribute__((visibility("default"))) int lib_unmarked(void) { return 1; }
int lib_hidden(void) { return 2; }
__attribute__((visibility("default"))) int lib_table[4];
"""


def build(folder, source):
    with open(os.path.join(folder, "lib.h"), "w") as f:
        f.write(HEADER)
    with open(os.path.join(folder, "lib.c"), "w") as f:
        f.write(source)
    lib = os.path.join(folder, "liblib.so")
    cc = os.environ.get("CC", "cc")
    subprocess.run([cc, "-shared", "-fPIC", "-fvisibility=hidden", "-o", lib, os.path.join(folder, "lib.c")],
                   check=True)
    return lib


class CheckExports(unittest.TestCase):
    def test_reads_the_marked_declarations_only(self):
        self.assertEqual(check_exports.declared(HEADER), {"lib_open", "lib_list", "lib_missing"})

    def test_reports_each_stray_export_and_each_missing_function(self):
        with tempfile.TemporaryDirectory() as folder:
            lib = build(folder, SOURCE)
            header = os.path.join(folder, "lib.h")
            out = io.StringIO()
            with contextlib.redirect_stdout(out):
                self.assertEqual(check_exports.main(["check_exports.py", lib, header]), 1)
            lines = [l for l in out.getvalue().splitlines() if l.startswith(lib)]
            self.assertEqual(sorted(lines), sorted([
                "%s: exports lib_table, which %s does not declare" % (lib, header),
                "%s: exports lib_unmarked, which %s does not declare" % (lib, header),
                "%s: does not export lib_missing, declared in %s" % (lib, header),
            ]))

    def test_passes_a_library_that_exports_its_header(self):
        with tempfile.TemporaryDirectory() as folder:
            source = SOURCE.replace("__attribute__((visibility(\"default\"))) ", "")
            source += "int lib_missing(void) { return 3; }\n"
            lib = build(folder, source)
            with contextlib.redirect_stdout(io.StringIO()):
                self.assertEqual(check_exports.main(["check_exports.py", lib, os.path.join(folder, "lib.h")]), 0)

    def test_refuses_what_nm_cannot_read(self):
        with tempfile.TemporaryDirectory() as folder:
            with open(os.path.join(folder, "lib.h"), "w") as f:
                f.write(HEADER)
            with contextlib.redirect_stderr(io.StringIO()):
                self.assertEqual(check_exports.main(["check_exports.py", os.path.join(folder, "none.so"),
                                                     os.path.join(folder, "lib.h")]), 2)


if __name__ == "__main__":
    unittest.main()
