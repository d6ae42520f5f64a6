/*
 * Builds the two functions through which a listener's requests reach its upstream. Forward runs
 * each exchange through a metrics transport and then the client, while CloseAll acts on that same
 * client. The closures share ownership of the client and the metrics, so both outlive this call.
 */
#include "agent/features.h"
#include "agentlib/metrics_wrappers.h"
#include "core/log.h"
#include "http/client.h"
#include "http/server.h"
#include "http/upstream.h"
#include "revproxy/forward.h"

namespace vorsel::revproxy {

core::Result<UpstreamForwarder> NewUpstreamForwarder(const agent::ReverseProxyListenerConfig& lc,
                                                     std::shared_ptr<Metrics> m) {
  // Checked first because the closures below dereference m without testing it again.
  if (!m) return core::Err("no metrics");
  http::UpstreamOptions o;
  if (const auto& t = lc.Transport) {
    o.dialTimeout = t->ConnectTimeout;
    o.tcpKeepAlive = t->KeepAlive;
    o.maxIdleConns = t->MaxIdleConns;
    o.maxIdleConnsPerHost = t->MaxIdleConnsPerHost;
    o.idleConnTimeout = t->IdleConnTimeout;
    o.tlsHandshakeTimeout = t->TLSHandshakeTimeout;
    o.expectContinueTimeout = t->ExpectContinueTimeout;
    o.insecureSkipVerify = t->InsecureSkipVerify;
    // With a transport section, the environment's proxy is used only when this flag asks for it;
    // with no section at all, it is the default.
    if (t->ProxyFromEnvironment) o.proxy = http::EnvironmentProxyFunc();
  } else {
    o.proxy = http::EnvironmentProxyFunc();
  }
  o.onDial = [m]() -> std::unique_ptr<http::ConnObserver> { return agentlib::NewMetricsConn(m->upstream.Conn); };
  auto client = std::make_shared<http::UpstreamClient>(std::move(o));
  UpstreamForwarder f;
  f.Forward = [client, m](http::ResponseWriter& w, http::Request& in, UpstreamRequest out) {
    agentlib::MetricsTransport transport(m->upstream);
    auto st = http::Forward(w, in, out, [&](const http::UpstreamRequest& req, http::Body* body) {
      return transport.RoundTrip([&] { return client->RoundTrip(req, body); });
    });
    // The forwarder's own diagnostics are for development only.
    if (!st && agent::FeatureEnabled("devmode")) core::Logf("http: proxy error: %s", st.error().Message());
    // Reached after a failed forward too, since the error above is at most logged.
    KeepRewriteTexts(out);
  };
  f.CloseAll = [client] { client->CloseAll(); };
  return f;
}

}  // namespace vorsel::revproxy
