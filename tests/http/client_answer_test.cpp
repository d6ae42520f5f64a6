// What the client makes of answers that are not plain: bytes that are not
// HTTP (a failed exchange, not an unusable request), and a final answer whose
// body is not wanted (skipBody: the exchange ends with the header fields, even
// when the body never ends, and the next exchange gets a fresh connection).
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "http/client.h"
#include "testutil/script_server.h"

namespace vorsel::http {
namespace {

using testutil::kThenHang;
using testutil::Reply;
using testutil::ScriptServer;

constexpr auto kLimit = std::chrono::seconds(10);

ClientOptions AnswerOpts() {
  ClientOptions o;
  o.timeout = kLimit;
  o.proxy = [](std::string_view) { return core::Result<std::optional<std::string>>(std::nullopt); };
  return o;
}

ClientRequest Post(std::string url, bool skipBody) {
  ClientRequest r;
  r.method = "POST";
  r.url = std::move(url);
  r.body = "batch";
  r.skipBody = skipBody;
  return r;
}

TEST(ClientAnswer, BytesThatAreNotHTTPFailTheExchange) {
  ScriptServer srv([](int, const std::string&, const std::string&) {
    return std::string("\x00\x01 this is not http\r\n\r\nConnection: close", 40);
  });
  Client client(AnswerOpts());
  for (bool skip : {false, true}) {
    auto r = client.Do(Post(srv.Base() + "/0/push", skip));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, ClientErrorKind::kProtocol) << r.error().What();
    EXPECT_TRUE(r.error().What().starts_with("POST \"" + srv.Base() + "/0/push\": exchange failed: "))
        << r.error().What();
  }
  // A request that cannot be made at all is still told apart.
  auto bad = client.Do(Post("http://127.0.0.1:0x/0/push", true));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, ClientErrorKind::kBadRequest) << bad.error().What();
}

TEST(ClientAnswer, SkipBodyEndsWithTheHeaderFields) {
  ScriptServer srv([](int i, const std::string&, const std::string&) {
    switch (i) {
      case 0:  // a body announced long and never finished
        return "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\nfirst bytes" + std::string(kThenHang);
      case 1:  // a chunked body that never ends
        return "HTTP/1.1 500 Oops\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n" + std::string(kThenHang);
      case 2:  // an interim answer first; the final one decides
        return "HTTP/1.1 100 Continue\r\n\r\n" + Reply(204, "No Content", "X-A: 1\r\n", "");
      default:
        return Reply(200, "OK", "", "read");
    }
  });
  Client client(AnswerOpts());
  const auto start = std::chrono::steady_clock::now();
  auto a = client.Do(Post(srv.Base() + "/a", true));
  ASSERT_TRUE(a.has_value()) << a.error().What();
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->body, "");
  auto b = client.Do(Post(srv.Base() + "/b", true));
  ASSERT_TRUE(b.has_value()) << b.error().What();
  EXPECT_EQ(b->status, 500);
  auto c = client.Do(Post(srv.Base() + "/c", true));
  ASSERT_TRUE(c.has_value()) << c.error().What();
  EXPECT_EQ(c->status, 204);
  EXPECT_EQ(c->headers.Get("X-A"), "1");
  // Without skipBody the body is read as before.
  auto d = client.Do(Post(srv.Base() + "/d", false));
  ASSERT_TRUE(d.has_value()) << d.error().What();
  EXPECT_EQ(d->body, "read");
  // None of them waited for the time limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, kLimit / 2);
  // The connections of the two unfinished bodies were not used again.
  EXPECT_EQ(srv.Heads().size(), 4u);
  EXPECT_GE(srv.Accepts(), 3);
}

}  // namespace
}  // namespace vorsel::http
