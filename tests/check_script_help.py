#!/usr/bin/env python3
"""Each of scripts/run, scripts/test and scripts/bench answers --help (and -h)
with its own header and exit status 0, and neither installs nor builds
anything for it: the tools those steps call (apt-get, dpkg-query, sudo, cmake,
ninja, ctest) are stand-ins on PATH here that record being called.

  check_script_help.py [ROOT]     ROOT: the source tree (default: this file's ..)
"""
import os
import subprocess
import sys
import tempfile

SCRIPTS = ("run", "test", "bench")
TOOLS = ("apt-get", "dpkg-query", "sudo", "cmake", "ninja", "ctest")


def header(path):
    """The script's comment block after the shebang, as --help prints it."""
    lines = []
    with open(path, encoding="utf-8") as f:
        next(f)
        for line in f:
            if not line.startswith("#"):
                break
            lines.append(line[2:].rstrip() if line.startswith("# ") else line[1:].rstrip())
    return lines


def check(root):
    faults = []
    with tempfile.TemporaryDirectory() as tmp:
        calls = os.path.join(tmp, "calls")
        for tool in TOOLS:
            with open(os.path.join(tmp, tool), "w") as f:
                f.write('#!/bin/sh\necho "%s $*" >>"%s"\nexit 1\n' % (tool, calls))
            os.chmod(os.path.join(tmp, tool), 0o755)
        env = dict(os.environ, PATH=tmp + os.pathsep + os.environ.get("PATH", ""))
        for name in SCRIPTS:
            script = os.path.join(root, "scripts", name)
            want = header(script)
            for option in ("--help", "-h"):
                if os.path.exists(calls):
                    os.remove(calls)
                run = subprocess.run([script, option], capture_output=True, text=True, env=env, timeout=60)
                what = "scripts/%s %s" % (name, option)
                if run.returncode != 0:
                    faults.append("%s exited %d: %s" % (what, run.returncode, run.stderr.strip()[-300:]))
                if not want or run.stdout.splitlines()[:len(want)] != want:
                    faults.append("%s did not print its header:\n%s" % (what, run.stdout[:500]))
                if os.path.exists(calls):
                    with open(calls) as f:
                        faults.append("%s called %s" % (what, "; ".join(f.read().splitlines())))
    return faults


def main(argv):
    root = os.path.abspath(argv[1] if len(argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
    faults = check(root)
    for f in faults:
        print(f)
    if faults:
        return 1
    print("scripts %s answer --help without installing or building" % ", ".join(SCRIPTS))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
