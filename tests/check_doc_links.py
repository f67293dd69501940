#!/usr/bin/env python3
"""Checks the relative links of README.md and docs/*.md: every link to a file
names one that exists, and every #anchor names a heading of its target
(GitHub's anchors: lower case, punctuation dropped, spaces as hyphens, a
repeated heading numbered -1, -2, ...).  Links with a scheme (https:, mailto:)
are not followed.  A file that opens with a table of contents (a list of
links to its own headings before its first section) lists every section that
another file links to, so a reader who comes by the link finds it there too.

  check_doc_links.py [ROOT]     ROOT: the source tree (default: this file's ..)

Prints each broken link as FILE:LINE: target: reason, and exits 1 if any.
"""
import glob
import os
import re
import sys

# [text](target) and [text](target "title"); images ![..](..) match too.
# Text may hold one level of brackets, the target one level of parentheses.
INLINE = re.compile(r"\[(?:[^\[\]]|\[[^\]]*\])*\]\(\s*<?((?:[^()\s<>]|\([^()]*\))*)>?(?:\s+\"[^\"]*\")?\s*\)")
# [label]: target
REFDEF = re.compile(r"^\s{0,3}\[[^\]]+\]:\s*<?(\S+?)>?(?:\s+.*)?$")
FENCE = re.compile(r"^\s{0,3}(```|~~~)")
HEADING = re.compile(r"^\s{0,3}(#{1,6})\s+(.*?)\s*#*\s*$")
SCHEME = re.compile(r"^[A-Za-z][A-Za-z0-9+.-]*:")


def strip_code_spans(line):
    return re.sub(r"(`+)(.+?)\1", lambda m: " " * len(m.group(0)), line)


def prose_lines(text):
    """(number, line) of the lines outside fenced code blocks and indented code."""
    fenced = False
    prev_blank = True
    in_indented = False
    for n, line in enumerate(text.split("\n"), 1):
        if FENCE.match(line):
            fenced = not fenced
            prev_blank = False
            continue
        if fenced:
            continue
        blank = not line.strip()
        if line.startswith(("    ", "\t")) and (prev_blank or in_indented) and not blank:
            in_indented = True
            prev_blank = False
            continue
        if not blank:
            in_indented = False
        prev_blank = blank
        yield n, line


def slug(heading):
    text = re.sub(r"`([^`]*)`", r"\1", heading)
    text = re.sub(r"!?\[([^\]]*)\]\([^)]*\)", r"\1", text)  # a link in a heading keeps its text
    text = text.strip().lower()
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")


def anchors(path, cache={}):
    if path not in cache:
        seen, found = {}, set()
        with open(path, encoding="utf-8") as f:
            for _, line in prose_lines(f.read()):
                m = HEADING.match(line)
                if not m:
                    continue
                base = slug(m.group(2))
                n = seen.get(base, 0)
                seen[base] = n + 1
                found.add(base if n == 0 else "%s-%d" % (base, n))
        cache[path] = found
    return cache[path]


LIST_ITEM = re.compile(r"^\s{0,3}(?:[-*+]|\d+[.)])\s")


def contents(path, cache={}):
    """(listed, titles) of a file: the anchors its table of contents links to
    (empty when it has none) and the anchors of its level-1 headings, which a
    table of contents need not list."""
    if path not in cache:
        listed, titles, seen = set(), set(), {}
        with open(path, encoding="utf-8") as f:
            text = f.read()
        in_toc = True
        for _, line in prose_lines(text):
            m = HEADING.match(line)
            if m:
                base = slug(m.group(2))
                n = seen.get(base, 0)
                seen[base] = n + 1
                if len(m.group(1)) == 1:
                    titles.add(base if n == 0 else "%s-%d" % (base, n))
                else:
                    in_toc = False
                continue
            if in_toc and LIST_ITEM.match(line):
                for m in INLINE.finditer(strip_code_spans(line)):
                    if m.group(1).startswith("#"):
                        listed.add(m.group(1)[1:])
        cache[path] = (listed, titles)
    return cache[path]


def links(text):
    for n, line in prose_lines(text):
        m = REFDEF.match(line)
        if m:
            yield n, m.group(1)
            continue
        for m in INLINE.finditer(strip_code_spans(line)):
            yield n, m.group(1)


def check(root):
    files = [os.path.join(root, "README.md")] + sorted(glob.glob(os.path.join(root, "docs", "*.md")))
    broken = []
    for md in files:
        if not os.path.exists(md):
            broken.append("%s: missing" % os.path.relpath(md, root))
            continue
        with open(md, encoding="utf-8") as f:
            text = f.read()
        for n, target in links(text):
            if SCHEME.match(target):
                continue
            where = "%s:%d: %s" % (os.path.relpath(md, root), n, target)
            path, _, anchor = target.partition("#")
            dest = os.path.normpath(os.path.join(os.path.dirname(md), path)) if path else md
            if not os.path.realpath(dest).startswith(os.path.realpath(root) + os.sep):
                broken.append(where + ": outside the source tree")
            elif not os.path.exists(dest):
                broken.append(where + ": no such file")
            elif anchor:
                if not dest.endswith(".md") or os.path.isdir(dest):
                    broken.append(where + ": an anchor into a file that is not markdown")
                elif anchor not in anchors(dest):
                    broken.append(where + ": no heading for #" + anchor)
                elif os.path.realpath(dest) != os.path.realpath(md):
                    listed, titles = contents(dest)
                    if listed and anchor not in listed and anchor not in titles:
                        broken.append(where + ": #%s is not in the table of contents of %s" %
                                      (anchor, os.path.relpath(dest, root)))
    return broken


def self_check():
    """The checker on a small tree with one link of each kind, good and broken:
    a checker that passes everything would pass the real tree too."""
    import tempfile
    with tempfile.TemporaryDirectory() as root:
        os.makedirs(os.path.join(root, "docs"))
        os.makedirs(os.path.join(root, "src"))
        open(os.path.join(root, "src", "a.cpp"), "w").close()
        with open(os.path.join(root, "README.md"), "w") as f:
            f.write("# Top\n\n## What it does: `x` (and y)\n\n## Top\n\n"
                    "[ok](docs/b.md) [ok](docs/b.md#the-b-part) [ok](#what-it-does-x-and-y) [ok](#top-1)"
                    " [ok](docs/b.md#listed)\n"
                    "[ok](src/a.cpp) [ok](src/) [ok](https://example.com/x) ![ok](src/a.cpp)\n"
                    "`[not a link](nowhere.md)`\n\n    [indented code](nowhere.md)\n\n"
                    "```\n[fenced](nowhere.md)\n```\n"
                    "[bad](docs/c.md) [bad](docs/b.md#no-such) [bad](#top-2) [bad](src/a.cpp#x)"
                    " [bad](docs/b.md#unlisted)\n"
                    "[bad]: ../outside.md\n")
        with open(os.path.join(root, "docs", "b.md"), "w") as f:
            f.write("# The B part\n\n- [Listed](#listed)\n\n## Listed\n\n## Unlisted\n\n"
                    "[ok](../README.md#top) [bad](README.md) [ok](#unlisted)\n")
        got = sorted(b.split(": ")[0] + ": " + b.split(": ")[1] for b in check(root))
    want = sorted(["README.md:16: docs/c.md", "README.md:16: docs/b.md#no-such", "README.md:16: #top-2",
                   "README.md:16: src/a.cpp#x", "README.md:16: docs/b.md#unlisted", "README.md:17: ../outside.md",
                   "docs/b.md:9: README.md"])
    if got != want:
        print("the link checker is wrong on its own fixture:\n  found    %s\n  expected %s" % (got, want))
        return False
    return True


def main(argv):
    root = os.path.abspath(argv[1] if len(argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
    if not self_check():
        return 1
    broken = check(root)
    for b in broken:
        print(b)
    if broken:
        print("%d broken link(s)" % len(broken))
        return 1
    print("links of README.md and docs/*.md resolve")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
