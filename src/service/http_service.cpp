/*
 * Serves HTTP as a supervised service. Options settle one listen address and one configured
 * server, which acts as a template: a start copies its options into a new server, and the body
 * returned by PrepareRun serves that one. live_ keeps the latest such server so that a stop or
 * abort can reach it. cfgMu_ guards the configuration only, separately from m_, which Restart
 * holds throughout.
 */
#include "service/http_service.h"

#include <atomic>

#include "core/log.h"
#include "service/generic.h"
#include "service/manager.h"

namespace vorsel::service {

namespace {

// Runs the service's handler; a fault inside it is logged and closes the
// server at once (listeners and connections).
class GuardHandler : public http::Handler {
 public:
  GuardHandler(std::string name, std::shared_ptr<http::Handler> inner)
      : name_(std::move(name)), inner_(std::move(inner)) {}

  // Called after construction because the server needs its handler first. The pointer is raw since
  // the server already holds this guard as its handler; a shared one would form a cycle.
  void SetServer(http::Server* s) { server_.store(s); }

  void ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    try {
      inner_->ServeHTTP(w, r);
    } catch (...) {
      try {
        core::Logf("Service %s HTTP server panic - %s: %s", name_, detail::CurrentFaultText(), detail::StackTrace());
      } catch (...) {
        // Logging itself failed (out of memory): closing the server still helps.
      }
      if (http::Server* s = server_.load()) s->Close();
    }
  }

 private:
  const std::string name_;
  const std::shared_ptr<http::Handler> inner_;
  std::atomic<http::Server*> server_{nullptr};
};

}  // namespace

HTTPService::HTTPService(std::string name) : ServiceBase(std::move(name)) {}

// A running server is closed at once and its thread joined (or reaped).
HTTPService::~HTTPService() { Halt(); }

// Options run in order and the first error ends construction. The lock is taken only after them,
// because they lock cfgMu_ themselves and a std::mutex is not recursive.
core::Result<std::shared_ptr<HTTPService>> NewHTTPService(std::string name, std::vector<HTTPServiceOption> options) {
  auto s = std::make_shared<HTTPService>(std::move(name));
  for (auto& opt : options) {
    if (!opt) continue;
    if (auto st = opt(*s); !st) return std::unexpected(st.error());
  }
  std::lock_guard lock(s->cfgMu_);
  if (!s->server_) {
    http::ServerOptions o;
    o.address = s->laddr_;
    o.handler =
        http::MakeHandler([](http::ResponseWriter& w, http::Request&) { http::Error(w, http::StatusText(500), 500); });
    s->server_ = std::make_shared<http::Server>(std::move(o));
  }
  return s;
}

// The later option decides the address: ":80" set first and then a server at ":90" gives ":90",
// while the reverse order gives ":80" and writes it to the server too.
HTTPServiceOption HTTPServiceServer(std::shared_ptr<http::Server> server) {
  return [server = std::move(server)](HTTPService& s) -> core::Status {
    std::lock_guard lock(s.cfgMu_);
    if (s.server_) return core::Err("cannot specify more than one server/handler");
    if (!server) return core::Ok();
    s.server_ = server;
    s.laddr_ = server->Address();
    return core::Ok();
  };
}

HTTPServiceOption HTTPServiceAddress(std::string address) {
  return [address = std::move(address)](HTTPService& s) -> core::Status {
    std::lock_guard lock(s.cfgMu_);
    s.laddr_ = address;
    if (s.server_) s.server_->SetAddress(address);
    return core::Ok();
  };
}

std::string HTTPService::Address() {
  std::lock_guard lock(cfgMu_);
  return laddr_;
}

std::shared_ptr<http::Server> HTTPService::Server() {
  std::lock_guard lock(cfgMu_);
  return server_;
}

core::Result<ServiceBase::Body> HTTPService::PrepareRun(Manager&) {
  std::string addr;
  std::shared_ptr<http::Server> configured;
  {
    std::lock_guard lock(cfgMu_);
    addr = laddr_;
    configured = server_;
  }
  // Listening here, not in the body, makes a failed bind an error of the preparation.
  auto listener = http::ListenReuseThenPlain(addr);
  if (!listener) return std::unexpected(listener.error());

  // A fresh server per run, with the configured handler behind the guard.
  http::ServerOptions o = configured->Options();
  o.address = addr;
  auto guard = std::make_shared<GuardHandler>(Name(), o.handler);
  o.handler = guard;
  auto live = std::make_shared<http::Server>(std::move(o));
  guard->SetServer(live.get());
  live_ = live;
  // The body shares ownership of its server, which thus outlives a replacement of live_. The
  // listener is moved into Serve, so a body runs once.
  return Body([live, l = std::move(*listener)](Manager&, StopChan) mutable {
    auto st = live->Serve(std::move(l));
    if (!st && !http::IsServerClosed(st.error())) core::Logf("ERROR status server exited with error: %s", st.error());
  });
}

// live_ is null until a first run was prepared. A failed graceful shutdown is still returned as an
// error after the forced close.
core::Status HTTPService::InterruptRun(Manager&) {
  if (!live_) return core::Ok();
  auto result = live_->Shutdown(kHTTPShutdownTimeout.ToChrono());
  if (!result) {
    core::Logf("Failed to shutdown service gracefully: %s", result.error());
    live_->Close();
  }
  return result;
}

void HTTPService::AbortRun() {
  if (live_) live_->Close();
}

// The replacement is built before the stop, so a construction error leaves this instance as it
// was. It is registered only after it started; otherwise the monitor returns here and this
// instance keeps its place. Without Restartable the call succeeds and does nothing.
core::Status HTTPService::Restart(Manager& m) {
  std::lock_guard lock(m_);
  if (CurrentState() == State::Disabled) return core::Err(kErrDisabled);
  if (!Restartable) return core::Ok();
  auto fresh = NewHTTPService(Name(), {HTTPServiceServer(Server())});
  if (!fresh) return std::unexpected(fresh.error());
  (*fresh)->Restartable = Restartable;
  core::Logf("Restarting %s service.", Name());
  (void)StopLocked(m);
  // The monitor goes with the service, so the new instance is restarted
  // after a failure as this one would have been.
  auto mon = Monitor(nullptr);
  (*fresh)->Monitor(mon);
  if (auto st = (*fresh)->Start(m); !st) {
    (*fresh)->Monitor(nullptr);
    Monitor(mon);
    return st;
  }
  (void)m.ReplaceService(*fresh);
  return core::Ok();
}

}  // namespace vorsel::service
