/*
 * Builds matchers once, then calls them from eight threads at a time and counts wrong answers in
 * atomics, which are checked after the threads are joined. The first test goes through template
 * rules over one shared frozen map and also tries writes that must be refused. The second calls a
 * compiled glob directly, with no template layer between.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "matcher_test_util.h"

namespace vorsel::gosh {
namespace {

using testing::RunRule;
using tmpl::Value;

// One frozen configuration, many request threads: every matcher answers the same as on one thread, and nobody
// may write.
TEST(MatcherConcurrency, FrozenMatchersSharedByThreads) {
  Value cfg = Value::NewMap();
  ASSERT_TRUE(cfg.Map()->Set("list", Value::StringList(std::vector<std::string_view>{"b", "a", "wp-admin"})));
  const std::string init =
      "{{ $_ := .Set \"glob\" (NewGlobMatcher .list) }}{{ $_ := .Set \"brace\" (NewGlobMatcher .list) }}"
      "{{ $_ := .Set \"ac\" (NewAhoCorasickMatcher .list) }}{{ $_ := .Set \"re\" (NewRegexpMatcher .list) }}"
      "{{ $_ := .Set \"eq\" (NewEqualityMatcher .list) }}{{ $_ := .Set \"ips\" (NewIPV4Matcher 10 20) }}"
      "{{ $d := NewIPDecision }}{{ $_ := $d.Add \"1.2.3.4\" 100 }}{{ $_ := .Set \"dec\" $d }}";
  ASSERT_EQ(RunRule(init, cfg), "");
  cfg.Freeze();
  const std::string request =
      "{{ .glob.MatchOne \"a\" }}{{ .ac.MatchOne \"/x/wp-admin/\" }}{{ .re.MatchOne \"zzz\" }}"
      "{{ .eq.MatchOne \"b\" }}{{ .ips.MatchInRange \"0.0.0.15\" }}{{ .dec.Match \"1.2.3.4\" 99 }}";
  const std::string want = "truetruefalsetruetruetrue";
  ASSERT_EQ(RunRule(request, cfg), want);
  std::atomic<int> wrong{0}, refused{0};
  std::vector<std::jthread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        if (RunRule(request, cfg) != want) wrong.fetch_add(1);
        // Thread t tries its writes at i = t, 50 + t and so on, six times per thread, so they
        // overlap with other threads' reads.
        if (i % 50 == t) {
          std::string out = RunRule("{{ .ips.Swap 0 1 }}", cfg) + RunRule("{{ .dec.Add \"x\" 1 }}", cfg);
          if (out.find("cannot modify a frozen") != std::string::npos) refused.fetch_add(1);
        }
      }
    });
  }
  // Destroying a jthread joins it, so the counters are final below.
  threads.clear();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(refused.load(), 0);
  // A Swap that got through could show here as [20 10].
  EXPECT_EQ(RunRule("{{ .ips }}", cfg), "[10 20]");
}

TEST(MatcherConcurrency, GlobScratchIsPerThread) {
  auto brace = Glob::Compile("{*a*b*c,x?y}");
  ASSERT_TRUE(brace);
  std::atomic<int> wrong{0};
  std::vector<std::jthread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        if (!brace->Match("zzazzbzzc") || brace->Match("zzazzbzz") || !brace->Match("xqy")) wrong.fetch_add(1);
      }
    });
  }
  threads.clear();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace vorsel::gosh
