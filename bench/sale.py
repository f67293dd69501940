#!/usr/bin/env python3
"""Card sale benchmark: swiped credit sales end to end through ordanel.

Starts payment_server and ordanel (the scripted fake terminal on, one
terminal per client) in a temporary folder and has N clients send approved
sales over keep-alive TLS connections, each on its own terminal.  As the
anchor, the same sales (the same card and keys) go straight to the simulator
over keep-alive TLS in the same run.  Prints sales/s and the per-sale latency
(p50, p90, p99) of both, and ordanel's figures as ratios to the anchor's.

  bench/sale.py [--bin-dir build/bench/bin] [--clients 4] [--sales 50]
"""
import argparse
import json
import os
import shutil
import socket
import ssl
import statistics
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

TRACK = "%B4111111111111111^TEST/CARD^2712101000000000000?;4111111111111111=27121010000000000000?"
STX, FS, ETX = b"\x02", b"\x1c", b"\x03"


def frame(ident, pairs):
    body = "\r\n".join(f"{k}={v}" for k, v in pairs.items()).encode()
    return STX + ident.encode() + FS + body + ETX


class Conn:
    """One keep-alive TLS connection that sends a frame and reads its answer."""

    def __init__(self, port, ctx):
        self.sock = ctx.wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=60),
                                    server_hostname="localhost")
        self.buf = b""

    def exchange(self, data):
        self.sock.sendall(data)
        while ETX not in self.buf:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise RuntimeError("connection closed")
            self.buf += chunk
        at = self.buf.index(ETX)
        answer, self.buf = self.buf[:at], self.buf[at + 1:]
        return answer.partition(FS)[2].decode(errors="replace")

    def close(self):
        self.sock.close()


def run_clients(clients, sales, make_conn, pairs_of, check):
    """Each client sends its sales in turn on one connection; answers
    (elapsed seconds, latencies)."""
    latencies, errors = [], []
    lock = threading.Lock()
    start = threading.Barrier(clients + 1)

    def client(i):
        conn = make_conn()
        mine = []
        try:
            start.wait()
            for n in range(sales):
                t0 = time.perf_counter()
                answer = conn.exchange(frame("b%d-%d" % (i, n), pairs_of(i)))
                mine.append(time.perf_counter() - t0)
                if not check(answer):
                    errors.append(answer[:300])
                    return
        finally:
            conn.close()
            with lock:
                latencies.extend(mine)

    threads = [threading.Thread(target=client, args=(i,)) for i in range(clients)]
    for t in threads:
        t.start()
    start.wait()
    t0 = time.perf_counter()
    for t in threads:
        t.join()
    elapsed = time.perf_counter() - t0
    if errors:
        raise RuntimeError("a sale failed: " + errors[0])
    return elapsed, latencies


def figures(elapsed, latencies):
    q = statistics.quantiles(latencies, n=100)
    return {"rate": len(latencies) / elapsed, "p50": q[49] * 1000, "p90": q[89] * 1000, "p99": q[98] * 1000}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin-dir", default=os.path.join(HERE, "..", "build", "bench", "bin"))
    ap.add_argument("--clients", type=int, default=4)
    ap.add_argument("--sales", type=int, default=50)
    args = ap.parse_args()
    os.environ["Q_BIN_DIR"] = os.path.abspath(args.bin_dir)
    import harness  # reads Q_BIN_DIR

    tmp = tempfile.mkdtemp(prefix="ordanel_sale_bench_")
    scripts = os.path.join(tmp, "terminals")
    os.mkdir(scripts)
    for i in range(args.clients):
        with open(os.path.join(scripts, "lane%d.json" % i), "w") as f:
            json.dump({"serial": "LANE-%d" % i, "capabilities": str(0x1 | 0x2 | 0x4 | 0x40000),
                       "QD_dev_payment_start": [{"data": {"card": "swipe"}}]}, f)
    ps = harness.PaymentServer(tmp)
    os.environ["ORDANEL_FAKE_TERMINALS"] = scripts
    # Lanes with terminals only: an operator dialog would be claimed by one
    # sale at a time.
    dialog = os.path.join(tmp, "dialog.json")
    with open(dialog, "w") as f:
        json.dump({"features": 0}, f)
    os.environ["ORDANEL_FAKE_GUI"] = dialog
    svc = harness.Ordanel(dir=tempfile.mkdtemp(dir=tmp),
                          sections={"payment_server": {"host": "127.0.0.1", "port": ps.port},
                                    "standin": {"enabled": "no"},
                                    "logging": {"level": "CRIT|ERROR|WARN"}})
    try:
        def through_ordanel(i):
            return {"o_action": "txnrequest", "action": "sale", "username": "clerk", "password": "pw",
                    "o_device": "HID:lane%d" % i, "o_devicetype": "fake", "amount": "12.34",
                    "o_flags": "delayresponse"}

        def straight(i):
            return {"action": "sale", "username": "clerk", "password": "pw", "amount": "12.34",
                    "trackdata": TRACK, "timeout": "30"}

        approved = lambda answer: "code=AUTH" in answer
        # One sale per lane first: the terminals are opened, verified and
        # loaded before the clock runs.
        run_clients(args.clients, 1, lambda: Conn(svc.port, svc.context()), through_ordanel, approved)
        direct_ctx = ssl.create_default_context()
        direct_ctx.check_hostname = False
        direct_ctx.verify_mode = ssl.CERT_NONE
        results = {
            "ordanel": figures(*run_clients(args.clients, args.sales, lambda: Conn(svc.port, svc.context()),
                                            through_ordanel, approved)),
            "simulator": figures(*run_clients(args.clients, args.sales, lambda: Conn(ps.port, direct_ctx),
                                              straight, approved)),
        }
    finally:
        svc.close(remove=False)
        ps.stop()
        shutil.rmtree(tmp, ignore_errors=True)

    print("%d clients x %d swiped credit sales, keep-alive TLS" % (args.clients, args.sales))
    print("%-10s %10s %10s %10s %10s" % ("", "sales/s", "p50 ms", "p90 ms", "p99 ms"))
    for name, f in results.items():
        print("%-10s %10.1f %10.2f %10.2f %10.2f" % (name, f["rate"], f["p50"], f["p90"], f["p99"]))
    o, s = results["ordanel"], results["simulator"]
    print("ordanel / simulator: rate %.3fx, p50 %.1fx, p90 %.1fx, p99 %.1fx" %
          (o["rate"] / s["rate"], o["p50"] / s["p50"], o["p90"] / s["p90"], o["p99"] / s["p99"]))


if __name__ == "__main__":
    main()
