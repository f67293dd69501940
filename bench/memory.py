#!/usr/bin/env python3
"""Peak memory of ordanel while large requests are read at once.

Starts ordanel with the shipped request size limit (ordanel/req_max_size,
100 MiB) and, from this process, sends N requests (16 by default) of exactly
that size at once: JSON posts, each on its own connection, which the service
would take one by one.  Meanwhile the point of sale's own small request
(version) goes out every half second on a connection of its own.  Prints the
service's peak resident set (VmHWM), how many of the large requests were
answered and how many refused, and how many of the small ones were answered.

The anchor, measured in the same run: the peak while one such request is
read alone.  With the bounds on what requests being read may hold, the peak
under N at once stays near the anchor whatever N is (target: under 400 MB).

  bench/memory.py [--bin-dir build/bench/bin] [--clients 16] [--mib 100]
"""
import argparse
import os
import socket
import ssl
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))


def status(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024  # bytes
    return 0


def reset_peak(pid):
    # Writing 5 to clear_refs resets VmHWM (Linux 4.0 and later).
    with open("/proc/%d/clear_refs" % pid, "w") as f:
        f.write("5")


def request_of_size(size):
    """A JSON post of exactly size bytes, headers included."""
    head = ("POST / HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
            "Content-Length: %d\r\n\r\n")
    wrap = '{"PaymentTrans":{"big":{"o_action":"version","o_blob":"%s"}}}'
    body_len = size - len(head % 0) - len(wrap % "")
    body_len -= len(str(body_len + len(wrap % ""))) - 1  # the length's own digits
    body = (wrap % ("x" * body_len)).encode()
    data = (head % len(body)).encode() + body
    assert len(data) == size, (len(data), size)
    return data


def send_big(svc, data, results):
    """One large request; 'answered' or 'refused' (answered busy, or closed)."""
    try:
        s = svc.connect()
        s.settimeout(300)
        s.sendall(data)
        got = b""
        while b"}}}" not in got:
            chunk = s.recv(65536)
            if not chunk:
                break
            got += chunk
        s.close()
        results.append("answered" if b"SUCCESS" in got else "refused")
    except (OSError, ssl.SSLError):
        results.append("refused")


def point_of_sale(svc, stop, counts):
    """The merchant's version requests, one every half second, until stop."""
    from harness import STX, FS, ETX  # noqa: E402
    while not stop.is_set():
        counts["sent"] += 1
        try:
            with svc.connect() as s:
                s.settimeout(60)
                s.sendall(STX + b"pos" + FS + b"o_action=version" + ETX)
                got = b""
                while ETX not in got:
                    chunk = s.recv(4096)
                    if not chunk:
                        break
                    got += chunk
                if b"o_errorcode=SUCCESS" in got:
                    counts["answered"] += 1
        except (OSError, ssl.SSLError):
            pass
        stop.wait(0.5)


def run(svc, data, clients):
    """Peak (bytes) while clients send data at once, and their outcomes."""
    pid = svc.proc.pid
    reset_peak(pid)
    results = []
    threads = [threading.Thread(target=send_big, args=(svc, data, results)) for _ in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return status(pid, "VmHWM"), results


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--bin-dir", default=os.path.join(HERE, "..", "build", "bench", "bin"))
    ap.add_argument("--clients", type=int, default=16)
    ap.add_argument("--mib", type=int, default=100, help="ordanel/req_max_size and each request's size, MiB")
    args = ap.parse_args()
    os.environ["Q_BIN_DIR"] = os.path.abspath(args.bin_dir)
    import harness  # reads Q_BIN_DIR

    size = args.mib * 1024 * 1024
    # Requests may take their time to arrive: the time-out is not measured.
    # Without a shared secret the service listens on loopback only and takes
    # unsigned requests from there.
    svc = harness.Ordanel(req_max_size=size, req_receive_timeout=300, sharedsecret=None)
    try:
        time.sleep(1.0)  # a measurement pause: start-up's allocations settle
        start = status(svc.proc.pid, "VmRSS")
        data = request_of_size(size)

        alone, outcome = run(svc, data, 1)
        stop = threading.Event()
        counts = {"sent": 0, "answered": 0}
        pos = threading.Thread(target=point_of_sale, args=(svc, stop, counts))
        pos.start()
        peak, results = run(svc, data, args.clients)
        stop.set()
        pos.join()
        mib = 1024.0 * 1024.0
        print("start                                   %7.1f MiB" % (start / mib))
        print("anchor: 1 request of %d MiB alone       %7.1f MiB peak (%s)"
              % (args.mib, alone / mib, outcome[0]))
        print("%d requests of %d MiB at once           %7.1f MiB peak = %.2fx the anchor, %.1fx start "
              "(%.0f MB; target under 400 MB)"
              % (args.clients, args.mib, peak / mib, peak / alone, peak / start, peak / 1e6))
        print("  large requests answered %d, refused %d; point-of-sale requests answered %d of %d"
              % (results.count("answered"), results.count("refused"), counts["answered"], counts["sent"]))
        if svc.proc.poll() is not None:
            print("ordanel EXITED (%d)" % svc.proc.returncode)
    finally:
        svc.close()


if __name__ == "__main__":
    main()
