#!/usr/bin/python3
"""The upload batch as the collector reads it: a batch made by the scoreboard
(upload_batch_tool) is decompressed with python-snappy and decoded with
msgpack, independently of our own codec, and checked key by key.

Usage: test_upload_batch.py BUILD_DIR
"""

import json
import os
import struct
import subprocess
import sys
import tempfile

import msgpack
import snappy

failures = []


def check(cond, what):
    if cond:
        print("ok   " + what)
    else:
        print("FAIL " + what)
        failures.append(what)


def ext_hook(code, data):
    return ("ext", code, data)


def instant(v):
    """An (seconds, nanoseconds) pair from the time extension, or None."""
    if not (isinstance(v, tuple) and v[0] == "ext" and v[1] == 5 and len(v[2]) == 12):
        return None
    return struct.unpack(">qi", v[2])


def no_bin(v, path="batch"):
    if isinstance(v, bytes):
        failures.append("bin value at " + path)
        print("FAIL bin value at " + path)
    elif isinstance(v, dict):
        for k, x in v.items():
            if not isinstance(k, str):
                failures.append("non-text key at " + path)
            no_bin(x, path + "." + str(k))
    elif isinstance(v, list):
        for i, x in enumerate(v):
            no_bin(x, "%s[%d]" % (path, i))


META_KEYS = [
    "ServerHostname", "ServerOS", "ServerNumCPU", "AgentEnabled", "ServerArch", "ServerCPUPercent", "HostName",
    "HostUptime", "HostOS", "HostPlatform", "HostPlatformFamily", "HostPlatformVersion", "HostVirtSystem",
    "HostVirtRole", "HostInstanceType", "AgentAddress", "AgentVersion", "AgentBuildID", "AgentArgs",
    "AgentTimezone", "AgentCGroupName", "AgentTimezoneOffset", "AgentMaxProcs", "AgentPID", "HostCPUMhz",
    "AgentCPUPercent", "ModuleType", "ModuleVersion", "ModuleServer", "ModuleLastInitDate", "ModuleUptimeSeconds",
    "AgentTimestampUTC", "AgentWAFConfigDate", "AgentWAFConfigCounter", "AgentCurrentRequests",
    "AgentNumGoroutines", "ConnectionsTotal", "ConnectionsOpen", "ConnectionsDropped", "ConnReadBytes",
    "ConnWriteBytes", "AgentTotalRequests", "RequestsUpdate", "RequestsPost", "AgentUptimeSeconds",
    "AgentMemAlloc", "AgentNumGC", "AgentTotalGCPauseMilli", "UploadMetadataFailures", "AgentDecisionTimes",
]
SIGNAL_KEYS = [
    "RequestIDStr", "ServerHostname", "Timestamp", "ServerName", "Scheme", "URI", "Path", "UserAgent",
    "RemoteAddr", "RemoteHostname", "RemoteCountryCode", "Method", "Protocol", "TLSProtocol", "TLSCipher",
    "HeadersIn", "WAFResponse", "ResponseCode", "ResponseSize", "ResponseMillis", "HeadersOut",
    "AgentLatencyMillis", "AgentDecisionMillis", "Summation", "SignalList", "AccessKeyID",
]


def main():
    build = sys.argv[1]
    tool = os.path.join(build, "tests", "e2e", "upload_batch_tool")
    with tempfile.TemporaryDirectory() as tmp:
        json_path = os.path.join(tmp, "batch.json")
        p = subprocess.run([tool, json_path], capture_output=True, timeout=60)
        check(p.returncode == 0, "tool runs: " + p.stderr.decode(errors="replace"))
        if p.returncode != 0:
            return
        check(p.stderr.decode().strip() == "signals=2 errors=18 dropped=0", "counts reported")
        with open(json_path, encoding="utf-8") as f:
            dump = json.load(f)

    raw = snappy.uncompress(p.stdout)
    batch = msgpack.unpackb(raw, raw=False, strict_map_key=False, ext_hook=ext_hook)
    no_bin(batch)
    check(list(batch) == ["Meta", "Metrics", "Signals", "Errors"], "batch keys in order")

    meta = batch["Meta"]
    check(list(meta) == META_KEYS, "Meta has its 50 keys in order")
    check(meta["ServerHostname"] == "agent-host" and meta["ServerNumCPU"] == 8 and meta["AgentEnabled"] == 1,
          "Meta values")
    check(meta["ServerCPUPercent"] == 12.5 and meta["HostUptime"] == 1 << 20, "Meta numbers")
    check(meta["AgentTimezoneOffset"] == -7200 and meta["AgentMemAlloc"] == 5000000000, "Meta signed and unsigned")
    check(instant(meta["ModuleLastInitDate"]) == (-62135596800, 0), "zero time before any module init")
    check(instant(meta["AgentWAFConfigDate"]) == (1714564800, 500000000), "rules date as extension 5")
    check(meta["AgentDecisionTimes"] == {"50th": 0.25, "95th": 1.5, "99th": -1.0}, "decision times")

    metrics = batch["Metrics"]
    check(metrics == {"Agent": {"GaugeMap": {"agent.load": 0.75}, "CounterMap": {"agent.rpc.calls": 200}},
                      "Site": {"GaugeMap": {}, "CounterMap": {}}}, "metrics snapshot")

    sigs = batch["Signals"]
    check(len(sigs) == 2, "two request records")
    s = sigs[0]
    check(list(s) == SIGNAL_KEYS, "Signal has its 26 keys in order")
    check(s["URI"] == "/login;jsessionid=redacted" and s["Path"] == "/login;jsessionid=redacted",
          "URI and Path redacted")
    hin = s["HeadersIn"]
    check(all(isinstance(h, list) and len(h) == 2 for h in hin), "header pairs are arrays of two")
    check(hin[0] == ["Host", "shop.example"] and hin[1] == ["Cookie", "redacted"] and
          hin[2] == ["Authorization", "redacted"] and hin[3] == ["Referer", "https://shop.example/cart"] and
          hin[4] == ["X-Long", "L" * 300], "request headers redacted")
    check(s["HeadersOut"] == [["Set-Cookie", "redacted"], ["Location", "/home"]], "response headers redacted")
    check(s["WAFResponse"] == 406 and s["ResponseSize"] == 70000 and s["ResponseMillis"] == -1, "numbers")
    check(s["TLSProtocol"] == "" and s["TLSCipher"] == "", "TLS keys present and empty")
    check(s["Summation"] == {"Attrs": {"ua": "curl"}, "Attacks": ["sqli"]}, "summation")
    check(s["SignalList"] == [
        {"Type": "SQLI", "Location": "PostArgs", "Value": "card=0000 0000 0000 0000", "Detector": "injectscan",
         "Redaction": 2},
        {"Type": "XSS", "Location": "QueryArgs", "Value": "q=<script>", "Detector": "injectscan", "Redaction": 0},
    ], "signals redacted with their kinds")
    check(s["AccessKeyID"] == "site-1", "access key id")
    e = sigs[1]
    check(e["HeadersIn"] == [] and e["HeadersOut"] == [] and e["SignalList"] == [] and
          e["Summation"] == {"Attrs": {}, "Attacks": []} and e["Timestamp"] == -5,
          "empty lists and maps are empty, never nil")

    errs = batch["Errors"]
    check(len(errs) == 18, "eighteen log records")
    check(list(errs[0]) == ["ServerHostname", "LogLevel", "Message", "Timestamp"], "Error keys in order")
    check(errs[0]["ServerHostname"] == "" and errs[0]["LogLevel"] == 2 and errs[0]["Message"] == "Agent started",
          "first log record")
    check(instant(errs[0]["Timestamp"]) == (1714564800, 500000000), "log time in UTC")
    check([x["Message"] for x in errs[1:]] == ["tick %d" % i for i in range(17)], "log records in order")
    check(all(x["LogLevel"] == 1 for x in errs[1:]), "debug level")

    # Forms the collector relies on, seen in the raw bytes.
    check(b"\xabWAFResponse\xd1\x01\x96" in raw, "406 in its int16 form")
    check(b"\xa6Errors\xdc\x00\x12" in raw, "18 records under array16")
    check(b"\xa6X-Long\xda\x01\x2c" in raw, "300-byte text as str16")
    check(b"\xaaHostUptime\xce\x00\x10\x00\x00" in raw, "unsigned in its uint32 form")

    check(list(dump) == ["Meta", "Metrics", "Signals", "Errors"], "debug JSON members")
    check(dump["Meta"]["ModuleLastInitDate"] == "0001-01-01T00:00:00Z", "JSON zero time")
    check(dump["Errors"][0]["Timestamp"] == "2024-05-01T12:00:00.5Z", "JSON time")
    check("ServerHostname" not in dump["Errors"][0], "empty ServerHostname left out of JSON")
    check("TLSProtocol" not in dump["Signals"][0] and "Scheme" in dump["Signals"][0], "JSON leaves out empty TLS")
    check(dump["Signals"][1]["SignalList"] is None and dump["Signals"][1]["HeadersIn"] is None,
          "absent lists are null in JSON")
    check(dump["Signals"][0]["HeadersIn"][1] == ["Cookie", "redacted"], "JSON shows the redacted record")


main()
if failures:
    print("%d failure(s)" % len(failures))
    sys.exit(1)
print("all passed")
