#!/usr/bin/env python3
"""Request intake benchmark: how fast ordanel takes keep-alive requests.

Starts the real ordanel from a settings file in a temporary folder (default
logging: the file log at the default levels) and drives it with intake_load
(our TLS client, one thread per keep-alive connection) sending version
requests as STD frames and as JSON posts.  Prints requests/s, CPU-seconds of
the server process per 1k requests (from /proc), p50/p99/p99.9 latency and
RSS before and after each run.

When nginx is installed it also starts nginx (one worker, access log on, the
same certificate, `return 200` of the same answer body) on a free port, runs
the same JSON load against it in the same run and prints ordanel's figures as
ratios to nginx's.  When wrk is installed, both servers are also measured
with `wrk -t1 -c<N>` as a second opinion on the client.

A second scenario holds 2,000 idle keep-alive connections open on each server
while the load runs.

  bench/intake.py [--bin-dir build/bench/bin] [--seconds 5] [--conns 8,64]
                  [--idle 2000] [--no-idle] [--repeat 1] [--baseline DIR]

With --repeat N every run of a scenario (wrk's included) is made N times, the
servers taking turns, and each figure is the median of its N measurements: on a machine
shared with other work this steadies the ratios.

With --baseline DIR an ordanel built elsewhere (DIR holds its ordanel, e.g.
an older commit's build) runs beside the current one, taking turns with it
and nginx, so a change is measured against what it replaces in one run.
"""
import argparse
import json
import os
import re
import resource
import shutil
import socket
import ssl
import statistics
import subprocess
import sys
import tempfile
import time

CLK_TCK = os.sysconf("SC_CLK_TCK")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def cpu_seconds(pids):
    """User plus system CPU time of the processes (all their threads)."""
    total = 0
    for pid in pids:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        total += int(fields[11]) + int(fields[12])  # utime, stime
    return total / CLK_TCK


def rss_kib(pids):
    total = 0
    for pid in pids:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    total += int(line.split()[1])
    return total


def wait_tls(port, deadline_s=60, proc=None):
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    end = time.time() + deadline_s
    while time.time() < end:
        if proc is not None and proc.poll() is not None:
            raise RuntimeError("server exited with %s" % proc.returncode)
        try:
            ctx.wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=2)).close()
            return
        except OSError:
            time.sleep(0.1)
    raise RuntimeError("server on port %d did not come up" % port)


def json_answer_body(port):
    """The body ordanel answers to the benchmark's JSON post."""
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    body = b'{"PaymentTrans":{"lane-1":{"o_action":"version"}}}'
    head = (f"POST / HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nContent-Type: application/json\r\n"
            f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n").encode()
    with ctx.wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=10)) as s:
        s.sendall(head + body)
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
            head, sep, rest = data.partition(b"\r\n\r\n")
            m = re.search(rb"(?im)^content-length:\s*(\d+)", head)
            if sep and m and len(rest) >= int(m.group(1)):
                return rest[:int(m.group(1))].decode()
    return data.split(b"\r\n\r\n", 1)[1].decode()


class Server:
    def __init__(self, name, proc, port, pids):
        self.name, self.proc, self.port, self.pids = name, proc, port, pids


def start_ordanel(bin_dir, tmp, name="ordanel"):
    port = free_port()
    folder = os.path.join(tmp, name)
    os.makedirs(folder)
    ini = os.path.join(folder, "ordanel.ini")
    with open(ini, "w") as f:
        # Default settings, except room for the idle connections (the default
        # limit is 1,000 connections).
        f.write(f"[payment_server]\nhost = 127.0.0.1\nport = 1\n\n[ordanel]\nport = {port}\nmax_conns = 10000\n")
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen", XDG_RUNTIME_DIR=folder)
    out = open(os.path.join(folder, "out"), "w")
    proc = subprocess.Popen([os.path.join(bin_dir, "ordanel"), "-c", ini, "-s"], cwd=folder, env=env,
                            stdout=out, stderr=subprocess.STDOUT)
    wait_tls(port, proc=proc)
    return Server(name, proc, port, [proc.pid]), folder


def start_nginx(tmp, cert, key, body):
    exe = shutil.which("nginx") or ("/usr/sbin/nginx" if os.access("/usr/sbin/nginx", os.X_OK) else None)
    if exe is None:
        return None
    port = free_port()
    folder = os.path.join(tmp, "nginx")
    os.makedirs(os.path.join(folder, "logs"))
    escaped = body.replace("\\", "\\\\").replace("'", "\\'")
    conf = os.path.join(folder, "nginx.conf")
    with open(conf, "w") as f:
        f.write(f"""worker_processes 1;
daemon off;
pid {folder}/nginx.pid;
error_log {folder}/logs/error.log warn;
events {{ worker_connections 8192; }}
http {{
    access_log {folder}/logs/access.log;
    client_body_temp_path {folder}/body;
    proxy_temp_path {folder}/proxy;
    fastcgi_temp_path {folder}/fastcgi;
    uwsgi_temp_path {folder}/uwsgi;
    scgi_temp_path {folder}/scgi;
    keepalive_requests 100000000;
    keepalive_timeout 300s;
    server {{
        listen 127.0.0.1:{port} ssl;
        ssl_certificate {cert};
        ssl_certificate_key {key};
        ssl_protocols TLSv1.3;
        location / {{
            default_type application/json;
            return 200 '{escaped}';
        }}
    }}
}}
""")
    proc = subprocess.Popen([exe, "-p", folder, "-c", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_tls(port, proc=proc)
    # The master and its worker both count.
    pids = [proc.pid]
    out = subprocess.run(["pgrep", "-P", str(proc.pid)], capture_output=True, text=True).stdout.split()
    pids += [int(p) for p in out]
    return Server("nginx", proc, port, pids)


def stop(server):
    server.proc.terminate()
    try:
        server.proc.wait(20)
    except subprocess.TimeoutExpired:
        server.proc.kill()
        server.proc.wait()


def run_load(load_bin, server, mode, conns, seconds, idle):
    rss0 = rss_kib(server.pids)
    args = [load_bin, "--port", str(server.port), "--mode", mode, "--conns", str(conns), "--seconds",
            str(seconds), "--idle", str(idle)]
    p = subprocess.Popen(args, stdout=subprocess.PIPE, text=True)
    cpu0 = cpu1 = None
    result = None
    for line in p.stdout:
        msg = json.loads(line)
        if msg.get("mark") == "start":
            cpu0 = cpu_seconds(server.pids)
        elif msg.get("mark") == "stop":
            cpu1 = cpu_seconds(server.pids)
        else:
            result = msg
    p.wait()
    if result is None or cpu0 is None or cpu1 is None:
        raise RuntimeError("the load client failed on %s" % server.name)
    rss1 = rss_kib(server.pids)
    n = max(result["requests"], 1)
    return {
        "rps": result["requests"] / result["seconds"],
        "cpu_per_1k": (cpu1 - cpu0) / n * 1000,
        "p50": result["p50_us"] / 1000,
        "p99": result["p99_us"] / 1000,
        "p999": result["p999_us"] / 1000,
        "rss0": rss0 / 1024,
        "rss1": rss1 / 1024,
        "errors": result["errors"],
        "idle": f'{result["idle_alive"]}/{idle}' if idle else "-",
    }


def median_run(runs):
    """Each figure of the runs' median; RSS from the first before and the
    last after, errors summed."""
    out = dict(runs[-1])
    for key in ("rps", "cpu_per_1k", "p50", "p99", "p999"):
        if key in out:
            out[key] = statistics.median(r[key] for r in runs)
    if "rss0" in out:
        out["rss0"] = runs[0]["rss0"]
    if "errors" in out:
        out["errors"] = sum(r["errors"] for r in runs)
    return out


def run_wrk(server, conns, seconds, tmp):
    script = os.path.join(tmp, "post.lua")
    with open(script, "w") as f:
        f.write('wrk.method = "POST"\n'
                'wrk.body = \'{"PaymentTrans":{"lane-1":{"o_action":"version"}}}\'\n'
                'wrk.headers["Content-Type"] = "application/json"\n')
    cpu0 = cpu_seconds(server.pids)
    run = subprocess.run(["wrk", "-t1", f"-c{conns}", f"-d{max(1, round(seconds))}s", "--latency", "-s", script,
                          f"https://127.0.0.1:{server.port}/"], capture_output=True, text=True)
    cpu1 = cpu_seconds(server.pids)
    out = run.stdout
    m = re.search(r"(\d+) requests in ([\d.]+)s", out)
    if not m:
        raise RuntimeError(f"wrk gave no figures for {server.name}: {out} {run.stderr}")
    reqs = int(m.group(1)) if m else 0

    def ms(label):
        m = re.search(r"^\s*" + label + r"\s+([\d.]+)(us|ms|s)\s*$", out, re.M)
        if not m:
            return float("nan")
        return float(m.group(1)) * {"us": 0.001, "ms": 1, "s": 1000}[m.group(2)]

    return {
        "rps": float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1)) if reqs else 0.0,
        "cpu_per_1k": (cpu1 - cpu0) / max(reqs, 1) * 1000,
        "p50": ms("50%"),
        "p99": ms("99%"),
    }


def fmt_row(label, r, anchor=None):
    cols = [f"{r['rps']:>9.0f}", f"{r['cpu_per_1k']:>8.4f}", f"{r['p50']:>7.3f}", f"{r['p99']:>7.3f}"]
    cols.append(f"{r['p999']:>7.3f}" if "p999" in r else f"{'-':>7}")
    cols.append(f"{r['rss0']:>6.1f}->{r['rss1']:<6.1f}" if "rss0" in r else f"{'-':>14}")
    cols.append(f"{r.get('idle', '-'):>9}")
    line = f"  {label:<30}" + " ".join(cols)
    if anchor is not None:
        line += (f"   ratio: rps {r['rps'] / anchor['rps']:.2f}x, cpu {r['cpu_per_1k'] / anchor['cpu_per_1k']:.1f}x,"
                 f" p99 {r['p99'] / anchor['p99']:.1f}x")
    return line


def main():
    ap = argparse.ArgumentParser()
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    ap.add_argument("--bin-dir", default=os.path.join(root, "build", "bench", "bin"))
    ap.add_argument("--seconds", type=float, default=5)
    ap.add_argument("--conns", default="8,64")
    ap.add_argument("--idle", type=int, default=2000)
    ap.add_argument("--no-idle", action="store_true")
    ap.add_argument("--repeat", type=int, default=1)
    ap.add_argument("--baseline", help="folder of another ordanel build to run beside this one")
    args = ap.parse_args()
    # The services start in folders of their own: a relative folder is the caller's.
    args.bin_dir = os.path.abspath(args.bin_dir)
    if args.baseline:
        args.baseline = os.path.abspath(args.baseline)
    load_bin = os.path.join(args.bin_dir, "intake_load")
    for exe in (load_bin, os.path.join(args.bin_dir, "ordanel")):
        if not os.access(exe, os.X_OK):
            sys.exit(f"intake: {exe} is not built")
    # Room for the idle connections on both ends.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 65536)), hard))

    tmp = tempfile.mkdtemp(prefix="intake_bench_")
    servers = []
    try:
        ordanel, folder = start_ordanel(args.bin_dir, tmp)
        servers.append(ordanel)
        body = json_answer_body(ordanel.port)
        nginx = start_nginx(tmp, os.path.join(folder, "server.cert"), os.path.join(folder, "server.key"), body)
        if nginx:
            servers.append(nginx)
        base = None
        if args.baseline:
            base, _ = start_ordanel(args.baseline, tmp, "baseline")
            servers.append(base)
        have_wrk = shutil.which("wrk") is not None
        print(f"intake: {args.seconds:g} s per run; nginx {'present' if nginx else 'missing'}, "
              f"wrk {'present' if have_wrk else 'missing'}; {os.cpu_count()} CPUs")
        print(f"  {'run':<30}{'req/s':>9} {'cpu/1k':>8} {'p50 ms':>7} {'p99 ms':>7} {'p99.9':>7} "
              f"{'RSS MiB':>14} {'idle open':>9}")
        idle_runs = [0] if args.no_idle else [0, args.idle]
        for idle in idle_runs:
            for conns in [int(c) for c in args.conns.split(",")]:
                tag = f"c{conns}" + (f" +{idle} idle" if idle else "")
                runs = {"nginx": [], "json": [], "std": [], "bjson": [], "bstd": []}
                for _ in range(max(1, args.repeat)):
                    if nginx:
                        runs["nginx"].append(run_load(load_bin, nginx, "json", conns, args.seconds, idle))
                    if base:
                        runs["bjson"].append(run_load(load_bin, base, "json", conns, args.seconds, idle))
                        runs["bstd"].append(run_load(load_bin, base, "std", conns, args.seconds, idle))
                    runs["json"].append(run_load(load_bin, ordanel, "json", conns, args.seconds, idle))
                    runs["std"].append(run_load(load_bin, ordanel, "std", conns, args.seconds, idle))
                anchor = median_run(runs["nginx"]) if nginx else None
                if anchor:
                    print(fmt_row(f"nginx json {tag}", anchor))
                if base:
                    print(fmt_row(f"baseline json {tag}", median_run(runs["bjson"]), anchor))
                    print(fmt_row(f"baseline std {tag}", median_run(runs["bstd"]), anchor))
                r = median_run(runs["json"])
                print(fmt_row(f"ordanel json {tag}", r, anchor))
                s = median_run(runs["std"])
                print(fmt_row(f"ordanel std {tag}", s, anchor))
                if r["errors"] or s["errors"] or (anchor and anchor["errors"]):
                    print(f"  (errors: nginx {anchor['errors'] if anchor else '-'}, ordanel json {r['errors']},"
                          f" std {s['errors']})")
                sys.stdout.flush()
        if have_wrk:
            print("wrk (JSON posts, -t1):")
            for conns in [int(c) for c in args.conns.split(",")]:
                runs = {"nginx": [], "base": [], "ordanel": []}
                for _ in range(args.repeat):
                    if nginx:
                        runs["nginx"].append(run_wrk(nginx, conns, args.seconds, tmp))
                    if base:
                        runs["base"].append(run_wrk(base, conns, args.seconds, tmp))
                    runs["ordanel"].append(run_wrk(ordanel, conns, args.seconds, tmp))
                anchor = median_run(runs["nginx"]) if nginx else None
                if anchor:
                    print(fmt_row(f"wrk nginx c{conns}", anchor))
                if base:
                    print(fmt_row(f"wrk baseline c{conns}", median_run(runs["base"]), anchor))
                print(fmt_row(f"wrk ordanel c{conns}", median_run(runs["ordanel"]), anchor))
                sys.stdout.flush()
    finally:
        for s in servers:
            stop(s)
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
