#include "http/client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vorsel::http {
namespace {

// A loopback HTTP/1.1 peer that records each request and answers it with the
// text a script gives for it (nothing at all for "hang": the connection stays
// silent until the server is destroyed).
class ScriptServer {
 public:
  using Script = std::function<std::string(int index, const std::string& head, const std::string& body)>;

  explicit ScriptServer(Script script) : script_(std::move(script)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(fd_, 16), 0);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~ScriptServer() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int Port() const { return port_; }
  int Accepts() const { return accepts_.load(); }
  std::vector<std::string> Heads() {
    std::lock_guard l(mu_);
    return heads_;
  }
  std::vector<std::string> Bodies() {
    std::lock_guard l(mu_);
    return bodies_;
  }

 private:
  bool WaitReadable(int fd) {
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 20) > 0) return true;
    }
    return false;
  }
  void Run() {
    std::vector<std::thread> conns;
    while (WaitReadable(fd_)) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      ++accepts_;
      conns.emplace_back([this, c] {
        Serve(c);
        close(c);
      });
    }
    for (auto& t : conns) t.join();
  }
  void Serve(int c) {
    std::string buf;
    for (;;) {
      size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        if (!WaitReadable(c)) return;
        char tmp[65536];
        ssize_t n = read(c, tmp, sizeof tmp);
        if (n <= 0) return;
        buf.append(tmp, n);
      }
      std::string head = buf.substr(0, end + 4);
      size_t want = 0;
      if (auto p = head.find("Content-Length: "); p != std::string::npos) want = std::stoul(head.substr(p + 16));
      while (buf.size() < end + 4 + want) {
        if (!WaitReadable(c)) return;
        char tmp[65536];
        ssize_t n = read(c, tmp, sizeof tmp);
        if (n <= 0) return;
        buf.append(tmp, n);
      }
      std::string body = buf.substr(end + 4, want);
      buf.erase(0, end + 4 + want);
      int index;
      {
        std::lock_guard l(mu_);
        index = static_cast<int>(heads_.size());
        heads_.push_back(head);
        bodies_.push_back(body);
      }
      std::string out = script_(index, head, body);
      if (out == "hang") {
        while (!stop_) usleep(1000);
        return;
      }
      if (write(c, out.data(), out.size()) < 0) return;
      if (out.find("Connection: close") != std::string::npos) return;
    }
  }

  Script script_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepts_{0};
  std::mutex mu_;
  std::vector<std::string> heads_, bodies_;
  std::thread thread_;
};

std::string Reply(int status, std::string_view reason, std::string_view headers, std::string_view body) {
  std::string r = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
  r += headers;
  r += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  r += body;
  return r;
}

ProxyFunc Direct() {
  return [](std::string_view) { return core::Result<std::optional<std::string>>(std::nullopt); };
}

ClientRequest Get(std::string url) {
  ClientRequest r;
  r.url = std::move(url);
  return r;
}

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
  EXPECT_EQ(r->status, 304);
  EXPECT_EQ(r->headers.Get("Etag"), "\"v2\"");
  EXPECT_EQ(r->headers.Values("X-Two"), (std::vector<std::string>{"a", "b"}));
  auto head = srv.Heads().at(0);
  EXPECT_TRUE(head.starts_with("GET /rules/key?x=1 HTTP/1.1\r\n")) << head;
  EXPECT_NE(head.find("\r\nIf-None-Match: \"v1\"\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nUser-Agent: Vorsel Agent 1.2.3\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.find("Accept:"), std::string::npos) << head;
}

TEST(Client, PostSendsBodyWithoutExpectAndReusesTheConnection) {
  ScriptServer srv([](int i, const std::string&, const std::string&) {
    return Reply(i == 0 ? 204 : 200, "OK", "", i == 0 ? "" : "done");
  });
  Client client(Opts());
  ClientRequest req;
  req.method = "POST";
  req.url = srv.Base() + "/0/push";
  req.headers = {{"Content-Type", "text/plain"}};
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
  EXPECT_EQ(srv.Accepts(), 1);
}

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
  ScriptServer srv([](int, const std::string&, const std::string&) {
    return Reply(200, "OK", "", std::string(100, 'b'));
  });
  ClientOptions o = Opts();
  o.maxBodyBytes = 10;
  Client client(o);
  auto r = client.Do(Get(srv.Base() + "/big"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ClientErrorKind::kBodyTooLarge);
  EXPECT_EQ(r.error().What(), "GET \"" + srv.Base() + "/big\": response body too large: more than 10 bytes");
  ClientRequest discard = Get(srv.Base() + "/big");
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
  EXPECT_EQ(srv.Heads().size(), 2u);

  ClientOptions none = Opts();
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
  injected.headers = {{"X-A", "v\r\nInjected: 1"}};
  auto hdr = client.Do(injected);
  ASSERT_FALSE(hdr.has_value());
  EXPECT_EQ(hdr.error().kind, ClientErrorKind::kBadRequest);

  ClientOptions o = Opts();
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
  o.timeout = std::chrono::milliseconds(200);
  Client client(o);
  auto r = client.Do(Get(srv.Base() + "/slow"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ClientErrorKind::kTimeout) << r.error().What();
}

TEST(Client, ProxyIsOursNotTheLibrarys) {
  ScriptServer proxy([](int, const std::string&, const std::string&) { return Reply(200, "OK", "", "via"); });
  ClientOptions o = Opts();
  std::string proxyURL = proxy.Base();
  o.proxy = [proxyURL](std::string_view) { return core::Result<std::optional<std::string>>(proxyURL); };
  Client viaProxy(o);
  // The target's name is never resolved here: the proxy gets the absolute URL.
  auto r = viaProxy.Do(Get("http://metadata.invalid/latest/x"));
  ASSERT_TRUE(r.has_value()) << r.error().What();
  EXPECT_EQ(r->body, "via");
  EXPECT_TRUE(proxy.Heads().at(0).starts_with("GET http://metadata.invalid/latest/x HTTP/1.1\r\n"));

  // A proxy variable that our choice did not pick is not used behind our back.
  ScriptServer direct([](int, const std::string&, const std::string&) { return Reply(200, "OK", "", "direct"); });
  setenv("http_proxy", proxyURL.c_str(), 1);
  Client plain(Opts());
  auto d = plain.Do(Get(direct.Base() + "/"));
  unsetenv("http_proxy");
  ASSERT_TRUE(d.has_value()) << d.error().What();
  EXPECT_EQ(d->body, "direct");
  EXPECT_EQ(proxy.Heads().size(), 1u);
}

}  // namespace
}  // namespace vorsel::http
