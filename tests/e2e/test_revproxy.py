#!/usr/bin/python3
"""The agent as a reverse proxy in front of a loopback upstream: forwarding of
method, target, headers and bodies (chunked both ways, 10 MB streamed), the
X-Forwarded-* headers with and without trust, hop-by-hop removal,
100-continue, a WebSocket echo through the tunnel, the 502 and 504 classes,
the built-in rules tagging an attack and passing a benign request, 406 with
the test harness's respond header, which requests are inspected, an
absolute-form target going upstream in origin form, an IPv4 client on a
listener of both families (an address rule, X-Forwarded-For, the access
log), an overrunning inspection on a keep-alive connection, HTTP/2 as curl
and nghttp speak it, the outbound proxies (SOCKS5 and https stand-ins on
loopback), and a graceful stop with a request in flight.

Usage: test_revproxy.py BUILD_DIR
"""

import http.client
import json
import os
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from revproxy_util import Agent, RawClient, Upstream, free_port, header, headers_all, rules_dir  # noqa: E402

failures = []


def check(cond, what):
    print(("ok   " if cond else "FAIL ") + what, flush=True)
    if not cond:
        failures.append(what)


def echo(client, method="GET", target="/echo", headers=(), body=None):
    status, rh, b, framing = client.request(method, target, headers, body)
    try:
        return status, rh, json.loads(b), framing
    except ValueError:
        return status, rh, {"raw": b[:200].decode("latin-1")}, framing


def up_headers(doc, name):
    return [v for k, v in doc.get("headers", []) if k.lower() == name.lower()]


def test_forwarding(port):
    c = RawClient(port)
    status, _, doc, _ = echo(c, "GET", "/echo/a%20b/../c?x=1&y=%2F&z", [("X-Custom", "one"), ("X-Custom", "two"),
                                                                        ("Accept", "*/*")])
    check(status == 200, "GET forwarded")
    check(doc.get("method") == "GET" and doc.get("target") == "/echo/a%20b/../c?x=1&y=%2F&z",
          "method and request target unchanged")
    check(doc.get("version") == "HTTP/1.1", "upstream request is HTTP/1.1")
    check(up_headers(doc, "X-Custom") == ["one", "two"], "client headers copied in order")
    check(up_headers(doc, "Host") == ["client.test"], "Host passed on (pass-host-header on)")
    check(up_headers(doc, "X-Forwarded-For") == ["127.0.0.1"], "X-Forwarded-For is the client address")
    check(up_headers(doc, "X-Forwarded-Proto") == ["http"], "X-Forwarded-Proto http")
    check(up_headers(doc, "X-Forwarded-Host") == ["client.test"], "X-Forwarded-Host is the Host")
    check(up_headers(doc, "X-Forwarded-Server") == [socket.gethostname()], "X-Forwarded-Server is the host name")

    body = os.urandom(5000)
    status, _, doc, _ = echo(c, "POST", "/echo", [("Content-Type", "application/octet-stream")], body)
    import hashlib
    check(status == 200 and doc.get("body_len") == 5000 and doc.get("body_sha256") == hashlib.sha256(body).hexdigest()
          and not doc.get("chunked"), "Content-Length body forwarded as it is")
    check(up_headers(doc, "Content-Length") == ["5000"], "Content-Length passed on")

    chunked = b"6\r\nhello \r\n5\r\nworld\r\n0\r\n\r\n"
    status, _, doc, _ = echo(c, "POST", "/echo", [("Transfer-Encoding", "chunked")], chunked)
    check(status == 200 and doc.get("body_len") == 11 and doc.get("body_sha256") ==
          hashlib.sha256(b"hello world").hexdigest(), "chunked request body forwarded")
    check(doc.get("chunked") is True, "a body of unknown length goes upstream chunked")

    status, rh, b, framing = c.request("GET", "/chunked")
    # Framing is per hop: a short chunked answer may reach the client with its length.
    check(status == 200 and b == b"alphabetagamma", "chunked response passed back")
    check(header(rh, "X-Up") == "1", "response headers passed back")

    # Hop-by-hop headers.
    status, _, doc, _ = echo(c, "GET", "/echo", [("Connection", "keep-alive, X-Hop"), ("X-Hop", "1"),
                                                 ("Keep-Alive", "timeout=5"), ("Te", "trailers"),
                                                 ("Proxy-Connection", "keep-alive"), ("Upgrade", "h2c"),
                                                 ("X-Kept", "yes")])
    names = {k.lower() for k, _ in doc.get("headers", [])}
    check(not names & {"x-hop", "keep-alive", "te", "proxy-connection", "upgrade"} and "x-kept" in names,
          "hop-by-hop headers (and those Connection names) removed")
    check(all(v.lower() != "keep-alive, x-hop" for v in up_headers(doc, "Connection")),
          "the client's Connection header not passed on")
    c.close()


def test_forwarded_headers(port, trusted):
    c = RawClient(port)
    _, _, doc, _ = echo(c, "GET", "/echo", [("X-Forwarded-For", "203.0.113.7, 198.51.100.2"),
                                            ("X-Forwarded-Proto", "https"), ("X-Forwarded-Host", "front.example")])
    word = "trusted" if trusted else "untrusted"
    if trusted:
        check(up_headers(doc, "X-Forwarded-For") == ["203.0.113.7, 198.51.100.2, 127.0.0.1"],
              "trusted X-Forwarded-For extended with the client")
        check(up_headers(doc, "X-Forwarded-Proto") == ["https"], "trusted X-Forwarded-Proto kept")
        check(up_headers(doc, "X-Forwarded-Host") == ["front.example"], "trusted X-Forwarded-Host kept")
    else:
        check(up_headers(doc, "X-Forwarded-For") == ["127.0.0.1"], "untrusted X-Forwarded-For replaced")
        check(up_headers(doc, "X-Forwarded-Proto") == ["http"], "untrusted X-Forwarded-Proto replaced")
        check(up_headers(doc, "X-Forwarded-Host") == ["client.test"], "untrusted X-Forwarded-Host replaced")
    _, _, doc, _ = echo(c, "GET", "/echo", [("X-Forwarded-Proto", "")])
    check(up_headers(doc, "X-Forwarded-Proto") == ["http"], "empty X-Forwarded-Proto falls back (%s)" % word)
    c.close()


def test_streaming(agent):
    n = 10 * 1024 * 1024
    hwm0 = vm_hwm(agent.p.pid)
    c = RawClient(agent.port)
    c.send(b"GET /big?n=%d HTTP/1.1\r\nHost: client.test\r\n\r\n" % n)
    status, rh = c.read_head()
    got, framing = c.read_body(rh, sink=lambda b: None)
    check(status == 200 and got == n and framing == "length", "10 MB response streamed with its length")
    c.send(b"GET /bigchunked?n=%d HTTP/1.1\r\nHost: client.test\r\n\r\n" % n)
    status, rh = c.read_head()
    got, framing = c.read_body(rh, sink=lambda b: None)
    check(status == 200 and got == n and framing == "chunked", "10 MB chunked response streamed chunked")

    # 10 MB request body, chunked, sent while the upstream reads it.
    import hashlib
    h = hashlib.sha256()
    c.send(b"POST /echo HTTP/1.1\r\nHost: client.test\r\nTransfer-Encoding: chunked\r\n\r\n")
    piece = os.urandom(65536)
    for _ in range(n // len(piece)):
        h.update(piece)
        c.send(b"%x\r\n" % len(piece) + piece + b"\r\n")
    c.send(b"0\r\n\r\n")
    status, rh = c.read_head()
    b, _ = c.read_body(rh)
    doc = json.loads(b)
    check(status == 200 and doc["body_len"] == n and doc["body_sha256"] == h.hexdigest(),
          "10 MB chunked request body streamed upstream intact")
    grew = vm_hwm(agent.p.pid) - hwm0
    check(grew < 8 * 1024, "bodies not buffered whole (peak RSS grew %d KiB)" % grew)
    c.close()


def vm_hwm(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def test_continue(port):
    c = RawClient(port)
    c.send(b"POST /continue HTTP/1.1\r\nHost: client.test\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n")
    status, _ = c.read_head()
    check(status == 100, "100 Continue relayed before the body is sent")
    c.send(b"hello")
    status, rh = c.read_head()
    b, _ = c.read_body(rh)
    doc = json.loads(b) if status == 200 else {}
    check(status == 200 and doc.get("body_len") == 5, "body sent after 100 Continue reaches the upstream")
    c.close()


def test_websocket(port):
    c = RawClient(port)
    c.send(b"GET /ws HTTP/1.1\r\nHost: client.test\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
           b"Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n")
    status, rh = c.read_head()
    check(status == 101 and (header(rh, "Upgrade") or "").lower() == "websocket", "WebSocket upgrade answered 101")
    frame = b"\x81\x85\x01\x02\x03\x04" + bytes(b ^ k for b, k in zip(b"hello", b"\x01\x02\x03\x04\x01"))
    c.send(frame)
    got = c.buf
    c.buf = b""
    while len(got) < len(frame):
        d = c.s.recv(4096)
        if not d:
            break
        got += d
    check(got == frame, "bytes echoed through the tunnel")
    c.close()


def test_errors(agent_port, dead_agent_port, tls_stall_agent_port):
    c = RawClient(agent_port)
    status, _, b, _ = c.request("GET", "/close")
    check(status == 502 and b == b"Bad Gateway\n", "upstream closing without an answer: 502")
    c.close()
    c = RawClient(agent_port)
    c.send(b"GET /half HTTP/1.1\r\nHost: client.test\r\n\r\n")
    # The head may or may not have left before the cut; a whole body never arrives.
    try:
        status, rh = c.read_head()
        got, _ = c.read_body(rh)
        whole = len(got) == 100
    except EOFError:
        whole = False
    check(not whole, "upstream ending within the body: the client's connection ends without a whole body")
    c.close()
    c = RawClient(dead_agent_port)
    status, _, b, _ = c.request("GET", "/echo")
    check(status == 502 and b == b"Bad Gateway\n", "upstream refusing the connection: 502")
    c.close()
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    conn = http.client.HTTPSConnection("127.0.0.1", tls_stall_agent_port, timeout=30, context=ctx)
    conn.request("GET", "/echo")
    r = conn.getresponse()
    b = r.read()
    conn.close()
    check(r.status == 504 and b == b"Gateway Timeout\n", "upstream TLS handshake time-out: 504 (%d %r)" % (r.status, b))


def test_rules(port, upstream):
    c = RawClient(port)
    _, _, doc, _ = echo(c, "GET", "/echo?name=alice&page=2")
    check(up_headers(doc, "X-Vorsel-AgentResponse") == ["200"], "benign request passed with the decision header")
    check(not up_headers(doc, "X-Vorsel-Tags") or up_headers(doc, "X-Vorsel-Tags") == [""],
          "benign request carries no tags")
    attack = "/echo?id=" + urllib.parse.quote("1' OR '1'='1' --") + "&q=" + urllib.parse.quote(
        "<script>alert(1)</script>")
    status, _, doc, _ = echo(c, "GET", attack)
    tags = ",".join(up_headers(doc, "X-Vorsel-Tags"))
    check(status == 200 and up_headers(doc, "X-Vorsel-AgentResponse") == ["200"], "attack passed on (answer 200)")
    check("SQLI" in tags.upper() and "XSS" in tags.upper(), "attack tagged by the built-in rules: %r" % tags)
    check(len(up_headers(doc, "X-Vorsel-RequestID")) == 1, "tagged request carries its request id")
    # Which requests are inspected.
    status, _, doc, _ = echo(c, "OPTIONS", "/echo")
    check(status == 200 and not up_headers(doc, "X-Vorsel-AgentResponse"), "OPTIONS forwarded uninspected")
    c.close()


# An IPv4 client is the IPv4 address whichever listener it came through: an
# address rule blocks it on a listener of both families too, and the
# forwarded header and the access log show the dotted form.
def test_dual_stack_client_address(build, tmp, upstream):
    rule = ('{{ if and (eq $.Path "/deny") (eq $.ClientIP "127.0.0.1") (eq $.RemoteAddr "127.0.0.1") }}'
            '{{ $.SetResponse 406 }}{{ end }}')
    access = os.path.join(tmp, "dual-access.log")
    a = Agent(build, tmp, [upstream.port], rules_dir(tmp, rule) + ["-debug-log-config-updates=2",
                                                                   "-reverse-proxy-accesslog=" + access],
              listen_host="")
    try:
        end = time.time() + 20
        while "1 config updated" not in a.log_text() and time.time() < end:
            time.sleep(0.05)
        check("1 config updated" in a.log_text(), "dual stack: the address rule loaded")
        for host, want_deny, want_for in (("127.0.0.1", 406, "127.0.0.1"), ("::1", 200, "::1")):
            c = RawClient(a.port, host=host)
            status, _, _, _ = c.request("GET", "/deny")
            check(status == want_deny, "dual stack: %s on /deny answered %d (%d)" % (host, want_deny, status))
            _, _, doc, _ = echo(c, "GET", "/echo")
            check(up_headers(doc, "X-Forwarded-For") == [want_for],
                  "dual stack: X-Forwarded-For of %s is %s (%r)" % (host, want_for, up_headers(doc, "X-Forwarded-For")))
            c.close()
        lines = []
        end = time.time() + 5
        while len(lines) < 3 and time.time() < end:
            time.sleep(0.1)
            if os.path.exists(access):
                with open(access) as f:
                    lines = f.read().splitlines()
        hosts = [line.split(" ", 1)[0] for line in lines]
        check(hosts == ["127.0.0.1", "::1", "::1"], "dual stack: the access log shows the plain addresses (%r)" % hosts)
    finally:
        a.stop()


# An absolute-form target goes upstream in origin form, without the client's
# user information and without the authority it named.
def test_absolute_form(port, upstream):
    c = RawClient(port)
    upstream.taken()
    c.send(b"GET http://alice:pw@127.0.0.1:8080/abs?q HTTP/1.1\r\nHost: client.test\r\n\r\n")
    status, rh = c.read_head()
    b, _ = c.read_body(rh)
    doc = json.loads(b) if status == 200 else {}
    check(status == 200 and doc.get("target") == "/abs?q", "absolute form: the upstream gets /abs?q (%r)" %
          doc.get("target"))
    seen = json.dumps(upstream.taken())
    check("alice" not in seen and "pw@" not in seen, "absolute form: no user information reaches the upstream")
    check(up_headers(doc, "Host") == ["127.0.0.1:8080"], "absolute form: Host is the target's authority (%r)" %
          up_headers(doc, "Host"))
    status, _, doc, _ = echo(c, "GET", "HTTP://h.test/e?x=1")
    check(doc.get("target") == "/e?x=1", "absolute form: any case of the scheme (%r)" % doc.get("target"))
    c.close()


def test_sample_zero(port):
    c = RawClient(port)
    _, _, doc, _ = echo(c, "GET", "/echo?id=" + urllib.parse.quote("1' OR '1'='1"))
    check(doc.get("method") == "GET" and not up_headers(doc, "X-Vorsel-AgentResponse"),
          "sample-percent 0: forwarded uninspected")
    c.close()


def test_harness(port, upstream):
    upstream.taken()
    c = RawClient(port)
    status, rh, b, _ = c.request("GET", "/echo", [("x-vq-prerequest-respond", "406")])
    check(status == 406 and b == b"406 Not Acceptable\n", "406 with the harness's respond header")
    check(header(rh, "X-Content-Type-Options") == "nosniff", "406 is nosniff")
    check(all(t[1] != "/echo" or any(k.lower() == "x-vq-prerequest-respond" for k, _ in t[2]) is False
              for t in upstream.taken()), "the blocked request never reached the upstream")
    c.close()


# An inspection that overruns its 100 ms holds nothing of its connection: the
# request goes on uninspected after the budget, and the next one on the same
# keep-alive connection is answered at once while the late call still runs.
def test_late_inspection(port):
    c = RawClient(port)
    t0 = time.time()
    status, _, doc, _ = echo(c, "GET", "/echo", [("x-vq-prerequest-delay", "800")])
    slow = time.time() - t0
    check(status == 200 and not up_headers(doc, "X-Vorsel-AgentResponse"),
          "late inspection: forwarded uninspected after the budget")
    t1 = time.time()
    status, _, doc, _ = echo(c, "GET", "/echo")
    fast = time.time() - t1
    check(status == 200 and up_headers(doc, "X-Vorsel-AgentResponse") == ["200"],
          "late inspection: the next request on the connection is inspected")
    check(slow < 0.7 and fast < 0.5, "late inspection: %.3fs for the late one, %.3fs for the next (the late call "
          "runs 0.8s)" % (slow, fast))
    c.close()


# A client that sends its requests and then shuts its side down gets every
# answer and then the close, not the idle time-out: with the end sent while
# the first request is at the upstream, and with the end sent at once.
def test_half_close(port):
    for pause in (0.05, 0):
        s = socket.create_connection(("127.0.0.1", port), timeout=30)
        t0 = time.time()
        s.sendall(b"GET /slow?s=0.2 HTTP/1.1\r\nHost: client.test\r\n\r\n")
        time.sleep(pause)
        s.sendall(b"GET /echo HTTP/1.1\r\nHost: client.test\r\n\r\n")
        s.shutdown(socket.SHUT_WR)
        got = b""
        try:
            while True:
                d = s.recv(65536)
                if not d:
                    break
                got += d
        except socket.timeout:
            pass
        took = time.time() - t0
        s.close()
        check(got.count(b"HTTP/1.1 200 ") == 2 and took < 5,
              "half-closing client (pause %.2fs): both answers and the close in %.3fs" % (pause, took))


def make_cert(tmp):
    cert, key = os.path.join(tmp, "cert.pem"), os.path.join(tmp, "key.pem")
    if not os.path.exists(cert):
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                        "-days", "1", "-subj", "/CN=localhost", "-addext", "subjectAltName=IP:127.0.0.1"],
                       check=True, capture_output=True)
    return cert, key


def tls_args(tmp, port, upstream):
    cert, key = make_cert(tmp)
    return ["-reverse-proxy-tls", "-reverse-proxy-tls-listener=127.0.0.1:%d" % port,
            "-reverse-proxy-tls-upstream=" + upstream, "-reverse-proxy-tls-cert=" + cert,
            "-reverse-proxy-tls-key=" + key]


def curl(*args):
    """curl's answer: (HTTP version it spoke, status, body); a failed transfer reads ("", 0, error text)."""
    r = subprocess.run(["curl", "-sS", "-k", "--max-time", "20", "-w", "\n%{http_version} %{response_code}"] +
                       list(args), capture_output=True, text=True, timeout=30)
    body, _, tail = r.stdout.rpartition("\n")
    version, _, code = tail.partition(" ")
    if r.returncode != 0:
        return "", 0, r.stderr.strip()
    return version, int(code or 0), body


def test_http2(build, tmp, upstream):
    """HTTP/2 as Debian's clients speak it: curl and nghttp over TLS with ALPN
    (h2 chosen only while the flag is on), and prior knowledge in clear text,
    which the plain listener does not take (it serves HTTP/1.1 only)."""
    for tool in ("curl", "nghttp"):
        if not shutil.which(tool):
            check(False, "%s is installed" % tool)
            return
    r = subprocess.run(["curl", "--version"], capture_output=True, text=True)
    check("HTTP2" in r.stdout.split("Features:")[-1], "curl speaks HTTP/2")
    tls_port = free_port()
    tls = tls_args(tmp, tls_port, "127.0.0.1:%d:http" % upstream.port)
    a = Agent(build, tmp, [upstream.port], tls + ["-feature-flags=http2"])
    plain = Agent(build, tmp, [upstream.port], tls_args(tmp, free_port(), "127.0.0.1:%d:http" % upstream.port))
    try:
        a.wait_listening(port=tls_port)  # the TLS listener starts after the plain one
        ctx = ssl.create_default_context()
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        ctx.set_alpn_protocols(["h2", "http/1.1"])
        with socket.create_connection(("127.0.0.1", tls_port), timeout=10) as raw:
            with ctx.wrap_socket(raw) as conn:
                alpn = conn.selected_alpn_protocol()
        check(alpn == "h2", "TLS listener with the flag chooses h2 by ALPN (%r)" % alpn)

        version, status, body = curl("--http2", "-H", "x-h2: yes", "https://127.0.0.1:%d/echo?v=2" % tls_port)
        doc = json.loads(body) if status == 200 else {}
        check(version == "2" and status == 200,
              "curl over TLS speaks HTTP/2 (%r %r %s)" % (version, status, body[:200]))
        check(doc.get("version") == "HTTP/1.1" and doc.get("target") == "/echo?v=2" and
              up_headers(doc, "X-H2") == ["yes"] and up_headers(doc, "X-Forwarded-Proto") == ["https"],
              "an HTTP/2 request goes upstream as HTTP/1.1 with its target and headers")
        check(up_headers(doc, "X-Vorsel-AgentResponse") == ["200"], "an HTTP/2 request is inspected")

        big = os.urandom(300 * 1024)
        path = os.path.join(tmp, "h2-body.bin")
        with open(path, "wb") as f:
            f.write(big)
        version, status, body = curl("--http2", "--data-binary", "@" + path, "-H",
                                     "Content-Type: application/octet-stream", "https://127.0.0.1:%d/echo" % tls_port)
        doc = json.loads(body) if status == 200 else {}
        import hashlib
        check(version == "2" and doc.get("body_len") == len(big) and
              doc.get("body_sha256") == hashlib.sha256(big).hexdigest(),
              "a 300 KiB HTTP/2 request body reaches the upstream whole")
        version, status, body = curl("--http2", "https://127.0.0.1:%d/big?n=1000000" % tls_port)
        check(version == "2" and status == 200 and len(body) == 1000000, "a 1 MB response comes back over HTTP/2")

        out = subprocess.run(["nghttp", "-v", "-H", "x-h2: yes", "https://127.0.0.1:%d/echo" % tls_port],
                             capture_output=True, text=True, timeout=30)
        check(out.returncode == 0 and "negotiated protocol: h2" in out.stdout,
              "nghttp negotiates h2: %r" % (out.stdout + out.stderr)[:300])
        check(":status: 200" in out.stdout and '"HTTP/1.1"' in out.stdout, "nghttp's request answered 200")
        check("[INFO] HTTP/2 support enabled for proxy 127.0.0.1:%d" % tls_port in a.log_text(),
              "HTTP/2 info line logged")

        # Clear text: no HTTP/2 on the plain listener, even with the flag on.
        version, status, body = curl("--http2-prior-knowledge", "http://127.0.0.1:%d/echo" % a.port)
        check(version != "2", "the plain listener does not speak HTTP/2 with prior knowledge (%r %r %s)" %
              (version, status, body[:100]))
        version, status, _ = curl("--http2", "http://127.0.0.1:%d/echo" % a.port)
        check(version == "1.1" and status == 200, "the plain listener serves HTTP/1.1 (%r %r)" % (version, status))

        # Without the flag, ALPN never chooses h2.
        plain_tls = int(plain.cmd[[x.startswith("-reverse-proxy-tls-listener=") for x in plain.cmd].index(True)]
                        .rsplit(":", 1)[1])
        plain.wait_listening(port=plain_tls)
        version, status, _ = curl("--http2", "https://127.0.0.1:%d/echo" % plain_tls)
        check(version == "1.1" and status == 200, "without the flag the TLS listener speaks HTTP/1.1 (%r %r)" %
              (version, status))
    finally:
        a.stop()
        plain.stop()


class ProxyStandIn:
    """An outbound proxy on loopback, SOCKS5 or HTTP over TLS, that tunnels
    every request to the local upstream whatever address it names, and notes
    what it was asked for."""

    def __init__(self, kind, upstream_port, cert=None):
        self.kind, self.upstream_port, self.asked = kind, upstream_port, []
        self.ls = socket.socket()
        self.ls.bind(("127.0.0.1", 0))
        self.ls.listen(16)
        self.port = self.ls.getsockname()[1]
        self.ctx = None
        if cert:
            self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self.ctx.load_cert_chain(*cert)
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            try:
                c, _ = self.ls.accept()
            except OSError:
                return
            threading.Thread(target=self.serve, args=(c,), daemon=True).start()

    @staticmethod
    def exact(c, n):
        out = b""
        while len(out) < n:
            d = c.recv(n - len(out))
            if not d:
                raise EOFError
            out += d
        return out

    def serve(self, c):
        c.settimeout(20)
        try:
            if self.kind == "socks5":
                hello = self.exact(c, 2)
                self.exact(c, hello[1])
                c.sendall(b"\x05\x00")
                req = self.exact(c, 4)
                if req[3] == 1:
                    addr = socket.inet_ntoa(self.exact(c, 4))
                elif req[3] == 4:
                    addr = socket.inet_ntop(socket.AF_INET6, self.exact(c, 16))
                else:
                    addr = self.exact(c, self.exact(c, 1)[0]).decode()
                port = int.from_bytes(self.exact(c, 2), "big")
                self.asked.append("CONNECT %s %d" % (addr, port))
                up = socket.create_connection(("127.0.0.1", self.upstream_port))
                c.sendall(b"\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x00")
                rest = b""
            else:
                c = self.ctx.wrap_socket(c, server_side=True)
                head = b""
                while b"\r\n\r\n" not in head:
                    d = c.recv(65536)
                    if not d:
                        return
                    head += d
                line, rest = head.split(b"\r\n", 1)
                self.asked.append(line.decode())
                up = socket.create_connection(("127.0.0.1", self.upstream_port))
                method, target, version = line.split(b" ")
                if method == b"CONNECT":
                    c.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
                    rest = rest.split(b"\r\n\r\n", 1)[1]
                else:
                    path = b"/" + target.split(b"://", 1)[1].split(b"/", 1)[1]
                    rest = b" ".join([method, path, version]) + b"\r\n" + rest
            if rest:
                up.sendall(rest)
            up.settimeout(20)

            def back():
                try:
                    while True:
                        d = up.recv(65536)
                        if not d:
                            break
                        c.sendall(d)
                except OSError:
                    pass
                try:
                    c.close()
                except OSError:
                    pass

            threading.Thread(target=back, daemon=True).start()
            while True:
                d = c.recv(65536)
                if not d:
                    break
                up.sendall(d)
            up.shutdown(socket.SHUT_WR)
        except (OSError, EOFError, ValueError, IndexError):
            c.close()

    def stop(self):
        self.ls.close()


def own_address():
    """An address of this machine that is not loopback (the proxy choice
    leaves loopback alone); a connection to it stays on the machine."""
    out = subprocess.run(["hostname", "-I"], capture_output=True, text=True).stdout.split()
    for a in out:
        if ":" not in a and not a.startswith("127."):
            return a
    return None


# The outbound proxy from the environment, as the agent's upstream side uses
# it: socks5 and socks5h tunnels, and an https proxy (TLS with the proxy,
# its certificate checked) that takes absolute-form requests; NO_PROXY goes
# around them.
def test_outbound_proxies(build, tmp, upstream):
    host = own_address()
    check(host is not None, "this machine has an address that is not loopback")
    if host is None:
        return
    cert, key = make_cert(tmp)
    target = "%s:%d" % (host, free_port())  # nothing listens there: only a proxy gets through
    socks = ProxyStandIn("socks5", upstream.port)
    https = ProxyStandIn("https", upstream.port, (cert, key))
    cases = [
        ("socks5", {"HTTP_PROXY": "socks5://127.0.0.1:%d" % socks.port}, socks,
         "CONNECT %s" % target.replace(":", " ")),
        ("socks5h", {"http_proxy": "socks5h://127.0.0.1:%d" % socks.port}, socks,
         "CONNECT %s" % target.replace(":", " ")),
        ("https", {"HTTP_PROXY": "https://localhost:%d" % https.port, "SSL_CERT_FILE": cert}, https,
         "GET http://%s/echo?via=proxy HTTP/1.1" % target),
    ]
    try:
        for name, env, stand_in, want in cases:
            a = Agent(build, tmp, [target], ["-sample-percent=0"], env=env)
            try:
                c = RawClient(a.port)
                status, _, doc, _ = echo(c, "GET", "/echo?via=proxy")
                c.close()
                check(status == 200 and doc.get("target") == "/echo?via=proxy",
                      "%s proxy: the request reaches the upstream through it (%d %r)" % (name, status, doc))
                check(stand_in.asked[-1:] == [want], "%s proxy: asked %r (%r)" % (name, want, stand_in.asked[-1:]))
            finally:
                a.stop()
        # NO_PROXY names the upstream: no proxy is asked, and nothing listens at the address itself.
        before = len(socks.asked)
        a = Agent(build, tmp, [target], ["-sample-percent=0"],
                  env={"HTTP_PROXY": "socks5://127.0.0.1:%d" % socks.port, "NO_PROXY": host})
        try:
            c = RawClient(a.port)
            status, _, _, _ = c.request("GET", "/echo")
            c.close()
            check(status == 502 and len(socks.asked) == before, "NO_PROXY: the upstream is dialled directly (%d)" %
                  status)
        finally:
            a.stop()
        # An https proxy whose certificate is not trusted is never used.
        a = Agent(build, tmp, [target], ["-sample-percent=0"], env={"HTTP_PROXY": "https://localhost:%d" % https.port})
        try:
            c = RawClient(a.port)
            status, _, _, _ = c.request("GET", "/echo")
            c.close()
            check(status == 502, "an https proxy with an untrusted certificate: 502 (%d)" % status)
        finally:
            a.stop()
    finally:
        socks.stop()
        https.stop()


def test_graceful_stop(build, tmp, upstream):
    a = Agent(build, tmp, [upstream.port])
    result = {}

    def slow():
        c = RawClient(a.port)
        try:
            result["status"], _, result["body"], _ = c.request("GET", "/slow?s=1.5")
        except Exception as e:  # noqa: BLE001
            result["error"] = repr(e)

    t = threading.Thread(target=slow)
    t.start()
    time.sleep(0.5)  # the request is at the upstream
    rc = a.stop()
    t.join(10)
    check(result.get("status") == 200 and result.get("body") == b"slow", "request in flight completed during stop")
    check(rc == 0, "agent exited 0 after the graceful stop (status %r)" % rc)
    check("Shutting down reverse proxies gracefully..." in a.log_text(), "graceful shutdown logged")


def main():
    build = sys.argv[1]
    tmp = tempfile.mkdtemp(prefix="vorsel-revproxy-e2e-")
    upstream = Upstream()
    stall = socket.socket()
    stall.bind(("127.0.0.1", 0))
    stall.listen(16)  # accepts (in the backlog), never speaks TLS
    agents = []
    try:
        main_agent = Agent(build, tmp, [upstream.port])
        agents.append(main_agent)
        untrusted = Agent(build, tmp, [upstream.port], ["-reverse-proxy-trust-proxy-headers=false"])
        agents.append(untrusted)
        dead = Agent(build, tmp, [free_port()])
        agents.append(dead)
        stall_tls_port = free_port()
        stalled = Agent(build, tmp, [upstream.port],
                        tls_args(tmp, stall_tls_port, "127.0.0.1:%d" % stall.getsockname()[1]) +
                        ["-reverse-proxy-tls-handshake-timeout=300ms"])
        agents.append(stalled)
        stalled.wait_listening(port=stall_tls_port)
        sample0 = Agent(build, tmp, [upstream.port], ["-sample-percent=0"])
        agents.append(sample0)
        harness = Agent(build, tmp, [upstream.port], ["-debug-rpc-test-harness"])
        agents.append(harness)

        test_forwarding(main_agent.port)
        test_forwarded_headers(main_agent.port, True)
        test_forwarded_headers(untrusted.port, False)
        test_streaming(main_agent)
        test_continue(main_agent.port)
        test_half_close(main_agent.port)
        test_websocket(main_agent.port)
        test_errors(main_agent.port, dead.port, stall_tls_port)
        test_rules(main_agent.port, upstream)
        test_absolute_form(main_agent.port, upstream)
        test_dual_stack_client_address(build, tmp, upstream)
        test_sample_zero(sample0.port)
        test_harness(harness.port, upstream)
        test_late_inspection(harness.port)
        test_http2(build, tmp, upstream)
        test_outbound_proxies(build, tmp, upstream)
        test_graceful_stop(build, tmp, upstream)
    finally:
        for a in agents:
            a.stop()
        upstream.stop()
        stall.close()
        if failures:
            for a in agents:
                print("---- log of agent on", a.port)
                print(a.log_text()[-3000:])
        shutil.rmtree(tmp, ignore_errors=True)
    if failures:
        print("%d check(s) failed" % len(failures))
        sys.exit(1)


if __name__ == "__main__":
    main()
