// Helpers of the proxy tests: listener configurations, a request-handler
// bundle over a fixed configuration, a loopback upstream that echoes what it
// received, and a blocking HTTP/1.1 exchange.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../http/test_client.h"
#include "agent/config.h"
#include "agent/scoreboard.h"
#include "agent/waf_engine.h"
#include "agent/wafmsg.h"
#include "agentlib/handlers.h"
#include "agentlib/meta.h"
#include "http/server.h"
#include "scriptengine/metrics.h"

namespace vorsel::revproxy::testing {

inline http::ParsedURL MustURL(std::string_view text) {
  auto u = http::ParseURL(text);
  EXPECT_TRUE(u.has_value()) << text;
  return u ? *u : http::ParsedURL{};
}

inline std::shared_ptr<agent::ReverseProxyListenerConfig> Listener(std::string_view url,
                                                                   const std::vector<std::string>& upstreams) {
  auto lc = std::make_shared<agent::ReverseProxyListenerConfig>();
  lc->URL = MustURL(url);
  lc->ShutdownTimeout = core::Duration(std::chrono::seconds(5));
  lc->TrustProxyHeaders = true;
  lc->PassHostHeader = true;
  for (const auto& u : upstreams) {
    auto up = std::make_shared<agent::ReverseProxyUpstreamConfig>();
    up->URL = MustURL(u);
    lc->Upstreams.push_back(up);
  }
  return lc;
}

// Answers 406 for a request whose URI holds "block", 200 otherwise; counts
// the requests it decided.
class DecidingEngine : public agent::WAFEngine {
 public:
  agent::MapAny Config(std::string_view) const override { return {}; }
  std::pair<std::string, std::string> Endpoint(std::string_view) const override { return {}; }
  agent::NetworkUpdateResult NetworkUpdate(const scriptengine::Metrics&, const agent::Version&) override { return {}; }
  core::Status PostRequest(agent::WAFMsgIn&) override { return core::Ok(); }
  core::Status PreRequest(agent::WAFMsgIn& r) override {
    decided++;
    r.WAFResponse = r.URI.find("block") != std::string::npos ? 406 : 200;
    return core::Ok();
  }
  bool Whitelist(const agent::WAFMsgIn&) const override { return false; }
  std::atomic<int> decided{0};
};

// A bundle whose configuration holds the listeners, deciding with a
// DecidingEngine.
inline std::shared_ptr<agentlib::RPCNative> Bundle(
    std::vector<std::shared_ptr<agent::ReverseProxyListenerConfig>> listeners, int64_t samplePercent = 100,
    int64_t maxInspecting = 0) {
  auto cfg = std::make_shared<agent::Config>();
  cfg->SamplePercent = samplePercent;
  cfg->MaxInspecting = maxInspecting;
  auto rp = std::make_shared<agent::ReverseProxyConfig>();
  for (auto& l : listeners) rp->Listeners.push_back(l);
  cfg->ReverseProxyConfig = rp;
  auto b = std::make_shared<agentlib::RPCNative>();
  std::shared_ptr<const agent::Config> c = cfg;
  b->GetConfig = [c] { return c; };
  b->Scoreboard = std::make_shared<agent::Scoreboard>(100);
  b->Metrics = std::make_shared<scriptengine::Metrics>(scriptengine::Metrics::New());
  b->Context = std::make_shared<agentlib::Context>();
  b->Meta = std::make_shared<agentlib::Meta>(agentlib::MetaInit{});
  b->Engine = std::make_shared<DecidingEngine>();
  return b;
}

// An HTTP server on 127.0.0.1 (a free port) with the handler.
class TestServer {
 public:
  explicit TestServer(std::shared_ptr<http::Handler> h) {
    http::ServerOptions o;
    o.address = "127.0.0.1:0";
    o.handler = std::move(h);
    server_ = std::make_unique<http::Server>(std::move(o));
    auto l = http::Listen("127.0.0.1:0", false);
    EXPECT_TRUE(l.has_value());
    addr_ = l->Addr();
    thread_ = std::jthread([this, l = std::move(*l)]() mutable { (void)server_->Serve(std::move(l)); });
  }
  ~TestServer() {
    server_->Close();
    thread_.join();
  }
  const std::string& Addr() const { return addr_; }
  std::string URL() const { return "http://" + addr_; }
  int Port() const { return std::stoi(addr_.substr(addr_.rfind(':') + 1)); }

 private:
  std::unique_ptr<http::Server> server_;
  std::string addr_;
  std::jthread thread_;
};

inline int PortOf(const std::string& addr) { return std::stoi(addr.substr(addr.rfind(':') + 1)); }

// Sends one request (a full request text) to 127.0.0.1:port on a connection
// of its own and returns everything the server sent until it closed.
inline std::string Exchange(int port, const std::string& request) {
  http::testing::Client c(port);
  EXPECT_TRUE(c.Connected());
  c.Send(request);
  return c.ReadAll();
}

inline std::string Get(int port, const std::string& target, const std::string& extra = "") {
  return Exchange(port, "GET " + target + " HTTP/1.1\r\nHost: client.test\r\nConnection: close\r\n" + extra + "\r\n");
}

}  // namespace vorsel::revproxy::testing
