/*
 * Connects a service manager's stop request to the agent's own shutdown. StartService checks the
 * session, sets the configuration variable where needed and may start a dispatcher thread. The
 * handler on that thread answers requests until a stop or shutdown, which it passes through the
 * relay. The relay is a rendezvous: the sender stays blocked until a receiver has taken the
 * request.
 */
#include "main/service_adapter.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "core/log.h"

namespace vorsel::agentmain {

void ServiceStopRelay::Send() {
  std::unique_lock lock(mu_);
  // One sender at a time: a second one waits for the first to be taken.
  cv_.wait(lock, [&] { return !offered_; });
  offered_ = true;
  // With taken_ at 3 the ticket is 4, and Send returns once the count reaches 4. Testing offered_
  // instead could hang, as the next sender may set it again before this one wakes; for the same
  // reason the test is >=, not ==.
  const uint64_t ticket = taken_ + 1;
  cv_.notify_all();
  cv_.wait(lock, [&] { return taken_ >= ticket; });
}

bool ServiceStopRelay::Receive(const core::StopSignal* stop) {
  uint64_t cb = 0;
  if (stop != nullptr) {
    cb = stop->AddCallback([this] {
      // Taking the lock keeps the wake-up from falling between the waiter's test of the signal and
      // its sleep.
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
  }
  bool got = false;
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return offered_ || (stop != nullptr && stop->IsClosed()); });
    // An offered value wins over a stop that closed meanwhile, so its sender is released.
    if (offered_) {
      offered_ = false;
      taken_++;
      got = true;
      cv_.notify_all();
    }
  }
  // Done after mu_ is released, because the callback locks it too.
  if (stop != nullptr) stop->RemoveCallback(cb);
  return got;
}

std::pair<bool, uint32_t> ServiceHandler::Execute(const std::vector<std::string>& /*args*/,
                                                  const std::function<std::optional<ChangeRequest>()>& next,
                                                  const std::function<void(const ServiceStatus&)>& report) {
  report(ServiceStatus{kStateRunning, kAcceptStop | kAcceptShutdown, 0, 0});
  if (!next) {
    core::StopSignal never;
    never.Wait();
  }
  for (;;) {
    std::optional<ChangeRequest> req = next();
    if (!req) return {false, 0};
    switch (req->Cmd) {
      case kCmdInterrogate:
        report(req->CurrentStatus);
        break;
      case kCmdStop:
      case kCmdShutdown:
        // Reported before Send, which can block until a receiver comes.
        report(ServiceStatus{kStateStopped, 0, 0, 0});
        stopped_.Send();
        return {false, 0};
      default:
        break;
    }
  }
}

core::Result<std::string> LinuxServiceControl::ExecutableDir() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return core::Err(core::PathError("readlink", "/proc/self/exe", errno));
  // readlink adds no terminating zero, so the length comes from n. "/opt/v/agent" gives "/opt/v",
  // and "/agent" gives "/".
  std::string path(buf, static_cast<std::size_t>(n));
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return std::string(".");
  if (slash == 0) return std::string("/");
  return path.substr(0, slash);
}

core::Status LinuxServiceControl::RunDispatcher(std::string_view, ServiceHandler&) {
  return core::Err("no service control manager on this platform");
}

std::jthread StartService(ServiceControl& control, ServiceStopRelay& stopped) {
  auto interactive = control.IsInteractive();
  if (!interactive)
    core::Fatalf("failed to determine if we are running in an interactive session: %v", interactive.error());

  if (control.ConfigBesideExecutable()) {
    const char* cur = std::getenv(std::string(kConfigEnv).c_str());
    // A value already set wins; an empty one counts as missing.
    if (cur == nullptr || *cur == '\0') {
      auto dir = control.ExecutableDir();
      if (!dir) core::Fatalf("could not determine the executable directory: %v", dir.error());
      std::string file = *dir;
      if (file.empty() || file.back() != '/') file += '/';
      file += kConfigFileName;
      ::setenv(std::string(kConfigEnv).c_str(), file.c_str(), 1);
    }
  }

  if (*interactive) return {};
  // Both references must outlive the thread, so the caller declares control and relay before the
  // returned jthread.
  return std::jthread([&control, &stopped] {
    ServiceHandler handler(stopped);
    auto st = control.RunDispatcher(kServiceName, handler);
    if (!st) {
      try {
        core::Fatalf("error starting service: %v", st.error());
      } catch (const core::FatalError&) {
        // A test's fatal hook returned; the thread ends.
      }
    }
  });
}

}  // namespace vorsel::agentmain
