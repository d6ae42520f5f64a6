// The operating-system service adapter.
//
// The agent can run under a service control manager as the service
// "vorsel-agent": the manager's stop and shutdown requests become the agent's
// termination. The platform's part (is the session interactive, where is the
// executable, run the dispatcher) sits behind ServiceControl; on Linux the
// process always counts as interactive, no dispatcher runs, and a stop from
// the service manager arrives as SIGTERM.
//
// ServiceStopRelay carries one stop request at a time from the handler to the
// signal relay: Send waits until a receiver has taken the value.
//
// Thread safety: ServiceStopRelay may be used from any threads; Execute runs
// on the dispatcher's thread and touches only its queues and the relay.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/sync.h"

namespace vorsel::agentmain {

inline constexpr std::string_view kServiceName = "vorsel-agent";
inline constexpr std::string_view kConfigEnv = "VORSEL_CONFIG";
inline constexpr std::string_view kConfigFileName = "agent.conf";

// The service control manager's values.
inline constexpr uint32_t kStateStopped = 1;
inline constexpr uint32_t kStateRunning = 4;
inline constexpr uint32_t kAcceptStop = 1;
inline constexpr uint32_t kAcceptShutdown = 4;
inline constexpr uint32_t kCmdStop = 1;
inline constexpr uint32_t kCmdInterrogate = 4;
inline constexpr uint32_t kCmdShutdown = 5;

struct ServiceStatus {
  uint32_t State = 0;
  uint32_t Accepts = 0;
  uint32_t CheckPoint = 0;
  uint32_t WaitHint = 0;
  friend bool operator==(const ServiceStatus&, const ServiceStatus&) = default;
};

struct ChangeRequest {
  uint32_t Cmd = 0;
  uint32_t EventType = 0;
  uint32_t EventData = 0;
  ServiceStatus CurrentStatus;
};

// One stop request at a time, handed over without a buffer.
class ServiceStopRelay {
 public:
  // Waits until a receiver has taken the value.
  void Send();
  // Waits for a value; false when stop closed first.
  bool Receive(const core::StopSignal* stop = nullptr);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool offered_ = false;  // guarded by mu_: a sender waits
  uint64_t taken_ = 0;    // guarded by mu_: values received so far
};

// The handler the dispatcher calls.
class ServiceHandler {
 public:
  explicit ServiceHandler(ServiceStopRelay& stopped) : stopped_(stopped) {}
  // Next blocks for the next change request and returns nullopt when the
  // queue has ended; an empty Next means there is no queue and Execute waits
  // for ever. Report sends a status to the manager. Returns the flag for a
  // service-specific exit code and the exit code.
  std::pair<bool, uint32_t> Execute(const std::vector<std::string>& args,
                                    const std::function<std::optional<ChangeRequest>()>& next,
                                    const std::function<void(const ServiceStatus&)>& report);

 private:
  ServiceStopRelay& stopped_;
};

class ServiceControl {
 public:
  virtual ~ServiceControl() = default;
  virtual core::Result<bool> IsInteractive() = 0;
  // Whether VORSEL_CONFIG defaults to agent.conf beside the executable.
  virtual bool ConfigBesideExecutable() const = 0;
  virtual core::Result<std::string> ExecutableDir() = 0;
  // Runs the dispatcher for the service until the handler's Execute returns.
  virtual core::Status RunDispatcher(std::string_view name, ServiceHandler& handler) = 0;
};

// Linux: always interactive, no dispatcher, the configuration default stays
// "/etc/vorsel/agent.conf".
class LinuxServiceControl final : public ServiceControl {
 public:
  core::Result<bool> IsInteractive() override { return true; }
  bool ConfigBesideExecutable() const override { return false; }
  core::Result<std::string> ExecutableDir() override;
  core::Status RunDispatcher(std::string_view name, ServiceHandler& handler) override;
};

// Start-up's step after the log is set up: checks the session, gives
// VORSEL_CONFIG its default where the platform puts one, and in a service
// session starts the dispatcher thread (the returned thread; not joinable
// when none runs). Failures are fatal.
std::jthread StartService(ServiceControl& control, ServiceStopRelay& stopped);

}  // namespace vorsel::agentmain
