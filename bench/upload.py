#!/usr/bin/env python3
"""Upload benchmark: stored standin transactions uploaded per second.

Starts payment_server and ordanel in a temporary folder, makes N standins
(passthrough adjusts the server answers it did not take), then times the upload from
o_standin=send to the last stored row gone.  As the anchor, the very same
requests (read from the service's file before the upload) go one at a time
through a plain libquorvan client (bench/upload_anchor.cpp) to a second
server with the same standin key, so both decrypt the same fields.  Prints
both rates and ordanel's as a ratio to the anchor's; each stored row costs
the upload three durable commits (pick and lock, store, unlock) besides its
round trip.

  bench/upload.py [--bin-dir build/bench/bin] [--rows 1000]
"""
import argparse
import json
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

USER = "bench"


def make_standins(svc, rows, clients=4):
    errors = []

    def work(k):
        for i in range(k, rows, clients):
            a = svc.ask({"o_action": "passthrough", "username": USER, "password": "pw", "action": "adjust",
                         "amount": "%d.%02d" % (11 + i // 100 % 39, i % 100)})
            if a.get("o_standin") != "yes" or a.get("o_errorcode") != "SUCCESS":
                errors.append(a)

    threads = [threading.Thread(target=work, args=(k,)) for k in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        raise RuntimeError("a standin was refused: %s" % errors[0])


def dump_requests(db, path):
    """The upload's requests as the anchor client reads them."""
    con = sqlite3.connect(db, timeout=30)
    try:
        metas = con.execute('SELECT "o_ttid", "userid", "stored_ts" FROM "stored_trans_meta" '
                            'ORDER BY "stored_ts"').fetchall()
        with open(path, "w") as out:
            for o_ttid, userid, stored_ts in metas:
                out.write("#row\t%d\t%d\n" % (o_ttid, userid))
                for key, val in con.execute('SELECT "key", "val" FROM "stored_trans" WHERE "o_ttid" = ? '
                                            'AND "userid" = ?', (o_ttid, userid)):
                    k = key.lower()
                    if k.startswith("rcpt_") or (k.startswith("o_") and k != "o_version"):
                        continue
                    out.write("%s\t%s\n" % (key, val))
                out.write("stored_ts\t%d\nusername\t%s\npassword\tpw\ntimeout\t30\n\n" % (stored_ts, USER))
        return len(metas)
    finally:
        con.close()


def copy_database(src, dst):
    """A consistent copy of the service's file (its write-ahead log folded in)."""
    a, b = sqlite3.connect(src, timeout=30), sqlite3.connect(dst)
    try:
        a.backup(b)
    finally:
        a.close()
        b.close()


def left(db):
    con = sqlite3.connect(db, timeout=30)
    try:
        return con.execute('SELECT COUNT(*) FROM "stored_trans_meta"').fetchone()[0]
    finally:
        con.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin-dir", default=os.path.join(HERE, "..", "build", "bench", "bin"))
    ap.add_argument("--rows", type=int, default=1000)
    args = ap.parse_args()
    os.environ["Q_BIN_DIR"] = os.path.abspath(args.bin_dir)
    os.environ.setdefault("QT_QPA_PLATFORM", "offscreen")
    import harness  # reads Q_BIN_DIR

    work = tempfile.mkdtemp(prefix="ordanel_bench_upload_")
    servers, svc = [], None
    try:
        key = os.path.join(work, "standin.pem")
        subprocess.run(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out",
                        key], check=True, capture_output=True)
        with open(key) as f:
            scenario = {"merchants": {USER: {"standin_key": f.read()}},
                        "rules": [{"action": "*", "match": {"e_id": "*"}, "name": "upload"},
                                  # "Not taken" (the server's own TIMEOUT): the adjust stands in. A
                                  # dropped request went out unanswered, which never stands in.
                                  {"action": "adjust", "replace": True,
                                   "answer": {"code": "TIMEOUT", "msoft_code": "CONN_MAXATTEMPTS"}}]}
        ps = harness.PaymentServer(work, scenario)
        servers.append(ps)
        os.mkdir(os.path.join(work, "svc"))
        svc = harness.Ordanel(dir=os.path.join(work, "svc"), sections={
            "payment_server": {"host": "127.0.0.1", "port": ps.port},
            "standin": {"enabled": "yes", "max_trans": str(args.rows + 10), "max_tran_amount": "50.00",
                        "max_aggregate_amount": "10000000.00", "max_offline_time": "3"}})
        make_standins(svc, args.rows)
        db = os.path.join(svc.dir, "data", "ordanel.db")
        requests = os.path.join(work, "requests.txt")
        n = dump_requests(db, requests)

        floor_db = os.path.join(work, "floor.db")
        copy_database(db, floor_db)

        def run_anchor(*extra):
            ps = harness.PaymentServer(work, scenario)  # a fresh duplicate memory each time
            servers.append(ps)
            out = subprocess.run([os.path.join(args.bin_dir, "upload_anchor"), "--port", str(ps.port),
                                  "--requests", requests, *extra], check=True, capture_output=True,
                                 text=True).stdout
            return json.loads(out)

        anchor = run_anchor()
        anchor_tps = anchor["requests"] / anchor["seconds"]
        floor = run_anchor("--db", floor_db)
        floor_tps = floor["requests"] / floor["seconds"]

        t0 = time.perf_counter()
        a = svc.ask({"o_action": "standin", "o_standin": "send", "username": USER, "password": "pw"})
        if a.get("o_errorcode") != "SUCCESS":
            raise RuntimeError("send refused: %s" % a)
        deadline = time.time() + 600
        while left(db) and time.time() < deadline:
            time.sleep(0.005)
        seconds = time.perf_counter() - t0
        if left(db):
            raise RuntimeError("rows left after 600 s: %d" % left(db))
        tps = n / seconds
        print("upload: %d stored rows in %.2f s: %.1f transactions/s" % (n, seconds, tps))
        print("anchor (libquorvan client, one at a time): %d requests in %.2f s: %.1f requests/s"
              % (anchor["requests"], anchor["seconds"], anchor_tps))
        print("floor (the same client and the upload's three SQL transactions a row straight in sqlite3, "
              "WAL, synchronous=FULL): %d rows in %.2f s: %.1f rows/s, %.2f of the anchor"
              % (floor["requests"], floor["seconds"], floor_tps, floor_tps / anchor_tps))
        print("ratio upload/anchor: %.2f (goal >= 0.3)" % (tps / anchor_tps))
        print("ratio upload/floor: %.2f" % (tps / floor_tps))
    finally:
        if svc is not None:
            svc.stop()
        for s in servers:
            s.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
