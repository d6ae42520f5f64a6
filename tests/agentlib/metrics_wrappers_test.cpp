#include "agentlib/metrics_wrappers.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "http/test_client.h"
#include "testutil/recording_writer.h"

namespace vorsel::agentlib {
namespace {

// threads threads each call add(their number) each times while a reader
// calls take() until they are done; returns all it took, its last take
// (after the threads ended) included.
template <class Add, class Take>
int64_t TakenWhileAdding(int threads, int each, Add add, Take take) {
  std::atomic<bool> done{false};
  int64_t taken = 0;
  std::thread reader([&] {
    while (!done.load()) taken += take();
  });
  {
    std::vector<std::jthread> writers;
    for (int i = 0; i < threads; ++i) {
      writers.emplace_back([&, i] {
        for (int j = 0; j < each; ++j) add(i);
      });
    }
  }
  done = true;
  reader.join();
  return taken + take();
}

TEST(ConnMetrics, MethodsReturnWhatTheyMake) {
  ConnMetrics m;
  EXPECT_EQ(m.TotalInc(), 1);
  EXPECT_EQ(m.TotalInc(), 2);
  EXPECT_EQ(m.Total(), 2);
  EXPECT_EQ(m.Opened(), 0);  // moves only with its own method
  EXPECT_EQ(m.ReadBytesInc(10), 10);
  EXPECT_EQ(m.ReadBytesInc(5), 15);
  EXPECT_EQ(m.WriteBytesInc(0), 0);
  EXPECT_EQ(m.OpenInc(), 1);
  EXPECT_EQ(m.OpenDec(), 0);
  EXPECT_EQ(m.ActiveDec(), -1);
  EXPECT_EQ(m.DroppedInc(), 1);
  EXPECT_EQ(m.ReadErrorsInc(), 1);
  EXPECT_EQ(m.WriteErrorsInc(), 1);

  // A reset hands over the count and leaves 0; at once again it gives 0.
  EXPECT_EQ(m.TotalReset(), 2);
  EXPECT_EQ(m.TotalReset(), 0);
  EXPECT_EQ(m.Total(), 0);
  EXPECT_EQ(m.ReadBytesReset(), 15);
  EXPECT_EQ(m.DroppedReset(), 1);
  EXPECT_EQ(m.ReadErrorsReset(), 1);
  EXPECT_EQ(m.WriteErrorsReset(), 1);
  EXPECT_EQ(m.OpenedReset(), 0);
  EXPECT_EQ(m.WriteBytesReset(), 0);
}

TEST(TxMetrics, MethodsReturnWhatTheyMake) {
  TxMetrics t;
  EXPECT_EQ(t.TotalInc(), 1);
  EXPECT_EQ(t.SuccessInc(), 1);
  EXPECT_EQ(t.ErrorsInc(), 1);
  EXPECT_EQ(t.BypassInc(), 1);
  EXPECT_EQ(t.InspectingInc(), 1);
  EXPECT_EQ(t.InspectingInc(), 2);
  EXPECT_EQ(t.InspectingDec(), 1);
  EXPECT_EQ(t.Inspecting(), 1);
  EXPECT_EQ(t.SuccessReset(), 1);
  EXPECT_EQ(t.Success(), 0);
  EXPECT_EQ(t.BypassReset(), 1);
  EXPECT_EQ(t.ErrorsReset(), 1);
  EXPECT_EQ(t.TotalReset(), 1);
  // The hot path's adds move the same counts.
  t.TotalAdd(1);
  t.InspectingAdd(1);
  t.InspectingAdd(-1);
  EXPECT_EQ(t.Total(), 1);
  EXPECT_EQ(t.Inspecting(), 1);
  EXPECT_EQ(t.InspectingDec(), 0);
}

// Requests counted and their inspections begun and ended on many threads at
// once (each thread's own shard, a request ending on another thread than it
// began): the sums are exact once they are done, and a reader that takes the
// total meanwhile loses none.
TEST(TxMetricsConcurrency, CountsFromManyThreadsAddUp) {
  TxMetrics t;
  constexpr int kThreads = 4, kEach = 20000;
  const int64_t taken = TakenWhileAdding(
      kThreads, kEach,
      [&](int thread) {
        t.TotalAdd(1);
        t.SuccessAdd(1);
        // Even threads begin inspections, odd ones end as many.
        t.InspectingAdd(thread % 2 == 0 ? 1 : -1);
      },
      [&] { return t.TotalReset(); });
  EXPECT_EQ(taken, int64_t{kThreads} * kEach);
  EXPECT_EQ(t.Success(), int64_t{kThreads} * kEach);
  EXPECT_EQ(t.Inspecting(), 0);
}

// Counting threads and a reader that takes and zeroes: no event is lost.
TEST(ConnMetricsConcurrency, ResetLosesNothing) {
  ConnMetrics m;
  constexpr int kThreads = 4, kEach = 20000;
  const int64_t taken = TakenWhileAdding(
      kThreads, kEach, [&](int) { m.ReadBytesInc(3); }, [&] { return m.ReadBytesReset(); });
  EXPECT_EQ(taken, int64_t{3} * kThreads * kEach);
}

// ---------------------------------------------------------------------------
// The wrappers.

TEST(MetricsConn, ReadsWritesAndCloses) {
  struct Case {
    const char* name;
    size_t bytes;
    bool failed;
    int64_t wantBytes, wantErrors;
  };
  const Case cases[] = {
      {"bytes", 10, false, 10, 0},
      {"bytes with an error", 10, true, 10, 1},
      {"nothing, no error", 0, false, 0, 0},
      {"end of stream", 0, true, 0, 1},
  };
  for (const auto& c : cases) {
    ConnMetrics cm;
    MetricsConn conn(cm);
    conn.OnRead(c.bytes, c.failed);
    EXPECT_EQ(cm.ReadBytes(), c.wantBytes) << c.name;
    EXPECT_EQ(cm.ReadErrors(), c.wantErrors) << c.name;
    conn.OnWrite(c.bytes, c.failed);
    EXPECT_EQ(cm.WriteBytes(), c.wantBytes) << c.name;
    EXPECT_EQ(cm.WriteErrors(), c.wantErrors) << c.name;
  }

  NetMetrics m;
  {
    auto dialled = NewMetricsConn(m.Conn);
    EXPECT_EQ(m.Conn.Total(), 1);
    EXPECT_EQ(m.Conn.Opened(), 1);
    EXPECT_EQ(m.Conn.Open(), 1);
    EXPECT_EQ(m.Conn.Active(), 0);
    auto accepted = NewMetricsConnServer(m);
    EXPECT_EQ(m.Conn.Total(), 2);
    EXPECT_EQ(m.Conn.Active(), 1);
    dialled->OnClose();
    EXPECT_EQ(m.Conn.Open(), 1);
    EXPECT_EQ(m.Conn.Active(), 1);  // a dialled connection lowers open only
    accepted->OnClose();
    accepted->OnClose();  // a second close counts nothing
    EXPECT_EQ(m.Conn.Open(), 0);
    EXPECT_EQ(m.Conn.Active(), 0);
  }
}

TEST(MetricsTransport, RoundTrips) {
  NetMetrics m;
  MetricsTransport t(m);
  auto failed = t.RoundTrip([&]() -> core::Result<int> {
    EXPECT_EQ(m.Conn.Active(), 1);
    return core::Err("dial tcp: connection refused");
  });
  EXPECT_FALSE(failed.has_value());
  EXPECT_EQ(m.Tx.Total(), 1);
  EXPECT_EQ(m.Tx.Errors(), 1);
  EXPECT_EQ(m.Conn.Active(), 0);
  auto got503 = t.RoundTrip([]() -> core::Result<int> { return 503; });
  EXPECT_EQ(*got503, 503);
  EXPECT_EQ(m.Tx.Success(), 1);  // any response is a success
  EXPECT_EQ(m.Tx.Total(), 2);
  auto dial = t.OnDial();
  EXPECT_EQ(m.Conn.Total(), 1);
  EXPECT_EQ(m.Conn.Active(), 0);
  dial->OnClose();
  EXPECT_EQ(m.Conn.Open(), 0);
}

using testutil::RecordingWriter;

TEST(MetricsResponseWriter, CountsExplicitStatuses) {
  TxMetrics tx;
  RecordingWriter inner;
  {
    MetricsResponseWriter w(inner, tx);
    w.Headers().Set("X-A", "1");
    w.WriteHeader(500);
    ASSERT_TRUE(w.Write("boom").has_value());
    ASSERT_TRUE(w.Flush().has_value());
  }
  EXPECT_EQ(tx.Total(), 1);
  EXPECT_EQ(tx.Success(), 1);  // whatever the status
  EXPECT_EQ(inner.status, 500);
  EXPECT_EQ(inner.body, "boom");
  EXPECT_EQ(inner.h.Get("X-A"), "1");
  EXPECT_EQ(inner.flushes, 0);  // flushing does not pass through
  {
    MetricsResponseWriter w(inner, tx);
    ASSERT_TRUE(w.Write("implicit").has_value());
  }
  EXPECT_EQ(tx.Total(), 2);
  EXPECT_EQ(tx.Success(), 1);
}

// A counted listener under the real server: bytes on the wire, and the close
// of an accepted connection lowering open and active.
TEST(MetricsListener, CountsAcceptedConnections) {
  NetMetrics m;
  std::atomic<int> closed{0};
  struct Notify final : http::ConnObserver {
    std::unique_ptr<http::ConnObserver> inner;
    std::atomic<int>* closed;
    void OnRead(size_t b, bool f) override { inner->OnRead(b, f); }
    void OnWrite(size_t b, bool f) override { inner->OnWrite(b, f); }
    void OnClose() override {
      inner->OnClose();
      closed->fetch_add(1);
      closed->notify_all();
    }
  };
  auto counted = MetricsListener(m);
  http::ServerOptions o = http::testing::With([](http::ResponseWriter& w, http::Request&) { (void)w.Write("abc"); });
  o.onConnection = [&]() -> std::unique_ptr<http::ConnObserver> {
    auto n = std::make_unique<Notify>();
    n->inner = counted();
    n->closed = &closed;
    return n;
  };
  http::testing::Running srv(std::move(o));
  const std::string req = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
  std::string resp;
  {
    http::testing::Client c(srv.port);
    c.Send(req);
    resp = c.ReadUntil("abc");
    EXPECT_EQ(m.Conn.Open(), 1);
    EXPECT_EQ(m.Conn.Active(), 1);
  }
  closed.wait(0);
  EXPECT_EQ(m.Conn.Total(), 1);
  EXPECT_EQ(m.Conn.Opened(), 1);
  EXPECT_EQ(m.Conn.Open(), 0);
  EXPECT_EQ(m.Conn.Active(), 0);
  EXPECT_EQ(m.Conn.ReadBytes(), static_cast<int64_t>(req.size()));
  EXPECT_EQ(m.Conn.WriteBytes(), static_cast<int64_t>(resp.size()));
  EXPECT_EQ(m.Conn.ReadErrors(), 1);  // the client's end of the stream
}

}  // namespace
}  // namespace vorsel::agentlib
