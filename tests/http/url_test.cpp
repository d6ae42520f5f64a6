/*
 * Checks URL parsing three ways: how a URL splits into fields, what text is written back from
 * those fields, and the exact message for rejected input. Each test runs a list of inputs through
 * the parser, stops on an unexpected outcome before reading the result, and names the failing
 * input. The final test covers a separate splitter for request targets, which signals a target
 * that is not absolute by an empty result and gives no error text.
 */
#include "http/url.h"

#include <gtest/gtest.h>

namespace vorsel::http {
namespace {

TEST(ParseURL, Parts) {
  struct Case {
    const char* in;
    const char* scheme;
    const char* host;
    const char* hostname;
    const char* port;
    const char* path;
    const char* query;
    const char* out;
  } cases[] = {
      {"http://127.0.0.1:8080", "http", "127.0.0.1:8080", "127.0.0.1", "8080", "", "", "http://127.0.0.1:8080"},
      {"https://backend", "https", "backend", "backend", "", "", "", "https://backend"},
      {"http://[::1]:80/a%20b?x=1", "http", "[::1]:80", "::1", "80", "/a b", "x=1", "http://[::1]:80/a%20b?x=1"},
      {"http://h/a%3Fb", "http", "h", "h", "", "/a?b", "", "http://h/a%3Fb"},
      {"http://h/a%2Fb%41", "http", "h", "h", "", "/a/bA", "", "http://h/a%2Fb%41"},
      {"http://:9000", "http", ":9000", "", "9000", "", "", "http://:9000"},
      {"http://", "http", "", "", "", "", "", "http://"},
      {"HTTP://u:p@h:1/", "http", "h:1", "h", "1", "/", "", "http://u:p@h:1/"},
      {"http://h:", "http", "h:", "h", "", "", "", "http://h:"},
  };
  for (const auto& c : cases) {
    auto u = ParseURL(c.in);
    // The streamed u.error() is evaluated only when the assertion fails, so it is not read from a
    // result that holds a value. Stopping here also keeps the dereferences below away from an
    // error result.
    ASSERT_TRUE(u.has_value()) << c.in << ": " << u.error().What();
    EXPECT_EQ(u->Scheme, c.scheme) << c.in;
    EXPECT_EQ(u->Host, c.host) << c.in;
    EXPECT_EQ(u->Hostname(), c.hostname) << c.in;
    EXPECT_EQ(u->Port(), c.port) << c.in;
    EXPECT_EQ(u->Path, c.path) << c.in;
    EXPECT_EQ(u->RawQuery, c.query) << c.in;
    EXPECT_EQ(u->String(), c.out) << c.in;
  }
}

// Writing a parsed URL back and parsing it again gives the same URL: escapes
// that matter (a "?" or "#" in the path, an encoded "/") survive.
TEST(ParseURL, StringRoundTrips) {
  const char* cases[] = {
      "http://h/a%3Fb",       "http://h/a%23b?q=1#f", "http://h/a%2Fb",       "http://h/%25",
      "http://h/a b",         "http://h/caf\xc3\xa9", "http://h/x#a%23b%25",  "https://u:p@[::1]:8443/p;q=1?x#y",
      "http://h/a%2fb%5B%5d", "/rel/a%3Fb",           "http://h/!$&'()*+,;=", "http://h/%7e",
  };
  for (const char* in : cases) {
    auto u = ParseURL(in);
    ASSERT_TRUE(u.has_value()) << in << ": " << u.error().What();
    auto again = ParseURL(u->String());
    ASSERT_TRUE(again.has_value()) << in << " -> " << u->String() << ": " << again.error().What();
    // Two parsed values are compared, not two texts, so an input may be written back in another
    // spelling as long as it parses to an equal URL.
    EXPECT_EQ(*again, *u) << in << " -> " << u->String();
  }
  // A path set without a written form is escaped.
  ParsedURL set;
  set.Scheme = "http";
  set.Host = "h";
  // Written raw, "?" would start a query, "#" a fragment and "%" an escape, so these bytes and the
  // space must come out as %3F, %23, %25 and %20.
  set.Path = "/a?b#c%d e";
  EXPECT_EQ(set.String(), "http://h/a%3Fb%23c%25d%20e");
  // A written form that no longer spells the path is not used.
  set.RawPath = "/other";
  // This protects callers that assign Path and leave an old RawPath behind: the decoded Path wins.
  EXPECT_EQ(set.EscapedPath(), "/a%3Fb%23c%25d%20e");
}

// Whole messages are compared. The input is quoted inside them with control bytes escaped, so a CR
// LF in the URL shows as \r\n and cannot break the line the message is printed on.
TEST(ParseURL, Errors) {
  struct Case {
    const char* in;
    const char* err;
  } cases[] = {
      {"http://h:x", "parse \"http://h:x\": invalid port \":x\" after host"},
      {"http://[::1]x", "parse \"http://[::1]x\": invalid port \"x\" after host"},
      {"http://[::1", "parse \"http://[::1\": missing ']' in host"},
      {"http://a b", "parse \"http://a b\": invalid character \" \" in host name"},
      {"http://a{b", "parse \"http://a{b\": invalid character \"{\" in host name"},
      {"http://h\r\n:1", "parse \"http://h\\r\\n:1\": invalid control character in URL"},
      {"http://h/%zz", "parse \"http://h/%zz\": invalid URL escape \"%zz\""},
      {"http://h/%4", "parse \"http://h/%4\": invalid URL escape \"%4\""},
      {"http://a%2/", "parse \"http://a%2/\": invalid URL escape \"%2\""},
      {"://x", "parse \"://x\": missing protocol scheme"},
  };
  for (const auto& c : cases) {
    auto u = ParseURL(c.in);
    ASSERT_FALSE(u.has_value()) << c.in;
    EXPECT_EQ(u.error().What(), c.err) << c.in;
  }
}

TEST(SplitAbsoluteTarget, Forms) {
  struct {
    const char* in;
    bool absolute;
    const char* scheme;
    const char* host;
    const char* origin;
  } cases[] = {
      {"http://alice:pw@127.0.0.1:8080/abs?q", true, "http", "127.0.0.1:8080", "/abs?q"},
      {"https://[::1]:8443", true, "https", "[::1]:8443", "/"},
      {"http://h?x=1#f", true, "http", "h", "/?x=1"},
      {"http://a@b@h/p", true, "http", "h", "/p"},
      {"ws+x.y-z://h/", true, "ws+x.y-z", "h", "/"},
      {"http://", true, "http", "", "/"},
      {"/abs?q=http://h/", false, "", "", ""},
      {"*", false, "", "", ""},
      {"h:80", false, "", "", ""},
      {"1http://h/", false, "", "", ""},
      {"://h/", false, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto t = SplitAbsoluteTarget(c.in);
    ASSERT_EQ(t.has_value(), c.absolute);
    // Rows that are not absolute have no fields to compare; their empty strings only fill the
    // struct.
    if (!t) continue;
    EXPECT_EQ(t->scheme, c.scheme);
    EXPECT_EQ(t->host, c.host);
    EXPECT_EQ(t->origin, c.origin);
  }
}

}  // namespace
}  // namespace vorsel::http
