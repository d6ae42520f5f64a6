#!/usr/bin/python3
"""The rules updater of the real vorsel-agent binary, with packages made here
by an independent maker (jwcrypto, zlib, msgpack and the published key
constants):

- the file scheme: a package loads; an unchanged file loads nothing; a
  replaced file is in force within an interval; a deleted file fails the
  update with its read error while the rules in force stay; the rules cache
  file holds the raw package, decides at the next start before any download,
  and is refused by another site's key with its warning;
- a folder named relative to the working directory loads, and the failover
  endpoint shows as the URL it is;
- a stop while a download waits on a stalled server (a reload's or the
  downloader's) ends the agent at once, with status 0;
- HTTPS against loopback servers signed by a test CA (SSL_CERT_FILE): the ETag
  and If-None-Match exchange, 304, a 200 without ETag, a short body, an
  oversized Content-Length, a redirect to plain http, a 500 saved by the
  failover's 304, and a server that stalls mid-body cut at the exchange's
  20 s time-out.

Every address is on 127.0.0.1 or a Unix socket in a temporary directory.

Usage: test_rules_updater.py BUILD_DIR
"""

import http.server
import os
import signal
import ssl
import stat
import sys
import tempfile
import threading
import time
import zlib

import msgpack

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_rules_package_interop import DOWNLOAD_LABEL, DOWNLOAD_SALT, hkdf, jwe_package, oct_key  # noqa: E402
from test_startup import Agent, pre_request  # noqa: E402
from test_upload import b64, make_pki  # noqa: E402

KID = "5f0c1e2a-7b3d-4c8e-9a6f-0123456789ab"
SECRET = bytes(range(32))
OTHER_KID = "0b1c2d3e-4f50-4617-8293-a4b5c6d7e8f9"
OTHER_SECRET = bytes(range(1, 33))

failures = []


def check(cond, what):
    print(("ok   " if cond else "FAIL ") + what)
    if not cond:
        failures.append(what)


def package(code, kid=KID, secret=SECRET):
    """A package whose pre-request rules answer code."""
    record = msgpack.packb({"Config": {}, "InitRules": "", "ExecRules": "{{ $.SetResponse %d }}" % code,
                            "PostRules": ""}, use_bin_type=True)
    key = oct_key(hkdf(secret, DOWNLOAD_SALT, DOWNLOAD_LABEL, 16))
    return jwe_package(zlib.compress(record, 9), key, {"alg": "dir", "enc": "A128GCM", "kid": kid})


def agent_args(sock, url, kid=KID, secret=SECRET, extra=()):
    return ["-debug-standalone=1", "-accesskeyid=" + kid, "-secretaccesskey=" + b64(secret),
            "-download-url=" + url, "-download-interval=1s", "-debug-log-config-updates=2",
            "-rpc-address=unix:" + sock] + list(extra)


def count(agent, text):
    return sum(1 for line in agent.text().splitlines() if text in line)


def wait_count(agent, text, n, timeout=20):
    """True once text stands in at least n log lines."""
    return wait_until(lambda: count(agent, text) >= n, agent, timeout)


def wait_until(pred, agent, timeout=20):
    end = time.time() + timeout
    while time.time() < end:
        if pred():
            return True
        if agent.p.poll() is not None:
            return False
        time.sleep(0.1)
    return pred()


def start(build, tmp, name, url, kid=KID, secret=SECRET, extra=(), env=None, cwd=None):
    """An agent whose RPC socket is tmp/name.sock, once it listens."""
    sock = os.path.join(tmp, name + ".sock")
    a = Agent(build, tmp, agent_args(sock, url, kid, secret, extra), env=env, cwd=cwd)
    a.sock = sock
    check(a.wait_for('Started RPC listener on "unix:%s"' % sock), "%s: the rpc service listens" % name)
    return a


def decision(agent):
    """The agent's answer to a plain request; the listener may still be coming up."""
    end = time.time() + 5
    while True:
        try:
            got = pre_request("unix:" + agent.sock, "/")
            return got[0] if isinstance(got, tuple) else got
        except OSError:
            if time.time() > end:
                raise
            time.sleep(0.1)


def file_scheme(build):
    with tempfile.TemporaryDirectory() as tmp:
        rules = os.path.join(tmp, "rules")
        path = os.path.join(rules, "1", KID + ".conf")
        os.makedirs(os.path.dirname(path))
        cache = os.path.join(tmp, "cache.bin")
        first, second = package(401), package(402)
        with open(path, "wb") as f:
            f.write(first)
        a = start(build, tmp, "file", rules, extra=["-download-config-cache=" + cache])
        try:
            check(a.wait_for("1 config updated"), "file: the package loads")
            check(decision(a) == 401, "file: its rules decide")
            check(a.wait_for("No agent config updated"), "file: an unchanged file loads nothing")
            with open(path + ".new", "wb") as f:
                f.write(second)
            os.rename(path + ".new", path)
            check(wait_count(a, "1 config updated", 2), "file: a replaced file loads within an interval")
            check(decision(a) == 402, "file: the new rules decide")
            os.remove(path)
            want = "Config update failed try 1: unable to update rules: open %s: no such file or directory" % path
            check(a.wait_for(want), "file: a deleted file fails the update: %s" % want)
            check(decision(a) == 402, "file: the rules in force stay")
        finally:
            rc, _ = a.stop()
        check(rc == 0, "file: stopped (%s)" % rc)

        with open(cache, "rb") as f:
            check(f.read() == second, "cache: the file holds the raw package last loaded")
        mode = stat.S_IMODE(os.stat(cache).st_mode)
        check(mode & 0o117 == 0, "cache: no execute or other bits (%o)" % mode)

        # The next start decides with the cached package while downloads fail.
        b = start(build, tmp, "cache", rules, extra=["-download-config-cache=" + cache])
        try:
            check(b.wait_for("[INFO] Loaded cached config from " + cache), "cache: loaded at start")
            check(decision(b) == 402, "cache: the cached rules decide")
        finally:
            b.stop()

        # Another site's key cannot open it.
        c = start(build, tmp, "other", rules, OTHER_KID, OTHER_SECRET, ["-download-config-cache=" + cache])
        try:
            want = "[WARN] Ignoring cached config from %s: unable to decrypt rules: message authentication failed" % cache
            check(c.wait_for(want), "cache: another key's agent ignores it: " + want)
            check(decision(c) == 200, "cache: no rules in force for the other key")
        finally:
            c.stop()


class RulesServer:
    """A loopback HTTPS rules server answering each GET with the next action of
    its script; it keeps the path and If-None-Match of every request."""

    def __init__(self, cert, key):
        self.requests = []
        self.script = []
        self.stalled_at = None
        self.lock = threading.Lock()
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                with outer.lock:
                    outer.requests.append((self.path, self.headers.get("If-None-Match")))
                    action = outer.script.pop(0) if outer.script else ("status", 404)
                kind = action[0]
                if kind == "package":
                    _, body, etag = action
                    self.send_response(200)
                    self.send_header("Content-Length", str(len(body)))
                    if etag is not None:
                        self.send_header("ETag", etag)
                    self.end_headers()
                    self.wfile.write(body)
                elif kind == "short":
                    self.send_response(200)
                    self.send_header("Content-Length", "1000")
                    self.send_header("ETag", '"short"')
                    self.end_headers()
                    self.wfile.write(b"x" * 10)
                    self.wfile.flush()
                    self.close_connection = True
                elif kind == "huge":
                    self.send_response(200)
                    self.send_header("Content-Length", str(64 * 1024 * 1024 + 1))
                    self.send_header("ETag", '"huge"')
                    self.end_headers()
                    self.close_connection = True
                elif kind == "stall":
                    # Headers and one byte of the body, then nothing for longer than the exchange may last.
                    self.send_response(200)
                    self.send_header("Content-Length", "1000")
                    self.send_header("ETag", '"stall"')
                    self.end_headers()
                    self.wfile.write(b"x")
                    self.wfile.flush()
                    outer.stalled_at = time.time()
                    time.sleep(30)
                    self.close_connection = True
                elif kind == "redirect":
                    self.send_response(302)
                    self.send_header("Location", action[1])
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                else:
                    self.send_response(action[1])
                    self.send_header("Content-Length", "0")
                    self.end_headers()

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert, key)
        self.server.socket = ctx.wrap_socket(self.server.socket, server_side=True)
        self.url = "https://127.0.0.1:%d/rules" % self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def push(self, *actions):
        with self.lock:
            self.script.extend(actions)

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


def failed_texts(agent):
    return [l.split("Config update failed ", 1)[1] for l in agent.text().splitlines() if "Config update failed try " in l]


def https_scheme(build):
    with tempfile.TemporaryDirectory() as tmp:
        pki = make_pki(tmp)
        env = {"SSL_CERT_FILE": pki["trusted-ca.pem"]}
        primary = RulesServer(pki["trusted-cert.pem"], pki["trusted-key.pem"])
        failover = RulesServer(pki["trusted-cert.pem"], pki["trusted-key.pem"])
        path = "/rules/1/%s.conf" % KID
        plain = "http://127.0.0.1:%d%s" % (primary.server.server_address[1], path)
        failures_in_a_row = [("package", b"ok", None), ("short",), ("huge",), ("redirect", plain)]
        try:
            primary.push(("package", package(401), '"v1"'), ("status", 304), *failures_in_a_row, ("status", 500),
                         ("package", package(402), 'W/"v2"'))
            failover.push(*[("status", 503)] * 4, ("status", 304))
            a = start(build, tmp, "https", primary.url, extra=["-download-failover-url=" + failover.url], env=env)
            try:
                check(a.wait_for("1 config updated"), "https: the package loads")
                check(decision(a) == 401, "https: its rules decide")
                check(a.wait_for("No agent config updated"), "https: 304 loads nothing")
                check(wait_count(a, "Config update failed try 4: ", 1, 30), "https: four failed updates in a row")
                want = 'unable to update rules: got HTTP error for "%s": 503' % (failover.url + "/1/" + KID + ".conf")
                texts = failed_texts(a)
                check([t.split(": ", 1)[1] for t in texts[:4]] == [want] * 4,
                      "https: each failure reports the failover's error: %r" % texts[:4])
                check(decision(a) == 401, "https: the rules in force stay")
                check(wait_count(a, "No agent config updated", 2), "https: a 500 saved by the failover's 304")
                check(wait_count(a, "1 config updated", 2), "https: a new package with a weak ETag loads")
                check(decision(a) == 402, "https: the new rules decide")
            finally:
                a.stop()
            seen = list(primary.requests)
            check(len(seen) >= 8 and all(p == path for p, _ in seen[:8]), "https: the endpoint is %s" % path)
            check(seen[0][1] is None, "https: the first request has no If-None-Match")
            check([tag for _, tag in seen[1:8]] == ['"v1"'] * 7,
                  "https: later requests send the ETag back exactly: %r" % [t for _, t in seen[1:8]])
            check([tag for _, tag in failover.requests[:5]] == ['"v1"'] * 5,
                  "https: the failover is asked with the same ETag: %r" % failover.requests[:5])

            # The same failures without a failover, each with its own text.
            del primary.requests[:]
            primary.push(("package", package(401), '"v1"'), *failures_in_a_row)
            b = start(build, tmp, "alone", primary.url, extra=["-download-failover-url="], env=env)
            try:
                check(b.wait_for("1 config updated"), "https alone: the package loads")
                check(wait_count(b, "Config update failed try 4: ", 1, 30), "https alone: four failed updates")
                texts = failed_texts(b)
                wants = ["try 1: unable to update rules: new rules did not include an ETag header",
                         "try 2: unable to update rules: possible short read: ",
                         "try 3: unable to update rules: unable to process content length: ",
                         "try 4: unable to update rules: unable to process request: "]
                for i, w in enumerate(wants):
                    got = texts[i] if i < len(texts) else ""
                    check(got.startswith(w), "https alone: %r" % got)
                check(decision(b) == 401, "https alone: the rules in force stay")
            finally:
                b.stop()
            # The redirect to plain http was refused, never followed.
            check(all(p == path for p, _ in primary.requests), "https alone: no request followed the redirect")
        finally:
            primary.stop()
            failover.stop()


def stalled_server(build):
    with tempfile.TemporaryDirectory() as tmp:
        pki = make_pki(tmp)
        env = {"SSL_CERT_FILE": pki["trusted-ca.pem"]}
        primary = RulesServer(pki["trusted-cert.pem"], pki["trusted-key.pem"])
        try:
            primary.push(("package", package(401), '"v1"'), ("stall",))
            a = start(build, tmp, "stall", primary.url, extra=["-download-failover-url="], env=env)
            try:
                check(a.wait_for("1 config updated"), "stall: the package loads")
                check(wait_count(a, "Config update failed try 1: ", 1, 40), "stall: the stalled update fails")
                elapsed = time.time() - (primary.stalled_at or 0)
                check(15 <= elapsed <= 28, "stall: cut at the exchange's time-out (%.1f s after the stall)" % elapsed)
                texts = failed_texts(a)
                check(bool(texts) and texts[0].startswith("try 1: unable to update rules: "),
                      "stall: reported as a failed update: %r" % texts[:1])
                check(decision(a) == 401, "stall: the rules in force stay")
            finally:
                a.stop()
        finally:
            primary.stop()


def relative_folder(build):
    """A download-url without a scheme that names a folder beside the working directory."""
    with tempfile.TemporaryDirectory() as tmp:
        tmp = os.path.realpath(tmp)
        path = os.path.join(tmp, "rules", "1", KID + ".conf")
        os.makedirs(os.path.dirname(path))
        with open(path, "wb") as f:
            f.write(package(403))
        failover = "https://127.0.0.1:9/failover"
        a = start(build, tmp, "relative", "rules", extra=["-download-failover-url=" + failover], cwd=tmp)
        try:
            check(a.wait_for("1 config updated"), "relative: the folder's package loads")
            check(decision(a) == 403, "relative: its rules decide")
            want = "Checking for new agent config: primary=%s failover=%s/1/%s.conf" % (path, failover, KID)
            check(a.wait_for(want), "relative: the endpoints are %s" % want)
            check(count(a, "Config update failed") == 0, "relative: no failed update")
        finally:
            rc, _ = a.stop()
        check(rc == 0, "relative: stopped (%s)" % rc)


def shutdown_during_download(build):
    """SIGTERM while a rules download waits on a stalled server, the reload's (after SIGHUP) or the
    downloader's own: the download is abandoned, the agent stops at once with status 0 and logs
    nothing after its stopped line."""
    with tempfile.TemporaryDirectory() as tmp:
        pki = make_pki(tmp)
        env = {"SSL_CERT_FILE": pki["trusted-ca.pem"]}
        for how, interval in (("reload", "1h"), ("poll", "1s")):
            primary = RulesServer(pki["trusted-cert.pem"], pki["trusted-key.pem"])
            try:
                primary.push(("package", package(401), '"v1"'), ("stall",))
                a = start(build, tmp, how, primary.url, extra=["-download-failover-url=",
                                                               "-download-interval=" + interval], env=env)
                check(a.wait_for("1 config updated"), "%s: the package loads" % how)
                if how == "reload":
                    a.p.send_signal(signal.SIGHUP)
                check(wait_until(lambda: primary.stalled_at is not None, a, 20), "%s: the download stalls" % how)
                rc, took = a.stop()
                text = a.text()
                check(rc == 0, "%s: exit status 0 (%s)" % (how, rc))
                check(took < 1.5, "%s: stopped in %.2f s" % (how, took))
                check(text.rstrip().endswith("Quarnel Labs Agent stopped"),
                      "%s: nothing after the stopped line: %r" % (how, text[-300:]))
                check(count(a, "Config update failed") == 0, "%s: the abandoned download is no failed update" % how)
            finally:
                primary.stop()


def main():
    build = sys.argv[1]
    shutdown_during_download(build)
    relative_folder(build)
    file_scheme(build)
    https_scheme(build)
    stalled_server(build)
    if failures:
        print("%d check(s) failed" % len(failures))
        sys.exit(1)


if __name__ == "__main__":
    main()
