// The reverse proxy as one supervised service: every configured listener is
// served by its own RevProxy (revproxy.h) for as long as the service runs.
//
// A start reads the current configuration, logs (and adds to the upload
// batch as info) "Starting%s Reverse Proxy (%s <=> %s)" per listener, and
// runs per listener a thread that builds the listener's proxy, puts it in
// its slot, starts it and waits for its serving to end; an up watcher that
// records Up once a listener is listening; and a metrics thread that reports
// every listener's counters once a second (the manager's clock). A stop logs
// "Shutting down reverse proxies gracefully...", shuts every listener down
// gracefully on a thread of its own and, with the service lock released,
// waits until the run's threads have ended, records Down and flushes the
// access log. Restart only re-opens the access log. The configuration is read
// at each start.
//
// Each run owns its slots, its stop channel and its thread count, so a
// thread of an earlier run never touches a later run's slots.
//
// A listener that cannot listen is never silent: address in use logs (and
// queues as a warning) "WARN reverse proxy %s: %s"; another system error
// "Unhandled reverse proxy startup error (%d): %s"; any other failure
// "Failed to start reverse proxy %s: %s". Each failure is kept in
// ListenerFailures() for the run, and the service becomes Up only once a
// listener is actually listening: when every listener failed it stays
// Starting and logs "WARN failed to determine if all reverse proxy listeners
// started: timeout".
//
// Thread safety: the Service interface as service.h gives it. Status,
// Running, Enabled, Name and ListenerFailures never wait for a start, stop or
// restart in progress. Lock order: the manager's lock, then the service lock
// m_, then the status lock and the metric containers' locks.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "agentlib/handlers.h"
#include "core/error.h"
#include "core/sync.h"
#include "revproxy/access_log.h"
#include "revproxy/revproxy.h"
#include "service/manager.h"
#include "service/service.h"
#include "service/status.h"

namespace vorsel::revproxy {

class Service final : public service::Service, public std::enable_shared_from_this<Service> {
 public:
  using UpFunc = std::function<void(const service::Status&)>;

  // The service "name" over the bundle: makes the test harness when it is
  // configured, and opens the access log when the configuration names one.
  static std::shared_ptr<Service> NewService(std::string name, std::shared_ptr<agentlib::RPCNative> rpc);

  // Sets the callback run once the service is up.
  void OnUp(UpFunc up);

  bool Enable(service::Manager& m, bool on) override;
  bool Enabled() override;
  std::shared_ptr<service::Monitor> Monitor(std::shared_ptr<service::Monitor> monitor) override;
  std::string Name() override { return name_; }
  core::Status Restart(service::Manager& m) override;
  bool Running() override;
  core::Status Start(service::Manager& m) override;
  std::shared_ptr<service::Status> Status() override;
  core::Status Stop(service::Manager& m) override;
  core::Status Terminate(service::Manager& m) override;

  // The failures of the current run's listeners ("<listener URL>: <error>"),
  // in the order they happened.
  std::vector<std::string> ListenerFailures();
  // The filled slots of the current run, in listener order.
  std::vector<std::shared_ptr<RevProxy>> Proxies();
  // The access-log writer, or none.
  std::shared_ptr<AccessLogWriter> AccessLog() const { return logger_; }

  struct Run;  // one start's slots, stop channel and threads

 private:
  Service(std::string name, std::shared_ptr<agentlib::RPCNative> rpc);

  void SetState(service::Manager& m, service::State s);
  // Formats nothing: logs text and queues it as an info record.
  void LogToCollector(const std::string& text);
  core::Status StopSteps(service::Manager& m, bool logging);  // with m_ held
  void ListenerThread(service::Manager& m, std::shared_ptr<Run> run, size_t i,
                      std::shared_ptr<const agent::ReverseProxyListenerConfig> lc, std::string url);
  void UpWatcher(service::Manager& m, std::shared_ptr<Run> run);
  void MetricsThread(service::Manager& m, std::shared_ptr<Run> run);

  const std::shared_ptr<agentlib::RPCNative> rpc_;
  const std::string name_;
  std::shared_mutex m_;
  std::shared_ptr<AccessLogWriter> logger_;  // opened once, when made
  service::Status status_;
  std::shared_ptr<Run> run_;  // the current run; guarded by m_
  UpFunc up_;                 // guarded by m_
  std::mutex monMu_;
  std::shared_ptr<service::Monitor> monitor_;  // guarded by monMu_
};

// NewService, under the name start-up gives it.
inline std::shared_ptr<Service> NewService(std::string name, std::shared_ptr<agentlib::RPCNative> rpc) {
  return Service::NewService(std::move(name), std::move(rpc));
}

}  // namespace vorsel::revproxy
