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
// Thread safety: as ServiceBase (service_base.h).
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
#include "service/service_base.h"

namespace vorsel::service {

class HTTPService;
using HTTPServiceOption = std::function<core::Status(HTTPService& s)>;

// How long a stop waits for requests in progress before it closes them.
inline constexpr core::Duration kHTTPShutdownTimeout = core::kSecond;

class HTTPService : public ServiceBase {
 public:
  explicit HTTPService(std::string name);
  ~HTTPService() override;

  // Makes a fresh instance in place of this one (see above).
  core::Status Restart(Manager& m) override;

  // The listen address and the configured server.
  std::string Address();
  std::shared_ptr<http::Server> Server();

 private:
  friend HTTPServiceOption HTTPServiceServer(std::shared_ptr<http::Server> server);
  friend HTTPServiceOption HTTPServiceAddress(std::string address);
  friend core::Result<std::shared_ptr<HTTPService>> NewHTTPService(std::string name,
                                                                   std::vector<HTTPServiceOption> options);

  core::Result<Body> PrepareRun(Manager& m) override;
  core::Status InterruptRun(Manager& m) override;
  void AbortRun() override;

  std::mutex cfgMu_;
  std::string laddr_;                     // guarded by cfgMu_
  std::shared_ptr<http::Server> server_;  // the configured server; guarded by cfgMu_
  std::shared_ptr<http::Server> live_;    // the server of the current run; guarded by m_
};

core::Result<std::shared_ptr<HTTPService>> NewHTTPService(std::string name,
                                                          std::vector<HTTPServiceOption> options = {});
// Sets the server and takes its address as the listen address. Error: "cannot
// specify more than one server/handler".
HTTPServiceOption HTTPServiceServer(std::shared_ptr<http::Server> server);
// Sets the listen address, and the server's address when one is set.
HTTPServiceOption HTTPServiceAddress(std::string address);

}  // namespace vorsel::service
