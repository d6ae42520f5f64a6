"""Helpers of the reverse-proxy end-to-end tests: a loopback upstream that
speaks HTTP/1.1 by hand (so every framing case can be produced), a raw
client, the agent started as a reverse proxy in front of the upstream, and
rules packages in a directory the agent downloads from (rules_dir).

Upstream paths:
  /echo...      answers JSON {method, target, version, headers: [[name, value]...],
                body_len, body_sha256, chunked}; reads Content-Length or chunked bodies
  /chunked      answers a chunked body of three chunks "alpha", "beta", "gamma"
  /big?n=N      answers N bytes (Content-Length) written in 64 KiB pieces
  /bigchunked?n=N  the same, chunked
  /slow?s=S     waits S seconds before answering
  /close        closes the connection without an answer
  /half         sends a head with Content-Length 100 and 10 bytes, then closes
  /ws           answers 101 to a WebSocket upgrade, then echoes every byte
  /continue     with "Expect: 100-continue", answers 100 first, then reads the body and echoes it
"""

import hashlib
import json
import os
import socket
import socketserver
import subprocess
import threading
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class _Handler(socketserver.BaseRequestHandler):
    def setup(self):
        self.request.settimeout(30)
        self.buf = b""

    def recv_more(self):
        d = self.request.recv(65536)
        if not d:
            raise EOFError
        self.buf += d

    def read_line(self):
        while b"\r\n" not in self.buf:
            self.recv_more()
        line, self.buf = self.buf.split(b"\r\n", 1)
        return line

    def read_n(self, n, sink):
        while n > 0:
            if not self.buf:
                self.recv_more()
            take = self.buf[:n]
            self.buf = self.buf[len(take):]
            sink(take)
            n -= len(take)

    def read_body(self, headers, sink):
        te = ",".join(v for k, v in headers if k.lower() == "transfer-encoding").lower()
        if "chunked" in te:
            while True:
                size = int(self.read_line().split(b";")[0].strip(), 16)
                if size == 0:
                    while self.read_line() != b"":
                        pass
                    return True
                self.read_n(size, sink)
                self.read_line()
        cl = [v for k, v in headers if k.lower() == "content-length"]
        if cl:
            self.read_n(int(cl[0]), sink)
        return False

    def send(self, data):
        self.request.sendall(data)

    def answer(self, status, body, extra=()):
        head = "HTTP/1.1 %d X\r\nContent-Length: %d\r\n" % (status, len(body))
        for k, v in extra:
            head += "%s: %s\r\n" % (k, v)
        self.send(head.encode() + b"\r\n" + body)

    def handle(self):
        server = self.server
        try:
            while True:
                line = self.read_line().decode("latin-1")
                method, target, version = line.split(" ", 2)
                headers = []
                while True:
                    h = self.read_line().decode("latin-1")
                    if h == "":
                        break
                    k, v = h.split(":", 1)
                    headers.append([k, v.strip()])
                with server.lock:
                    server.requests.append((method, target, headers))
                path = target.split("?", 1)[0]
                query = {}
                if "?" in target:
                    for p in target.split("?", 1)[1].split("&"):
                        k, _, v = p.partition("=")
                        query[k] = v
                if path == "/close":
                    return
                if path == "/continue":
                    expect = [v for k, v in headers if k.lower() == "expect"]
                    if expect:
                        self.send(b"HTTP/1.1 100 Continue\r\n\r\n")
                if path == "/ws":
                    self.send(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              b"Sec-WebSocket-Accept: test\r\n\r\n")
                    if self.buf:
                        self.send(self.buf)
                        self.buf = b""
                    while True:
                        d = self.request.recv(65536)
                        if not d:
                            return
                        self.send(d)
                digest = hashlib.sha256()
                size = [0]

                def sink(b):
                    digest.update(b)
                    size[0] += len(b)

                chunked = self.read_body(headers, sink)
                if path == "/slow":
                    time.sleep(float(query.get("s", "5")))
                    self.answer(200, b"slow")
                elif path == "/half":
                    self.send(b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789")
                    return
                elif path == "/chunked":
                    self.send(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX-Up: 1\r\n\r\n"
                              b"5\r\nalpha\r\n4\r\nbeta\r\n5\r\ngamma\r\n0\r\n\r\n")
                elif path in ("/big", "/bigchunked"):
                    n = int(query.get("n", "0"))
                    piece = b"z" * 65536
                    if path == "/big":
                        self.send(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % n)
                        while n > 0:
                            self.send(piece[:n])
                            n -= min(n, len(piece))
                    else:
                        self.send(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")
                        while n > 0:
                            k = min(n, len(piece))
                            self.send(b"%x\r\n" % k + piece[:k] + b"\r\n")
                            n -= k
                        self.send(b"0\r\n\r\n")
                else:
                    body = json.dumps({"method": method, "target": target, "version": version,
                                       "headers": headers, "body_len": size[0],
                                       "body_sha256": digest.hexdigest(), "chunked": chunked}).encode()
                    self.answer(200, body, [("Content-Type", "application/json")])
                if any(k.lower() == "connection" and v.lower() == "close" for k, v in headers):
                    return
        except (EOFError, ConnectionError, socket.timeout, ValueError):
            return


class Upstream(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self):
        super().__init__(("127.0.0.1", 0), _Handler)
        self.lock = threading.Lock()
        self.requests = []
        self.thread = threading.Thread(target=self.serve_forever, daemon=True)
        self.thread.start()

    @property
    def port(self):
        return self.server_address[1]

    def stop(self):
        self.shutdown()
        self.server_close()

    def taken(self):
        with self.lock:
            out, self.requests = self.requests, []
        return out


class RawClient:
    """One client connection that reads responses by hand."""

    def __init__(self, port, timeout=30, host="127.0.0.1"):
        self.s = socket.create_connection((host, port), timeout=timeout)
        self.buf = b""

    def close(self):
        self.s.close()

    def send(self, data):
        self.s.sendall(data)

    def _more(self):
        d = self.s.recv(1 << 20)
        if not d:
            raise EOFError
        self.buf += d

    def read_head(self):
        while b"\r\n\r\n" not in self.buf:
            self._more()
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        status = int(lines[0].split(" ")[1])
        headers = []
        for h in lines[1:]:
            k, v = h.split(":", 1)
            headers.append((k, v.strip()))
        return status, headers

    def read_body(self, headers, sink=None, method="GET", status=200):
        """Reads the body by its framing; returns (bytes or length, framing)."""
        out = []
        total = [0]

        def keep(b):
            total[0] += len(b)
            if sink is None:
                out.append(b)
            else:
                sink(b)

        def take(n):
            while n > 0:
                if not self.buf:
                    self._more()
                b = self.buf[:n]
                self.buf = self.buf[len(b):]
                keep(b)
                n -= len(b)

        get = lambda name: [v for k, v in headers if k.lower() == name]
        if method == "HEAD" or status in (204, 304) or 100 <= status < 200:
            return b"", "none"
        if "chunked" in ",".join(get("transfer-encoding")).lower():
            while True:
                while b"\r\n" not in self.buf:
                    self._more()
                line, self.buf = self.buf.split(b"\r\n", 1)
                n = int(line.split(b";")[0], 16)
                if n == 0:
                    while b"\r\n" not in self.buf:
                        self._more()
                    self.buf = self.buf.split(b"\r\n", 1)[1]
                    break
                take(n)
                while len(self.buf) < 2:
                    self._more()
                self.buf = self.buf[2:]
            framing = "chunked"
        elif get("content-length"):
            take(int(get("content-length")[0]))
            framing = "length"
        else:
            try:
                while True:
                    if self.buf:
                        keep(self.buf)
                        self.buf = b""
                    self._more()
            except EOFError:
                pass
            framing = "close"
        return (b"".join(out) if sink is None else total[0]), framing

    def request(self, method, target, headers=(), body=None, host="client.test"):
        req = "%s %s HTTP/1.1\r\nHost: %s\r\n" % (method, target, host)
        for k, v in headers:
            req += "%s: %s\r\n" % (k, v)
        if body is not None and not any(k.lower() in ("content-length", "transfer-encoding") for k, v in headers):
            req += "Content-Length: %d\r\n" % len(body)
        data = req.encode() + b"\r\n" + (body or b"")
        self.send(data)
        status, rh = self.read_head()
        b, framing = self.read_body(rh, method=method, status=status)
        return status, rh, b, framing


def header(headers, name):
    vals = [v for k, v in headers if k.lower() == name.lower()]
    return vals[0] if vals else None


def headers_all(headers, name):
    return [v for k, v in headers if k.lower() == name.lower()]


class Agent:
    """vorsel-agent as a reverse proxy on a free port in front of upstream ports."""

    def __init__(self, build, tmp, upstreams, extra=(), listener_port=None, env=None, listen_host="127.0.0.1"):
        self.port = listener_port or free_port()
        self.log = os.path.join(tmp, "agent-%d.log" % self.port)
        binary = os.path.join(build, "vorsel-agent")
        ups = ",".join(p if isinstance(p, str) else "127.0.0.1:%d" % p for p in upstreams)
        self.cmd = [binary, "-reverse-proxy", "-reverse-proxy-listener=%s:%d" % (listen_host, self.port),
                    "-reverse-proxy-upstream=" + ups, "-rpc-address=unix:%s/rpc-%d.sock" % (tmp, self.port),
                    "-upload-url=", "-debug-standalone=3", "-log-out=" + self.log] + list(extra)
        e = dict(os.environ)
        for k in ("http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY"):
            e.pop(k, None)
        e.update(env or {})
        self.p = subprocess.Popen(self.cmd, stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT, env=e)
        self.wait_listening()

    def wait_listening(self, bound=20, port=None):
        """Waits until the listener on port (the plain one unless given) accepts."""
        end = time.time() + bound
        while time.time() < end:
            if self.p.poll() is not None:
                raise RuntimeError("agent ended early (%s): %s" % (self.p.returncode, self.log_text()[-2000:]))
            try:
                socket.create_connection(("127.0.0.1", port or self.port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("agent did not listen: " + self.log_text()[-2000:])

    def log_text(self):
        try:
            with open(self.log, errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def stop(self, timeout=40):
        if self.p.poll() is None:
            self.p.terminate()
        try:
            return self.p.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.p.kill()
            self.p.wait()
            return None

    def rss_kib(self):
        with open("/proc/%d/status" % self.p.pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0

    def fds(self):
        return len(os.listdir("/proc/%d/fd" % self.p.pid))


RULES_KID = "5f0c1e2a-7b3d-4c8e-9a6f-0123456789ab"
RULES_SECRET = bytes(range(32))


def rules_dir(tmp, exec_rules):
    """A rules directory holding one package whose pre-request rules are
    exec_rules; returns the agent arguments that load it."""
    import base64
    import zlib

    import msgpack
    from test_rules_package_interop import DOWNLOAD_LABEL, DOWNLOAD_SALT, hkdf, jwe_package, oct_key

    record = msgpack.packb({"Config": {}, "InitRules": "", "ExecRules": exec_rules, "PostRules": ""},
                           use_bin_type=True)
    key = oct_key(hkdf(RULES_SECRET, DOWNLOAD_SALT, DOWNLOAD_LABEL, 16))
    package = jwe_package(zlib.compress(record, 9), key, {"alg": "dir", "enc": "A128GCM", "kid": RULES_KID})
    root = os.path.join(tmp, "rules-%d" % free_port())
    os.makedirs(os.path.join(root, "1"))
    with open(os.path.join(root, "1", RULES_KID + ".conf"), "wb") as f:
        f.write(package)
    secret = base64.urlsafe_b64encode(RULES_SECRET).rstrip(b"=").decode()
    return ["-debug-standalone=1", "-accesskeyid=" + RULES_KID, "-secretaccesskey=" + secret, "-download-url=" + root]
