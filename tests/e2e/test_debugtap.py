#!/usr/bin/python3
"""The debug tap over 127.0.0.1: the request handlers run in test-harness mode
(debugtap_tool), calls are driven through the tool's standard input and the
tap is read over HTTP. Checks the /fetch document's shape, that a fetch
empties the lists, /reset with a form body (and its log line), and 404 for
any other path.

Usage: test_debugtap.py BUILD_DIR
"""

import http.client
import json
import os
import subprocess
import sys
import tempfile

failures = []

KEYS = ["ModuleInits", "PreRequests", "UpdateRequests", "PostRequests",
        "ModuleInitsWAF", "PreRequestsWAF", "UpdateRequestsWAF", "PostRequestsWAF"]


def check(cond, what):
    print(("ok   " if cond else "FAIL ") + what)
    if not cond:
        failures.append(what)


def request(addr, method, path, body=None, headers=None):
    host, port = addr.rsplit(":", 1)
    conn = http.client.HTTPConnection(host, int(port), timeout=10)
    conn.request(method, path, body=body, headers=headers or {})
    resp = conn.getresponse()
    data = resp.read()
    conn.close()
    return resp.status, data


def main():
    build = sys.argv[1]
    tool = os.path.join(build, "tests", "e2e", "debugtap_tool")
    with tempfile.TemporaryFile() as errlog:
        p = subprocess.Popen([tool], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=errlog,
                             text=True, bufsize=1)
        try:
            first = p.stdout.readline().split()
            check(first[:1] == ["LISTEN"] and first[1].startswith("127.0.0.1:"), "tap listens on 127.0.0.1")
            addr = first[1]

            def call(line):
                p.stdin.write(line + "\n")
                p.stdin.flush()
                return p.stdout.readline().split()

            r = call("pre x-vq-prerequest-add-signal=sqli,QueryArgs,a=<1>,det|x-vq-prerequest-respond=406|Host=h")
            check(r[0] == "reply" and r[1] == "406" and len(r[2]) == 24, "pre with a signal: 406 and tracked")
            rid = r[2]
            check(call("update %s 201" % rid) == ["reply", "0", "-"], "update finds the tracked request")
            check(call("pre Host=h") == ["reply", "200", "-"], "pre without control headers: 200, untracked")

            status, body = request(addr, "GET", "/fetch")
            check(status == 200, "/fetch answers 200")
            text = body.decode()
            check(text.startswith('{\n    "ModuleInits": null,\n    "PreRequests": [\n'), "indented by four blanks")
            check("\\u003c1\\u003e" in text, "< and > escaped")
            doc = json.loads(text)
            check(list(doc.keys()) == KEYS, "the eight lists in order")
            check(len(doc["PreRequests"]) == 2 and len(doc["PreRequestsWAF"]) == 2, "two pre-phase entries")
            check(doc["UpdateRequests"][0]["RequestID"] == rid and doc["UpdateRequests"][0]["ResponseCode"] == 201,
                  "the update record")
            pre_waf, upd_waf = doc["PreRequestsWAF"][0], doc["UpdateRequestsWAF"][0]
            check(pre_waf["RequestIDStr"] == rid and pre_waf["WAFResponse"] == 200 and pre_waf["ResponseCode"] == 201,
                  "the tracked record shows its state after the update in the pre-phase entry")
            check(upd_waf == pre_waf, "both entries of the tracked record agree")
            check(pre_waf["Signals"] == [{"Type": "sqli", "Location": "QueryArgs", "Value": "a=<1>",
                                          "Detector": "det", "Redaction": 0}], "signal object")
            check("Config" not in pre_waf and "AccessKeyID" not in pre_waf, "left-out fields")
            check(doc["ModuleInits"] is None and doc["PostRequests"] is None, "empty lists are null")
            first_pre = doc["PreRequests"][0]
            check(first_pre["WAFResponse"] == -1 and "TLSProtocol" not in first_pre and "HeadersOut" not in first_pre,
                  "module record with the -1 markers and empty fields left out")

            status, body = request(addr, "POST", "/fetch")
            check(status == 200 and all(v is None for v in json.loads(body).values()),
                  "a second fetch: every list null")

            call("pre Host=h")
            status, body = request(addr, "POST", "/reset", body="msg=hello+tap",
                                   headers={"Content-Type": "application/x-www-form-urlencoded"})
            check(status == 200 and body == b"OK", "/reset answers OK")
            status, body = request(addr, "GET", "/fetch")
            check(json.loads(body)["PreRequests"] is None, "/reset emptied the lists")
            status, _ = request(addr, "GET", "/reset?msg=line%0Aforged")
            check(status == 200, "/reset with the message in the query")

            for path in ["/", "/fetchx", "/fetch/", "/other"]:
                status, _ = request(addr, "GET", path)
                check(status == 404, "404 for %s" % path)
        finally:
            p.stdin.close()
            p.wait(timeout=10)
        errlog.seek(0)
        log = errlog.read().decode(errors="replace")
        check(" TEST: hello tap\n" in log, "TEST line of the form body")
        check(" TEST: line\\nforged\n" in log, "control characters of msg escaped")
        check(p.returncode == 0, "tool ended cleanly")
    if failures:
        print("%d failures" % len(failures))
        sys.exit(1)


if __name__ == "__main__":
    main()
