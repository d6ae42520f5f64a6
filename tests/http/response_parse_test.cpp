// The upstream client's response parser read from bytes: a head that is
// whole and plain is read by the quick scan, and reads as it does byte by
// byte, framing and connection reuse included.
#include "http/response_parse.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorsel::http {
namespace {

TEST(ParseResponseBytes, PlainHeadsReadAsByteByByte) {
  const std::string served =
      "HTTP/1.1 200 OK\r\nServer: nginx/1.22.1\r\nDate: Fri, 18 Dec 2026 05:00:00 GMT\r\n"
      "Content-Type: text/plain\r\nContent-Length: 5\r\nConnection: keep-alive\r\n"
      "Cache-Control: private, max-age=0\r\nSet-Cookie: a=1\r\nset-cookie: b=2\r\n\r\nhello";
  struct Case {
    std::string in;
    bool plain;
    bool head = false;
  };
  const Case cases[] = {
      {served, true},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", true},
      {"HTTP/1.1 200 OK\r\ntransfer-encoding: gzip ,chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", true},
      // An empty chunked body, one byte at a time, once ended the process in the parser library.
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", true},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0;x=1\r\nT: v\r\n\r\n", true},
      {"HTTP/1.0 200 OK\r\n\r\nto the end", true},
      {"HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\nab", true},
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nab", true},
      {"HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n", true},
      {"HTTP/1.1 304 Not Modified\r\nETag: \"x\"\r\n\r\n", true},
      {"HTTP/1.1 100 Continue\r\n\r\n", true},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", true, true},
      {"HTTP/1.1 200 \r\nContent-Length: 0\r\n\r\n", true},
      {"HTTP/1.1 404 Not\tFound \xc3\xa9\r\nX-A: \t1 \r\nContent-Length: 1\r\n\r\nz", true},
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n", true},
      {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabcHTTP/1.1 200 OK\r\n", true},  // the next one waits
      // A connection field among the trailers counts as one in the head.
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nProxy-Connection: close\r\n\r\n", true},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\nConnection: x, close\r\n\r\n", true},
      {"HTTP/1.0 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nConnection: keep-alive\r\n\r\n", true},
      {"HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX: y\r\n\r\n", true},
      // Left to the parser.
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n", false},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", false},
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nab", false},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked,\r\n\r\n0\r\n\r\n", false},
      {"HTTP/1.1 200 OK\r\nConnection: close;x\r\nContent-Length: 0\r\n\r\n", false},
      {"HTTP/1.1 200 OK\r\nX-Fold: a\r\n b\r\nContent-Length: 0\r\n\r\n", false},
      {"HTTP/1.1 200 O\001K\r\nContent-Length: 0\r\n\r\n", false},
      {"HTTP/1.1 200\r\nContent-Length: 0\r\n\r\n", false},
      {"HTTP/1.1 2x0 OK\r\nContent-Length: 0\r\n\r\n", false},
      {"HTTP/2.0 200 OK\r\nContent-Length: 0\r\n\r\n", false},
      {"HTTP/1.1  200 OK\r\nContent-Length: 0\r\n\r\n", false},
      {"HTTP/1.1 200 OK\r\nBad Name: 1\r\nContent-Length: 0\r\n\r\n", false},
      {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort", true},  // cut short by the end of the stream
  };
  for (const Case& c : cases) {
    ParsedResponse whole = ParseResponseBytes(c.in, SIZE_MAX, c.head);
    ParsedResponse bytes = ParseResponseBytes(c.in, 1, c.head);
    EXPECT_EQ(whole.plainHead, c.plain) << c.in;
    EXPECT_FALSE(bytes.plainHead) << c.in;
    EXPECT_EQ(whole.error, bytes.error) << c.in;
    EXPECT_EQ(whole.headerDone, bytes.headerDone) << c.in;
    EXPECT_EQ(whole.complete, bytes.complete) << c.in;
    EXPECT_EQ(whole.keepAlive, bytes.keepAlive) << c.in;
    EXPECT_EQ(whole.status, bytes.status) << c.in;
    EXPECT_EQ(whole.version, bytes.version) << c.in;
    EXPECT_EQ(whole.header.All(), bytes.header.All()) << c.in;
    EXPECT_EQ(whole.contentLength, bytes.contentLength) << c.in;
    EXPECT_EQ(whole.body, bytes.body) << c.in;
    EXPECT_EQ(whole.consumed, bytes.consumed) << c.in;
  }
  // What the scan read, and the framing it left to the parser.
  ParsedResponse r = ParseResponseBytes(served, SIZE_MAX);
  ASSERT_TRUE(r.plainHead && r.complete) << r.error;
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.contentLength, 5);
  EXPECT_TRUE(r.keepAlive);
  EXPECT_EQ(r.body, "hello");
  EXPECT_EQ(r.header.Values("Set-Cookie"), (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_EQ(r.header.Get("Cache-Control"), "private, max-age=0");
  EXPECT_EQ(ParseResponseBytes(cases[1].in, SIZE_MAX).body, "hello");
  EXPECT_EQ(ParseResponseBytes(cases[5].in, SIZE_MAX).body, "to the end");
  EXPECT_FALSE(ParseResponseBytes(cases[5].in, SIZE_MAX).keepAlive);
  EXPECT_TRUE(ParseResponseBytes(cases[6].in, SIZE_MAX).keepAlive);
  EXPECT_FALSE(ParseResponseBytes(cases[7].in, SIZE_MAX).keepAlive);
  EXPECT_EQ(ParseResponseBytes(cases[8].in, SIZE_MAX).body, "");
  ParsedResponse onHead = ParseResponseBytes(cases[11].in, SIZE_MAX, true);
  EXPECT_TRUE(onHead.complete && onHead.body.empty() && onHead.contentLength == 5);
  ParsedResponse odd = ParseResponseBytes(cases[13].in, SIZE_MAX);
  EXPECT_EQ(odd.status, 404);
  EXPECT_EQ(odd.header.Get("X-A"), "1");
  EXPECT_EQ(ParseResponseBytes(cases[15].in, SIZE_MAX).consumed, cases[15].in.size() - 17);
  ParsedResponse cut = ParseResponseBytes(cases[std::size(cases) - 1].in, SIZE_MAX);
  EXPECT_TRUE(cut.headerDone || !cut.error.empty());
  EXPECT_FALSE(cut.complete);
}

// An upstream's chunk line whose extension leaves a quoted string open at the
// line's end is refused at once, whole or in pieces (the parser library reads
// such a string on past the line and would wait for the upstream's next bytes).
// Quoted extensions that close on their line are read as any others.
TEST(ParseResponseBytes, ChunkLineEndingInsideAQuoteIsRefused) {
  const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string refused[] = {
      "5;a=\"x\r\nhello\r\n0\r\n\r\n",
      "5\r\nhello\r\n6;a=\"x\\\"\r\n world\r\n0\r\n\r\n",
      "5\r\nhello\r\n0;a=\"x\\\r\n\r\n",
  };
  for (const std::string& body : refused) {
    const std::string in = head + body;
    for (size_t chunk = 1; chunk <= in.size() + 1; ++chunk) {
      ParsedResponse r = ParseResponseBytes(in, chunk == in.size() + 1 ? SIZE_MAX : chunk);
      EXPECT_EQ(r.error, "bad chunk extension") << body << " in pieces of " << chunk;
    }
  }
  const std::string in = head + "5;a=\"x;\\\"y\";b\r\nhello\r\n0;c=\"z\"\r\n\r\n";
  for (size_t chunk = 1; chunk <= in.size() + 1; ++chunk) {
    ParsedResponse r = ParseResponseBytes(in, chunk == in.size() + 1 ? SIZE_MAX : chunk);
    EXPECT_TRUE(r.complete) << r.error << " in pieces of " << chunk;
    EXPECT_EQ(r.body, "hello") << chunk;
  }
}

}  // namespace
}  // namespace vorsel::http
