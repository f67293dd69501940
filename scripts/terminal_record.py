#!/usr/bin/env python3
"""Prints every message a simulated terminal was sent, from termsim's record
(--record FILE: one JSON object per line).

  terminal_record.py RECORD

A message is a line with "dir": "rx" (from the host) and no "kind" (the link's
acknowledgements and refused frames carry one and are only counted).  Its
text is "data", or "hex" for bytes that are not all text (an image, a file of
an upload): of those only the text before the first byte that is not ASCII is
shown, then "... (N bytes, binary)", never the bytes themselves.  Control
bytes are shown as <FS>, <GS>, <RS>, <US> or <xNN>, and a long message is cut
with its length.  A record line that cannot be read, or a failed script
({"dir": "fail"}), makes it exit 1 after printing the rest.
"""
import json
import sys

WIDTH = 110
NAMES = {0x1C: "<FS>", 0x1D: "<GS>", 0x1E: "<RS>", 0x1F: "<US>"}


def shown(text):
    out = []
    for ch in text:
        c = ord(ch)
        out.append(NAMES.get(c, "<x%02X>" % c) if c < 0x20 or c == 0x7F else ch)
    return "".join(out)


def message_text(entry):
    """The message as one printable line; None when the entry holds neither
    form, or hex that is not hexadecimal."""
    binary = False
    if isinstance(entry.get("data"), str):
        text, size = shown(entry["data"]), len(entry["data"].encode())
    elif isinstance(entry.get("hex"), str):
        try:
            raw = bytes.fromhex(entry["hex"])
        except ValueError:
            return None
        size = len(raw)
        # The text it starts with (a command and a file name, say), up to
        # the first byte that is not ASCII.
        end = next((i for i, b in enumerate(raw) if b == 0 or b >= 0x7F), size)
        text, binary = shown(raw[:end].decode("ascii")), end < size
    else:
        return None
    if binary:
        return text[:WIDTH] + " ... (%d bytes, binary)" % size
    if len(text) > WIDTH:
        text = text[:WIDTH] + " ... (%d bytes)" % size
    return text


def show(path, out=sys.stdout):
    """Prints the messages of the record at path; answers the exit code."""
    problems = []
    messages = 0
    link = 0
    with open(path, encoding="utf-8") as f:
        for n, line in enumerate(f, 1):
            if not line.strip():
                continue
            try:
                entry = json.loads(line)
            except ValueError as e:
                problems.append("line %d is not JSON: %s" % (n, e))
                continue
            if not isinstance(entry, dict):
                problems.append("line %d is not an object" % n)
                continue
            if entry.get("dir") == "fail":
                problems.append("the terminal's script failed: %s" % entry.get("data"))
                continue
            if entry.get("dir") != "rx":
                continue
            if "kind" in entry:
                link += 1
                continue
            text = message_text(entry)
            if text is None:
                problems.append("line %d holds neither data nor hexadecimal bytes" % n)
                continue
            messages += 1
            print("  %4d  %s" % (messages, text), file=out)
    print("  (%d messages, %d link acknowledgements)" % (messages, link), file=out)
    for p in problems:
        print("terminal_record: %s: %s" % (path, p), file=sys.stderr)
    return 1 if problems else 0


def main(argv):
    if len(argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    try:
        return show(argv[1])
    except OSError as e:
        print("terminal_record: %s" % e, file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
