/*
 * Runs a set of reverse-proxy listeners as one managed service. Each start makes a Run with a slot
 * per configured listener and launches a thread for each listener, one that reports metrics and
 * one that watches for the first listener to come up. Stopping shuts the proxies down and closes
 * the Run's stop channel; the threads then empty their slots and count themselves out. m_ guards
 * the current Run and its slots, the Run's own mu guards its progress counts, and monMu_ guards
 * the monitor.
 */
#include "revproxy/service.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>

#include "agentlib/testharness.h"
#include "core/log.h"
#include "service/service_base.h"

namespace vorsel::revproxy {

namespace {

// How long the up watcher waits for a first listener to listen (a start
// whose every listener failed ends the wait at once). Only a starved machine
// takes more than a moment; one that takes ten seconds to start a listener
// thread must still see the service come up.
constexpr auto kUpWatch = std::chrono::seconds(60);

std::string JoinUpstreams(const agent::ReverseProxyListenerConfig& lc) {
  std::string out;
  for (const auto& u : lc.Upstreams) {
    if (!u) continue;
    if (!out.empty()) out += ',';
    out += u->URL.String();
  }
  return out;
}

}  // namespace

// Threads share ownership of the Run they were started for, so one that finishes late still works
// on its own slots and counts after a new start has replaced run_.
struct Service::Run {
  explicit Run(size_t n) : proxies(n) {}

  std::vector<std::shared_ptr<RevProxy>> proxies;  // guarded by Service::m_
  service::StopChan stop;
  core::WaitGroup running;  // the listener threads and the metrics thread

  // What the up watcher waits for.
  std::mutex mu;
  std::condition_variable cv;
  size_t listening = 0;               // guarded by mu
  size_t ended = 0;                   // listener threads ended; guarded by mu
  std::vector<std::string> failures;  // guarded by mu
};

Service::Service(std::string name, std::shared_ptr<agentlib::RPCNative> rpc)
    : rpc_(std::move(rpc)), name_(std::move(name)) {}

std::shared_ptr<Service> Service::NewService(std::string name, std::shared_ptr<agentlib::RPCNative> rpc) {
  if (rpc) agentlib::RPCTestHarness(*rpc);
  std::shared_ptr<Service> s(new Service(std::move(name), std::move(rpc)));
  if (s->rpc_ && s->rpc_->GetConfig) {
    if (auto cfg = s->rpc_->GetConfig();
        cfg && cfg->ReverseProxyConfig && !cfg->ReverseProxyConfig->AccessLog.empty()) {
      s->logger_ = CreateOutputWriter(cfg->ReverseProxyConfig->AccessLog);
    }
  }
  return s;
}

void Service::OnUp(UpFunc up) {
  std::unique_lock lock(m_);
  up_ = std::move(up);
}

// The monitor is copied under monMu_ and called after that lock is released. Start and StopSteps
// still hold m_ at this point, so a monitor must not call back on the same thread into a method
// that locks m_.
void Service::SetState(service::Manager& m, service::State s) {
  service::Time t = m.Clock().Now();
  status_.SetState(s, t);
  std::shared_ptr<service::Monitor> mon;
  {
    std::lock_guard lock(monMu_);
    mon = monitor_;
  }
  if (mon) mon->UpdateState(m, shared_from_this(), s, t);
}

void Service::LogToCollector(const std::string& text) {
  core::Log(text);
  if (rpc_ && rpc_->Scoreboard) rpc_->Scoreboard->AddInfo(text);
}

bool Service::Enable(service::Manager& m, bool on) {
  std::unique_lock lock(m_);
  const bool was = status_.State() != service::State::Disabled;
  if (on && !was) {
    status_.SetState(service::State::Unknown, m.Clock().Now());
  } else if (!on && was) {
    // Begins the shutdown without waiting for the listener threads: they need m_, which is held
    // here.
    if (status_.Running()) (void)StopSteps(m, true);
    status_.SetState(service::State::Disabled, m.Clock().Now());
  }
  return was;
}

bool Service::Enabled() { return status_.State() != service::State::Disabled; }

std::shared_ptr<service::Monitor> Service::Monitor(std::shared_ptr<service::Monitor> monitor) {
  std::lock_guard lock(monMu_);
  std::swap(monitor, monitor_);
  return monitor;
}

core::Status Service::Restart(service::Manager&) {
  switch (status_.State()) {
    case service::State::Disabled:
      return core::Err(service::kErrDisabled);
    case service::State::Terminated:
      return core::Err(service::kErrTerminated);
    default:
      break;
  }
  std::unique_lock lock(m_);
  if (logger_) (void)logger_->Reopen();
  return core::Ok();
}

bool Service::Running() { return status_.Running(); }

std::shared_ptr<service::Status> Service::Status() { return status_.Snapshot(); }

std::vector<std::string> Service::ListenerFailures() {
  std::shared_ptr<Run> run;
  {
    std::shared_lock lock(m_);
    run = run_;
  }
  if (!run) return {};
  std::lock_guard lock(run->mu);
  return run->failures;
}

std::vector<std::shared_ptr<RevProxy>> Service::Proxies() {
  std::shared_lock lock(m_);
  std::vector<std::shared_ptr<RevProxy>> out;
  if (!run_) return out;
  for (const auto& p : run_->proxies) {
    if (p) out.push_back(p);
  }
  return out;
}

core::Status Service::Start(service::Manager& m) {
  std::unique_lock lock(m_);
  if (auto ok = service::StartableState(status_.State()); !ok) return ok;
  std::shared_ptr<const agent::Config> cfg = rpc_ && rpc_->GetConfig ? rpc_->GetConfig() : nullptr;
  std::vector<std::shared_ptr<const agent::ReverseProxyListenerConfig>> listeners;
  if (cfg && cfg->ReverseProxyConfig) listeners = cfg->ReverseProxyConfig->Listeners;
  // Set before the watcher is launched, since the watcher moves the state to Up only from
  // Starting.
  SetState(m, service::State::Starting);
  auto run = std::make_shared<Run>(listeners.size());
  run_ = run;
  auto self = shared_from_this();

  m.Go([self, &m, run](const core::StopSignal&) { self->UpWatcher(m, run); });
  for (size_t i = 0; i < listeners.size(); ++i) {
    const auto& lc = listeners[i];
    if (!lc) continue;
    std::string url = lc->URL.String();
    LogToCollector(
        core::Sprintf("Starting%s Reverse Proxy (%s <=> %s)", lc->TLSConfig ? " TLS" : "", url, JoinUpstreams(*lc)));
    auto copy = std::make_shared<const agent::ReverseProxyListenerConfig>(*lc);
    // Both counts go up before the thread exists; if they were raised inside it, Stop could find
    // running at zero and return too early.
    m.TaskAdd();
    run->running.Add(1);
    m.Go([self, &m, run, i, copy, url](const core::StopSignal&) { self->ListenerThread(m, run, i, copy, url); });
  }
  m.TaskAdd();
  run->running.Add(1);
  m.Go([self, &m, run](const core::StopSignal&) { self->MetricsThread(m, run); });
  return core::Ok();
}

// Lives as long as its listener: it makes the proxy, publishes it in slot i, starts it and blocks
// in Wait. Failures and exceptions also lead to the end of the method, where the slot is emptied
// and the counts are settled, because Stop waits for them.
void Service::ListenerThread(service::Manager& m, std::shared_ptr<Run> run, size_t i,
                             std::shared_ptr<const agent::ReverseProxyListenerConfig> lc, std::string url) {
  auto failed = [&](std::string text) {
    std::lock_guard lock(run->mu);
    run->failures.push_back(url + ": " + std::move(text));
  };
  std::shared_ptr<RevProxy> last;
  try {
    auto metrics = std::make_shared<Metrics>();
    auto proxy = NewRevProxy(rpc_, ForwardConfig(lc, metrics, logger_), metrics);
    bool stopped = false;
    {
      // A stop takes this lock to close the run: a slot filled after it
      // would never be shut down, so the proxy is not started then.
      std::unique_lock lock(m_);
      stopped = run->stop.Closed();
      if (!stopped) run->proxies[i] = proxy;
    }
    int errnum = 0;
    if (stopped) {
      // nothing to serve
    } else if (auto st = proxy->Start(&errnum); !st) {
      const std::string& why = st.error().Message();
      // Logged before it counts: a start that waits for every listener's outcome says why after this line.
      if (errnum == EADDRINUSE) {
        std::string text = core::Sprintf("WARN reverse proxy %s: %s", url, why);
        core::Log(text);
        if (rpc_ && rpc_->Scoreboard) rpc_->Scoreboard->AddWarn(text);
      } else if (errnum != 0) {
        LogToCollector(core::Sprintf("Unhandled reverse proxy startup error (%d): %s", errnum, why));
      } else {
        LogToCollector(core::Sprintf("Failed to start reverse proxy %s: %s", url, why));
      }
      // A listener that never served leaves the list before its failure is noted,
      // so whoever sees the failure sees only the listeners that serve.
      {
        std::unique_lock lock(m_);
        // Moved out rather than reset, so that no proxy is destroyed while m_ is held.
        last = std::move(run->proxies[i]);
      }
      failed(why);
    } else {
      {
        std::lock_guard lock(run->mu);
        // listening is never lowered, so a listener that serves briefly and ends still counts as
        // having come up.
        ++run->listening;
      }
      run->cv.notify_all();
      if (auto st2 = proxy->Wait(); !st2 && !http::IsServerClosed(st2.error())) {
        failed(st2.error().Message());
        core::Logf("Reverse proxy %s exited: %s", url, st2.error().Message());
      }
    }
  } catch (...) {
    // Logging the fault may itself throw; swallowing that keeps the thread on course to the
    // count-downs below, without which Stop would wait forever.
    try {
      LogToCollector(core::Sprintf("Service %s panic - %s: %s", name_, service::detail::CurrentFaultText(),
                                   service::detail::StackTrace()));
    } catch (...) {
    }
  }
  {
    std::unique_lock lock(m_);
    if (run->proxies[i]) last = std::move(run->proxies[i]);
  }
  last.reset();  // outside the lock: the proxy's destructor joins its serving thread
  {
    std::lock_guard lock(run->mu);
    ++run->ended;
  }
  run->cv.notify_all();
  run->running.Done();
  m.TaskDone();
}

void Service::UpWatcher(service::Manager& m, std::shared_ptr<Run> run) {
  const size_t listeners = run->proxies.size();
  // The callback locks run->mu before notifying, so a stop cannot slip between the watcher's test
  // and its sleep.
  uint64_t cb = run->stop.Signal().AddCallback([run] {
    std::lock_guard lock(run->mu);
    run->cv.notify_all();
  });
  bool up = false;
  bool timedOut = false;
  {
    std::unique_lock lock(run->mu);
    timedOut = !run->cv.wait_for(lock, kUpWatch,
                                 [&] { return run->stop.Closed() || run->listening > 0 || run->ended == listeners; });
    // One serving listener is enough: of three, one listening and two ended gives up. Two
    // listeners that both fail give ended 2 and listening 0, so the wait ends at once and up stays
    // false.
    up = run->listening > 0 && !run->stop.Closed();
  }
  run->stop.Signal().RemoveCallback(cb);
  if (run->stop.Closed()) return;
  if (!up) {
    (void)timedOut;
    LogToCollector("WARN failed to determine if all reverse proxy listeners started: timeout");
    return;
  }
  UpFunc upFn;
  {
    std::shared_lock lock(m_);
    if (run_ != run) return;  // a later run has begun
    upFn = up_;
  }
  service::Time t = m.Clock().Now();
  // Conditional, so a stop that came in meanwhile keeps its own state and is not overwritten by
  // Up.
  if (!status_.SetStateIf(service::State::Starting, service::State::Up, t)) return;
  std::shared_ptr<service::Monitor> mon;
  {
    std::lock_guard lock(monMu_);
    mon = monitor_;
  }
  if (mon) mon->UpdateState(m, shared_from_this(), service::State::Up, t);
  // Called with no lock held, so it may call back into the service.
  if (upFn) upFn(status_);
}

void Service::MetricsThread(service::Manager& m, std::shared_ptr<Run> run) {
  auto next = m.Clock().MonotonicNow();
  while (true) {
    // Counted from the last deadline and not from now, so reports do not drift: one that takes 0.2
    // seconds leaves 0.8 to sleep.
    next += core::kSecond.ToChrono();
    if (!m.Clock().SleepUntil(next, &run->stop.Signal())) break;
    std::unique_lock lock(m_);
    for (const auto& p : run->proxies) {
      if (p) p->MaintFunc();
    }
  }
  run->running.Done();
  m.TaskDone();
}

// The caller holds m_. This only launches the shutdown tasks and closes the run; waiting for the
// threads is left to Stop.
core::Status Service::StopSteps(service::Manager& m, bool logging) {
  if (status_.State() == service::State::Disabled) return core::Err(service::kErrDisabled);
  if (!status_.Running()) return core::Err(service::kErrNotRunning);
  SetState(m, service::State::Stopping);
  if (logging) core::Log("Shutting down reverse proxies gracefully...");
  auto run = run_;
  auto self = shared_from_this();
  for (const auto& p : run->proxies) {
    if (!p) continue;
    std::string url = p->GetConfig().ListenerConfig->URL.String();
    m.TaskAdd();
    // The task's copy of p keeps the proxy alive until its Stop returns, even if the listener
    // thread empties the slot first.
    m.Go([self, &m, p, url, logging](const core::StopSignal&) {
      if (auto st = p->Stop(); !st) {
        self->LogToCollector(
            core::Sprintf("Failed to shutdown reverse proxy %s gracefully: %s", url, st.error().Message()));
      } else if (logging) {
        core::Logf("Shutdown reverse proxy %s", url);
      }
      m.TaskDone();
    });
  }
  // Done under m_, so a listener thread either filled its slot in time for the loop above or finds
  // the run closed and does not start. It also wakes the watcher and the metrics thread.
  run->stop.Close();
  return core::Ok();
}

core::Status Service::Stop(service::Manager& m) {
  std::shared_ptr<Run> run;
  {
    std::unique_lock lock(m_);
    if (auto st = StopSteps(m, true); !st) return st;
    run = run_;
  }
  // m_ is released by now because the listener threads lock it on their way out; waiting with it
  // held would deadlock.
  run->running.Wait();
  SetState(m, service::State::Down);
  if (logger_) (void)logger_->Flush();
  return core::Ok();
}

core::Status Service::Terminate(service::Manager& m) {
  std::unique_lock lock(m_);
  // Unlike Stop, this does not wait for the run's threads, and it skips the routine shutdown
  // messages; failures are still logged.
  if (status_.Running()) (void)StopSteps(m, false);
  if (logger_) logger_->Close();
  SetState(m, service::State::Terminated);
  return core::Ok();
}

}  // namespace vorsel::revproxy
