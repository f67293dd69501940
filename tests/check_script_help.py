#!/usr/bin/env python3
"""Each of scripts/run, scripts/test and scripts/bench answers --help (and -h)
with its own header and exit status 0, and neither installs nor builds
anything for it: the tools those steps call (apt-get, dpkg-query, sudo, cmake,
ninja, ctest) are stand-ins on PATH here that record being called.

When ROOT/build/default holds the programs scripts/run starts, the job runs
too, on them, with stand-ins that answer as an installed system and a build
that succeeds would (recording the build's command line):

- JOBS=3 scripts/run --keep builds with -j 3, lists the product's programs,
  prints no hex dump in the terminal's record, ends with one line that says it
  passed and names the job's folder, and leaves that folder with the settings,
  the logs, the database and the terminal's record;
- on a machine with nothing installed, scripts/run asks apt-get for the
  build's packages and none of the tests' own (a web server, a load client,
  an X server, clang, perf), while scripts/test asks for those too;
- scripts/run --no-build, whose service answers the ready request
  o_state=settings_error (python3 is a stand-in for that one request), ends at
  once with status 1 and the answer's reason, and removes its folder.

  check_script_help.py [ROOT]     ROOT: the source tree (default: this file's ..)
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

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


# Stand-ins for the job: the packages are all installed, and cmake records
# its command line and succeeds (the programs are the ones already built).
JOB_TOOLS = {
    "dpkg-query": 'for a; do case "$a" in -*) ;; *) echo "$a install ok installed" ;; esac; done\n',
    "cmake": 'echo "cmake $*" >>"%(calls)s"\n',
    "apt-get": 'echo "apt-get $*" >>"%(calls)s"; exit 1\n',
    "sudo": 'echo "sudo $*" >>"%(calls)s"; exit 1\n',
}
# The ready request answered as a service that took a bad settings file
# answers it; everything else goes to the real python3.
SETTINGS_ERROR = ("payment_server/port (70000) in the settings file is invalid: set it to the payment "
                  "server's port, from 1 to 65535")
PYTHON_STANDIN = """case " $* " in
*" ready o_action=version "*)
    printf "STD answer for 'ready':\\n  verbiage=%(why)s\\n  o_state=settings_error\\n  o_errorcode=INI_INVALID_PARAM\\n"
    exit 1 ;;
esac
exec "%(python)s" "$@"
"""


def standins(folder, scripts):
    os.mkdir(folder)
    for name, body in scripts.items():
        path = os.path.join(folder, name)
        with open(path, "w") as f:
            f.write("#!/bin/sh\n" + body)
        os.chmod(path, 0o755)
    return dict(os.environ, PATH=folder + os.pathsep + os.environ.get("PATH", ""))


def job_folder(out):
    m = re.search(r"^The job's folder \(settings, logs, database, the terminal's record\)[^:]*: (\S+)$", out, re.M)
    return m.group(1) if m else None


def check_job(root):
    faults = []
    with tempfile.TemporaryDirectory() as tmp:
        calls = os.path.join(tmp, "calls")
        env = standins(os.path.join(tmp, "job"), {k: v % {"calls": calls} for k, v in JOB_TOOLS.items()})
        env["JOBS"] = "3"
        run = subprocess.run([os.path.join(root, "scripts", "run"), "--keep"], capture_output=True, text=True,
                             env=env, timeout=600)
        folder = job_folder(run.stdout)
        try:
            lines = run.stdout.rstrip("\n").splitlines()
            if run.returncode != 0:
                faults.append("JOBS=3 scripts/run --keep exited %d:\n%s" % (run.returncode, run.stderr[-2000:]))
            recorded = []
            if os.path.exists(calls):
                with open(calls) as f:
                    recorded = f.read().splitlines()
            if "cmake --build --preset default -j 3" not in recorded:
                faults.append("JOBS=3 scripts/run did not build with -j 3: %s" % recorded)
            listed = [l.strip() for l in lines if l.startswith("  build/default/")]
            if not listed or any("_test" in l or "bench" in l or not re.search(r"/(bin/\w+|lib\w+\.so)$", l)
                                 for l in listed):
                faults.append("scripts/run listed as built: %s" % listed)
            hex_dumps = [l for l in lines if re.match(r"\s+\d+  hex ", l) or re.search(r"\b(?:[0-9A-F]{2} ){8}", l)]
            if hex_dumps:
                faults.append("scripts/run printed hex dumps:\n%s" % "\n".join(hex_dumps[:3]))
            if folder is None:
                faults.append("scripts/run --keep did not name its folder")
            elif not lines or lines[-1] != ("run: PASSED: the version, the refused signed request, the approved sale "
                                            "of 12.34, the declined sale of 5.05, the terminal's record and the "
                                            "clean stops; the job's folder (settings, logs, database, the "
                                            "terminal's record) is kept in %s" % folder):
                faults.append("scripts/run --keep's last line: %r" % (lines[-1:],))
            else:
                for kept in ("ordanel.ini", "logs/ordanel.log", "data/ordanel.db", "terminal.jsonl"):
                    if not os.path.isfile(os.path.join(folder, kept)):
                        faults.append("scripts/run --keep did not keep %s in %s" % (kept, folder))
        finally:
            if folder and folder.startswith(tempfile.gettempdir() + "/"):
                shutil.rmtree(folder, True)

        env = standins(os.path.join(tmp, "settings_error"),
                       {"python3": PYTHON_STANDIN % {"why": SETTINGS_ERROR, "python": sys.executable}})
        started = time.monotonic()
        run = subprocess.run([os.path.join(root, "scripts", "run"), "--no-build"], capture_output=True, text=True,
                             env=env, timeout=120)
        took = time.monotonic() - started
        folder = job_folder(run.stdout)
        want = ('run: step "wait until ordanel answers" failed: ordanel answers every request with its settings '
                "error: " + SETTINGS_ERROR)
        if run.returncode != 1 or want not in run.stderr.splitlines():
            faults.append("scripts/run on a settings error exited %d:\n%s" % (run.returncode, run.stderr[-2000:]))
        # Its service is up within a second or two; the wait's cap is 30 s.
        if took > 20:
            faults.append("scripts/run took %.0f s to give up on a settings error" % took)
        if folder is None or os.path.exists(folder):
            faults.append("scripts/run without --keep left its folder %s" % folder)
    return faults


# Packages only the tests and benchmarks use; scripts/run must not install them.
TEST_ONLY = ("nginx-light", "wrk", "xvfb", "clang", "linux-perf", "imagemagick", "dbus-daemon")


def installs(root, script):
    """The packages SCRIPT asks apt-get to install on a machine that has none (apt-get refuses the
    install, so the script stops there)."""
    with tempfile.TemporaryDirectory() as tmp:
        calls = os.path.join(tmp, "calls")
        env = standins(os.path.join(tmp, "bare"), {
            "dpkg-query": "exit 0\n",
            "apt-get": 'echo "$*" >>"%s"; [ "$1" = update ] || exit 1\n' % calls,
            "sudo": 'exec "$@"\n',
        })
        subprocess.run([os.path.join(root, "scripts", script)], capture_output=True, text=True, env=env,
                       timeout=120, cwd=root)
        asked = []
        if os.path.exists(calls):
            with open(calls) as f:
                for line in f:
                    words = line.split()
                    if "install" in words:
                        asked += [w for w in words[words.index("install") + 1:] if not w.startswith("-")]
        return asked


def check_installs(root):
    faults = []
    run, test = installs(root, "run"), installs(root, "test")
    if "cmake" not in run or "libgtest-dev" not in run:
        faults.append("scripts/run did not ask for the build's packages: %s" % run)
    extra = [p for p in TEST_ONLY if p in run]
    if extra:
        faults.append("scripts/run asked to install test-only packages: %s" % " ".join(extra))
    missing = [p for p in TEST_ONLY + ("cmake",) if p not in test]
    if missing:
        faults.append("scripts/test did not ask for: %s" % " ".join(missing))
    return faults


def main(argv):
    root = os.path.abspath(argv[1] if len(argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
    faults = check(root) + check_installs(root)
    programs = [os.path.join(root, "build", "default", "bin", p) for p in ("ordanel", "payment_server", "termsim")]
    job = all(os.access(p, os.X_OK) for p in programs)
    if job:
        faults += check_job(root)
    else:
        print("scripts/run's job not run: build/default does not hold its programs")
    for f in faults:
        print(f)
    if faults:
        return 1
    print("scripts %s answer --help without installing or building" % ", ".join(SCRIPTS))
    print("scripts/run installs the build's packages and none of the tests' own; scripts/test installs all")
    if job:
        print("scripts/run keeps its folder with --keep, builds JOBS at once, ends with the line that it passed, "
              "and stops at once on a settings error")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
