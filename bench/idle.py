#!/usr/bin/env python3
"""Idle wake-ups: how often an ordanel with nothing to do wakes up.

Starts payment_server and ordanel (its operator dialog offscreen, no
terminal) in a temporary folder, lets the service settle, then counts the
context switches of all its threads (voluntary and involuntary, from
/proc/<pid>/task/*/status) over a window.  Each wake-up of a thread is at
least one switch.  As the anchor, a process that sleeps the whole time is
counted over the same window in the same run; the payment server, idle too,
is printed beside them.

  bench/idle.py [--bin-dir build/bench/bin] [--seconds 10] [--settle 3]
"""
import argparse
import glob
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))


def switches(pid):
    """{thread id: (name, context switches so far)} of a process."""
    out = {}
    for task in glob.glob("/proc/%d/task/*" % pid):
        try:
            with open(task + "/status") as f:
                status = dict(line.split(":", 1) for line in f if ":" in line)
            with open(task + "/comm") as f:
                name = f.read().strip()
        except OSError:
            continue  # the thread ended meanwhile
        out[task] = (name, int(status["voluntary_ctxt_switches"]) + int(status["nonvoluntary_ctxt_switches"]))
    return out


def window(pids, seconds):
    """Wake-ups per second of each pid over seconds, and per thread name."""
    before = {pid: switches(pid) for pid in pids}
    time.sleep(seconds)
    after = {pid: switches(pid) for pid in pids}
    rates, threads = {}, {}
    for pid in pids:
        total = 0
        for task, (name, n) in after[pid].items():
            d = n - before[pid].get(task, (name, 0))[1]
            total += d
            threads.setdefault(pid, {}).setdefault(name, 0)
            threads[pid][name] += d
        rates[pid] = total / seconds
    return rates, threads


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin-dir", default=os.path.join(HERE, "..", "build", "bench", "bin"))
    ap.add_argument("--seconds", type=float, default=10.0)
    ap.add_argument("--settle", type=float, default=3.0)
    args = ap.parse_args()
    os.environ["Q_BIN_DIR"] = os.path.abspath(args.bin_dir)
    # A daemon's environment: no session runtime folder, no display.
    for k in ("XDG_RUNTIME_DIR", "DISPLAY", "WAYLAND_DISPLAY"):
        os.environ.pop(k, None)
    from harness import Ordanel, PaymentServer

    folder = tempfile.mkdtemp(prefix="ordanel_idle_")
    ps = svc = sleeper = None
    try:
        ps = PaymentServer(folder)
        svc = Ordanel(dir=tempfile.mkdtemp(dir=folder),
                      sections={"payment_server": {"host": "127.0.0.1", "port": ps.port}})
        sleeper = subprocess.Popen(["sleep", str(int(args.settle + args.seconds + 60))])
        time.sleep(args.settle)
        pids = {"ordanel": svc.proc.pid, "payment_server": ps.proc.pid, "sleep (anchor)": sleeper.pid}
        rates, threads = window(list(pids.values()), args.seconds)
        print("idle wake-ups per second over %.0f s (all threads, context switches):" % args.seconds)
        for label, pid in pids.items():
            print("  %-16s %8.2f" % (label, rates[pid]))
        busy = {name: n / args.seconds for name, n in threads[svc.proc.pid].items() if n}
        if busy:
            print("  ordanel by thread: " + ", ".join("%s %.2f" % kv for kv in sorted(busy.items())))
        print("ordanel - anchor: %.2f wake-ups/s (target: at most 1)"
              % (rates[svc.proc.pid] - rates[sleeper.pid]))
    finally:
        if sleeper is not None:
            sleeper.kill()
            sleeper.wait()
        if svc is not None:
            svc.close(remove=False)
        if ps is not None:
            ps.stop()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
