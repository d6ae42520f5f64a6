/*
 * Runs a real HTTP server on a local port and talks to it over plain sockets, so that tests can
 * compare answers as the client receives them. A typical test wraps a handler with With, starts it
 * with Running, sends request text through Client and checks what comes back. Handlers run on
 * other threads than the test body, so latches and atomics set the order between the two. Tests
 * that read the result of the server's thread first shut the server down and join that thread. The
 * rest cover listening errors, wire byte counts, and TLS with a certificate made in memory.
 */
#include "http/server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <thread>

#include "http/test_client.h"

namespace vorsel::http {
namespace {

using namespace std::chrono_literals;

using testing::Client;

using testing::Running;
using testing::With;

// Handlers set this as their Date so that whole responses can be compared as text. The expected
// strings spell the same date out by hand, so both must change together.
const char* kFixedDate = "Wed, 16 Dec 2026 04:00:00 GMT";

TEST(HTTPServerTest, ExactResponsesAndKeepAlive) {
  Running srv(With([](ResponseWriter& w, Request& r) {
    w.Headers().Set("Date", kFixedDate);
    // The name is set in lower case and is expected on the wire as X-Echo. The HTTP/1.0 request
    // below has no Host, so its value ends in the blank before the empty host.
    w.Headers().Set("x-echo", r.method + " " + r.target + " " + r.protocol + " " + r.host);
    // Returning without a write still makes a complete answer, a 200 with Content-Length: 0.
    if (r.target == "/empty") return;
    if (r.target == "/nobody") {
      w.WriteHeader(204);
      return;
    }
    (void)w.Write("hi");
  }));
  Client c(srv.port);
  ASSERT_TRUE(c.Connected());
  // All four requests go out in one send, so the answers must come back in request order. The
  // handler writes "hi" for HEAD too, but neither body nor length may appear. The last request is
  // HTTP/1.0 without keep-alive, which makes the server close and so lets ReadAll finish.
  c.Send(
      "GET /a?b=1 HTTP/1.1\r\nHost: example.test:8080\r\n\r\n"
      "HEAD /h HTTP/1.1\r\nHost: h\r\n\r\n"
      "GET /nobody HTTP/1.1\r\nHost: h\r\n\r\n"
      "GET /empty HTTP/1.0\r\n\r\n");
  EXPECT_EQ(c.ReadAll(),
            "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nDate: Wed, 16 Dec 2026 04:00:00 GMT\r\n"
            "X-Echo: GET /a?b=1 HTTP/1.1 example.test:8080\r\n\r\nhi"
            "HTTP/1.1 200 OK\r\nDate: Wed, 16 Dec 2026 04:00:00 GMT\r\nX-Echo: HEAD /h HTTP/1.1 h\r\n\r\n"
            "HTTP/1.1 204 No Content\r\nDate: Wed, 16 Dec 2026 04:00:00 GMT\r\nX-Echo: GET /nobody HTTP/1.1 h\r\n\r\n"
            "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: Wed, 16 Dec 2026 04:00:00 GMT\r\n"
            "X-Echo: GET /empty HTTP/1.0 \r\nConnection: close\r\n\r\n");
}

// A length the handler declares is taken as the server reads it: plain
// digits as they are, any other text as strtoll would read it (a leading
// blank is allowed; a sign, a trailing byte or an overflow drop it and the
// body's length is sent instead); a length the body does not fill ends the
// connection after it. The handler writes five bytes each time.
TEST(HTTPServerTest, DeclaredLengthsAsTheServerReadsThem) {
  struct Case {
    std::string declared;
    std::string head;  // the response's head after its status line
  };
  const std::string date = "Date: Wed, 16 Dec 2026 04:00:00 GMT\r\n";
  // The value " 5" goes out with two blanks, one from the field separator and one of its own. The
  // 19-digit value fits a signed 64-bit integer, whose largest value is 9223372036854775807, while
  // twenty nines do not, so there the body's own length 5 is sent.
  const Case cases[] = {
      {"5", "Content-Length: 5\r\n" + date},
      {"000005", "Content-Length: 000005\r\n" + date},
      {" 5", "Content-Length:  5\r\n" + date},
      {"+5", "Content-Length: 5\r\n" + date},
      {"-5", "Content-Length: 5\r\n" + date},
      {"5x", "Content-Length: 5\r\n" + date},
      {"99999999999999999999", "Content-Length: 5\r\n" + date},
      {"123456789012345678", "Content-Length: 123456789012345678\r\n" + date},
      {"1234567890123456789", "Content-Length: 1234567890123456789\r\n" + date},
  };
  for (const Case& tc : cases) {
    Running srv(With([&tc](ResponseWriter& w, Request&) {
      w.Headers().Set("Date", kFixedDate);
      w.Headers().Set("Content-Length", tc.declared);
      (void)w.Write("abcde");
    }));
    Client c(srv.port);
    ASSERT_TRUE(c.Connected());
    c.Send("GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    // The client reads raw bytes to the end of the connection and does not go by Content-Length,
    // so the last two cases, which declare far more than five bytes, still compare in full.
    EXPECT_EQ(c.ReadAll(), "HTTP/1.1 200 OK\r\n" + tc.head + "Connection: close\r\n\r\nabcde") << tc.declared;
  }
}

// Responses one after another on a connection (and so on one loop thread,
// whose body buffer each takes over from the last): each carries its own
// body only, a long one followed by shorter ones and none.
TEST(HTTPServerTest, EachResponseBodyIsItsOwn) {
  const std::string big(3000, 'x');
  Running srv(With([&big](ResponseWriter& w, Request& r) {
    w.Headers().Set("Date", kFixedDate);
    if (r.target == "/big") (void)w.Write(big);
    if (r.target == "/small") (void)w.Write("ab");
  }));
  Client c(srv.port);
  ASSERT_TRUE(c.Connected());
  // The longest body comes first, so bytes left over from it would show up in the two-byte answer
  // or the empty one.
  c.Send(
      "GET /big HTTP/1.1\r\nHost: h\r\n\r\n"
      "GET /small HTTP/1.1\r\nHost: h\r\n\r\n"
      "GET /none HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(c.ReadAll(), "HTTP/1.1 200 OK\r\nContent-Length: 3000\r\nDate: Wed, 16 Dec 2026 04:00:00 GMT\r\n\r\n" +
                             big +
                             "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nDate: Wed, 16 Dec 2026 04:00:00 GMT\r\n\r\nab"
                             "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: Wed, 16 Dec 2026 04:00:00 GMT\r\n"
                             "Connection: close\r\n\r\n");
}

// Requests one after another on two connections (so on storage their loop
// thread's last request and read left): each handler sees its own target
// only, long ones followed by shorter ones, whether a request came alone or
// in one read with others.
TEST(HTTPServerTest, EachRequestTargetIsItsOwn) {
  Running srv(With([](ResponseWriter& w, Request& r) {
    w.Headers().Set("Date", kFixedDate);
    (void)w.Write(r.target);
  }));
  // The length is 1 + 2000 + 3 + 500 = 2504 bytes, so its answer carries Content-Length: 2504.
  const std::string longTarget = "/" + std::string(2000, 't') + "?q=" + std::string(500, 'q');
  const std::string targets[] = {longTarget, "/s", "/search?q=running+shoes&page=2", "/", longTarget + "x", "/b"};
  auto answer = [](const std::string& target) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(target.size()) +
           "\r\nDate: Wed, 16 Dec 2026 04:00:00 GMT\r\n\r\n" + target;
  };
  Client a(srv.port), b(srv.port);
  ASSERT_TRUE(a.Connected());
  ASSERT_TRUE(b.Connected());
  // First round: one request at a time, each target going to both connections before the next
  // target is tried.
  for (const std::string& t : targets) {
    for (Client* c : {&a, &b}) {
      c->Send("GET " + t + " HTTP/1.1\r\nHost: h\r\n\r\n");
      // The connection stays open here, so the read is bounded by the size of the expected answer
      // instead of waiting for an end.
      EXPECT_EQ(c->ReadN(answer(t).size()), answer(t));
    }
  }
  // Second round: the same targets again, now joined into a single send on the first connection.
  std::string all, want;
  for (const std::string& t : targets) {
    all += "GET " + t + " HTTP/1.1\r\nHost: h\r\n\r\n";
    want += answer(t);
  }
  // Only this last request asks for the close, so only its answer carries Connection: close, and
  // ReadAll has an end to reach.
  a.Send(all + "GET /end HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(a.ReadAll(), want +
                             "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nDate: Wed, 16 Dec 2026 04:00:00 GMT\r\n"
                             "Connection: close\r\n\r\n/end");
}

// A listener of both families shows an IPv4 peer as the IPv4 address, as an
// IPv4 listener does, and an IPv6 peer in brackets.
TEST(HTTPServerTest, PeerAddressesOnADualStackListener) {
  Running srv(With([](ResponseWriter& w, Request& r) {
                w.Headers().Set("Date", kFixedDate);
                // The port differs from run to run and is cut off at the last colon. The first
                // colon would not do, as an IPv6 address has its own: "[::1]:8080" must become
                // "[::1]".
                std::string remote = r.remoteAddr.substr(0, r.remoteAddr.rfind(':'));
                std::string local = r.localAddr.substr(0, r.localAddr.rfind(':'));
                (void)w.Write(remote + " " + local);
              }),
              ":0");
  // The length is that of the two addresses and the blank between them: 9 + 1 + 9 = 19. The IPv6
  // answer below has 5 + 1 + 5 = 11, so it needs a head of its own.
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Length: 19\r\nDate: Wed, 16 Dec 2026 04:00:00 GMT\r\nConnection: close\r\n\r\n";
  const std::string bye = "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
  Client v4(srv.port);
  ASSERT_TRUE(v4.Connected());
  v4.Send(bye);
  EXPECT_EQ(v4.ReadAll(), head + "127.0.0.1 127.0.0.1");
  Client v6(srv.port, Client::V6{});
  ASSERT_TRUE(v6.Connected());
  v6.Send(bye);
  EXPECT_EQ(v6.ReadAll(),
            "HTTP/1.1 200 OK\r\nContent-Length: 11\r\nDate: Wed, 16 Dec 2026 04:00:00 GMT\r\nConnection: close\r\n\r\n"
            "[::1] [::1]");
}

// A client that sends its requests and then shuts its side down gets every
// answer and then the end of the connection, not the idle time-out, also
// when the end came in while a handler ran or with the last request.
TEST(HTTPServerTest, HalfClosingClientGetsItsAnswersAndTheClose) {
  // A latch opens once and stays open. The first pass below opens it and the second relies on
  // that, so the order {true, false} matters: the other way round, /hold would wait with nobody
  // left to release it.
  std::latch sent(1);
  ServerOptions o = With([&](ResponseWriter& w, Request& r) {
    w.Headers().Set("Date", kFixedDate);
    if (r.target == "/hold") sent.wait();
    (void)w.Write(r.target);
  });
  // With an hour of idle time allowed, a close seen by this test cannot be the idle time-out at
  // work.
  o.idleTimeout = std::chrono::hours(1);
  Running srv(std::move(o));
  const std::string answers =
      "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nDate: Wed, 16 Dec 2026 04:00:00 GMT\r\n\r\n/hold"
      "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nDate: Wed, 16 Dec 2026 04:00:00 GMT\r\n\r\n/next";
  for (bool whileHeld : {true, false}) {
    SCOPED_TRACE(whileHeld ? "end sent while the handler runs" : "end sent with the requests");
    Client c(srv.port);
    ASSERT_TRUE(c.Connected());
    if (whileHeld) {
      c.Send("GET /hold HTTP/1.1\r\nHost: h\r\n\r\n");
      c.Send("GET /next HTTP/1.1\r\nHost: h\r\n\r\n");
      ::shutdown(c.Fd(), SHUT_WR);
      // The latch opens only after both requests and the end of the client's stream were sent, so
      // the first handler cannot have returned before that.
      sent.count_down();
    } else {
      c.Send("GET /hold HTTP/1.1\r\nHost: h\r\n\r\nGET /next HTTP/1.1\r\nHost: h\r\n\r\n");
      ::shutdown(c.Fd(), SHUT_WR);
    }
    std::string got;
    char buf[4096];
    // The loop calls recv itself to keep its last result: 0 is an orderly end of the connection,
    // -1 an error, and the check below accepts only the first.
    ssize_t n;
    while ((n = ::recv(c.Fd(), buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<size_t>(n));
    EXPECT_EQ(n, 0) << "the connection did not end (errno " << errno << ")";
    EXPECT_EQ(got, answers);
  }
}

// A body the client's end of the stream cuts short fails its read with the
// server's text for it.
TEST(HTTPServerTest, BodyCutShortByTheClientsEnd) {
  Running srv(With([](ResponseWriter& w, Request& r) {
    w.Headers().Set("Date", kFixedDate);
    // The handler reports the outcome of the read in its body, so the client can check the
    // server's error text.
    auto body = ReadAll(*r.body, 1 << 20);
    (void)w.Write(body ? "read " + *body : "failed: " + body.error().Message());
  }));
  Client c(srv.port);
  ASSERT_TRUE(c.Connected());
  // Ten bytes are declared and five sent. The shutdown that follows ends the stream with five
  // still owed.
  c.Send("POST /f HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nshort");
  ::shutdown(c.Fd(), SHUT_WR);
  const std::string got = c.ReadAll();
  EXPECT_NE(got.find("\r\n\r\nfailed: unexpected EOF"), std::string::npos) << got;
}

// The Host field, in any case, reaches the handler as the request's host and
// never among its headers; an absolute-form target's authority comes first.
TEST(HTTPServerTest, HostIsTheRequestsHostNotAHeader) {
  Running srv(With([](ResponseWriter& w, Request& r) {
    std::string names;
    // Each name is followed by a semicolon, so a Host entry that slipped in among the headers
    // would change the expected text.
    for (const auto& [name, values] : r.header.All()) names += name + ";";
    w.Headers().Set("Date", kFixedDate);
    w.Headers().Set("X-Seen", r.host + " " + names);
  }));
  struct Case {
    std::string request, seen;
  };
  // Names are expected in canonical case and sorted: x-two sent before accept is seen as
  // "Accept;X-Two;". With no other header the value ends in the blank after the host. In the last
  // case c.test from the target wins over the Host field.
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: a.test\r\nX-One: 1\r\n\r\n", "a.test X-One;"},
      {"GET / HTTP/1.1\r\nhost: a.test:81\r\n\r\n", "a.test:81 "},
      {"GET / HTTP/1.1\r\nx-two: 2\r\nHOST: b\r\naccept: */*\r\n\r\n", "b Accept;X-Two;"},
      {"GET http://c.test/p HTTP/1.1\r\nHost: other\r\n\r\n", "c.test "},
  };
  for (const auto& c : cases) {
    Client cl(srv.port);
    cl.Send(c.request);
    // The requests do not ask for a close, so the read stops at the blank line that ends the head.
    EXPECT_EQ(cl.ReadUntil("\r\n\r\n"),
              "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: Wed, 16 Dec 2026 04:00:00 GMT\r\n"
              "X-Seen: " +
                  c.seen + "\r\n\r\n")
        << c.request;
  }
}

TEST(HTTPServerTest, StreamedBodiesBothWays) {
  Running srv(With([](ResponseWriter& w, Request& r) {
    w.Headers().Set("Date", kFixedDate);
    std::string got;
    // Three bytes are fewer than either chunk sent below (5 and 6), so the handler has to collect
    // each chunk over several reads.
    char buf[3];
    for (;;) {
      auto n = r.body->Read(buf);
      ASSERT_TRUE(n.has_value()) << n.error().Message();
      // A read of zero bytes means the end of the body, not an error.
      if (*n == 0) break;
      got.append(buf, *n);
    }
    (void)w.Write("len=" + std::to_string(r.contentLength) + ";");
    // Flushing sends the head before the body's length is known, which forces a chunked answer.
    // The text before it becomes one chunk, "len=-1;" with 7 bytes, and the text after it another,
    // "hello world" with 11 bytes, written as hex b. The -1 is the request's length, unknown
    // because its body is chunked.
    ASSERT_TRUE(w.Flush().has_value());
    (void)w.Write(got);
  }));
  Client c(srv.port);
  c.Send(
      "POST /up HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
      "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n");
  EXPECT_EQ(c.ReadAll(),
            "HTTP/1.1 200 OK\r\nDate: Wed, 16 Dec 2026 04:00:00 GMT\r\nTransfer-Encoding: chunked\r\n"
            "Connection: close\r\n\r\n7\r\nlen=-1;\r\nb\r\nhello world\r\n0\r\n\r\n");
}

// A handler that completes its response and goes on: the client has the
// whole answer (its length, or the end of the chunked body) before the
// handler returns, and writes after it fail. The client may have the answer
// before its handler tries the late write, so the test waits for both tries.
TEST(HTTPServerTest, CompleteEndsTheResponseBeforeTheHandlerReturns) {
  // Declared before srv and so destroyed after it, as are the two counters: the handlers use all
  // three by reference.
  std::latch release(1);
  std::atomic<int> lateWrites{0};
  std::atomic<int> lateWritesFailed{0};
  Running srv(With([&](ResponseWriter& w, Request& r) {
    w.Headers().Set("Date", kFixedDate);
    (void)w.Write("done");
    // A flush ahead of Complete makes this answer chunked. Without it, Complete knows the whole
    // body and the answer carries Content-Length: 4.
    if (r.target == "/chunked") (void)w.Flush();
    EXPECT_TRUE(w.Complete().has_value());
    if (!w.Write("late").has_value()) ++lateWritesFailed;
    ++lateWrites;
    release.wait();
  }));
  Client c(srv.port);
  c.Send("GET /length HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(c.ReadUntil("done"),
            "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nDate: Wed, 16 Dec 2026 04:00:00 GMT\r\n\r\ndone");
  // The first connection's handler is still held at the latch, so the second request needs a
  // connection of its own.
  Client d(srv.port);
  d.Send("GET /chunked HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(d.ReadUntil("0\r\n\r\n"),
            "HTTP/1.1 200 OK\r\nDate: Wed, 16 Dec 2026 04:00:00 GMT\r\nTransfer-Encoding: chunked\r\n\r\n"
            "4\r\ndone\r\n0\r\n\r\n");
  // Waits for both late writes for at least ten seconds (10000 sleeps of 1 ms), so a handler that
  // gets stuck fails the checks below instead of hanging here.
  for (int i = 0; i < 10000 && lateWrites.load() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(lateWrites.load(), 2);
  EXPECT_EQ(lateWritesFailed.load(), 2);
  release.count_down();
}

TEST(HTTPServerTest, UnreadBodyIsDiscardedAndExpectContinue) {
  Running srv(With([](ResponseWriter& w, Request& r) {
    if (r.target == "/read") {
      auto all = ReadAll(*r.body, 1 << 20);
      ASSERT_TRUE(all.has_value());
      (void)w.Write(*all);
      return;
    }
    (void)w.Write("ignored");
  }));
  Client c(srv.port);
  // The handler for /skip leaves "abcd" unread. The server has to drop those four bytes, or they
  // would be taken as the start of the next request line.
  c.Send(
      "POST /skip HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\n\r\nabcd"
      "POST /read HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nConnection: close\r\n\r\nxyz");
  std::string both = c.ReadAll();
  EXPECT_NE(both.find("\r\n\r\nignored"), std::string::npos) << both;
  EXPECT_NE(both.find("\r\n\r\nxyz"), std::string::npos) << both;

  Client e(srv.port);
  // Only the head is sent at first. The interim 100 answer must arrive before the client sends the
  // two body bytes.
  e.Send("POST /read HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\nExpect: 100-continue\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(e.ReadUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  e.Send("ok");
  std::string rest = e.ReadAll();
  // Searching backwards from position 0 can match only there, so this checks how the text starts.
  EXPECT_EQ(rest.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << rest;
  EXPECT_NE(rest.find("\r\n\r\nok"), std::string::npos);
}

TEST(HTTPServerTest, BadRequests) {
  ServerOptions o = With([](ResponseWriter& w, Request&) { (void)w.Write("x"); });
  // The X-Big value alone has 400 bytes, well over this limit, while the heads of the other cases
  // stay below it and fail for their own reasons.
  o.maxHeaderBytes = 256;
  Running srv(std::move(o));
  struct Case {
    std::string request;
    std::string statusLine;
  };
  // A missing Host is refused for HTTP/1.1, though the HTTP/1.0 request in the first test does
  // without one. A transfer coding other than chunked gives 501, and a length together with
  // chunked gives 400.
  const std::vector<Case> cases = {
      {"GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(400, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {"GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"G@T / HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"GET / HTTP/9.9\r\nHost: h\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"GET / HTTP/1.1\r\nHost: h\r\nBad Header: x\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\nGET /smuggled HTTP/1.1\r\n\r\n",
       "HTTP/1.1 501 Not Implemented\r\n"},
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n"},
  };
  for (const auto& c : cases) {
    Client cl(srv.port);
    cl.Send(c.request);
    std::string resp = cl.ReadAll();
    EXPECT_EQ(resp.substr(0, c.statusLine.size()), c.statusLine) << c.request;
  }
}

TEST(HTTPServerTest, HeadersThatCouldSplitTheResponseAreDropped) {
  Running srv(With([](ResponseWriter& w, Request&) {
    w.Headers().Set("Date", kFixedDate);
    w.Headers().Set("X-Good", "fine");
    w.Headers().Set("X-Bad", "a\r\nSet-Cookie: evil=1");
    // The explicit length 3 keeps the zero byte and the "b" after it. Built from the bare literal,
    // the string would end at "a" and be an ordinary value.
    w.Headers().Set("X-Nul", std::string("a\0b", 3));
    w.Headers().Set("Bad Name", "v");
  }));
  Client c(srv.port);
  c.Send("GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  // The three bad fields vanish one by one: the answer is still a 200 and keeps X-Good.
  EXPECT_EQ(c.ReadAll(),
            "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: Wed, 16 Dec 2026 04:00:00 GMT\r\nX-Good: fine\r\n"
            "Connection: close\r\n\r\n");
}

TEST(HTTPServerTest, ReadTimeoutDropsASlowClient) {
  ServerOptions o = With([](ResponseWriter& w, Request&) { (void)w.Write("x"); });
  // The time runs out in the middle of the head, and the client is expected to see the connection
  // end with no error response before it.
  o.readTimeout = 50ms;
  Running srv(std::move(o));
  Client c(srv.port);
  c.Send("GET / HTTP/1.1\r\nHost:");  // never finished
  EXPECT_EQ(c.ReadAll(), "");         // closed by the server
}

TEST(HTTPServerTest, ShutdownClosesIdleAndWaitsForActive) {
  std::latch entered(1);
  std::latch release(1);
  Running srv(With([&](ResponseWriter& w, Request& r) {
    if (r.target == "/slow") {
      entered.count_down();
      release.wait();
    }
    (void)w.Write("done");
  }));
  Client idle(srv.port);
  idle.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  // Reading the first answer to its end leaves this connection open between requests, which is the
  // idle state the shutdown is to close.
  std::string first = idle.ReadUntil("done");
  ASSERT_NE(first.find("done"), std::string::npos);

  Client active(srv.port);
  active.Send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n");
  // Without this wait the shutdown could start before the slow handler does, and the connection
  // would not yet count as active.
  entered.wait();
  // The shutdown closes the idle connection while the active one still
  // runs; only then does the active one finish.
  std::jthread releaser([&] {
    // This read ends only when the server closes the idle connection. The slow handler is released
    // after it, so a shutdown that waited for active connections before closing idle ones would
    // run into its five seconds and fail the test.
    EXPECT_EQ(idle.ReadAll(), "");
    release.count_down();
  });
  ASSERT_TRUE(srv.server->Shutdown(5s).has_value());
  std::string resp = active.ReadAll();
  EXPECT_NE(resp.find("Connection: close\r\n"), std::string::npos) << resp;
  EXPECT_NE(resp.find("\r\n\r\ndone"), std::string::npos) << resp;
  // The server's thread must have ended before its result is read here.
  srv.thread.join();
  ASSERT_FALSE(srv.result.has_value());
  EXPECT_TRUE(IsServerClosed(srv.result.error()));
  // Joining a thread that was already joined throws, so srv is given a fresh one that can be
  // joined again.
  srv.thread = std::jthread([] {});
  // A server that was shut down serves no more.
  auto l = Listen("127.0.0.1:0", true);
  auto again = srv.server->Serve(std::move(*l));
  EXPECT_TRUE(!again.has_value() && IsServerClosed(again.error()));
}

TEST(HTTPServerTest, ShutdownTimeoutForcesClose) {
  std::latch entered(1);
  std::latch release(1);
  Running srv(With([&](ResponseWriter& w, Request&) {
    entered.count_down();
    release.wait();
    auto n = w.Write(std::string(10000, 'x'));
    EXPECT_FALSE(n.has_value());  // the connection is gone
  }));
  Client c(srv.port);
  c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  entered.wait();
  // The handler is held at the latch, so a graceful end is impossible and the 20 ms must run out.
  auto st = srv.server->Shutdown(20ms);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "http: graceful shutdown timed out");
  EXPECT_TRUE(st.error().IsTimeout());
  // The client sees the end while the handler is still held, so the forced close does not wait for
  // handlers. Only after this is the handler let go, to find its write refused.
  EXPECT_EQ(c.ReadAll(), "");
  release.count_down();
}

TEST(HTTPServerTest, ListenErrors) {
  // Starting at -1 makes the 0 expected below telling: Listen itself must set it when the address
  // is refused before any system call fails.
  int err = -1;
  auto noPort = Listen("127.0.0.1", true, &err);
  ASSERT_FALSE(noPort.has_value());
  EXPECT_EQ(noPort.error().Message(), "listen tcp 127.0.0.1: address 127.0.0.1: missing port in address");
  EXPECT_EQ(err, 0);

  // Port 0 has the system pick a free port, which Addr then reports. This listener stays open to
  // the end of the test, so the second bind to the same address has to fail.
  auto first = Listen("127.0.0.1:0", false);
  ASSERT_TRUE(first.has_value());
  auto inUse = ListenReuseThenPlain(first->Addr(), &err);
  ASSERT_FALSE(inUse.has_value());
  EXPECT_EQ(err, EADDRINUSE);
  EXPECT_EQ(inUse.error().Message(), "listen tcp " + first->Addr() + ": bind: address already in use");
  EXPECT_EQ(StatusText(500), "Internal Server Error");
  EXPECT_EQ(StatusText(431), "Request Header Fields Too Large");
  EXPECT_EQ(StatusText(799), "");
}

// Adds what one connection reads and writes to counters owned by the test. It holds bare pointers,
// so the counters must outlive each connection that reports to them.
class CountingObserver : public ConnObserver {
 public:
  CountingObserver(std::atomic<int64_t>* r, std::atomic<int64_t>* w, std::atomic<int>* closed)
      : r_(r), w_(w), closed_(closed) {}
  void OnRead(size_t n, bool) override { *r_ += static_cast<int64_t>(n); }
  void OnWrite(size_t n, bool) override { *w_ += static_cast<int64_t>(n); }
  // The count is raised before the notify, so a test blocked in wait(0) wakes to a changed value.
  void OnClose() override {
    (*closed_)++;
    closed_->notify_all();
  }

 private:
  std::atomic<int64_t>* r_;
  std::atomic<int64_t>* w_;
  std::atomic<int>* closed_;
};

TEST(HTTPServerTest, ConnectionObserverCountsWireBytes) {
  std::atomic<int64_t> readBytes{0}, writeBytes{0};
  std::atomic<int> opened{0}, closed{0};
  ServerOptions o = With([](ResponseWriter& w, Request&) { (void)w.Write("abc"); });
  // Called by the server for a new connection, which is then given an observer of its own; all of
  // them share the same three counters.
  o.onConnection = [&]() -> std::unique_ptr<ConnObserver> {
    opened++;
    return std::make_unique<CountingObserver>(&readBytes, &writeBytes, &closed);
  };
  Running srv(std::move(o));
  const std::string req = "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
  Client c(srv.port);
  c.Send(req);
  std::string resp = c.ReadAll();
  // The client can see the end of the stream before OnClose has run, so the counters are checked
  // only once closed is no longer 0.
  closed.wait(0);
  EXPECT_EQ(opened.load(), 1);
  EXPECT_EQ(closed.load(), 1);
  // Both totals cover whole messages, heads included, not the bodies alone.
  EXPECT_EQ(readBytes.load(), static_cast<int64_t>(req.size()));
  EXPECT_EQ(writeBytes.load(), static_cast<int64_t>(resp.size()));
}

// --- TLS ---

std::shared_ptr<SSL_CTX> SelfSignedContext() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // The certificate is valid from a minute ago to an hour ahead, counted from the current time, so
  // it does not go stale as a stored one would.
  X509_gmtime_adj(X509_getm_notBefore(cert), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  // Using the subject as issuer makes the certificate self-signed. Signing comes last because the
  // signature covers every field set above.
  X509_set_issuer_name(cert, name);
  X509_sign(cert, key, EVP_sha256());
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate(ctx, cert);
  SSL_CTX_use_PrivateKey(ctx, key);
  // The context took its own references to the certificate and the key, so the local ones are
  // released here.
  X509_free(cert);
  EVP_PKEY_free(key);
  return std::shared_ptr<SSL_CTX>(ctx, SSL_CTX_free);
}

TEST(HTTPServerTest, ServesTLS) {
  ServerOptions o = With([](ResponseWriter& w, Request& r) {
    ASSERT_TRUE(r.tls.has_value());
    (void)w.Write("tls " + std::to_string(r.tls->version) + " " + r.tls->serverName + " " +
                  std::to_string(r.tls->cipherSuite != 0));
  });
  o.tls = SelfSignedContext();
  Running srv(std::move(o));
  Client c(srv.port);
  // A fresh client context does not verify the server's certificate by default, so the self-signed
  // one passes the handshake.
  SSL_CTX* cctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(cctx);
  SSL_set_fd(ssl, c.Fd());
  // This name travels in the handshake and is expected back from the handler as r.tls->serverName.
  SSL_set_tlsext_host_name(ssl, "localhost");
  ASSERT_EQ(SSL_connect(ssl), 1);
  std::string req = "GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  ASSERT_GT(SSL_write(ssl, req.data(), static_cast<int>(req.size())), 0);
  std::string resp;
  char buf[4096];
  for (;;) {
    int n = SSL_read(ssl, buf, sizeof buf);
    if (n <= 0) break;
    resp.append(buf, static_cast<size_t>(n));
  }
  // SSL_set_fd leaves the socket open when the session is freed, so the descriptor still belongs
  // to the Client.
  SSL_free(ssl);
  SSL_CTX_free(cctx);
  EXPECT_EQ(resp.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << resp;
  // 772 is 0x0304, the protocol number of TLS 1.3, and the final 1 says that a cipher suite was
  // recorded.
  EXPECT_NE(resp.find("\r\n\r\ntls 772 localhost 1"), std::string::npos) << resp;
}

TEST(HTTPServerTest, PlainClientOnTLSListenerIsDropped) {
  std::atomic<int> logged{0};
  ServerOptions o = With([](ResponseWriter& w, Request&) { (void)w.Write("x"); });
  o.tls = SelfSignedContext();
  o.errorLog = [&](std::string_view m) {
    // Only a message that starts with this text counts. The client's port follows the colon and
    // changes with each run.
    if (m.find("http: TLS handshake error from 127.0.0.1:") == 0) {
      logged++;
      logged.notify_all();
    }
  };
  Running srv(std::move(o));
  Client c(srv.port);
  c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  std::string resp = c.ReadAll();
  // The server may still send bytes, such as a TLS alert, so the check rules out a served answer
  // and not all output.
  EXPECT_EQ(resp.find("HTTP/1.1 200"), std::string::npos);
  // The log line can come after the client has seen the close, so the test waits for it.
  logged.wait(0);
  EXPECT_EQ(logged.load(), 1);
}

}  // namespace
}  // namespace vorsel::http

namespace vorsel::http {
namespace {

// Many clients at once while the server shuts down under them.
TEST(HTTPServerConcurrency, ClientsDuringShutdown) {
  std::atomic<int> served{0};
  Running srv(With([&](ResponseWriter& w, Request& r) {
    auto body = ReadAll(*r.body, 1 << 16);
    served++;
    (void)w.Write(body ? *body : std::string("?"));
  }));
  std::atomic<bool> stop{false};
  std::vector<std::jthread> clients;
  for (int i = 0; i < 8; i++) {
    clients.emplace_back([&, i] {
      while (!stop.load()) {
        Client c(srv.port);
        // Once the server stops accepting, connecting fails and the client thread ends by itself.
        if (!c.Connected()) return;
        std::string reqs;
        for (int k = 0; k < 5; k++) {
          // Only the fifth request of a batch (k == 4) asks for a close, which is what ends the
          // ReadAll below.
          reqs += "POST /" + std::to_string(i) + " HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n" +
                  (k == 4 ? "Connection: close\r\n" : "") + "\r\nabc";
        }
        c.Send(reqs);
        // The result is ignored because a shutdown may end the connection with some of the five
        // requests unanswered.
        c.ReadAll();
      }
    });
  }
  while (served.load() < 200) std::this_thread::sleep_for(1ms);
  // At least 200 requests have been served by now and the clients are still sending, so the
  // shutdown meets connections in every stage.
  auto st = srv.server->Shutdown(5s);
  EXPECT_TRUE(st.has_value());
  // The flag must be set before the clear: destroying each jthread joins it, and the loops watch
  // this flag, not the thread's own stop token.
  stop = true;
  clients.clear();
  srv.thread.join();
  EXPECT_TRUE(!srv.result.has_value() && IsServerClosed(srv.result.error()));
  srv.thread = std::jthread([] {});
  EXPECT_EQ(srv.server->OpenConnections(), 0u);
}

}  // namespace
}  // namespace vorsel::http
