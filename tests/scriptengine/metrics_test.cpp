// Tests of the metrics container and the codecs of Metrics and MetricContainer.
#include "scriptengine/metrics.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "msgp/reader.h"
#include "msgp/writer.h"
#include "testutil/hex.h"

namespace vorsel::scriptengine {
namespace {

TEST(MetricContainer, UpdatesAndLookups) {
  auto c = MetricContainer::New();
  EXPECT_EQ(c->Counter("never"), 0);
  EXPECT_EQ(c->Gauge("never"), 0.0);
  c->Dec("a");
  EXPECT_EQ(c->Counter("a"), -1);
  c->IncBy("b", -5);
  EXPECT_EQ(c->Counter("b"), -5);
  c->Inc("b");
  EXPECT_EQ(c->Counter("b"), -4);
  c->IncBy("w", INT64_MAX);
  c->Inc("w");  // wraps
  // INT64_MAX + 1 has to come out as INT64_MIN. Plain signed addition would be undefined behaviour
  // there, so the container's addition must keep its wrapping defined.
  EXPECT_EQ(c->Counter("w"), INT64_MIN);
  c->SetGauge("g", 1.5);
  c->SetGauge("g", 2.5);
  EXPECT_EQ(c->Gauge("g"), 2.5);
  auto counters = c->Counters();
  // The entries are a, b and w. Looking up "never" at the top did not create one.
  EXPECT_EQ(counters.size(), 3u);
  counters["a"] = 100;  // a copy
  EXPECT_EQ(c->Counter("a"), -1);
  EXPECT_EQ(c->Gauges().size(), 1u);

  // A container without maps (as a reader makes it) still takes updates.
  MetricContainer bare;
  EXPECT_EQ(bare.Counter("x"), 0);
  bare.Inc("x");
  bare.SetGauge("y", 1);
  EXPECT_EQ(bare.Counter("x"), 1);
  EXPECT_EQ(bare.Gauge("y"), 1.0);
}

TEST(MetricContainer, SnapshotTakesAndResets) {
  auto c = MetricContainer::New();
  c->Inc("agent.tx.bypass");
  c->IncBy("agent.rpc.errors", 3);
  c->SetGauge("agent.uptime", 1.5);
  // Snapshot moves the current values into a new container and leaves the live one empty, so each
  // update is reported in one snapshot and not again in the next.
  auto snap = c->Snapshot();
  EXPECT_TRUE(c->Counters().empty());
  EXPECT_TRUE(c->Gauges().empty());
  const MetricValues taken = snap->Values();
  // Both maps are optional in the returned values, so their presence is checked before they are
  // dereferenced.
  ASSERT_TRUE(taken.CounterMap && taken.GaugeMap);
  EXPECT_EQ(*taken.CounterMap, (CounterMapType{{"agent.tx.bypass", 1}, {"agent.rpc.errors", 3}}));
  EXPECT_EQ(*taken.GaugeMap, (GaugeMapType{{"agent.uptime", 1.5}}));
  c->Inc("agent.tx.bypass");
  EXPECT_EQ(c->Counter("agent.tx.bypass"), 1);  // counts from 0 again
  EXPECT_EQ(snap->Counter("agent.tx.bypass"), 1);

  Metrics m = Metrics::New();
  m.Agent->Inc("x");
  m.Site->SetGauge("y", 2);
  Metrics s = m.Snapshot();
  EXPECT_EQ(s.Agent->Counter("x"), 1);
  EXPECT_EQ(s.Site->Gauge("y"), 2.0);
  EXPECT_EQ(m.Agent->Counter("x"), 0);
  // The snapshot is a separate object and m.Agent stays in place, so code that holds the live
  // container goes on counting into it.
  EXPECT_NE(s.Agent, m.Agent);
}

TEST(MetricsCodec, ExactBytes) {
  Metrics m;
  m.Agent = MetricContainer::New();
  m.Agent->SetGauge("agent.uptime", 1.5);
  m.Agent->IncBy("agent.tx.bypass", 3);
  // 82 opens a map of two and a5 a string of five bytes. The gauge 1.5 is cb with eight big-endian
  // bytes, 3f f8 and six zeros; the counter 3 fits in a single byte. Site was not set and is
  // written as nil, c0.
  const std::string want = testutil::Bytes(
      "82 a5 'Agent' 82 a8 'GaugeMap' 81 ac 'agent.uptime' cb 3f f8 00 00 00 00 00 00 aa 'CounterMap' 81 af "
      "'agent.tx.bypass' 03 a4 'Site' c0");
  std::string b;
  ASSERT_TRUE(m.MarshalMsg(b));
  EXPECT_EQ(testutil::SpacedHex(b), testutil::SpacedHex(want));
  // Msgsize: 1 + 6 + container (1+9+5+(5+12+9)+11+5+(5+15+9)) + 5 + 1.
  EXPECT_EQ(m.Msgsize(), 1u + 6 + (1 + 9 + 5 + 26 + 11 + 5 + 29) + 5 + 1);
  msgp::StringSink sink;
  msgp::Writer w(sink);
  ASSERT_TRUE(m.EncodeMsg(w));
  // The writer buffers, so the sink is complete only after the flush.
  ASSERT_TRUE(w.Flush());
  EXPECT_EQ(sink.out, want);

  // The empty container: 23 bytes, estimated at 31; read back it has no maps.
  MetricContainer empty;
  std::string e;
  ASSERT_TRUE(empty.MarshalMsg(e));
  EXPECT_EQ(e, testutil::Bytes("82 a8 'GaugeMap' 80 aa 'CounterMap' 80"));
  EXPECT_EQ(e.size(), 23u);
  // The estimate takes five bytes for a map header whose length varies, where an empty map needs
  // one: 1 + 9 + 5 + 11 + 5 = 31 against 1 + 9 + 1 + 11 + 1 = 23.
  EXPECT_EQ(empty.Msgsize(), 31u);
  MetricContainer back;
  auto rest = back.UnmarshalMsg(e);
  ASSERT_TRUE(rest);
  EXPECT_TRUE(rest->empty());
  // Reading an empty map into an absent one leaves it absent. Writing turns absent into empty
  // again, so the bytes still survive the round trip.
  EXPECT_FALSE(back.Values().GaugeMap);
  EXPECT_FALSE(back.Values().CounterMap);
  std::string again;
  ASSERT_TRUE(back.MarshalMsg(again));
  EXPECT_EQ(again, e);
}

TEST(MetricsCodec, CounterForms) {
  struct Case {
    int64_t v;
    const char* hex;
  };
  // Values sit on the edges of the encodings: 127 and -32 are the last that fit in one byte. 128
  // is too large for int8 and goes to int16 (d1), -33 still fits int8 (d0), and 2^31 is one past
  // int32 and takes int64 (d3). Positive values use the signed forms too, because the reader
  // refuses the unsigned ones.
  const Case cases[] = {{127, "7f"}, {128, "d1 00 80"}, {200, "d1 00 c8"},
                        {-32, "e0"}, {-33, "d0 df"},    {2147483648LL, "d3 00 00 00 00 80 00 00 00"}};
  for (const auto& c : cases) {
    MetricContainer m;
    m.IncBy("c", c.v);
    std::string b;
    ASSERT_TRUE(m.MarshalMsg(b));
    // The prefix ends right before the counter's value, so what remains of the output is the
    // encoded number alone.
    std::string prefix = testutil::Bytes("82 a8 'GaugeMap' 80 aa 'CounterMap' 81 a1 'c'");
    ASSERT_EQ(b.substr(0, prefix.size()), prefix);
    EXPECT_EQ(testutil::SpacedHex(b.substr(prefix.size())), c.hex) << c.v;
    EXPECT_LE(b.size(), m.Msgsize());
  }
}

TEST(MetricsCodec, Reading) {
  struct Case {
    const char* name;
    std::string bytes;
    bool ok;
    msgp::ErrorKind kind;
    // An empty text matches any message, since find returns 0 for it; those rows check the kind
    // alone.
    const char* text;
  };
  // Types are strict in one direction: a gauge may arrive as float32 (ca), but not as an integer,
  // and a counter not as uint (cc). Nil is refused for the record and for its maps.
  const Case cases[] = {
      {"uint counter", testutil::Bytes("81 aa 'CounterMap' 81 a1 'c' cc 05"), false, msgp::ErrorKind::kType,
       "found type \"uint\" where \"int\" was expected"},
      {"int gauge", testutil::Bytes("81 a8 'GaugeMap' 81 a1 'g' 01"), false, msgp::ErrorKind::kType,
       "found type \"int\" where \"float64\" was expected"},
      {"float32 gauge", testutil::Bytes("81 a8 'GaugeMap' 81 a1 'g' ca 3f c0 00 00"), true, {}, ""},
      {"nil record", testutil::Bytes("c0"), false, msgp::ErrorKind::kType,
       "found type \"nil\" where \"map\" was expected"},
      {"empty key", testutil::Bytes("81 a0 80"), false, msgp::ErrorKind::kShortInput, ""},
      {"nil map", testutil::Bytes("81 a8 'GaugeMap' c0"), false, msgp::ErrorKind::kType, ""},
      {"truncated", testutil::Bytes("82 a8 'GaugeMap' 80 aa 'CounterMap' 81 a1"), false, msgp::ErrorKind::kShortInput,
       ""},
  };
  for (const auto& c : cases) {
    MetricContainer m;
    auto rest = m.UnmarshalMsg(c.bytes);
    ASSERT_EQ(rest.has_value(), c.ok) << c.name;
    if (!rest) {
      EXPECT_EQ(rest.error().Kind(), c.kind) << c.name;
      EXPECT_NE(rest.error().What().find(c.text), std::string::npos) << c.name << ": " << rest.error().What();
    }
    // The stream reader agrees (its end of input is the EOF kind instead).
    msgp::StringSource src(c.bytes, 1);
    // The stream reader gets its input in pieces of one byte, so values are split across reads.
    msgp::Reader r(src, 32);
    MetricContainer m2;
    auto st = m2.DecodeMsg(r);
    ASSERT_EQ(st.has_value(), c.ok) << c.name;
    if (!st) {
      // Running out of bytes is the end of input for a stream; the empty key
      // stays the short-input error.
      msgp::ErrorKind want = c.kind;
      if (want == msgp::ErrorKind::kShortInput && std::string(c.name) != "empty key") {
        want = msgp::ErrorKind::kUnexpectedEOF;
      }
      EXPECT_EQ(st.error().Kind(), want) << c.name;
    }
  }

  // Keys in the other order with an unknown key holding a nested map read the same.
  const std::string inOrder =
      testutil::Bytes("82 a8 'GaugeMap' 81 a1 'g' cb 3f f8 00 00 00 00 00 00 aa 'CounterMap' 81 a1 'c' 07");
  // Extra's value holds an empty array (90) and a nil (c0) inside two maps. The reader must skip
  // that whole value; stopping inside it would make it take nested data for the next key.
  const std::string shuffled = testutil::Bytes(
      "83 aa 'CounterMap' 81 a1 'c' 07 a5 'Extra' 81 a1 'x' 82 a1 'y' 90 a1 'z' c0 a8 'GaugeMap' 81 a1 'g' cb 3f f8 "
      "00 00 00 00 00 00");
  MetricContainer a, b;
  ASSERT_TRUE(a.UnmarshalMsg(inOrder));
  ASSERT_TRUE(b.UnmarshalMsg(shuffled));
  EXPECT_EQ(a.Values().GaugeMap, b.Values().GaugeMap);
  EXPECT_EQ(a.Values().CounterMap, b.Values().CounterMap);
  EXPECT_EQ(b.Counter("c"), 7);
}

TEST(MetricsCodec, AgentNilAndRepeated) {
  Metrics m = Metrics::New();
  // An explicit nil clears a container that was there before, unlike a key that is left out.
  ASSERT_TRUE(m.UnmarshalMsg(testutil::Bytes("81 a5 'Agent' c0")));
  EXPECT_FALSE(m.Agent);
  EXPECT_TRUE(m.Site);  // absent key: kept

  Metrics r;
  // The header counts two pairs and both are Agent. The first creates the container, as r starts
  // without one; the second has to reuse it, or gauge a would be lost.
  ASSERT_TRUE(r.UnmarshalMsg(testutil::Bytes(
      "82 a5 'Agent' 82 a8 'GaugeMap' 81 a1 'a' cb 3f f0 00 00 00 00 00 00 aa 'CounterMap' 81 a1 'x' 01 "
      "a5 'Agent' 81 aa 'CounterMap' 81 a1 'y' 02")));
  ASSERT_TRUE(r.Agent);
  // The second occurrence wins for the map it names; the other map stays from the first.
  EXPECT_EQ(r.Agent->Counters(), (CounterMapType{{"y", 2}}));
  EXPECT_EQ(r.Agent->Gauge("a"), 1.0);
  EXPECT_FALSE(r.Site);

  // Round trip through all five operations.
  Metrics full = Metrics::New();
  full.Agent->IncBy("agent.a", 200);
  full.Agent->SetGauge("agent.b", -0.25);
  // At 40 bytes the name is past the 31 that fit the short string form, so the longer header is
  // covered as well.
  full.Site->IncBy(std::string(40, 's'), -33);
  std::string bytes;
  ASSERT_TRUE(full.MarshalMsg(bytes));
  EXPECT_LE(bytes.size(), full.Msgsize());
  msgp::StringSource src(bytes, 3);
  msgp::Reader rd(src, 32);
  Metrics dec;
  ASSERT_TRUE(dec.DecodeMsg(rd));
  EXPECT_EQ(dec.Agent->Counters(), full.Agent->Counters());
  EXPECT_EQ(dec.Agent->Gauges(), full.Agent->Gauges());
  EXPECT_EQ(dec.Site->Counters(), full.Site->Counters());
  Metrics un;
  ASSERT_TRUE(un.UnmarshalMsg(bytes));
  EXPECT_EQ(un.Site->Counters(), full.Site->Counters());
}

// Four threads count while another takes snapshots. If copying and resetting were two separate
// steps, an increment between them would be in neither container and the sum would fall short.
TEST(MetricsConcurrency, UpdatesAndSnapshotsLoseNothing) {
  auto c = MetricContainer::New();
  constexpr int kThreads = 4;
  constexpr int kPerThread = 20000;
  std::vector<std::shared_ptr<MetricContainer>> snaps;
  {
    // The threads join at the closing brace, so the snapshot after the block runs with no writer
    // left and collects the remainder.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // t is captured by value because the loop variable changes while the thread runs.
      threads.emplace_back([&c, t] {
        for (int i = 0; i < kPerThread; ++i) {
          c->Inc("agent.n");
          c->SetGauge("agent.g", t);
          (void)c->Counter("agent.n");
          (void)c->Gauges();
        }
      });
    }
    std::jthread snapper([&] {
      // Only this thread touches the vector until it is joined, so the vector needs no lock.
      for (int i = 0; i < 200; ++i) snaps.push_back(c->Snapshot());
    });
  }
  snaps.push_back(c->Snapshot());
  int64_t total = 0;
  for (const auto& s : snaps) total += s->Counter("agent.n");
  // 4 * 20000 = 80000 increments, spread over 201 snapshots.
  EXPECT_EQ(total, int64_t{kThreads} * kPerThread);
}

// The codec writes a copy taken under the locks, so a live container can be
// encoded while other threads add counters (new names make the map rehash).
TEST(MetricsConcurrency, EncodingALiveContainerIsSafe) {
  auto c = MetricContainer::New();
  std::jthread writer([&c] {
    for (int i = 0; i < 20000; ++i) {
      // 20000 steps over 4000 names: the first pass inserts new names and the later four update
      // existing ones.
      c->Inc("agent.n" + std::to_string(i % 4000));
      c->SetGauge("agent.g" + std::to_string(i % 500), i);
    }
  });
  for (int i = 0; i < 300; ++i) {
    std::string b;
    ASSERT_TRUE(c->MarshalMsg(b));
    MetricContainer back;
    // Reading back catches a map header whose count disagrees with the entries that follow it, as
    // would happen if the map grew during encoding.
    ASSERT_TRUE(back.UnmarshalMsg(b));
  }
}

}  // namespace
}  // namespace vorsel::scriptengine
