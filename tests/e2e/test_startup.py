#!/usr/bin/python3
"""Start-up, signals and shutdown of the real vorsel-agent binary: the
standalone modes start and stop on SIGTERM and SIGINT with status 0; SIGHUP
re-opens a moved log file and reloads a changed configuration file, while a
bad file is kept out with its error line, and so is a download-interval that
is not above 0 (which ends a start); a misspelt key of the file is warned
about; with log-out every line of a run, the first ones too, is in the file;
in proxy mode a start whose every listener finds its port taken ends with
status 1, one with a listener left goes on; SIGTERM ends with a final upload
that reaches a loopback HTTPS collector; a rules package whose init script
sets agent options ("AgentConfig") reloads them, so that a server-sent
reverse proxy is enabled and the RPC service disabled.

Every address is on 127.0.0.1 or a Unix socket in a temporary directory; the
cloud-metadata probes are pointed at a closed loopback port.

Usage: test_startup.py BUILD_DIR
"""

import os
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import time

import msgpack
import snappy

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_upload import Collector, b64, make_pki, unb64  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts"))
from rpc_request import call  # noqa: E402

KID = "5f0c1e2a-7b3d-4c8e-9a6f-0123456789ab"
SECRET = b64(bytes(range(32)))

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
    """The agent with its log in a file (log-out) or on standard error."""

    def __init__(self, build, tmp, args, conf="", env=None, log=None, cwd=None):
        self.conf = os.path.join(tmp, "agent.conf")
        with open(self.conf, "w") as f:
            f.write(conf)
        self.errfile = os.path.join(tmp, "stderr.txt")
        self.log = log or self.errfile
        e = {k: v for k, v in os.environ.items() if not k.startswith("VORSEL_") and "proxy" not in k.lower()}
        e["VORSEL_CONFIG"] = self.conf
        e["VORSEL_CLOUD_METADATA_URL"] = "http://127.0.0.1:%d" % free_port()
        e.update(env or {})
        self.err = open(self.errfile, "wb")
        self.p = subprocess.Popen([os.path.join(os.path.abspath(build), "vorsel-agent")] + args, env=e, stdout=subprocess.DEVNULL,
                                  stderr=self.err, cwd=cwd)

    def text(self, path=None):
        try:
            with open(path or self.log, "rb") as f:
                return f.read().decode("utf-8", "replace")
        except FileNotFoundError:
            return ""

    def wait_for(self, line, timeout=20, path=None, poke=None):
        """True once a log line ends with `line`; poke() runs every 0.2 s meanwhile."""
        end = time.time() + timeout
        while time.time() < end:
            if any(l.endswith(line) for l in self.text(path).splitlines()):
                return True
            if self.p.poll() is not None:
                return False
            if poke:
                poke()
            time.sleep(0.2)
        return False

    def exited(self, timeout=20):
        """The exit status of an agent that ends by itself (None when it did not)."""
        try:
            rc = self.p.wait(timeout)
        except subprocess.TimeoutExpired:
            self.p.kill()
            self.p.wait()
            rc = None
        self.err.close()
        return rc

    def stop(self, sig=signal.SIGTERM, timeout=20):
        t0 = time.time()
        self.p.send_signal(sig)
        try:
            rc = self.p.wait(timeout)
        except subprocess.TimeoutExpired:
            self.p.kill()
            rc = self.p.wait()
        self.err.close()
        return rc, time.time() - t0


def pre_request(address, uri):
    _, _, err, result = call(address, {"Method": "GET", "URI": uri, "RemoteAddr": "192.0.2.10",
                                       "HeadersIn": [["Host", "example.test"]]})
    if err:
        return err
    tags = [v for n, v in result.get("RequestHeaders") or [] if n == "X-Vorsel-Tags"]
    return result.get("WAFResponse"), tags


def standalone_modes(build):
    for mode, sig, said, tags in ((3, signal.SIGTERM, "Received termination signal. Shutting down", ["TRAVERSAL"]),
                                  (7, signal.SIGINT, "Received interruption signal. Shutting down", [])):
        with tempfile.TemporaryDirectory() as tmp:
            addr = "unix:" + tmp + "/agent.sock"
            a = Agent(build, tmp, ["-debug-standalone=%d" % mode, "-rpc-address=" + addr])
            check(a.wait_for('Started RPC listener on "%s"' % addr), "mode %d: the rpc service listens" % mode)
            got = pre_request(addr, "/a/../windows/x")
            check(got == (200, tags), "mode %d: answered %r" % (mode, got))
            rc, took = a.stop(sig)
            text = a.text()
            check(rc == 0, "mode %d: exit status 0 (got %s)" % (mode, rc))
            check(took < 1.5, "mode %d: stopped in %.2f s" % (mode, took))
            check(said in text and text.rstrip().endswith("Quarnel Labs Agent stopped"),
                  "mode %d: stop lines: %r" % (mode, text[-300:]))
            check("WAF engine enabled" not in text and "configured access keys:" not in text,
                  "mode %d: the built-in engine needs no keys" % mode)
            check("Unable to create RPC server" not in text, "mode %d: an rpc service" % mode)

    # A print-and-exit mode opens no log file.
    with tempfile.TemporaryDirectory() as tmp:
        log = os.path.join(tmp, "agent.log")
        p = subprocess.run([os.path.join(build, "vorsel-agent"), "-version", "-log-out=" + log],
                           env={"VORSEL_CONFIG": os.path.join(tmp, "none.conf")}, capture_output=True, timeout=60)
        check(p.returncode == 0 and p.stdout.decode().count("\n") == 1 and not os.path.exists(log),
              "-version prints one line and opens no log file")

    # No rpc-address: said once, and the agent runs without it.
    with tempfile.TemporaryDirectory() as tmp:
        a = Agent(build, tmp, ["-debug-standalone=3", "-rpc-address="])
        check(a.wait_for("Unable to create RPC server: rpc-address is empty"), "empty rpc-address is reported")
        rc, _ = a.stop()
        check(rc == 0 and "Starting RPC server" not in a.text(), "no rpc service without an address")


def http_status(port):
    end = time.time() + 10
    while True:
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=5)
            break
        except OSError:
            if time.time() > end:
                return ""
            time.sleep(0.1)
    s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    data = b""
    while True:
        b = s.recv(4096)
        if not b:
            break
        data += b
    s.close()
    return data.split(b"\r\n", 1)[0].decode()


def reloads(build):
    with tempfile.TemporaryDirectory() as tmp:
        log = os.path.join(tmp, "agent.log")
        p1, p2 = free_port(), free_port()
        base = 'log-out = "%s"\nrpc-address = "unix:%s/agent.sock"\n' % (log, tmp)
        a = Agent(build, tmp, ["-debug-standalone=3"], conf=base + 'debug-listener = "127.0.0.1:%d"\n' % p1, log=log)
        try:
            check(a.wait_for('Started RPC listener on "unix:%s/agent.sock"' % tmp), "started with its log in a file")
            check(stat.S_IMODE(os.stat(log).st_mode) == 0o640, "log file mode 0640")
            check(http_status(p1).startswith("HTTP/1.1 500"), "the debug listener answers 500")

            # The log was moved away and the file changed: SIGHUP writes a new log with the new values.
            os.rename(log, log + ".1")
            with open(a.conf, "w") as f:
                f.write(base + 'debug-listener = "127.0.0.1:%d"\n' % p2)
            want = "Non-reloadable config change on debug-listener: 127.0.0.1:%d -> 127.0.0.1:%d" % (p1, p2)
            check(a.wait_for(want, poke=lambda: a.p.send_signal(signal.SIGHUP)), "reload read the changed file")
            check("Received reload signal. Reopening loggers and reloading config" in a.text(log + ".1"),
                  "the reload line went to the old file")
            check("WARN Some local configuration changes are not reloadable and will require a restart." in a.text(),
                  "restart warning in the new file")

            # A file that does not load is kept out; the agent goes on.
            with open(a.conf, "w") as f:
                f.write(base + 'max-procs = "many"\n')
            check(a.wait_for("Continuing to reload with current configuration",
                             poke=lambda: a.p.send_signal(signal.SIGHUP)), "bad file: the agent goes on")
            errs = [l for l in a.text().splitlines() if "ERROR reloading configuration: " in l]
            check(len(errs) >= 1 and "max-procs" in errs[0], "the error names the bad option: %r" % errs[:1])
            check(a.p.poll() is None, "still running after a bad reload")
        finally:
            rc, took = a.stop()
        check(rc == 0 and took < 1.5, "stopped after the reloads (%s, %.2f s)" % (rc, took))


def final_upload(build):
    with tempfile.TemporaryDirectory() as tmp:
        pki = make_pki(tmp)
        col = Collector(pki["trusted-cert.pem"], pki["trusted-key.pem"])
        rules = os.path.join(tmp, "rules")
        os.mkdir(rules)
        try:
            a = Agent(build, tmp, ["-debug-standalone=2", "-accesskeyid=" + KID, "-secretaccesskey", SECRET,
                                   "-upload-url=" + col.url + "/0/push", "-download-url=" + rules,
                                   "-rpc-address=unix:" + tmp + "/agent.sock"],
                      env={"SSL_CERT_FILE": pki["trusted-ca.pem"]})
            end = time.time() + 20
            while not col.requests and time.time() < end and a.p.poll() is None:
                time.sleep(0.1)
            check(len(col.requests) == 1, "the initial upload arrived")
            rc, took = a.stop()
            check(rc == 0, "exit status 0 after the final upload")
            check(took < 1.5, "stopped with the final upload in %.2f s" % took)
            check(len(col.requests) == 2, "the final upload arrived (%d requests)" % len(col.requests))
            first = decode(col.requests[0][3])
            last = decode(col.requests[-1][3])
            texts = [e.get("Message") for e in last["Errors"]]
            check("Quarnel Labs Agent stopped" in texts, "the final batch says the agent stopped: %r" % texts)
            first_texts = [e.get("Message") for e in first["Errors"]]
            check(any(t.startswith("Quarnel Labs Agent ") and " starting as user " in t for t in first_texts),
                  "the first record is the start-up line: %r" % first_texts[:1])
            args = first["Meta"].get("AgentArgs", "")
            check(SECRET not in args and KID not in args and "-secretaccesskey=redacted" in args
                  and "-accesskeyid=redacted" in args, "masked arguments in the metadata: %r" % args)
            check("Config update failed try 1: " in a.text(), "the first rules update ran (and found nothing)")
        finally:
            col.stop()


def download_args(tmp):
    """Rules polled from an empty folder, uploads off."""
    rules = os.path.join(tmp, "rules")
    os.makedirs(rules, exist_ok=True)
    return ["-debug-standalone=1", "-accesskeyid=" + KID, "-secretaccesskey=" + SECRET, "-download-url=" + rules,
            "-rpc-address=unix:" + tmp + "/agent.sock"]


def interval_refused(build):
    want = "-download-interval must be above 0s, got %s"
    for value, shown in (("0s", "0s"), ("-1m", "-1m0s")):
        with tempfile.TemporaryDirectory() as tmp:
            a = Agent(build, tmp, download_args(tmp) + ["-download-interval=" + value])
            rc = a.exited()
            text = a.text()
            check(rc == 1 and text.rstrip().endswith(want % shown), "download-interval %s ends the start: %s %r"
                  % (value, rc, text[-200:]))
            check("non-positive interval" not in text, "download-interval %s: no downloader starts" % value)

    # On a reload the same value is logged and the running configuration kept.
    with tempfile.TemporaryDirectory() as tmp:
        a = Agent(build, tmp, download_args(tmp), conf='download-interval = "1h"\n')
        try:
            check(a.wait_for("configured access keys:"), "started with downloads on")
            with open(a.conf, "w") as f:
                f.write("download-interval = 0\n")
            check(a.wait_for("Continuing to reload with current configuration",
                             poke=lambda: a.p.send_signal(signal.SIGHUP)), "a bad interval on SIGHUP is refused")
            check("ERROR reloading configuration: " + want % "0s" in a.text(), "the reload names the interval")
            check(a.p.poll() is None, "still running after the refused reload")
        finally:
            rc, _ = a.stop()
        text = a.text()
        check(rc == 0 and "non-positive interval" not in text, "stopped, the downloader never failed (%s)" % rc)


def misspelt_keys(build):
    with tempfile.TemporaryDirectory() as tmp:
        a = Agent(build, tmp, ["-debug-standalone=3", "-rpc-address=unix:" + tmp + "/agent.sock"],
                  conf='server-hostnme = "x"\nmaxprocs = 2\nserver-hostname = "e2e"\n')
        try:
            check(a.wait_for("Started RPC listener on \"unix:%s/agent.sock\"" % tmp), "a file with typos still starts")
        finally:
            rc, _ = a.stop()
        lines = [l.split(" ", 2)[2] for l in a.text().splitlines() if "[WARN] Ignoring unknown option" in l]
        check(lines == ['[WARN] Ignoring unknown option "maxprocs" in configuration file ' + a.conf,
                        '[WARN] Ignoring unknown option "server-hostnme" in configuration file ' + a.conf],
              "one warning per unknown key: %r" % lines)
        check(rc == 0, "stopped (%s)" % rc)


def early_lines_in_the_log_file(build):
    with tempfile.TemporaryDirectory() as tmp:
        log = os.path.join(tmp, "agent.log")
        a = Agent(build, tmp, ["-debug-standalone=3", "-rpc-address=unix:" + tmp + "/agent.sock", "-log-out=" + log],
                  log=log)
        try:
            check(a.wait_for("Started RPC listener on \"unix:%s/agent.sock\"" % tmp), "started with a log file")
        finally:
            rc, _ = a.stop()
        lines = [l.split(" ", 2)[2] for l in a.text().splitlines()]
        check(lines[:1] == ['Reading configuration file "%s"' % a.conf], "the file's first line: %r" % lines[:2])
        for want in ("Using standalone mode - no uploads", "Using standalone mode - no downloads, using canned rules"):
            check(want in lines[:4], "%r is in the file: %r" % (want, lines[:4]))
        check(a.text(a.errfile) == "", "nothing on standard error: %r" % a.text(a.errfile)[:300])
        check(rc == 0 and lines[-1] == "Quarnel Labs Agent stopped", "and the run's last line (%s)" % rc)


def taken_port(build):
    """Proxy mode: every listener on a taken port ends the start; one that listens keeps the agent up."""
    busy = socket.socket()
    busy.bind(("127.0.0.1", 0))
    busy.listen(1)
    port = busy.getsockname()[1]
    try:
        with tempfile.TemporaryDirectory() as tmp:
            proxy = ["-debug-standalone=3", "-rpc-address=unix:" + tmp + "/agent.sock", "-reverse-proxy",
                     "-reverse-proxy-listener=127.0.0.1:%d" % port, "-reverse-proxy-upstream=127.0.0.1:%d" % free_port()]
            a = Agent(build, tmp, proxy)
            rc = a.exited()
            text = a.text()
            check(rc == 1, "no listener: exit status 1 (%s)" % rc)
            warned = text.find("WARN reverse proxy http://127.0.0.1:%d: " % port)
            check(warned >= 0, "the taken port is named")
            check(text.find("Unable to start reverse proxy: no listener could listen") > warned,
                  "then the start fails: %r" % text[-300:])

            pki = make_pki(tmp)
            tls_port = free_port()
            b = Agent(build, tmp, proxy + ["-reverse-proxy-tls", "-reverse-proxy-tls-listener=127.0.0.1:%d" % tls_port,
                                           "-reverse-proxy-tls-upstream=127.0.0.1:%d" % free_port(),
                                           "-reverse-proxy-tls-cert=" + pki["trusted-cert.pem"],
                                           "-reverse-proxy-tls-key=" + pki["trusted-key.pem"]])
            try:
                up, failed = "Reverse Proxy services started in ", "WARN reverse proxy http://127.0.0.1:%d: " % port
                end = time.time() + 20
                while not (up in b.text() and failed in b.text()) and time.time() < end and b.p.poll() is None:
                    time.sleep(0.1)
                check(up in b.text(), "one listener of two: up")
                check(failed in b.text(), "the other's failure is logged")
            finally:
                rc, _ = b.stop()
            check(rc == 0, "stopped (%s)" % rc)
    finally:
        busy.close()


def decode(body):
    return msgpack.unpackb(snappy.uncompress(unb64(body.decode().split(".")[1])), raw=False, strict_map_key=False)


def rules_dir(build, tmp, record):
    """A file-scheme rules directory in tmp holding one package of record (the
    rule texts) for KID; its path is the download-url."""
    tool = os.path.join(build, "tests", "e2e", "rules_package_tool")
    packed = msgpack.packb(record, use_bin_type=True)
    p = subprocess.run([tool, "pack", KID, SECRET, KID, "1"], input=packed, capture_output=True, timeout=60)
    if p.returncode != 0:
        raise RuntimeError("package not made: " + p.stderr.decode().strip())
    rules = os.path.join(tmp, "rules")
    os.makedirs(os.path.join(rules, "1"))
    with open(os.path.join(rules, "1", KID + ".conf"), "wb") as f:
        f.write(p.stdout)
    return rules


def agent_config_from_rules(build):
    with tempfile.TemporaryDirectory() as tmp:
        proxy_port, upstream_port = free_port(), free_port()
        init = ('{{ $.AgentConfig.Set "reverse-proxy" true }}'
                '{{ $.AgentConfig.Set "reverse-proxy-listener" "127.0.0.1:%d" }}'
                '{{ $.AgentConfig.Set "reverse-proxy-upstream" "127.0.0.1:%d" }}' % (proxy_port, upstream_port))
        rules = rules_dir(build, tmp, {"Config": {}, "InitRules": init, "ExecRules": "{{ $.SetResponse 200 }}",
                                       "PostRules": ""})
        a = Agent(build, tmp, ["-debug-standalone=1", "-accesskeyid=" + KID, "-secretaccesskey=" + SECRET,
                               "-download-url=" + rules, "-rpc-address=unix:" + tmp + "/agent.sock"])
        try:
            check(a.wait_for("1 config updated"), "the package loaded")
            check(a.wait_for("Enabling service revproxy"), "the server-sent proxy is enabled")
            check(a.wait_for("Disabling service rpc"), "and the rpc service disabled")
            ok = False
            end = time.time() + 10
            while not ok and time.time() < end:
                try:
                    socket.create_connection(("127.0.0.1", proxy_port), timeout=1).close()
                    ok = True
                except OSError:
                    time.sleep(0.2)
            check(ok, "the reverse proxy listens on 127.0.0.1:%d" % proxy_port)
        finally:
            rc, _ = a.stop()
        check(rc == 0, "stopped (%s)" % rc)
        if os.environ.get("STARTUP_E2E_VERBOSE"):
            print(a.text())


def main():
    build = sys.argv[1]
    standalone_modes(build)
    reloads(build)
    final_upload(build)
    agent_config_from_rules(build)
    interval_refused(build)
    misspelt_keys(build)
    early_lines_in_the_log_file(build)
    taken_port(build)
    if failures:
        print("%d check(s) failed" % len(failures))
        sys.exit(1)


if __name__ == "__main__":
    main()
