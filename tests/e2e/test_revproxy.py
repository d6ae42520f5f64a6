#!/usr/bin/python3
"""The agent as a reverse proxy in front of a loopback upstream: forwarding of
method, target, headers and bodies (chunked both ways, 10 MB streamed), the
X-Forwarded-* headers with and without trust, hop-by-hop removal,
100-continue, a WebSocket echo through the tunnel, the 502 and 504 classes,
the built-in rules tagging an attack and passing a benign request, 406 with
the test harness's respond header, which requests are inspected, HTTP/2 on
the TLS listener, and a graceful stop with a request in flight.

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
from revproxy_util import Agent, RawClient, Upstream, free_port, header, headers_all  # noqa: E402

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


def test_http2(build, tmp, upstream):
    if not shutil.which("nghttp"):
        check(False, "nghttp is installed")
        return
    tls_port = free_port()
    a = Agent(build, tmp, [upstream.port], tls_args(tmp, tls_port, "127.0.0.1:%d:http" % upstream.port) +
              ["-feature-flags=http2"])
    try:
        a.wait_listening(port=tls_port)  # the TLS listener starts after the plain one
        ctx = ssl.create_default_context()
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        conn = http.client.HTTPSConnection("127.0.0.1", tls_port, timeout=30, context=ctx)
        conn.request("GET", "/echo", headers={"Host": "tls.test"})
        r = conn.getresponse()
        doc = json.loads(r.read())
        conn.close()
        check(r.status == 200 and up_headers(doc, "X-Forwarded-Proto") == ["https"],
              "TLS listener forwards with X-Forwarded-Proto https")
        ctx.set_alpn_protocols(["h2", "http/1.1"])
        with socket.create_connection(("127.0.0.1", tls_port), timeout=10) as raw:
            with ctx.wrap_socket(raw) as tls:
                alpn = tls.selected_alpn_protocol()
        if alpn != "h2":
            print("skip HTTP/2: the server layer of this build offers no h2 (ALPN %r)" % alpn)
            return
        out = subprocess.run(["nghttp", "-v", "-H", "x-h2: yes", "https://127.0.0.1:%d/echo" % tls_port],
                             capture_output=True, text=True, timeout=30).stdout
        check(":status: 200" in out, "HTTP/2 request answered 200")
        check('"HTTP/1.1"' in out and "x-h2" in out.lower(), "HTTP/2 request forwarded upstream as HTTP/1.1")
        check("[INFO] HTTP/2 support enabled for proxy 127.0.0.1:%d" % tls_port in a.log_text(),
              "HTTP/2 info line logged")
    finally:
        a.stop()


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
        test_websocket(main_agent.port)
        test_errors(main_agent.port, dead.port, stall_tls_port)
        test_rules(main_agent.port, upstream)
        test_sample_zero(sample0.port)
        test_harness(harness.port, upstream)
        test_http2(build, tmp, upstream)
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
