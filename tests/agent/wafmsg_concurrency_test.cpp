// The lists a request record shares with the module record and the upload
// record are read on other threads while one holder changes its own copy.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/object_id.h"
#include "agent/wafmsg.h"

namespace vorsel::agent {
namespace {

TEST(WAFMsgInConcurrency, SharedListsStillReadWhileAHolderChangesItsCopy) {
  RPCMsgIn in;
  in.HeadersIn = Pairs{{"User-Agent", "Mozilla/5.0 (a text long enough for the heap)"}, {"Accept", "*/*"}};
  auto m = NewWAFMsgIn(in, "h", "X-Forwarded-For", IPNetworks());
  for (int i = 0; i < 50; ++i) m->AddSignal("XSS", "q", "p=" + std::to_string(i), "d");

  // What an upload record would hold.
  SignalList uploaded = m->Signals;
  Pairs uploadedHeaders = m->HeadersIn;
  gosh::HeaderMap index = m->RequestHeaders;

  std::vector<std::jthread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      SignalList mine = uploaded;
      gosh::HeaderMap idx = index;
      for (int i = 0; i < 2000; ++i) {
        ASSERT_EQ(mine->size(), 50u);
        ASSERT_EQ((*mine)[static_cast<size_t>(i % 50)].Type, "XSS");
        ASSERT_EQ(idx.Get("user-agent"), "Mozilla/5.0 (a text long enough for the heap)");
        ASSERT_EQ(uploadedHeaders[1].Value, "*/*");
        if (t == 0 && i % 100 == 0) idx.Set("accept", "changed");  // a private copy's own change
      }
    });
  }
  // Meanwhile the record's owner redacts and trims its own view.
  for (int i = 0; i < 200; ++i) {
    m->Signals.Mutable()[0].Value = "redacted";
    m->HeadersIn.Mutable()[1].Value = "redacted";
    m->RemoveSignal(0);
    m->AddSignal("SQLI", "q", "x=1", "d");
  }
  readers.clear();
  EXPECT_EQ(uploaded->size(), 50u);
  EXPECT_EQ((*uploaded)[0].Value, "p=0");
  EXPECT_EQ(uploadedHeaders[1].Value, "*/*");
  EXPECT_EQ(m->RequestHeaders.Get("accept"), "*/*");
}

// Identifiers made on many threads at once never share a counter value (the
// last three bytes), and each thread's own counter values follow each other
// except where it takes a new block.
TEST(ObjectIDConcurrency, ThreadsNeverShareACounterValue) {
  constexpr int kThreads = 8;
  constexpr int kEach = 1000;
  std::vector<std::vector<std::string>> made(kThreads);
  {
    std::vector<std::jthread> makers;
    for (int t = 0; t < kThreads; ++t) {
      makers.emplace_back([&made, t] {
        for (int i = 0; i < kEach; ++i) made[static_cast<size_t>(t)].push_back(NewObjectID());
      });
    }
  }
  std::set<std::string> counters;
  for (const auto& ids : made) {
    int jumps = 0;
    for (size_t i = 0; i < ids.size(); ++i) {
      ASSERT_EQ(ids[i].size(), 24u);
      counters.insert(ids[i].substr(18));
      if (i == 0) continue;
      const uint32_t prev = static_cast<uint32_t>(std::stoul(ids[i - 1].substr(18), nullptr, 16));
      const uint32_t cur = static_cast<uint32_t>(std::stoul(ids[i].substr(18), nullptr, 16));
      if (cur != ((prev + 1) & 0xFFFFFF)) ++jumps;
    }
    EXPECT_LT(jumps, kEach / 2) << "a thread's values should mostly follow each other";
  }
  EXPECT_EQ(counters.size(), static_cast<size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace vorsel::agent
