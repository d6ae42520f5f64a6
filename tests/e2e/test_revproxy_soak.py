#!/usr/bin/python3
"""Soak of the reverse proxy: mixed traffic at a moderate, bounded load for
60 s (VORSEL_SOAK_SECONDS changes it) through the agent with the built-in
rules in front of a loopback upstream: keep-alive and one-shot connections,
GET with benign and attacking queries, POST with Content-Length and chunked
bodies, chunked responses, upstream failures (502) and clients that leave
mid-request. Afterwards the agent's RSS and descriptor count must be back
where they were once warmed up.

Usage: test_revproxy_soak.py BUILD_DIR
"""

import os
import random
import shutil
import socket
import sys
import tempfile
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from revproxy_util import Agent, RawClient, Upstream  # noqa: E402

WORKERS = 6
PAUSE = 0.002  # between requests of one worker: about 1,000-2,000 requests/s in all


def worker(port, stop, stats, seed):
    rnd = random.Random(seed)
    c = None
    while not stop.is_set():
        try:
            if c is None or rnd.random() < 0.1:
                if c is not None:
                    c.close()
                c = RawClient(port, timeout=10)
            kind = rnd.randrange(7)
            if kind == 0:
                status, _, _, _ = c.request("GET", "/echo?name=alice&n=%d" % rnd.randrange(1000))
            elif kind == 1:
                q = urllib.parse.quote("1' OR '1'='1' -- <script>alert(1)</script>")
                status, _, _, _ = c.request("GET", "/echo?id=" + q)
            elif kind == 2:
                body = os.urandom(rnd.randrange(1, 20000))
                status, _, _, _ = c.request("POST", "/echo", [("Content-Type", "application/json")], body)
            elif kind == 3:
                status, _, _, _ = c.request("POST", "/echo", [("Transfer-Encoding", "chunked")],
                                            b"4\r\nsoak\r\n0\r\n\r\n")
            elif kind == 4:
                status, _, _, _ = c.request("GET", "/chunked")
            elif kind == 5:
                status, _, _, _ = c.request("GET", "/close")  # 502 from the proxy
            else:
                # A client that leaves in the middle of its request body.
                c.send(b"POST /echo HTTP/1.1\r\nHost: soak\r\nContent-Length: 1000\r\n\r\npartial")
                c.close()
                c = None
                status = 0
            stats[status] = stats.get(status, 0) + 1
        except (OSError, EOFError, ValueError):
            stats["error"] = stats.get("error", 0) + 1
            if c is not None:
                c.close()
            c = None
        time.sleep(PAUSE)
    if c is not None:
        c.close()


def main():
    build = sys.argv[1]
    seconds = float(os.environ.get("VORSEL_SOAK_SECONDS", "60"))
    tmp = tempfile.mkdtemp(prefix="vorsel-revproxy-soak-")
    upstream = Upstream()
    agent = Agent(build, tmp, [upstream.port], ["-reverse-proxy-accesslog=" + os.path.join(tmp, "access.log"),
                                                 "-max-records=100"])
    failures = []
    try:
        stop = threading.Event()
        stats = [dict() for _ in range(WORKERS)]
        threads = [threading.Thread(target=worker, args=(agent.port, stop, stats[i], i)) for i in range(WORKERS)]
        for t in threads:
            t.start()
        warm = min(10.0, seconds / 4)
        time.sleep(warm)
        rss0, fds0 = agent.rss_kib(), agent.fds()
        samples = []
        end = time.time() + seconds - warm
        while time.time() < end:
            time.sleep(min(5.0, max(0.1, end - time.time())))
            samples.append((agent.rss_kib(), agent.fds()))
        stop.set()
        for t in threads:
            t.join(30)
        time.sleep(1.0)  # idle connections of the proxy's pool and the clients' leftovers settle
        rss1, fds1 = agent.rss_kib(), agent.fds()
        total = {}
        for s in stats:
            for k, v in s.items():
                total[k] = total.get(k, 0) + v
        print("requests by outcome:", dict(sorted(total.items(), key=str)))
        print("RSS KiB warm %d, samples %s, end %d; descriptors warm %d, end %d" %
              (rss0, [s[0] for s in samples], rss1, fds0, fds1))
        served = total.get(200, 0)
        if served < seconds * 100:
            failures.append("too little traffic served: %d" % served)
        if total.get("error", 0) > served / 100:
            failures.append("client errors: %d" % total.get("error", 0))
        if rss1 > rss0 * 1.25 + 4096:
            failures.append("RSS grew from %d KiB to %d KiB" % (rss0, rss1))
        if fds1 > fds0 + 4:
            failures.append("descriptors grew from %d to %d" % (fds0, fds1))
        if agent.p.poll() is not None:
            failures.append("agent ended during the soak")
    finally:
        rc = agent.stop()
        upstream.stop()
        if failures:
            print(agent.log_text()[-3000:])
        shutil.rmtree(tmp, ignore_errors=True)
    if rc != 0:
        failures.append("agent exit status %r" % rc)
    for f in failures:
        print("FAIL " + f)
    if failures:
        sys.exit(1)
    print("ok   soak: RSS and descriptors flat")


if __name__ == "__main__":
    main()
