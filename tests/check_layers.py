#!/usr/bin/env python3
"""Checks that the service's layers point one way.

From the bottom: gui/ (the operator dialog), core/ (transaction object,
settings, database, logging, device registry), comm/ (connections, framing,
dispatch, the payment-server link), flows/ (one flow builder per file).  The
files beside them at the top (main.cpp, flow_table.cpp) compose the layers.
A file may include its own layer and the ones below, never one above: a
lower layer reaches a higher one only through a seam the higher one fills.

The device library's drivers stand side by side on its framework: a
driver's folder includes another driver's headers only where its type is
built on that driver (BUILT_ON).

Usage: check_layers.py SERVICE_SOURCE_DIR
       check_layers.py --drivers DRIVERS_DIR
Prints one line per include against the rule, "<file>:<line>: ...", and
exits 1 when there is any; exits 2 when the directory does not hold the
layers (or the drivers).
"""

import os
import re
import sys

LAYERS = ("gui", "core", "comm", "flows")
# The files at the top of the service directory sit above every layer.
TOP = len(LAYERS)
SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc", ".inc")
# The drivers whose headers a driver's folder may include besides its own:
# the UPP type runs on the RBA driver's core under its dialect.
BUILT_ON = {"upp": ("rba",)}
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')


def layer_of(rel):
    """Layer index of a path relative to the service directory, TOP for a
    file at the top, None for anything outside the service's layers."""
    parts = rel.split("/")
    if parts[0] in LAYERS:
        return LAYERS.index(parts[0])
    if len(parts) == 1:
        return TOP
    return None


def target_of(service_dir, including_dir, quoted, name):
    """Where an include lands, relative to the service directory (the
    service directory is on the include path; a quoted name is looked up
    next to the including file first), or None when it lands outside."""
    if quoted:
        beside = os.path.normpath(os.path.join(including_dir, name))
        if os.path.isfile(beside):
            rel = os.path.relpath(beside, service_dir)
            return None if rel.startswith("..") else rel.replace(os.sep, "/")
    rel = os.path.normpath(name).replace(os.sep, "/")
    if rel.startswith("..") or rel.startswith("/"):
        return None
    first = rel.split("/")[0]
    if first in LAYERS:
        return rel
    # A name without a layer folder belongs to the service only when such a
    # file sits at its top; otherwise it is another library's header.
    if quoted and "/" not in rel and os.path.isfile(os.path.join(service_dir, rel)):
        return rel
    return None


def upward_includes(service_dir):
    """(file, line number, own layer, included path, its layer) of every
    include that reaches a higher layer, in file and line order."""
    service_dir = os.path.abspath(service_dir)
    found = []
    for own, layer in enumerate(LAYERS):
        root = os.path.join(service_dir, layer)
        for dirpath, dirnames, filenames in os.walk(root):
            dirnames.sort()
            for fn in sorted(filenames):
                if not fn.endswith(SOURCE_SUFFIXES):
                    continue
                path = os.path.join(dirpath, fn)
                rel_file = os.path.relpath(path, service_dir).replace(os.sep, "/")
                with open(path, encoding="utf-8", errors="replace") as f:
                    for number, text in enumerate(f, 1):
                        m = INCLUDE.match(text)
                        if m is None:
                            continue
                        target = target_of(service_dir, dirpath, m.group(1) == '"', m.group(2))
                        if target is None:
                            continue
                        level = layer_of(target)
                        if level is not None and level > own:
                            found.append((rel_file, number, layer, target, level))
    return found


def driver_folders(drivers_dir):
    return sorted(d for d in os.listdir(drivers_dir) if os.path.isdir(os.path.join(drivers_dir, d)))


def driver_of(drivers_dir, folders, including_dir, quoted, name):
    """The driver folder an include lands in (the drivers directory is on the
    include path; a quoted name is looked up next to the including file
    first), or None when it lands in none (the framework's, a shared header
    of the drivers directory, another library's)."""
    rel = None
    if quoted:
        beside = os.path.normpath(os.path.join(including_dir, name))
        if os.path.isfile(beside):
            rel = os.path.relpath(beside, drivers_dir).replace(os.sep, "/")
    if rel is None:
        rel = os.path.normpath(name).replace(os.sep, "/")
    parts = rel.split("/")
    if len(parts) > 1 and parts[0] in folders:
        return parts[0]
    return None


def cross_driver_includes(drivers_dir):
    """(file, line number, own driver, included name, its driver) of every
    include of another driver's header that BUILT_ON does not allow, in file
    and line order."""
    drivers_dir = os.path.abspath(drivers_dir)
    folders = driver_folders(drivers_dir)
    found = []
    for own in folders:
        for dirpath, dirnames, filenames in os.walk(os.path.join(drivers_dir, own)):
            dirnames.sort()
            for fn in sorted(filenames):
                if not fn.endswith(SOURCE_SUFFIXES):
                    continue
                path = os.path.join(dirpath, fn)
                rel_file = os.path.relpath(path, drivers_dir).replace(os.sep, "/")
                with open(path, encoding="utf-8", errors="replace") as f:
                    for number, text in enumerate(f, 1):
                        m = INCLUDE.match(text)
                        if m is None:
                            continue
                        other = driver_of(drivers_dir, folders, dirpath, m.group(1) == '"', m.group(2))
                        if other is not None and other != own and other not in BUILT_ON.get(own, ()):
                            found.append((rel_file, number, own, m.group(2), other))
    return found


def main_drivers(drivers_dir):
    if not os.path.isdir(drivers_dir) or not driver_folders(drivers_dir):
        print("%s: no driver folders: not the device library's drivers directory" % drivers_dir, file=sys.stderr)
        return 2
    found = cross_driver_includes(drivers_dir)
    for rel_file, number, own, name, other in found:
        print("devices/drivers/%s:%d: %s/ includes %s, a header of %s/" % (rel_file, number, own, name, other))
    allowed = ", ".join("%s on %s" % (d, "/".join(b)) for d, b in sorted(BUILT_ON.items()))
    if found:
        print("%d include(s) across drivers; a driver includes another's headers only where it is built on it (%s)"
              % (len(found), allowed))
        return 1
    print("drivers stand side by side (built on another: %s)" % allowed)
    return 0


def main(argv):
    if len(argv) == 3 and argv[1] == "--drivers":
        return main_drivers(argv[2])
    if len(argv) != 2:
        print("usage: check_layers.py SERVICE_SOURCE_DIR | --drivers DRIVERS_DIR", file=sys.stderr)
        return 2
    service_dir = argv[1]
    missing = [l for l in LAYERS if not os.path.isdir(os.path.join(service_dir, l))]
    if missing:
        print("%s: no %s folder: not the service's source directory" % (service_dir, ", ".join(missing)),
              file=sys.stderr)
        return 2
    found = upward_includes(service_dir)
    for rel_file, number, layer, target, level in found:
        above = LAYERS[level] + "/" if level < TOP else "the top of the service"
        print("service/%s:%d: %s/ includes %s, which sits above it (%s)" % (rel_file, number, layer, target, above))
    if found:
        print("%d upward include(s); the layers point one way: %s, then the top" %
              (len(found), " <- ".join(l + "/" for l in LAYERS)))
        return 1
    print("layers point one way: %s, then the top" % " <- ".join(l + "/" for l in LAYERS))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
