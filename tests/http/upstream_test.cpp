/*
 * Runs an upstream HTTP client against live loopback sockets and checks pooling, wire framing,
 * error statuses, streaming, upgrades, TLS and proxies. A test either calls RoundTrip itself or
 * places a Front server before the client, so that a test client's bytes pass through Forward to
 * the upstream and back. RawUpstream plays the far end where exact or broken bytes matter, and a
 * Running server where ordinary HTTP will do. Counts is hooked in as an observer, which makes
 * connection reuse visible as a number. State that server threads write is declared before the
 * server, so it outlives those threads.
 */
#include "http/upstream.h"
#include "testutil/test_cert.h"

#include <malloc.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>

#include <atomic>
#include <latch>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/clock.h"
#include "http/proxy_env.h"
#include "http/stream.h"
#include "test_client.h"
#include "testutil/eventually.h"

namespace vorsel::http {
namespace {

using testing::Client;
using testing::Running;
using testing::With;

// A blocking connection of a scripted test upstream.
struct Raw {
  // Belongs to the RawUpstream thread that made this Raw, which closes it once the script returns;
  // a script must not close it.
  int fd;
  // Bytes received but not yet consumed. Until and N both take from its front, so they can be
  // mixed freely; code that calls recv on fd directly has to deal with what is left here first.
  std::string buf;
  // Reads until the text holds `until`; returns through it (the rest stays).
  std::string Until(std::string_view until) {
    char tmp[4096];
    for (;;) {
      // The whole buffer is searched again after each read, so a delimiter split between two reads
      // is still found.
      size_t at = buf.find(until);
      if (at != std::string::npos) {
        std::string out = buf.substr(0, at + until.size());
        buf.erase(0, at + until.size());
        return out;
      }
      ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
      // The peer's close, an error and the receive time-out all give "", which scripts take to
      // mean that the client is gone. Text that arrived without the delimiter stays in buf.
      if (n <= 0) return "";
      buf.append(tmp, static_cast<size_t>(n));
    }
  }
  // Returns n bytes, or fewer if the connection ends or times out first. Scripts also use N(1) to
  // wait for the client to close when no more bytes are due.
  std::string N(size_t n) {
    char tmp[4096];
    while (buf.size() < n) {
      ssize_t got = ::recv(fd, tmp, sizeof tmp, 0);
      if (got <= 0) break;
      buf.append(tmp, static_cast<size_t>(got));
    }
    std::string out = buf.substr(0, std::min(n, buf.size()));
    buf.erase(0, out.size());
    return out;
  }
  // Loops because send may take a part of the text. An error ends it quietly, as the client may
  // leave first, and MSG_NOSIGNAL keeps a write to a closed socket from killing the test process
  // with SIGPIPE.
  void Send(std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      s.remove_prefix(static_cast<size_t>(n));
    }
  }
};

// A scripted upstream on a free port of 127.0.0.1: each connection is served
// by serve on a thread of its own and closed when serve returns.
class RawUpstream {
 public:
  // One serve function is shared by all connections and may run on several threads at once, so
  // whatever it captures and changes needs a lock or an atomic.
  explicit RawUpstream(std::function<void(Raw&)> serve) : serve_(std::move(serve)) {
    auto l = Listen("127.0.0.1:0", true);
    EXPECT_TRUE(l.has_value());
    listener_ = std::move(*l);
    port = std::stoi(listener_.Addr().substr(listener_.Addr().rfind(':') + 1));
    // The listener is non-blocking; accept waits with poll.
    acceptor_ = std::jthread([this](std::stop_token st) {
      while (!st.stop_requested()) {
        pollfd p{listener_.Fd(), POLLIN, 0};
        // The 20 ms wait bounds how long a stop request goes unnoticed; a time-out or an
        // interrupted poll just goes round again.
        if (::poll(&p, 1, 20) <= 0) continue;
        // On Linux the accepted socket does not inherit the listener's non-blocking mode, so Raw
        // can use plain blocking reads on it.
        int fd = ::accept4(listener_.Fd(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // Ends a read after 10 seconds of silence, so that a script waiting for a client that
        // neither sends nor closes cannot hold up the destructor's join for good.
        timeval tv{10, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        // Counted before the script runs, so a test that has read an answer finds that connection
        // already in the count.
        accepted++;
        std::lock_guard lock(mu_);
        conns_.emplace_back([this, fd] {
          Raw r{fd, {}};
          serve_(r);
          ::close(fd);
        });
      }
    });
  }
  // The acceptor is joined first so that no thread is added while conns_ is cleared. Clearing
  // joins the connection threads, so a script still waiting for its client delays this until the
  // client closes or the receive time-out passes.
  ~RawUpstream() {
    acceptor_.request_stop();
    acceptor_.join();
    std::lock_guard lock(mu_);
    conns_.clear();
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port); }

  int port = 0;
  // Connections accepted so far, whether or not they are still open.
  std::atomic<int> accepted{0};

 private:
  std::function<void(Raw&)> serve_;
  Listener listener_;
  std::mutex mu_;
  // One thread per accepted connection; finished ones stay here until the destructor clears the
  // list.
  std::vector<std::jthread> conns_;
  std::jthread acceptor_;
};

// Counts what a connection observer sees.
struct Counts {
  // Atomics, because connections report from whichever thread serves them while the test reads.
  // opened rises when an observer is made.
  std::atomic<int> opened{0}, closed{0};
  std::atomic<int64_t> read{0}, written{0};
  // Gives back a factory: each call makes a new observer, and all of them add to this one Counts.
  // The factory keeps a pointer to it, so the Counts must outlive the client or server that holds
  // the hook.
  std::function<std::unique_ptr<ConnObserver>()> Hook() {
    struct Obs : ConnObserver {
      Counts& c;
      explicit Obs(Counts& cc) : c(cc) { c.opened++; }
      void OnRead(size_t n, bool) override { c.read += static_cast<int64_t>(n); }
      void OnWrite(size_t n, bool) override { c.written += static_cast<int64_t>(n); }
      void OnClose() override {
        c.closed++;
        // Wakes a test blocked in closed.wait, so it need not poll.
        c.closed.notify_all();
      }
    };
    return [this] { return std::make_unique<Obs>(*this); };
  }
};

// Dial address and Host start out the same; tests that need them to differ overwrite Host. A
// ContentLength of 0 says there is no body, whereas -1 would mean an unknown length and chunked
// framing.
UpstreamRequest UpstreamGet(std::string address, std::string target = "/") {
  UpstreamRequest r;
  r.Method = "GET";
  r.Scheme = "http";
  r.Address = address;
  r.Host = address;
  r.RequestURI = std::move(target);
  r.ContentLength = 0;
  return r;
}

// Reads to the end, at most 64 MiB, which is also what hands a kept-alive connection back to the
// pool. A read error marks the test as failed but lets it go on with "".
std::string ReadBody(UpstreamResponse& resp) {
  auto all = ReadAll(resp.body(), 64u << 20);
  EXPECT_TRUE(all.has_value()) << (all ? "" : all.error().What());
  return all ? *all : "";
}

std::string Addr(int port) { return "127.0.0.1:" + std::to_string(port); }

// A front server whose handler forwards every request to the upstream at
// address with the client, the way the reverse proxy does.
ServerOptions Front(UpstreamClient& client, std::string address, bool upgrade = false) {
  // The client is held by reference and so must outlive the server built from these options; the
  // address is copied.
  return With([&client, address, upgrade](ResponseWriter& w, Request& r) {
    UpstreamRequest out;
    out.Method = r.method;
    out.Scheme = "http";
    out.Address = address;
    out.RequestURI = r.target;
    out.Host = r.host;
    out.Header = r.header;
    out.ContentLength = r.contentLength;
    out.Upgrade = upgrade;
    // A plain exchange drops these two headers, which concern the client's own connection. For an
    // upgrade they have to reach the upstream, or it could not agree to switch.
    if (!upgrade) {
      out.Header.Del("Connection");
      out.Header.Del("Upgrade");
    }
    (void)Forward(w, r, out, [&client](const UpstreamRequest& q, Body* b) { return client.RoundTrip(q, b); });
  });
}

// --- the pool ---

TEST(UpstreamPoolTest, KeptAliveConnectionIsReused) {
  // Counts both ends, so that the client's account of its connections and bytes can be checked
  // against the upstream's.
  Counts upstreamConns, dialed;
  ServerOptions o = With([](ResponseWriter& w, Request& r) { (void)w.Write("hello " + r.target); });
  o.onConnection = upstreamConns.Hook();
  Running up(std::move(o));
  UpstreamOptions opt;
  opt.onDial = dialed.Hook();
  UpstreamClient client(opt);
  for (int i = 0; i < 3; i++) {
    auto resp = client.RoundTrip(UpstreamGet(Addr(up.port), "/" + std::to_string(i)), nullptr);
    ASSERT_TRUE(resp.has_value()) << resp.error().What();
    EXPECT_EQ((*resp)->status, 200);
    EXPECT_EQ(ReadBody(**resp), "hello /" + std::to_string(i));
    // The connection is back in the pool as soon as the body has been read to its end, even though
    // resp is still held.
    EXPECT_EQ(client.IdleCount(), 1u);
  }
  EXPECT_EQ(dialed.opened.load(), 1);
  EXPECT_EQ(upstreamConns.opened.load(), 1);
  // The observer sees the wire bytes both ways, as the upstream does.
  client.CloseIdle();
  // The client's side has closed by the time CloseIdle returns, so its count can be read at once.
  EXPECT_EQ(dialed.closed.load(), 1);
  // The upstream learns of the close on a thread of its own. wait returns once closed is no longer
  // 0, and the byte totals are compared after that, when they no longer change.
  upstreamConns.closed.wait(0);
  EXPECT_EQ(dialed.written.load(), upstreamConns.read.load());
  EXPECT_EQ(dialed.read.load(), upstreamConns.written.load());
}

TEST(UpstreamPoolTest, IdleLimitsAndTimeOut) {
  Running up(With([](ResponseWriter& w, Request&) { (void)w.Write("x"); }));
  struct Case {
    const char* name;
    // Used for both the total and the per-host limit, so neither hides the other.
    int64_t maxIdle;
    core::Duration advance;
    int wantDials;
  };
  // With a time-out of 10 s, a connection idle for 9 s still serves the second request, which
  // makes 1 dial; after 11 s it is too old, which makes 2. A maximum of 0 means that none is kept,
  // not that there is no limit.
  const Case cases[] = {
      {"reused within the idle time-out", 10, 9 * core::kSecond, 1},
      {"closed past the idle time-out", 10, 11 * core::kSecond, 2},
      {"none kept with idle maximum 0", 0, core::Duration{}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Time moves by Advance alone, so the cases need no real waiting. The client holds a pointer
    // to the clock, which is therefore declared first.
    core::FakeClock clock;
    Counts dialed;
    UpstreamOptions opt;
    opt.onDial = dialed.Hook();
    opt.clock = &clock;
    opt.maxIdleConns = c.maxIdle;
    opt.maxIdleConnsPerHost = c.maxIdle;
    opt.idleConnTimeout = 10 * core::kSecond;
    UpstreamClient client(opt);
    for (int i = 0; i < 2; i++) {
      auto resp = client.RoundTrip(UpstreamGet(Addr(up.port)), nullptr);
      ASSERT_TRUE(resp.has_value()) << resp.error().What();
      EXPECT_EQ(ReadBody(**resp), "x");
      // Lets go of the response before the clock moves, so the advance is counted against an idle
      // connection and not one in use.
      resp->reset();
      if (i == 0) clock.Advance(c.advance);
    }
    EXPECT_EQ(dialed.opened.load(), c.wantDials);
  }
}

// Upstream connections made on several loops are kept idle within the limits
// of the whole pool, not of each loop's share of it, and are used again.
TEST(UpstreamPoolTest, IdleLimitsHoldForConnectionsOfEveryLoop) {
  constexpr int kClients = 8;
  std::latch allOpen(kClients);
  std::atomic<int> opened{0};
  RawUpstream up([&](Raw& c) {
    // The atomic increment picks out exactly the first kClients connections. A later one must stay
    // away from the latch, which may not be counted below zero.
    bool first = opened++ < kClients;
    while (!c.Until("\r\n\r\n").empty()) {
      if (first) {  // every client's exchange has its own connection before any is answered
        allOpen.count_down();
        allOpen.wait();
        // A second request on this connection must not count down the spent latch again.
        first = false;
      }
      c.Send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    }
  });
  Counts dialed;
  UpstreamOptions opt;
  opt.onDial = dialed.Hook();
  // With a single upstream the per-host limit of 3 decides: of 8 connections, 5 are closed and 3
  // kept, which stays below the total of 5.
  opt.maxIdleConnsPerHost = 3;
  opt.maxIdleConns = 5;
  UpstreamClient client(opt);
  Running front(Front(client, up.Address()));
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kClients; i++) clients.push_back(std::make_unique<Client>(front.port));
  // All requests go out before any answer is read. Waiting for the first answer here would hang,
  // since the upstream holds it back until all eight have asked.
  for (auto& cl : clients) cl->Send("GET / HTTP/1.1\r\nHost: front\r\n\r\n");
  for (auto& cl : clients) EXPECT_NE(cl->ReadUntil("\r\n\r\nok").find("\r\n\r\nok"), std::string::npos);
  EXPECT_EQ(dialed.opened.load(), kClients);
  // Connections return to the pool on the front's own threads, perhaps after the clients have
  // their answers, so the count is waited for.
  EXPECT_TRUE(testutil::Eventually([&] { return dialed.closed.load() == kClients - 3; }, std::chrono::seconds(20)))
      << dialed.closed.load() << " closed";
  EXPECT_EQ(client.IdleCount(), 3u);
  // One request at a time needs one connection at a time, so the three kept ones are enough,
  // whichever loop a client's connection belongs to.
  for (auto& cl : clients) {
    cl->Send("GET / HTTP/1.1\r\nHost: front\r\n\r\n");
    EXPECT_NE(cl->ReadUntil("\r\n\r\nok").find("\r\n\r\nok"), std::string::npos);
  }
  EXPECT_EQ(dialed.opened.load(), kClients);  // one at a time, the kept ones served them all
  // The last answer can reach the client shortly before its connection is counted as idle again.
  EXPECT_TRUE(testutil::Eventually([&] { return client.IdleCount() == 3u; }, std::chrono::seconds(20)));
}

TEST(UpstreamPoolTest, ClosedIdleConnectionIsNotUsed) {
  // The upstream answers once and closes without saying so: the next request
  // finds the pooled connection closed, or fails on it and is sent again.
  RawUpstream up([](Raw& c) {
    c.Until("\r\n\r\n");
    // The script returns after this, and that closes the connection; the answer gave no
    // Connection: close to warn the client.
    c.Send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  });
  UpstreamClient client(UpstreamOptions{});
  for (int i = 0; i < 2; i++) {
    auto resp = client.RoundTrip(UpstreamGet(up.Address()), nullptr);
    ASSERT_TRUE(resp.has_value()) << resp.error().What();
    EXPECT_EQ(ReadBody(**resp), "ok");
    resp->reset();
  }
  // Whichever way the client found out about the close, the second answer came over a second
  // connection.
  EXPECT_EQ(up.accepted.load(), 2);
}

TEST(UpstreamPoolTest, WatchedIdleConnectionTheUpstreamClosedOrWroteToIsDropped) {
  // Exchanges made on the server's loops keep their idle connections watched
  // there: one the upstream closes, or writes to, is closed as soon as the
  // loop hears of it, so the next request goes out on a new connection. That
  // request has a body, which is never sent twice: it fails if it is tried
  // on the dead one.
  struct Case {
    const char* name;
    const char* afterAnswer;  // written once the first answer is out; none: close
  };
  const Case cases[] = {
      {"closed", nullptr},
      {"stray bytes", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nstray"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::atomic<int> served{0};
    RawUpstream up([&](Raw& c) {
      // The first connection plays the one that goes bad in the pool; later ones play a healthy
      // upstream that echoes a four-byte body.
      if (served++ == 0) {
        c.Until("\r\n\r\n");
        c.Send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        // Later, once the connection waits in the pool (sooner, the answer's
        // own reads would find the close or the bytes).
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // Returning is what closes the connection.
        if (tc.afterAnswer == nullptr) return;
        c.Send(tc.afterAnswer);
        c.Until("never");  // until the client closes
        return;
      }
      std::string head = c.Until("\r\n\r\n");
      // Echoing the body shows that it arrived whole on the new connection.
      std::string body = c.N(4);
      c.Send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    });
    Counts dialed;
    UpstreamOptions opt;
    opt.onDial = dialed.Hook();
    UpstreamClient client(opt);
    // The request goes through a front server so that the exchange runs on a server loop, where
    // the idle connection is then watched.
    Running front(Front(client, up.Address()));
    Client cl(front.port);
    cl.Send("GET /first HTTP/1.1\r\nHost: front\r\n\r\n");
    EXPECT_NE(cl.ReadUntil("\r\n\r\nok").find("\r\n\r\nok"), std::string::npos);
    // Waits at most 1000 times 5 ms, about 5 seconds, for the client to drop the connection. The
    // second request must not go out before that, or it could be sent on the dead one.
    for (int i = 0; i < 1000 && dialed.closed.load() == 0; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(dialed.closed.load(), 1) << "the dead idle connection was not closed";
    EXPECT_EQ(client.IdleCount(), 0u);
    cl.Send("POST /second HTTP/1.1\r\nHost: front\r\nContent-Length: 4\r\n\r\nping");
    std::string resp = cl.ReadUntil("\r\n\r\nping");
    EXPECT_EQ(resp.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << resp;
    EXPECT_NE(resp.find("\r\n\r\nping"), std::string::npos) << resp;
    // One connection for the first request and one for the second: the POST was not tried anywhere
    // else.
    EXPECT_EQ(up.accepted.load(), 2);
    EXPECT_EQ(dialed.opened.load(), 2);
  }
}

// --- the request on the wire ---

TEST(UpstreamRequestTest, ExactHeadAndFraming) {
  // Guards seen, which the upstream's thread fills and the test reads.
  std::mutex mu;
  std::vector<std::string> seen;
  RawUpstream up([&](Raw& c) {
    for (;;) {
      std::string head = c.Until("\r\n\r\n");
      if (head.empty()) return;
      std::string body;
      // The body has to be consumed in full, or its bytes would be taken for the next request's
      // head on this kept connection. Chunked bodies end at the last chunk; otherwise the number
      // starts 16 characters in, after "Content-Length: ". With neither there is no body.
      if (head.find("chunked") != std::string::npos) {
        body = c.Until("0\r\n\r\n");
      } else if (auto at = head.find("Content-Length: "); at != std::string::npos) {
        body = c.N(std::stoul(head.substr(at + 16)));
      }
      {
        std::lock_guard lock(mu);
        seen.push_back(head + body);
      }
      // Answers after recording, so when RoundTrip returns, the last entry of seen is this
      // request. A 204 has no body, so the connection can be kept without a length.
      c.Send("HTTP/1.1 204 No Content\r\n\r\n");
    }
  });
  UpstreamClient client(UpstreamOptions{});
  struct Case {
    const char* name;
    const char* method;
    int64_t length;
    std::string body;
    std::string want;
  };
  // The wanted text is the whole request, header order included. A length of 0 is stated for POST
  // but left out for GET; a length of -1 turns "hello" into one chunk of size 5 followed by the
  // last chunk, 0.
  const Case cases[] = {
      {"get without body", "GET", 0, "", "GET /a?b=1 HTTP/1.1\r\nHost: front.test\r\nX-Keep: 1\r\nX-Keep: 2\r\n\r\n"},
      {"post without body says so", "POST", 0, "",
       "POST /a?b=1 HTTP/1.1\r\nHost: front.test\r\nX-Keep: 1\r\nX-Keep: 2\r\nContent-Length: 0\r\n\r\n"},
      {"content length passed on", "PUT", 5, "hello",
       "PUT /a?b=1 HTTP/1.1\r\nHost: front.test\r\nX-Keep: 1\r\nX-Keep: 2\r\nContent-Length: 5\r\n\r\nhello"},
      {"unknown length is chunked", "POST", -1, "hello",
       "POST /a?b=1 HTTP/1.1\r\nHost: front.test\r\nX-Keep: 1\r\nX-Keep: 2\r\nTransfer-Encoding: "
       "chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpstreamRequest r = UpstreamGet(up.Address(), "/a?b=1");
    r.Method = c.method;
    r.Host = "front.test";
    r.ContentLength = c.length;
    r.Header.Add("X-Keep", "1");
    r.Header.Add("X-Keep", "2");
    // A value holding CR LF would become a header line of its own on the wire. The wanted heads
    // lack the field altogether: it is left out and the request still goes ahead.
    r.Header.Add("X-Split", "a\r\nInjected: 1");
    // Framing headers set by the caller are not passed on, since 99 or gzip would contradict the
    // body that follows. What is sent comes from ContentLength.
    r.Header.Add("Content-Length", "99");
    r.Header.Add("Transfer-Encoding", "gzip");
    StringBody body(c.body);
    auto resp = client.RoundTrip(r, &body);
    ASSERT_TRUE(resp.has_value()) << resp.error().What();
    EXPECT_EQ((*resp)->status, 204);
    std::lock_guard lock(mu);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), c.want);
  }
  EXPECT_EQ(up.accepted.load(), 1);  // one kept connection for all
}

TEST(UpstreamRequestTest, RefusedRequestsAre500) {
  UpstreamClient client(UpstreamOptions{});
  // Nothing is expected to listen on port 1, so a request that got as far as dialling would fail
  // as a 502. The 500 shows that it was refused beforehand.
  UpstreamRequest badScheme = UpstreamGet("127.0.0.1:1");
  badScheme.Scheme = "ftp";
  // The blank would end the target early in the request line.
  UpstreamRequest badTarget = UpstreamGet("127.0.0.1:1", "/a b");
  UpstreamRequest badHost = UpstreamGet("127.0.0.1:1");
  // Unlike an ordinary header with such a value, which is dropped, a bad Host fails the whole
  // request.
  badHost.Host = "h\r\nX: y";
  for (const auto& r : {badScheme, badTarget, badHost}) {
    auto resp = client.RoundTrip(r, nullptr);
    ASSERT_FALSE(resp.has_value());
    EXPECT_EQ(UpstreamErrorStatus(resp.error()), 500) << resp.error().What();
  }
}

// A target holding a byte up to the blank or DEL is refused before any dial,
// wherever the byte stands (in a long target's first sixteen bytes, its
// middle or its tail); bytes above DEL are the target's own. Port 1 has no
// listener: a target that passes fails at the dial instead.
TEST(UpstreamRequestTest, TargetBytesRefusedWhereverTheyStand) {
  UpstreamClient client(UpstreamOptions{});
  const std::string plain = "/" + std::string(46, 'a') + "z";  // 48 bytes
  struct Case {
    std::string target;
    bool refused;
  };
  // 0x7e and 0x80 are the neighbours of DEL on either side and both pass. An empty target is
  // refused as well.
  std::vector<Case> cases = {
      {"/", false}, {plain, false}, {"/\x80\xff~!$&'()*+,;=:@%20?q=1#f", false}, {plain + "\x7e\x80", false},
      {"", true},
  };
  // NUL and 0x1f bound the control range, the blank comes right after it, and DEL stands apart.
  // Five bytes at five places make 25 cases; places 0 and 47 are the first and last byte of the
  // target.
  for (char bad : {'\0', '\t', ' ', '\x1f', '\x7f'}) {
    for (size_t at : {size_t{0}, size_t{5}, size_t{20}, size_t{40}, size_t{47}}) {
      std::string t = plain;
      t[at] = bad;
      cases.push_back({t, true});
    }
  }
  for (const Case& c : cases) {
    auto resp = client.RoundTrip(UpstreamGet("127.0.0.1:1", c.target), nullptr);
    ASSERT_FALSE(resp.has_value());
    // Both kinds of target end in an error here, so the message has to tell a refusal from a
    // failed dial.
    const bool refused = resp.error().What().find("invalid request target") != std::string::npos;
    EXPECT_EQ(refused, c.refused) << ::testing::PrintToString(c.target) << ": " << resp.error().What();
  }
}

// --- failures and their classes, through the forwarder ---

TEST(UpstreamForwardTest, FailureClasses) {
  // A port nothing listens on.
  int closedPort = 0;
  {
    // Port 0 makes the system choose a free port. The listener goes away with this scope, leaving
    // a port number that refuses connections.
    auto l = Listen("127.0.0.1:0", true);
    ASSERT_TRUE(l.has_value());
    closedPort = std::stoi(l->Addr().substr(l->Addr().rfind(':') + 1));
  }
  RawUpstream silent([](Raw& c) {
    c.Until("\r\n\r\n");
    c.N(1);  // waits for the client to go
  });
  RawUpstream closesEarly([](Raw& c) { c.Until("\r\n\r\n"); });
  RawUpstream cutHead([](Raw& c) {
    c.Until("\r\n\r\n");
    c.Send("HTTP/1.1 200 OK\r\nContent-Le");
  });
  RawUpstream garbage([](Raw& c) {
    c.Until("\r\n\r\n");
    c.Send("SSH-2.0-nonsense\r\n\r\n");
  });
  struct Case {
    const char* name;
    std::string address;
    std::string want;
  };
  const Case cases[] = {
      {"dial refused", Addr(closedPort), "HTTP/1.1 502 Bad Gateway\r\n"},
      {"no response in time", silent.Address(), "HTTP/1.1 504 Gateway Timeout\r\n"},
      {"closed before responding", closesEarly.Address(), "HTTP/1.1 502 Bad Gateway\r\n"},
      {"closed inside the head", cutHead.Address(), "HTTP/1.1 502 Bad Gateway\r\n"},
      {"not HTTP", garbage.Address(), "HTTP/1.1 502 Bad Gateway\r\n"},
  };
  UpstreamOptions opt;
  // Short, so the silent upstream is given up quickly with a 504. The other upstreams fail by
  // themselves and give a 502.
  opt.responseTimeout = 200 * core::kMillisecond;
  UpstreamClient client(opt);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Running front(Front(client, c.address));
    Client cl(front.port);
    // Asks for the connection to be closed so that ReadAll has an end to read to.
    cl.Send("GET /x HTTP/1.1\r\nHost: front\r\nConnection: close\r\n\r\n");
    std::string resp = cl.ReadAll();
    EXPECT_EQ(resp.rfind(c.want, 0), 0u) << resp;
    // Cuts the reason out of the status line: 13 skips "HTTP/1.1 502 ", and 15 is those 13 plus
    // the CR LF, which leaves "Bad Gateway". The front sends that text as the body.
    std::string text(c.want.substr(13, c.want.size() - 15));
    EXPECT_NE(resp.find("\r\n\r\n" + text + "\n"), std::string::npos) << resp;
  }
}

TEST(UpstreamForwardTest, BodyCutShortEndsTheClientConnection) {
  // Sends one full chunk and then closes without the last chunk, so the body has no proper end.
  RawUpstream chunkedCut([](Raw& c) {
    c.Until("\r\n\r\n");
    c.Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n");
  });
  // Promises 100 bytes and closes after 5.
  RawUpstream lengthCut([](Raw& c) {
    c.Until("\r\n\r\n");
    c.Send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nhello");
  });
  UpstreamClient client(UpstreamOptions{});
  for (auto* up : {&chunkedCut, &lengthCut}) {
    Running front(Front(client, up->Address()));
    Client cl(front.port);
    // The request does not ask for a close, so the end that ReadAll waits for has to come from the
    // front, once it finds the body cut short.
    cl.Send("GET /x HTTP/1.1\r\nHost: front\r\n\r\n");
    std::string resp = cl.ReadAll();  // the connection ends: no complete message
    EXPECT_EQ(resp.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << resp;
    EXPECT_NE(resp.find("hello"), std::string::npos);
    // The status line has already gone out and can't be changed into an error. Passing on a last
    // chunk would make the cut body look complete.
    EXPECT_EQ(resp.find("0\r\n\r\n"), std::string::npos) << resp;
  }
}

// --- bodies both ways ---

TEST(UpstreamForwardTest, ChunkedBothWaysAndHopByHopRemoved) {
  Running up(With([](ResponseWriter& w, Request& r) {
    auto body = ReadAll(*r.body, 1 << 20);
    // Connection names X-Private as a header for this hop, so the front has to remove that one
    // too, along with Keep-Alive.
    w.Headers().Set("Connection", "X-Private");
    w.Headers().Set("X-Private", "secret");
    w.Headers().Set("Keep-Alive", "timeout=5");
    // Reports the length as the upstream saw it: -1, because the body came in chunks and its size
    // was not known beforehand.
    w.Headers().Set("X-Length", std::to_string(r.contentLength));
    w.WriteHeader(200);
    (void)w.Write("got:");
    (void)w.Flush();
    (void)w.Write(body ? *body : "error");
  }));
  UpstreamClient client(UpstreamOptions{});
  Running front(Front(client, Addr(up.port)));
  Client cl(front.port);
  cl.Send("POST /x HTTP/1.1\r\nHost: front\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  std::string resp = cl.ReadUntil("0\r\n\r\n");
  EXPECT_EQ(resp.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << resp;
  EXPECT_NE(resp.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << resp;
  EXPECT_NE(resp.find("X-Length: -1\r\n"), std::string::npos) << resp;
  EXPECT_EQ(resp.find("X-Private"), std::string::npos) << resp;
  EXPECT_EQ(resp.find("Keep-Alive"), std::string::npos) << resp;
  // The client's chunks "abc" and "de" come back as one chunk of 5, because the handler collects
  // the body and writes it once. The flush in between gives "got:" a chunk of its own, of 4 bytes.
  EXPECT_NE(resp.find("\r\n\r\n4\r\ngot:\r\n5\r\nabcde\r\n0\r\n\r\n"), std::string::npos) << resp;
}

TEST(UpstreamForwardTest, TenMegabytesStreamBothWaysInBoundedMemory) {
  constexpr size_t kTotal = 10u << 20;
  std::atomic<size_t> peak{0};
  // Raises peak to the present heap use if that is higher. The upstream's handler and the test
  // both call it, hence the exchange loop: a failed exchange loads the new value into old, and the
  // loop ends once that is no longer below now.
  auto sample = [&peak] {
    size_t now = mallinfo2().uordblks;
    size_t old = peak.load();
    while (now > old && !peak.compare_exchange_weak(old, now)) {
    }
  };
  Running up(With([&](ResponseWriter& w, Request& r) {
    std::vector<char> buf(64 * 1024);
    size_t got = 0;
    for (;;) {
      auto n = r.body->Read(buf);
      // A read error ends the loop just like the end of the body; the check of got at the end
      // tells them apart.
      if (!n || *n == 0) break;
      got += *n;
      sample();
    }
    w.Headers().Set("Content-Length", std::to_string(kTotal));
    // 64 KiB goes into 10 MiB exactly 160 times, so the writes add up to the announced
    // Content-Length with nothing over.
    std::string piece(64 * 1024, 'z');
    for (size_t sent = 0; sent < kTotal; sent += piece.size()) {
      if (!w.Write(piece)) return;
    }
    EXPECT_EQ(got, kTotal);
  }));
  UpstreamClient client(UpstreamOptions{});
  Running front(Front(client, Addr(up.port)));
  // Measured with the servers already running, so their fixed cost is not counted as growth. The
  // final check subtracts the smaller of base and peak, so the unsigned difference cannot wrap,
  // and allows 4 MiB where one body alone is 10 MiB.
  size_t base = mallinfo2().uordblks;
  Client cl(front.port);
  // Sends beside the reading below. It is declared after cl and so is joined before the connection
  // it writes to is destroyed.
  std::jthread sender([&] {
    cl.Send("PUT /big HTTP/1.1\r\nHost: front\r\nContent-Length: " + std::to_string(kTotal) + "\r\n\r\n");
    std::string piece(64 * 1024, 'y');
    for (size_t sent = 0; sent < kTotal; sent += piece.size()) cl.Send(piece);
  });
  std::string head = cl.ReadUntil("\r\n\r\n");
  size_t end = head.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos);
  EXPECT_NE(head.find("Content-Length: 10485760\r\n"), std::string::npos) << head.substr(0, end);
  // ReadUntil may have read past the blank line, and those bytes already belong to the body. If
  // 200 bytes were read and the blank line starts at 150, then 46 body bytes are in hand.
  size_t received = head.size() - end - 4;
  char buf[65536];
  while (received < kTotal) {
    ssize_t n = ::recv(cl.Fd(), buf, sizeof buf, 0);
    if (n <= 0) break;
    received += static_cast<size_t>(n);
    sample();
  }
  EXPECT_EQ(received, kTotal);
  // Neither body was ever held whole.
  EXPECT_LT(peak.load() - std::min(base, peak.load()), size_t{4} << 20);
}

// --- Expect: 100-continue ---

TEST(UpstreamForwardTest, ExpectContinueBothOutcomes) {
  std::atomic<bool> bodyRead{false};
  Running up(With([&](ResponseWriter& w, Request& r) {
    // Answers without touching the body, so nothing asks the client for it and no 100 goes out.
    if (r.target == "/reject") {
      Error(w, "no", 403);
      return;
    }
    auto body = ReadAll(*r.body, 1 << 20);
    bodyRead = true;
    (void)w.Write("got " + (body ? *body : "error"));
  }));
  UpstreamOptions opt;
  opt.expectContinueTimeout = 10 * core::kSecond;  // the upstream's answer decides, not the time-out
  UpstreamClient client(opt);
  Running front(Front(client, Addr(up.port)));
  {
    Client cl(front.port);
    cl.Send("POST /ok HTTP/1.1\r\nHost: front\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
    // The client has sent no body byte yet, so this interim answer comes from the Expect exchange
    // alone. The body follows after it, as a waiting client would do it.
    EXPECT_EQ(cl.ReadUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
    cl.Send("hello");
    std::string resp = cl.ReadUntil("got hello");
    EXPECT_EQ(resp.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << resp;
  }
  {
    // The first exchange left this true.
    bodyRead = false;
    Client cl(front.port);
    cl.Send("POST /reject HTTP/1.1\r\nHost: front\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
    std::string resp = cl.ReadAll();  // the front closes: the body was never asked for
    EXPECT_EQ(resp.rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u) << resp;
    EXPECT_EQ(resp.find("100 Continue"), std::string::npos) << resp;
    EXPECT_FALSE(bodyRead.load());
  }
}

TEST(UpstreamRequestTest, ExpectContinueTimeOutSendsTheBody) {
  // An upstream that ignores Expect and waits for the body.
  RawUpstream up([](Raw& c) {
    std::string head = c.Until("\r\n\r\n");
    // No 100 is ever sent, so this read gets its bytes only if the client stops waiting for one.
    std::string body = c.N(5);
    c.Send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  });
  UpstreamOptions opt;
  // After 20 ms without an interim answer the body is sent anyway, which is what lets the script
  // answer.
  opt.expectContinueTimeout = 20 * core::kMillisecond;
  UpstreamClient client(opt);
  UpstreamRequest r = UpstreamGet(up.Address());
  r.Method = "POST";
  r.ContentLength = 5;
  r.Header.Set("Expect", "100-continue");
  StringBody body("hello");
  auto resp = client.RoundTrip(r, &body);
  ASSERT_TRUE(resp.has_value()) << resp.error().What();
  EXPECT_EQ(ReadBody(**resp), "hello");
}

// --- protocol switch ---

TEST(UpstreamForwardTest, UpgradeTunnelEchoes) {
  std::string seenHead;
  RawUpstream up([&](Raw& c) {
    seenHead = c.Until("\r\n\r\n");
    c.Send("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n");
    char buf[4096];
    // Until may have read "ping1" together with the head. Those bytes are in the buffer and recv
    // would not deliver them again, so they are echoed before the loop starts.
    if (!c.buf.empty()) c.Send(c.buf);
    for (;;) {
      ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      c.Send(std::string_view(buf, static_cast<size_t>(n)));
    }
  });
  UpstreamClient client(UpstreamOptions{});
  Running front(Front(client, up.Address(), true));
  Client cl(front.port);
  // Bytes right behind the request reach the upstream too.
  cl.Send("GET /ws HTTP/1.1\r\nHost: front\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\nping1");
  std::string head = cl.ReadUntil("\r\n\r\n");
  EXPECT_EQ(head.rfind("HTTP/1.1 101 Switching Protocols\r\n", 0), 0u) << head;
  EXPECT_NE(head.find("Upgrade: websocket\r\n"), std::string::npos) << head;
  // The echo can arrive in the same read as the 101 head. What follows the blank line is kept and
  // the missing rest is read: with "pi" in hand, 3 more bytes.
  std::string rest = head.substr(head.find("\r\n\r\n") + 4);
  rest += cl.ReadN(5 - rest.size());
  EXPECT_EQ(rest, "ping1");
  cl.Send("ping2");
  EXPECT_EQ(cl.ReadN(5), "ping2");
  ::shutdown(cl.Fd(), SHUT_WR);
  // The client's half-close passes through the front to the script, whose recv then returns 0. The
  // script closes, and that end travels back here with no bytes left over.
  EXPECT_EQ(cl.ReadAll(), "");  // both sides end
  EXPECT_NE(seenHead.find("Connection: Upgrade\r\n"), std::string::npos) << seenHead;
  EXPECT_NE(seenHead.find("Upgrade: websocket\r\n"), std::string::npos) << seenHead;
}

// --- TLS ---

struct UpstreamPKI {
  // A throwaway CA and a localhost certificate that it signed. The object owns these four raw
  // pointers and frees them, so hand it on by reference rather than by copy.
  EVP_PKEY* caKey = nullptr;
  X509* ca = nullptr;
  EVP_PKEY* leafKey = nullptr;
  X509* leaf = nullptr;

  UpstreamPKI() {
    caKey = EVP_EC_gen("P-256");
    ca = testutil::MakeTestCert(caKey, "Test CA", nullptr, caKey, true);
    leafKey = EVP_EC_gen("P-256");
    leaf = testutil::MakeTestCert(leafKey, "localhost", ca, caKey, false);
  }
  ~UpstreamPKI() {
    X509_free(leaf);
    X509_free(ca);
    EVP_PKEY_free(leafKey);
    EVP_PKEY_free(caKey);
  }
  // OpenSSL takes its own references to the certificate and key, so the context may outlive this
  // object; the shared pointer frees the context.
  std::shared_ptr<SSL_CTX> Server() const {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx, leaf);
    SSL_CTX_use_PrivateKey(ctx, leafKey);
    return std::shared_ptr<SSL_CTX>(ctx, SSL_CTX_free);
  }
  // The new context starts with an empty trust store, so this CA is the one root it accepts, and
  // SSL_VERIFY_PEER makes a failed check end the handshake.
  std::shared_ptr<SSL_CTX> ClientTrusting() const {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), ca);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    return std::shared_ptr<SSL_CTX>(ctx, SSL_CTX_free);
  }
};

TEST(UpstreamTLSTest, VerifiesTheUpstream) {
  UpstreamPKI pki;
  ServerOptions o = With(
      [](ResponseWriter& w, Request& r) { (void)w.Write(std::string("tls ") + (r.tls ? r.tls->serverName : "none")); });
  o.tls = pki.Server();
  Running up(std::move(o));
  struct Case {
    const char* name;
    std::string address;
    bool trustCA;
    bool skipVerify;
    int wantStatus;  // 200, or the error's status
  };
  // The same server is reached as localhost or as 127.0.0.1. The second and third cases each spoil
  // one condition of the first, the trust or the name; the last has neither and passes because the
  // checks are off.
  const Case cases[] = {
      {"trusted CA and matching name", "localhost:" + std::to_string(up.port), true, false, 200},
      {"unknown CA", "localhost:" + std::to_string(up.port), false, false, 502},
      {"name not in the certificate", Addr(up.port), true, false, 502},
      {"checks skipped", Addr(up.port), false, true, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Counts dialed;
    UpstreamOptions opt;
    opt.onDial = dialed.Hook();
    // Without this the client uses its default trust, under which the test CA is unknown.
    if (c.trustCA) opt.tlsContext = pki.ClientTrusting();
    opt.insecureSkipVerify = c.skipVerify;
    UpstreamClient client(opt);
    // The second round shows that the connection is reused; a case that expects an error stops
    // after the first.
    for (int i = 0; i < 2; i++) {
      UpstreamRequest r = UpstreamGet(c.address);
      r.Scheme = "https";
      auto resp = client.RoundTrip(r, nullptr);
      if (c.wantStatus != 200) {
        ASSERT_FALSE(resp.has_value());
        EXPECT_EQ(UpstreamErrorStatus(resp.error()), c.wantStatus) << resp.error().What();
        break;
      }
      ASSERT_TRUE(resp.has_value()) << resp.error().What();
      bool named = c.address.rfind("localhost", 0) == 0;
      EXPECT_EQ(ReadBody(**resp), named ? "tls localhost" : "tls ");
    }
    if (c.wantStatus == 200) {
      EXPECT_EQ(dialed.opened.load(), 1);  // kept alive under TLS too
    }
  }
}

// --- the outbound proxy ---

TEST(UpstreamProxyTest, ProxyFromTheEnvironmentButNeverForLoopback) {
  std::mutex mu;
  std::string proxied;
  RawUpstream proxy([&](Raw& c) {
    std::string head = c.Until("\r\n\r\n");
    {
      std::lock_guard lock(mu);
      proxied = head;
    }
    c.Send("HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nproxied");
  });
  Running direct(With([](ResponseWriter& w, Request&) { (void)w.Write("direct"); }));
  ProxyEnv env;
  // The at sign in the password is written %40, because a plain one would be taken for the end of
  // the user info. The client has to undo the escape before it builds the Basic credentials.
  env.httpProxy = "http://user:p%40ss@" + proxy.Address();
  auto chooser = std::make_shared<ProxyChooser>(env);
  UpstreamOptions opt;
  // The closure shares ownership of the chooser, which therefore lives as long as the client's
  // options do.
  opt.proxy = [chooser](std::string_view url) { return chooser->ProxyFor(url); };
  UpstreamClient client(opt);

  // A name that never resolves here: only the proxy can reach it.
  auto resp = client.RoundTrip(UpstreamGet("upstream.invalid:8080", "/p?q=1"), nullptr);
  ASSERT_TRUE(resp.has_value()) << resp.error().What();
  EXPECT_EQ(ReadBody(**resp), "proxied");
  {
    std::lock_guard lock(mu);
    // Towards an http proxy the request line carries the full URL, which tells the proxy where to
    // go, while Host still names the upstream and not the proxy.
    EXPECT_EQ(proxied,
              "GET http://upstream.invalid:8080/p?q=1 HTTP/1.1\r\nHost: upstream.invalid:8080\r\n"
              "Proxy-Authorization: Basic dXNlcjpwQHNz\r\n\r\n");
  }
  // The same client and proxy setting, but a loopback address: the answer comes from the server
  // itself, and the proxy's count stays at 1.
  resp = client.RoundTrip(UpstreamGet(Addr(direct.port)), nullptr);
  ASSERT_TRUE(resp.has_value()) << resp.error().What();
  EXPECT_EQ(ReadBody(**resp), "direct");
  EXPECT_EQ(proxy.accepted.load(), 1);
}

// The proxy is chosen once per upstream, not per exchange: a changing answer
// would not be seen, but a failure is (it is asked again). More upstreams
// than the client keeps routes for still go where their own route says.
TEST(UpstreamProxyTest, TheProxyIsAskedOncePerUpstreamAndAgainAfterAFailure) {
  RawUpstream proxy([](Raw& c) {
    for (;;) {
      std::string head = c.Until("\r\n\r\n");
      if (head.empty()) return;
      std::string line = head.substr(0, head.find("\r\n"));
      // Sends the request line back as the body, so the test can see from each answer which
      // upstream and path the proxy was asked for.
      c.Send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(line.size()) + "\r\n\r\n" + line);
    }
  });
  std::mutex mu;
  std::map<std::string, int> asked;
  const std::string proxyURL = "http://" + proxy.Address();
  UpstreamOptions opt;
  opt.proxy = [&](std::string_view url) -> core::Result<std::optional<std::string>> {
    std::lock_guard lock(mu);
    // The count comes first in the condition, so it rises for each URL asked about. Just the first
    // question about flaky.invalid fails.
    if (asked[std::string(url)]++ == 0 && url.starts_with("http://flaky.invalid")) return core::Err("not yet");
    return proxyURL;
  };
  UpstreamClient client(opt);
  constexpr int kUpstreams = 24;  // more than the routes a client keeps
  auto name = [](int i) { return "up" + std::to_string(i) + ".invalid:8080"; };
  // The second round returns to upstreams whose routes may have been pushed out by later ones; the
  // echoed line shows that the right one is still named.
  for (int round = 0; round < 2; round++) {
    for (int i = 0; i < kUpstreams; i++) {
      auto resp = client.RoundTrip(UpstreamGet(name(i), "/r" + std::to_string(round)), nullptr);
      ASSERT_TRUE(resp.has_value()) << resp.error().What();
      EXPECT_EQ(ReadBody(**resp), "GET http://" + name(i) + "/r" + std::to_string(round) + " HTTP/1.1");
    }
  }
  auto failed = client.RoundTrip(UpstreamGet("flaky.invalid:8080"), nullptr);
  ASSERT_FALSE(failed.has_value());
  // The chooser's own message is kept behind a prefix, and a failed choice counts as a 500 because
  // no network was involved.
  EXPECT_EQ(failed.error().What(), "proxy: not yet");
  EXPECT_EQ(UpstreamErrorStatus(failed.error()), 500);
  auto again = client.RoundTrip(UpstreamGet("flaky.invalid:8080"), nullptr);
  ASSERT_TRUE(again.has_value()) << again.error().What();
  EXPECT_EQ(ReadBody(**again), "GET http://flaky.invalid:8080/ HTTP/1.1");

  std::lock_guard lock(mu);
  // The requests were for /r0 and /r1, yet the chooser was asked about "/": the answer belongs to
  // the upstream and not to the path. The later names are left unchecked, since their routes may
  // not be kept and may be asked for again.
  for (int i = 0; i < 16; i++) EXPECT_EQ(asked["http://" + name(i) + "/"], 1) << name(i);
  // Once for the failure and once for the retry: an error is not remembered as an answer.
  EXPECT_EQ(asked["http://flaky.invalid:8080/"], 2);
  EXPECT_EQ(proxy.accepted.load(), 1);  // every http upstream behind the proxy shares its connection
}

TEST(UpstreamTLSTest, HandshakeTimeOutIs504) {
  RawUpstream mute([](Raw& c) { c.N(1 << 20); });  // takes the hello, never answers
  UpstreamOptions opt;
  // The TCP connection succeeds, as the script does accept it, so this limit on the handshake is
  // what ends the exchange, as a 504.
  opt.tlsHandshakeTimeout = 100 * core::kMillisecond;
  UpstreamClient client(opt);
  UpstreamRequest r = UpstreamGet(mute.Address());
  r.Scheme = "https";
  auto resp = client.RoundTrip(r, nullptr);
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(UpstreamErrorStatus(resp.error()), 504) << resp.error().What();
}

// Copies bytes both ways between two descriptors until either side ends.
void Pipe(int a, int b) {
  char buf[16384];
  for (;;) {
    pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    // Ten seconds without traffic in either direction end the copying too.
    if (::poll(p, 2, 10000) <= 0) return;
    for (int i = 0; i < 2; i++) {
      // A hang-up or an error is read as well, so that recv reports it and the loop ends; skipping
      // it would make poll return at once, over and over.
      if ((p[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      // The other descriptor is p[1 - i]. A short send counts as failure, so no bytes are dropped
      // from the middle of the stream.
      if (::send(p[1 - i].fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) return;
    }
  }
}

TEST(UpstreamProxyTest, HttpsGoesThroughAConnectTunnel) {
  UpstreamPKI pki;
  ServerOptions o = With([](ResponseWriter& w, Request& r) { (void)w.Write("tunnelled " + r.target); });
  o.tls = pki.Server();
  Running up(std::move(o));
  std::string connectHead;
  RawUpstream proxy([&](Raw& c) {
    connectHead = c.Until("\r\n\r\n");
    // Connects to the test server whatever the CONNECT line says; the target the client named is
    // checked from connectHead at the end.
    Client to(up.port);
    c.Send("HTTP/1.1 200 Connection established\r\n\r\n");
    // Pipe reads the descriptor and not c.buf. Nothing is stuck there, because the client starts
    // its TLS handshake after it has the 200.
    Pipe(c.fd, to.Fd());
  });
  UpstreamOptions opt;
  opt.tlsContext = pki.ClientTrusting();
  std::string proxyURL = "http://u:pw@" + proxy.Address();
  opt.proxy = [proxyURL](std::string_view) -> core::Result<std::optional<std::string>> { return proxyURL; };
  UpstreamClient client(opt);
  UpstreamRequest r = UpstreamGet("localhost:" + std::to_string(up.port), "/secure");
  r.Scheme = "https";
  auto resp = client.RoundTrip(r, nullptr);
  ASSERT_TRUE(resp.has_value()) << resp.error().What();
  EXPECT_EQ(ReadBody(**resp), "tunnelled /secure");
  const std::string target = "localhost:" + std::to_string(up.port);
  EXPECT_EQ(connectHead,
            "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\nProxy-Authorization: Basic dTpwdw==\r\n\r\n");
}

TEST(UpstreamProxyTest, RefusedConnectIs502AndOddSchemesAre500) {
  RawUpstream proxy([](Raw& c) {
    // A SOCKS5 greeting holds no blank line, so in that case this returns when the receive
    // time-out passes or the client closes, and the HTTP text sent next is no SOCKS5 answer.
    c.Until("\r\n\r\n");
    c.Send("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
  });
  struct Case {
    std::string proxy;
    int want;
  };
  // A SOCKS5 proxy URL naming a peer that does not speak SOCKS5 is a network
  // failure (502); a scheme no proxy has is 500.
  const Case cases[] = {
      {"http://" + proxy.Address(), 502}, {"socks5://" + proxy.Address(), 502}, {"ftp://" + proxy.Address(), 500}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proxy);
    UpstreamOptions opt;
    opt.proxy = [p = c.proxy](std::string_view) -> core::Result<std::optional<std::string>> { return p; };
    UpstreamClient client(opt);
    UpstreamRequest r = UpstreamGet("upstream.invalid:443");
    // https is what makes the client send the http proxy a CONNECT, which the script's 403 then
    // refuses.
    r.Scheme = "https";
    auto resp = client.RoundTrip(r, nullptr);
    ASSERT_FALSE(resp.has_value());
    EXPECT_EQ(UpstreamErrorStatus(resp.error()), c.want) << resp.error().What();
  }
}

// A SOCKS5 stand-in: takes the greeting, the sub-negotiation when it chose
// user and password, and the CONNECT request, records each as it came, then
// answers with reply and, on success, serves the tunnel with tunnel.
struct SocksStandIn {
  explicit SocksStandIn(char method, char reply, std::function<void(Raw&)> tunnel)
      : proxy([this, method, reply, tunnel](Raw& c) {
          // The greeting is the version, a count of methods and then that many method bytes. The
          // cast keeps a count above 127 from turning negative where char is signed.
          std::string got = c.N(2);
          got += c.N(static_cast<uint8_t>(got[1]));
          if (method == '\x02') {
            c.Send(std::string("\x05\x02", 2));
            // Version and user length, the user, one byte of password length, then the password.
            // For "user" and "p@ss" the reads are 2, 4, 1 and 4 bytes, and auth.back() is the
            // length byte just read.
            std::string auth = c.N(2);
            auth += c.N(static_cast<uint8_t>(auth[1]));
            auth += c.N(1);
            auth += c.N(static_cast<uint8_t>(auth.back()));
            got += auth;
            // The explicit size keeps the zero status byte, which means success; a plain C string
            // would end before it.
            c.Send(std::string("\x01\x00", 2));
          } else {
            c.Send(std::string("\x05", 1) + method);
          }
          // Version, command, a reserved byte and the address type, which decides how many bytes
          // follow: 4 for IPv4, 16 for IPv6, or a length byte and then the name.
          std::string req = c.N(4);
          size_t addr = req[3] == '\x01' ? 4 : req[3] == '\x04' ? 16 : 0;
          if (req[3] == '\x03') {
            std::string len = c.N(1);
            req += len;
            addr = static_cast<uint8_t>(len[0]);
          }
          // The 2 extra bytes are the port.
          req += c.N(addr + 2);
          got += req;
          {
            std::lock_guard lock(mu);
            // Stored before the reply goes out, so Seen is complete by the time the client can act
            // on that reply.
            seen = got;
          }
          c.Send(std::string("\x05", 1) + reply + std::string("\x00\x01\x7f\x00\x00\x01\x04\x38", 8));
          if (reply == '\x00') tunnel(c);
        }) {}
  std::string Seen() {
    std::lock_guard lock(mu);
    return seen;
  }
  // This and seen stand before proxy because its threads use them: they are built first and
  // destroyed after those threads are joined.
  std::mutex mu;
  std::string seen;
  RawUpstream proxy;
};

// SOCKS5 proxies, as the environment names them: socks5h hands the name to
// the proxy, socks5 resolves it here (an IP literal goes as it is), user
// and password go in their sub-negotiation, and the request through the
// tunnel is in origin form, as to the upstream itself.
TEST(UpstreamProxyTest, Socks5Tunnels) {
  struct Case {
    std::string name;
    std::string scheme;
    std::string userinfo;
    std::string address;
    std::string want;  // the bytes the proxy got
  };
  // The first case, traced: greeting 05 01 00, then 05 01 00 03, the length 0x10 for the 16
  // letters of the name, the name, and 1f 90 for port 8080, which is 3 + 4 + 1 + 16 + 2 = 26
  // bytes. Sizes are given because the strings contain zero bytes.
  const Case cases[] = {
      {"socks5h with a name", "socks5h", "", "upstream.invalid:8080",
       std::string("\x05\x01\x00\x05\x01\x00\x03\x10upstream.invalid\x1f\x90", 26)},
      {"socks5 with an IPv4 literal", "socks5", "", "192.0.2.10:80",
       std::string("\x05\x01\x00\x05\x01\x00\x01\xc0\x00\x02\x0a\x00\x50", 13)},
      {"socks5 with an IPv6 literal", "socks5", "", "[2001:db8::1]:443",
       std::string("\x05\x01\x00\x05\x01\x00\x04\x20\x01\x0d\xb8", 11) + std::string(11, '\0') +
           std::string("\x01\x01\xbb", 3)},
      {"socks5 with user and password", "socks5", "us%65r:p%40ss@", "192.0.2.10:80",
       std::string("\x05\x01\x02\x01\x04user\x04p@ss\x05\x01\x00\x01\xc0\x00\x02\x0a\x00\x50", 24)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string head;
    SocksStandIn socks(c.userinfo.empty() ? '\x00' : '\x02', '\x00', [&](Raw& r) {
      head = r.Until("\r\n\r\n");
      r.Send("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsocked");
    });
    UpstreamOptions opt;
    // %65 stands for "e" and %40 for the at sign, so the proxy must receive "user" and "p@ss" with
    // the escapes undone.
    std::string proxyURL = c.scheme + "://" + c.userinfo + socks.proxy.Address();
    opt.proxy = [proxyURL](std::string_view) -> core::Result<std::optional<std::string>> { return proxyURL; };
    UpstreamClient client(opt);
    auto resp = client.RoundTrip(UpstreamGet(c.address, "/p?q=1"), nullptr);
    ASSERT_TRUE(resp.has_value()) << resp.error().What();
    EXPECT_EQ(ReadBody(**resp), "socked");
    EXPECT_EQ(socks.Seen(), c.want);
    // No full URL and no Proxy-Authorization: the tunnel leads to the upstream, and the
    // credentials went to the proxy beforehand.
    EXPECT_EQ(head, "GET /p?q=1 HTTP/1.1\r\nHost: " + c.address + "\r\n\r\n");
  }
}

TEST(UpstreamProxyTest, Socks5RefusalIs502AndHttpsGoesThroughTheTunnel) {
  // Reply code 5 is SOCKS5's "connection refused", which comes back in the error's text. The
  // tunnel function is not run for a refusal.
  SocksStandIn refusing('\x00', '\x05', [](Raw&) {});
  UpstreamOptions opt;
  std::string refusingURL = "socks5h://" + refusing.proxy.Address();
  opt.proxy = [refusingURL](std::string_view) -> core::Result<std::optional<std::string>> { return refusingURL; };
  {
    UpstreamClient client(opt);
    auto resp = client.RoundTrip(UpstreamGet("upstream.invalid:80"), nullptr);
    ASSERT_FALSE(resp.has_value());
    EXPECT_EQ(UpstreamErrorStatus(resp.error()), 502) << resp.error().What();
    EXPECT_EQ(resp.error().What(), "socks connect: connection refused");
  }

  UpstreamPKI pki;
  ServerOptions o = With([](ResponseWriter& w, Request& r) { (void)w.Write("tls via socks " + r.target); });
  o.tls = pki.Server();
  Running up(std::move(o));
  SocksStandIn socks('\x00', '\x00', [&](Raw& r) {
    Client to(up.port);
    Pipe(r.fd, to.Fd());
  });
  opt.tlsContext = pki.ClientTrusting();
  std::string proxyURL = "socks5h://" + socks.proxy.Address();
  // The options are reused with a new proxy; the client built below takes them as they are now.
  opt.proxy = [proxyURL](std::string_view) -> core::Result<std::optional<std::string>> { return proxyURL; };
  UpstreamClient client(opt);
  UpstreamRequest r = UpstreamGet("localhost:" + std::to_string(up.port), "/secure");
  r.Scheme = "https";
  auto resp = client.RoundTrip(r, nullptr);
  ASSERT_TRUE(resp.has_value()) << resp.error().What();
  EXPECT_EQ(ReadBody(**resp), "tls via socks /secure");
}

// An https proxy: TLS with the proxy (its certificate checked against its
// name), then absolute-form requests for http upstreams, or a CONNECT
// tunnel with the upstream's own TLS inside the proxy's.
TEST(UpstreamProxyTest, HttpsProxy) {
  UpstreamPKI pki;
  ServerOptions uo = With([](ResponseWriter& w, Request& r) { (void)w.Write("inner tls " + r.target); });
  uo.tls = pki.Server();
  Running up(std::move(uo));
  std::mutex mu;
  std::vector<std::string> seen;
  // Plays both kinds of proxy: a plain request is answered here, and a CONNECT turns the
  // connection into a tunnel to the test server.
  ServerOptions po = With([&](ResponseWriter& w, Request& r) {
    {
      std::lock_guard lock(mu);
      seen.push_back(r.method + " " + r.target + " " + r.header.Get("Proxy-Authorization"));
    }
    if (r.method != "CONNECT") {
      (void)w.Write("proxied " + r.target);
      return;
    }
    // Takes the connection away from the server, so the handler can exchange raw bytes over the
    // proxy's TLS stream.
    auto h = w.Hijack();
    if (!h) return;
    Client to(up.port);
    static constexpr std::string_view kOK = "HTTP/1.1 200 Connection established\r\n\r\n";
    if (h->stream->WriteAll(kOK.data(), kOK.size()).status != detail::IoStatus::kOk) return;
    // Bytes the server had already read behind the CONNECT head will not come out of the stream
    // again, so they are passed on before the copying starts.
    if (!h->buffered.empty()) (void)!::send(to.Fd(), h->buffered.data(), h->buffered.size(), MSG_NOSIGNAL);
    char buf[16384];
    for (;;) {
      // Bytes the stream already holds do not make the socket readable. Polling while some are
      // left could sleep although there is data to pass on, so poll is skipped until they are used
      // up.
      if (!h->stream->Buffered()) {
        pollfd p[2] = {{h->socket->Fd(), POLLIN, 0}, {to.Fd(), POLLIN, 0}};
        if (::poll(p, 2, 10000) <= 0) return;
        if ((p[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
          ssize_t n = ::recv(to.Fd(), buf, sizeof buf, 0);
          if (n <= 0) return;
          if (h->stream->WriteAll(buf, static_cast<size_t>(n)).status != detail::IoStatus::kOk) return;
        }
        // Just the upstream side was ready, and that has been dealt with.
        if ((p[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      }
      detail::IoResult rd = h->stream->TryRead(buf, sizeof buf);
      // The socket had bytes but not yet enough for the TLS layer to give out data; the next round
      // waits for more.
      if (rd.status == detail::IoStatus::kWouldBlock) continue;
      if (rd.status != detail::IoStatus::kOk) return;
      if (::send(to.Fd(), buf, rd.n, MSG_NOSIGNAL) != static_cast<ssize_t>(rd.n)) return;
    }
  });
  po.tls = pki.Server();
  Running proxy(std::move(po));

  UpstreamOptions opt;
  opt.tlsContext = pki.ClientTrusting();
  // The proxy is named localhost because its certificate is checked against the name in this URL.
  std::string proxyURL = "https://u:pw@localhost:" + std::to_string(proxy.port);
  opt.proxy = [proxyURL](std::string_view) -> core::Result<std::optional<std::string>> { return proxyURL; };
  UpstreamClient client(opt);
  auto resp = client.RoundTrip(UpstreamGet("upstream.invalid:8080", "/plain?x"), nullptr);
  ASSERT_TRUE(resp.has_value()) << resp.error().What();
  EXPECT_EQ(ReadBody(**resp), "proxied http://upstream.invalid:8080/plain?x");
  UpstreamRequest r = UpstreamGet("localhost:" + std::to_string(up.port), "/secure");
  r.Scheme = "https";
  resp = client.RoundTrip(r, nullptr);
  ASSERT_TRUE(resp.has_value()) << resp.error().What();
  EXPECT_EQ(ReadBody(**resp), "inner tls /secure");
  {
    std::lock_guard lock(mu);
    // Two entries, in order: the plain request with its full URL, and the CONNECT. The request for
    // /secure is missing because it passed through the tunnel encrypted.
    EXPECT_EQ(seen, (std::vector<std::string>{"GET http://upstream.invalid:8080/plain?x Basic dTpwdw==",
                                              "CONNECT localhost:" + std::to_string(up.port) + " Basic dTpwdw=="}));
  }

  // A proxy whose certificate does not verify is a network failure.
  UpstreamOptions untrusting;
  // The same proxy, but without the context that trusts the test CA, so the TLS handshake with the
  // proxy fails.
  untrusting.proxy = opt.proxy;
  UpstreamClient other(untrusting);
  resp = other.RoundTrip(UpstreamGet("upstream.invalid:8080"), nullptr);
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(UpstreamErrorStatus(resp.error()), 502) << resp.error().What();
}

// --- many exchanges at once on one client ---

TEST(UpstreamConcurrencyTest, ThreadsShareThePool) {
  Counts dialed;
  Running up(With([](ResponseWriter& w, Request& r) { (void)w.Write(r.target); }));
  UpstreamOptions opt;
  opt.onDial = dialed.Hook();
  // Half the number of threads, so connections are both reused and closed for want of room.
  opt.maxIdleConnsPerHost = 4;
  UpstreamClient client(opt);
  constexpr int kThreads = 8, kEach = 40;
  std::atomic<int> ok{0};
  {
    // Leaving this scope joins the threads, so the counts below are final.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; t++) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; i++) {
          // The target differs for every exchange, for example /3/17, so an answer delivered to
          // the wrong thread would not match.
          std::string target = "/" + std::to_string(t) + "/" + std::to_string(i);
          auto resp = client.RoundTrip(UpstreamGet(Addr(up.port), target), nullptr);
          if (resp && ReadBody(**resp) == target) ok++;
        }
      });
    }
  }
  EXPECT_EQ(ok.load(), kThreads * kEach);
  EXPECT_LE(client.IdleCount(), 4u);
  // 320 exchanges must need fewer than 160 dials. The bound is loose because how often a thread
  // finds an idle connection depends on timing.
  EXPECT_LT(dialed.opened.load(), kThreads * kEach / 2);  // connections were reused
}

TEST(UpstreamConcurrencyTest, CloseAllEndsAWaitingExchange) {
  std::latch asked(1);
  RawUpstream silent([&](Raw& c) {
    c.Until("\r\n\r\n");
    asked.count_down();
    c.N(1);  // never answers; ends when the client goes
  });
  UpstreamClient client(UpstreamOptions{});  // no response time-out: only a stop ends the wait
  // A placeholder that the exchange overwrites; were it left in place, its text would show up in
  // the last check.
  core::Result<std::unique_ptr<UpstreamResponse>> resp = core::Err("not run");
  std::jthread exchange([&] { resp = client.RoundTrip(UpstreamGet(silent.Address()), nullptr); });
  // Once the upstream has the whole request, the exchange is sure to be waiting for an answer when
  // CloseAll is called.
  asked.wait();
  client.CloseAll();
  // resp is written on the other thread, so it may be read after the join and not before.
  exchange.join();
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(UpstreamErrorStatus(resp.error()), 502) << resp.error().What();
}

}  // namespace
}  // namespace vorsel::http
