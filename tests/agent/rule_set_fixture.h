// Test helpers of the rule-set tests: a rule set compiled at a fixed agent version, and a request record as
// NewWAFMsgIn builds it from a module's record.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "agent/goshvm.h"
#include "agent/wafmsg.h"

namespace vorsel::agent::ruletest {

inline Version TestVersion() { return NewVersion("1.7.0", "12", "abc"); }

inline std::shared_ptr<GoshVM> MustVM(std::string_view init, std::string_view pre, std::string_view post = "") {
  auto vm = NewGoshVM(init, pre, post, scriptengine::Metrics::New(), TestVersion());
  EXPECT_TRUE(vm.has_value()) << (vm ? "" : vm.error().Message());
  return vm ? *vm : nullptr;
}

inline std::shared_ptr<WAFMsgIn> Request(std::string uri, Pairs headers = {}, std::string body = "") {
  RPCMsgIn in;
  in.Method = body.empty() ? "GET" : "POST";
  in.URI = std::move(uri);
  in.RemoteAddr = "192.0.2.7";
  in.Timestamp = 1700000000;
  in.HeadersIn = std::move(headers);
  in.PostBody = std::move(body);
  return NewWAFMsgIn(std::move(in), "agent-host", "X-Forwarded-For", IPNetworks{});
}

}  // namespace vorsel::agent::ruletest
