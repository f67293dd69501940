#!/usr/bin/env python3
"""No function is defined in a header without being inline.

A function defined in a header and not inline is defined once in every unit
that includes the header: two such units in one link fail it ("multiple
definition").  Unity batches hide that as long as both units land in one
batch, so a build with other batches, or without them (-DQ_UNITY=OFF),
breaks while the default build links.  The check reads the objects of the
libraries and programs the build made (the tests' own objects are left out:
they are the bulk of the time): a global code symbol that is not weak (nm's
"T"; inline functions and template instances are "W") whose line table
places it in a header is such a definition.  It needs the line tables of
the default build (-g1).

  check_header_definitions.py BUILD_DIR
"""
import os
import re
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

HEADER = re.compile(r"\.(h|hh|hpp|hxx|inl|ipp)$")
TEST_TARGET = re.compile(r"_test(_pch)?\.dir$")


def objects(build):
    for top, dirs, files in os.walk(build):
        dirs[:] = [d for d in dirs if not TEST_TARGET.search(d)]
        for f in files:
            if f.endswith(".o"):
                yield os.path.join(top, f)


def symbols(obj):
    """(type, name, file, line) of every global symbol defined in obj.  nm
    places a symbol at the line of its first instruction, which may belong
    to a function inlined there (a member's initialiser from the class's
    header, say): for a symbol placed in a header, addr2line's chain of
    inlined calls gives the function's own line, its last entry."""
    run = subprocess.run(["nm", "-l", "-C", "--defined-only", "--extern-only", obj], capture_output=True,
                         text=True)
    out = []
    for line in run.stdout.splitlines():
        parts = line.split(" ", 2)
        if len(parts) < 3:
            continue
        addr, kind, rest = parts
        name, _, where = rest.partition("\t")
        path, _, lineno = where.rpartition(":")
        out.append([kind, name, path, lineno, addr])
    suspects = [s for s in out if s[0] == "T" and HEADER.search(s[2])]
    for s, own in zip(suspects, own_lines(obj, [s[4] for s in suspects])):
        if own is not None:
            s[2], s[3] = own
    return [tuple(s[:4]) for s in out]


def own_lines(obj, addrs):
    """The file and line of the function at each address, through the
    inlined calls there; None where addr2line knows none."""
    found = []
    for addr in addrs:
        run = subprocess.run(["addr2line", "-i", "-e", obj, "0x" + addr], capture_output=True, text=True)
        last = run.stdout.strip().splitlines()[-1:] if run.returncode == 0 else []
        path, _, lineno = last[0].rpartition(":") if last else ("", "", "")
        found.append((path, lineno.split(" ")[0]) if path and not path.startswith("??") else None)
    return found


def main(argv):
    build = argv[1] if len(argv) > 1 else "."
    objs = sorted(objects(build))
    if not objs:
        print(f"no objects under {build}")
        return 1
    with ThreadPoolExecutor(max_workers=os.cpu_count() or 2) as pool:
        found = list(pool.map(symbols, objs))
    placed = 0
    faults = []
    for obj, syms in zip(objs, found):
        for kind, name, path, lineno in syms:
            # Thunks the compiler makes for a class's virtual functions sit
            # at the class's line in its header, wherever the function is.
            if kind != "T" or not path or name.startswith(("non-virtual thunk", "virtual thunk")):
                continue
            placed += 1
            if HEADER.search(path) and not path.startswith("/usr/"):
                short = name.split("(")[0] + ("(...)" if "(" in name else "")
                faults.append(f"{path}:{lineno}: {short} is defined in a header without inline "
                              f"(in {os.path.relpath(obj, build)})")
    if placed == 0:
        print("no code symbol of these objects has a line: the build has no line tables (-g1 or more)")
        return 1
    for f in sorted(set(faults)):
        print(f)
    if faults:
        print("a unit that includes such a header defines the function once more, and two in one link "
              "fail it: make the function inline (or static, or move it into one source file)")
        return 1
    print(f"{placed} global functions in {len(objs)} objects: none defined in a header without inline")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
