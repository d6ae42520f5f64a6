// RevProxy: one served reverse-proxy listener. An HTTP server on the
// listener's address whose handler chain is, outermost first:
//   1. the fault guard: a fault (exception) raised while handling a request
//      is logged as "Reverse proxy server panic - %s: %s" (what it was, then
//      the thread's stack) and answered 500 with the standard text, when the
//      response has not begun (otherwise the connection is closed);
//   2. the in-process handler, which asks the agent for a decision through
//      the request-handler bundle, with the hooks InitInspect / DoneInspect
//      of the listener's InspectGate (see metrics.h), and answers 406 itself
//      or passes the request on;
//   3. to 5. the Config's HandlerFunc: access log, downstream transaction
//      counting, forwarding to the upstream(s) (forward.h).
// The configuration the hooks read (sample percent, max-inspecting) is read
// once, when the proxy is made.
//
// Start opens the socket (with address reuse, then plainly) and serves it on
// a thread of its own; accepted connections get TCP keep-alive every 3
// minutes and are counted on the downstream metrics. Stop switches
// keep-alives off and shuts the server down gracefully within the listener's
// shutdown time-out, closing every connection at once when that fails. Wait
// returns the result of serving (ErrServerClosed after a stop).
//
// Thread safety: Start, Stop, Wait and MaintFunc may be called from any
// thread; Start once. The destructor closes the server and joins its serving
// thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "agentlib/handlers.h"
#include "core/error.h"
#include "http/server.h"
#include "revproxy/forward.h"
#include "revproxy/metrics.h"

namespace vorsel::revproxy {

// "VorselAgent/<version> revproxy <runtime>": the server text of the records.
std::string ServerIdentity(std::string_view agentVersion);
// "vorsel-agent-revproxy <version>": the module version text of the records.
std::string VersionIdentity(std::string_view agentVersion);

// The fault guard around handler (item 1 above).
std::shared_ptr<http::Handler> PanicGuard(std::shared_ptr<http::Handler> handler);

class RevProxy {
 public:
  RevProxy(std::shared_ptr<const agentlib::RPCNative> native, Config config, std::shared_ptr<Metrics> metrics,
           InspectSettings inspect);
  ~RevProxy();
  RevProxy(const RevProxy&) = delete;
  RevProxy& operator=(const RevProxy&) = delete;

  // Opens the socket and starts serving. On failure errnum, when given,
  // receives the operating system's error number (0 when the failure is not
  // one, such as an address without a port).
  core::Status Start(int* errnum = nullptr);
  core::Status Stop();
  // Blocks until serving has ended; its result. Without a Start, at once.
  core::Status Wait();
  // Reports the listener's counters into the agent's metric container.
  void MaintFunc();

  const Config& GetConfig() const { return config_; }
  Metrics& GetMetrics() { return *metrics_; }
  InspectGate& Gate() { return *gate_; }
  // The bound address ("127.0.0.1:34567") once started, else the configured one.
  std::string Address() const;

 private:
  const std::shared_ptr<const agentlib::RPCNative> native_;
  const Config config_;
  const std::shared_ptr<Metrics> metrics_;
  const std::shared_ptr<InspectGate> gate_;
  // HTTP/2 on the TLS listener, switched on by Start when the feature is.
  struct HTTP2 {
    std::atomic<bool> on{false};
    std::atomic<bool> verbose{false};
  };
  const std::shared_ptr<HTTP2> http2_ = std::make_shared<HTTP2>();
  std::unique_ptr<http::Server> server_;

  // The result of serving, set once by the serving thread (waiterr).
  mutable std::mutex mu_;
  std::condition_variable done_;
  bool started_ = false;                // guarded by mu_
  std::optional<core::Status> result_;  // guarded by mu_
  std::string bound_;                   // guarded by mu_
  std::jthread serving_;
};

// Makes the proxy of a listener over the bundle. Without a config logs "Must
// supply a reverse proxy config." and ends the process (core::Fatal).
std::shared_ptr<RevProxy> NewRevProxy(std::shared_ptr<const agentlib::RPCNative> native, std::optional<Config> config,
                                      std::shared_ptr<Metrics> metrics);

}  // namespace vorsel::revproxy
