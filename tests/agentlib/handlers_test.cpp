/*
 * Drives the request handlers through a fake engine and checks the reply, the tracked records, the
 * queued signals and the log. PreRequest asks the engine for a decision and, when the record has
 * signals or a callback was requested, keeps it in the Context under a new request ID.
 * UpdateRequest later takes the record out by that ID, runs the post-request rules and queues its
 * signals; PostRequest does the rules and the queueing in one call without an earlier decision.
 * The remaining tests cover the helpers for versions, header templates and JSON, the expiry in
 * Context, and both under threads.
 */
#include "agentlib/handlers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "agent/state.h"
#include "handler_fixture.h"

namespace vorsel::agentlib {
namespace {

using agent::Pair;
using agent::Pairs;
using agent::RPCMsgIn;
using agent::RPCMsgIn2;
using agent::RPCMsgOut;
using agent::WAFMsgIn;
using testing::Bundle;
using testing::LogCapture;
using testing::Request;

// Copies the pairs into a vector, order kept, so a test can compare the whole list with a literal,
// and an extra header fails the comparison.
std::vector<Pair> Headers(const RPCMsgOut& out) { return {out.RequestHeaders.begin(), out.RequestHeaders.end()}; }

// Stands in for an engine's pre callback that blocks. The signal, not the 406, is what makes
// PreRequest track the record and send the tag sqli.
core::Status AddSignal(WAFMsgIn& r) {
  r.AddSignal("sqli", "QueryArgs", "a=1", "SQLIDETECTOR");
  r.WAFResponse = 406;
  return core::Ok();
}

// The split is at the first space only, so "mod a b" gives "mod" and "a b". Without a space the
// whole text is the version and the type is "unknown", also for empty input.
TEST(SplitModuleVersion, Forms) {
  struct Case {
    std::string in, type, version;
  } cases[] = {
      {"modfoo 1.2.3", "modfoo", "1.2.3"},
      {"1.2.3", "unknown", "1.2.3"},
      {"", "unknown", ""},
      {"mod a b", "mod", "a b"},
  };
  for (const auto& c : cases) {
    auto [t, v] = SplitModuleVersion(c.in);
    EXPECT_EQ(t, c.type) << c.in;
    EXPECT_EQ(v, c.version) << c.in;
  }
}

TEST(ExpandHeaderTemplate, OnePassNoRescan) {
  EXPECT_EQ(ExpandHeaderTemplate("$AgentResponse", 403, "", ""), "403");
  EXPECT_EQ(ExpandHeaderTemplate("id=$RequestID;t=$TagList;$x$", 200, "abc", "a,b"), "id=abc;t=a,b;$x$");
  // A tag that spells a placeholder stays as it is.
  EXPECT_EQ(ExpandHeaderTemplate("$TagList", 200, "abc", "$RequestID"), "$RequestID");
  // A placeholder ends where its name ends, with no word boundary needed: the empty ID is put in
  // and the X after it stays. Unknown names such as $x, and a lone $, are copied as they are.
  EXPECT_EQ(ExpandHeaderTemplate("$RequestIDX", 200, "", ""), "X");
}

TEST(ModuleInit, RecordsIdentityAndDisabledPair) {
  Bundle b;
  RPCMsgOut out;
  // Leftover values in the reply show that ModuleInit overwrites it rather than filling in only
  // what is unset.
  out.WAFResponse = 7;
  out.RequestID = "x";
  ASSERT_TRUE(b.native.ModuleInit(Request(b.clock), out));
  EXPECT_EQ(out.WAFResponse, 200);
  EXPECT_EQ(out.RequestID, "");
  EXPECT_TRUE(out.RequestHeaders.empty());
  auto m = b.meta->Snapshot();
  EXPECT_EQ(m.ModuleType, "modtest");
  EXPECT_EQ(m.ModuleVersion, "1.2.3");
  EXPECT_EQ(m.ModuleServer, "srv/1");

  // GetConfig returns the same object on each call, so this change is seen by the next ModuleInit
  // without building a new bundle.
  b.cfg->SamplePercent = 0;
  ASSERT_TRUE(b.native.ModuleInit(Request(b.clock), out));
  EXPECT_EQ(Headers(out), (std::vector<Pair>{{"X-Vorsel-Agent", "disabled"}}));
}

// Inspection can be off in two ways, by a sample of zero or by the processing flag, and both must
// look the same to the module: 200, no ID, and the disabled header. The callback would add a
// signal and a 406, so an engine that was asked by mistake would show in the reply too.
TEST(PreRequest, InspectionOffAnswersDisabled) {
  for (bool sampleZero : {true, false}) {
    Bundle b;
    bool asked = false;
    b.engine->pre = [&](WAFMsgIn& r) {
      asked = true;
      return AddSignal(r);
    };
    if (sampleZero) {
      b.cfg->SamplePercent = 0;
    } else {
      agent::SetProcessingRequests(false);
    }
    RPCMsgOut out;
    ASSERT_TRUE(b.native.PreRequest(Request(b.clock), out));
    // The flag belongs to the process, not to the bundle, so it is turned on again for the next
    // pass and for the tests that follow.
    agent::SetProcessingRequests(true);
    EXPECT_FALSE(asked);
    EXPECT_EQ(out.WAFResponse, 200);
    EXPECT_EQ(out.RequestID, "");
    EXPECT_EQ(Headers(out), (std::vector<Pair>{{"X-Vorsel-Agent", "disabled"}}));
    EXPECT_EQ(b.context->Len(), 0u);
  }
}

TEST(PreRequest, SampleHundredDecidesAndTracksSignals) {
  Bundle b;
  RPCMsgIn in = Request(b.clock);
  // The request is passed as an lvalue below, so the handler has to work on its own copy; this one
  // is for comparing afterwards.
  RPCMsgIn before = in;
  b.engine->pre = [&](WAFMsgIn& r) {
    // The engine's record starts with -1 for all three numbers, which tells "not known yet" from a
    // real 0.
    EXPECT_EQ(r.WAFResponse, -1);
    EXPECT_EQ(r.ResponseCode, -1);
    EXPECT_EQ(r.ResponseSize, -1);
    return AddSignal(r);
  };
  RPCMsgOut out;
  ASSERT_TRUE(b.native.PreRequest(in, out));
  EXPECT_EQ(out.WAFResponse, 406);
  EXPECT_EQ(out.RequestID.size(), 24u);
  EXPECT_EQ(Headers(out), (std::vector<Pair>{{"X-Vorsel-Tags", "sqli"}}));
  EXPECT_EQ(b.context->Len(), 1u);
  EXPECT_EQ(in.WAFResponse, before.WAFResponse);  // the caller's record is unchanged
  EXPECT_EQ(in.ResponseCode, before.ResponseCode);
  // The counter is shared by all tests of the process, so its exact value depends on which ran
  // before; only that it is above zero can be checked.
  EXPECT_EQ(RequestsPre() > 0, true);
}

// An engine that succeeds without setting a code leaves the initial -1, and the module gets it
// unchanged. With no signal and no callback request there is no ID, so no update is expected for
// it.
TEST(PreRequest, NoDecisionCodeIsMinusOneAndUntracked) {
  Bundle b;
  b.engine->pre = [](WAFMsgIn&) { return core::Ok(); };
  RPCMsgOut out;
  ASSERT_TRUE(b.native.PreRequest(Request(b.clock), out));
  EXPECT_EQ(out.WAFResponse, -1);
  EXPECT_EQ(out.RequestID, "");
  EXPECT_TRUE(out.RequestHeaders.empty());
  EXPECT_EQ(b.context->Len(), 0u);
}

// NeedRequest alone is enough to have the record kept for the later update. The reply then has an
// ID but no tags header, since there are no signals to name.
TEST(PreRequest, PostRequestCallbackTracksWithoutTags) {
  Bundle b;
  b.engine->pre = [](WAFMsgIn& r) {
    r.NeedRequest();
    r.WAFResponse = 200;
    return core::Ok();
  };
  RPCMsgOut out;
  ASSERT_TRUE(b.native.PreRequest(Request(b.clock), out));
  EXPECT_EQ(out.RequestID.size(), 24u);
  EXPECT_TRUE(out.RequestHeaders.empty());
  EXPECT_EQ(b.context->Len(), 1u);
}

// The callback sets 406 and adds a signal before it fails, and none of that may reach the module.
// The reply falls back to 200 without ID or headers, while the returned status holds the engine's
// error behind a prefix.
TEST(PreRequest, FailedDecisionTracksNothing) {
  Bundle b;
  b.engine->pre = [](WAFMsgIn& r) -> core::Status {
    AddSignal(r);
    return core::Err("boom");
  };
  RPCMsgOut out;
  auto st = b.native.PreRequest(Request(b.clock), out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "Failed to decision request: boom");
  EXPECT_EQ(out.WAFResponse, 200);
  EXPECT_EQ(out.RequestID, "");
  EXPECT_TRUE(out.RequestHeaders.empty());
  EXPECT_EQ(b.context->Len(), 0u);
}

// Only a positive value overrides here: -1 and 0 both leave the engine's 200. With 403 the custom
// header also reads 403, so headers are expanded after the override, and the log line appears in
// that case alone.
TEST(PreRequest, DebugAlwaysReply) {
  struct Case {
    int64_t always;
    int32_t want;
  } cases[] = {{-1, 200}, {0, 200}, {403, 403}};
  for (const auto& c : cases) {
    Bundle b;
    b.cfg->DebugAlwaysReply = c.always;
    b.cfg->CustomRequestHeaders = std::map<std::string, std::string>{{"X-Decision", "$AgentResponse"}};
    LogCapture log;
    RPCMsgOut out;
    ASSERT_TRUE(b.native.PreRequest(Request(b.clock), out));
    EXPECT_EQ(out.WAFResponse, c.want);
    EXPECT_EQ(Headers(out), (std::vector<Pair>{{"X-Decision", std::to_string(c.want)}}));
    EXPECT_EQ(log.Has("Overwrote initial response 200 with 403 from -debug-always-reply"), c.always == 403);
  }
}

// A header whose expanded value is empty is left out: without a signal both the ID and the tag
// list are empty, so X-Id and X-Tags vanish and only X-Code remains. X-Bad is dropped in both
// passes, because a line break in a value would end the header early.
TEST(PreRequest, CustomHeadersByVariable) {
  const std::map<std::string, std::string> custom = {
      {"X-Id", "$RequestID"}, {"X-Tags", "$TagList"}, {"X-Code", "c=$AgentResponse"}, {"X-Bad", "a\r\nb"}};
  for (bool signal : {false, true}) {
    Bundle b;
    b.cfg->CustomRequestHeaders = custom;
    if (signal) b.engine->pre = AddSignal;
    RPCMsgOut out;
    ASSERT_TRUE(b.native.PreRequest(Request(b.clock), out));
    std::map<std::string, std::string> got;
    for (const auto& p : out.RequestHeaders) got[p.Name] = p.Value;
    if (signal) {
      EXPECT_EQ(out.RequestHeaders[0], (Pair{"X-Vorsel-Tags", "sqli"}));  // before the custom headers
      EXPECT_EQ(got, (std::map<std::string, std::string>{
                         {"X-Vorsel-Tags", "sqli"}, {"X-Id", out.RequestID}, {"X-Tags", "sqli"}, {"X-Code", "c=406"}}));
    } else {
      EXPECT_EQ(got, (std::map<std::string, std::string>{{"X-Code", "c=200"}}));
    }
  }
}

TEST(PreRequest, ModuleLatencyNeverNegativeAndDelayOnClock) {
  Bundle b;
  b.cfg->DebugDelay = core::Duration(50 * core::kMillisecond.Nanoseconds());
  RPCMsgIn in = Request(b.clock);
  // The module claims to have sent the request 5000 ms after the agent's present, so a plain
  // difference would be -5000.
  in.NowMillis = std::chrono::duration_cast<std::chrono::milliseconds>(b.clock.Now().time_since_epoch()).count() + 5000;
  std::thread t([&] {
    RPCMsgOut out;
    EXPECT_TRUE(b.native.PreRequest(in, out));
  });
  // The handler sleeps on the fake clock, which is why it runs in its own thread. Advancing before
  // it sleeps would move the clock too early, and the handler would then wait for a time nobody
  // brings about.
  b.clock.BlockUntilSleepers(1);
  b.clock.Advance(b.cfg->DebugDelay);
  t.join();
  auto m = b.meta->Snapshot();
  EXPECT_EQ(m.AgentDecisionTimes["latency50"], 0);  // a module clock ahead of ours is no latency
  EXPECT_GE(m.AgentDecisionTimes["50th"], 45);      // the delay is part of the decision time
}

// The first update takes the record out of the Context, so repeating it with the same ID finds
// nothing. A miss is no error: the status stays good, the reply is 1 instead of 0, and the counter
// goes up by one.
TEST(UpdateRequest, TrackedCycleAndMiss) {
  Bundle b;
  b.engine->pre = AddSignal;
  bool posted = false;
  b.engine->post = [&](WAFMsgIn& r) {
    posted = true;
    EXPECT_EQ(r.ResponseCode, 404);
    return core::Ok();
  };
  RPCMsgOut out;
  ASSERT_TRUE(b.native.PreRequest(Request(b.clock), out));
  RPCMsgIn2 up;
  up.RequestID = out.RequestID;
  up.ResponseCode = 404;
  up.ResponseSize = 10;
  up.ResponseMillis = 3;
  // A value the handler doesn't use, so the 0 checked below must have been written by it.
  int64_t reply = -5;
  ASSERT_TRUE(b.native.UpdateRequest(up, reply));
  EXPECT_EQ(reply, 0);
  EXPECT_TRUE(posted);
  EXPECT_EQ(b.context->Len(), 0u);
  EXPECT_EQ(b.Queued(), 1u);
  EXPECT_EQ(b.Missed(), 0);

  LogCapture log;
  b.cfg->DebugLogWebInputs = 1;
  ASSERT_TRUE(b.native.UpdateRequest(up, reply));
  EXPECT_EQ(reply, 1);
  EXPECT_EQ(b.Missed(), 1);
  EXPECT_TRUE(log.Has("RPC.UpdateRequest Response: \"" + up.RequestID + "\" not found, failed"));
}

// Metrics are optional: without them a miss isn't counted, but the module still gets its 1.
TEST(UpdateRequest, NoMetricsStillAnswersMiss) {
  Bundle b;
  b.native.Metrics = nullptr;
  int64_t reply = 0;
  ASSERT_TRUE(b.native.UpdateRequest(testing::Update("nope"), reply));
  EXPECT_EQ(reply, 1);
}

TEST(UpdateRequest, FullQueueIsTheError) {
  Bundle b;
  b.native.Scoreboard = std::make_shared<agent::Scoreboard>(0, b.clock);  // max-records 0
  b.engine->pre = AddSignal;
  RPCMsgOut out;
  ASSERT_TRUE(b.native.PreRequest(Request(b.clock), out));
  int64_t reply = -1;
  // The record was tracked without trouble; the queue is touched only now, when its signals are
  // stored, so this call is the one that reports the full queue.
  auto st = b.native.UpdateRequest(testing::Update(out.RequestID), reply);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "Maximum queue length of 0 exceeded, did not store Signal");

  // A record whose signals the post-request rules removed queues nothing.
  b.engine->post = [](WAFMsgIn& r) { return r.ClearSignals(); };
  ASSERT_TRUE(b.native.PreRequest(Request(b.clock), out));
  EXPECT_TRUE(b.native.UpdateRequest(testing::Update(out.RequestID), reply));
  EXPECT_EQ(reply, 0);
}

// Unlike UpdateRequest, this call reports neither an error of the engine nor a full queue. The
// signal added before the callback failed is still queued, and the second call succeeds with 0
// though nothing can be stored.
TEST(PostRequest, QueuesSignalsAndIgnoresFullQueue) {
  Bundle b;
  b.engine->post = [](WAFMsgIn& r) {
    EXPECT_EQ(r.WAFResponse, 406);  // the decision the module was given
    EXPECT_EQ(r.ResponseCode, 500);
    r.AddSignal("xss", "PostArgs", "b=2", "x");
    return core::Err("ignored");
  };
  RPCMsgIn in = Request(b.clock);
  // PostRequest passes on the code that the module sends, where PreRequest would start the record
  // at -1.
  in.WAFResponse = 406;
  in.ResponseCode = 500;
  int64_t reply = -1;
  ASSERT_TRUE(b.native.PostRequest(in, reply));
  EXPECT_EQ(reply, 0);
  EXPECT_EQ(b.Queued(), 1u);

  b.native.Scoreboard = std::make_shared<agent::Scoreboard>(0, b.clock);
  ASSERT_TRUE(b.native.PostRequest(in, reply));
  EXPECT_EQ(reply, 0);
}

// The msgpack client may send its numbers as unsigned, 32-bit or 64-bit float. The wrapper turns
// them into integers and calls the same native handlers, so an ID from its PreRequest is found by
// its UpdateRequest.
TEST(RPCMsgp, ConvertsAndCallsTheNativeOperation) {
  Bundle b;
  b.engine->pre = AddSignal;
  b.engine->post = [](WAFMsgIn& r) {
    EXPECT_EQ(r.ResponseCode, 404);
    EXPECT_EQ(r.ResponseSize, 12);
    return core::Ok();
  };
  RPCMsgp v1{&b.native};
  agent::RPCMsgInClient in;
  in.ModuleVersion = "v1mod 2";
  in.Timestamp = msgp::Number::Float64(2e9);
  in.HeadersIn = Pairs{{"Host", "h"}};
  RPCMsgOut out;
  ASSERT_TRUE(v1.PreRequest(in, out));
  EXPECT_EQ(out.WAFResponse, 406);
  agent::RPCMsgInClient2 up;
  up.RequestID = out.RequestID;
  up.ResponseCode = msgp::Number::Uint(404);
  // The fraction is lost in the conversion: the engine sees 12.
  up.ResponseSize = msgp::Number::Float32(12.5f);
  int64_t reply = -1;
  ASSERT_TRUE(v1.UpdateRequest(up, reply));
  EXPECT_EQ(reply, 0);
  EXPECT_EQ(b.Queued(), 1u);
  EXPECT_EQ(b.meta->Snapshot().ModuleType, "v1mod");
}

// A record given up to PreRequest is taken over but for the module's
// identity, which stays the caller's; the inspected record gets the rest.
TEST(PreRequest, GivenUpRecordKeepsTheModuleIdentity) {
  Bundle b;
  std::string uri;
  // The record has no signals and isn't tracked, so its URI has to be copied out while the
  // callback runs.
  b.engine->pre = [&uri](WAFMsgIn& r) {
    uri = r.URI;
    return core::Ok();
  };
  RPCMsgIn in;
  // These texts are too long for the in-place storage of common std::string implementations, so
  // moving them would hand over their heap buffers and leave the caller's fields without the text.
  in.ModuleVersion = "module-with-a-long-name 1.2.3";
  in.ServerVersion = "server-with-a-long-name/4.5.6";
  in.URI = "/a/path/longer/than/the/short/text/form?q=1";
  RPCMsgOut out;
  ASSERT_TRUE(b.native.PreRequest(std::move(in), out));
  // Reading the record after std::move is intended: the handler must leave these two fields in
  // place while it takes the rest.
  EXPECT_EQ(in.ModuleVersion, "module-with-a-long-name 1.2.3");
  EXPECT_EQ(in.ServerVersion, "server-with-a-long-name/4.5.6");
  EXPECT_EQ(uri, "/a/path/longer/than/the/short/text/form?q=1");
  EXPECT_EQ(b.meta->Snapshot().ModuleType, "module-with-a-long-name");
}

// One ID may be held more than once, and Len counts records, not IDs. Each Delete removes a single
// record and returns that same object, or null when none is left.
TEST(Context, DuplicatesDeleteOldestFirst) {
  core::FakeClock clock;
  Context c(4, &clock);
  auto a = std::make_shared<WAFMsgIn>();
  a->RequestIDStr = "id";
  a->Timestamp = 1;
  auto b2 = std::make_shared<WAFMsgIn>();
  b2->RequestIDStr = "id";
  b2->Timestamp = 2;
  c.Add(a);
  c.Add(b2);
  EXPECT_EQ(c.Len(), 2u);
  EXPECT_EQ(c.Delete("ID"), nullptr);  // exact match only
  EXPECT_EQ(c.Delete("id"), a);
  EXPECT_EQ(c.Delete("id"), b2);
  EXPECT_EQ(c.Delete("id"), nullptr);
  EXPECT_EQ(c.Len(), 0u);
}

TEST(Context, ExpiryByTimestampAndByHoldTime) {
  core::FakeClock clock;
  Context c(4, &clock);
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count();
  auto rec = [&](std::string id, int64_t ts) {
    auto r = std::make_shared<WAFMsgIn>();
    r->RequestIDStr = std::move(id);
    r->Timestamp = ts;
    c.Add(r);
  };
  rec("zero", 0);
  rec("limit", now - 30);  // exactly at the limit: dropped
  rec("fresh", now - 29);
  // A timestamp ahead of the clock gives a negative age, so only the time the record has been held
  // can end it.
  rec("future", now + 1000000);
  c.DeleteExpired(core::Duration(30 * core::kSecond.Nanoseconds()));
  // With a limit of 30 s an age of 30 is dropped and 29 stays, and a zero timestamp counts as long
  // past. That leaves "fresh" and "future".
  EXPECT_EQ(c.Len(), 2u);
  EXPECT_EQ(c.Delete("zero"), nullptr);
  EXPECT_EQ(c.Delete("limit"), nullptr);

  // Held for the whole expiration: gone, whatever time the module reported.
  clock.Advance(core::Duration(30 * core::kSecond.Nanoseconds()));
  c.DeleteExpired(core::Duration(30 * core::kSecond.Nanoseconds()));
  EXPECT_EQ(c.Len(), 0u);
}

TEST(Context, ExpiryInSlicesWhileCallsAddAndDelete) {
  // Many more records than one slice, expiring while calls track and take
  // their own: every expired record goes in one run, every fresh one stays.
  core::FakeClock clock;
  Context c(300000, &clock);  // room enough: the table never grows during the run
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count();
  auto rec = [&](std::string id, int64_t ts) {
    auto r = std::make_shared<WAFMsgIn>();
    r->RequestIDStr = std::move(id);
    r->Timestamp = ts;
    return r;
  };
  constexpr int kOld = 100000;
  // 60 s old against a limit of 30 s, so all of these must go, while the records stamped with the
  // present must stay. The clock stands still, so the hold time plays no part.
  for (int i = 0; i < kOld; i++) c.Add(rec("old" + std::to_string(i), now - 60));
  for (int i = 0; i < 5000; i++) c.Add(rec("kept" + std::to_string(i), now));
  std::atomic<bool> done{false};
  std::atomic<int> cycles{0};
  std::jthread calls([&] {
    // Runs as long as the expiry does, but at least 1000 times, so the count checked below is
    // reached even if the expiry ends first.
    for (int i = 0; !done.load() || i < 1000; i++) {
      std::string id = "call" + std::to_string(i);
      c.Add(rec(id, now));
      // A record added during the run must still be there for its own call, whatever slice the
      // expiry has reached.
      EXPECT_NE(c.Delete(id), nullptr);
      cycles++;
    }
  });
  c.DeleteExpired(core::Duration(30 * core::kSecond.Nanoseconds()));
  done = true;
  calls.join();
  EXPECT_GE(cycles.load(), 1000);
  EXPECT_EQ(c.Len(), 5000u);
  // Len has shown how many are left; these samples show that they are the right ones.
  for (int i = 0; i < kOld; i += 997) EXPECT_EQ(c.Delete("old" + std::to_string(i)), nullptr) << i;
  for (int i = 0; i < 5000; i += 499) EXPECT_NE(c.Delete("kept" + std::to_string(i)), nullptr) << i;
}

TEST(Dump, JsonFormsAndEscapes) {
  RPCMsgOut out;
  out.WAFResponse = 200;
  LogCapture log;
  Dump(out, "R: %s", false);
  out.RequestID = "a<b>&";
  out.RequestHeaders = Pairs{{"X", "\xff"}};
  Dump(out, "R: %s", false);
  Dump(testing::Update("r"), "U: %s", true);
  auto m = log.Messages();
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0], "R: {\"WAFResponse\":200}");
  EXPECT_EQ(
      m[1],
      "R: {\"WAFResponse\":200,\"RequestID\":\"a\\u003cb\\u003e\\u0026\",\"RequestHeaders\":[[\"X\",\"\\ufffd\"]]}");
  EXPECT_EQ(m[2],
            "U: {\n  \"RequestID\": \"r\",\n  \"ResponseCode\": 0,\n  \"ResponseMillis\": 0,\n  \"ResponseSize\": 0,\n"
            "  \"HeadersOut\": null\n}");

  RPCMsgIn in;
  in.ModuleVersion = "m 1";
  core::JsonWriter w;
  // The expected text has no WAFResponse, although RPCMsgIn has that field.
  WriteJson(w, in);
  EXPECT_EQ(*w.Finish(),
            "{\"RequestID\":\"\",\"ModuleVersion\":\"m 1\",\"ServerVersion\":\"\",\"ServerFlavor\":\"\",\"ServerName\":"
            "\"\",\"Timestamp\":0,\"NowMillis\":0,\"RemoteAddr\":\"\",\"Method\":\"\",\"Scheme\":\"\",\"URI\":\"\","
            "\"Protocol\":\"\",\"ResponseCode\":0,\"ResponseMillis\":0,\"ResponseSize\":0,\"HeadersIn\":null,"
            "\"PostBody\":\"\"}");
}

TEST(PreRequest, DebugLogsWebInputsAndOutputs) {
  Bundle b;
  b.cfg->DebugLogWebInputs = 1;
  // A negative setting turns the output on as well. The three lines must come in the order in
  // which the request is handled: input, decision, reply.
  b.cfg->DebugLogWebOutputs = -1;
  b.cfg->DebugLogBlockedRequests = true;
  b.engine->pre = AddSignal;
  LogCapture log;
  RPCMsgOut out;
  ASSERT_TRUE(b.native.PreRequest(Request(b.clock), out));
  auto m = log.Messages();
  ASSERT_EQ(m.size(), 3u);
  EXPECT_TRUE(m[0].starts_with("RPC.PreRequest Request: {\"RequestID\":\"\",\"ModuleVersion\":\"modtest 1.2.3\""));
  EXPECT_EQ(m[1], "WAF decided to block with: 406");
  EXPECT_EQ(m[2], "RPC.PreRequest Response: {\"WAFResponse\":406,\"RequestID\":\"" + out.RequestID +
                      "\",\"RequestHeaders\":[[\"X-Vorsel-Tags\",\"sqli\"]]}");
}

// Sixteen threads run the tracked cycle while a cleaner drops what it may.
TEST(ContextConcurrency, TrackedCycleWithCleaner) {
  Bundle b;
  // Room for 1048576 entries against 4800 requests, so no update can fail on a full queue. Both
  // pointers are set because Queued() reads the bundle's.
  b.scoreboard = std::make_shared<agent::Scoreboard>(1 << 20, b.clock);
  b.native.Scoreboard = b.scoreboard;
  b.engine->pre = AddSignal;
  std::atomic<bool> done{false};
  std::atomic<int64_t> completed{0}, missed{0};
  std::jthread cleaner([&] {
    while (!done.load()) b.context->DeleteExpired(core::Duration(core::kSecond.Nanoseconds()));
  });
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 16; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 300; ++i) {
          RPCMsgIn in = Request(b.clock);
          // That is 43 of each thread's 300 requests. The others are stamped with the clock's
          // time, which never moves here, so they can't expire.
          if (i % 7 == 0) in.Timestamp = 0;  // the cleaner may take it first
          RPCMsgOut out;
          ASSERT_TRUE(b.native.PreRequest(in, out));
          int64_t reply = 0;
          ASSERT_TRUE(b.native.UpdateRequest(testing::Update(out.RequestID, 200 + t), reply));
          (reply == 0 ? completed : missed).fetch_add(1);
        }
      });
    }
  }
  // The threads were joined at the end of the block above, so the cleaner runs for as long as
  // requests do.
  done = true;
  cleaner.join();
  // Each request ends exactly once, either completed with its signal queued or missed because the
  // cleaner had it. A record both expired and delivered, or lost, would upset one of these sums.
  EXPECT_EQ(completed + missed, 16 * 300);
  EXPECT_EQ(b.Missed(), missed.load());
  EXPECT_EQ(b.Queued(), static_cast<size_t>(completed.load()));
  EXPECT_EQ(b.context->Len(), 0u);
}

}  // namespace
}  // namespace vorsel::agentlib
