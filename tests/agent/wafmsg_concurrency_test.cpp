// The lists a request record shares with the module record and the upload
// record are read on other threads while one holder changes its own copy.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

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

}  // namespace
}  // namespace vorsel::agent
