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

and the other places a state id is written or read as a number:

  *next = 0 (the default successor: Q_SM_DEFAULT_SUCCESSOR)
  *next != 2, *next == 3 (a jump compared with a state)
  identity(h, next, "get serial number", 8, text) (a number right after
  next and a text: the helper's own or wait state)
  receive_empty(h, next, name, nullptr, 0, 2) (a number where a helper
  declared in the checked trees takes next and a state: a uint64_t
  parameter named self, state or *_state, or one the helper writes to the
  next id, compares it with or hands on as another helper's state)

A state is inserted by name too, outside the tests' own machines:
add(m, Reset::SEND, ...), Q_state_machine_insert_state(sm, Card::Read, ...),
not add(m, 3, ...).

In the service, where txn.h names the payment's outcomes (O_OUTCOME_*), an
outcome is set and compared by name as well, tests included:
txn->outcome == 2, outcome = auth ? 2 : 1, EXPECT_EQ(txn->outcome, 2).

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
# the list can only shrink.  Every machine names its states now: none is
# left.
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
# A written next id compared with a number: *next != 2, 3 == *next_id.
NEXT_COMPARE = re.compile(
    r"\*\s*\w*next\w*\s*[!=]=\s*(?<![\w.'])\d+(?![\w.'])|(?<![\w.'])\d+\s*[!=]=\s*\*\s*\w*next\w*"
)
# A number right after next and a text: the helper's own or wait state,
# identity(h, next, "get serial number", 8, text).
NEXT_TEXT_NUMBER = re.compile(r"\b\w*next\w*\s*,\s*\"\"\s*,\s*\d+\s*[,)]")
# A parameter that takes a state id: uint64_t self, uint64_t wait_state.
STATE_PARAM = re.compile(r"\buint64_t\s+(?:self|state|\w+_state)\s*$")
NEXT_PARAM = re.compile(r"\buint64_t\s*\*\s*\w*next\w*\s*$")
# A helper's declaration or definition: a name and its parameter list.
DECLARATION = re.compile(r"\b(\w+)\s*\(([^()]*)\)\s*(?:const\s*)?[;{]")
CALL = re.compile(r"(?<![\w.>:])(?:\w+::)*(\w+)\s*\(")
# The payment's outcome set or compared as a number (the service only).
OUTCOME_COMPARE = re.compile(
    r"\b\w*outcome\s*[!=]=\s*\d+(?![\w.])|(?<![\w.])\d+\s*[!=]=\s*[\w>.-]*\boutcome\b"
    r"|\b(?:EXPECT|ASSERT)_(?:EQ|NE)\(\s*[\w>.()-]*outcome\s*,\s*\d+\s*\)"
    r"|\b(?:EXPECT|ASSERT)_(?:EQ|NE)\(\s*\d+\s*,\s*[\w>.()-]*outcome\s*\)"
)
OUTCOME_WRITE = re.compile(r"\b\w*outcome\s*=(?!=)([^;{}]*)")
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


def split_args(text):
    """The top-level arguments of an argument list."""
    args, depth, start = [], 0, 0
    for i, c in enumerate(text):
        if c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
        elif c == "," and depth == 0:
            args.append(text[start:i].strip())
            start = i + 1
    args.append(text[start:].strip())
    return args if args != [""] else []


def names_param(expr, param):
    """The expression's value may be the parameter itself: the whole of it
    or a branch of a ?:."""
    for m in re.finditer(r"(?<![\w.>])" + re.escape(param) + r"(?![\w(])", expr):
        before = expr[: m.start()].rstrip()
        after = expr[m.end() :].lstrip()
        if (before == "" or before[-1] in "?:(") and (after == "" or after[0] in ":)"):
            return True
    return False


def body_after(code, pos):
    """The text of the braces that open at code[pos]."""
    depth = 0
    for i in range(pos, len(code)):
        if code[i] == "{":
            depth += 1
        elif code[i] == "}":
            depth -= 1
            if depth == 0:
                return code[pos + 1 : i]
    return code[pos + 1 :]


def state_helpers(texts):
    """{helper name: {(number of parameters, positions of its state
    parameters)}} of the helpers declared in texts that take the next-id
    pointer and a state id: a uint64_t parameter named self, state or
    *_state, or one the helper writes to the next id, compares it with, or
    hands on to another helper as its state."""
    helpers = {}
    bodies = []
    for text in texts:
        code = "\n".join(c for _, c in code_lines(text))
        for m in DECLARATION.finditer(code):
            params = [p.split("=")[0].strip() for p in split_args(m.group(2))]
            if not any(NEXT_PARAM.search(p) for p in params):
                continue
            named = frozenset(i for i, p in enumerate(params) if STATE_PARAM.search(p))
            shape = (len(params), named)
            if code[m.end() - 1] == "{":
                bodies.append((m.group(1), params, body_after(code, m.end() - 1), named))
            if named:
                helpers.setdefault(m.group(1), set()).add(shape)
    # What a body does with a parameter, to a fixed point: a parameter handed
    # on as another helper's state is a state too.
    changed = True
    while changed:
        changed = False
        for name, params, body, named in bodies:
            states = set(named)
            for i, p in enumerate(params):
                pm = re.search(r"\buint64_t\s+(\w+)$", p)
                if pm is None or i in states:
                    continue
                arg = pm.group(1)
                if (
                    any(names_param(w.group(1), arg) for w in NEXT_WRITE.finditer(body))
                    or re.search(r"\*\s*\w*next\w*\s*[!=]=\s*" + arg + r"\b", body)
                    or any(
                        names_param(a, arg) for _, _, a in helper_args(body, helpers, states_only=True)
                    )
                ):
                    states.add(i)
            if states:
                shape = (len(params), frozenset(states))
                if shape not in helpers.get(name, set()):
                    helpers.setdefault(name, set()).add(shape)
                    changed = True
    return helpers


def helper_args(code, helpers, states_only=False):
    """(position, helper, argument) of each argument of a call to a helper
    of helpers (with states_only, of its state arguments only)."""
    for m in CALL.finditer(code):
        shapes = helpers.get(m.group(1))
        if not shapes:
            continue
        depth, end = 0, None
        for i in range(m.end() - 1, len(code)):
            if code[i] in "([{":
                depth += 1
            elif code[i] in ")]}":
                depth -= 1
                if depth == 0:
                    end = i
                    break
        if end is None:
            continue
        args = split_args(code[m.end() : end])
        for count, states in shapes:
            if count == len(args):
                for i in sorted(states) if states_only else range(len(args)):
                    yield m.start(), m.group(1), args[i]


def numeric_state_args(text, helpers):
    """The line numbers of calls that hand a helper of helpers a number as
    its state."""
    code = "\n".join(c for _, c in code_lines(text))
    for pos, _, arg in helper_args(code, helpers, states_only=True):
        if names_a_number(arg):
            yield code.count("\n", 0, pos) + 1


def numeric_jumps(text, inserts=True, helpers=None, outcomes=False):
    """(line number, code) of each line that jumps to a state by number, or
    (with inserts) inserts one by number, or hands one of helpers a number
    as its state, or (with outcomes) sets or compares the payment's outcome
    as a number."""
    calls = set(numeric_state_args(text, helpers)) if helpers else set()
    for n, code in code_lines(text):
        hit = inserts and any(m.group(1) != "0" for m in INSERT_CALL.finditer(code))
        hit = hit or any(names_a_number(m.group(1)) for m in JUMP_CALL.finditer(code))
        hit = hit or any(
            m.group(1) != "0" and (m.group(2) == ")" or JUMP_HELPER.match(callee(code, m.start())))
            for m in NEXT_ARG.finditer(code)
        )
        hit = hit or any(names_a_number(m.group(1)) for m in NEXT_WRITE.finditer(code))
        hit = hit or TEMPLATE_TARGET.search(code) or NAMED_AFTER.search(code)
        hit = hit or NEXT_COMPARE.search(code) or NEXT_TEXT_NUMBER.search(code) or n in calls
        if outcomes and not hit:
            hit = OUTCOME_COMPARE.search(code) or any(
                names_a_number(m.group(1)) for m in OUTCOME_WRITE.finditer(code)
            )
        if hit:
            yield n, code.strip()


def sources(root):
    """{file relative to root: its text} over the checked trees."""
    texts = {}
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
                    texts[rel] = f.read()
    return texts


def scan(root):
    """{file relative to root: [(line, code)]} over the checked trees."""
    texts = sources(root)
    helpers = state_helpers(texts.values())
    found = {}
    for rel, text in texts.items():
        hits = list(
            numeric_jumps(
                text,
                inserts="/tests/" not in "/" + rel,
                helpers=helpers,
                outcomes=rel.startswith("service/"),
            )
        )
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
