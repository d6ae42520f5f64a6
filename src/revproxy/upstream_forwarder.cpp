#include "http/server.h"
#include "revproxy/forward.h"

namespace vorsel::revproxy {

core::Result<UpstreamForwarder> NewUpstreamForwarder(const agent::ReverseProxyListenerConfig&,
                                                     std::shared_ptr<Metrics>) {
  UpstreamForwarder f;
  f.Forward = [](http::ResponseWriter& w, http::Request&, UpstreamRequest) {
    http::Error(w, http::StatusText(502), 502);
  };
  return f;
}

}  // namespace vorsel::revproxy
