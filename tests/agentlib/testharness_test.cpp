/*
 * Exercises a debug harness that lets request headers steer the RPC phases, and the tap that
 * records what passes through them. ProcessRequest reads headers of the form
 * x-vq-<phase>request-<action> and applies them to the inspected request: a set response, a
 * signal, an id, a delay, an error or a fault. The tap keeps the messages and inspected records of
 * each phase until Fetch returns them as JSON and empties it. The harness is made once per
 * process, so the tests share one bundle and its fake clock, and HarnessTest resets the tap before
 * each test.
 */
#include "agentlib/testharness.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "handler_fixture.h"
#include "http/client.h"

namespace vorsel::agentlib {
namespace {

using agent::Pair;
using agent::Pairs;
using agent::RPCMsgIn;
using agent::RPCMsgIn2;
using agent::RPCMsgOut;
using agent::WAFMsgIn;
using testing::LogCapture;
using testing::Request;

// The process has one harness; every test here uses it through this bundle.
testing::Bundle& Shared() {
  // Made on first use and deliberately not deleted, so it outlives every test and no destructor
  // order at exit matters.
  static testing::Bundle* b = [] {
    auto* x = new testing::Bundle;
    // Set before the bundle is handed out, because without the option no harness would be made.
    x->cfg->DebugRPCTestHarness = true;
    return x;
  }();
  return *b;
}

class HarnessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    harness_ = RPCTestHarness(Shared().native);
    ASSERT_NE(harness_, nullptr);
    // The same harness serves all tests, so records of an earlier one would otherwise show up in
    // counts and fetched documents.
    harness_->Tap()->Reset();
  }
  // Builds the inspected record directly, so that a test can call ProcessRequest alone without
  // running a whole RPC phase.
  std::shared_ptr<WAFMsgIn> Inspect(Pairs headers) {
    return agent::NewWAFMsgIn(Request(Shared().clock, headers), "", "", agent::IPNetworks());
  }
  std::shared_ptr<TestHarness> harness_;
};

// Only the first record is read, so "a,b\nc,d" gives a and b. Spaces after a comma stay in the
// field, and a doubled quote inside a quoted field stands for one. Empty input, a quote inside an
// unquoted field and a quote left open are all refused.
TEST(ParseCSVString, Forms) {
  struct Case {
    std::string in;
    bool ok;
    std::vector<std::string> fields;
  } cases[] = {
      {"a,b,c,d", true, {"a", "b", "c", "d"}},
      {"\"x,y\",\"say \"\"hi\"\"\", c, d", true, {"x,y", "say \"hi\"", " c", " d"}},
      {"a,b\nc,d", true, {"a", "b"}},
      {"", false, {}},
      {"a\"b,c", false, {}},
      {"\"open,c", false, {}},
  };
  for (const auto& c : cases) {
    auto r = ParseCSVString(c.in);
    EXPECT_EQ(r.has_value(), c.ok) << c.in;
    if (r && c.ok) {
      EXPECT_EQ(*r, c.fields) << c.in;
    }
  }
}

TEST(RPCTestHarnessThreads, MadeOnceAndOnlyWithTheOption) {
  testing::Bundle off;  // option unset
  auto first = RPCTestHarness(Shared().native);
  std::vector<std::shared_ptr<TestHarness>> seen(8);
  {
    // The threads are joined at the end of this scope, so every slot is filled before the
    // comparison. Each thread writes only its own slot, which needs no lock.
    std::vector<std::jthread> ts;
    for (int i = 0; i < 8; ++i) ts.emplace_back([&, i] { seen[i] = RPCTestHarness(Shared().native); });
  }
  for (const auto& h : seen) EXPECT_EQ(h, first);
  // Once made, every caller sees it; with the option unset nothing new is made.
  EXPECT_EQ(RPCTestHarness(off.native), first);
}

TEST_F(HarnessTest, ControlHeaders) {
  // Header and phase names match whatever their case. The name with "pre-request" is not a control
  // name, and the updaterequest one belongs to another phase, so both pass through without
  // changing the 406. The delay of -5 is read but must not wait, since nothing advances the fake
  // clock here.
  auto w = Inspect(Pairs{{"Host", "h"},
                         {"X-VQ-PREREQUEST-RESPOND", "406"},
                         {"x-vq-pre-request-respond", "500"},
                         {"x-vq-prerequest-add-signal", "sqli,QueryArgs,a=1,det"},
                         {"x-vq-prerequest-add-signal-2", "\"x,s\",PostArgs,\"b=2\",d2"},
                         {"x-vq-prerequest-requestid", "myid"},
                         {"x-vq-prerequest-senderror", "false"},
                         {"x-vq-prerequest-delay", "-5"},
                         {"x-vq-updaterequest-respond", "999"},
                         {"X-Forged\nname", "v\r\n2026/01/01 00:00:00.000000 forged\x01"}});
  LogCapture log;
  RPCMsgIn m = Request(Shared().clock, w->HeadersIn);
  ASSERT_TRUE(harness_->ProcessRequest("PRE", *w, m));
  EXPECT_EQ(w->WAFResponse, 406);
  EXPECT_EQ(w->RequestIDStr, "myid");
  // Anything after "add-signal" in the name is allowed, which lets one request carry several
  // signals, each adding its own.
  ASSERT_EQ(w->Signals->size(), 2u);
  EXPECT_EQ((*w->Signals)[1].Type, "x,s");
  EXPECT_EQ((*w->Signals)[1].Value, "b=2");
  // One line per header, in header order, telling whether this phase acted on it.
  EXPECT_EQ(log.Messages(),
            (std::vector<std::string>{
                "testharness * passthrough - Host: h",
                "testharness * interpreting - X-VQ-PREREQUEST-RESPOND: 406",
                "testharness * passthrough - x-vq-pre-request-respond: 500",
                "testharness * interpreting - x-vq-prerequest-add-signal: sqli,QueryArgs,a=1,det",
                "testharness * interpreting - x-vq-prerequest-add-signal-2: \"x,s\",PostArgs,\"b=2\",d2",
                "testharness * interpreting - x-vq-prerequest-requestid: myid",
                "testharness * interpreting - x-vq-prerequest-senderror: false",
                "testharness * interpreting - x-vq-prerequest-delay: -5",
                "testharness * passthrough - x-vq-updaterequest-respond: 999",
                // Names and values from outside cannot forge log lines.
                "testharness * passthrough - X-Forged\\nname: v\\r\\n2026/01/01 00:00:00.000000 forged\\x01",
            }));

  // The update phase reads none of respond, requestid, add-signal.
  auto u = Inspect(Pairs{{"x-vq-updaterequest-respond", "999"}, {"x-vq-updaterequest-requestid", "z"}});
  // A 999 or a "z" in the checks below would mean that the update phase had acted on them.
  ASSERT_TRUE(harness_->ProcessRequest("update", *u, Request(Shared().clock, u->HeadersIn)));
  EXPECT_EQ(u->WAFResponse, 200);
  EXPECT_NE(u->RequestIDStr, "z");
}

TEST_F(HarnessTest, SendErrorStopsAtOnceLeavingTheDecision) {
  auto w = Inspect(Pairs{{"x-vq-prerequest-senderror", "True"}, {"x-vq-prerequest-respond", "406"}});
  // A value that neither the error path nor the 406 header would give, so an early stop shows as
  // -1 left in place.
  w->WAFResponse = -1;
  auto st = harness_->ProcessRequest("pre", *w, Request(Shared().clock, w->HeadersIn));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "prerequest error");
  EXPECT_EQ(w->WAFResponse, -1);
}

TEST_F(HarnessTest, DelayOnTheBundleClock) {
  auto w = Inspect(Pairs{{"x-vq-postrequest-delay", "+20"}});
  LogCapture log;
  // The call sleeps on the fake clock until this test advances it, so it needs a thread of its
  // own.
  std::thread t([&] { EXPECT_TRUE(harness_->ProcessRequest("post", *w, Request(Shared().clock, w->HeadersIn))); });
  // Must come before the advance: if the clock moved first, the sleep would start afterwards, wait
  // for a time nobody reaches, and the join would hang.
  Shared().clock.BlockUntilSleepers(1);
  // The header value is in milliseconds and may carry a plus sign, so "+20" is a sleep of exactly
  // 20 ms.
  EXPECT_EQ(Shared().clock.SleepsLeft(),
            (std::vector<core::Duration>{core::Duration(20 * core::kMillisecond.Nanoseconds())}));
  Shared().clock.Advance(core::Duration(20 * core::kMillisecond.Nanoseconds()));
  t.join();
  EXPECT_TRUE(log.Has("testharness * adding 20 ms prerequest delay"));
}

TEST_F(HarnessTest, PanicIsAFaultAndTheNextCallIsUnaffected) {
  auto& b = Shared();
  RPCMsgOut out;
  // The fault leaves PreRequest as an exception, not as an error status. The next call on the same
  // bundle shows that nothing was left half done.
  EXPECT_THROW(b.native.PreRequest(Request(b.clock, Pairs{{"x-vq-prerequest-panic", "1"}}), out), HarnessFault);
  ASSERT_TRUE(b.native.PreRequest(Request(b.clock, Pairs{{"x-vq-prerequest-respond", "403"}}), out));
  EXPECT_EQ(out.WAFResponse, 403);
  auto doc = harness_->Tap()->Fetch();
  ASSERT_TRUE(doc);
  // The faulted phase recorded nothing; the next one did.
  EXPECT_NE(doc->find("\"PreRequests\": [\n        {"), std::string::npos);
  // Recorded messages include their headers, so the name would appear here if the faulted call had
  // been recorded.
  EXPECT_EQ(doc->find("x-vq-prerequest-panic"), std::string::npos);
}

TEST_F(HarnessTest, RequestIdOverrideWithSignalIsTracked) {
  auto& b = Shared();
  const std::string id = "0123456789abcdef01234567";
  RPCMsgOut out;
  ASSERT_TRUE(b.native.PreRequest(
      Request(b.clock, Pairs{{"x-vq-prerequest-requestid", id}, {"x-vq-prerequest-add-signal", "t,l,v=1,d"}}), out));
  EXPECT_EQ(out.RequestID, id);
  EXPECT_EQ(out.RequestHeaders[0], (Pair{"X-Vorsel-Tags", "t"}));
  // Starts at -1 so that the 0 checked below must have been written by the call. The added signal
  // is what gets the request tracked, letting the update find it under the overridden id.
  int64_t reply = -1;
  ASSERT_TRUE(b.native.UpdateRequest(testing::Update(id, 302), reply));
  EXPECT_EQ(reply, 0);
}

TEST(HarnessDeath, UnreadableControlValueExits) {
  // This style runs the binary again for each death test instead of only forking, which matters in
  // a process that may already have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Each value fails for its own reason: a word that is no boolean, a delay one past the largest
  // signed 32-bit number, a letter among digits, three signal fields where four are needed, and an
  // empty signal. The last case checks that a newline is logged as a backslash and an n; its
  // pattern doubles the backslash again because it is a regular expression.
  struct Case {
    std::string name, value;
    std::string logged = "";  // a pattern for the value as logged, when not the value itself
  } cases[] = {
      {"x-vq-prerequest-senderror", "yes"}, {"x-vq-prerequest-delay", "2147483648"},
      {"x-vq-prerequest-respond", "4o6"},   {"x-vq-prerequest-add-signal", "a,b,c"},
      {"X-VQ-PREREQUEST-ADD-SIGNAL-x", ""}, {"x-vq-prerequest-respond", "4o6\nforged", "4o6\\\\nforged"},
  };
  for (const auto& c : cases) {
    auto run = [&] {
      // EXPECT_EXIT matches only what the child writes to stderr, so the log has to go there.
      core::DefaultLogger().SetSink(core::StderrLogSink());
      auto h = EnsureTestHarness(Shared().native);
      auto w = agent::NewWAFMsgIn(RPCMsgIn{}, "", "", agent::IPNetworks());
      RPCMsgIn m;
      // The record above is made from an empty message, so this also shows that control headers
      // are read from the message passed as the third argument.
      m.HeadersIn = Pairs{{c.name, c.value}};
      (void)h->ProcessRequest("pre", *w, m);
    };
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(1),
                "Unable to parse " + c.name + ":" + (c.logged.empty() ? c.value : c.logged))
        << c.name;
  }
}

TEST_F(HarnessTest, FetchShapeAndListsEmptied) {
  auto& b = Shared();
  RPCMsgOut out;
  RPCMsgIn in = Request(b.clock, Pairs{{"x-vq-prerequest-add-signal", "t,l,v=<1>,d"}});
  ASSERT_TRUE(b.native.PreRequest(in, out));
  int64_t reply = 0;
  ASSERT_TRUE(b.native.UpdateRequest(testing::Update(out.RequestID, 201), reply));
  auto doc = harness_->Tap()->Fetch();
  ASSERT_TRUE(doc);
  // A list with no entries is written as null, not as an empty array.
  EXPECT_TRUE(doc->starts_with("{\n    \"ModuleInits\": null,\n    \"PreRequests\": [\n"));
  EXPECT_NE(doc->find("\"UpdateRequests\": [\n        {\n            \"RequestID\": \"" + out.RequestID),
            std::string::npos);
  EXPECT_NE(doc->find("\"PostRequests\": null,\n    \"ModuleInitsWAF\": null,\n    \"PreRequestsWAF\": ["),
            std::string::npos);
  EXPECT_NE(doc->find("v=\\u003c1\\u003e"), std::string::npos);
  // Both entries of the tracked record show its state after the update: 200, response 201.
  size_t pre = doc->find("\"PreRequestsWAF\"");
  size_t upd = doc->find("\"UpdateRequestsWAF\"");
  ASSERT_NE(pre, std::string::npos);
  ASSERT_NE(upd, std::string::npos);
  EXPECT_NE(doc->find("\"ResponseCode\": 201", pre), std::string::npos);
  // The first match after the start of the pre-request list must lie before the update list.
  // Otherwise it would be the update's own entry, and the earlier one would still hold its old
  // state.
  EXPECT_LT(doc->find("\"ResponseCode\": 201", pre), upd);
  EXPECT_NE(doc->find("\"ResponseCode\": 201", upd), std::string::npos);

  // The first fetch took the records with it, so a second one finds all eight lists empty.
  auto again = harness_->Tap()->Fetch();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again,
            "{\n    \"ModuleInits\": null,\n    \"PreRequests\": null,\n    \"UpdateRequests\": null,\n"
            "    \"PostRequests\": null,\n    \"ModuleInitsWAF\": null,\n    \"PreRequestsWAF\": null,\n"
            "    \"UpdateRequestsWAF\": null,\n    \"PostRequestsWAF\": null\n}");
}

TEST_F(HarnessTest, DumpLines) {
  auto& b = Shared();
  RPCMsgOut out;
  LogCapture log;
  ASSERT_TRUE(b.native.PreRequest(Request(b.clock, Pairs{{"A", "1"}}), out));
  auto m = log.Messages();
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0], "testharness * passthrough - A: 1");
  // The counts are entries held in the tap per phase, and read 1, 0, 0 only because SetUp has
  // reset it.
  EXPECT_EQ(m[1], "Got \"PreRequest\": now  Pre, Update, Post: 1, 0, 0");
  EXPECT_TRUE(m[2].starts_with("     PREREQUEST 0: {RequestID: AccessKeyID: ModuleVersion:modtest 1.2.3 "));
  EXPECT_NE(m[2].find(" WAFResponse:-1 ResponseCode:-1 "), std::string::npos);
  EXPECT_NE(m[2].find(" HeadersIn:[[A 1]] "), std::string::npos);
}

// Sixteen threads run the tracked cycle through the harness while a cleaner
// runs and the tap is fetched.
class HarnessConcurrencyTest : public HarnessTest {};

TEST_F(HarnessConcurrencyTest, TapWithCleanerAndFetch) {
  auto& b = Shared();
  // Replaced before any thread starts, so none of them can see the swap.
  b.scoreboard = std::make_shared<agent::Scoreboard>(1 << 20, b.clock);
  b.native.Scoreboard = b.scoreboard;
  std::atomic<bool> done{false};
  std::jthread cleaner([&] {
    while (!done.load()) b.context->DeleteExpired(core::Duration(core::kSecond.Nanoseconds()));
  });
  std::jthread fetcher([&] {
    while (!done.load()) {
      auto doc = harness_->Tap()->Fetch();
      EXPECT_TRUE(doc);
    }
  });
  LogCapture quiet;
  {
    // This scope joins the sixteen workers while the cleaner and fetcher are still looping, so
    // both overlap the whole load.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 16; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 50; ++i) {
          RPCMsgIn in = Request(b.clock, Pairs{{"x-vq-prerequest-add-signal", "t,l,v=1,d"}});
          // One request in five has timestamp 0: 10 of the 50 in each thread, 160 of the 800 in
          // all. Their calls must succeed like the others, whatever the cleaner does in between.
          if (i % 5 == 0) in.Timestamp = 0;
          RPCMsgOut out;
          // A failed ASSERT returns only from this lambda: it ends one worker, and the others go
          // on.
          ASSERT_TRUE(b.native.PreRequest(in, out));
          int64_t reply = 0;
          ASSERT_TRUE(b.native.UpdateRequest(testing::Update(out.RequestID, 200), reply));
          ASSERT_TRUE(b.native.PostRequest(in, reply));
        }
      });
    }
  }
  // Has to be set before the function ends, because the cleaner and fetcher are joined by their
  // destructors and would otherwise loop forever.
  done = true;
}

// The tap over loopback: /fetch, /reset with a form body, 404 elsewhere.
TEST_F(HarnessTest, TapServerOverLoopback) {
  // A tap of its own, apart from the harness's, so the test decides exactly what it holds.
  auto tap = std::make_shared<DebugTap>();
  auto server = tap->Server("127.0.0.1:0");
  EXPECT_EQ(tap->Server("127.0.0.1:0"), server);  // made once
  auto ln = http::Listen("127.0.0.1:0", true);
  ASSERT_TRUE(ln);
  // Port 0 lets the system choose a free port, so the real address must be read here, before the
  // listener is moved into the serving thread.
  std::string addr = ln->Addr();
  std::jthread serving([&, l = std::move(*ln)]() mutable { (void)server->Serve(std::move(l)); });
  http::ClientOptions copts;
  // No proxy for any URL, so proxy settings in the environment can't divert the loopback calls.
  copts.proxy = [](std::string_view) -> core::Result<std::optional<std::string>> { return std::nullopt; };
  http::Client client(copts);
  auto get = [&](std::string path) {
    http::ClientRequest req;
    req.url = "http://" + addr + path;
    return client.Do(req);
  };
  LogCapture log;

  auto w = agent::NewWAFMsgIn(Request(Shared().clock), "", "", agent::IPNetworks());
  tap->InsertPreRequest(Request(Shared().clock), w);
  auto fetch = get("/fetch");
  ASSERT_TRUE(fetch) << fetch.error().What();
  EXPECT_EQ(fetch->status, 200);
  EXPECT_EQ(fetch->headers.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_NE(fetch->body.find("\"PreRequests\": [\n"), std::string::npos);
  auto empty = get("/fetch");
  ASSERT_TRUE(empty);
  EXPECT_NE(empty->body.find("\"PreRequests\": null"), std::string::npos);

  // The fetch above emptied the tap, so it needs a new record for the reset to have something to
  // clear.
  tap->InsertPreRequest(Request(Shared().clock), w);
  http::ClientRequest post;
  post.method = "POST";
  post.url = "http://" + addr + "/reset";
  post.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  // %0A decodes to a newline, which the log must show escaped so that the message stays on one
  // line.
  post.body = "msg=hello%0Aworld";
  auto reset = client.Do(post);
  ASSERT_TRUE(reset);
  EXPECT_EQ(reset->status, 200);
  EXPECT_EQ(reset->body, "OK");
  EXPECT_EQ(reset->headers.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_TRUE(log.Has("TEST: hello\\nworld"));
  EXPECT_NE(tap->Fetch()->find("\"PreRequests\": null"), std::string::npos);

  // Only the exact path is served; a longer one that starts with /fetch is not found.
  auto other = get("/fetch/x");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 404);
  // Ends Serve, without which the serving thread's destructor would wait forever at the end of the
  // test.
  server->Close();
}

}  // namespace
}  // namespace vorsel::agentlib
