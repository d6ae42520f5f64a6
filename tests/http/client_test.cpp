/*
 * Exercises the HTTP client against small local servers whose answers are scripted by a function.
 * A test builds options and a request, calls Do, and then checks both sides: the result or error
 * kind the client returns, and the request heads, bodies and connection count the server recorded.
 * The server's record is what proves that something was not sent, not followed or not connected.
 * The helpers fix the time limit and the choice of proxy, so tests change only the option they are
 * about.
 */
#include "http/client.h"

#include "testutil/script_server.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace vorsel::http {
namespace {

using testutil::Reply;
using testutil::ScriptServer;

// A successful result with no value means that no proxy is used; an error here would fail the
// exchange instead.
ProxyFunc Direct() {
  return [](std::string_view) { return core::Result<std::optional<std::string>>(std::nullopt); };
}

// Leaves the method at its default, which goes out as GET.
ClientRequest Get(std::string url) {
  ClientRequest r;
  r.url = std::move(url);
  return r;
}

// The proxy choice is set explicitly, so proxy variables in the environment of the test run don't
// matter. Ten seconds is only a guard against a hang.
ClientOptions Opts() {
  ClientOptions o;
  o.timeout = std::chrono::seconds(10);
  o.proxy = Direct();
  return o;
}

TEST(Client, GetWithHeadersReturnsStatusHeadersBody) {
  ScriptServer srv([](int, const std::string&, const std::string&) {
    return Reply(304, "Not Modified", "etag: \"v2\"\r\nX-Two: a\r\nX-Two: b\r\n", "");
  });
  Client client(Opts());
  ClientRequest req;
  req.url = srv.Base() + "/rules/key?x=1";
  req.headers = {{"If-None-Match", "\"v1\""}, {"User-Agent", "Vorsel Agent 1.2.3"}};
  auto r = client.Do(req);
  ASSERT_TRUE(r.has_value()) << r.error().What();
  // A 304 is an ordinary answer and not an error. The server writes "etag" and the test asks for
  // "Etag", so lookup ignores case, and the repeated X-Two keeps both values in the order they
  // were sent.
  EXPECT_EQ(r->status, 304);
  EXPECT_EQ(r->headers.Get("Etag"), "\"v2\"");
  EXPECT_EQ(r->headers.Values("X-Two"), (std::vector<std::string>{"a", "b"}));
  auto head = srv.Heads().at(0);
  EXPECT_TRUE(head.starts_with("GET /rules/key?x=1 HTTP/1.1\r\n")) << head;
  EXPECT_NE(head.find("\r\nIf-None-Match: \"v1\"\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nUser-Agent: Vorsel Agent 1.2.3\r\n"), std::string::npos) << head;
  // Only the fields that were asked for may go out; the client adds no Accept of its own.
  EXPECT_EQ(head.find("Accept:"), std::string::npos) << head;
}

TEST(Client, PostSendsBodyWithoutExpectAndReusesTheConnection) {
  ScriptServer srv([](int i, const std::string&, const std::string&) {
    // The first request gets a 204 without a body and the second a 200 with one, so reuse is
    // tested right after an answer that has no body.
    return Reply(i == 0 ? 204 : 200, "OK", "", i == 0 ? "" : "done");
  });
  Client client(Opts());
  ClientRequest req;
  req.method = "POST";
  req.url = srv.Base() + "/0/push";
  req.headers = {{"Content-Type", "text/plain"}};
  // 2 << 20 is 2,097,152 bytes, the number expected in Content-Length below.
  req.body = std::string(2 << 20, 'x');  // large enough that the library would ask for 100-continue
  auto r = client.Do(req);
  ASSERT_TRUE(r.has_value()) << r.error().What();
  EXPECT_EQ(r->status, 204);
  req.body = "second";
  auto r2 = client.Do(req);
  ASSERT_TRUE(r2.has_value()) << r2.error().What();
  EXPECT_EQ(r2->body, "done");
  auto heads = srv.Heads();
  ASSERT_EQ(heads.size(), 2u);
  EXPECT_TRUE(heads[0].starts_with("POST /0/push HTTP/1.1\r\n"));
  EXPECT_EQ(heads[0].find("Expect"), std::string::npos) << heads[0];
  EXPECT_NE(heads[0].find("Content-Type: text/plain\r\n"), std::string::npos);
  EXPECT_NE(heads[0].find("Content-Length: 2097152\r\n"), std::string::npos);
  EXPECT_EQ(srv.Bodies()[0], std::string(2 << 20, 'x'));
  EXPECT_EQ(srv.Bodies()[1], "second");
  // Two requests over one accepted connection prove the reuse; a client that reconnected would
  // show 2.
  EXPECT_EQ(srv.Accepts(), 1);
}

// The body has the look of a form, yet no content type may be made up for it when the caller gave
// none.
TEST(Client, PostWithoutContentTypeSendsNone) {
  ScriptServer srv([](int, const std::string&, const std::string&) { return Reply(200, "OK", "", ""); });
  Client client(Opts());
  ClientRequest req = Get(srv.Base() + "/");
  req.method = "POST";
  req.body = "a=b";
  ASSERT_TRUE(client.Do(req).has_value());
  EXPECT_EQ(srv.Heads().at(0).find("Content-Type"), std::string::npos) << srv.Heads()[0];
}

TEST(Client, BodyCap) {
  ScriptServer srv(
      [](int, const std::string&, const std::string&) { return Reply(200, "OK", "", std::string(100, 'b')); });
  ClientOptions o = Opts();
  // The server sends 100 bytes, ten times this cap.
  o.maxBodyBytes = 10;
  Client client(o);
  auto r = client.Do(Get(srv.Base() + "/big"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ClientErrorKind::kBodyTooLarge);
  EXPECT_EQ(r.error().What(), "GET \"" + srv.Base() + "/big\": response body too large: more than 10 bytes");
  ClientRequest discard = Get(srv.Base() + "/big");
  // A discarded body does not count against the cap, so the same answer succeeds, with its status
  // and an empty body.
  discard.discardBody = true;
  auto d = client.Do(discard);
  ASSERT_TRUE(d.has_value()) << d.error().What();
  EXPECT_EQ(d->status, 200);
  EXPECT_EQ(d->body, "");
}

TEST(Client, Redirects) {
  ScriptServer srv([](int, const std::string& head, const std::string&) {
    if (head.starts_with("GET /to-http ")) return Reply(302, "Found", "Location: /elsewhere\r\n", "");
    if (head.starts_with("GET /to-ftp ")) return Reply(301, "Moved", "Location: ftp://127.0.0.1/x\r\n", "");
    return Reply(200, "OK", "", "end");
  });
  Client client(Opts());
  // Only https targets are followed: a plain-http one is refused, never fetched.
  auto r = client.Do(Get(srv.Base() + "/to-http"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ClientErrorKind::kRedirectRefused);
  EXPECT_EQ(r.error().What(), "GET \"" + srv.Base() + "/to-http\": redirect refused: to \"" + srv.Base() +
                                  "/elsewhere\": only https is followed");
  auto f = client.Do(Get(srv.Base() + "/to-ftp"));
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().kind, ClientErrorKind::kRedirectRefused);
  // Two heads, one for each first request: "/elsewhere" was not asked for.
  EXPECT_EQ(srv.Heads().size(), 2u);

  ClientOptions none = Opts();
  // With no redirects allowed, the redirect itself is the answer, and the caller can read its
  // status and Location. This differs from a refused target, which is an error.
  none.maxRedirects = 0;
  Client plain(none);
  auto p = plain.Do(Get(srv.Base() + "/to-http"));
  ASSERT_TRUE(p.has_value()) << p.error().What();
  EXPECT_EQ(p->status, 302);
  EXPECT_EQ(p->headers.Get("Location"), "/elsewhere");
}

TEST(Client, FailuresHaveDistinctKinds) {
  // A port that was just free: nothing listens there.
  int port;
  {
    // The server only lends its port number. It is destroyed at the end of this block, before the
    // client tries to connect.
    ScriptServer gone([](int, const std::string&, const std::string&) { return std::string(); });
    port = gone.Port();
  }
  Client client(Opts());
  auto refused = client.Do(Get("http://127.0.0.1:" + std::to_string(port) + "/"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, ClientErrorKind::kConnect) << refused.error().What();

  auto bad = client.Do(Get("ftp://127.0.0.1/"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, ClientErrorKind::kBadRequest);
  EXPECT_EQ(bad.error().What(), "GET \"ftp://127.0.0.1/\": unusable request: unsupported protocol scheme \"ftp\"");

  ClientRequest injected = Get("http://127.0.0.1/");
  // The line break in the value would start a second header field on the wire. The error kind is
  // that of an unusable request and not of a failed connect, so the value is checked before it can
  // be sent.
  injected.headers = {{"X-A", "v\r\nInjected: 1"}};
  auto hdr = client.Do(injected);
  ASSERT_FALSE(hdr.has_value());
  EXPECT_EQ(hdr.error().kind, ClientErrorKind::kBadRequest);

  ClientOptions o = Opts();
  // A failing choice must not fall back to a direct connection. Its message is carried to the end
  // of the client's error text.
  o.proxy = [](std::string_view) -> core::Result<std::optional<std::string>> { return core::Err("no way"); };
  Client noProxy(o);
  auto p = noProxy.Do(Get("http://127.0.0.1/"));
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().kind, ClientErrorKind::kProxy);
  EXPECT_EQ(p.error().What(), "GET \"http://127.0.0.1/\": proxy choice failed: no way");
}

TEST(Client, WholeExchangeTimeLimit) {
  ScriptServer srv([](int, const std::string&, const std::string&) { return std::string("hang"); });
  ClientOptions o = Opts();
  // Replaces the ten seconds of Opts, so the exchange with a server that gives no answer ends
  // quickly and as a timeout.
  o.timeout = std::chrono::milliseconds(200);
  Client client(o);
  auto r = client.Do(Get(srv.Base() + "/slow"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ClientErrorKind::kTimeout) << r.error().What();
}

// A cancel ends an exchange that waits on a silent server long before its
// time limit, and one that is begun after the cancel never connects.
TEST(Client, CancelEndsTheExchange) {
  ScriptServer srv([](int, const std::string&, const std::string&) { return std::string("hang"); });
  ClientOptions o = Opts();
  // Far longer than the test should take, so an ending within moments can only come from the
  // cancel and not from the time limit.
  o.timeout = std::chrono::minutes(10);
  Client client(o);
  core::StopSignal cancel;
  ClientRequest req = Get(srv.Base() + "/rules");
  req.cancel = &cancel;
  // Waits until the server has recorded the request before it closes the signal, so the cancel
  // falls in the middle of the exchange and not ahead of it.
  std::thread closer([&] {
    while (srv.Heads().empty()) std::this_thread::yield();
    cancel.Close();
  });
  auto r = client.Do(req);
  // Joined before the first assertion, because ASSERT returns from the test on failure and
  // destroying a thread that is still joinable ends the process.
  closer.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ClientErrorKind::kCancelled) << r.error().What();
  EXPECT_EQ(r.error().What(), "GET \"" + srv.Base() + "/rules\": cancelled");

  // The signal stays closed, so the same request fails at once. The count of heads is still 1,
  // which shows that nothing more reached the server.
  auto again = client.Do(req);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind, ClientErrorKind::kCancelled);
  EXPECT_EQ(srv.Heads().size(), 1u);
}

TEST(Client, ProxyIsOursNotTheLibrarys) {
  ScriptServer proxy([](int, const std::string&, const std::string&) { return Reply(200, "OK", "", "via"); });
  ClientOptions o = Opts();
  std::string proxyURL = proxy.Base();
  // The address is captured by value, so the function can be called at any time without depending
  // on a local variable.
  o.proxy = [proxyURL](std::string_view) { return core::Result<std::optional<std::string>>(proxyURL); };
  Client viaProxy(o);
  // The target's name is never resolved here: the proxy gets the absolute URL.
  auto r = viaProxy.Do(Get("http://metadata.invalid/latest/x"));
  ASSERT_TRUE(r.has_value()) << r.error().What();
  EXPECT_EQ(r->body, "via");
  EXPECT_TRUE(proxy.Heads().at(0).starts_with("GET http://metadata.invalid/latest/x HTTP/1.1\r\n"));

  // A proxy variable that our choice did not pick is not used behind our back.
  ScriptServer direct([](int, const std::string&, const std::string&) { return Reply(200, "OK", "", "direct"); });
  // The variable applies to the whole process. It is removed right after the exchange and before
  // the assertions, so a failure here can't leave it set for later tests.
  setenv("http_proxy", proxyURL.c_str(), 1);
  Client plain(Opts());
  auto d = plain.Do(Get(direct.Base() + "/"));
  unsetenv("http_proxy");
  ASSERT_TRUE(d.has_value()) << d.error().What();
  EXPECT_EQ(d->body, "direct");
  // Still the one request from the first half: the proxy named in the environment saw nothing of
  // the second exchange.
  EXPECT_EQ(proxy.Heads().size(), 1u);
}

}  // namespace
}  // namespace vorsel::http
