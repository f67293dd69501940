#!/usr/bin/env python3
"""The shipped settings file (ordanel.ini) keeps in step with the settings the
service reads and with docs/settings.md's table of them:

- every key of that table is one the service reads (the key table of
  service/core/settings.cpp);
- ordanel.ini holds exactly the keys of that table, each in its own
  section, each with a comment above it that gives its default;
- ordanel.ini, filled in as its header says, checks the payment server's
  certificate: it sets payment_server/ssl_cert_validate to a level that
  checks, and its header names ssl_cadir, where the server's CA goes.

  check_settings_sample.py REPO_ROOT
"""
import re
import sys
from pathlib import Path


def service_keys(root):
    text = (root / "service/core/settings.cpp").read_text()
    table = text[text.index("key_rows[]"):]
    table = table[:table.index("};")]
    return set(re.findall(r'\{\s*\d+,\s*"([a-z_]+/[a-z_]+)"\s*\}', table))


def readme_keys(root):
    """The keys of the first column of docs/settings.md's table; a cell
    like "`ordanel/ssl_cert`, `ssl_key`" names two keys of one section."""
    text = (root / "docs/settings.md").read_text()
    section = text[text.index("## The settings"):] + "\n## "
    section = section[:section.index("\n## ", 1)]
    keys = []
    for line in section.splitlines():
        if not line.startswith("| `"):
            continue
        names = re.findall(r"`([^`]+)`", line.split("|")[1])
        prefix = None
        for name in names:
            if "/" in name:
                prefix = name.split("/")[0]
                keys.append(name)
            elif prefix is not None:
                keys.append(prefix + "/" + name)
    return keys


def sample_keys(root):
    """(section/key, the comment lines just above it) for every key line of
    ordanel.ini, given or commented out."""
    out = []
    section = None
    comments = []
    for raw in (root / "ordanel.ini").read_text().splitlines():
        line = raw.strip()
        header = re.fullmatch(r"\[([a-z_]+)\]", line)
        key = re.fullmatch(r"[;#]?([a-z_]+)\s*=.*", line)
        if header:
            section = header.group(1)
            comments = []
        elif key and section:
            out.append((section + "/" + key.group(1), comments))
        elif line.startswith((";", "#")):
            # A key line ends the comment that belongs to it; a comment after
            # it starts the next one.
            if out and out[-1][1] is comments and comments:
                comments = []
            comments.append(line)
        elif not line:
            comments = []
    return out


# The ssl_cert_validate words that check the payment server's certificate
# (service/comm/comm_quorvan.cpp); any other value checks nothing.
CHECKING_LEVELS = ("full", "fuzzy", "validate", "cert")


def sample_given(root):
    """{section/key: value} of the keys ordanel.ini sets (not commented
    out), and the comment lines before its first section (its header)."""
    given, header, section = {}, [], None
    for raw in (root / "ordanel.ini").read_text().splitlines():
        line = raw.strip()
        header_match = re.fullmatch(r"\[([a-z_]+)\]", line)
        if header_match:
            section = header_match.group(1)
        elif section is None:
            header.append(line)
        else:
            key = re.fullmatch(r"([a-z_]+)\s*=(.*)", line)
            if key:
                given[section + "/" + key.group(1)] = key.group(2).strip()
    return given, header


def main(argv):
    root = Path(argv[1] if len(argv) > 1 else ".")
    faults = []
    known = service_keys(root)
    if len(known) < 50:
        faults.append(f"read only {len(known)} keys from service/core/settings.cpp's key table")
    listed = readme_keys(root)
    if not listed:
        faults.append("no keys read from docs/settings.md's settings table")
    for k in listed:
        if k not in known:
            faults.append(f"docs/settings.md: {k} is not a setting the service reads")
    sample = sample_keys(root)
    in_sample = [k for k, _ in sample]
    for k in listed:
        if k not in in_sample:
            faults.append(f"ordanel.ini: {k} (in docs/settings.md's table) is missing")
    for k, comments in sample:
        if k not in listed:
            faults.append(f"ordanel.ini: {k} is not in docs/settings.md's table")
        if in_sample.count(k) > 1:
            faults.append(f"ordanel.ini: {k} is there {in_sample.count(k)} times")
        if not any(re.search(r"\b(default|no default)\b", c, re.I) for c in comments):
            faults.append(f"ordanel.ini: {k} has no comment above it that gives its default")
    given, header = sample_given(root)
    level = given.get("payment_server/ssl_cert_validate", "")
    if level.lower() not in CHECKING_LEVELS:
        faults.append("ordanel.ini: payment_server/ssl_cert_validate is %r: the sample must check the payment "
                      "server's certificate (one of %s)" % (level, ", ".join(CHECKING_LEVELS)))
    if not any("ssl_cadir" in line for line in header):
        faults.append("ordanel.ini: its header does not say that ssl_cadir names the folder of the payment "
                      "server's CA")
    for f in dict.fromkeys(faults):
        print(f)
    if faults:
        return 1
    print(f"ordanel.ini and docs/settings.md's table agree on {len(listed)} settings the service reads")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
