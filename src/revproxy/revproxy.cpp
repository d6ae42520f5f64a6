/*
 * Wires a listener's configuration, inspection gate and forwarding handler into one HTTP server
 * and runs it through start, stop and destruction. A request passes the guard, then the agent's
 * handler, which consults the gate, then the configured forwarding handler. Start hands the socket
 * to a serving thread; that thread stores its result under mu_ and wakes Wait. Stop asks the
 * server to finish but joins nothing: the destructor does that.
 */
#include "revproxy/revproxy.h"

#include <chrono>
#include <exception>
#include <utility>

#include "agent/features.h"
#include "agent/state.h"
#include "agentlib/native_handler.h"
#include "core/log.h"
#include "service/service_base.h"

namespace vorsel::revproxy {

namespace {

constexpr auto kTCPKeepAlive = std::chrono::minutes(3);

#if defined(__clang__)
constexpr std::string_view kRuntime = "clang " __clang_version__;
#elif defined(__GNUC__)
constexpr std::string_view kRuntime = "gcc " __VERSION__;
#else
constexpr std::string_view kRuntime = "c++";
#endif

// Notes whether the response has begun, so the guard knows whether it can
// still answer 500.
class StartedWriter final : public http::ResponseWriter {
 public:
  explicit StartedWriter(http::ResponseWriter& w) : w_(w) {}
  http::Header& Headers() override { return w_.Headers(); }
  void WriteHeader(int status) override {
    // Informational statuses such as 100 or 103 precede the real answer, so after them a 500 can
    // still be sent; 200 and above settle the response.
    if (status >= 200) started_ = true;
    w_.WriteHeader(status);
  }
  core::Result<size_t> Write(std::string_view data) override {
    // Set before the call, so that a write which throws partway still counts as a begun response.
    started_ = true;
    return w_.Write(data);
  }
  core::Status Flush() override {
    started_ = true;
    return w_.Flush();
  }
  std::optional<http::HijackedConn> Hijack() override {
    auto c = w_.Hijack();
    // A refused hijack leaves the connection with the server, and a 500 is still possible; after a
    // successful one the handler owns it.
    if (c) started_ = true;
    return c;
  }
  void Abort() override { w_.Abort(); }
  core::Status Complete() override { return w_.Complete(); }
  bool Release() override {
    started_ = true;
    return w_.Release();
  }
  bool Started() const { return started_; }

 private:
  http::ResponseWriter& w_;
  bool started_ = false;
};

class PanicGuardHandler final : public http::Handler {
 public:
  explicit PanicGuardHandler(std::shared_ptr<http::Handler> h) : h_(std::move(h)) {}

  void ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    StartedWriter sw(w);
    try {
      h_->ServeHTTP(sw, r);
      return;
    } catch (...) {
      core::Logf("Reverse proxy server panic - %s: %s", service::detail::CurrentFaultText(),
                 service::detail::StackTrace());
    }
    // A response under way cannot be replaced: the server closes the
    // connection of a handler that faults.
    if (sw.Started()) throw std::runtime_error("reverse proxy: fault after the response began");
    // Headers the failed handler had set, a Content-Length for instance, would otherwise go out
    // with the error text.
    w.Headers().Clear();
    http::Error(w, http::StatusText(500), 500);
  }

 private:
  std::shared_ptr<http::Handler> h_;
};

}  // namespace

std::string ServerIdentity(std::string_view agentVersion) {
  std::string s = "VorselAgent/";
  s += agentVersion;
  s += " revproxy ";
  s += kRuntime;
  return s;
}

std::string VersionIdentity(std::string_view agentVersion) {
  return "vorsel-agent-revproxy " + std::string(agentVersion);
}

std::shared_ptr<http::Handler> PanicGuard(std::shared_ptr<http::Handler> handler) {
  return std::make_shared<PanicGuardHandler>(std::move(handler));
}

// Members initialise in declaration order, so metrics_ is set before gate_ takes a reference to
// what it holds. Both metrics and config.ListenerConfig must be non-null: they are dereferenced
// here.
RevProxy::RevProxy(std::shared_ptr<const agentlib::RPCNative> native, Config config, std::shared_ptr<Metrics> metrics,
                   InspectSettings inspect)
    : native_(std::move(native)),
      config_(std::move(config)),
      metrics_(std::move(metrics)),
      gate_(std::make_shared<InspectGate>(*metrics_, std::move(inspect))) {
  const auto& lc = *config_.ListenerConfig;
  http::ServerOptions o;
  o.address = lc.URL.Host;
  if (lc.TLSConfig) o.tls = lc.TLSConfig->Context;
  const std::string agentVersion = native_ && native_->Meta ? native_->Meta->AgentVersion() : std::string();
  std::shared_ptr<InspectGate> gate = gate_;
  o.handler = PanicGuard(agentlib::NewAgentNativeHandler(
      native_, config_.HandlerFunc, [gate](const http::Request& r) { return gate->InitInspect(r.method); },
      [gate](const http::Request&) { gate->DoneInspect(); }, ServerIdentity(agentVersion),
      VersionIdentity(agentVersion)));
  o.maxHeaderBytes = 1 << 20;
  o.readTimeout = lc.ReadTimeout.ToChrono();
  o.writeTimeout = lc.WriteTimeout.ToChrono();
  o.idleTimeout = lc.IdleTimeout.ToChrono();
  o.tcpKeepAlive = kTCPKeepAlive;
  o.onConnection = agentlib::MetricsListener(metrics_->downstream);
  // These functions read the flags when called, because Start sets them only after the server is
  // built.
  if (o.tls) {
    auto h2 = http2_;
    o.http2 = [h2] { return h2->on.load(std::memory_order_relaxed); };
    o.http2Verbose = [h2] { return h2->verbose.load(std::memory_order_relaxed); };
  }
  if (native_ && native_->Logger) {
    std::shared_ptr<core::Logger> logger = native_->Logger;
    o.errorLog = [logger](std::string_view text) { logger->Print(text); };
  } else {
    o.errorLog = [](std::string_view text) { core::Log(text); };
  }
  server_ = std::make_unique<http::Server>(std::move(o));
}

// Order matters: ending the upstream exchanges first frees handlers that wait on them, closing the
// server lets Serve return, and the join keeps the serving thread from touching members that are
// about to go. After a failed Start there is no thread to join.
RevProxy::~RevProxy() {
  if (config_.CloseUpstreams) config_.CloseUpstreams();
  server_->Close();
  if (serving_.joinable()) serving_.join();
}

std::string RevProxy::Address() const {
  std::lock_guard lock(mu_);
  return bound_.empty() ? server_->Address() : bound_;
}

// started_ is never reset, so a second call fails even after a failed first one. A socket error is
// stored in result_ as well as returned, so Wait reports it instead of blocking.
core::Status RevProxy::Start(int* errnum) {
  {
    std::lock_guard lock(mu_);
    if (started_) return core::Err("reverse proxy: already started");
    started_ = true;
  }
  auto l = http::ListenReuseThenPlain(server_->Address(), errnum);
  if (!l) {
    std::lock_guard lock(mu_);
    result_ = std::unexpected(l.error());
    done_.notify_all();
    return std::unexpected(l.error());
  }
  {
    std::lock_guard lock(mu_);
    bound_ = l->Addr();
  }
  // The feature flags are read once, as serving begins.
  if (server_->Options().tls && agent::FeatureEnabled("http2")) {
    core::Logf("[INFO] HTTP/2 support enabled for proxy %s", server_->Address());
    // Both flags are stored before the serving thread exists, so its first connection already sees
    // them.
    http2_->verbose.store(agent::FeatureEnabled("http2.verbose"));
    http2_->on.store(true);
  }
  serving_ = std::jthread([this, listener = std::move(*l)]() mutable {
    core::Status st = server_->Serve(std::move(listener));
    // Stored and signalled under the lock, so a waiter cannot test result_ and then miss the
    // wake-up.
    std::lock_guard lock(mu_);
    result_ = std::move(st);
    done_.notify_all();
  });
  return core::Ok();
}

core::Status RevProxy::Stop() {
  server_->SetKeepAlivesEnabled(false);
  auto st = server_->Shutdown(config_.ListenerConfig->ShutdownTimeout.ToChrono());
  // The client connections are closed now; a request still waiting for its
  // upstream ends too rather than hold the server.
  if (!st && config_.CloseUpstreams) config_.CloseUpstreams();
  return st;
}

core::Status RevProxy::Wait() {
  std::unique_lock lock(mu_);
  if (!started_) return core::Ok();
  done_.wait(lock, [&] { return result_.has_value(); });
  return *result_;
}

void RevProxy::MaintFunc() {
  // Returning early leaves the counters unread, so what they hold goes into the next report that
  // finds a container.
  if (!config_.MaintFunc || !native_ || !native_->Metrics || !native_->Metrics->Agent) return;
  config_.MaintFunc(*native_->Metrics->Agent);
}

std::shared_ptr<RevProxy> NewRevProxy(std::shared_ptr<const agentlib::RPCNative> native, std::optional<Config> config,
                                      std::shared_ptr<Metrics> metrics) {
  if (!config || !metrics) core::Fatal("Must supply a reverse proxy config.");
  InspectSettings inspect;
  // Without a configuration the defaults stand: 100 percent sampled and no in-flight limit.
  if (native && native->GetConfig) {
    if (auto cfg = native->GetConfig()) {
      inspect.SamplePercent = cfg->SamplePercent;
      inspect.MaxInspecting = cfg->MaxInspecting;
    }
  }
  inspect.Processing = [] { return agent::ProcessingRequests(); };
  return std::make_shared<RevProxy>(std::move(native), std::move(*config), std::move(metrics), std::move(inspect));
}

}  // namespace vorsel::revproxy
