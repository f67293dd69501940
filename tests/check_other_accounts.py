#!/usr/bin/env python3
"""Every process a test starts as another account goes through the black-box
harness's as_account (tests/e2e/harness.py), which runs this build's programs
from copies every account can reach: a test that calls setpriv itself runs
the build tree's programs, which fail to load from a checkout only its owner
may enter (root's home) while they pass from a checkout every account may
pass.  Lists each place outside the harness that names setpriv as a program.

  check_other_accounts.py [ROOT]     ROOT: the source tree (default: this file's ..)
"""
import os
import re
import sys

# setpriv as a command's word: the name quoted, in a list or a call.
CALL = re.compile(r"""["']setpriv["']""")
HARNESS = os.path.join("tests", "e2e", "harness.py")


def offenders(root):
    found = []
    for top in ("tests", "tester", "sim", "scripts", "bench"):
        for folder, _, files in os.walk(os.path.join(root, top)):
            for name in files:
                path = os.path.join(folder, name)
                rel = os.path.relpath(path, root)
                if not name.endswith(".py") or rel == HARNESS:
                    continue
                with open(path, encoding="utf-8", errors="replace") as f:
                    for number, line in enumerate(f, 1):
                        if CALL.search(line) and "which(" not in line:
                            found.append("%s:%d: %s" % (rel, number, line.strip()))
    return found


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir)
    found = offenders(root)
    for line in found:
        print(line)
    if found:
        print("start processes of another account through harness.as_account, not setpriv itself")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
