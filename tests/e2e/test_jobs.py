#!/usr/bin/python3
"""The periodic jobs and diagnostics of the real vorsel-agent binary: the
uploader's statsd report after each upload reaches a loopback UDP socket in
the statsd line format with the "vorsel." prefix (two dots before each
name), once per upload-interval; the diagnostics signal (SIGUSR1) writes the
identity, configuration and tracked-request lines to the log; the
debug-profile option writes a CPU profile of the run, and a profile kind
this build lacks is logged and ignored.

Every address is on 127.0.0.1 or a Unix socket in a temporary directory.

Usage: test_jobs.py BUILD_DIR
"""

import os
import re
import select
import signal
import socket
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_startup import KID, SECRET, Agent, pre_request  # noqa: E402

DIAG_FILE = "/var/tmp/vorsel-agent-diag.pprof"
LINE = re.compile(r"^vorsel\.\.[A-Za-z0-9_.\-]+:-?\d+(\.\d{6})?\|(g|c|ms)$")

failures = []


def check(cond, what):
    print(("ok   " if cond else "FAIL ") + what)
    if not cond:
        failures.append(what)


def packets(sock, seconds):
    """(arrival time, datagram) for every datagram within the next `seconds`."""
    out = []
    end = time.time() + seconds
    while True:
        left = end - time.time()
        if left <= 0:
            return out
        r, _, _ = select.select([sock], [], [], left)
        if r:
            out.append((time.time(), sock.recv(65536).decode()))


def statsd_report(build):
    rx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    rx.bind(("127.0.0.1", 0))
    with tempfile.TemporaryDirectory() as tmp:
        addr = "unix:" + tmp + "/agent.sock"
        # No downloads (the first rules update reads an empty local folder),
        # uploads thrown away: the uploader still reports after each one.
        conf = 'feature-flags = ["statsd-host-metrics"]\n'
        a = Agent(build, tmp, ["-debug-standalone=2", "-accesskeyid=" + KID, "-secretaccesskey=" + SECRET,
                               "-download-url=file://" + tmp + "/rules", "-upload-url=", "-upload-interval=1s",
                               "-statsd-address=127.0.0.1:%d" % rx.getsockname()[1], "-rpc-address=" + addr],
                  conf=conf)
        try:
            check(a.wait_for('Started RPC listener on "%s"' % addr), "the agent is up")
            pre_request(addr, "/a?x=/../etc/passwd")
            got = packets(rx, 3.6)
        finally:
            rc, _ = a.stop()
        check(rc == 0, "stopped (%s)" % rc)
    rx.close()

    # One report a second: the first comes one interval after the start.
    check(2 <= len(got) <= 5, "one report per upload-interval: %d in 3.6 s" % len(got))
    gaps = [b[0] - a[0] for a, b in zip(got, got[1:])]
    check(all(0.3 < g < 2.5 for g in gaps), "reports a second apart: %r" % ["%.2f" % g for g in gaps])
    if not got:
        return
    lines = got[-1][1].split("\n")
    bad = [l for l in lines if not LINE.match(l)]
    check(not bad, "every line in the statsd form: %r" % bad[:3])
    names = [l.split(":", 1)[0][len("vorsel.."):] for l in lines]
    want = ["agent.host.cpu_pct", "agent.host.cpu_num", "agent.host.cpu_speed", "agent.host.mem_tot",
            "agent.host.mem_free", "agent.host.mem_avail", "agent.host.mem_used", "agent.host.load_1",
            "agent.host.load_5", "agent.host.load_15", "agent.cpu_pct", "agent.mem_used", "agent.max_procs",
            "agent.decision_50pct", "agent.decision_95pct", "agent.decision_99pct", "agent.req_inspected"]
    check(names[:len(want)] == want, "host, agent and decision lines in order: %r" % names[:len(want)])
    check("agent.rpc.latency_50pct" not in names, "no RPC latency lines without their feature")
    check(lines[len(want) - 1].endswith("|c"), "agent.req_inspected is a counter")
    check(names[-1] == "agent.statsd_processing" and lines[-1].endswith("|ms"), "the timing line closes the report")
    check(all(len(p[1]) <= 1432 for p in got), "no packet above 1432 bytes")
    first = dict(l.rsplit("|", 1)[0].split(":", 1) for l in got[0][1].split("\n") if LINE.match(l))
    check(int(first.get("vorsel..agent.host.mem_tot", "0")) > 0, "the host's memory is read")


def diagnostics(build):
    with tempfile.TemporaryDirectory() as tmp:
        addr = "unix:" + tmp + "/agent.sock"
        a = Agent(build, tmp, ["-debug-standalone=3", "-rpc-address=" + addr, "-secretaccesskey=hidden-secret-1"])
        try:
            check(a.wait_for('Started RPC listener on "%s"' % addr), "the agent is up")
            a.p.send_signal(signal.SIGUSR1)
            check(a.wait_for("Tracked Contexts: 0"), "the tracked-request count is logged")
            done = "Profiling disabled." if not os.path.exists(DIAG_FILE) else "Profiling for 1m30s."
            check(a.wait_for(done), "then the profile line %r" % done)
            text = a.text()
            lines = [l.split(" ", 2)[2] for l in text.splitlines() if l.count(" ") >= 2]
            ident = [l for l in lines if l.startswith("Quarnel Labs Agent ") and " running as user " in l]
            check(len(ident) == 1 and ident[0].endswith(" with PID %d" % a.p.pid), "identity line: %r" % ident)
            i = lines.index(ident[0]) if ident else 0
            check(lines[i + 1:i + 2] == ["Current configuration:"], "the running configuration follows")
            check("hidden-secret-1" not in text, "the secret key is not in the dump")
            check("Received diagnostics signal. Running diagnostics" in text, "the signal line")
        finally:
            rc, _ = a.stop()
        check(rc == 0, "stopped after the diagnostics (%s)" % rc)


def debug_profile(build):
    with tempfile.TemporaryDirectory() as tmp:
        addr = "unix:" + tmp + "/agent.sock"
        a = Agent(build, tmp, ["-debug-standalone=3", "-rpc-address=" + addr, "-debug-profile=cpu," + tmp])
        try:
            path = os.path.join(tmp, "cpu.pprof")
            check(a.wait_for("profile: cpu profiling enabled, " + path), "the cpu profile is announced")
            for _ in range(20):
                pre_request(addr, "/p?q=1")
        finally:
            rc, _ = a.stop()
        check(rc == 0, "stopped (%s)" % rc)
        check("profile: cpu profiling disabled, " + path in a.text(), "and completed at the end")
        check(os.path.exists(path) and os.path.getsize(path) > 0, "the profile file holds the profile")
        check(oct(os.stat(path).st_mode & 0o777) == "0o600", "created with mode 0600")

    with tempfile.TemporaryDirectory() as tmp:
        addr = "unix:" + tmp + "/agent.sock"
        a = Agent(build, tmp, ["-debug-standalone=3", "-rpc-address=" + addr, "-debug-profile=mem," + tmp])
        try:
            check(a.wait_for("profile: mem profiling is not available in this build; ignored"),
                  "a kind this build lacks is logged")
            check(a.wait_for('Started RPC listener on "%s"' % addr), "and the agent runs")
        finally:
            rc, _ = a.stop()
        check(rc == 0 and sorted(os.listdir(tmp)) == ["agent.conf", "stderr.txt"],
              "nothing written for it (%s, %r)" % (rc, os.listdir(tmp)))


def main():
    build = sys.argv[1]
    statsd_report(build)
    diagnostics(build)
    debug_profile(build)
    if failures:
        print("%d check(s) failed" % len(failures))
        sys.exit(1)


if __name__ == "__main__":
    main()
