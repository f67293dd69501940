#!/usr/bin/env python3
"""Peak memory of ordanel while large requests are read at once.

Starts ordanel (run by root, as a shop runs it) with the shipped request size
limit (ordanel/req_max_size, 100 MiB) and sends N requests (16 by default) of
exactly that size at once from another account of the machine (a numeric id
of no user, through setpriv), as a hostile program would: JSON posts, each on
its own connection.  Meanwhile the point of sale's own small request
(version) goes out from this process (root) every half second on a
connection of its own.  Prints the service's peak resident set (VmHWM), how
many of the large requests were answered and how many refused, and how many
of the small ones were answered.

The anchor, measured in the same run: the service's resident set at rest
before the load (target: the peak under the other account's N requests under
400 MB, with the point of sale answered throughout).  For scale it also
prints the peak while one such request from the other account is read
alone.

  bench/memory.py [--bin-dir build/bench/bin] [--clients 16] [--mib 100] [--account 54351]
"""
import argparse
import os
import ssl
import subprocess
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


# Run as the other account: sends count requests of size bytes at once to
# the loopback port, each on its own TLS connection (nothing verified: the
# bench measures the service), and prints one word per request: "answered"
# or "refused" (answered busy, or closed).
_SENDER = r"""
import socket, ssl, sys, threading
port, size, count = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
head = ("POST / HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
        "Content-Length: %d\r\n\r\n")
wrap = '{"PaymentTrans":{"big":{"o_action":"version","o_blob":"%s"}}}'
body_len = size - len(head % 0) - len(wrap % "")
body_len -= len(str(body_len + len(wrap % ""))) - 1
body = (wrap % ("x" * body_len)).encode()
data = (head % len(body)).encode() + body
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
results = []
def one():
    try:
        s = ctx.wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=300), server_hostname="localhost")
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
threads = [threading.Thread(target=one) for _ in range(count)]
for t in threads:
    t.start()
for t in threads:
    t.join()
print(" ".join(results), flush=True)
"""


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


def run(svc, harness, account, size, clients):
    """Peak (bytes) while the account sends clients requests of size at
    once, and their outcomes."""
    pid = svc.proc.pid
    reset_peak(pid)
    out = subprocess.run(harness.as_account(account, harness.SYSTEM_PYTHON, "-I", "-c", _SENDER, str(svc.port),
                                            str(size), str(clients)),
                         capture_output=True, text=True, timeout=1800)
    return status(pid, "VmHWM"), out.stdout.split()


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--bin-dir", default=os.path.join(HERE, "..", "build", "bench", "bin"))
    ap.add_argument("--clients", type=int, default=16)
    ap.add_argument("--mib", type=int, default=100, help="ordanel/req_max_size and each request's size, MiB")
    ap.add_argument("--account", type=int, default=54351, help="the other account's numeric id")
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
        idle = status(svc.proc.pid, "VmRSS")
        alone, outcome = run(svc, harness, args.account, size, 1)
        stop = threading.Event()
        counts = {"sent": 0, "answered": 0}
        pos = threading.Thread(target=point_of_sale, args=(svc, stop, counts))
        pos.start()
        peak, results = run(svc, harness, args.account, size, args.clients)
        stop.set()
        pos.join()
        mib = 1024.0 * 1024.0
        print("anchor: the service at rest                %7.1f MiB (%.0f MB)" % (idle / mib, idle / 1e6))
        print("1 request of %d MiB from account %d alone  %7.1f MiB peak (%s)"
              % (args.mib, args.account, alone / mib, outcome[0] if outcome else "no answer"))
        print("%d requests of %d MiB at once from account %d  %7.1f MiB peak = %.1fx the anchor "
              "(%.0f MB; target under 400 MB)"
              % (args.clients, args.mib, args.account, peak / mib, peak / idle, peak / 1e6))
        print("  large requests answered %d, refused %d; root's point-of-sale requests answered %d of %d"
              % (results.count("answered"), results.count("refused"), counts["answered"], counts["sent"]))
        if svc.proc.poll() is not None:
            print("ordanel EXITED (%d)" % svc.proc.returncode)
    finally:
        svc.close()


if __name__ == "__main__":
    main()
