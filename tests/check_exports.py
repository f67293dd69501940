#!/usr/bin/env python3
"""Checks that a shared library exports the functions its public header
declares with the export marker, and nothing else.

The library's dynamic symbol table is read by `nm -D --defined-only`; the
header's declarations are those that begin with the marker (QD_API for the
device library).  Internal functions are hidden; a marker left on one, or a
symbol the linker lets through, shows here.

Usage: check_exports.py LIBRARY HEADER [MARKER]
Prints one line per exported symbol the header does not declare and per
declared function the library does not export, and exits 1 when there is
any; exits 2 when nm cannot read the library or the header declares
nothing.
"""

import re
import subprocess
import sys

COMMENT = re.compile(r"/\*.*?\*/|//[^\n]*", re.S)
DIRECTIVE = re.compile(r"^[ \t]*#.*?(?<!\\)$", re.M | re.S)


def declared(text, marker="QD_API"):
    """Names of the functions the header text declares with the marker."""
    text = DIRECTIVE.sub("", COMMENT.sub(" ", text))
    # The name is the last word before the first parenthesis of the
    # declaration; parameters (function pointers among them) come after it.
    decl = re.compile(r"\b%s\b([^;{()]*?)\b([A-Za-z_]\w*)\s*\(" % re.escape(marker))
    return {m.group(2) for m in decl.finditer(text)}


def exported(library):
    """Names of the library's defined dynamic symbols (without versions)."""
    out = subprocess.run(["nm", "-D", "--defined-only", library], capture_output=True, text=True)
    if out.returncode != 0:
        raise OSError(out.stderr.strip() or "nm failed on %s" % library)
    names = set()
    for line in out.stdout.splitlines():
        fields = line.split()
        if fields:
            names.add(fields[-1].split("@")[0])
    return names


def main(argv):
    if len(argv) not in (3, 4):
        print("usage: check_exports.py LIBRARY HEADER [MARKER]", file=sys.stderr)
        return 2
    library, header = argv[1], argv[2]
    marker = argv[3] if len(argv) == 4 else "QD_API"
    with open(header, encoding="utf-8") as f:
        public = declared(f.read(), marker)
    if not public:
        print("%s declares no function with %s" % (header, marker), file=sys.stderr)
        return 2
    try:
        have = exported(library)
    except OSError as e:
        print(e, file=sys.stderr)
        return 2
    extra = sorted(have - public)
    missing = sorted(public - have)
    for name in extra:
        print("%s: exports %s, which %s does not declare" % (library, name, header))
    for name in missing:
        print("%s: does not export %s, declared in %s" % (library, name, header))
    if extra or missing:
        print("%d symbol(s) exported beyond the public header, %d of its function(s) not exported" %
              (len(extra), len(missing)))
        return 1
    print("%s exports the %d functions of %s and nothing else" % (library, len(public), header))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
