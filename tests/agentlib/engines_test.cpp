// The engines that need no download: the no-op engine, the static engine over one rule set, and the holder that
// forwards to the engine set into it, also while engines are swapped under running requests.
#include "agentlib/engines.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "agent/builtin_rules.h"
#include "agent/mapany.h"
#include "agent/wafmsg.h"

namespace vorsel::agentlib {
namespace {

agent::Version EnginesVersion() { return agent::NewVersion("1.7.0", "1", "x"); }

std::shared_ptr<agent::WAFMsgIn> GetRequest(std::string uri) {
  agent::RPCMsgIn in;
  in.Method = "GET";
  in.URI = std::move(uri);
  in.RemoteAddr = "192.0.2.1";
  return agent::NewWAFMsgIn(std::move(in), "h", "X-Forwarded-For", agent::IPNetworks{});
}

std::shared_ptr<WAFStatic> Static(std::string_view init, std::string_view pre, std::string_view post = "") {
  auto e = NewWAFStatic(init, pre, post, scriptengine::Metrics::New(), EnginesVersion());
  EXPECT_TRUE(e.has_value()) << (e ? "" : e.error().Message());
  return e ? *e : nullptr;
}

TEST(WAFSwappable, AnswersAsNoopUntilAnEngineIsSet) {
  WAFSwappable h;
  auto req = GetRequest("/");
  req->WAFResponse = 406;
  req->ClientRequestID = "x";
  ASSERT_TRUE(h.PreRequest(*req).has_value());
  EXPECT_EQ(req->WAFResponse, 200);
  EXPECT_TRUE(req->ClientRequestID.empty());
  EXPECT_TRUE(h.PostRequest(*req).has_value());
  EXPECT_FALSE(h.Whitelist(*req));
  agent::NetworkUpdateResult u = h.NetworkUpdate(scriptengine::Metrics::New(), EnginesVersion());
  EXPECT_EQ(u.Count, 0);
  EXPECT_FALSE(u.Err.has_value());
  EXPECT_EQ(h.Endpoint("k"), (std::pair<std::string, std::string>{}));
  // Each Config of the no-op engine is a new map: a change to one is not seen by the next.
  agent::MapAny m = h.Config("");
  ASSERT_TRUE(agent::MapAnySet(m, "a", tmpl::Value::Int(1)).has_value());
  EXPECT_EQ(h.Config("").Map()->Size(), 0u);

  auto eng = Static("", "{{ $.SetResponse 406 }}{{ $.SetClientRequestID \"c\" }}");
  h.SetEngine(eng);
  auto r2 = GetRequest("/");
  ASSERT_TRUE(h.PreRequest(*r2).has_value());
  EXPECT_EQ(r2->WAFResponse, 406);
  EXPECT_EQ(r2->ClientRequestID, "c");
  h.SetEngine(nullptr);
  auto r3 = GetRequest("/");
  ASSERT_TRUE(h.PreRequest(*r3).has_value());
  EXPECT_EQ(r3->WAFResponse, 200);
}

TEST(WAFStatic, ForwardsToItsRuleSet) {
  auto e = Static(R"({{ $.Set "k" "v" }})", "{{ $.SetResponse 403 }}", "{{ $.AddTag \"POST\" \"D\" }}");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Config("any").Map()->Get("k")->AsString(), "v");
  EXPECT_EQ(e->Endpoint("any"), (std::pair<std::string, std::string>{}));
  EXPECT_EQ(e->NetworkUpdate(scriptengine::Metrics::New(), EnginesVersion()).Count, 0);
  auto req = GetRequest("/");
  ASSERT_TRUE(e->PreRequest(*req).has_value());
  EXPECT_EQ(req->WAFResponse, 403);
  ASSERT_TRUE(e->PostRequest(*req).has_value());
  EXPECT_EQ(req->TagsCSV(), "POST");

  auto bad = NewWAFStatic("", "{{ if }}", "", scriptengine::Metrics::New(), EnginesVersion());
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Message().starts_with("Failure parsing prerequest script: "));
}

// Many threads evaluate requests while the holder swaps between two rule sets: each request ends on one rule set
// (its code and its tag agree) and gets exactly its own signals.
TEST(EngineSwapConcurrency, RequestsFinishOnTheRuleSetTheyStarted) {
  auto a = Static("", R"({{ $.AddTag "A" "D" }}{{ range $.QueryArgs }}{{ $.AddTag (index . 1) "Q" }}{{ end }})"
                      R"({{ $.SetResponse 401 }})");
  auto b = Static("", R"({{ $.AddTag "B" "D" }}{{ range $.QueryArgs }}{{ $.AddTag (index . 1) "Q" }}{{ end }})"
                      R"({{ $.SetResponse 402 }})");
  auto builtin = agent::BuiltinRules();
  auto c = Static(builtin.Init, builtin.PreRequest, builtin.PostRequest);
  ASSERT_TRUE(a && b && c);
  WAFSwappable h(a);
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::jthread> workers;
  for (int t = 0; t < 16; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < 400; ++i) {
        std::string id = std::to_string(t) + "-" + std::to_string(i);
        auto req = GetRequest("/p?id=" + id);
        if (!h.PreRequest(*req)) ++bad;
        std::string tags = req->TagsCSV();
        bool ok = (req->WAFResponse == 401 && tags == "A," + id) || (req->WAFResponse == 402 && tags == "B," + id) ||
                  (req->WAFResponse == 200 && tags.empty());
        if (!ok) ++bad;
      }
    });
  }
  std::jthread swapper([&] {
    int n = 0;
    while (!stop.load()) {
      h.SetEngine(n % 3 == 0   ? std::shared_ptr<agent::WAFEngine>(b)
                  : n % 3 == 1 ? std::shared_ptr<agent::WAFEngine>(c)
                               : std::shared_ptr<agent::WAFEngine>(a));
      ++n;
      std::this_thread::yield();
    }
  });
  workers.clear();
  stop = true;
  swapper.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace vorsel::agentlib
