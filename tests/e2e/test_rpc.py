#!/usr/bin/python3
"""The module RPC server of the real vorsel-agent binary, driven by an
independent client (socket + msgpack): both versions over a Unix socket in a
temporary directory and over TCP on 127.0.0.1; version 0 closing after each
reply; version 1 with 100 calls in flight on one connection, finished out of
order (test-harness delays) and paired by message id; calls cut short by the
end of the stream and lengths past the frame limit; max-connections,
max-backlog 0, a burst of tracked requests never updated (the resident
memory after the cleaner), stale and live socket files, the bad rpc-address and
rpc-version exits; in namespaces of their own, the legacy socket (a file at
its path included) and the debug tap.

Usage: test_rpc.py BUILD_DIR
"""

import http.client
import os
import random
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

import msgpack

failures = []


def check(cond, what):
    print(("ok   " if cond else "FAIL ") + what)
    if not cond:
        failures.append(what)


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Agent:
    def __init__(self, build, tmp, args):
        self.conf = os.path.join(tmp, "agent.conf")
        open(self.conf, "w").close()
        self.errfile = os.path.join(tmp, "stderr-%d.txt" % random.randrange(1 << 30))
        e = {k: v for k, v in os.environ.items() if not k.startswith("VORSEL_") and "proxy" not in k.lower()}
        e["VORSEL_CONFIG"] = self.conf
        e["VORSEL_CLOUD_METADATA_URL"] = "http://127.0.0.1:%d" % free_port()
        self.err = open(self.errfile, "wb")
        self.p = subprocess.Popen([os.path.join(build, "vorsel-agent"), "-debug-standalone=3", "-log-out=stderr"] +
                                  args, env=e, stdout=subprocess.DEVNULL, stderr=self.err)

    def text(self):
        with open(self.errfile, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def wait_for(self, line, timeout=20):
        end = time.time() + timeout
        while time.time() < end:
            if any(l.endswith(line) for l in self.text().splitlines()):
                return True
            if self.p.poll() is not None:
                return False
            time.sleep(0.05)
        return False

    def stop(self):
        if self.p.poll() is None:
            self.p.send_signal(signal.SIGTERM)
        try:
            rc = self.p.wait(20)
        except subprocess.TimeoutExpired:
            self.p.kill()
            rc = self.p.wait()
        self.err.close()
        return rc


def dial(address):
    if address.startswith("unix:"):
        s = socket.socket(socket.AF_UNIX)
        s.settimeout(10)
        s.connect(address[len("unix:"):])
    else:
        host, _, port = address.rpartition(":")
        s = socket.create_connection((host, int(port)), timeout=10)
    return s


class Conn:
    def __init__(self, address):
        self.s = dial(address)
        self.u = msgpack.Unpacker(raw=False)

    def send(self, msgid, method, record):
        self.s.sendall(msgpack.packb([0, msgid, method, [record]]))

    def reply(self):
        """The next reply, or None when the stream ends first."""
        while True:
            for r in self.u:
                return r
            try:
                data = self.s.recv(65536)
            except (ConnectionResetError, socket.timeout):
                return None
            if not data:
                return None
            self.u.feed(data)

    def raw(self):
        """Every byte up to the end of the stream."""
        out = b""
        while True:
            data = self.s.recv(65536)
            if not data:
                return out
            out += data

    def close(self):
        self.s.close()


def record(uri="/", headers=()):
    return {"Method": "GET", "URI": uri, "RemoteAddr": "192.0.2.10", "Protocol": "HTTP/1.1",
            "HeadersIn": [["Host", "example.test"]] + [list(h) for h in headers]}


def both_versions(build, tmp):
    for version in (0, 1):
        for kind in ("unix", "tcp"):
            addr = "unix:" + os.path.join(tmp, "v%d.sock" % version) if kind == "unix" else \
                "127.0.0.1:%d" % free_port()
            a = Agent(build, tmp, ["-rpc-address=" + addr, "-rpc-version=%d" % version])
            try:
                up = a.wait_for('Started RPC listener on "%s"' % addr)
                check(up, "v%d %s: listening" % (version, kind))
                if not up:
                    continue
                c = Conn(addr)
                c.send(7, "RPC.PreRequest", record("/index"))
                r = c.reply()
                check(r is not None and r[:3] == [1, 7, None] and r[3]["WAFResponse"] == 200,
                      "v%d %s: PreRequest answered 200: %r" % (version, kind, r))
                c.send(8, "RPC.UpdateRequest", {"RequestID": "nope"})
                r = c.reply()
                if version == 0:
                    check(r is None, "v0 %s: closed after one reply" % kind)
                    # The version 0 reply's bytes: 200 as CC C8.
                    c2 = Conn(addr)
                    c2.send(300, "RPC.PostRequest", record())
                    check(c2.raw() == bytes([0x94, 0x01, 0xcd, 0x01, 0x2c, 0xc0, 0x00]),
                          "v0 %s: PostRequest reply bytes, then the end" % kind)
                    c2.close()
                else:
                    check(r == [1, 8, None, 1], "v1 %s: a missed update answers 1 on the same connection" % kind)
                    c.s.sendall(msgpack.packb([0, 9, "RPC.Nope", [record()]]) +
                                msgpack.packb([0, 10, "RPC.PostRequest", [record()]]))
                    check(c.reply() == [1, 9, "rpc: can't find method RPC.Nope", None], "v1 %s: unknown method" % kind)
                    check(c.reply() == [1, 10, None, 0], "v1 %s: the next call served" % kind)
                    c.s.sendall(bytes([0x93, 0x00, 0x01, 0xa7]) + b"RPC.Foo")
                    check(c.reply() is None, "v1 %s: a three-element request closes without a reply" % kind)
                c.close()
            finally:
                a.stop()


def in_flight(build, tmp):
    addr = "unix:" + os.path.join(tmp, "h.sock")
    a = Agent(build, tmp, ["-rpc-address=" + addr, "-rpc-version=1", "-debug-rpc-test-harness"])
    try:
        check(a.wait_for('Started RPC listener on "%s"' % addr), "harness agent listening")
        c = Conn(addr)
        rng = random.Random(5)
        delays = {}
        out = b""
        for i in range(100):
            d = rng.randrange(0, 200)
            code = 200 + i
            delays[i] = code
            out += msgpack.packb([0, 1000 + i, "RPC.PreRequest",
                                  [record("/r%d" % i, [("x-vq-prerequest-delay", str(d)),
                                                       ("x-vq-prerequest-respond", str(code))])]])
        c.s.sendall(out)
        got = []
        for _ in range(100):
            r = c.reply()
            if r is None:
                break
            got.append(r)
        ids = [r[1] for r in got]
        check(len(got) == 100 and sorted(ids) == list(range(1000, 1100)), "100 calls in flight: 100 replies")
        check(ids != sorted(ids), "replies leave in the order the calls finish")
        check(all(r[2] is None and r[3]["WAFResponse"] == delays[r[1] - 1000] for r in got),
              "each reply carries its own call's answer")
        c.close()
    finally:
        a.stop()


def cut_frames(build, tmp):
    """Version 1 calls cut short by the end of the stream, and parameters that
    declare more bytes than a frame may hold: each gets its error reply."""
    addr = "unix:" + os.path.join(tmp, "cut.sock")
    a = Agent(build, tmp, ["-rpc-address=" + addr, "-rpc-version=1"])
    try:
        check(a.wait_for('Started RPC listener on "%s"' % addr), "cut-frames agent listening")
        whole = msgpack.packb([0, 9, "RPC.PreRequest", [record("/cut")]])
        eof = "failed ReadRequestBody for *agent.RPCMsgInClient: unexpected EOF"
        for cut in (len(whole) - 1, len(whole) // 2, 25):
            c = Conn(addr)
            c.s.sendall(msgpack.packb([0, 8, "RPC.PostRequest", [record()]]) + whole[:cut])
            c.s.shutdown(socket.SHUT_WR)
            got = c.raw()
            # Both replies, in the order the calls finish (the cut one may be first).
            want = [bytes([0x94, 0x01, 0x08, 0xc0, 0x00]),
                    bytes([0x94, 0x01, 0x09, 0xd9, len(eof)]) + eof.encode() + b"\xc0"]
            check(got in (want[0] + want[1], want[1] + want[0]),
                  "v1: a call cut at %d of %d bytes by the end: its error reply, then the end: %r" %
                  (cut, len(whole), got))
            c.close()
        c = Conn(addr)
        c.s.sendall(whole[:10])
        c.s.shutdown(socket.SHUT_WR)
        check(c.raw() == b"", "v1: a header cut by the end: no reply, the end")
        c.close()

        limit = "msgp: declared lengths run past the frame limit of 33554432 bytes"
        for name, value in (("URI", b"\xdb\xff\xff\xff\xf0/"), ("HeadersIn", b"\xdd\x7f\xff\xff\xff\x92"),
                            ("PostBody", b"\xc6\x03\x00\x00\x00x")):
            frame = b"\x94\x00\x0b\xaeRPC.PreRequest\x91\x81" + msgpack.packb(name) + value
            c = Conn(addr)
            start = time.time()
            c.s.sendall(frame)  # and nothing more: the module waits for the answer
            r = c.reply()
            check(r == [1, 11, "failed ReadRequestBody for *agent.RPCMsgInClient: " + limit, None] and
                  time.time() - start < 5, "v1: %s declaring more than a frame holds is answered at once: %r" % (name, r))
            check(c.reply() is None, "v1: ... then the connection closes (what follows is no header)")
            c.close()
    finally:
        a.stop()


def rules_swaps(build, tmp):
    """Rules packages swapped every half second (each load restarts the RPC
    service) under version 0 load from several modules: no connect refused,
    no call lost."""
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    from test_rules_updater import KID, SECRET, agent_args, package  # noqa: E402

    rules = os.path.join(tmp, "swap-rules")
    path = os.path.join(rules, "1", KID + ".conf")
    os.makedirs(os.path.dirname(path))
    packages = [package(401), package(402)]
    with open(path, "wb") as f:
        f.write(packages[0])
    sock = os.path.join(tmp, "swap.sock")
    addr = "unix:" + sock
    args = agent_args(sock, rules, extra=["-rpc-version=0", "-rpc-workers=4"])
    args[args.index("-download-interval=1s")] = "-download-interval=250ms"
    a = Agent(build, tmp, args)
    try:
        check(a.wait_for('Started RPC listener on "%s"' % addr), "swaps: listening")
        check(a.wait_for("1 config updated"), "swaps: the first package loads")
        stop_at = time.time() + 6
        counts = {"calls": 0, "lost": 0}
        errors = []
        lock = threading.Lock()

        def module(n):
            i = 0
            while time.time() < stop_at:
                i += 1
                try:
                    c = Conn(addr)
                    c.send(i, "RPC.PreRequest", record("/m%d/%d" % (n, i)))
                    r = c.reply()
                    c.close()
                    ok = r is not None and r[:3] == [1, i, None] and r[3]["WAFResponse"] in (401, 402)
                    what = None if ok else "reply %r" % (r,)
                except OSError as e:
                    ok, what = False, "%s" % e
                with lock:
                    counts["calls"] += 1
                    if not ok:
                        counts["lost"] += 1
                        errors.append(what)

        threads = [threading.Thread(target=module, args=(n,)) for n in range(8)]
        for t in threads:
            t.start()
        swaps = 0
        while time.time() < stop_at - 0.5:
            time.sleep(0.5)
            swaps += 1
            with open(path + ".new", "wb") as f:
                f.write(packages[swaps % 2])
            os.rename(path + ".new", path)
        for t in threads:
            t.join()
        restarts = sum('Started RPC listener on "%s"' % addr in l for l in a.text().splitlines()) - 1
        print("swaps: %d packages written, %d RPC service restarts, %d calls, %d lost" %
              (swaps, restarts, counts["calls"], counts["lost"]))
        check(restarts >= 5, "swaps: the RPC service restarted at least 5 times (%d)" % restarts)
        check(counts["calls"] > 500 and counts["lost"] == 0,
              "swaps: no call lost across the restarts (%d of %d; first: %r)" %
              (counts["lost"], counts["calls"], errors[:3]))
    finally:
        a.stop()


def resident_mib(pid):
    with open("/proc/%d/smaps_rollup" % pid) as f:
        return next(int(l.split()[1]) for l in f if l.startswith("Rss:")) / 1024


def thread_count(pid):
    with open("/proc/%d/status" % pid) as f:
        return next(int(l.split()[1]) for l in f if l.startswith("Threads:"))


def tracked_burst(build, tmp):
    """120,000 tracked requests that no module ever updates (a module that
    crashed), all expiring together: the resident memory comes back near its
    steady level once the cleaner has dropped them, and a module's calls meanwhile
    are answered. Reports the resident memory, the threads and the slowest call."""
    addr = "unix:" + os.path.join(tmp, "burst.sock")
    a = Agent(build, tmp, ["-rpc-address=" + addr, "-rpc-version=1", "-context-expiration=60s",
                           "-cleaner-interval=1s"])
    try:
        check(a.wait_for('Started RPC listener on "%s"' % addr), "burst: listening")
        # A browser's request the built-in rules flag, so each one is tracked.
        base = record("/search?q=1%27%20union%20select%20password%20from%20users--",
                      [("User-Agent", "Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/20100101 Firefox/120.0"),
                       ("Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"),
                       ("Accept-Language", "en-US,en;q=0.5"), ("Accept-Encoding", "gzip, deflate, br"),
                       ("Cookie", "theme=dark; session=" + "5f2b" * 48), ("Referer", "https://example.test/")])
        c = Conn(addr)
        c.send(1, "RPC.PreRequest", base)
        r = c.reply()
        c.close()
        check(r is not None and r[3]["RequestID"] != "", "burst: the request is tracked: %r" % (r,))

        def calls(n, conns, stamp):
            """n PreRequest calls from conns modules, 50 in flight on each; the
            number answered with a request identifier."""
            tracked = [0] * conns

            def module(k):
                m = Conn(addr)
                for j in range(n // conns // 50):
                    out = b""
                    for i in range(50):
                        rec = dict(base, URI=base["URI"] + "&n=%d.%d.%d" % (k, j, i), Timestamp=stamp)
                        out += msgpack.packb([0, i, "RPC.PreRequest", [rec]])
                    m.s.sendall(out)
                    for _ in range(50):
                        r = m.reply()
                        tracked[k] += r is not None and r[2] is None and r[3]["RequestID"] != ""
                m.close()

            ts = [threading.Thread(target=module, args=(k,)) for k in range(conns)]
            for t in ts:
                t.start()
            for t in ts:
                t.join()
            return sum(tracked)

        calls(4000, 8, 0)  # the steady state: records that expire at the next cleaner run
        time.sleep(3)
        steady, steady_threads = resident_mib(a.p.pid), thread_count(a.p.pid)

        probe = {"on": True, "phase": "burst", "slowest": {"burst": 0.0, "cleaner": 0.0}, "lost": 0}

        def prober():
            m, i = Conn(addr), 0
            while probe["on"]:
                i += 1
                start = time.time()
                m.send(i, "RPC.PostRequest", record())
                ok = m.reply() == [1, i, None, 0]
                took = time.time() - start
                phase = probe["phase"]
                probe["slowest"][phase] = max(probe["slowest"][phase], took)
                probe["lost"] += not ok
                time.sleep(0.002)
            m.close()

        # Every record of the burst expires at once, 20 s after it began.
        expire = time.time() + 20
        pt = threading.Thread(target=prober)
        pt.start()
        start = time.time()
        tracked = calls(120000, 32, int(expire) - 60)
        took = time.time() - start
        peak, peak_threads = resident_mib(a.p.pid), thread_count(a.p.pid)
        time.sleep(max(0, expire - time.time()))
        probe["phase"] = "cleaner"
        end = time.time() + 20
        idle = resident_mib(a.p.pid)
        while idle > steady + 40 and time.time() < end:
            time.sleep(0.25)
            idle = resident_mib(a.p.pid)
        time.sleep(1)
        probe["on"] = False
        pt.join()
        idle, idle_threads = resident_mib(a.p.pid), thread_count(a.p.pid)
        a.p.send_signal(signal.SIGUSR1)
        print("burst: %d tracked in %.1f s; resident %.0f MiB steady, %.0f after the burst, %.0f after the cleaner; "
              "threads %d, %d, %d; slowest call %.0f ms during the burst, %.0f ms while the cleaner dropped them" %
              (tracked, took, steady, peak, idle, steady_threads, peak_threads, idle_threads,
               probe["slowest"]["burst"] * 1000, probe["slowest"]["cleaner"] * 1000))
        check(tracked == 120000, "burst: every call answered and tracked (%d)" % tracked)
        check(peak > steady + 64, "burst: the tracked requests grew the heap (%.0f -> %.0f MiB)" % (steady, peak))
        check(idle <= steady + 40, "burst: resident memory back near its steady level after the cleaner "
              "(%.0f MiB, steady %.0f, after the burst %.0f)" % (idle, steady, peak))
        check(probe["lost"] == 0, "burst: every call of the module beside it answered (%d lost)" % probe["lost"])
        check(a.wait_for("Tracked Contexts: 0"), "burst: the cleaner dropped every one")
    finally:
        a.stop()


def limits(build, tmp):
    addr = "unix:" + os.path.join(tmp, "l.sock")
    a = Agent(build, tmp, ["-rpc-address=" + addr, "-rpc-version=1", "-max-connections=1",
                           "-debug-log-connection-errors=1"])
    try:
        check(a.wait_for('Started RPC listener on "%s"' % addr), "max-connections agent listening")
        first = Conn(addr)
        first.send(1, "RPC.PostRequest", record())
        check(first.reply() == [1, 1, None, 0], "max-connections 1: the first connection served")
        second = Conn(addr)
        check(second.raw() == b"", "max-connections 1: a second connection closed at once")
        check(a.wait_for("connection dropped, exceeded 1 maximum connections"), "max-connections: logged")
        first.close()
        second.close()
    finally:
        a.stop()

    addr = "unix:" + os.path.join(tmp, "b.sock")
    a = Agent(build, tmp, ["-rpc-address=" + addr, "-rpc-version=0", "-rpc-workers=1", "-max-backlog=0",
                           "-debug-log-connection-errors=1", "-debug-delay=500ms"])
    try:
        check(a.wait_for('Started RPC listener on "%s"' % addr), "max-backlog agent listening")
        silent = Conn(addr)  # says nothing: holds no worker
        holder = Conn(addr)
        holder.send(3, "RPC.PreRequest", record())  # takes the one worker for the delay
        time.sleep(0.2)  # let the agent read it before the next one
        other = Conn(addr)
        other.send(4, "RPC.PostRequest", record())
        check(other.raw() == b"", "max-backlog 0: no waiting worker, the connection is closed")
        check(a.wait_for("connection dropped, exceeded 0 maximum backlog"), "max-backlog: logged")
        r = holder.reply()
        check(r is not None and r[:3] == [1, 3, None], "max-backlog 0: the call with the worker is served")
        silent.send(5, "RPC.PostRequest", record())
        check(silent.reply() == [1, 5, None, 0], "max-backlog 0: the silent connection is served once it speaks")
        holder.close()
        other.close()
        silent.close()
    finally:
        a.stop()


def socket_files(build, tmp):
    path = os.path.join(tmp, "stale.sock")
    s = socket.socket(socket.AF_UNIX)
    s.bind(path)
    s.close()  # left behind, served by nobody
    a = Agent(build, tmp, ["-rpc-address=unix:" + path, "-rpc-version=1"])
    try:
        check(a.wait_for('Started RPC listener on "unix:%s"' % path), "a stale socket file is replaced")
        check(os.stat(path).st_mode & 0o777 == 0o777, "the socket file is world-writable")
        c = Conn("unix:" + path)
        c.send(1, "RPC.PostRequest", record())
        check(c.reply() == [1, 1, None, 0], "served on the replaced socket")
        c.close()
    finally:
        a.stop()

    path = os.path.join(tmp, "live.sock")
    live = socket.socket(socket.AF_UNIX)
    live.bind(path)
    live.listen(1)
    a = Agent(build, tmp, ["-rpc-address=unix:" + path, "-rpc-version=1"])
    try:
        want = 'Failed to start RPC listener on "unix:%s": listen unix %s: bind: address already in use' % (path, path)
        check(a.wait_for(want), "a live socket is left alone and the listen fails")
        check(os.path.exists(path), "the live socket's file is still there")
    finally:
        a.stop()
        live.close()


def in_namespace(build, tmp, scenario):
    """Runs one scenario in namespaces of its own: its own loopback (the debug
    tap's port is fixed) and its own /tmp and /var/run (so are the default
    rpc-address and the legacy socket), which nothing else on the machine
    sees or disturbs."""
    p = subprocess.run(["unshare", "--mount", "--net", "--propagation", "private", sys.executable, __file__, build,
                        "--in-namespace", scenario, tmp], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       timeout=200)
    out = p.stdout.decode("utf-8", "replace")
    sys.stdout.write(out)
    for line in out.splitlines():
        if line.startswith("FAIL "):
            failures.append(line[5:])
    check(p.returncode == 0 and "ok   " in out, "%s: the namespaced run made its checks (rc %d)" % (scenario, p.returncode))


def enter_namespace(tmp):
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    for d, mnt in (("ns-run", "/var/run"), ("ns-tmp", "/tmp")):
        os.makedirs(os.path.join(tmp, d), exist_ok=True)
        subprocess.run(["mount", "--bind", os.path.join(tmp, d), mnt], check=True)


def tap_and_log(build, tmp):
    """The debug tap's answers are typed as text, and a version 0 method name
    holding a line feed is logged on one line."""
    addr = "unix:/tmp/tap.sock"
    a = Agent(build, tmp, ["-rpc-address=" + addr, "-rpc-version=0", "-debug-rpc-test-harness"])
    try:
        check(a.wait_for('Started RPC listener on "%s"' % addr), "tap agent listening")
        c = Conn(addr)
        c.send(1, "RPC.PreRequest", record("/tapped"))
        check(c.reply()[:3] == [1, 1, None], "tap agent: a call recorded")
        c.close()
        got = {}
        for _ in range(200):
            try:
                h = http.client.HTTPConnection("127.0.0.1", 12345, timeout=10)
                for path in ("/fetch", "/reset?msg=done", "/nothing"):
                    h.request("GET", path)
                    r = h.getresponse()
                    got[path] = (r.status, r.getheader("Content-Type"), r.read())
                h.close()
                break
            except ConnectionRefusedError:
                time.sleep(0.05)
        status, ctype, body = got.get("/fetch", (None, None, b""))
        check(status == 200 and ctype == "text/plain; charset=utf-8" and b'"URI": "/tapped"' in body,
              "/fetch: 200, typed as text, with the call: %r %r" % (status, ctype))
        check(got.get("/reset?msg=done") == (200, "text/plain; charset=utf-8", b"OK"),
              "/reset: OK typed as text: %r" % (got.get("/reset?msg=done"),))
        check(got.get("/nothing", (None,))[0] == 404, "another path: 404")

        forged = "2026/01/01 00:00:00 forged line"  # no dot: the method name splits at its last one
        c = Conn(addr)
        c.send(2, "RPC.Pre\n" + forged, record())
        err = "rpc: can't find method RPC.Pre\n" + forged
        check(c.reply() == [1, 2, err, None], "a method with a line feed: its error reply carries it as sent")
        c.close()
        check(a.wait_for("Async RPC Failure: rpc: can't find method RPC.Pre\\n" + forged),
              "the failure is logged with the line feed escaped")
        check(not any(l.startswith(forged) for l in a.text().splitlines()), "no forged line in the log")
    finally:
        a.stop()


def v0_workers(build, tmp):
    """Version 0 with few workers: silent connections hold none, and a module
    that ends its side after its whole call is answered even while it waits
    for a worker. (The harness's delays hold the workers; its debug tap wants
    the namespace's own loopback.)"""
    addr = "unix:/tmp/v0.sock"
    a = Agent(build, tmp, ["-rpc-address=" + addr, "-rpc-version=0", "-rpc-workers=3", "-max-backlog=100",
                           "-debug-rpc-test-harness"])
    try:
        check(a.wait_for('Started RPC listener on "%s"' % addr), "v0 workers agent listening")
        idle = [Conn(addr) for _ in range(110)]  # more than workers and backlog together
        answered = 0
        for i in range(10):
            c = Conn(addr)
            c.send(i, "RPC.PostRequest", record())
            answered += c.reply() == [1, i, None, 0]
            c.close()
        check(answered == 10, "v0: %d/10 calls answered beside 110 silent connections" % answered)
        idle[50].send(99, "RPC.PostRequest", record())
        check(idle[50].reply() == [1, 99, None, 0], "v0: a connection silent so far is served when it speaks")
        for c in idle:
            c.close()

        for clients in (20, 64):
            holders = [Conn(addr) for _ in range(3)]
            for i, h in enumerate(holders):
                h.send(i, "RPC.PreRequest", record("/hold", [("x-vq-prerequest-delay", "400")]))
            time.sleep(0.1)  # the three calls hold the workers
            waiting = []
            for i in range(clients):
                c = Conn(addr)
                c.send(1000 + i, "RPC.PostRequest", record())
                c.s.shutdown(socket.SHUT_WR)
                waiting.append(c)
            got = sum(c.reply() == [1, 1000 + i, None, 0] for i, c in enumerate(waiting))
            check(got == clients, "v0: %d/%d half-closed calls answered while every worker was busy" % (got, clients))
            check(all(h.reply()[:3] == [1, i, None] for i, h in enumerate(holders)), "v0: the held calls answered")
            for c in waiting + holders:
                c.close()
        check("Async RPC Failure: unexpected EOF" not in a.text(), "v0: no call was lost to its module's end")
    finally:
        a.stop()


def legacy_socket(build, tmp):
    """The legacy socket beside the default address, and a file at its path."""
    default, legacy = "unix:/var/run/vorsel.sock", "unix:/tmp/vorsel-lua"
    for version in (0, 1):
        # Nothing at the legacy path: both sockets are served, with the address
        # left unset or written out in full.
        for args in ([], ["-rpc-address=" + default]):
            a = Agent(build, "/tmp", args + ["-rpc-version=%d" % version])
            try:
                for label, addr in (("legacy RPC", legacy), ("RPC", default)):
                    up = a.wait_for('Started %s listener on "%s"' % (label, addr))
                    check(up, "v%d %r: %s listening" % (version, args, label))
                    if up:
                        c = Conn(addr)
                        c.send(5, "RPC.PostRequest", record())
                        check(c.reply() == [1, 5, None, 0], "v%d %r: served on %s" % (version, args, addr))
                        c.close()
            finally:
                a.stop()
        # Any other user's file at the legacy path: reported once, and the
        # configured socket is served by a service that stays up.
        with open("/tmp/vorsel-lua", "w") as f:
            f.write("not a socket")
        a = Agent(build, "/tmp", ["-rpc-version=%d" % version])
        try:
            want = ('Failed to start legacy RPC listener on "%s": listen unix /tmp/vorsel-lua: '
                    'bind: address already in use' % legacy)
            check(a.wait_for(want), "v%d: a file at the legacy path is reported" % version)
            up = a.wait_for('Started RPC listener on "%s"' % default)
            check(up, "v%d: the configured socket listens beside a file at the legacy path" % version)
            for i in range(3 if up else 0):
                c = Conn(default)
                c.send(i, "RPC.PreRequest", record())
                r = c.reply()
                check(r is not None and r[:3] == [1, i, None] and r[3]["WAFResponse"] == 200,
                      "v%d: call %d served on the configured socket: %r" % (version, i, r))
                c.close()
                time.sleep(0.2)  # the service's restarts would come 0 and 250 ms apart
            lines = a.text().splitlines()
            check(sum(l.endswith(want) for l in lines) == 1 and
                  sum('Started RPC listener on "%s"' % default in l for l in lines) == 1,
                  "v%d: one start and one report, no restarts" % version)
            with open("/tmp/vorsel-lua") as f:
                check(f.read() == "not a socket", "v%d: the file at the legacy path is left alone" % version)
        finally:
            a.stop()
        os.remove("/tmp/vorsel-lua")


def bad_options(build, tmp):
    for args, want in ((["-rpc-address=localhost"],
                        'bad input for rpc-address "localhost", must be in form of '
                        '[hostname-or-ip]:[port] or unix:[file]'),
                       (["-rpc-address=unix:" + os.path.join(tmp, "x.sock"), "-rpc-version=2"],
                        "Unable to start rpc: unknown RPC version: 2")):
        a = Agent(build, tmp, args)
        try:
            rc = a.p.wait(20)
        except subprocess.TimeoutExpired:
            rc = None
        text = a.text()
        a.stop()
        check(rc == 1 and any(l.endswith(want) for l in text.splitlines()),
              "%s: exit 1 with %r (rc %r)" % (args[-1], want, rc))


NAMESPACED = {"legacy_socket": legacy_socket, "tap_and_log": tap_and_log, "v0_workers": v0_workers}


def main():
    build = sys.argv[1]
    if len(sys.argv) == 5 and sys.argv[2] == "--in-namespace":
        enter_namespace(sys.argv[4])
        NAMESPACED[sys.argv[3]](build, "/tmp")
        sys.exit(1 if failures else 0)
    with tempfile.TemporaryDirectory(prefix="vorsel-rpc-e2e-") as tmp:
        both_versions(build, tmp)
        in_flight(build, tmp)
        cut_frames(build, tmp)
        rules_swaps(build, tmp)
        tracked_burst(build, tmp)
        limits(build, tmp)
        socket_files(build, tmp)
        for scenario in NAMESPACED:
            in_namespace(build, tmp, scenario)
        bad_options(build, tmp)
    if failures:
        print("%d failed" % len(failures))
        sys.exit(1)


if __name__ == "__main__":
    main()
