#!/usr/bin/env python3
"""Checks that the state machines jump to states by name, not by number.

Each machine of the service's flows and the device drivers declares its
states with Q_SM_STATES (an enum whose values are the state ids), and every
jump names its target: go(next, Txn::Finish), *next = Card::Retry,
post_prompt<Txn::ReadCard>.  A bare number at a jump is what this check
reports:

  go(next, 33)  next_to(next, 20)  *next = 5  *next = x ? 3 : 4
  post_map_online(txn, status, next, 5) (a helper given next and a target)
  post_prompt<11>  pre_x<2>  to33, post_next10 (helpers named after their
  target)

*next = 0 is no jump (it leaves the default successor), and is allowed.

A state is inserted by name too, outside the tests' own machines:
add(m, Reset::SEND, ...), Q_state_machine_insert_state(sm, Card::Read, ...),
not add(m, 3, ...).

Usage: check_states.py PROJECT_SOURCE_DIR
Prints one line per numeric jump, "<file>:<line>: <text>", and exits 1 when
there is any, or when a file of the pending list below holds none any more
(take it off the list); exits 2 when the directory has no service/.
"""

import os
import re
import sys

# The trees whose machines are checked, relative to the project directory.
TREES = ("service", "devices/drivers")
SOURCE_SUFFIXES = (".h", ".cpp", ".cc", ".inc")

# Files whose machines still jump by number, to be converted; the check
# passes over them.  Each one still holding a numeric jump is required, so
# the list can only shrink.  Every machine jumps to and inserts its states by
# name now: none is left.
PENDING = frozenset()

NUMBER = re.compile(r"(?<![\w.'[])\d+(?![\w.'])")
# A jump helper's call: go(next, ...), next_to(next, ...), up to its ")".
JUMP_CALL = re.compile(r"\b(?:go|next_to|jump)\s*\(\s*\w+\s*,([^;{}]*)\)")
# A helper handed the next-id pointer and, right after it, the target as
# its last argument, or any helper named as a callback or jump is:
# post_map_online(txn, status, next, 5), post_message(d, s, next, 15, "").
# (A driver's send(h, next, 4, path, ...) passes a method, not a state.)
JUMP_HELPER = re.compile(r"(?:post|pre|go|jump|next|to)(?:_|$)")
NEXT_ARG = re.compile(r"\b\w*next\w*\s*,\s*(?<![\w.'])(\d+)\s*([,)])")
# A written next id: *next = ..., *next_id = ... (up to the ";").
NEXT_WRITE = re.compile(r"(?:^|[;{})]|\belse)\s*\*\s*\w*next\w*\s*=(?!=)([^;{}]*)")
# A callback instantiated with a target: post_prompt<11>, pre_x<2>.
TEMPLATE_TARGET = re.compile(r"\b(?:post|pre|to|go|jump|next)\w*\s*<\s*\d+\s*>")
# A helper named after its target state: to33, to8, post_next10.
NAMED_AFTER = re.compile(r"\b(?:\w+_)?(?:to|next)\d+\b")
# A state inserted by number: a call to an insertion helper (add, add_sub,
# sm_add, Q_state_machine_insert_state, ...; not a member call such as
# s.insert(0, ...)) whose second argument, the state id, is a number.
INSERT_CALL = re.compile(r"(?<![\w.>])(?:\w+_)?(?:add|insert)(?:_\w+)?\s*\(\s*[\w>.\-]+\s*,\s*(\d+)\s*[,)]")
LINE_COMMENT = re.compile(r"//.*$")
STRING = re.compile(r'"(?:\\.|[^"\\])*"')


def code_lines(text):
    """(line number, code) with strings and comments blanked."""
    in_block = False
    for n, line in enumerate(text.splitlines(), 1):
        line = STRING.sub('""', line)
        out = ""
        i = 0
        while i < len(line):
            if in_block:
                end = line.find("*/", i)
                if end < 0:
                    i = len(line)
                else:
                    in_block = False
                    i = end + 2
                continue
            start = line.find("/*", i)
            if start < 0:
                out += line[i:]
                break
            out += line[i:start]
            in_block = True
            i = start + 2
        yield n, LINE_COMMENT.sub("", out)


def callee(code, pos):
    """The name of the call whose parentheses enclose code[pos]."""
    depth = 0
    for i in range(pos - 1, -1, -1):
        if code[i] == ")":
            depth += 1
        elif code[i] == "(":
            if depth == 0:
                m = re.search(r"(\w+)\s*$", code[:i])
                return m.group(1) if m else ""
            depth -= 1
    return ""


def names_a_number(expr):
    """The jump expression's value may be a bare number: the whole of it, a
    branch of a ?:, or an argument (ecid(h, 12)); not an operand such as the
    0 of "x != 0 ? A : B"."""
    for m in NUMBER.finditer(expr):
        before = expr[: m.start()].rstrip()
        after = expr[m.end() :].lstrip()
        if (before == "" or before[-1] in "?:,(") and (after == "" or after[0] in ":),"):
            return True
    return False


def numeric_jumps(text, inserts=True):
    """(line number, code) of each line that jumps to a state by number, or
    (with inserts) inserts one by number."""
    for n, code in code_lines(text):
        hit = inserts and any(m.group(1) != "0" for m in INSERT_CALL.finditer(code))
        hit = hit or any(names_a_number(m.group(1)) for m in JUMP_CALL.finditer(code))
        hit = hit or any(
            m.group(1) != "0" and (m.group(2) == ")" or JUMP_HELPER.match(callee(code, m.start())))
            for m in NEXT_ARG.finditer(code)
        )
        hit = hit or any(
            names_a_number(m.group(1)) and m.group(1).strip() != "0" for m in NEXT_WRITE.finditer(code)
        )
        hit = hit or TEMPLATE_TARGET.search(code) or NAMED_AFTER.search(code)
        if hit:
            yield n, code.strip()


def scan(root):
    """{file relative to root: [(line, code)]} over the checked trees."""
    found = {}
    for tree in TREES:
        base = os.path.join(root, tree)
        for dirpath, dirnames, filenames in os.walk(base):
            dirnames.sort()
            for name in sorted(filenames):
                if not name.endswith(SOURCE_SUFFIXES):
                    continue
                path = os.path.join(dirpath, name)
                rel = os.path.relpath(path, root).replace(os.sep, "/")
                with open(path, encoding="utf-8", errors="replace") as f:
                    hits = list(numeric_jumps(f.read(), inserts="/tests/" not in "/" + rel))
                if hits:
                    found[rel] = hits
    return found


def problems(root, pending):
    """The lines to print: numeric jumps outside the pending files, and the
    pending files that hold none any more."""
    found = scan(root)
    out = []
    for rel, hits in sorted(found.items()):
        if rel in pending:
            continue
        out += ["%s:%d: a state by number: %s" % (rel, n, code) for n, code in hits]
    for rel in sorted(pending):
        if rel not in found:
            out.append("%s: no numeric jump left: take it off the pending list" % rel)
    return out


def main(argv):
    if len(argv) != 2 or not os.path.isdir(os.path.join(argv[1], "service")):
        print("usage: check_states.py PROJECT_SOURCE_DIR", file=sys.stderr)
        return 2
    lines = problems(argv[1], PENDING)
    for line in lines:
        print(line)
    return 1 if lines else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
