#!/usr/bin/env python3
"""Every long option a program's --help prints is in its document's table of
options, and the table names no option the program does not take.

  check_help_options.py PROGRAM DOC.md
"""
import re
import subprocess
import sys


def main(argv):
    prog, doc = argv[1], argv[2]
    run = subprocess.run([prog, "--help"], capture_output=True, text=True, timeout=30)
    if run.returncode != 0:
        print(f"{prog} --help exited {run.returncode}: {run.stderr.strip()}")
        return 1
    printed = set(re.findall(r"^\s+(?:-\w,\s+)?(--[a-z][a-z-]*)", run.stdout, re.M))
    if not printed:
        print(f"{prog} --help printed no long options:\n{run.stdout}")
        return 1
    # The table's rows: "| `-p`, `--port` | ..." (a row may name two options).
    documented = set()
    for line in open(doc, encoding="utf-8"):
        if line.startswith("| `-"):
            documented.update(re.findall(r"`(--[a-z][a-z-]*)`", line.split("|")[1]))
    faults = [f"{doc}: {o} (printed by --help) is not in the table of options" for o in sorted(printed - documented)]
    faults += [f"{doc}: {o} is in the table of options, but --help does not print it"
               for o in sorted(documented - printed)]
    for f in faults:
        print(f)
    if faults:
        return 1
    print(f"{doc} lists the {len(printed)} options {prog} --help prints")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
