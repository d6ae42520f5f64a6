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

  void SetServer(http::Server* s) { server_.store(s); }

  void ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    try {
      inner_->ServeHTTP(w, r);
    } catch (...) {
      try {
        core::Logf("Service %s HTTP server panic - %s: %s", name_, detail::CurrentFaultText(), detail::StackTrace());
      } catch (...) {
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

HTTPService::HTTPService(std::string name) : name_(std::move(name)) {}

HTTPService::~HTTPService() {
  std::lock_guard lock(m_);
  if (live_) live_->Close();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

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

bool HTTPService::SetStateIf(Manager& m, State from, State s) {
  std::lock_guard step(stepMu_);
  Time t = m.Clock().Now();
  if (!status_.SetStateIf(from, s, t)) return false;
  std::shared_ptr<service::Monitor> mon;
  {
    std::lock_guard lock(monMu_);
    mon = monitor_;
  }
  if (mon) mon->UpdateState(m, weak_from_this().lock(), s, t);
  return true;
}

void HTTPService::SetState(Manager& m, State s) {
  // Recording and telling the monitor are one step, so the monitor hears the
  // changes in the order the status took them.
  std::lock_guard step(stepMu_);
  Time t = m.Clock().Now();
  status_.SetState(s, t);
  std::shared_ptr<service::Monitor> mon;
  {
    std::lock_guard lock(monMu_);
    mon = monitor_;
  }
  if (mon) mon->UpdateState(m, weak_from_this().lock(), s, t);
}

bool HTTPService::Enabled() { return status_.State() != State::Disabled; }
bool HTTPService::Running() { return status_.Running(); }
std::shared_ptr<service::Status> HTTPService::Status() { return status_.Snapshot(); }

std::shared_ptr<service::Monitor> HTTPService::Monitor(std::shared_ptr<service::Monitor> monitor) {
  std::lock_guard lock(monMu_);
  std::swap(monitor, monitor_);
  return monitor;
}

bool HTTPService::Enable(Manager& m, bool on) {
  std::lock_guard lock(m_);
  bool was = status_.State() != State::Disabled;
  if (on && !was) {
    status_.SetState(State::Unknown, m.Clock().Now());
  } else if (!on && was) {
    if (status_.Running()) (void)StopLocked(m);
    status_.SetState(State::Disabled, m.Clock().Now());
  }
  return was;
}

core::Status HTTPService::Start(Manager& m) {
  std::lock_guard lock(m_);
  return StartLocked(m);
}

core::Status HTTPService::StartLocked(Manager& m) {
  if (auto ok = StartableState(status_.State()); !ok) return ok;
  std::string addr;
  std::shared_ptr<http::Server> configured;
  {
    std::lock_guard lock(cfgMu_);
    addr = laddr_;
    configured = server_;
  }
  auto listener = http::ListenReuseThenPlain(addr);
  if (!listener) return std::unexpected(listener.error());

  // A fresh server per run, with the configured handler behind the guard.
  http::ServerOptions o = configured->Options();
  o.address = addr;
  auto guard = std::make_shared<GuardHandler>(name_, o.handler);
  o.handler = guard;
  auto live = std::make_shared<http::Server>(std::move(o));
  guard->SetServer(live.get());

  if (thread_.joinable()) thread_.join();
  SetState(m, State::Starting);
  m.TaskAdd();
  running_.Add(1);
  live_ = live;
  thread_ = std::jthread([this, &m, live, l = std::move(*listener)]() mutable { Serve(m, live, std::move(l)); });
  return core::Ok();
}

void HTTPService::Serve(Manager& m, std::shared_ptr<http::Server> live, http::Listener listener) {
  try {
    // A stop that began before the thread got here wins (see generic.cpp).
    if (SetStateIf(m, State::Starting, State::Up)) {
      auto st = live->Serve(std::move(listener));
      if (!st && !http::IsServerClosed(st.error())) core::Logf("ERROR status server exited with error: %s", st.error());
    }
  } catch (...) {
    try {
      core::Logf("Service %s panic - %s: %s", name_, detail::CurrentFaultText(), detail::StackTrace());
    } catch (...) {
    }
  }
  try {
    SetState(m, State::Down);
  } catch (...) {
  }
  running_.Done();
  m.TaskDone();
}

core::Status HTTPService::Stop(Manager& m) {
  std::lock_guard lock(m_);
  return StopLocked(m);
}

core::Status HTTPService::StopLocked(Manager& m) {
  State st = status_.State();
  if (st == State::Disabled) return core::Err(kErrDisabled);
  if (st != State::Starting && st != State::Up) return core::Err(kErrNotRunning);
  SetState(m, State::Stopping);
  core::Status result = core::Ok();
  if (live_) {
    result = live_->Shutdown(kHTTPShutdownTimeout.ToChrono());
    if (!result) {
      core::Logf("Failed to shutdown service gracefully: %s", result.error());
      live_->Close();
    }
  }
  running_.Wait();
  if (thread_.joinable()) thread_.join();
  return result;
}

core::Status HTTPService::Restart(Manager& m) {
  std::lock_guard lock(m_);
  if (status_.State() == State::Disabled) return core::Err(kErrDisabled);
  if (!Restartable) return core::Ok();
  auto fresh = NewHTTPService(name_, {HTTPServiceServer(Server())});
  if (!fresh) return std::unexpected(fresh.error());
  (*fresh)->Restartable = Restartable;
  core::Logf("Restarting %s service.", name_);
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

core::Status HTTPService::Terminate(Manager& m) {
  std::lock_guard lock(m_);
  (void)StopLocked(m);
  SetState(m, State::Terminated);
  return core::Ok();
}

}  // namespace vorsel::service
