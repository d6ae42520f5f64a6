/*
 * Runs the reverse proxy on a real loopback listener and checks what a client receives, what is
 * counted and what reaches the access log. The forwarding step is replaced by a function that
 * answers directly, so no upstream is contacted. A request passes the inspection with the
 * fixture's DecidingEngine, which answers 406 when the URI holds "block", and otherwise goes on to
 * that function. The remaining tests cover the life of the listener: failing starts, an orderly
 * stop with a request in flight, and the fatal exit without a configuration.
 */
#include "revproxy/revproxy.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include <gtest/gtest.h>

#include "log_capture.h"
#include "proxy_fixture.h"

namespace vorsel::revproxy {
namespace {

using testing::Bundle;
using testing::Listener;

// A proxy on a free port of 127.0.0.1 whose forwarder is fwd.
struct Proxy {
  // The bundle is built from lc, and members are initialized in declaration order, so lc must stay
  // declared before bundle. Port 0 lets the system choose a free port.
  explicit Proxy(Forwarder fwd, std::shared_ptr<AccessLogWriter> accessLog = nullptr, int64_t maxInspecting = 0)
      : lc(Listener("http://127.0.0.1:0", {"http://127.0.0.1:1"})), bundle(Bundle({lc}, 100, maxInspecting)) {
    metrics = std::make_shared<Metrics>();
    // The same Metrics object goes to the forwarding configuration and to the proxy, so a test
    // finds all counts in one place.
    proxy = NewRevProxy(bundle, ForwardConfig(lc, metrics, std::move(accessLog), std::move(fwd)), metrics);
    EXPECT_TRUE(proxy->Start());
    // The chosen port is known only after Start has bound the listener.
    port = testing::PortOf(proxy->Address());
  }
  // Stops before waiting, since Wait reports how serving ended. Both results are dropped: a test
  // may already have called them itself, as StopWaitsForTheRequestInFlight does.
  ~Proxy() {
    (void)proxy->Stop();
    (void)proxy->Wait();
  }
  std::shared_ptr<agent::ReverseProxyListenerConfig> lc;
  std::shared_ptr<agentlib::RPCNative> bundle;
  std::shared_ptr<Metrics> metrics;
  std::shared_ptr<RevProxy> proxy;
  int port = 0;
};

// Builds a forwarder that reports the target it was given in X-Target. The body is captured by
// value because the forwarder outlives this call.
Forwarder Answer(std::string body) {
  return [body](http::ResponseWriter& w, http::Request&, UpstreamRequest out) {
    w.Headers().Set("X-Target", out.Scheme + "://" + out.Address + out.RequestURI);
    w.WriteHeader(200);
    (void)w.Write(body);
  };
}

TEST(RevProxy, ForwardsThroughTheChainAndLogsTheRequest) {
  // A writable array, because mkdtemp replaces the X characters in place.
  char dir[] = "/tmp/revproxy_testXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/access.log";
  auto writer = AccessLogWriter::Open(path);
  ASSERT_TRUE(writer.has_value());
  {
    // The inner scope stops the proxy before the log is read; the test keeps its own handle on the
    // writer for the flush.
    Proxy p(Answer("hello"), *writer);
    std::string resp = testing::Get(p.port, "/a?b=1");
    EXPECT_EQ(resp.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << resp;
    // Scheme and address come from the configured upstream, path and query from the client's
    // request.
    EXPECT_NE(resp.find("X-Target: http://127.0.0.1:1/a?b=1\r\n"), std::string::npos) << resp;
    EXPECT_EQ(resp.substr(resp.size() - 5), "hello");
    EXPECT_EQ(p.metrics->downstream.Tx.Total(), 1);
    EXPECT_EQ(p.metrics->downstream.Tx.Success(), 1);
    EXPECT_EQ(p.metrics->downstream.Tx.Inspecting(), 0);
    EXPECT_EQ(p.metrics->downstream.Tx.Bypass(), 0);
  }
  ASSERT_TRUE((*writer)->Flush());
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  // The line ends with the status and the size of the body, 5 for "hello".
  EXPECT_NE(ss.str().find("\"GET /a?b=1 HTTP/1.1\" 200 5\n"), std::string::npos) << ss.str();
  (*writer)->Close();
  // The file goes first, as rmdir removes only an empty directory.
  std::remove(path.c_str());
  rmdir(dir);
}

// A blocked request never reaches the forwarder and leaves no access log line. Its connection is
// counted, its transaction is not.
TEST(RevProxy, ABlockedRequestIsAnsweredHereUnloggedAndUncounted) {
  char dir[] = "/tmp/revproxy_testXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/access.log";
  auto writer = AccessLogWriter::Open(path);
  ASSERT_TRUE(writer.has_value());
  std::atomic<int> forwarded{0};
  {
    Proxy p(
        [&](http::ResponseWriter& w, http::Request& r, UpstreamRequest out) {
          forwarded++;
          Answer("passed")(w, r, std::move(out));
        },
        *writer);
    std::string resp = testing::Get(p.port, "/block?x=1");
    EXPECT_EQ(resp.rfind("HTTP/1.1 406 Not Acceptable\r\n", 0), 0u) << resp;
    EXPECT_EQ(resp.substr(resp.size() - 19), "406 Not Acceptable\n");
    EXPECT_EQ(forwarded.load(), 0);
    EXPECT_EQ(p.metrics->downstream.Tx.Total(), 0);
    EXPECT_EQ(p.metrics->downstream.Tx.Success(), 0);
    EXPECT_EQ(p.metrics->downstream.Conn.Total(), 1);
    // The inspection slot must be released on the blocking path too, or blocked requests would use
    // up the limit.
    EXPECT_EQ(p.metrics->downstream.Tx.Inspecting(), 0);
    // An ordinary request on the same proxy shows that counting and logging do work, so the zeros
    // above come from the block.
    resp = testing::Get(p.port, "/fine");
    EXPECT_EQ(resp.substr(resp.size() - 6), "passed");
    EXPECT_EQ(p.metrics->downstream.Tx.Total(), 1);
  }
  ASSERT_TRUE((*writer)->Flush());
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  EXPECT_EQ(ss.str().find("/block"), std::string::npos) << ss.str();
  EXPECT_NE(ss.str().find("\"GET /fine HTTP/1.1\" 200 6\n"), std::string::npos) << ss.str();
  (*writer)->Close();
  std::remove(path.c_str());
  rmdir(dir);
}

// A bypassed request is still forwarded and counted as a transaction. Of the three sent, OPTIONS
// skips the engine while GET and the lower-case options are decided by it.
TEST(RevProxy, IgnoredMethodsAreForwardedUninspected) {
  Proxy p(Answer("ok"));
  for (std::string method : {"OPTIONS", "GET", "options"}) {
    std::string resp =
        testing::Exchange(p.port, method + " /x HTTP/1.1\r\nHost: client.test\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(resp.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << method << ": " << resp;
  }
  // Only the exact OPTIONS is ignored.
  EXPECT_EQ(p.metrics->downstream.Tx.Bypass(), 1);
  // The cast holds because Bundle installs a DecidingEngine.
  EXPECT_EQ(static_cast<testing::DecidingEngine&>(*p.bundle->Engine).decided.load(), 2);
  EXPECT_EQ(p.metrics->downstream.Tx.Inspecting(), 0);
  EXPECT_EQ(p.metrics->downstream.Tx.Total(), 3);
}

TEST(RevProxy, AFaultInForwardingAnswers500AndTheListenerGoesOn) {
  // Declared before the proxy, so the capture is still in place while the proxy shuts down.
  LogCapture log;
  std::atomic<bool> fault{true};
  Proxy p([&](http::ResponseWriter& w, http::Request& r, UpstreamRequest out) {
    // exchange returns the old value, so the first request throws and the later ones are answered.
    if (fault.exchange(false)) throw std::runtime_error("boom");
    Answer("fine")(w, r, std::move(out));
  });
  std::string resp = testing::Get(p.port, "/");
  EXPECT_EQ(resp.rfind("HTTP/1.1 500 Internal Server Error\r\n", 0), 0u) << resp;
  EXPECT_NE(resp.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos);
  EXPECT_EQ(resp.substr(resp.size() - 22), "Internal Server Error\n");
  bool logged = false;
  for (const auto& m : log.Messages()) {
    if (m.rfind("Reverse proxy server panic - ", 0) == 0 && m.find("boom") != std::string::npos) logged = true;
  }
  EXPECT_TRUE(logged);
  // An exception must not leave the inspecting level raised.
  EXPECT_EQ(p.metrics->downstream.Tx.Inspecting(), 0);
  resp = testing::Get(p.port, "/");
  EXPECT_EQ(resp.substr(resp.size() - 4), "fine");
}

// Holds a request inside the forwarder while another thread stops the proxy; the client must still
// get its full answer.
TEST(RevProxy, StopWaitsForTheRequestInFlight) {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  Proxy p([&](http::ResponseWriter& w, http::Request& r, UpstreamRequest out) {
    {
      std::unique_lock lock(mu);
      entered = true;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
    }
    Answer("late")(w, r, std::move(out));
  });
  std::string resp;
  std::jthread client([&] { resp = testing::Get(p.port, "/slow"); });
  {
    std::unique_lock lock(mu);
    // Stop is not called until the forwarder has the request, so there is one in flight to wait
    // for.
    cv.wait(lock, [&] { return entered; });
  }
  core::Status stopped;
  // Stop runs on its own thread because it waits for the request, which this thread has yet to
  // release.
  std::jthread stopper([&] { stopped = p.proxy->Stop(); });
  {
    std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  }
  // The joins come before the checks, since stopped and resp are written by those threads.
  stopper.join();
  client.join();
  EXPECT_TRUE(stopped) << stopped.error().Message();
  EXPECT_EQ(resp.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << resp;
  EXPECT_NE(resp.find("Connection: close\r\n"), std::string::npos) << resp;
  EXPECT_EQ(resp.substr(resp.size() - 4), "late");
  auto served = p.proxy->Wait();
  // Wait yields an error even after an orderly stop; the "server closed" kind tells it from a real
  // failure.
  ASSERT_FALSE(served);
  EXPECT_TRUE(http::IsServerClosed(served.error()));
}

TEST(RevProxy, StartErrors) {
  struct Case {
    std::string url;
    bool inUse;
  };
  // Kept open through the loop, so that its port stays taken for the second case.
  auto busy = http::Listen("127.0.0.1:0", false);
  ASSERT_TRUE(busy.has_value());
  for (const Case& c : {Case{"http://127.0.0.1", false}, Case{"http://" + busy->Addr(), true}}) {
    auto lc = Listener(c.url, {"http://127.0.0.1:1"});
    auto m = std::make_shared<Metrics>();
    auto proxy = NewRevProxy(Bundle({lc}), ForwardConfig(lc, m, nullptr, Answer("")), m);
    // Starts at -1 so the test can tell that Start wrote it: 0 for the URL without a port, which
    // fails without a system error, and EADDRINUSE for the taken port.
    int errnum = -1;
    auto st = proxy->Start(&errnum);
    ASSERT_FALSE(st) << c.url;
    EXPECT_EQ(errnum, c.inUse ? EADDRINUSE : 0) << c.url;
    // Wait gives the start's failure at once.
    EXPECT_FALSE(proxy->Wait());
  }
}

TEST(RevProxy, NoConfigIsFatal) {
  LogCapture log;
  std::string fatal;
  // The hook refers to the local string, so the previous one has to be put back before the test
  // ends.
  auto old = core::SetFatalHook([&](std::string_view t) { fatal = t; });
  EXPECT_THROW(NewRevProxy(Bundle({}), std::nullopt, std::make_shared<Metrics>()), core::FatalError);
  core::SetFatalHook(old);
  EXPECT_EQ(fatal, "Must supply a reverse proxy config.");
}

TEST(RevProxy, Identities) {
  EXPECT_EQ(ServerIdentity("1.2.3").rfind("VorselAgent/1.2.3 revproxy ", 0), 0u);
  // Something must follow the prefix; its content is left open.
  EXPECT_GT(ServerIdentity("1.2.3").size(), std::string("VorselAgent/1.2.3 revproxy ").size());
  EXPECT_EQ(VersionIdentity("1.2.3"), "vorsel-agent-revproxy 1.2.3");
}

}  // namespace
}  // namespace vorsel::revproxy
