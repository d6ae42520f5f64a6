// The reverse proxy's upstream side: an HTTP/1.1 client with a keep-alive
// connection pool per upstream, TLS with certificate and host-name checks,
// the outbound proxy of the environment, "Expect: 100-continue", request and
// response bodies streamed both ways, and protocol-switch (WebSocket) tunnels.
//
// An exchange (UpstreamClient::RoundTrip) runs on the calling thread and
// blocks; every wait in it is bounded by one of the time-outs below (the
// dial, the TLS handshake, the wait for "100 Continue", the wait for the
// response's next bytes) or by the client's side ending. Idle pooled
// connections hold no thread: they sit in the pool as descriptors, and are
// closed by one sweeper thread per client once their idle time-out has
// passed. A connection made by an exchange that runs on one of the process's
// loops (Loops::Default(), a server's handler) stays registered on that loop
// for its life: its exchanges there wait without registering anything, the
// connection is preferred by later exchanges on the same loop, and while it
// is idle the loop closes it as soon as the upstream closes it or writes to
// it. Any other idle connection is asked whether it is still open when taken
// (a system call).
//
// The request written upstream:
//  - "METHOD RequestURI HTTP/1.1", then Host, then the request's headers in
//    their map order; header names that are not tokens and values that carry
//    CR, LF or NUL are not sent; Content-Length and Transfer-Encoding are
//    never copied: the framing is the client's own. ContentLength > 0 sends
//    "Content-Length: N" and exactly N body bytes (a body that ends early
//    fails the exchange); -1 sends the body chunked; 0 sends no body (and
//    "Content-Length: 0" for POST, PUT and PATCH). A request target that is
//    empty or carries a blank or control byte is refused.
//  - Through an http proxy, an http upstream gets the absolute-form target
//    ("GET http://host/path HTTP/1.1") on a connection to the proxy; an https
//    upstream gets a CONNECT tunnel first. The proxy URL's user information
//    becomes "Proxy-Authorization: Basic ...". An https proxy is the same
//    after a TLS handshake with the proxy, whose certificate is checked
//    against its name whatever insecureSkipVerify says (an https upstream's
//    TLS then runs inside the proxy's). Through a SOCKS5 proxy (socks5: the
//    name resolved here; socks5h: the name given to the proxy), with user
//    and password from the URL when it has them, the tunnel carries the
//    requests as to the upstream itself. Loopback upstreams are never
//    proxied (http/proxy_env.h); other proxy schemes fail the exchange.
//  - With "Expect: 100-continue" and a body, the body is sent once the
//    upstream answers 100, or after the expect-continue time-out without
//    answer; a final answer that comes first is the response, the body is
//    not sent and the connection is not reused.
//
// The response: informational answers other than 101 are skipped; the status,
// the headers (canonical names) and a body reader that decodes chunked and
// Content-Length framing and ends at the message's end (or at the
// connection's end for a body without framing). The connection goes back to
// the pool when the body was read to its end, both sides allow keep-alive and
// no error happened; a response dropped before its end closes its connection.
//
// Failures are core::Error values of three classes, which UpstreamErrorStatus
// maps to the status the forwarder answers with:
//   ErrorCode::kTimeout  our own time-outs (dial, handshake, response)  -> 504
//   ErrorCode::kNetwork  any other network failure, and an upstream that
//                        closed before its response ended                -> 502
//   anything else        (a refused request, a proxy setting that cannot
//                        be used, the client's body failing)             -> 500
// A request that failed on a reused connection before any byte of the
// response arrived is tried once more on a new connection when it has no
// body (the upstream may have closed an idle connection just then).
//
// Forward is the forwarder's whole hop: the round trip, then the status, the
// headers without hop-by-hop ones (Connection, Keep-Alive,
// Proxy-Authenticate, Proxy-Authorization, Proxy-Connection, Te, Trailer,
// Transfer-Encoding, Upgrade and those named in Connection) and the body
// streamed to the client's ResponseWriter. Content-Length is passed on when
// the upstream gave it; otherwise the server chunks (HTTP/1.1 clients). The
// status is always written explicitly. A failure before the response began is
// answered with its status and the standard status text; one after it began
// ends the client's connection (its response cannot be completed).
// On a 101 answer to an upgrade request the client's connection is taken over
// (ResponseWriter::Hijack), the 101 head with the upstream's headers is
// written and bytes are copied both ways until both sides end.
//
// Counting: every new connection (to the upstream or to its proxy) gets the
// observer that onDial makes; it sees the bytes on the wire (encrypted bytes
// under TLS) and the close. agentlib::MetricsTransport::OnDial fits onDial,
// and its RoundTrip goes around UpstreamClient::RoundTrip.
//
// Thread safety: an UpstreamClient may be used by any number of threads at
// once; each exchange and its UpstreamResponse belong to one thread.
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/duration.h"
#include "core/error.h"
#include "http/client.h"
#include "http/header.h"
#include "http/server.h"

namespace vorsel::http {

// The request sent to an upstream server.
struct UpstreamRequest {
  std::string Method;
  std::string Scheme;      // "http" or "https"
  std::string Address;     // host[:port] to connect to (the scheme's port when none)
  std::string RequestURI;  // the request target as the client sent it
  std::string Protocol = "HTTP/1.1";
  std::string Host;  // the Host header to send
  // Header lines written as they are, before Header's ("Name: value\r\n"
  // each): the maker has checked them (a token name, no CR, LF or NUL in the
  // value) and left out Host, Content-Length and Transfer-Encoding. A proxy
  // passes the client's headers this way, without a second map.
  std::string HeaderLines;
  http::Header Header;
  int64_t ContentLength = -1;  // -1: unknown, sent chunked
  bool Upgrade = false;        // a protocol switch: the connection becomes a tunnel on 101
};

struct UpstreamOptions {
  // Connecting (every address of the host in turn, all within it); 0: none.
  core::Duration dialTimeout = 30 * core::kSecond;
  // TCP keep-alive period of upstream connections; 0 leaves it off.
  core::Duration tcpKeepAlive = 30 * core::kSecond;
  // Idle connections kept in all and per upstream; 0 keeps none.
  int64_t maxIdleConns = 100;
  int64_t maxIdleConnsPerHost = 100;
  // How long a connection may stay idle in the pool; 0: no limit.
  core::Duration idleConnTimeout = 90 * core::kSecond;
  // The TLS handshake with an https upstream; 0: none (the dial time-out
  // still bounds it when set).
  core::Duration tlsHandshakeTimeout = 10 * core::kSecond;
  // The wait for "100 Continue" before the body is sent anyway.
  core::Duration expectContinueTimeout = core::kSecond;
  // The longest wait for the response's next bytes: its head, then each read
  // of its body; 0: none.
  core::Duration responseTimeout{};
  // Upstream certificates are not checked (reverse-proxy-tls-insecure-skip-verify).
  bool insecureSkipVerify = false;
  // The TLS client context; when null one is made that checks against the
  // system's roots. Its verification settings are the caller's (tests give
  // a context trusting their own CA).
  std::shared_ptr<SSL_CTX> tlsContext;
  // The outbound proxy per upstream URL; none when empty. The forwarder gives
  // EnvironmentProxyFunc() when the transport takes the proxy from the
  // environment. It is asked on the first exchange with an upstream (scheme
  // and address), and its answer holds for the client's life; a failure is
  // not kept (the next exchange asks again).
  ProxyFunc proxy;
  // Called once per new connection; may return null.
  std::function<std::unique_ptr<ConnObserver>()> onDial;
  // The idle time-out's clock; the real clock when null.
  const core::Clock* clock = nullptr;
};

// The response of an upstream: head and streamed body.
class UpstreamResponse {
 public:
  virtual ~UpstreamResponse() = default;
  int status = 0;
  std::string protocol;  // "HTTP/1.1"
  Header header;
  int64_t contentLength = -1;  // from Content-Length; -1 when not given
  // The body; reads 0 at its end. A failure reading it has the classes above.
  virtual Body& body() = 0;
  // After a 101 answer: copies bytes both ways between the client's
  // connection (already taken over; its buffered bytes go first) and the
  // upstream until both sides have ended or one fails.
  virtual core::Status Tunnel(HijackedConn& client) = 0;
};

class UpstreamClient {
 public:
  explicit UpstreamClient(UpstreamOptions options);
  // Closes the idle connections; exchanges still running must have ended.
  ~UpstreamClient();
  UpstreamClient(const UpstreamClient&) = delete;
  UpstreamClient& operator=(const UpstreamClient&) = delete;

  // Sends the request, with its body read from body (none when null), and
  // reads the response head. The response must be destroyed before the
  // client.
  core::Result<std::unique_ptr<UpstreamResponse>> RoundTrip(const UpstreamRequest& req, Body* body);

  // Closes every idle connection.
  void CloseIdle();
  // Ends every exchange in progress at once (their waits fail, tunnels end)
  // and closes the idle connections: for a stop that cannot wait for a slow
  // upstream. Exchanges begun afterwards run as usual.
  void CloseAll();
  // Idle connections in the pool (for tests and reports).
  size_t IdleCount() const;

  const UpstreamOptions& Options() const;

  struct Impl;  // the pool and the exchanges; shared with the responses it made

 private:
  std::shared_ptr<Impl> impl_;
};

// The status the forwarder answers for a failed exchange: 504, 502 or 500.
int UpstreamErrorStatus(const core::Error& e);

// Runs one exchange for the forwarder (the counting wrapper goes around it).
using RoundTripFn = std::function<core::Result<std::unique_ptr<UpstreamResponse>>(const UpstreamRequest&, Body*)>;

// The forwarder's hop (see the file comment): the request in's body goes
// upstream, the response to w. Returns the failure when there was one (it is
// already answered or ends the client's connection; for the caller's log).
core::Status Forward(ResponseWriter& w, Request& in, const UpstreamRequest& out, const RoundTripFn& roundTrip);

}  // namespace vorsel::http
