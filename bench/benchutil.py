"""Helpers shared by the side-by-side load scripts of bench/: free loopback
ports, the CPU time of a process tree, and one wrk run read into numbers."""
import os
import re
import socket
import subprocess


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def cpu_seconds(pids):
    """User and system CPU seconds of the processes (those gone count 0)."""
    tick = os.sysconf("SC_CLK_TCK")
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])  # utime, stime
        except FileNotFoundError:
            pass
    return total / tick


def descendants(pid):
    """Every process below pid (children, their children, ...)."""
    out = []
    try:
        kids = subprocess.run(["pgrep", "-P", str(pid)], capture_output=True, text=True).stdout.split()
    except FileNotFoundError:
        return out
    for k in kids:
        out.append(int(k))
        out += descendants(int(k))
    return out


def to_ms(text):
    m = re.match(r"([\d.]+)(us|ms|s)", text)
    if not m:
        return float("nan")
    v = float(m.group(1))
    return {"us": v / 1000, "ms": v, "s": v * 1000}[m.group(2)]


def run_wrk(url, conns, seconds, cpus, threads, headers=()):
    """One wrk run pinned to cpus: req/s, requests, p50 and p99 in ms, and
    its error lines (socket errors, non-2xx/3xx answers) joined."""
    cmd = ["taskset", "-c", cpus, "wrk", f"-t{min(threads, conns)}", f"-c{conns}", f"-d{seconds}s", "--latency"]
    for h in headers:
        cmd += ["-H", h]
    out = subprocess.run(cmd + [url], capture_output=True, text=True, timeout=seconds + 30).stdout
    res = {"rps": 0.0, "requests": 0, "p50": float("nan"), "p99": float("nan"), "errors": ""}
    m = re.search(r"Requests/sec:\s+([\d.]+)", out)
    if m:
        res["rps"] = float(m.group(1))
    m = re.search(r"(\d+) requests in", out)
    if m:
        res["requests"] = int(m.group(1))
    m = re.search(r"^\s+50%\s+(\S+)", out, re.M)
    if m:
        res["p50"] = to_ms(m.group(1))
    m = re.search(r"^\s+99%\s+(\S+)", out, re.M)
    if m:
        res["p99"] = to_ms(m.group(1))
    res["errors"] = "; ".join(re.findall(r"Socket errors:.*|Non-2xx or 3xx responses:.*", out))
    return res
