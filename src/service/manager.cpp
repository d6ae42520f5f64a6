/*
 * Keeps a registry of named services and starts, stops and restarts them in the order they were
 * registered. mu_ serialises those passes and the delayed starts of monitors, while regMu_ guards
 * only the registry and is released before a service is started, stopped or restarted, since a
 * restarting service may call ReplaceService. A stop closes the current generation signal, which
 * cancels delayed starts that carry it. Helper threads run through Go and are joined by ReapTasks.
 */
#include "service/manager.h"

#include "core/log.h"
#include "service/service_base.h"

namespace vorsel::service {

// The first generation is open from the beginning, so the first Start keeps it.
Manager::Manager(const core::Clock& clock) : clock_(clock), generation_(std::make_shared<core::StopSignal>()) {}

// closing_ goes first: helper tasks see it and can end, and StartScheduled refuses from then on. A
// delayed start that had already passed its check holds mu_, so Stop waits for it and then stops
// its service.
Manager::~Manager() {
  closing_.Close();
  Stop();
  ReapTasks(true);
}

core::Status Manager::AddService(std::shared_ptr<service::Service> s) {
  if (!s) return core::Err("nil service");
  std::string name = s->Name();
  std::lock_guard lock(regMu_);
  if (services_.contains(name)) return core::Err("service already exists");
  order_.push_back(name);
  services_.emplace(std::move(name), std::move(s));
  return core::Ok();
}

// A known name keeps its place in the order; a new one is appended and yields a null pointer. The
// old service is handed back, so its last reference cannot go away under regMu_.
core::Result<std::shared_ptr<service::Service>> Manager::ReplaceService(std::shared_ptr<service::Service> s) {
  if (!s) return core::Err("invalid service");
  std::string name = s->Name();
  std::lock_guard lock(regMu_);
  auto it = services_.find(name);
  if (it == services_.end()) {
    order_.push_back(name);
    services_.emplace(std::move(name), std::move(s));
    return std::shared_ptr<service::Service>();
  }
  std::shared_ptr<service::Service> old = std::move(it->second);
  it->second = std::move(s);
  return old;
}

core::Result<std::shared_ptr<service::Service>> Manager::Service(std::string_view name) {
  std::lock_guard lock(regMu_);
  auto it = services_.find(std::string(name));
  if (it == services_.end()) return core::Err("service does not exist");
  if (!it->second) return core::Err("invalid service");
  return it->second;
}

std::vector<std::shared_ptr<service::Service>> Manager::Services() {
  std::lock_guard lock(regMu_);
  std::vector<std::shared_ptr<service::Service>> out;
  out.reserve(order_.size());
  for (const auto& name : order_) {
    auto it = services_.find(name);
    if (it != services_.end() && it->second) out.push_back(it->second);
  }
  return out;
}

std::shared_ptr<service::Service> Manager::Lookup(const std::string& name) {
  std::lock_guard lock(regMu_);
  auto it = services_.find(name);
  return it == services_.end() ? nullptr : it->second;
}

// Returns a copy, so the passes over it hold no registry lock and a replacement during the loop
// does not disturb them.
std::vector<std::string> Manager::Order() {
  std::lock_guard lock(regMu_);
  return order_;
}

void Manager::Start() {
  std::lock_guard lock(mu_);
  // Monitors schedule their starts in the generation that begins here. It is not begun by the Stop before: a
  // service that went down on its own just before that Stop may tell its monitor only after the Stop returned, and
  // the start it schedules then must still be dropped.
  {
    std::lock_guard g(genMu_);
    if (generation_->IsClosed()) generation_ = std::make_shared<core::StopSignal>();
  }
  for (const auto& name : Order()) {
    auto s = Lookup(name);
    if (!s || !s->Enabled() || s->Running()) continue;
    if (auto st = s->Start(*this); !st) core::Logf("ERROR starting %s service: %s", name, st.error());
  }
}

void Manager::Stop() {
  std::lock_guard lock(mu_);
  // Starts that monitors scheduled before or during this stop are dropped:
  // they take the generation that closes here.
  {
    std::lock_guard g(genMu_);
    generation_->Close();
  }
  for (const auto& name : Order()) {
    auto s = Lookup(name);
    if (!s || !s->Enabled() || !s->Running()) continue;
    if (auto st = s->Stop(*this); !st) core::Logf("ERROR stopping %s service: %s", name, st.error());
  }
}

// Counted as a task so that Wait covers it. Release is declared before the lock and therefore
// destroyed after it: mu_ is free again by the time the count drops.
void Manager::Restart() {
  TaskAdd();
  struct Release {
    Manager* m;
    ~Release() { m->TaskDone(); }
  } release{this};
  std::lock_guard lock(mu_);
  for (const auto& name : Order()) {
    auto s = Lookup(name);
    if (!s || !s->Enabled() || !s->Running()) continue;
    if (auto st = s->Restart(*this); !st) core::Logf("ERROR restarting %s service: %s", name, st.error());
  }
}

void Manager::QueueRestart() {
  Go([this](const core::StopSignal&) { Restart(); });
}

// Pointers are collected under regMu_, and the services are asked for their status only after it
// is released.
std::map<std::string, std::shared_ptr<service::Status>> Manager::Status() {
  std::vector<std::shared_ptr<service::Service>> all;
  {
    std::lock_guard lock(regMu_);
    for (const auto& [name, s] : services_) {
      if (s) all.push_back(s);
    }
  }
  std::map<std::string, std::shared_ptr<service::Status>> out;
  for (const auto& s : all) out[s->Name()] = s->Status();
  return out;
}

void Manager::Wait() { tasks_.Wait(); }
void Manager::TaskAdd() { tasks_.Add(1); }
void Manager::TaskDone() { tasks_.Done(); }

std::shared_ptr<core::StopSignal> Manager::StopGeneration() {
  std::lock_guard g(genMu_);
  return generation_;
}

// The caller passes the generation it took when scheduling. Say it took G1: Stop closes G1, Start
// installs G2, and the delayed start still finds G1 closed and is dropped. Holding mu_ keeps a
// Stop from slipping in between this check and the start.
void Manager::StartScheduled(const std::shared_ptr<service::Service>& s,
                             const std::shared_ptr<core::StopSignal>& generation) {
  if (!s) return;
  std::lock_guard lock(mu_);
  if (generation->IsClosed() || closing_.IsClosed()) return;
  // A service that a restart replaced in the registry stays stopped.
  if (auto registered = Lookup(s->Name()); registered && registered != s) return;
  (void)s->Start(*this);
}

void Manager::Go(std::function<void(const core::StopSignal& closing)> fn) {
  ReapTasks(false);
  auto task = std::make_shared<Task>();
  // Held until the thread object is stored. The new thread needs the same lock to set done, so a
  // task marked done has its thread member in place.
  std::lock_guard lock(goMu_);
  goTasks_.push_back(task);
  task->thread = std::jthread([this, task, fn = std::move(fn)] {
    try {
      fn(closing_);
    } catch (...) {
      // A fault in a helper thread ends that thread only.
      try {
        core::Logf("Service manager task panic - %s", detail::CurrentFaultText());
      } catch (...) {
        // Logging itself failed (out of memory): nothing is left to tell.
      }
    }
    std::lock_guard lock(goMu_);
    task->done = true;
  });
}

// With all set, unfinished tasks are taken and waited for too. Joining happens outside goMu_,
// because a task locks it as its last step and would otherwise deadlock with the joiner.
void Manager::ReapTasks(bool all) {
  std::list<std::shared_ptr<Task>> finished;
  {
    std::lock_guard lock(goMu_);
    for (auto it = goTasks_.begin(); it != goTasks_.end();) {
      if (all || (*it)->done) {
        finished.push_back(std::move(*it));
        it = goTasks_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& t : finished) {
    if (t->thread.joinable() && t->thread.get_id() != std::this_thread::get_id()) t->thread.join();
  }
}

}  // namespace vorsel::service
