// HTTPService: a supervised HTTP server on a listening socket.
//
// A start opens the listener (with address reuse, then plainly) and serves it
// on a thread of its own; a stop shuts the server down gracefully within 1 s
// and closes it at once when that fails. Without a server option the service
// answers every request with 500 "Internal Server Error". A restart makes a
// fresh instance with the same server, starts it and puts it in the manager
// in place of this one; the attached monitor moves to the new instance.
//
// Each run serves with a fresh http::Server built from the configured
// server's options (same handler and address), since a server that was shut
// down does not serve again.
//
// Thread safety: as for the other service kinds (see generic.h).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/duration.h"
#include "core/error.h"
#include "core/sync.h"
#include "http/server.h"
#include "service/service.h"

namespace vorsel::service {

class HTTPService;
using HTTPServiceOption = std::function<core::Status(HTTPService& s)>;

// How long a stop waits for requests in progress before it closes them.
inline constexpr core::Duration kHTTPShutdownTimeout = core::kSecond;

class HTTPService : public Service, public std::enable_shared_from_this<HTTPService> {
 public:
  explicit HTTPService(std::string name);
  ~HTTPService() override;

  bool Restartable = true;  // whether Restart acts

  bool Enable(Manager& m, bool on) override;
  bool Enabled() override;
  std::shared_ptr<service::Monitor> Monitor(std::shared_ptr<service::Monitor> monitor) override;
  std::string Name() override { return name_; }
  core::Status Restart(Manager& m) override;
  bool Running() override;
  core::Status Start(Manager& m) override;
  std::shared_ptr<service::Status> Status() override;
  core::Status Stop(Manager& m) override;
  core::Status Terminate(Manager& m) override;

  // The listen address and the configured server.
  std::string Address();
  std::shared_ptr<http::Server> Server();

 private:
  friend HTTPServiceOption HTTPServiceServer(std::shared_ptr<http::Server> server);
  friend HTTPServiceOption HTTPServiceAddress(std::string address);
  friend core::Result<std::shared_ptr<HTTPService>> NewHTTPService(std::string name,
                                                                   std::vector<HTTPServiceOption> options);

  void SetState(Manager& m, State s);
  bool SetStateIf(Manager& m, State from, State s);
  core::Status StartLocked(Manager& m);
  core::Status StopLocked(Manager& m);
  void Serve(Manager& m, std::shared_ptr<http::Server> live, http::Listener listener);

  std::mutex m_;  // the service lock
  const std::string name_;
  std::mutex cfgMu_;
  std::string laddr_;                     // guarded by cfgMu_
  std::shared_ptr<http::Server> server_;  // the configured server; guarded by cfgMu_
  service::Status status_;
  std::mutex stepMu_;  // makes a state step (record, then tell) atomic
  core::WaitGroup running_;
  std::shared_ptr<http::Server> live_;  // the server of the current run; guarded by m_
  std::mutex monMu_;
  std::shared_ptr<service::Monitor> monitor_;  // guarded by monMu_
  std::jthread thread_;                        // guarded by m_
};

core::Result<std::shared_ptr<HTTPService>> NewHTTPService(std::string name,
                                                          std::vector<HTTPServiceOption> options = {});
// Sets the server and takes its address as the listen address. Error: "cannot
// specify more than one server/handler".
HTTPServiceOption HTTPServiceServer(std::shared_ptr<http::Server> server);
// Sets the listen address, and the server's address when one is set.
HTTPServiceOption HTTPServiceAddress(std::string address);

}  // namespace vorsel::service
