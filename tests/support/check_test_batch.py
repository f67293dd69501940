#!/usr/bin/env python3
"""Checks a test program built from several test sources (cmake/q.cmake,
q_test_programs): every test it holds runs under exactly one source's ctest
test, and every source's filter finds a test.

    check_test_batch.py <program> <test name>... -- <filter>...

The names and filters pair up in order; a filter is GoogleTest's positive
form, patterns joined by ':'."""

import fnmatch
import subprocess
import sys


def listed_tests(program):
    """The full names of the program's tests, as --gtest_list_tests gives them."""
    out = subprocess.run([program, "--gtest_list_tests"], check=True, capture_output=True, text=True,
                         timeout=60).stdout
    tests, suite = [], ""
    for line in out.splitlines():
        if not line.strip():
            continue
        if not line.startswith(" "):
            suite = line.split("#")[0].strip()
        else:
            tests.append(suite + line.split("#")[0].strip())
    return tests


def problems(tests, names, filters):
    """What is wrong: tests under no filter or under two, filters finding none."""
    found = []
    owners = {t: [] for t in tests}
    for name, filt in zip(names, filters):
        patterns = [p for p in filt.split(":") if p]
        hits = [t for t in tests if any(fnmatch.fnmatchcase(t, p) for p in patterns)]
        if not hits:
            found.append("%s: its filter %r finds no test" % (name, filt))
        for t in hits:
            owners[t].append(name)
    for t, who in owners.items():
        if not who:
            found.append("%s: no source's test runs it" % t)
        elif len(who) > 1:
            found.append("%s: runs under %s" % (t, " and ".join(who)))
    return found


def main(argv):
    if "--" not in argv or len(argv) < 4:
        print(__doc__)
        return 2
    program, rest = argv[1], argv[2:]
    cut = rest.index("--")
    names, filters = rest[:cut], rest[cut + 1:]
    if len(names) != len(filters):
        print("check_test_batch: %d names but %d filters" % (len(names), len(filters)))
        return 2
    found = problems(listed_tests(program), names, filters)
    for p in found:
        print(p)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
