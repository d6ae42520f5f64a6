#!/usr/bin/python3
"""Attacks hidden behind padding: the real vorsel-agent with its built-in
rules, as a reverse proxy in front of a loopback upstream and as the RPC
server of a module (version 0 over a Unix socket). Each attack is sent plain
and then padded (tens of thousands of empty form arguments, one value over a
megabyte, a form whose JSON-looking values spend the body walk's budget, tens
of thousands of headers); the padded request must be tagged with every tag the
plain one gets, and answered as the plain one is.

Through the proxy the padding stays under the body size the proxy reads for
inspection (300,000 bytes) and under the header count its server takes.

Usage: test_padded_requests.py BUILD_DIR
"""

import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

import msgpack

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from revproxy_util import Agent, RawClient, Upstream  # noqa: E402

failures = []

FORM = "application/x-www-form-urlencoded"
SCRIPT = "<script>alert(1)</script>"


def check(cond, what):
    print(("ok   " if cond else "FAIL ") + what, flush=True)
    if not cond:
        failures.append(what)


def json_looking(n):
    """n form parts of 373 bytes whose values are arrays of 88 empty strings under a 106-byte name."""
    return "".join("%s%d=[%s\"\"]&" % ("k" * (106 - len(str(i))), i, "\"\"," * 87) for i in range(n))


def cases(proxy):
    """(name, headers, body, tags the padded request must carry) for the proxy's sizes or the RPC server's."""
    cmd = "c=cat /etc/passwd&k=system(1)"
    many = 990 if proxy else 20000
    padding_headers = [("X-Pad-%d" % i, "v") for i in range(many)]
    shell = ("X-Test", "() { :; }; /bin/cat /etc/passwd")
    return [
        ("18,000 empty arguments", [], "a&" * 18000 + cmd, {"CMDEXE", "CODEINJECTION"}),
        ("149,000 empty arguments", [], "a&" * 149000 + cmd, {"CMDEXE", "CODEINJECTION"}),
        ("one large value", [], "v=" + SCRIPT + "x" * (290000 if proxy else 1100000) + "&c=cat /etc/passwd",
         {"XSS", "CMDEXE"}),
        ("JSON-looking values", [], json_looking(780 if proxy else 1000) + "q=" + SCRIPT, {"XSS"}),
        ("sqli after many arguments", [], "name=value&" * 20000 + "q=1' or '1'='1", {"SQLI"}),
        ("%d headers" % many, padding_headers + [shell], "a=1", {"CMDEXE"}),
    ]


def plain(name, headers, body):
    """The attack without its padding."""
    if name.endswith("headers"):
        return [h for h in headers if not h[0].startswith("X-Pad-")], body
    marker = {"18,000 empty arguments": "c=", "149,000 empty arguments": "c=", "one large value": "c=",
              "JSON-looking values": "q=", "sqli after many arguments": "q="}[name]
    return headers, body[body.rindex(marker):]


def tag_set(text):
    return {t for t in text.split(",") if t}


def via_proxy(port, headers, body):
    """The decision and tags the upstream saw for a POST through the proxy."""
    c = RawClient(port)
    try:
        status, _, b, _ = c.request("POST", "/echo", [("Content-Type", FORM)] + headers, body.encode("latin-1"))
    finally:
        c.close()
    doc = json.loads(b)
    seen = {}
    for k, v in doc.get("headers", []):
        seen.setdefault(k.lower(), []).append(v)
    return status, seen.get("x-vorsel-agentresponse", [""])[0], tag_set(",".join(seen.get("x-vorsel-tags", [])))


def via_rpc(sock, headers, body):
    """The reply of a version 0 PreRequest call."""
    record = {"Method": "POST", "URI": "/submit", "RemoteAddr": "192.0.2.10", "Protocol": "HTTP/1.1",
              "HeadersIn": [["Host", "shop.test"], ["Content-Type", FORM]] + [list(h) for h in headers],
              "PostBody": body}
    s = socket.socket(socket.AF_UNIX)
    s.settimeout(30)
    s.connect(sock)
    u = msgpack.Unpacker(raw=False, max_buffer_size=64 << 20)
    try:
        s.sendall(msgpack.packb([0, 1, "RPC.PreRequest", [record]]))
        while True:
            for r in u:
                out = r[3] or {}
                tags = ",".join(v for k, v in out.get("RequestHeaders") or [] if k == "X-Vorsel-Tags")
                return r[2], out.get("WAFResponse"), tag_set(tags)
            data = s.recv(65536)
            if not data:
                return "connection closed", None, set()
            u.feed(data)
    finally:
        s.close()


def main():
    build = sys.argv[1]
    tmp = tempfile.mkdtemp(prefix="vorsel-padded-e2e-")
    upstream = Upstream()
    agent = rpc_agent = None
    try:
        agent = Agent(build, tmp, [upstream.port])
        sock = os.path.join(tmp, "rpc.sock")
        rpc_log = os.path.join(tmp, "rpc-agent.log")
        e = {k: v for k, v in os.environ.items() if not k.startswith("VORSEL_") and "proxy" not in k.lower()}
        e["VORSEL_CLOUD_METADATA_URL"] = "off"
        rpc_agent = subprocess.Popen([os.path.join(build, "vorsel-agent"), "-debug-standalone=3", "-upload-url=",
                                      "-rpc-address=unix:" + sock, "-log-out=" + rpc_log], env=e,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
        end = time.time() + 20
        while not os.path.exists(sock) and time.time() < end and rpc_agent.poll() is None:
            time.sleep(0.05)
        check(os.path.exists(sock), "RPC agent listening on %s" % sock)
        # The proxy's wait for an inspection grows with the request, so each padded request is decided (a request
        # forwarded before its inspection ended would carry no decision header) and tagged.
        for name, headers, body, want in cases(proxy=True):
            ph, pb = plain(name, headers, body)
            status, decision, alone = via_proxy(agent.port, ph, pb)
            check(status == 200 and decision == "200", "proxy, %s unpadded: %s %s %s" %
                  (name, status, decision, sorted(alone)))
            status, decision, tags = via_proxy(agent.port, headers, body)
            check(status == 200 and decision == "200" and want | alone <= tags,
                  "proxy, %s (%d bytes): %s %r %s" % (name, len(body), status, decision, sorted(tags)))
        for name, headers, body, want in cases(proxy=False):
            ph, pb = plain(name, headers, body)
            err, decision, alone = via_rpc(sock, ph, pb)
            check(err is None and decision == 200, "rpc, %s unpadded: %r %r %s" % (name, err, decision, sorted(alone)))
            err, decision, tags = via_rpc(sock, headers, body)
            check(err is None and decision == 200 and want | alone <= tags,
                  "rpc, %s (%d bytes): %r %r %s" % (name, len(body), err, decision, sorted(tags)))
        rpc_agent.terminate()
        rpc_agent.wait(30)
        with open(rpc_log, errors="replace") as f:
            log = agent.log_text() + f.read()
        agent.stop()
        log += agent.log_text()
        check("ended on its budget" not in log and "Failed to decision" not in log and "did not end within" not in log,
              "no run ended on a budget or overran its wait: %r" %
              [l for l in log.splitlines() if "budget" in l or "Failed" in l or "within" in l][:3])
    finally:
        if rpc_agent and rpc_agent.poll() is None:
            rpc_agent.kill()
            rpc_agent.wait()
        if agent:
            agent.stop()
        upstream.stop()
        if failures and agent:
            print(agent.log_text()[-3000:])
        shutil.rmtree(tmp, ignore_errors=True)
    if failures:
        print("%d check(s) failed" % len(failures))
        sys.exit(1)


if __name__ == "__main__":
    main()
