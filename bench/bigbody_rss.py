#!/usr/bin/env python3
"""Memory of ordanel around large request bodies: resident set size at start,
its peak while big JSON posts are read, and where it settles once they are
answered and the service is idle again.

Not a test: it prints figures (MiB, and the ratio of each to the start size
measured in the same run).  Usage: bench/bigbody_rss.py [MiB per body] [clients]
(defaults 50 and 16), with build/bench/bin/ordanel built.
"""

import os
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
os.environ.setdefault("Q_BIN_DIR", os.path.join(HERE, "..", "build", "bench", "bin"))

import harness  # noqa: E402


def status(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024.0  # kB -> MiB
    return 0.0


def reset_peak(pid):
    # Writing 5 to clear_refs resets VmHWM (Linux 4.0 and later).
    try:
        with open("/proc/%d/clear_refs" % pid, "w") as f:
            f.write("5")
    except OSError:
        pass


def body(mib, ident):
    blob = "x" * (mib * 1024 * 1024)
    return ('{"PaymentTrans":{"%s":{"o_action":"x","o_blob":"%s"}}}' % (ident, blob)).encode()


def post(svc, data, keep=None):
    head = ("POST / HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
            "Content-Length: %d\r\n\r\n" % len(data)).encode()
    s = svc.connect()
    s.settimeout(300)
    s.sendall(head + data)
    got = b""
    while b"}}}" not in got:
        chunk = s.recv(65536)
        if not chunk:
            break
        got += chunk
    if keep is not None:
        keep.append(s)  # the connection stays open, as a keep-alive client's would
    else:
        s.close()


def settle(pid, seconds=3.0):
    time.sleep(seconds)  # a measurement pause, not a synchronisation
    return status(pid, "VmRSS")


def main():
    mib = int(sys.argv[1]) if len(sys.argv) > 1 else 50
    clients = int(sys.argv[2]) if len(sys.argv) > 2 else 16
    svc = harness.Ordanel()
    pid = svc.proc.pid
    try:
        start = settle(pid, 1.0)
        print("start RSS            %8.1f MiB" % start)
        data = [body(mib, "c%d" % i) for i in range(clients)]

        reset_peak(pid)
        kept = []
        threads = [threading.Thread(target=post, args=(svc, d, kept)) for d in data]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        peak = status(pid, "VmHWM")
        per_conn = (peak - start) / clients
        held = settle(pid)
        for s in kept:
            s.close()
        closed = settle(pid)
        print("%2d concurrent x %d MiB: peak %8.1f MiB (%.1fx start), settled with connections open "
              "%8.1f MiB (%.1fx), after close %8.1f MiB (%.1fx)"
              % (clients, mib, peak, peak / start, held, held / start, closed, closed / start))

        reset_peak(pid)
        for d in data[:8]:
            post(svc, d)
        peak = status(pid, "VmHWM")
        after = settle(pid)
        print(" 8 sequential  x %d MiB: peak %8.1f MiB (%.1fx start), settled %8.1f MiB (%.1fx)"
              % (mib, peak, peak / start, after, after / start))
        print("per connection at the concurrent peak, above start: %.1f MiB for a %d MiB body (%.1fx)"
              % (per_conn, mib, per_conn / mib))
    finally:
        svc.close()


if __name__ == "__main__":
    main()
