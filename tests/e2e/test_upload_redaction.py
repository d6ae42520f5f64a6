#!/usr/bin/python3
"""Redaction end to end: the real vorsel-agent with a rules package whose
post-request rules add one signal per form field, a module that sends a
Latin-1 form over RPC (PostRequest), and the batches that reach a loopback
HTTPS collector (a test CA through SSL_CERT_FILE). The card and
social-security numbers of the form follow bytes of 0x80 and above (a pound
sign, a no-break space, UTF-8 text, a lone continuation byte); none of their
digits may be in the received batch bytes, while the near misses of the same
form arrive unchanged. With max-records below 0 nothing is queued and the
module hears the overflow text with the bound as given.

Every address is on 127.0.0.1 or a Unix socket in a temporary directory; the
cloud-metadata probes are pointed at a closed loopback port.

Usage: test_upload_redaction.py BUILD_DIR
"""

import os
import sys
import tempfile
import time
import urllib.parse

import msgpack
import snappy

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_startup import KID, SECRET, Agent, rules_dir  # noqa: E402
from test_upload import Collector, make_pki, unb64  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts"))
from rpc_request import call  # noqa: E402

failures = []


def check(cond, what):
    print(("ok   " if cond else "FAIL ") + what)
    if not cond:
        failures.append(what)


POST_RULES = ('{{ range $p := $.PostArgs }}'
              '{{ $.AddSignal "NOTUTF8" "POST" (printf "%s=%s" (index $p 0) (index $p 1)) "ENCODING" }}'
              '{{ end }}')

# (field, raw value bytes, what the signal value must read after redaction, secret texts that must be gone)
FIELDS = [
    (b"amount", b"\xa34111111111111111", b"amount=\xa30000000000000000", [b"4111111111111111"]),
    (b"ssn", b"\xa0123-45-6789", b"ssn=\xa0000-00-0000", [b"123-45-6789", b"123456789"]),
    (b"amex", b"\xe2\x82\xac 3782 822463 10005", b"amex=\xe2\x82\xac 0000 000000 00000",
     [b"3782 822463 10005", b"378282246310005"]),
    (b"card", b"\x80" b"5500-0000-0000-0004\xff", b"card=\x80" b"0000-0000-0000-0000\xff",
     [b"5500-0000-0000-0004", b"5500000000000004"]),
    (b"note", "日本6011111111111117".encode(), "note=日本0000000000000000".encode(),
     [b"6011111111111117"]),
    # near misses: unchanged
    (b"ref", b"\xa3666-12-3456", b"ref=\xa3666-12-3456", []),
    (b"luhn", b"\xa34111111111111112", b"luhn=\xa34111111111111112", []),
    (b"id", b"\xe9987654320", b"id=\xe9987654320", []),
]


def form_body():
    return b"&".join(f + b"=" + urllib.parse.quote_from_bytes(v).encode() for f, v, _, _ in FIELDS)


def decode(body):
    return snappy.uncompress(unb64(body.decode().split(".")[1]))


def form_request(body):
    return {"Method": "POST", "URI": "/checkout?card=4012888888881881", "Scheme": "https",
            "Protocol": "HTTP/1.1", "RemoteAddr": "192.0.2.10", "ServerName": "shop.test",
            "HeadersIn": [["Host", "shop.test"], ["Content-Type", "application/x-www-form-urlencoded"],
                          ["Content-Length", str(len(body))]],
            "PostBody": body}


def queue_bound(build):
    """max-records below 0: nothing is queued, and UpdateRequest hands the module
    the overflow text with the bound as it was given."""
    with tempfile.TemporaryDirectory() as tmp:
        pki = make_pki(tmp)
        col = Collector(pki["trusted-cert.pem"], pki["trusted-key.pem"])
        try:
            rules = rules_dir(build, tmp, {"Config": {}, "InitRules": "", "ExecRules": POST_RULES, "PostRules": ""})
            sock = "unix:" + tmp + "/agent.sock"
            a = Agent(build, tmp, ["-accesskeyid=" + KID, "-secretaccesskey=" + SECRET, "-download-url=" + rules,
                                   "-upload-url=" + col.url + "/0/push", "-rpc-address=" + sock,
                                   "-max-records=-3"],
                      env={"SSL_CERT_FILE": pki["trusted-ca.pem"]})
            try:
                check(a.wait_for("1 config updated"), "max-records -3: the package loaded")
                _, _, err, pre = call(sock, form_request(b"ssn=%A0123-45-6789"))
                rid = (pre or {}).get("RequestID")
                check(err is None and rid, "max-records -3: the request is tracked (%r, %r)" % (err, pre))
                _, _, err, _ = call(sock, {"RequestID": rid, "ResponseCode": 200, "ResponseMillis": 1,
                                           "HeadersOut": [["Content-Type", "text/html"]]},
                                    method="RPC.UpdateRequest")
                check(err == "Maximum queue length of -3 exceeded, did not store Signal",
                      "max-records -3: UpdateRequest's error %r" % err)
            finally:
                rc, _ = a.stop()
            check(rc == 0, "max-records -3: stopped (%s)" % rc)
            batches = [msgpack.unpackb(decode(r[3]), raw=False, strict_map_key=False) for r in col.requests]
            check(len(batches) >= 1 and all(b["Signals"] == [] and b["Errors"] == [] for b in batches),
                  "max-records -3: every batch is empty (%d batches)" % len(batches))
        finally:
            col.stop()


def main():
    build = sys.argv[1]
    queue_bound(build)
    with tempfile.TemporaryDirectory() as tmp:
        pki = make_pki(tmp)
        col = Collector(pki["trusted-cert.pem"], pki["trusted-key.pem"])
        try:
            rules = rules_dir(build, tmp, {"Config": {}, "InitRules": "", "ExecRules": "", "PostRules": POST_RULES})
            sock = "unix:" + tmp + "/agent.sock"
            a = Agent(build, tmp, ["-accesskeyid=" + KID, "-secretaccesskey=" + SECRET, "-download-url=" + rules,
                                   "-upload-url=" + col.url + "/0/push", "-rpc-address=" + sock],
                      env={"SSL_CERT_FILE": pki["trusted-ca.pem"]})
            try:
                check(a.wait_for("1 config updated"), "the package loaded")
                _, _, err, result = call(sock, form_request(form_body()), method="RPC.PostRequest")
                check(err is None and result == 0, "PostRequest answered 0 (%r, %r)" % (err, result))
            finally:
                rc, _ = a.stop()
            check(rc == 0, "stopped (%s)" % rc)
            end = time.time() + 10
            while not col.requests and time.time() < end:
                time.sleep(0.1)
            raws = [decode(r[3]) for r in col.requests]
            check(len(raws) >= 1, "batches arrived (%d)" % len(raws))
            raw = b"".join(raws)
            signals = [s for r in raws for s in msgpack.unpackb(r, raw=True, strict_map_key=False)[b"Signals"]]
            check(len(signals) == 1, "one request record (%d)" % len(signals))
            values = [d[b"Value"] for d in signals[0][b"SignalList"]] if signals else []
            check(values == [want for _, _, want, _ in FIELDS], "signal values as redacted: %r" % values)
            for field, _, want, gone in FIELDS:
                for g in gone:
                    check(g not in raw, "%s: %r is not in the batch bytes" % (field.decode(), g))
                check(want in raw, "%s: %r is in the batch bytes" % (field.decode(), want))
            check(b"4012888888881881" not in raw and b"/checkout" in raw, "the query's card went with the query")
        finally:
            col.stop()

    if failures:
        print("%d check(s) failed" % len(failures))
        sys.exit(1)


if __name__ == "__main__":
    main()
