#!/usr/bin/python3
"""Start-up and shutdown times of the real vorsel-agent in standalone mode:
from exec to the first answered RPC call (PreRequest over RPC version 0 on a
Unix socket in a temporary directory) and from SIGTERM to the process's exit
with nothing in flight. Targets: under 100 ms and under 1 s.

Usage: bench/startup_times.py BUILD_DIR [RUNS]   (default 20 runs; prints
min, median, p90 and max of each figure)
"""

import os
import signal
import socket
import subprocess
import sys
import tempfile
import time

import msgpack

RECORD = {"Method": "GET", "URI": "/", "RemoteAddr": "192.0.2.10", "HeadersIn": [["Host", "example.test"]]}
CALL = msgpack.packb([0, 1, "RPC.PreRequest", [RECORD]])


def first_answer(path, deadline):
    while time.monotonic() < deadline:
        s = socket.socket(socket.AF_UNIX)
        try:
            s.connect(path)
            s.sendall(CALL)
            u = msgpack.Unpacker(raw=False)
            while True:
                data = s.recv(65536)
                if not data:
                    break
                u.feed(data)
                for reply in u:
                    return reply
        except OSError:
            pass
        finally:
            s.close()
        time.sleep(0.0005)
    return None


def one_run(binary):
    with tempfile.TemporaryDirectory() as tmp:
        conf = os.path.join(tmp, "agent.conf")
        open(conf, "w").close()
        sock = os.path.join(tmp, "agent.sock")
        env = {k: v for k, v in os.environ.items() if not k.startswith("VORSEL_")}
        env["VORSEL_CONFIG"] = conf
        t0 = time.monotonic()
        p = subprocess.Popen([binary, "-debug-standalone=3", "-rpc-address=unix:" + sock, "-log-out=/dev/null"],
                             env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        reply = first_answer(sock, t0 + 10)
        t1 = time.monotonic()
        if reply is None or reply[3].get("WAFResponse") != 200:
            p.kill()
            p.wait()
            raise RuntimeError("no answer: %r" % (reply,))
        time.sleep(0.05)  # nothing in flight
        t2 = time.monotonic()
        p.send_signal(signal.SIGTERM)
        rc = p.wait(10)
        t3 = time.monotonic()
        if rc != 0:
            raise RuntimeError("exit status %d" % rc)
        return (t1 - t0) * 1000, (t3 - t2) * 1000


def summary(name, xs):
    xs = sorted(xs)
    pick = lambda q: xs[min(len(xs) - 1, int(q * len(xs)))]
    print("%-28s min %7.1f  median %7.1f  p90 %7.1f  max %7.1f ms" % (name, xs[0], pick(0.5), pick(0.9), xs[-1]))


def main():
    build = sys.argv[1]
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 20
    binary = os.path.join(build, "vorsel-agent")
    starts, stops = [], []
    for _ in range(runs):
        a, b = one_run(binary)
        starts.append(a)
        stops.append(b)
    summary("exec to first answer", starts)
    summary("SIGTERM to exit", stops)


if __name__ == "__main__":
    main()
