// Rule sets swapped while requests are evaluated: many threads decide
// requests while a stream of new packages is loaded. No request fails, each
// one is decided by a single rule set (its script, its configuration map and
// its tag agree), and no thread ever sees an older rule set after a newer one.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "agent/mapany.h"
#include "agent/state.h"
#include "agentlib/engine_fixture.h"
#include "agentlib/engine_single_site.h"

namespace vorsel::agentlib {
namespace {

using testing::ConfigWith;
using testing::KeyFn;
using testing::kID;
using testing::kSecret;
using testing::Package;
using testing::Request;
using testing::TestVersion;

// Generation g: its init script stores g in the map, its pre-request script
// answers 1000+g with a tag "G<g>", and 1 when the map is not its own.
std::string GenerationPackage(int g) {
  std::string s = std::to_string(g);
  return Package("{{ $.SetResponse " + std::to_string(1000 + g) + " }}{{ $.AddTag \"G" + s +
                     "\" \"swap\" }}{{ if ne $.Config.gen \"" + s + "\" }}{{ $.SetResponse 1 }}{{ end }}",
                 kSecret, kID, "{{ $.Set \"gen\" \"" + s + "\" }}");
}

TEST(EngineSwapConcurrency, RequestsDuringSwapsSeeOneRuleSet) {
  agent::SetProcessingRequests(true);
  constexpr int kThreads = 16;
  constexpr int kGenerations = 120;
  auto cfg = ConfigWith("");
  auto made = NewEngineSingleSite([cfg] { return cfg; }, "/nonexistent/rules", "", kID, KeyFn(kSecret), TestVersion(),
                                  scriptengine::Metrics::New());
  ASSERT_TRUE(made.has_value());
  std::shared_ptr<EngineSingleSite> e = *made;
  std::vector<std::string> packages;
  for (int g = 0; g < kGenerations; ++g) packages.push_back(GenerationPackage(g));
  auto metrics = scriptengine::Metrics::New();
  ASSERT_EQ(*e->processRawConfig(*cfg, metrics, TestVersion(), "tag-0", packages[0]), 1);

  std::atomic<bool> done{false};
  std::atomic<int> seen{0};  // the newest generation any request has seen
  std::atomic<int64_t> requests{0};
  std::atomic<int> failures{0};
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      int last = 0;
      while (!done.load(std::memory_order_acquire)) {
        auto req = Request();
        auto st = e->PreRequest(*req);
        int g = req->WAFResponse - 1000;
        bool ok = st.has_value() && g >= last && g < kGenerations && req->TagsCSV() == "G" + std::to_string(g);
        // The configuration and the tag of one snapshot belong together too.
        agent::MapAny config = e->Config("");
        const tmpl::Value* gen = agent::MapAnyGet(config, "gen");
        ok = ok && gen != nullptr && std::stoi(std::string(gen->AsString())) >= g;
        if (!ok && failures.fetch_add(1) < 5)
          ADD_FAILURE() << "st=" << st.has_value() << " resp=" << req->WAFResponse << " last=" << last
                        << " tags=" << req->TagsCSV() << " gen=" << (gen ? std::string(gen->AsString()) : "-")
                        << (st ? "" : st.error().What());
        last = g;
        requests.fetch_add(1, std::memory_order_relaxed);
        int prev = seen.load();
        while (prev < g && !seen.compare_exchange_weak(prev, g)) {
        }
        seen.notify_all();
      }
    });
  }
  for (int g = 1; g < kGenerations; ++g) {
    auto n = e->processRawConfig(*cfg, metrics, TestVersion(), "tag-" + std::to_string(g), packages[g]);
    ASSERT_TRUE(n.has_value()) << n.error().What();
    ASSERT_EQ(*n, 1);
    // Each generation is decided by some request before the next one goes in.
    for (int s = seen.load(); s < g; s = seen.load()) seen.wait(s);
  }
  done.store(true, std::memory_order_release);
  threads.clear();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GE(requests.load(), kGenerations - 1);
  EXPECT_EQ(e->ContentMD5(), "tag-" + std::to_string(kGenerations - 1));
}

TEST(EngineSwap, ConfigMapOutlivesItsRuleSet) {
  auto cfg = ConfigWith("");
  auto made = NewEngineSingleSite([cfg] { return cfg; }, "/nonexistent/rules", "", kID, KeyFn(kSecret), TestVersion(),
                                  scriptengine::Metrics::New());
  ASSERT_TRUE(made.has_value());
  auto metrics = scriptengine::Metrics::New();
  ASSERT_TRUE((*made)->processRawConfig(*cfg, metrics, TestVersion(), "a", GenerationPackage(1)).has_value());
  agent::MapAny held = (*made)->Config("");  // as the scoreboard holds it while it redacts
  ASSERT_TRUE((*made)->processRawConfig(*cfg, metrics, TestVersion(), "b", GenerationPackage(2)).has_value());
  // The first rule set is gone; the map taken from it reads as it was.
  const tmpl::Value* gen = agent::MapAnyGet(held, "gen");
  ASSERT_NE(gen, nullptr);
  EXPECT_EQ(gen->AsString(), "1");
  EXPECT_EQ(agent::MapAnyGet((*made)->Config(""), "gen")->AsString(), "2");
}

}  // namespace
}  // namespace vorsel::agentlib
