/*
 * Checks how ParseURL splits an address into scheme, host, port, path and query, and which message
 * it gives for input it refuses. The parsed value keeps Host as written, and Hostname and Port are
 * taken from it on request. String puts the parts together again, which does not restore the input
 * in every case.
 */
#include "agent/url.h"

#include <gtest/gtest.h>

namespace vorsel::agent {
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
      {"http://[::1]:80/a%20b?x=1", "http", "[::1]:80", "::1", "80", "/a b", "x=1", "http://[::1]:80/a b?x=1"},
      {"http://:9000", "http", ":9000", "", "9000", "", "", "http://:9000"},
      {"http://", "http", "", "", "", "", "", "http://"},
      {"HTTP://u:p@h:1/", "http", "h:1", "h", "1", "/", "", "http://u:p@h:1/"},
      {"http://h:", "http", "h:", "h", "", "", "", "http://h:"},
  };
  // The scheme is lowered and the brackets of an IPv6 address stay in Host but not in Hostname.
  // User information is left out of Host, yet String prints it. Path is unescaped and printed that
  // way, so "/a%20b" comes back as "/a b".
  for (const auto& c : cases) {
    auto u = ParseURL(c.in);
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
  // Each message quotes the whole input with control characters escaped, then names the offending
  // part: the port with its colon, or the broken escape as far as it goes, such as "%4".
  for (const auto& c : cases) {
    auto u = ParseURL(c.in);
    ASSERT_FALSE(u.has_value()) << c.in;
    EXPECT_EQ(u.error().What(), c.err) << c.in;
  }
}

}  // namespace
}  // namespace vorsel::agent
