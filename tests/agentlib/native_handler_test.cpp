#include "agentlib/native_handler.h"

#include <gtest/gtest.h>

namespace vorsel::agentlib {
namespace {

TEST(NativeHandler, StripPort) {
  const std::pair<const char*, const char*> cases[] = {
      {"10.0.0.1:5555", "10.0.0.1"},
      {"[::1]:443", "::1"},
      {"10.0.0.1", "10.0.0.1"},
      {"host:80", "host"},
      {"::1", "::1"},
      {"[::1]", "[::1]"},
      {"[::1]:", "::1"},
      {":80", ""},
      {"a:b:80", "a:b:80"},
      {"", ""},
      {"[fe80::1%eth0]:8", "fe80::1%eth0"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(StripPort(in), want) << in;
}

TEST(NativeHandler, ValidContentType) {
  const std::pair<const char*, bool> cases[] = {
      {"application/x-www-form-urlencoded", true},
      {"application/x-www-form-urlencoded; charset=utf-8", true},
      {"application/json", true},
      {"APPLICATION/JSON", true},
      {"application/problem+json", true},
      {"text/javascript", true},
      {"text/xml", true},
      {"application/soap+xml", true},
      {"application/xml; charset=utf-8", false},
      {"multipart/form-data; boundary=x", false},
      {"text/plain", false},
      {"", false},
  };
  for (const auto& [ct, want] : cases) {
    http::Request r;
    if (*ct) r.header.Set("Content-Type", ct);
    EXPECT_EQ(ValidContentType(r), want) << ct;
  }
  http::Request none;
  EXPECT_FALSE(ValidContentType(none));
}

}  // namespace
}  // namespace vorsel::agentlib
