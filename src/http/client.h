// The outbound HTTP(S) client of the agent, on libcurl: the collector upload,
// the cloud probes and the rules download all go through it.
//
// What every exchange gets:
//  - HTTP/1.1; no "Expect: 100-continue"; no cookie store; the library's own
//    reading of proxy variables is off.
//  - TLS 1.2 at the least (1.3 stays on) with the TLS 1.2 cipher suites
//    ECDHE-RSA-AES128-GCM-SHA256, ECDHE-RSA-AES128-SHA and AES128-SHA offered in
//    that order; the peer's certificate and host name always verified, against
//    the system's roots or ClientOptions::caFile / caPath (tests).
//  - One time limit for the whole exchange (connection, TLS handshake, every
//    redirect, response headers and body).
//  - Redirects followed by the client itself, at most maxRedirects, and only
//    to https URLs (an https→http redirect is refused, never followed); 301,
//    302 and 303 turn a POST into a GET without body, 307 and 308 repeat the
//    request as it was.
//  - The proxy asked anew for each hop through ClientOptions::proxy (by
//    default the environment's choice, http/proxy_env.h) and handed to the
//    library explicitly.
//  - A cap on the response body kept in memory; a longer body fails the
//    exchange (or is read and dropped when the request says so), and a
//    Content-Length above the cap fails it before any of the body is read.
//
// The response is that of the final hop: its status, headers (canonical
// names) and body, whatever the status. Failures come back as ClientError:
// a kind the caller can test and a text that names the method and URL, as in
//   POST "https://collector.example/0/push": connect failed: ...
//
// Thread safety: a Client may be used from any thread; its exchanges run one
// at a time (the connection is kept for reuse by the next one). Make one
// Client per user that needs its own connection. A request's cancel signal
// may be closed from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/sync.h"
#include "http/header.h"

namespace vorsel::http {

// Given the URL of a hop: the proxy URL to use, none for a direct
// connection, or an error that fails the exchange.
using ProxyFunc = std::function<core::Result<std::optional<std::string>>(std::string_view url)>;
// The environment's choice (EnvironmentProxy()).
ProxyFunc EnvironmentProxyFunc();

struct ClientOptions {
  // The whole exchange; 0 means no limit.
  std::chrono::milliseconds timeout{0};
  int maxRedirects = 10;  // 0: a redirect response is returned as it is
  std::size_t maxBodyBytes = 64u << 20;
  // Trusted roots; the system's when both are empty.
  std::string caFile;
  std::string caPath;
  // The proxy choice; the environment's when empty.
  ProxyFunc proxy;
};

struct ClientRequest {
  std::string method = "GET";
  std::string url;
  // Sent as given, in order (If-None-Match, Content-Type, User-Agent, ...).
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Read the response body and drop it, without a cap.
  bool discardBody = false;
  // Stop at the end of the final response's header fields: its body is not
  // read at all (the connection it came on is closed, not kept), so a peer
  // that never ends its body cannot hold the exchange. Redirects are still
  // followed.
  bool skipBody = false;
  // Ask the server to close the connection after this exchange.
  bool closeConnection = false;
  // Ends the exchange as soon as it closes (kCancelled), at whatever step
  // it is; an exchange begun after it closed fails at once. Must outlive Do.
  const core::StopSignal* cancel = nullptr;
};

struct ClientResponse {
  int status = 0;
  Header headers;
  std::string body;
  std::string url;  // the final hop's URL
  int redirects = 0;
};

enum class ClientErrorKind {
  kBadRequest,        // the URL or a header cannot be used
  kProxy,             // the proxy choice failed
  kResolve,           // a host name did not resolve
  kConnect,           // no connection (refused, unreachable, proxy failure)
  kTLS,               // handshake or certificate verification failed
  kTimeout,           // the whole-exchange limit ran out
  kRedirectRefused,   // a redirect to a URL that is not https
  kTooManyRedirects,  // more than maxRedirects
  kBodyTooLarge,      // the response body passed maxBodyBytes
  kProtocol,          // a malformed or cut response (bytes that are not HTTP), a send or receive failure
  kCancelled,         // the request's cancel signal closed
};

struct ClientError {
  ClientErrorKind kind;
  core::Error error;
  const std::string& What() const { return error.What(); }
};

template <typename T>
using ClientResult = std::expected<T, ClientError>;

class Client {
 public:
  explicit Client(ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const ClientOptions& Options() const { return options_; }
  ClientResult<ClientResponse> Do(const ClientRequest& request);

 private:
  struct Handle;
  const ClientOptions options_;
  std::mutex mu_;
  std::unique_ptr<Handle> handle_;  // guarded by mu_
};

}  // namespace vorsel::http
