#!/usr/bin/env python3
"""Side-by-side load test of the agent's reverse proxy and nginx's, on loopback.

One run starts, all at once:
  - nginx (Debian nginx-light) as the upstream, answering a 1 KiB body;
  - nginx as a reverse proxy in front of it (HTTP/1.1 keep-alive to the upstream);
  - vorsel-agent as a reverse proxy in front of it, three times:
      (a) forwarding only (sample-percent 0: nothing inspected),
      (b) inspecting with the built-in rules (debug-standalone 3),
      (c) inspecting with the rules that only answer 200 (debug-standalone 7).
The proxies share the same cores, the upstream has cores of its own and wrk
runs on the rest (all within the cores this script may use, so run it under
taskset to keep it off reserved cores); each proxy is driven in turn,
interleaved round by round, with a plain GET at 1 and 64 keep-alive
connections and a browser-like GET (a query of four arguments, nine headers,
three cookies) at 64. Reports req/s, p50, p99, the proxy's CPU per request,
the ratios to nginx's proxy, the latency each proxy adds over the upstream
alone at 1 connection, and checks the targets: (a) >= 90% of nginx's
throughput at 64 connections with both GETs, at no more than 1.2x its CPU per
request, (b) >= 60% with the browser-like GET, the agent's added latency at 1
connection at most 2x nginx's, and no errors. With --profile, perf records
the forwarding-only agent under the browser-like load once more, and the
report's top entries are printed.

Only 127.0.0.1 and Unix sockets in a temporary directory are used; every
process has a time limit of its own.

With --cpus PROXIES/UPSTREAM/CLIENT (e.g. 4,5/6/7) the cores of each part are
given instead of taken in turn from the script's affinity; the proxies then
have one loop (worker) per core of theirs and the upstream one worker per
core. Beside each row the table gives the upstream's and wrk's CPU as a
share of their cores, so a run whose upstream or client was the limit shows it.

  bench/revproxy_vs_nginx.py [--build build] [--workers 2] [--cpus P/U/C] [--seconds 5] [--rounds 2] [--profile]
"""
import argparse
import os
import re
import resource
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request

from benchutil import cpu_seconds, descendants, free_port, run_wrk

BODY = "x" * 1023 + "\n"  # 1 KiB

# A GET as a browser sends it after following a newsletter link.
BROWSER_QUERY = "?q=running+shoes&page=2&sort=price_asc&utm_source=newsletter"
BROWSER_HEADERS = (
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0",
    "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;q=0.8",
    "Accept-Language: en-US,en;q=0.5",
    "Accept-Encoding: gzip, deflate, br",
    "Referer: https://shop.example/category/shoes?page=1",
    "Cookie: session=4f6c2b9a1e7d4c3b8a2f; cart=3-items; prefs=lang%3Den%7Ccur%3DUSD",
    "X-Forwarded-For: 198.51.100.23",
    "Cache-Control: max-age=0",
)


def wait_ready(url, proc, what):
    deadline = time.time() + 20
    while time.time() < deadline:
        if proc.poll() is not None:
            sys.exit(f"{what} ended early (status {proc.returncode})")
        try:
            with urllib.request.urlopen(url, timeout=2) as r:
                if r.status == 200 and r.read() == BODY.encode():
                    return
        except OSError:
            pass
        time.sleep(0.1)
    sys.exit(f"{what} did not answer on {url}")


def nginx_conf(tmp, name, workers, body):
    d = os.path.join(tmp, name)
    os.makedirs(os.path.join(d, "logs"), exist_ok=True)
    conf = os.path.join(d, "nginx.conf")
    with open(conf, "w") as f:
        f.write(f"""worker_processes {workers};
daemon off;
pid {d}/nginx.pid;
error_log {d}/logs/error.log;
worker_rlimit_nofile 65536;
events {{ worker_connections 20000; }}
http {{
  access_log off;
  keepalive_requests 1000000000;
  client_body_temp_path {d}/body;
  proxy_temp_path {d}/proxy;
  {body}
}}
""")
    return d, conf


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--workers", type=int, default=2, help="cores (and loops, nginx workers) of each proxy")
    ap.add_argument("--cpus", default="", help="cores of the proxies, the upstream and wrk: e.g. 4,5/6/7")
    ap.add_argument("--seconds", type=int, default=5)
    ap.add_argument("--rounds", type=int, default=2)
    ap.add_argument("--profile", nargs="?", const="agent-a", default=None, metavar="PROXY",
                    help="perf profile of one agent (agent-a unless named) under the browser-like GET")
    args = ap.parse_args()
    if args.profile not in (None, "agent-a", "agent-b", "agent-c"):
        sys.exit(f"--profile names agent-a, agent-b or agent-c, not {args.profile!r}")

    agent = os.path.abspath(os.path.join(args.build, "vorsel-agent"))
    nginx = shutil.which("nginx") or "/usr/sbin/nginx"
    for tool in (agent, nginx, shutil.which("wrk") or ""):
        if not tool or not os.path.exists(tool):
            sys.exit(f"missing {tool or 'wrk'}: build vorsel-agent and run scripts/install-deps.sh")
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 65536), hard))

    listed = lambda cs: ",".join(str(c) for c in cs)
    if args.cpus:
        parts = args.cpus.split("/")
        try:
            sets = [sorted({int(c) for c in part.split(",")}) for part in parts]
        except ValueError:
            sets = []
        if len(sets) != 3 or not all(sets):
            sys.exit(f"--cpus wants three lists of cores, PROXIES/UPSTREAM/CLIENT, not {args.cpus!r}")
        w = len(sets[0])
        up_workers = len(sets[1])
        proxy_cpus, upstream_cpus, client_cpus = (listed(cs) for cs in sets)
        wrk_threads = len(sets[2])
    else:
        cpus = sorted(os.sched_getaffinity(0))
        ncpu = len(cpus)
        w = max(1, min(args.workers, ncpu // 3))
        up_workers = w
        proxy_cpus = listed(cpus[:w])
        upstream_cpus = listed(cpus[w:2 * w])
        client_cpus = listed(cpus[2 * w:]) if ncpu > 2 * w else proxy_cpus
        wrk_threads = max(1, min(4, ncpu - 2 * w))
    share = lambda cores: len(cores.split(","))
    limit = 120 + args.rounds * 6 * 2 * (args.seconds + 5)

    tmp = tempfile.mkdtemp(prefix="vorsel-revproxy-bench-")
    procs = []
    try:
        up_port = free_port()
        _, up_conf = nginx_conf(tmp, "upstream", up_workers, f"""server {{
    listen 127.0.0.1:{up_port};
    location / {{ default_type text/plain; return 200 "{BODY[:-1]}\\n"; }}
  }}""")
        px_port = free_port()
        _, px_conf = nginx_conf(tmp, "proxy", w, f"""upstream up {{ server 127.0.0.1:{up_port}; keepalive 128; }}
  server {{
    listen 127.0.0.1:{px_port};
    location / {{
      proxy_pass http://up;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_set_header Host $host;
      proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;
    }}
  }}""")

        def start(cmd, cpus):
            p = subprocess.Popen(["timeout", str(limit), "taskset", "-c", cpus] + cmd, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL, cwd=tmp)
            procs.append(p)
            return p

        ngx_up = start([nginx, "-c", up_conf, "-p", os.path.dirname(up_conf)], upstream_cpus)
        ngx_px = start([nginx, "-c", px_conf, "-p", os.path.dirname(px_conf)], proxy_cpus)
        servers = {"upstream": (f"http://127.0.0.1:{up_port}/", ngx_up), "nginx": (f"http://127.0.0.1:{px_port}/",
                                                                                  ngx_px)}
        variants = [("agent-a", ["-sample-percent=0", "-debug-standalone=3"]),
                    ("agent-b", ["-debug-standalone=3"]),
                    ("agent-c", ["-debug-standalone=7"])]
        for name, extra in variants:
            port = free_port()
            cmd = [agent, "-reverse-proxy", f"-reverse-proxy-listener=127.0.0.1:{port}",
                   f"-reverse-proxy-upstream=127.0.0.1:{up_port}", f"-rpc-address=unix:{tmp}/{name}.sock",
                   "-upload-url=", f"-max-procs={w}", f"-log-out={tmp}/{name}.log"] + extra
            servers[name] = (f"http://127.0.0.1:{port}/", start(cmd, proxy_cpus))
        for name, (url, p) in servers.items():
            wait_ready(url, p, name)

        proxies = ["nginx", "agent-a", "agent-b", "agent-c"]
        scenarios = [("c=1", 1, "", ()), ("c=64", 64, "", ()), ("c=64 br", 64, BROWSER_QUERY, BROWSER_HEADERS)]
        results = {}
        load0 = os.getloadavg()
        for sname, conns, query, headers in scenarios:
            for r in range(args.rounds):
                order = ["upstream"] + (proxies if r % 2 == 0 else proxies[::-1])
                for srv in order:
                    url, p = servers[srv]
                    pids = [p.pid] + descendants(p.pid)
                    up_pids = [ngx_up.pid] + descendants(ngx_up.pid)
                    c0, u0 = cpu_seconds(pids), cpu_seconds(up_pids)
                    w0 = resource.getrusage(resource.RUSAGE_CHILDREN)
                    t0 = time.monotonic()
                    res = run_wrk(url + query, conns, args.seconds, client_cpus, wrk_threads, headers)
                    elapsed = time.monotonic() - t0
                    w1 = resource.getrusage(resource.RUSAGE_CHILDREN)
                    res["cpu"] = cpu_seconds(pids) - c0
                    # Shares of the cores each part had: near 100% is the limit of that part.
                    res["up%"] = (cpu_seconds(up_pids) - u0) / elapsed / share(upstream_cpus) * 100
                    res["wrk%"] = ((w1.ru_utime + w1.ru_stime - w0.ru_utime - w0.ru_stime) / elapsed /
                                   share(client_cpus) * 100)
                    res["px%"] = res["cpu"] / elapsed / share(proxy_cpus) * 100 if srv != "upstream" else float("nan")
                    results.setdefault((sname, srv), []).append(res)

        load1 = os.getloadavg()
        print(f"# proxies on cores {proxy_cpus} ({w} loops / workers each), upstream nginx on {upstream_cpus} "
          f"({up_workers} workers), "
              f"wrk on {client_cpus}; {args.rounds} interleaved rounds of {args.seconds} s; 1 KiB body; "
              f"machine load {load0[0]:.1f} before, {load1[0]:.1f} after; 'br': the browser-like GET")
        print(f"{'conns':<9}{'server':<10}{'req/s':>10}{'p50 ms':>9}{'p99 ms':>9}{'cpu us/req':>12}"
              f"{'x nginx rps':>13}{'x p50':>7}{'x p99':>7}{'x cpu':>7}{'px %':>6}{'up %':>6}{'wrk %':>6}  errors")
        agg = {}
        for sname, *_ in scenarios:
            for srv in ["upstream"] + proxies:
                rs = results[(sname, srv)]
                reqs = sum(x["requests"] for x in rs)
                agg[(sname, srv)] = {
                    "rps": sum(x["rps"] for x in rs) / len(rs),
                    "p50": sorted(x["p50"] for x in rs)[len(rs) // 2],
                    "p99": sorted(x["p99"] for x in rs)[len(rs) // 2],
                    "cpu": sum(x["cpu"] for x in rs) / reqs * 1e6 if reqs else float("nan"),
                    "errors": "; ".join(x["errors"] for x in rs if x["errors"]),
                }
                for k in ("px%", "up%", "wrk%"):
                    agg[(sname, srv)][k] = sum(x[k] for x in rs) / len(rs)
            n = agg[(sname, "nginx")]
            for srv in ["upstream"] + proxies:
                a = agg[(sname, srv)]
                ratio = lambda k: a[k] / n[k] if n[k] else 0.0
                print(f"{sname:<9}{srv:<10}{a['rps']:>10.0f}{a['p50']:>9.3f}{a['p99']:>9.3f}{a['cpu']:>12.1f}"
                      f"{ratio('rps'):>13.2f}{ratio('p50'):>7.2f}{ratio('p99'):>7.2f}{ratio('cpu'):>7.2f}"
                      f"{a['px%']:>6.0f}{a['up%']:>6.0f}{a['wrk%']:>6.0f}  "
                      f"{a['errors']}")

        base = agg[("c=1", "upstream")]["p50"]
        added = {srv: agg[("c=1", srv)]["p50"] - base for srv in proxies}
        print(f"# added p50 latency at 1 connection over the upstream alone ({base:.3f} ms): " +
              ", ".join(f"{srv} {added[srv]:.3f} ms" for srv in proxies))
        x = lambda sname, srv, k: agg[(sname, srv)][k] / agg[(sname, "nginx")][k] if agg[(sname, "nginx")][k] else 0
        checks = [
            ("(a) forwarding >= 90% of nginx at 64 connections, plain GET", x("c=64", "agent-a", "rps") >= 0.9),
            ("(a) forwarding >= 90% of nginx at 64 connections, browser-like GET",
             x("c=64 br", "agent-a", "rps") >= 0.9),
            ("(a) CPU per request <= 1.2x nginx's, plain GET", x("c=64", "agent-a", "cpu") <= 1.2),
            ("(a) CPU per request <= 1.2x nginx's, browser-like GET", x("c=64 br", "agent-a", "cpu") <= 1.2),
            ("(b) built-in rules >= 60% of nginx at 64 connections, browser-like GET",
             x("c=64 br", "agent-b", "rps") >= 0.6),
            ("(a) added latency at 1 connection <= 2x nginx's", added["agent-a"] <= 2 * max(added["nginx"], 0.001)),
            ("no errors", not any(a["errors"] for a in agg.values())),
        ]
        for what, ok in checks:
            print(("met   " if ok else "MISSED ") + what)

        if args.profile and shutil.which("perf"):
            url, p = servers[args.profile]
            agent_pid = ([p.pid] + descendants(p.pid))[-1]
            data = os.path.join(tmp, "perf.data")
            rec = subprocess.Popen(["perf", "record", "-F", "499", "--call-graph", "dwarf,16384", "-o", data,
                                    "-p", str(agent_pid), "--",
                                    "sleep", str(args.seconds)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            run_wrk(url + BROWSER_QUERY, 64, args.seconds, client_cpus, wrk_threads, BROWSER_HEADERS)
            rec.wait(timeout=args.seconds + 60)
            def report(*extra):
                out = subprocess.run(["perf", "report", "-i", data, "--stdio", "-g", "none", "--sort", "symbol"] +
                                     list(extra), capture_output=True, text=True, timeout=300).stdout
                rows = []
                for line in out.splitlines():
                    if not line.strip() or line.startswith("#"):
                        continue
                    line = re.sub(r"\s+-\s+-\s*$", "", line).strip()
                    line = re.sub(r"std::_Rb_tree<std::__cxx11::basic_string.*", "std::map<std::string, ...>", line)
                    rows.append(line[:140])
                return rows

            print(f"# perf profile of {args.profile} under the browser-like GET at 64 connections; self time, top 25:")
            print("\n".join(report("--no-children")[:25]))
            print("# time with callees, the agent's own functions above 3%:")
            print("\n".join([r for r in report("--children", "--percent-limit", "3") if "vorsel::" in r][:30]))
    finally:
        for p in procs:
            p.terminate()
        for p in procs:
            try:
                p.wait(timeout=35)
            except subprocess.TimeoutExpired:
                p.kill()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
