#!/usr/bin/python3
"""Rules packages, derived keys and the upload envelope against independent
implementations of the same standards: keys derived with cryptography's HKDF
from the shared salts and labels, JWE and JWS made and checked by jwcrypto,
records encoded and decoded by msgpack.

Usage: test_rules_package_interop.py BUILD_DIR
"""

import base64
import json
import os
import subprocess
import sys
import zlib

import msgpack
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from jwcrypto import jwe, jwk, jws

UPLOAD_SALT = "764661f4a137501ea81e4a15c0f661b09e2647c204cb3156a28fef2053ab9d9c"
UPLOAD_LABEL = b"vorsel-agent upload signing key v1 hkdf"
DOWNLOAD_SALT = "720e81bfa38383f5f63c2f91310bb9023f9f6f5e6ab387cb5830439cb53d7458"
DOWNLOAD_LABEL = b"vorsel-agent rules package encryption key v1"

ACCESS_KEY_ID = "5f0c1e2a-7b3d-4c8e-9a6f-0123456789ab"

failures = []


def check(cond, what):
    if cond:
        print("ok   " + what)
    else:
        print("FAIL " + what)
        failures.append(what)


def b64(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def hkdf(secret, salt_hex, label, length):
    return HKDF(algorithm=hashes.SHA256(), length=length, salt=bytes.fromhex(salt_hex), info=label).derive(secret)


def oct_key(raw):
    return jwk.JWK(kty="oct", k=b64(raw))


class Tool:
    def __init__(self, build):
        self.path = os.path.join(build, "tests", "e2e", "rules_package_tool")

    def run(self, *args, stdin=b""):
        p = subprocess.run([self.path, *args], input=stdin, capture_output=True, timeout=60)
        return p.returncode, p.stdout, p.stderr.decode("utf-8", "replace")


def jwe_package(plaintext, key, header):
    token = jwe.JWE(plaintext, protected=json.dumps(header))
    token.add_recipient(key)
    return token.serialize(compact=True).encode()


RECORD = {
    "Config": {
        "mode": "block",
        "limit": 200,
        "negative": -40000,
        "ratio": 0.25,
        "flags": [True, False, None],
        "nested": {"ips": ["10.0.0.0/8", "192.168.1.1"], "n": 2 ** 40},
        "raw": b"\x00\x01\xfe",
    },
    "InitRules": "{{ $x := 1 }}init \u00e9",
    "ExecRules": "{{ if .Request }}exec{{ end }}" * 20,
    "PostRules": "post",
}


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    tool = Tool(sys.argv[1])

    secret = os.urandom(32)
    secret_text = b64(secret)
    upload_key = hkdf(secret, UPLOAD_SALT, UPLOAD_LABEL, 32)
    download_key = hkdf(secret, DOWNLOAD_SALT, DOWNLOAD_LABEL, 16)
    key = oct_key(download_key)

    # Derived keys.
    rc, out, err = tool.run("derive", ACCESS_KEY_ID, secret_text)
    check(rc == 0 and out.decode() == "upload %s\ndownload %s\n" % (upload_key.hex(), download_key.hex()),
          "derived keys equal the independent HKDF (%s)" % err.strip())
    rc, out, err = tool.run("derive", ACCESS_KEY_ID, secret_text + "=")
    check(rc == 1 and err.strip() == "invalid secretaccesskey", "padded secret refused")

    # A package made by jwcrypto opens with Unpack.
    packed = msgpack.packb(RECORD, use_bin_type=True)
    package = jwe_package(zlib.compress(packed, 9), key, {"alg": "dir", "enc": "A128GCM", "kid": ACCESS_KEY_ID})
    rc, out, err = tool.run("unpack", ACCESS_KEY_ID, secret_text, stdin=package)
    check(rc == 0, "jwcrypto package unpacks (%s)" % err.strip())
    if rc == 0:
        check(msgpack.unpackb(out, raw=False) == RECORD, "unpacked record equals the original")
    check("kid=%s" % ACCESS_KEY_ID in err, "key function asked with the package's kid")
    rc, out, err = tool.run("unpack", ACCESS_KEY_ID, secret_text, "--inflated", stdin=package)
    check(rc == 0 and out == packed, "Unpack returns exactly the inflated bytes")

    # A package without kid and with only some keys.
    partial = msgpack.packb({"ExecRules": "e", "Other": [1, 2]}, use_bin_type=True)
    package = jwe_package(zlib.compress(partial), key, {"alg": "dir", "enc": "A128GCM"})
    rc, out, err = tool.run("unpack", ACCESS_KEY_ID, secret_text, stdin=package)
    check(rc == 0 and msgpack.unpackb(out, raw=False) ==
          {"Config": {}, "InitRules": "", "ExecRules": "e", "PostRules": ""} and "kid=\n" in err,
          "partial record, absent kid (%s)" % err.strip())

    # A package made by Pack opens with jwcrypto.
    rc, out, err = tool.run("pack", ACCESS_KEY_ID, secret_text, ACCESS_KEY_ID, "12", stdin=packed)
    check(rc == 0, "Pack succeeds (%s)" % err.strip())
    if rc == 0:
        token = jwe.JWE()
        token.deserialize(out.decode(), key=key)
        header = json.loads(token.objects["protected"])
        check(header == {"alg": "dir", "enc": "A128GCM", "kid": ACCESS_KEY_ID}, "Pack header: %r" % header)
        inflated = zlib.decompress(token.payload)
        check(inflated[:1] == b"\x84" and msgpack.unpackb(inflated, raw=False) == RECORD,
              "jwcrypto opens Pack's package and gives the record")
        check(out.split(b".")[1] == b"", "encrypted key part is empty")
        rc2, out2, _ = tool.run("pack", ACCESS_KEY_ID, secret_text, ACCESS_KEY_ID, "12", stdin=packed)
        check(rc2 == 0 and out2.split(b".")[2] != out.split(b".")[2], "fresh IV for every package")

    # Refusals and failures, each in its step.
    other_key = oct_key(hkdf(os.urandom(32), DOWNLOAD_SALT, DOWNLOAD_LABEL, 16))
    body = zlib.compress(packed)
    bad_checksum = body[:-1] + bytes([body[-1] ^ 1])
    bin_script = msgpack.packb({"InitRules": b"{{ . }}"}, use_bin_type=True)
    cases = [
        ("other site's key", jwe_package(body, other_key, {"alg": "dir", "enc": "A128GCM"}),
         "unable to decrypt rules: message authentication failed"),
        ("key wrapping", jwe_package(body, key, {"alg": "A128KW", "enc": "A128GCM"}),
         'unable to parse encrypted message: unsupported key management algorithm "A128KW"'),
        ("CBC content encryption", jwe_package(body, oct_key(os.urandom(32)), {"alg": "dir", "enc": "A128CBC-HS256"}),
         'unable to parse encrypted message: unsupported content encryption "A128CBC-HS256"'),
        ("zip member", jwe_package(packed, key, {"alg": "dir", "enc": "A128GCM", "zip": "DEF"}),
         'unable to parse encrypted message: compressed content ("zip") is not supported'),
        ("not zlib", jwe_package(packed, key, {"alg": "dir", "enc": "A128GCM"}),
         "unable to create decompressor: invalid zlib header"),
        ("bad checksum", jwe_package(bad_checksum, key, {"alg": "dir", "enc": "A128GCM"}),
         "unable to decompress: incorrect data check"),
        ("script as bin", jwe_package(zlib.compress(bin_script), key, {"alg": "dir", "enc": "A128GCM"}),
         'problem unmarshalling data: msgp: found type "bin" where "str" was expected'),
        ("plain text", b"InitRules: x", "unable to parse encrypted message: compact JWE must have five parts"),
        ("empty file", b"", "unable to parse encrypted message: compact JWE must have five parts"),
    ]
    token = jwe.JWE(body, protected=json.dumps({"alg": "dir", "enc": "A128GCM"}))
    token.add_recipient(key)
    cases.append(("JSON serialization", token.serialize().encode(),
                  "unable to parse encrypted message: compact JWE must have five parts"))
    for name, pkg, message in cases:
        rc, out, err = tool.run("unpack", ACCESS_KEY_ID, secret_text, stdin=pkg)
        check(rc == 1 and out == b"" and err.splitlines()[-1] == message, "%s: %s" % (name, err.strip()))

    # The upload envelope: JWS HS256 both ways.
    header = '{"alg":"HS256","kid":"%s","vorsel-compress":"snappy","vorsel-marshal":"msgp"}' % ACCESS_KEY_ID
    payload = os.urandom(3000)
    rc, out, err = tool.run("jws-sign", upload_key.hex(), header, stdin=payload)
    check(rc == 0, "JWS signs")
    sig = jws.JWS()
    sig.deserialize(out.decode())
    try:
        sig.verify(oct_key(upload_key), alg="HS256")
        check(sig.payload == payload, "jwcrypto verifies our JWS and reads the payload")
        check(out.split(b".")[0] == b64(header.encode()).encode(), "JWS header part is the header text")
    except Exception as e:  # noqa: BLE001
        check(False, "jwcrypto verifies our JWS: %s" % e)
    try:
        bad = jws.JWS()
        bad.deserialize(out.decode())
        bad.verify(oct_key(os.urandom(32)), alg="HS256")
        check(False, "jwcrypto refuses our JWS under another key")
    except Exception:  # noqa: BLE001
        check(True, "jwcrypto refuses our JWS under another key")

    theirs = jws.JWS(payload)
    theirs.add_signature(oct_key(upload_key), protected=json.dumps({"alg": "HS256", "kid": ACCESS_KEY_ID}))
    compact = theirs.serialize(compact=True)
    rc, out, err = tool.run("jws-verify", upload_key.hex(), stdin=compact.encode())
    check(rc == 0 and out == payload, "our verifier accepts jwcrypto's JWS (%s)" % err.strip())
    tampered = compact[:-2] + ("A" if compact[-2] != "A" else "B") + compact[-1]
    rc, out, err = tool.run("jws-verify", upload_key.hex(), stdin=tampered.encode())
    check(rc == 1 and err.strip() == "signature mismatch", "tampered JWS refused (%s)" % err.strip())
    hs512 = jws.JWS(payload)
    hs512.add_signature(oct_key(upload_key), protected=json.dumps({"alg": "HS512"}))
    rc, out, err = tool.run("jws-verify", upload_key.hex(), stdin=hs512.serialize(compact=True).encode())
    check(rc == 1 and err.strip() == 'unsupported signature algorithm "HS512"', "HS512 refused (%s)" % err.strip())

    if failures:
        print("%d check(s) failed" % len(failures))
        return 1
    print("all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
