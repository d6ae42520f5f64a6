// The service kinds that run a body on a thread of their own: GenericService
// runs a body function until it returns or is told to stop through its
// StopChan; PeriodicService runs an optional initialisation once per run and
// then a job at a fixed interval.
//
// Both run on ServiceBase (service_base.h): its state machine, thread and
// lifetime rules hold for them.
//
// Thread safety: as ServiceBase. Exec, Restartable, Interval, Init and the periodic Exec are
// set while the service is made (options) and read by its thread; Interval
// may also be changed by Init, on that thread. Raw is written by the thread
// and may be read once the service has stopped.
#pragma once

#include <any>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/duration.h"
#include "core/error.h"
#include "core/sync.h"
#include "service/service.h"
#include "service/service_base.h"

namespace vorsel::service {

class GenericService;
class PeriodicService;

using GenericExecFunc = std::function<core::Status(Manager& m, GenericService& s, StopChan stop)>;
using GenericOption = std::function<core::Status(GenericService& s)>;
// The first result of a periodic service's Init: any value. It is held in a struct whose constructor takes no
// core::Result: std::expected<std::any, E> itself does not compile with clang 16 and libstdc++ 12 (the expected's
// constraints recurse through std::any's constructor from anything).
struct InitResult {
  InitResult() = default;
  template <typename T>
  requires(!std::is_same_v<std::remove_cvref_t<T>, InitResult> &&
           !std::is_same_v<std::remove_cvref_t<T>, core::Result<InitResult>>) InitResult(T&& v)
      : value(std::forward<T>(v)) {}
  std::any value;
};

using PeriodicInitFunc = std::function<core::Result<InitResult>(Manager& m, PeriodicService& s)>;
using PeriodicExecFunc = std::function<core::Status(Manager& m, PeriodicService& s)>;
using PeriodicOption = std::function<core::Status(PeriodicService& s)>;

class GenericService : public ServiceBase {
 public:
  explicit GenericService(std::string name);
  ~GenericService() override;

  GenericExecFunc Exec;  // the body

 private:
  friend class PeriodicService;
  friend core::Result<std::shared_ptr<PeriodicService>> NewPeriodicService(std::string, std::vector<PeriodicOption>);

  core::Result<Body> PrepareRun(Manager& m) override;
  std::shared_ptr<void> KeepAlive() override;
  std::pair<std::shared_ptr<service::Monitor>, std::shared_ptr<Service>> Listener() override;

  // The periodic service this one runs for: its monitor is told, naming it,
  // and its thread keeps it alive.
  std::weak_ptr<PeriodicService> outer_;
  bool hasOuter_ = false;
};

core::Result<std::shared_ptr<GenericService>> NewGenericService(std::string name,
                                                                std::vector<GenericOption> options = {});
GenericOption GenericExec(GenericExecFunc f);

class PeriodicService : public Service, public std::enable_shared_from_this<PeriodicService> {
 public:
  PeriodicService() = default;
  ~PeriodicService() override;

  core::Duration Interval = core::kSecond * 60;  // between runs of Exec
  PeriodicInitFunc Init;                         // once at the start of each run
  PeriodicExecFunc Exec;                         // at every tick
  std::any Raw;                                  // the first result of the last successful Init

  // The inner service that owns the thread, the lock and the status.
  const std::shared_ptr<GenericService>& Inner() const { return inner_; }

  bool Enable(Manager& m, bool on) override { return inner_->Enable(m, on); }
  bool Enabled() override { return inner_->Enabled(); }
  std::shared_ptr<service::Monitor> Monitor(std::shared_ptr<service::Monitor> monitor) override;
  std::string Name() override { return inner_->Name(); }
  core::Status Restart(Manager& m) override { return inner_->Restart(m); }
  bool Running() override { return inner_->Running(); }
  core::Status Start(Manager& m) override { return inner_->Start(m); }
  std::shared_ptr<service::Status> Status() override { return inner_->Status(); }
  core::Status Stop(Manager& m) override { return inner_->Stop(m); }
  core::Status Terminate(Manager& m) override { return inner_->Terminate(m); }

 private:
  friend class GenericService;
  friend core::Result<std::shared_ptr<PeriodicService>> NewPeriodicService(std::string, std::vector<PeriodicOption>);
  core::Status Loop(Manager& m, StopChan stop);

  std::shared_ptr<GenericService> inner_;
  std::mutex monMu_;
  std::shared_ptr<service::Monitor> monitor_;  // guarded by monMu_
};

core::Result<std::shared_ptr<PeriodicService>> NewPeriodicService(std::string name,
                                                                  std::vector<PeriodicOption> options = {});
// Error: kErrNonPositiveInterval for an interval that is not positive (an
// Init that sets one ends its run with that error).
PeriodicOption PeriodicInterval(core::Duration d);
inline constexpr const char* kErrNonPositiveInterval = "non-positive interval for ticker";
PeriodicOption PeriodicInit(PeriodicInitFunc f);
PeriodicOption PeriodicExec(PeriodicExecFunc f);

}  // namespace vorsel::service
