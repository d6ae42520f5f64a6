// The server's request parser read from bytes: a request split anywhere reads
// as it does whole; the connection's checks refuse what they refuse on a socket.
#include "http/request_parse.h"

#include <gtest/gtest.h>

#include <boost/beast/http/field.hpp>
#include <string>
#include <vector>

namespace vorsel::http {
namespace {

TEST(ParseRequestBytes, SplitAnywhereReadsTheSame) {
  const std::string inputs[] = {
      "POST /a?b=1 HTTP/1.1\r\nHost: shop.example\r\nContent-Length: 5\r\nx-two: 1\r\nX-Two: 2\r\n\r\nhello",
      "PUT /up HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\n\r\n",
      "GET / HTTP/1.0\r\n\r\n",
      // An empty chunked body, one byte at a time, once ended the process in the parser library.
      "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n0;x=1\r\nT: v\r\n\r\n",
      // Quoted extension values, with a quote and a separator inside.
      "PUT /up HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: "
      "chunked\r\n\r\n5;a=\"x;\\\"y\";b\r\nhello\r\n0;c=\"z\"\r\n\r\n",
  };
  const std::string bodies[] = {"hello", "hello world", "", "", "", "hello"};
  for (size_t k = 0; k < std::size(inputs); ++k) {
    const std::string& in = inputs[k];
    ParsedRequest whole = ParseRequestBytes(in, SIZE_MAX);
    ASSERT_TRUE(whole.complete) << in << whole.error;
    EXPECT_EQ(whole.body, bodies[k]);
    EXPECT_EQ(whole.consumed, in.size());
    for (size_t chunk = 1; chunk <= in.size(); ++chunk) {
      ParsedRequest split = ParseRequestBytes(in, chunk);
      ASSERT_TRUE(split.complete) << chunk;
      EXPECT_EQ(split.method, whole.method);
      EXPECT_EQ(split.target, whole.target);
      EXPECT_EQ(split.version, whole.version);
      EXPECT_EQ(split.header.All(), whole.header.All());
      EXPECT_EQ(split.body, whole.body) << chunk;
    }
  }
  ParsedRequest first = ParseRequestBytes(inputs[0], 3);
  EXPECT_EQ(first.method, "POST");
  EXPECT_EQ(first.target, "/a?b=1");
  EXPECT_EQ(first.version, 11);
  EXPECT_EQ(first.header.Values("X-Two"), (std::vector<std::string>{"1", "2"}));
}

TEST(ParseRequestBytes, RefusalsAndShortInput) {
  struct Case {
    std::string in;
    bool headerDone;
    bool failed;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", false, true},
      {"GET / HTTP/1.1\r\nTransfer-Encoding: chunked, chunked\r\n\r\n", false, true},
      {"GET / HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n", false, true},
      {"GET / HTTP/1.1\r\nA: 1\r\nB: 2\r\nC: 3\r\n\r\n", false, true},  // more fields than the limit
      {"POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nshort", true, false},
      {"GET / HTTP/1.1\r\nHost: h\r\n", false, false},
      {"HTTP/1.1 200 OK\r\n\r\n", false, true},
      {std::string("GET /\0 HTTP/1.1\r\n\r\n", 20), false, true},
  };
  for (const auto& c : cases) {
    ParsedRequest r = ParseRequestBytes(c.in, 4, ParseLimits{.maxFields = 2});
    EXPECT_EQ(r.headerDone, c.headerDone) << c.in;
    EXPECT_EQ(!r.error.empty(), c.failed) << c.in << ": " << r.error;
    EXPECT_FALSE(r.complete) << c.in;
  }
}

// A chunk line whose extension leaves a quoted string open at the line's end
// is refused at once, whole or in pieces of any size (the parser library reads
// such a string on past the line, and used to wait for more input instead,
// charging the chunk's size to the body limit again on each try).
TEST(ParseRequestBytes, ChunkLineEndingInsideAQuoteIsRefused) {
  const std::string head = "PUT /up HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string bodies[] = {
      "5;a=\"x\r\nhello\r\n0\r\n\r\n",                         // the first chunk
      "5\r\nhello\r\n6 ; a = \"x\\\"\r\n world\r\n0\r\n\r\n",  // a later one, its closing quote escaped
      "5\r\nhello\r\n0;a=\"x\\\r\n\r\n",                       // the last one, the escape taking the line's end
  };
  for (const std::string& body : bodies) {
    const std::string in = head + body;
    for (size_t chunk = 1; chunk <= in.size() + 1; ++chunk) {
      ParsedRequest r =
          ParseRequestBytes(in, chunk == in.size() + 1 ? SIZE_MAX : chunk, ParseLimits{.maxBodyBytes = 64});
      EXPECT_EQ(r.error, "bad chunk extension") << body << " in pieces of " << chunk;
    }
  }
}

// The fields the parser takes are marked as checked, so writers put them on
// the wire as they are: whatever bytes a request's fields hold, every name
// it accepts is a token and every value free of CR, LF and NUL, and a field
// that would break that refuses the request.
TEST(ParseRequestBytes, AcceptedFieldsPassTheWritersChecks) {
  struct Case {
    std::string fields;
    bool accepted;
  };
  const std::string high = [] {
    std::string t;
    for (int c = 0x80; c <= 0xff; c++) t += static_cast<char>(c);
    return t;
  }();
  const Case cases[] = {
      {"X-Obs: a" + high + "b\r\n", true},
      {"X-Tab: a\tb \t \r\n", true},
      {"X-Fold: first\r\n  second\r\n\tthird\r\n", true},
      {"x-!#$%&'*+-.^_`|~: marks\r\n", true},
      {"Cookie: a=1; b=2\r\nUser-Agent: ua/1.0 (x)\r\n", true},
      {std::string("X-Nul: a\0b\r\n", 12), false},
      {"X-Cr: a\rb\r\n", false},
      {"X-Lf: a\nb\r\n", false},
      {"X-Del: a\177b\r\n", false},
      {"X-Ctl: a\001b\r\n", false},
      {"Bad Name: v\r\n", false},
      {"Bad\x80Name: v\r\n", false},
      {": no name\r\n", false},
  };
  for (const Case& c : cases) {
    const std::string in = "GET / HTTP/1.1\r\nHost: h\r\n" + c.fields + "\r\n";
    ParsedRequest r = ParseRequestBytes(in, SIZE_MAX);
    EXPECT_EQ(r.complete, c.accepted) << c.fields << ": " << r.error;
    if (!r.complete) continue;
    EXPECT_TRUE(r.header.AllValid()) << c.fields;
    EXPECT_GE(r.header.All().size(), 2u);
    for (const auto& [name, values] : r.header.All()) {
      EXPECT_TRUE(ValidHeaderName(name)) << name;
      for (const auto& v : values) EXPECT_TRUE(ValidHeaderValue(v)) << name << ": " << v;
    }
  }
  // A folded value is joined with single spaces.
  ParsedRequest folded = ParseRequestBytes("GET / HTTP/1.1\r\nX-Fold: first\r\n  second\r\n\r\n", SIZE_MAX);
  EXPECT_EQ(folded.header.Get("X-Fold"), "first second");
}

// Every field name the parser knows, sent in lower case, upper case and a
// mixed case, is filed under its canonical form, one name for the three, as
// the names it does not know are.
TEST(ParseRequestBytes, KnownFieldNamesInAnyCaseAreCanonical) {
  namespace bhttp = boost::beast::http;
  std::string head = "GET / HTTP/1.1\r\nHost: h\r\n";
  std::vector<std::string> want;
  auto send = [&](const std::string& name) {
    std::string lower = name, upper = name, mixed = name;
    for (size_t i = 0; i < name.size(); i++) {
      const char c = name[i];
      lower[i] = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
      upper[i] = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
      mixed[i] = i % 2 ? lower[i] : upper[i];
    }
    for (const auto& n : {lower, upper, mixed}) head += n + ": v\r\n";
    want.push_back(CanonicalHeaderKey(lower));
  };
  for (int i = 1; i <= static_cast<int>(bhttp::field::xref); i++) {
    const auto f = static_cast<bhttp::field>(i);
    if (f == bhttp::field::host || f == bhttp::field::content_length || f == bhttp::field::transfer_encoding) continue;
    const auto s = bhttp::to_string(f);
    send(std::string(s.data(), s.size()));
  }
  send("X-Not-Known-Here");
  send("x_under.dot");
  head += "\r\n";
  ParsedRequest p = ParseRequestBytes(head, SIZE_MAX, ParseLimits{.maxFields = 2000});
  ASSERT_TRUE(p.complete) << p.error;
  EXPECT_EQ(p.header.All().size(), want.size() + 1);  // and Host
  EXPECT_EQ(p.header.Values("Host"), (std::vector<std::string>{"h"}));
  for (const auto& name : want) {
    EXPECT_EQ(p.header.Values(name), (std::vector<std::string>{"v", "v", "v"})) << name;
  }
  EXPECT_EQ(p.header.Values("Www-Authenticate").size(), 3u);
  EXPECT_EQ(p.header.Values("Content-Md5").size(), 3u);
}

// A head that lies whole in the first input and keeps to the plain form is
// read by the quick scan; everything else by the parser byte by byte. Read
// whole and a byte at a time (where the scan never sees a whole head), each
// case gives the same request, refusal and connection fate, and the scan
// takes exactly the heads it should.
TEST(ParseRequestBytes, PlainHeadsReadAsByteByByte) {
  const std::string browser =
      "GET /search?q=running+shoes&page=2 HTTP/1.1\r\nHost: shop.example\r\n"
      "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0\r\n"
      "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n"
      "Accept-Language: en-US,en;q=0.5\r\nAccept-Encoding: gzip, deflate, br\r\n"
      "Cookie: session=4f6c2b9a1e7d4c3b8a2f; cart=3-items; prefs=lang%3Den%7Ccur%3DUSD\r\n"
      "Connection: keep-alive\r\n\r\n";
  struct Case {
    std::string in;
    bool plain;
    ParseLimits limits = {};
  };
  const Case cases[] = {
      {browser, true},
      {"GET / HTTP/1.0\r\n\r\n", true},
      {"GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", true},
      {"GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", true},
      {"GET / HTTP/1.1\r\nHost: h\r\nconnection:keep-alive ,\tUpgrade\r\nUpgrade: h2c\r\n\r\n", true},
      {"GET / HTTP/1.1\r\nHost: h\r\nProxy-Connection: close\r\n\r\n", true},
      {"POST /f HTTP/1.1\r\nHost: h\r\ncontent-length:5\r\n\r\nhello", true},
      {"POST /f HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n", true},
      {"POST /f HTTP/1.1\r\nHost: h\r\nContent-Length: 11\r\n\r\nhello", true},  // the body still to come
      {"POST /f HTTP/1.1\r\nHost: h\r\nContent-Length: 9\r\n\r\n123456789", true, {.maxBodyBytes = 8}},
      // Blanks and tabs around and inside values, empty values, bytes above 0x7f in the target and values,
      // names in any case.
      {"GET /\xc3\xa9?a=\xff HTTP/1.1\r\nhOsT:h\r\nX-A:\t a\tb  \t\r\nX-Empty:\r\nX-Blank:   \r\n"
       "x-high: \x80\xfe\r\nACCEPT-language: en\r\nx-a: again\r\n\r\n",
       true},
      {"GET /a HTTP/1.1\r\nHost: h\r\n\r\nGET /b HTTP/1.1\r\nHost: h\r\n\r\n", true},  // the next one waits
      {"GET / HTTP/1.1\r\nHost: h\r\nA: 1\r\n\r\n", true, {.maxFields = 2}},
      {"GET / HTTP/1.1\r\nHost: h\r\n\r\n", true, {.maxHeaderBytes = 28}},
      // Left to the parser: at the header limit, past the field limit, a field it must judge, a folded or
      // broken line, a version it refuses.
      {"GET / HTTP/1.1\r\nHost: h\r\n\r\n", false, {.maxHeaderBytes = 27}},
      {"GET / HTTP/1.1\r\nHost: h\r\nA: 1\r\nB: 2\r\n\r\n", false, {.maxFields = 2}},
      {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", false},
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\nabc", false},
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3, 3\r\n\r\nabc", false},
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nabc", false},
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: +3\r\n\r\nabc", false},
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 99999999999999999999\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nHost: h\r\nConnection: close,,\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nHost: h\r\nConnection: \"close\"\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nHost: h\r\nX-Fold: a\r\n b\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nHost: h\r\nX-Fold: a\r\n\tb\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nHost: h\r\nX-Cr: a\rb\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nHost: h\r\nX-Lf: a\nb\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nHost: h\r\nX-Del: a\x7f\r\n\r\n", false},
      {std::string("GET / HTTP/1.1\r\nHost: h\r\nX-Nul: a\0b\r\n\r\n", 39), false},
      {"GET / HTTP/1.1\r\nHost: h\r\nBad Name: v\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nHost: h\r\nName : v\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nHost: h\r\n: v\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nHost: h\nX: 1\r\n\r\n", false},
      {"GET / HTTP/1.2\r\nHost: h\r\n\r\n", false},
      {"GET / HTTP/2.0\r\nHost: h\r\n\r\n", false},
      {"GET / HTTP/1.1 \r\nHost: h\r\n\r\n", false},
      {"GET  / HTTP/1.1\r\nHost: h\r\n\r\n", false},
      {"GET /a\x7f HTTP/1.1\r\nHost: h\r\n\r\n", false},
      {"G(T / HTTP/1.1\r\nHost: h\r\n\r\n", false},
      {"\r\nGET / HTTP/1.1\r\nHost: h\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nHost: h\r\nX: 1\r\n", false},  // not yet whole
  };
  for (const Case& c : cases) {
    ParsedRequest whole = ParseRequestBytes(c.in, SIZE_MAX, c.limits);
    ParsedRequest bytes = ParseRequestBytes(c.in, 1, c.limits);
    EXPECT_EQ(whole.plainHead, c.plain) << c.in;
    EXPECT_FALSE(bytes.plainHead) << c.in;
    if (!whole.headerDone && whole.error.empty()) {  // undecided: what was read of it so far may differ
      EXPECT_TRUE(!bytes.headerDone && bytes.error.empty()) << c.in;
      continue;
    }
    EXPECT_EQ(whole.error, bytes.error) << c.in;
    EXPECT_EQ(whole.headerDone, bytes.headerDone) << c.in;
    EXPECT_EQ(whole.complete, bytes.complete) << c.in;
    EXPECT_EQ(whole.keepAlive, bytes.keepAlive) << c.in;
    EXPECT_EQ(whole.method, bytes.method) << c.in;
    EXPECT_EQ(whole.target, bytes.target) << c.in;
    EXPECT_EQ(whole.version, bytes.version) << c.in;
    EXPECT_EQ(whole.header.All(), bytes.header.All()) << c.in;
    EXPECT_EQ(whole.body, bytes.body) << c.in;
    if (whole.complete) {
      EXPECT_EQ(whole.consumed, bytes.consumed) << c.in;
    }
  }
  // What the scan read, field by field.
  ParsedRequest p = ParseRequestBytes(cases[10].in, SIZE_MAX);
  ASSERT_TRUE(p.plainHead && p.complete) << p.error;
  EXPECT_EQ(p.target, "/\xc3\xa9?a=\xff");
  EXPECT_EQ(p.header.Values("X-A"), (std::vector<std::string>{"a\tb", "again"}));
  EXPECT_EQ(p.header.Values("X-Empty"), (std::vector<std::string>{""}));
  EXPECT_EQ(p.header.Values("X-Blank"), (std::vector<std::string>{""}));
  EXPECT_EQ(p.header.Get("X-High"), "\x80\xfe");
  EXPECT_EQ(p.header.Get("Accept-Language"), "en");
  EXPECT_EQ(p.header.Values("Host"), (std::vector<std::string>{"h"}));
  ParsedRequest two = ParseRequestBytes(cases[11].in, SIZE_MAX);
  EXPECT_EQ(two.consumed, cases[11].in.size() / 2);
  EXPECT_TRUE(two.keepAlive);
  EXPECT_FALSE(ParseRequestBytes(cases[3].in, SIZE_MAX).keepAlive);
  EXPECT_TRUE(ParseRequestBytes(cases[2].in, SIZE_MAX).keepAlive);
  EXPECT_FALSE(ParseRequestBytes(cases[1].in, SIZE_MAX).keepAlive);
  ParsedRequest over = ParseRequestBytes(cases[9].in, SIZE_MAX, cases[9].limits);
  EXPECT_FALSE(over.error.empty());
  EXPECT_FALSE(over.headerDone);
  ParsedRequest rest = ParseRequestBytes(cases[8].in, SIZE_MAX);
  EXPECT_TRUE(rest.headerDone && !rest.complete);
  EXPECT_EQ(rest.body, "hello");
}

}  // namespace
}  // namespace vorsel::http
