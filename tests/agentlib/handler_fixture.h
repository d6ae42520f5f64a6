// A small fixture for the request-handler tests: a bundle over a fake
// engine, a fake clock and a memory log.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/config.h"
#include "agent/state.h"
#include "agent/wafmsg.h"
#include "agentlib/handlers.h"
#include "core/clock.h"
#include "core/log.h"
#include "testutil/log_capture.h"

namespace vorsel::agentlib::testing {

// Forwards PreRequest and PostRequest to the two replaceable callbacks. The handlers share this
// one object with the bundle, so a callback that a test assigns is used from the next call on.
// Nothing locks the callbacks: set them before threads start.
class FakeEngine : public agent::WAFEngine {
 public:
  std::function<core::Status(agent::WAFMsgIn&)> pre = [](agent::WAFMsgIn& r) {
    r.WAFResponse = 200;
    return core::Ok();
  };
  std::function<core::Status(agent::WAFMsgIn&)> post = [](agent::WAFMsgIn&) { return core::Ok(); };

  agent::MapAny Config(std::string_view) const override { return {}; }
  std::pair<std::string, std::string> Endpoint(std::string_view) const override { return {}; }
  agent::NetworkUpdateResult NetworkUpdate(const scriptengine::Metrics&, const agent::Version&) override { return {}; }
  core::Status PostRequest(agent::WAFMsgIn& req) override { return post(req); }
  core::Status PreRequest(agent::WAFMsgIn& req) override { return pre(req); }
  bool Whitelist(const agent::WAFMsgIn&) const override { return false; }
};

// A configuration as the handlers see it by default: every request inspected.
inline std::shared_ptr<agent::Config> InspectingConfig() {
  auto cfg = std::make_shared<agent::Config>();
  cfg->SamplePercent = 100;
  // Negative means no override, so the engine's own code reaches the module.
  cfg->DebugAlwaysReply = -1;
  cfg->MaxRecords = 100;
  return cfg;
}

// The clock is declared first, and so destroyed last, because the objects below are built on it.
// Don't copy or move a Bundle: GetConfig captures this, and native.clock points into the object.
struct Bundle {
  core::FakeClock clock;
  std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
  std::shared_ptr<agent::Config> cfg = InspectingConfig();
  std::shared_ptr<scriptengine::Metrics> metrics =
      std::make_shared<scriptengine::Metrics>(scriptengine::Metrics::New());
  std::shared_ptr<agent::Scoreboard> scoreboard = std::make_shared<agent::Scoreboard>(100, clock);
  std::shared_ptr<Context> context = std::make_shared<Context>(500, &clock);
  std::shared_ptr<Meta> meta = std::make_shared<Meta>(MetaInit{}, &clock);
  RPCNative native;

  Bundle() {
    native.GetConfig = [this] { return std::shared_ptr<const agent::Config>(cfg); };
    // These are copies of the pointers. A test that replaces the scoreboard has to set both the
    // member and native's if it wants Queued() to count what the handlers store.
    native.Context = context;
    native.Meta = meta;
    native.Scoreboard = scoreboard;
    native.Metrics = metrics;
    native.Engine = engine;
    native.clock = &clock;
  }
  size_t Queued() { return scoreboard->GetEvents(agent::MetaCore{}, nullptr, 0).Signals; }
  int64_t Missed() { return metrics->Agent->Counter(kMissedUpdateRequest); }
};

// A module request of the fake clock's time.
inline agent::RPCMsgIn Request(const core::Clock& clock, agent::Pairs headers = {}) {
  agent::RPCMsgIn in;
  in.ModuleVersion = "modtest 1.2.3";
  in.ServerVersion = "srv/1";
  // Whole seconds of the fake clock, so the record has age zero for the expiry in Context until
  // the test advances the clock.
  in.Timestamp = std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count();
  in.RemoteAddr = "192.0.2.1";
  in.Method = "GET";
  in.Scheme = "http";
  in.URI = "/index?a=1";
  in.Protocol = "HTTP/1.1";
  // Only an absent list gets the default Host header; a list that is present is passed on as
  // given.
  in.HeadersIn = headers.Absent() ? agent::Pairs{{"Host", "example.test"}} : headers;
  return in;
}

inline agent::RPCMsgIn2 Update(std::string id, int32_t code = 0) {
  agent::RPCMsgIn2 u;
  u.RequestID = std::move(id);
  u.ResponseCode = code;
  return u;
}

// Captures the default logger's output while alive.
using testutil::LogCapture;

}  // namespace vorsel::agentlib::testing
