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
  };
  const std::string bodies[] = {"hello", "hello world", "", "", ""};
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

}  // namespace
}  // namespace vorsel::http
