// Tests of the scoreboard: bounded queues and their overflow error, redaction
// on the way in with the site's configuration, GetEvents batches decoded back,
// the debug text, and concurrent producers with one consumer.
#include "agent/scoreboard.h"

#include <gtest/gtest.h>
#include <snappy.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "agent/redact.h"
#include "agent/wafmsg.h"
#include "core/clock.h"

namespace vorsel::agent {
namespace {

// Undoes what GetEvents does to a batch: Snappy first, then MessagePack. UnmarshalMsg returns the
// bytes it did not consume, so an empty rest shows that nothing trails the batch. The checks are
// EXPECT because gtest's ASSERT macros need a function returning void; after a failure the caller
// still gets a batch, possibly a partly filled one.
UploadBatch Decode(const Scoreboard::Events& ev) {
  EXPECT_FALSE(ev.Err) << ev.Err->Message();
  std::string raw;
  EXPECT_TRUE(snappy::Uncompress(ev.Batch.data(), ev.Batch.size(), &raw));
  UploadBatch b;
  auto rest = b.UnmarshalMsg(raw);
  EXPECT_TRUE(rest) << rest.error().Message();
  if (rest) {
    EXPECT_TRUE(rest->empty());
  }
  return b;
}

// Builds a signal with something to redact in several places: the query of the URI, the Cookie
// header and a card number in the signal list. X-Api-Key differs from these, as its value stays
// unless the site's configuration names that header. Tests rely on the order, Cookie at index 0
// and X-Api-Key at index 1.
Signal SignalFor(std::string id, std::string accessKey = "") {
  Signal s;
  s.RequestIDStr = std::move(id);
  s.AccessKeyID = std::move(accessKey);
  s.URI = "/a?secret=1";
  s.HeadersIn = Pairs{{"Cookie", "sid=1"}, {"X-Api-Key", "k"}};
  s.SignalList = SignalList({SignalData{"SQLI", "QueryArgs", "card=4111111111111111", "d", 0}});
  return s;
}

// An engine that answers one configuration for one access key.
class FakeEngine final : public WAFEngine {
 public:
  FakeEngine(std::string key, MapAny config) : key_(std::move(key)), config_(std::move(config)) {}
  // A key other than the stored one gets an empty map rather than an error, so a signal of an
  // unknown site is left with the fixed redaction alone.
  MapAny Config(std::string_view accessKeyID) const override {
    return accessKeyID == key_ ? config_ : tmpl::Value::NewMap(tmpl::Type::MapAny());
  }
  // From here to Whitelist the overrides only make the class concrete; no expectation in these
  // tests rests on what they answer.
  std::pair<std::string, std::string> Endpoint(std::string_view) const override { return {}; }
  NetworkUpdateResult NetworkUpdate(const scriptengine::Metrics&, const Version&) override { return {}; }
  core::Status PostRequest(WAFMsgIn&) override { return {}; }
  core::Status PreRequest(WAFMsgIn&) override { return {}; }
  bool Whitelist(const WAFMsgIn&) const override { return false; }

 private:
  std::string key_;
  MapAny config_;
};

// With nothing queued GetEvents still yields a complete batch, so metadata and metrics travel even
// when there are no signals or log records.
TEST(Scoreboard, EmptyBatchCarriesMetaAndMetrics) {
  core::FakeClock clock;
  Scoreboard sb(10, clock);
  MetaCore m;
  m.ServerHostname = "agent-host";
  auto metrics = std::make_shared<scriptengine::Metrics>(scriptengine::Metrics::New());
  metrics->Agent->IncBy("agent.rpc.calls", 5);
  Scoreboard::Events ev = sb.GetEvents(m, metrics, 0);
  EXPECT_EQ(ev.Signals, 0u);
  EXPECT_EQ(ev.Errors, 0u);
  EXPECT_EQ(ev.Debug, "");
  UploadBatch b = Decode(ev);
  EXPECT_EQ(b.Meta, m);
  // ASSERT rather than EXPECT, because the next line dereferences the pointer.
  ASSERT_TRUE(b.Metrics);
  EXPECT_EQ(b.Metrics->Agent->Counter("agent.rpc.calls"), 5);
  EXPECT_TRUE(b.Signals.empty());
  EXPECT_TRUE(b.Errors.empty());

  // The block is the Snappy block of exactly the MessagePack batch.
  UploadBatch want;
  // Encoding an equal batch directly and comparing bytes catches what decoding would hide, such as
  // a different field order or extra fields that the decoder tolerates.
  want.Meta = m;
  want.Metrics = metrics;
  std::string raw;
  ASSERT_TRUE(snappy::Uncompress(ev.Batch.data(), ev.Batch.size(), &raw));
  std::string direct;
  ASSERT_TRUE(want.MarshalMsg(direct));
  EXPECT_EQ(raw, direct);
}

TEST(Scoreboard, LogRecordsAndConsecutiveBatches) {
  // The odd 250 microseconds prove that the fraction of a second survives: it comes back as 250000
  // nanoseconds in the expected msgp::Time values.
  core::FakeClock clock(core::WallTime(std::chrono::seconds(1700000000)) + std::chrono::microseconds(250));
  Scoreboard sb(10, clock);
  sb.AddDebug("d");
  sb.AddInfo("i");
  // Moving the clock between records shows that the time is taken when a record is added, not when
  // the batch is built: the first record keeps second 1700000000 and the third has 1700000001.
  clock.Advance(core::Duration(std::chrono::seconds(1)));
  sb.AddWarn("ERROR but a warning");
  sb.AddError("e");
  UploadBatch first = Decode(sb.GetEvents({}, nullptr, 0));
  ASSERT_EQ(first.Errors.size(), 4u);
  EXPECT_EQ(first.Errors[0], (Error{"", LogLevelDebug, "d", msgp::Time{1700000000, 250000}}));
  EXPECT_EQ(first.Errors[1].LogLevel, LogLevelInfo);
  // The level follows from the method called, not from the text, so a message starting with ERROR
  // stays a warning.
  EXPECT_EQ(first.Errors[2], (Error{"", LogLevelWarn, "ERROR but a warning", msgp::Time{1700000001, 250000}}));
  EXPECT_EQ(first.Errors[3].LogLevel, LogLevelError);
  // A null metrics pointer passed to GetEvents comes back as null, not as an empty metrics object.
  EXPECT_FALSE(first.Metrics);

  // GetEvents empties both queues, so the second batch holds only what was added after the first,
  // and the third, with nothing added between, is empty.
  sb.AddInfo("between");
  ASSERT_TRUE(sb.PushRequest(SignalFor("r1")));
  UploadBatch second = Decode(sb.GetEvents({}, nullptr, 0));
  ASSERT_EQ(second.Errors.size(), 1u);
  EXPECT_EQ(second.Errors[0].Message, "between");
  ASSERT_EQ(second.Signals.size(), 1u);
  EXPECT_EQ(second.Signals[0].RequestIDStr, "r1");
  UploadBatch third = Decode(sb.GetEvents({}, nullptr, 0));
  EXPECT_TRUE(third.Signals.empty());
  EXPECT_TRUE(third.Errors.empty());
}

// Signals and log records have separate queues with the same bound. With a bound of 2, signals c
// and d are refused, giving 2 dropped signals. The log queue takes the overflow text for c and
// then x; the record "dropped" and the overflow text for d find it full, giving 2 dropped errors.
TEST(Scoreboard, BoundsAndTheOverflowError) {
  core::FakeClock clock;
  Scoreboard sb(2, clock);
  ASSERT_TRUE(sb.PushRequest(SignalFor("a")));
  ASSERT_TRUE(sb.PushRequest(SignalFor("b")));
  auto st = sb.PushRequest(SignalFor("c"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "Maximum queue length of 2 exceeded, did not store Signal");
  // The overflow is logged into the (not yet full) log queue; then the log queue fills.
  sb.AddInfo("x");
  sb.AddInfo("dropped");
  EXPECT_FALSE(sb.PushRequest(SignalFor("d")));  // both queues full: error, no log record
  Scoreboard::Events ev = sb.GetEvents({}, nullptr, 0);
  EXPECT_EQ(ev.Signals, 2u);
  EXPECT_EQ(ev.Errors, 2u);
  EXPECT_EQ(ev.DroppedSignals, 2u);
  EXPECT_EQ(ev.DroppedErrors, 2u);
  UploadBatch b = Decode(ev);
  ASSERT_EQ(b.Signals.size(), 2u);
  EXPECT_EQ(b.Signals[0].RequestIDStr, "a");
  EXPECT_EQ(b.Signals[1].RequestIDStr, "b");
  ASSERT_EQ(b.Errors.size(), 2u);
  EXPECT_EQ(b.Errors[0], (Error{"", LogLevelError, "Maximum queue length of 2 exceeded, did not store Signal",
                                msgp::Time::FromSystem(clock.Now())}));
  EXPECT_EQ(b.Errors[1].Message, "x");
  // The counts start again with the next batch.
  Scoreboard::Events next = sb.GetEvents({}, nullptr, 0);
  EXPECT_EQ(next.DroppedSignals, 0u);
  EXPECT_EQ(next.DroppedErrors, 0u);

  // With a bound of 0 nothing is stored, but the counts still work: z is one dropped signal, and
  // its overflow text plus the record "never" make two dropped errors.
  Scoreboard none(0, clock);
  auto zero = none.PushRequest(SignalFor("z"));
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().Message(), "Maximum queue length of 0 exceeded, did not store Signal");
  none.AddError("never");
  Scoreboard::Events nev = none.GetEvents({}, nullptr, 0);
  EXPECT_EQ(nev.Signals + nev.Errors, 0u);
  EXPECT_EQ(nev.DroppedSignals, 1u);
  EXPECT_EQ(nev.DroppedErrors, 2u);
}

TEST(Scoreboard, RedactsOnTheWayInWithTheSiteConfiguration) {
  core::FakeClock clock;
  Scoreboard sb(10, clock);
  // Before any engine: the fixed redaction only.
  Signal before = SignalFor("r0");
  // Taken before the push, so that redaction writing into list storage shared with the caller
  // would show up in this copy.
  Pairs callerHeaders = before.HeadersIn;
  ASSERT_TRUE(sb.PushRequest(before));
  // The caller's own lists are untouched; the queue alone holds redacted values.
  EXPECT_EQ(callerHeaders[0].Value, "sid=1");
  EXPECT_EQ(before.SignalList.Get()[0].Value, "card=4111111111111111");

  tmpl::Value cfg = tmpl::Value::NewMap(tmpl::Type::MapAny());
  std::vector<std::string> names{"x-api-key"};
  // The configured name is in lower case while the signal carries X-Api-Key, so the test also
  // requires that header names match regardless of case.
  ASSERT_TRUE(cfg.Map()->Set("RedactionType09", tmpl::Value::StringList(names)));
  sb.UpdateEngine(std::make_shared<FakeEngine>("site", cfg));
  ASSERT_TRUE(sb.Engine());
  // Two signals with equal contents differ only in access key, so a different result for X-Api-Key
  // can come only from the configuration looked up for that key.
  ASSERT_TRUE(sb.PushRequest(SignalFor("r1", "site")));
  ASSERT_TRUE(sb.PushRequest(SignalFor("r2", "other")));

  UploadBatch b = Decode(sb.GetEvents({}, nullptr, 0));
  ASSERT_EQ(b.Signals.size(), 3u);
  for (const Signal& s : b.Signals) {
    EXPECT_EQ(s.URI, "/a") << s.RequestIDStr;
    EXPECT_EQ(s.HeadersIn[0].Value, "redacted") << s.RequestIDStr;
    EXPECT_EQ(s.SignalList.Get()[0].Value, "card=0000000000000000") << s.RequestIDStr;
    EXPECT_EQ(s.SignalList.Get()[0].Redaction, RedactionCreditCard);
  }
  // The first signal keeps its key although the engine was set before the batch was taken:
  // redaction happens at the push, and a later engine does not reach back to records already
  // queued.
  EXPECT_EQ(b.Signals[0].HeadersIn[1].Value, "k");
  EXPECT_EQ(b.Signals[1].HeadersIn[1].Value, "redacted");
  EXPECT_EQ(b.Signals[2].HeadersIn[1].Value, "k");
}

// Follows one request through NewWAFMsgIn, ToSignal and the queue. ToSignal itself redacts
// nothing: the URI keeps its query and its escapes, while Path is the decoded part before the
// query, so "/p%20q?x=1" gives "/p q".
TEST(Scoreboard, ToSignalTakesTheRequestFactsAndSharesItsLists) {
  RPCMsgIn in;
  in.RequestID = "0123456789abcdef01234567";
  in.AccessKeyID = "site";
  in.ServerName = "shop";
  in.Timestamp = 1700000000;
  in.RemoteAddr = "10.0.0.1";
  in.Method = "GET";
  in.Scheme = "https";
  in.URI = "/p%20q?x=1";
  in.Protocol = "HTTP/1.1";
  in.TLSProtocol = "TLSv1.3";
  in.TLSCipher = "c";
  in.WAFResponse = 406;
  in.ResponseCode = 200;
  in.ResponseMillis = 12;
  in.ResponseSize = 345;
  in.HeadersIn = Pairs{{"X-Forwarded-For", "203.0.113.7"}, {"User-Agent", "ua%21"}, {"Cookie", "sid=1"}};
  in.HeadersOut = Pairs{{"Set-Cookie", "s=2"}};
  IPNetworks local;
  auto m = NewWAFMsgIn(in, "agent-host", "X-Forwarded-For", local);
  m->AddSignal("SQLI", "QueryArgs", "x=1", "d");
  m->SetAttr("k", "v");
  m->AddAttack("sqli");

  Signal s = ToSignal(*m);
  EXPECT_EQ(s.RequestIDStr, "0123456789abcdef01234567");
  EXPECT_EQ(s.ServerHostname, "agent-host");
  EXPECT_EQ(s.Timestamp, 1700000000);
  EXPECT_EQ(s.ServerName, "shop");
  EXPECT_EQ(s.Scheme, "https");
  EXPECT_EQ(s.URI, "/p%20q?x=1");
  EXPECT_EQ(s.Path, "/p q");
  EXPECT_EQ(s.UserAgent, "ua!");
  EXPECT_EQ(s.RemoteAddr, "203.0.113.7");  // the chosen client address, not the socket's
  EXPECT_EQ(s.RemoteHostname, "");
  EXPECT_EQ(s.RemoteCountryCode, "");
  EXPECT_EQ(s.Method, "GET");
  EXPECT_EQ(s.Protocol, "HTTP/1.1");
  EXPECT_EQ(s.TLSProtocol, "TLSv1.3");
  EXPECT_EQ(s.TLSCipher, "c");
  EXPECT_EQ(s.WAFResponse, 406);
  EXPECT_EQ(s.ResponseCode, 200);
  EXPECT_EQ(s.ResponseSize, 345);
  EXPECT_EQ(s.ResponseMillis, 12);
  EXPECT_EQ(s.AgentLatencyMillis, 0);
  EXPECT_EQ(s.AgentDecisionMillis, 0);
  EXPECT_EQ(s.AccessKeyID, "site");
  // The lists are shared, not copied, which makes the conversion cheap but obliges redaction to
  // build new lists instead of changing these in place; the last check of this test guards that.
  EXPECT_TRUE(s.HeadersIn.SharesWith(m->HeadersIn));
  EXPECT_TRUE(s.HeadersOut.SharesWith(m->HeadersOut));
  EXPECT_TRUE(s.SignalList.SharesWith(m->Signals));
  EXPECT_TRUE(s.Summation.Attrs.SharesWith(m->Summation.Attrs));
  EXPECT_TRUE(s.Summation.Attacks.SharesWith(m->Summation.Attacks));

  Scoreboard sb(10);
  ASSERT_TRUE(sb.PushRequest(std::move(s)));
  UploadBatch b = Decode(sb.GetEvents({}, nullptr, 0));
  ASSERT_EQ(b.Signals.size(), 1u);
  // Redaction cuts the query but leaves the escape %20 as it was sent.
  EXPECT_EQ(b.Signals[0].URI, "/p%20q");
  EXPECT_EQ(b.Signals[0].HeadersIn[2].Value, "redacted");
  EXPECT_EQ(b.Signals[0].HeadersOut[0].Value, "redacted");
  EXPECT_EQ(b.Signals[0].Summation.Attacks.Get(), (std::vector<std::string>{"sqli"}));
  // The request record keeps what it had: redaction changed the queued copy only.
  EXPECT_EQ(m->HeadersIn[2].Value, "sid=1");
}

TEST(Scoreboard, DebugText) {
  core::FakeClock clock;
  Scoreboard sb(10, clock);
  // Only levels 1 and 2 produce text, compact and indented JSON respectively; values outside that
  // range, negative ones included, give an empty string and leave the batch unaffected.
  for (int level : {0, 3, -1, 1, 2}) {
    // Added anew in each pass because GetEvents drains the queue; otherwise the later levels would
    // find no record to print.
    sb.AddInfo("hello");
    Scoreboard::Events ev = sb.GetEvents({}, nullptr, level);
    EXPECT_FALSE(ev.Batch.empty());
    if (level == 1) {
      EXPECT_TRUE(ev.Debug.starts_with(R"({"Meta":{"ServerHostname":"",)")) << ev.Debug;
      EXPECT_NE(ev.Debug.find(R"("Errors":[{"LogLevel":2,"Message":"hello",)"), std::string::npos);
    } else if (level == 2) {
      EXPECT_TRUE(ev.Debug.starts_with("{\n  \"Meta\": {\n")) << ev.Debug;
    } else {
      EXPECT_EQ(ev.Debug, "") << level;
    }
  }
}

TEST(Scoreboard, MarshalChoices) {
  UploadBatch b;
  auto plain = Scoreboard::Marshal(b, "msgpack", "none");
  ASSERT_TRUE(plain);
  std::string direct;
  ASSERT_TRUE(b.MarshalMsg(direct));
  EXPECT_EQ(*plain, direct);
  auto json = Scoreboard::Marshal(b, "json", "none");
  ASSERT_TRUE(json);
  EXPECT_EQ(*json, *BatchJSON(b, false));
  auto js = Scoreboard::Marshal(b, "json", "snappy");
  ASSERT_TRUE(js);
  std::string raw;
  ASSERT_TRUE(snappy::Uncompress(js->data(), js->size(), &raw));
  EXPECT_EQ(raw, *json);

  // JSON has no form for infinity, so encoding fails. Marshal reports this bad data as an error
  // result, while Dump, which returns only text, falls back to an empty string.
  b.Meta.AgentCPUPercent = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(Scoreboard::Marshal(b, "json", "snappy"));
  EXPECT_EQ(Scoreboard::Dump(b, 1), "");

  // An unknown method name is treated as a programming fault and thrown as std::logic_error,
  // unlike the data error above, which is returned.
  try {
    (void)Scoreboard::Marshal(b, "xml", "none");
    ADD_FAILURE() << "no fault";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "Unknown marshaling method: xml");
  }
  try {
    (void)Scoreboard::Marshal(b, "msgpack", "gzip");
    ADD_FAILURE() << "no fault";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "Unknown compression method: gzip");
  }
}

// Producers on several threads, one consumer taking batches meanwhile:
// every record arrives once, in each producer's order, or is counted as dropped.
TEST(ScoreboardConcurrency, ProducersAndOneConsumer) {
  // The large bound can never fill, since 4 threads push 500 signals each. The bound of 50 may
  // overflow, depending on timing, so for it only the totals are checked and no fixed number of
  // drops.
  for (int64_t qlen : {int64_t{100000}, int64_t{50}}) {
    Scoreboard sb(qlen);
    constexpr int kThreads = 4;
    constexpr int kPerThread = 500;
    std::atomic<int> done{0};
    // Declared after the scoreboard and the counter, so that the threads are joined before the
    // objects they refer to are destroyed, also when the scope is left early.
    std::vector<std::jthread> producers;
    for (int t = 0; t < kThreads; ++t) {
      // The thread number is captured by value because the loop variable changes, and then ends,
      // while the thread is running.
      producers.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; ++i) {
          std::string id = std::to_string(t) + ":" + std::to_string(i);
          (void)sb.PushRequest(SignalFor(id));
          sb.AddDebug(id);
        }
        done.fetch_add(1);
      });
    }
    std::set<std::string> seenSignals;
    size_t logs = 0;
    uint64_t droppedSignals = 0, droppedErrors = 0;
    // Starts at -1 so that index 0 passes the greater-than check. The check asks for rising
    // indexes, not consecutive ones, because dropped signals leave gaps.
    std::vector<int> lastIndex(kThreads, -1);
    auto drain = [&] {
      Scoreboard::Events ev = sb.GetEvents({}, nullptr, 0);
      droppedSignals += ev.DroppedSignals;
      droppedErrors += ev.DroppedErrors;
      UploadBatch b = Decode(ev);
      for (const Signal& s : b.Signals) {
        EXPECT_TRUE(seenSignals.insert(s.RequestIDStr).second) << "duplicate " << s.RequestIDStr;
        size_t colon = s.RequestIDStr.find(':');
        int t = std::stoi(s.RequestIDStr.substr(0, colon));
        int i = std::stoi(s.RequestIDStr.substr(colon + 1));
        EXPECT_GT(i, lastIndex[t]);
        lastIndex[t] = i;
        EXPECT_EQ(s.HeadersIn[0].Value, "redacted");
      }
      logs += b.Errors.size();
    };
    while (done.load() < kThreads) drain();
    // Clearing the vector joins the threads. The drain after it is needed because records may have
    // arrived between the last batch of the loop and the end of the final producer.
    producers.clear();
    drain();
    const size_t total = kThreads * kPerThread;
    // Each of the 2000 signals is either seen or counted as dropped. With 300 dropped, for
    // example, 1700 must have been seen, and stored plus dropped log records must come to 2300.
    EXPECT_EQ(seenSignals.size() + droppedSignals, total) << qlen;
    // One log record per push, plus one overflow record per dropped signal.
    EXPECT_EQ(logs + droppedErrors, total + droppedSignals) << qlen;
    if (qlen == 100000) {
      EXPECT_EQ(droppedSignals, 0u);
      EXPECT_EQ(seenSignals.size(), total);
    }
  }
}

}  // namespace
}  // namespace vorsel::agent
