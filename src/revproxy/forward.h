// The forwarding rules of a reverse-proxy listener: what request goes to an
// upstream server for a request a client sent, and which upstream it goes to.
//
// RewriteRequest makes the outgoing request from the client's:
//  - it goes to the scheme and host of the upstream's URL (the upstream URL's
//    path and query are not used); the request target is the client's,
//    unchanged, except that an absolute-form target goes in origin form
//    (path and query only: the authority, with any user information in it,
//    never reaches the upstream); the protocol is HTTP/1.1;
//  - the client's headers are copied; Host is the client's when
//    pass-host-header is on (and the client sent one), else the upstream's
//    host;
//  - X-Forwarded-For is the client's IP address (the host part of the remote
//    address); with trust on and the header present, its values joined by
//    ", ", then ", " and the client's address. A remote address without a
//    port to split off leaves the header as received with trust on, and
//    absent with trust off;
//  - X-Forwarded-Proto: with trust on and a non-empty value present, that
//    value, else "https" on a TLS connection and "http" otherwise; on a
//    WebSocket upgrade it then reads "wss" when it was "https", else "ws";
//  - X-Forwarded-Host: with trust on and a non-empty value present, that
//    value, else the request's Host when not empty (absent otherwise);
//  - X-Forwarded-Server: the rewriter's host name;
//  - hop-by-hop headers (Connection, Keep-Alive, Proxy-Authenticate,
//    Proxy-Authorization, Proxy-Connection, Te, Trailer, Transfer-Encoding,
//    Upgrade, and those the Connection header names) are removed, except on a
//    WebSocket upgrade request. A name listed in Connection never removes
//    Host or a forwarding header: those are set after the removal;
//  - with trust off, the client's X-Forwarded-* values never reach the
//    upstream;
//  - a header whose name is not a token, or whose value carries CR, LF or NUL,
//    is dropped; a Host that carries them gives way to the upstream's host.
// The client's headers and then the forwarding ones go in
// UpstreamRequest::HeaderLines (Expect in Header). No other header is added. Body framing (Content-Length or chunked)
// is the upstream client's to write from Request::contentLength.
//
// RoundRobin hands out upstream URLs in turn, beginning with the first; a URL
// listed twice is one member.
//
// Thread safety: the rewriting functions are pure; RoundRobin::Next may be
// called from any number of threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/config.h"
#include "core/error.h"
#include "http/header.h"
#include "http/server.h"
#include "http/upstream.h"
#include "http/url.h"
#include "revproxy/access_log.h"
#include "revproxy/metrics.h"
#include "scriptengine/metrics.h"

namespace vorsel::revproxy {

// The forwarding-header rewriter of one listener.
struct ForwardRewriter {
  std::string Hostname;  // X-Forwarded-Server
  bool TrustForwardHeader = false;
};

// The machine's host name ("localhost" when it cannot be read) and the
// listener's trust switch.
ForwardRewriter newForwardRewriter(const agent::ReverseProxyListenerConfig& lc);

// The request sent to an upstream (the upstream client's request record).
using UpstreamRequest = http::UpstreamRequest;

// Whether the request asks for a WebSocket upgrade: a Connection header with
// the token "upgrade" and an Upgrade header reading "websocket" (any case).
bool IsWebSocketUpgrade(const http::Header& h);

// The outgoing request for the client's request to the upstream at target.
UpstreamRequest RewriteRequest(const http::Request& in, const http::ParsedURL& target, bool passHostHeader,
                               const ForwardRewriter& rw);
// Gives the texts of a request that went upstream (its target and header
// lines) to the thread, whose next RewriteRequest writes into their storage
// instead of allocating; sent is left without them.
void KeepRewriteTexts(UpstreamRequest& sent);

// Round-robin choice over the upstream URLs.
class RoundRobin {
 public:
  // The members in order, duplicates folded; fails when there is none.
  static core::Result<std::unique_ptr<RoundRobin>> Make(std::vector<http::ParsedURL> urls);
  const http::ParsedURL& Next();
  const std::vector<http::ParsedURL>& Members() const { return members_; }

 private:
  explicit RoundRobin(std::vector<http::ParsedURL> m) : members_(std::move(m)) {}
  std::vector<http::ParsedURL> members_;
  std::atomic<uint64_t> next_{0};
};

// Sends one routed request upstream and writes the upstream's answer to w,
// or the failure's status (504 for a time-out, 502 for a network failure or
// an upstream that ended early, 500 otherwise) with its standard text.
using Forwarder = std::function<void(http::ResponseWriter& w, http::Request& in, UpstreamRequest out)>;

// The listener's upstream client (its transport settings, counted on
// m->upstream) as a forwarder, and the operation that ends every exchange
// in progress (for a stop that cannot wait for a slow upstream).
struct UpstreamForwarder {
  Forwarder Forward;
  std::function<void()> CloseAll;
};
core::Result<UpstreamForwarder> NewUpstreamForwarder(const agent::ReverseProxyListenerConfig& lc,
                                                     std::shared_ptr<Metrics> m);

// The forwarding path of one listener: the route to the upstreams, the
// access-logging forwarding handler over them (access log, downstream
// transaction counting, the forwarder) and the listener's metrics report.
struct Config {
  std::shared_ptr<const agent::ReverseProxyListenerConfig> ListenerConfig;
  ForwardRewriter Rewriter;
  std::shared_ptr<RoundRobin> Balancer;
  std::shared_ptr<http::Handler> HandlerFunc;
  // Reports the listener's counters into the agent's metric container.
  std::function<void(scriptengine::MetricContainer& agent)> MaintFunc;
  // Ends the upstream exchanges in progress; none with a forwarder of a test.
  std::function<void()> CloseUpstreams;

  // The next upstream and the request to send there.
  UpstreamRequest Route(const http::Request& in) const;
};

// The forwarding path of the listener over its counters m (which must
// outlive it) and the access log (none: no lines). The forwarder is the
// listener's upstream client unless one is given (tests). None, after
// logging why, when the balancer or the upstream client cannot be made.
std::optional<Config> ForwardConfig(std::shared_ptr<const agent::ReverseProxyListenerConfig> lc,
                                    std::shared_ptr<Metrics> m, std::shared_ptr<AccessLogWriter> accessLog,
                                    Forwarder forwarder = {});

}  // namespace vorsel::revproxy
