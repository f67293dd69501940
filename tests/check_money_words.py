#!/usr/bin/env python3
"""The money record alone gives a payment its money word.

Scans the service's sources (service/, not its tests) for the places that
once chose what an answer says of the money, and fails on any outside
the money record's own files (service/core/txn_money*.cpp and .h):

- the unknown word of a payment that went out unanswered or unreadable
  (QUORVAN_TIMEOUT set on a result, the "Key value response not received"
  mismatch), and the answer's money clauses ("NOT reversed: it stands",
  "whether the approval stands is unknown"), written as those literals;
- the cancel's own word "Transaction canceled", as a literal;
- the marks and calls the record replaced (payment_unknown, approval_stands,
  o_txn_keep_approval, o_txn_restore_approval, o_txn_answer_unknown, ...),
  by name;
- a write to the record's members from outside it (txn->money.<member>
  assigned, incremented, or changed through a member call such as reset or
  set), and a reference or pointer to the record that is not const (through
  which such writes would not name it): flows report to the record through
  its functions and read it, never write it.

It reads text, not C++: a word built at run time, a macro, or a write
through an alias it cannot see passes it.  A money key written into a
payment's answer is not its to find, by any name, case or route (a variable
key, a whole-dictionary copy, another name for the result): the answer's
money keys are the record's part, and the exit (o_money_exit) refuses, as a
fault of the service, an answer that leaves holding one the record did not
write.

A line may carry the marker "money-word: <why>" to be let through: the
exchange's time-out of a request that is not a payment (the password check,
a load) is that request's own answer.  Usage: check_money_words.py [service-dir]"""

import os
import re
import sys

OWNER = os.path.join("core", "txn_money*")
OWNER_RE = re.compile(r"^core[/\\]txn_money(_\w+)?\.(cpp|h)$")

RULES = [
    (re.compile(r"o_txn_set_result\w*\([^;]*O_ERR_QUORVAN_TIMEOUT"), "sets the unknown word QUORVAN_TIMEOUT"),
    (re.compile(r"Key value response not received"), "sets the unreadable answer's unknown word"),
    (re.compile(r"NOT reversed: it stands"), "writes the standing approval's money clause"),
    (re.compile(r"whether the approval stands is unknown"), "writes the unanswered undo's money clause"),
    (re.compile(r'"Transaction canceled"'), "writes the cancel's word"),
    (re.compile(r"\b(payment_unknown|approval_stands|approval_result|unknown_verbiage)\b"),
     "uses a mark the money record replaced"),
    (re.compile(r"\bo_txn_(keep_approval|restore_approval|answer_unknown|mark_payment_unknown)\b"),
     "calls a word chooser the money record replaced"),
    (re.compile(r"\bo_money_(seal_holds|copy_into_result)\b"), "calls a guard the money record's part replaced"),
    (re.compile(r"\bmoney\.[A-Za-z_]\w*(\.\w+|\[[^\]]*\])*\s*(=(?!=)|\+=|-=|\|=|&=|\+\+|--)"),
     "writes a member of the money record, which only its own files write"),
    (re.compile(r"(\+\+|--)\s*[\w>.-]*\bmoney\.\w+"), "writes a member of the money record, which only its own files write"),
    (re.compile(r"\bmoney\.[A-Za-z_]\w*(\.\w+|\[[^\]]*\])*\.(reset|set|clear|clear_keys|assign|swap|append|"
                r"push_back|emplace_back|insert|erase|release)\s*\("),
     "changes a member of the money record, which only its own files write"),
    (re.compile(r"(^|[;{}(,]\s*)(?!const\b)(auto|o_money_t|o_money_part_t)\s*[&*]\s*\w+\s*=\s*&?\s*[\w>.-]*\bmoney\b"
                r"(\.part)?\s*[;,)]"),
     "keeps a writable reference to the money record, which only its own files write"),
]


def scan(root):
    faults = []
    for base, dirs, files in os.walk(root):
        dirs[:] = [d for d in dirs if d not in ("tests", "fuzz")]
        for name in sorted(files):
            if not name.endswith((".cpp", ".h")):
                continue
            path = os.path.join(base, name)
            rel = os.path.relpath(path, root)
            if OWNER_RE.match(rel):
                continue
            with open(path, encoding="utf-8") as f:
                lines = f.read().split("\n")
            # Statements may span lines: each is checked whole, from the
            # line it starts on.  A "money-word:" comment on the line before
            # (or in it) lets it through.
            start, text = 0, ""
            for no, line in enumerate(lines):
                if not text.strip():
                    start = no
                text += line + "\n"
                if not (line.rstrip().endswith((";", "{", "}")) or line.strip().startswith(("//", "/*", "*"))):
                    continue
                stmt, text = text, ""
                before = lines[start - 1] if start > 0 else ""
                if "money-word:" in stmt or "money-word:" in before:
                    continue
                flat = " ".join(stmt.split())
                for pattern, what in RULES:
                    if pattern.search(flat):
                        faults.append("%s:%d: %s: %s" % (rel, start + 1, what, flat[:160]))
    return faults


def main(argv):
    root = argv[1] if len(argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "service")
    faults = scan(root)
    for f in faults:
        print(f)
    if faults:
        print("%d place(s) outside %s choose a payment's money word" % (len(faults), OWNER))
        return 1
    print("only %s chooses a payment's money word" % OWNER)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
