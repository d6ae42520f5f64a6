#!/usr/bin/env python3
"""Side-by-side load test of the HTTP layer and nginx on loopback.

Runs bench/http_server_bench (the layer with N event loops) and nginx
(Debian nginx-light, N worker processes, `return 200` of the same 13-byte
body) at the same time, each pinned to the same N cores, and drives both
with wrk from the other cores, interleaved round by round: keep-alive at 1,
64 and 1,024 connections and `Connection: close` at 64. Reports requests/s,
p50, p99 and CPU seconds per 100k requests of both, the ratios, and the RSS
per idle keep-alive connection at 10,000 idle connections.

Only 127.0.0.1 is used, and every process stops by itself (the servers get a
time limit of their own as well).

  bench/http_vs_nginx.py [--build build] [--workers 4] [--seconds 5] [--rounds 2] [--idle 10000]
"""
import argparse
import os
import resource
import shutil
import socket
import subprocess
import sys
import tempfile
import time

from benchutil import cpu_seconds, descendants, free_port, run_wrk

BODY = "Hello, World!"  # 13 bytes


def rss_kib(pids):
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1])
        except FileNotFoundError:
            pass
    return total


def idle_rss(port, pids, count):
    """RSS growth per idle keep-alive connection: each connection makes one
    request, reads the answer and then stays open and silent."""
    before = rss_kib(pids)
    socks = []
    req = b"GET / HTTP/1.1\r\nHost: bench\r\n\r\n"
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
        s.sendall(req)
        got = b""
        while BODY.encode() not in got:
            chunk = s.recv(4096)
            if not chunk:
                break
            got += chunk
        socks.append(s)
    time.sleep(1.0)  # let the servers settle before reading their RSS
    after = rss_kib(pids)
    for s in socks:
        s.close()
    return (after - before) / count, before, after


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--workers", type=int, default=4)
    ap.add_argument("--seconds", type=int, default=5)
    ap.add_argument("--rounds", type=int, default=2)
    ap.add_argument("--idle", type=int, default=10000)
    args = ap.parse_args()

    binary = os.path.join(args.build, "bench", "http_server_bench")
    for tool in (binary, shutil.which("nginx") or "/usr/sbin/nginx", shutil.which("wrk") or ""):
        if not tool or not os.path.exists(tool):
            sys.exit(f"missing {tool or 'wrk'}: build http_server_bench and run scripts/install-deps.sh")
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 65536), hard))

    ncpu = os.cpu_count() or 2
    w = min(args.workers, max(1, ncpu // 2))
    server_cpus = f"0-{w - 1}"
    client_cpus = f"{w}-{ncpu - 1}" if ncpu > w else server_cpus
    wrk_threads = max(1, min(4, ncpu - w))
    limit = 60 + args.rounds * 4 * 2 * (args.seconds + 5) + 120  # the servers stop by themselves after this

    tmp = tempfile.mkdtemp(prefix="vorsel-bench-")
    ngx_port = free_port()
    conf = os.path.join(tmp, "nginx.conf")
    os.makedirs(os.path.join(tmp, "logs"), exist_ok=True)
    with open(conf, "w") as f:
        f.write(f"""worker_processes {w};
daemon off;
pid {tmp}/nginx.pid;
error_log {tmp}/logs/error.log;
worker_rlimit_nofile 65536;
events {{ worker_connections 20000; }}
http {{
  access_log off;
  keepalive_requests 1000000000;
  server {{
    listen 127.0.0.1:{ngx_port};
    location / {{ default_type text/plain; return 200 "{BODY}"; }}
  }}
}}
""")
    ours = subprocess.Popen(["timeout", str(limit), "taskset", "-c", server_cpus, binary, "--loops", str(w),
                             "--seconds", str(limit)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    line = ours.stdout.readline()
    our_port = int(line.split()[1])
    ngx = subprocess.Popen(["timeout", str(limit), "taskset", "-c", server_cpus, "nginx", "-c", conf, "-p", tmp],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(1.0)
    try:
        our_pids = [ours.pid] + descendants(ours.pid)  # timeout -> taskset(exec) -> the server
        ngx_pids = lambda: [ngx.pid] + descendants(ngx.pid)
        servers = {
            "layer": (f"http://127.0.0.1:{our_port}/", lambda: our_pids),
            "nginx": (f"http://127.0.0.1:{ngx_port}/", ngx_pids),
        }
        scenarios = [("keep-alive c=1", 1, False), ("keep-alive c=64", 64, False),
                     ("keep-alive c=1024", 1024, False), ("close c=64", 64, True)]
        results = {}
        for name, conns, close in scenarios:
            for r in range(args.rounds):
                order = ["layer", "nginx"] if r % 2 == 0 else ["nginx", "layer"]
                for srv in order:
                    url, pids = servers[srv]
                    c0 = cpu_seconds(pids())
                    res = run_wrk(url, conns, args.seconds, client_cpus, wrk_threads, ["Connection: close"] if close else [])
                    res["cpu"] = cpu_seconds(pids()) - c0
                    results.setdefault((name, srv), []).append(res)
        print(f"# {w} server cores ({server_cpus}) for each server, wrk on {client_cpus}, "
              f"{args.rounds} interleaved rounds of {args.seconds} s")
        print(f"{'scenario':<20}{'server':<7}{'req/s':>10}{'p50 ms':>9}{'p99 ms':>9}{'cpu s/100k':>12}  errors")
        for name, _, _ in scenarios:
            agg = {}
            for srv in ("layer", "nginx"):
                rs = results[(name, srv)]
                reqs = sum(x["requests"] for x in rs)
                a = {
                    "rps": sum(x["rps"] for x in rs) / len(rs),
                    "p50": sorted(x["p50"] for x in rs)[len(rs) // 2],
                    "p99": sorted(x["p99"] for x in rs)[len(rs) // 2],
                    "cpu": sum(x["cpu"] for x in rs) / reqs * 1e5 if reqs else float("nan"),
                    "errors": "; ".join(x["errors"] for x in rs if x["errors"]),
                }
                agg[srv] = a
                print(f"{name:<20}{srv:<7}{a['rps']:>10.0f}{a['p50']:>9.2f}{a['p99']:>9.2f}{a['cpu']:>12.3f}  "
                      f"{a['errors']}")
            l, n = agg["layer"], agg["nginx"]
            print(f"{name:<20}{'ratio':<7}{l['rps'] / n['rps'] if n['rps'] else 0:>10.2f}"
                  f"{l['p50'] / n['p50'] if n['p50'] else 0:>9.2f}{l['p99'] / n['p99'] if n['p99'] else 0:>9.2f}"
                  f"{l['cpu'] / n['cpu'] if n['cpu'] else 0:>12.2f}")
        if args.idle > 0:
            for srv, port in (("layer", our_port), ("nginx", ngx_port)):
                kib, before, after = idle_rss(port, servers[srv][1](), args.idle)
                print(f"idle RSS {srv}: {kib:.2f} KiB per connection at {args.idle} idle keep-alive connections "
                      f"({before} KiB before, {after} KiB with them)")
    finally:
        ours.stdin.close()
        ngx.terminate()
        try:
            ours.wait(timeout=10)
        except subprocess.TimeoutExpired:
            ours.kill()
        try:
            ngx.wait(timeout=10)
        except subprocess.TimeoutExpired:
            ngx.kill()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
