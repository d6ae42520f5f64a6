/*
 * Checks how base and local feature lists combine into one process-wide snapshot, and what
 * lookups, the base list and the log line report from it. The snapshot and the default logger
 * outlive a test, so the fixture clears the first and swaps the logger's sink around each test.
 * The concurrency test runs without the fixture and resets the snapshot itself.
 */
#include "agent/features.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/log.h"

namespace vorsel::agent {
namespace {

class FeaturesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetFeaturesForTesting();
    sink_ = std::make_shared<core::MemoryLogSink>();
    // Read before SetSink replaces it, or TearDown would put the memory sink back.
    old_ = core::DefaultLogger().Sink();
    core::DefaultLogger().SetSink(sink_);
  }
  void TearDown() override {
    core::DefaultLogger().SetSink(old_);
    ResetFeaturesForTesting();
  }
  std::shared_ptr<core::MemoryLogSink> sink_;
  std::shared_ptr<core::LogSink> old_;
};

TEST_F(FeaturesTest, LocalItemsMergeOverBase) {
  // Items are trimmed and lower-cased: "HTTP2 " turns http2 on, then the local "-http2" turns it
  // off. Lookup names are not folded, so "DevMode" misses.
  SetFeatures({"HTTP2 ", "devmode"}, {"-http2", " Statsd-RPC-Metrics"});
  EXPECT_TRUE(FeatureEnabled("devmode"));
  EXPECT_TRUE(FeatureEnabled("statsd-rpc-metrics"));
  EXPECT_FALSE(FeatureEnabled("http2"));
  EXPECT_FALSE(FeatureEnabled("DevMode"));
  EXPECT_EQ(BaseFeatures(), (std::vector<std::string>{"HTTP2 ", "devmode"}));
}

TEST_F(FeaturesTest, DashItems) {
  // The space after the dash keeps "- http2" from switching http2 off.
  SetFeatures({"http2", "x"}, {"- http2", "-", "   "});
  EXPECT_TRUE(FeatureEnabled("http2"));
  SetFeatures({}, {"", "-x"});
  EXPECT_FALSE(FeatureEnabled("x"));
  EXPECT_FALSE(FeatureEnabled(""));
}

TEST_F(FeaturesTest, NoSnapshot) {
  EXPECT_FALSE(FeatureEnabled("devmode"));
  EXPECT_TRUE(BaseFeatures().empty());
}

TEST_F(FeaturesTest, LogFeatures) {
  // With no snapshot the value is null; an empty snapshot, set below, gives {}.
  LogFeatures("Configured");
  SetFeatures({}, {"b", "a"});
  LogFeatures("");
  SetFeatures({}, {});
  LogFeatures("Empty");
  EXPECT_EQ(sink_->Messages(),
            (std::vector<std::string>{"Configured = null", "Feature Flags = {\"a\":true,\"b\":true}", "Empty = {}"}));
}

}  // namespace
}  // namespace vorsel::agent

namespace vorsel::agent {
namespace {

// Readers never see a half-built snapshot while a writer replaces it.
TEST(FeaturesConcurrency, ReadersSeeWholeSnapshots) {
  ResetFeaturesForTesting();
  SetFeatures({"a", "b"}, {});
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::jthread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        // Every snapshot written below holds both names or neither.
        (void)FeatureEnabled("a");
        auto base = BaseFeatures();
        if (!(base.empty() || base.size() == 2)) torn++;
      }
    });
  }
  for (int i = 0; i < 2000; ++i) {
    if (i % 2) {
      SetFeatures({"a", "b"}, {"-c"});
    } else {
      SetFeatures({}, {"c"});
    }
  }
  stop = true;
  // Destroying a jthread joins it, so stop must be set first or this would never return.
  readers.clear();
  EXPECT_EQ(torn.load(), 0);
  ResetFeaturesForTesting();
}

}  // namespace
}  // namespace vorsel::agent
