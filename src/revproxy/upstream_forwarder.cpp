#include "http/server.h"
#include "revproxy/forward.h"

namespace vorsel::revproxy {

core::Result<Forwarder> NewUpstreamForwarder(const agent::ReverseProxyListenerConfig&, std::shared_ptr<Metrics>) {
  return Forwarder(
      [](http::ResponseWriter& w, http::Request&, UpstreamRequest) { http::Error(w, http::StatusText(502), 502); });
}

}  // namespace vorsel::revproxy
