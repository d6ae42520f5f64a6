#!/usr/bin/python3
"""The collector upload against a loopback HTTPS collector: a test CA and a
server certificate for 127.0.0.1 made here with cryptography, the collector
on the standard library's ssl and http.server. Checks the exact envelope
(JWS header bytes, HMAC under the key derived here with HKDF), the request's
method, path and headers, the batch inside (python3-snappy, python3-msgpack),
the failure count over status sequences and a closed port, redirects (https
followed, https to http refused), a slow collector cut at the time limit and
a collector whose certificate the client does not trust.

Usage: test_upload.py BUILD_DIR
"""

import base64
import datetime
import hashlib
import hmac
import http.server
import ipaddress
import os
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time

import msgpack
import snappy
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.x509.oid import NameOID

UPLOAD_SALT = "764661f4a137501ea81e4a15c0f661b09e2647c204cb3156a28fef2053ab9d9c"
UPLOAD_LABEL = b"vorsel-agent upload signing key v1 hkdf"
KID = "5f0c1e2a-7b3d-4c8e-9a6f-0123456789ab"
SECRET_RAW = bytes(range(32))

failures = []


def check(cond, what):
    print(("ok   " if cond else "FAIL ") + what)
    if not cond:
        failures.append(what)


def b64(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def unb64(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def make_pki(d):
    """A CA and a server certificate for 127.0.0.1 signed by it; also a second,
    untrusted CA's certificate for the same address."""
    def name(cn):
        return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)])

    now = datetime.datetime.now(datetime.timezone.utc)
    paths = {}
    for tag in ("trusted", "other"):
        ca_key = ec.generate_private_key(ec.SECP256R1())
        ca = (x509.CertificateBuilder().subject_name(name(tag + " test ca")).issuer_name(name(tag + " test ca"))
              .public_key(ca_key.public_key()).serial_number(x509.random_serial_number())
              .not_valid_before(now - datetime.timedelta(minutes=5)).not_valid_after(now + datetime.timedelta(days=1))
              .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
              .sign(ca_key, hashes.SHA256()))
        key = ec.generate_private_key(ec.SECP256R1())
        cert = (x509.CertificateBuilder().subject_name(name("127.0.0.1")).issuer_name(ca.subject)
                .public_key(key.public_key()).serial_number(x509.random_serial_number())
                .not_valid_before(now - datetime.timedelta(minutes=5)).not_valid_after(now + datetime.timedelta(days=1))
                .add_extension(x509.SubjectAlternativeName([x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]),
                               critical=False)
                .sign(ca_key, hashes.SHA256()))
        for suffix, data in (("ca.pem", ca.public_bytes(serialization.Encoding.PEM)),
                             ("cert.pem", cert.public_bytes(serialization.Encoding.PEM)),
                             ("key.pem", key.private_bytes(serialization.Encoding.PEM,
                                                           serialization.PrivateFormat.PKCS8,
                                                           serialization.NoEncryption()))):
            p = os.path.join(d, tag + "-" + suffix)
            with open(p, "wb") as f:
                f.write(data)
            paths[tag + "-" + suffix] = p
    return paths


class Collector:
    """A loopback collector that answers each request by the next action of its
    script: a status number, ("redirect", url, status), "slow" (no answer until the
    collector is stopped), "nothttp" (bytes that are not HTTP, then the connection
    closes) or "endless" (a 200 whose body never ends). `arrived` has the monotonic
    time of each request."""

    def __init__(self, cert, key, tls=True):
        self.requests = []
        self.arrived = []
        self.script = []
        self.release = threading.Event()
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_POST(self):
                n = int(self.headers.get("Content-Length", "0"))
                body = self.rfile.read(n)
                outer.requests.append((self.command, self.path, dict(self.headers.items()), body))
                outer.arrived.append(time.monotonic())
                action = outer.script.pop(0) if outer.script else 200
                if action == "slow":
                    outer.release.wait(20)
                    return
                if action == "nothttp":
                    self.wfile.write(b"\x00\x01 not an answer\r\n\r\n")
                    self.wfile.flush()
                    self.close_connection = True
                    return
                if action == "endless":
                    self.send_response(200)
                    self.send_header("Content-Length", str(1 << 20))
                    self.end_headers()
                    self.wfile.write(b"the first bytes of a body that never ends")
                    self.wfile.flush()
                    outer.release.wait(20)
                    self.close_connection = True
                    return
                if isinstance(action, tuple):
                    self.send_response(action[2])
                    self.send_header("Location", action[1])
                else:
                    self.send_response(action)
                self.send_header("Content-Length", "2")
                self.end_headers()
                self.wfile.write(b"ok")

            do_GET = do_POST

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        if tls:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(cert, key)
            self.server.socket = ctx.wrap_socket(self.server.socket, server_side=True)
        self.port = self.server.server_address[1]
        self.url = ("https" if tls else "http") + "://127.0.0.1:%d" % self.port
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.release.set()
        self.server.shutdown()
        self.server.server_close()


def run_tool(build, url, cafile, sends=1, timeout_ms=15000):
    tool = os.path.join(build, "tests", "e2e", "upload_tool")
    args = [tool, "--url", url, "--kid", KID, "--secret", b64(SECRET_RAW), "--sends", str(sends),
            "--timeout-ms", str(timeout_ms)]
    if cafile:
        args += ["--cafile", cafile]
    env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
    p = subprocess.run(args, capture_output=True, timeout=120, env=env)
    if p.returncode != 0:
        print(p.stderr.decode("utf-8", "replace"))
    return p.stdout.decode().splitlines()


def main():
    build = sys.argv[1]
    signing_key = HKDF(algorithm=hashes.SHA256(), length=32, salt=bytes.fromhex(UPLOAD_SALT),
                       info=UPLOAD_LABEL).derive(SECRET_RAW)
    with tempfile.TemporaryDirectory() as d:
        pki = make_pki(d)
        ca = pki["trusted-ca.pem"]
        col = Collector(pki["trusted-cert.pem"], pki["trusted-key.pem"])
        try:
            # 500 three times, then 204: the count goes 1, 2, 3 and back to 0; no error.
            col.script = [500, 500, 500, 204]
            lines = run_tool(build, col.url + "/0/push", ca, sends=4)
            check(lines == ["send 0: ok failures=1", "send 1: ok failures=2", "send 2: ok failures=3",
                            "send 3: ok failures=0"], "500 x3 then 204: %r" % lines)
            check(len(col.requests) == 4, "four uploads arrived")
            method, path, headers, body = col.requests[0]
            check(method == "POST" and path == "/0/push", "POST /0/push")
            check(headers.get("Content-Type") == "text/plain", "Content-Type text/plain")
            check(headers.get("User-Agent") == "Vorsel Agent 4.2.1", "User-Agent %r" % headers.get("User-Agent"))
            check("Expect" not in headers, "no Expect header")
            parts = body.decode().split(".")
            check(len(parts) == 3, "three JWS parts")
            header = unb64(parts[0])
            want = ('{"alg":"HS256","kid":"%s","vorsel-compress":"snappy","vorsel-marshal":"msgp"}' % KID).encode()
            check(header == want, "protected header bytes %r" % header)
            mac = hmac.new(signing_key, (parts[0] + "." + parts[1]).encode(), hashlib.sha256).digest()
            check(parts[2] == b64(mac), "signature under the derived key")
            batch = msgpack.unpackb(snappy.uncompress(unb64(parts[1])), raw=False, strict_map_key=False)
            check(list(batch.keys()) == ["Meta", "Metrics", "Signals", "Errors"], "batch keys %r" % list(batch))
            meta = batch["Meta"]
            check(len(meta) == 50 and meta["ServerHostname"] == "e2e-host" and meta["AgentVersion"] == "4.2.1",
                  "metadata record")
            check(sorted(meta["AgentDecisionTimes"]) == ["50th", "95th", "99th", "latency50", "latency95",
                                                         "latency99"], "six decision-time keys")
            check(meta["UploadMetadataFailures"] == 0, "first batch counts no failure")
            check(batch["Signals"][0]["RequestIDStr"] == "0123456789abcdef01234567"
                  and batch["Signals"][0]["URI"] == "/send/0", "request record")
            check(batch["Errors"][0]["Message"] == "hello 0", "log record")
            check(batch["Metrics"]["Agent"]["CounterMap"] == {"agent.e2e": 1}, "metrics snapshot")
            later = msgpack.unpackb(snappy.uncompress(unb64(col.requests[3][3].decode().split(".")[1])), raw=False)
            check(later["Meta"]["UploadMetadataFailures"] == 3, "the fourth batch carries 3 failures")

            # https -> https is followed; the final status decides. 307 repeats the
            # POST with its body, 302 turns it into a GET.
            col.requests.clear()
            col.script = [("redirect", col.url + "/moved", 307), 201, ("redirect", "/again", 302), 204]
            lines = run_tool(build, col.url + "/0/push", ca, sends=2)
            check(lines == ["send 0: ok failures=0", "send 1: ok failures=0"], "https redirects followed: %r" % lines)
            check([(r[0], r[1]) for r in col.requests] == [("POST", "/0/push"), ("POST", "/moved"),
                                                           ("POST", "/0/push"), ("GET", "/again")],
                  "redirect targets asked: %r" % [(r[0], r[1]) for r in col.requests])
            check(col.requests[1][3] == col.requests[0][3] and col.requests[3][3] == b"",
                  "307 resends the envelope, 302 sends none")

            # https -> http is refused, and the plain collector hears nothing.
            plain = Collector(None, None, tls=False)
            try:
                col.script = [("redirect", plain.url + "/0/push", 307)]
                lines = run_tool(build, col.url + "/0/push", ca)
                check(len(lines) == 1 and lines[0].startswith("send 0: error upload failure: POST ")
                      and "redirect refused" in lines[0] and lines[0].endswith("failures=1"),
                      "https to http refused: %r" % lines)
                check(plain.requests == [], "nothing reached the plain-http collector")
            finally:
                plain.stop()

            # Answers that are not HTTP are sending failures, counted; a 200 whose
            # body never ends resets the count at once and holds nothing up.
            col.requests.clear()
            col.arrived.clear()
            col.script = ["nothttp", "nothttp", "endless", 200]
            lines = run_tool(build, col.url + "/0/push", ca, sends=4, timeout_ms=10000)
            prefix = "error upload failure: POST \"%s/0/push\": exchange failed: " % col.url
            check(len(lines) == 4 and lines[0].startswith("send 0: " + prefix) and lines[0].endswith("failures=1")
                  and lines[1].startswith("send 1: " + prefix) and lines[1].endswith("failures=2")
                  and lines[2:] == ["send 2: ok failures=0", "send 3: ok failures=0"],
                  "not HTTP twice, endless body, good: %r" % lines)
            counts = [msgpack.unpackb(snappy.uncompress(unb64(r[3].decode().split(".")[1])), raw=False,
                                      strict_map_key=False)["Meta"]["UploadMetadataFailures"] for r in col.requests]
            check(counts == [0, 1, 2, 0], "failure counts carried by the batches: %r" % counts)
            gap = col.arrived[3] - col.arrived[2] if len(col.arrived) == 4 else 99
            check(gap < 5, "the upload after the endless body came %.2f s later" % gap)

            # A slow collector is cut at the time limit.
            col.script = ["slow"]
            lines = run_tool(build, col.url + "/0/push", ca, timeout_ms=500)
            check(len(lines) == 1 and "upload failure: " in lines[0] and "time limit exceeded" in lines[0]
                  and lines[0].endswith("failures=1"), "slow collector cut: %r" % lines)
        finally:
            col.stop()

        # A certificate from a CA the client does not trust.
        other = Collector(pki["other-cert.pem"], pki["other-key.pem"])
        try:
            lines = run_tool(build, other.url + "/0/push", ca)
            check(len(lines) == 1 and "upload failure: " in lines[0] and "tls failed" in lines[0],
                  "untrusted certificate refused: %r" % lines)
            check(other.requests == [], "nothing was posted to the untrusted collector")
        finally:
            other.stop()

    # A closed port: no response, one failure.
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    lines = run_tool(build, "https://127.0.0.1:%d/0/push" % port, None)
    check(len(lines) == 1 and lines[0].startswith("send 0: error upload failure: POST ")
          and "connect failed" in lines[0] and lines[0].endswith("failures=1"), "closed port: %r" % lines)

    if failures:
        print("%d check(s) failed" % len(failures))
        sys.exit(1)


if __name__ == "__main__":
    main()
