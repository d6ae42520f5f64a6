#!/usr/bin/python3
"""Sends one PreRequest call to a running vorsel-agent over RPC version 0 and
prints the reply: the response code, the request identifier (when the agent
wants to hear about the response) and the headers it adds, such as
X-Vorsel-Tags with the signals the rules found.

Usage: rpc_request.py ADDRESS [URI] [METHOD]
  ADDRESS  unix:/path/to/socket or host:port (as rpc-address)
  URI      the request's URI (default "/")

Needs python3-msgpack.
"""

import socket
import sys

import msgpack


def call(address, record, method="RPC.PreRequest", timeout=5):
    if address.startswith("unix:"):
        s = socket.socket(socket.AF_UNIX)
        target = address[len("unix:"):]
    else:
        host, _, port = address.rpartition(":")
        s = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET)
        target = (host.strip("[]"), int(port))
    s.settimeout(timeout)
    s.connect(target)
    try:
        s.sendall(msgpack.packb([0, 1, method, [record]]))
        u = msgpack.Unpacker(raw=False)
        while True:
            data = s.recv(65536)
            if not data:
                raise EOFError("connection closed before the reply")
            u.feed(data)
            for reply in u:
                return reply
    finally:
        s.close()


def main():
    if len(sys.argv) < 2:
        print(__doc__.strip())
        sys.exit(2)
    uri = sys.argv[2] if len(sys.argv) > 2 else "/"
    method = sys.argv[3] if len(sys.argv) > 3 else "GET"
    record = {"Method": method, "URI": uri, "Scheme": "http", "Protocol": "HTTP/1.1", "RemoteAddr": "192.0.2.10",
              "ServerName": "example.test", "HeadersIn": [["Host", "example.test"], ["User-Agent", "curl/8.0"]]}
    _, _, err, result = call(sys.argv[1], record)
    if err:
        print("error:", err)
        sys.exit(1)
    print("WAFResponse:", result.get("WAFResponse"))
    if result.get("RequestID"):
        print("RequestID:  ", result["RequestID"])
    for name, value in result.get("RequestHeaders") or []:
        print("%s: %s" % (name, value))


if __name__ == "__main__":
    main()
