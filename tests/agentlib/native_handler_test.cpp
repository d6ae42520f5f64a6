#include "agentlib/native_handler.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "agent/wafmsg.h"
#include "core/sync.h"
#include "handler_fixture.h"

namespace vorsel::agentlib {
namespace {

using agent::Pair;
using agent::WAFMsgIn;
using testing::Bundle;
using testing::LogCapture;

std::vector<Pair> List(const agent::Pairs& p) { return {p.begin(), p.end()}; }

// Sends raw request bytes and reads until the server closes (the requests ask
// it to), so tests see the exact bytes of the answer; progress, when given,
// sees what arrived so far after each read.
std::string RawExchange(const std::string& addr, const std::string& request,
                        const std::function<void(const std::string&)>& progress = nullptr) {
  size_t colon = addr.rfind(':');
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
  inet_pton(AF_INET, addr.substr(0, colon).c_str(), &sa.sin_addr);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return "";
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return "";
  }
  size_t sent = 0;
  while (sent < request.size()) {
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (progress) progress(out);
  }
  ::close(fd);
  return out;
}

// The status code of a raw answer, or 0.
int StatusOf(const std::string& answer) {
  if (answer.size() < 12 || !answer.starts_with("HTTP/1.1 ")) return 0;
  return std::stoi(answer.substr(9, 3));
}

std::string Get(std::string_view target, std::string_view extra = "") {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: shop.test:8080\r\n" + std::string(extra) +
         "Connection: close\r\n\r\n";
}

// A response writer in memory, for calling ServeHTTP directly.
class MemoryWriter final : public http::ResponseWriter {
 public:
  http::Header& Headers() override { return header_; }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  core::Result<size_t> Write(std::string_view data) override {
    if (status_ == 0) status_ = 200;
    body_.append(data);
    return data.size();
  }
  core::Status Flush() override { return core::Ok(); }
  int Status() const { return status_; }
  const std::string& Body() const { return body_; }

 private:
  http::Header header_;
  int status_ = 0;
  std::string body_;
};

// A request as the HTTP server hands it over.
http::Request MakeRequest(std::string target) {
  http::Request r;
  r.method = "GET";
  r.target = std::move(target);
  r.protocol = "HTTP/1.1";
  r.host = "shop.test";
  r.remoteAddr = "192.0.2.1:4000";
  r.contentLength = 0;
  r.body = std::make_unique<http::StringBody>("");
  return r;
}

// Waits until n threads sleep on the clock, each towards a deadline still
// ahead: after an advance, the watchdog has then looked at its guards (with
// the clock's time of now) and gone back to sleep.
void AsleepAhead(const core::FakeClock& clock, size_t n) {
  for (;;) {
    auto left = clock.SleepsLeft();
    if (left.size() == n && left[0].Nanoseconds() > 0) return;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
}

// What the upstream saw of one request.
struct Seen {
  std::string method;
  std::string target;
  http::Header header;
  std::string body;
};

// The in-process handler over a bundle with a fake engine and clock, in front
// of an upstream of the test's own, served on a loopback port.
class NativeFixture {
 public:
  Bundle b;
  core::CallPool pool{core::CallPool::Options{.floor = 0, .idleTime = 50 * core::kMillisecond, .maxThreads = 0}};
  // How the upstream answers; by default 200 and "ok".
  std::function<void(http::ResponseWriter&, http::Request&)> answer = [](http::ResponseWriter& w, http::Request&) {
    (void)w.Write("ok");
  };
  AgentNativeHandler::InitInspectFn initInspect;
  AgentNativeHandler::DoneInspectFn doneInspect;

  // Reported calls, as the engine's post-request rules saw them.
  struct Report {
    bool tracked;  // an UpdateRequest (the record was tracked)
    int32_t decision;
    int32_t code;
    int64_t size;
    int64_t millis;
    std::vector<Pair> headersOut;
  };

  NativeFixture() {
    b.engine->post = [this](WAFMsgIn& r) {
      std::lock_guard lock(mu_);
      reports_.push_back({!r.RequestIDStr.empty() && r.HasATag(), r.WAFResponse, r.ResponseCode, r.ResponseSize,
                          r.ResponseMillis, List(r.HeadersOut)});
      return core::Ok();
    };
  }
  ~NativeFixture() {
    if (server_) server_->Close();
  }

  // Makes the handler and starts serving it.
  std::string Start() {
    auto native = std::shared_ptr<const RPCNative>(std::shared_ptr<void>(), &b.native);
    auto upstream = http::MakeHandler([this](http::ResponseWriter& w, http::Request& r) {
      Seen s{r.method, r.target, r.header, ""};
      auto body = http::ReadAll(*r.body, 1 << 20);
      if (body) s.body = *body;
      {
        std::lock_guard lock(mu_);
        seen_.push_back(s);
      }
      answer(w, r);
    });
    handler = NewAgentNativeHandler(native, upstream, initInspect, doneInspect, "VorselAgent/1.0 revproxy test",
                                    "vorsel-agent-revproxy 1.0", {.pool = &pool, .timeout = kNativeTimeout});
    http::ServerOptions o;
    o.handler = handler;
    server_ = std::make_unique<http::Server>(o);
    auto ln = http::Listen("127.0.0.1:0", true);
    if (!ln) return "";
    addr_ = ln->Addr();
    serving_ = std::jthread([this, l = std::move(*ln)]() mutable { (void)server_->Serve(std::move(l)); });
    return addr_;
  }
  std::string Exchange(const std::string& request, const std::function<void(const std::string&)>& progress = nullptr) {
    return RawExchange(addr_, request, progress);
  }

  std::vector<Seen> SeenRequests() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::vector<Report> Reports() {
    std::lock_guard lock(mu_);
    return reports_;
  }

  std::shared_ptr<AgentNativeHandler> handler;

 private:
  std::mutex mu_;
  std::vector<Seen> seen_;       // guarded by mu_
  std::vector<Report> reports_;  // guarded by mu_
  std::unique_ptr<http::Server> server_;
  std::string addr_;
  std::jthread serving_;
};

core::Status TrackWith200(WAFMsgIn& r) {
  r.AddSignal("sqli", "QueryArgs", "a=1", "DET");
  r.WAFResponse = 200;
  return core::Ok();
}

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
      {"10.0.0.1:8]", "10.0.0.1:8]"},
      {"[::1]:4:4", "[::1]:4:4"},
      {"[::1]:[4", "[::1]:[4"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(StripPort(in), want) << in;
}

TEST(NativeHandler, ValidContentType) {
  const std::pair<std::string, bool> cases[] = {
      {"application/x-www-form-urlencoded", true},
      {"application/x-www-form-urlencoded; charset=utf-8", true},
      {"application/json", true},
      {"APPLICATION/JSON", true},
      {"application/problem+json", true},
      {"text/javascript", true},
      {"text/xml", true},
      {"application/soap+xml", true},
      {"application/xml; charset=utf-8", false},
      {"TEXT/JAVASCR\u0130PT", true},  // U+0130 lowers to 'i'
      {"application/json; x=" + std::string(200, 'X'), true},
      {std::string(200, 'X') + "+XML", true},
      {"multipart/form-data; boundary=x", false},
      {"text/plain", false},
      {"", false},
  };
  for (const auto& [ct, want] : cases) {
    http::Request r;
    if (!ct.empty()) r.header.Set("Content-Type", ct);
    EXPECT_EQ(ValidContentType(r), want) << ct;
  }
  http::Request none;
  EXPECT_FALSE(ValidContentType(none));
}

// The record of a request over TLS and over plain HTTP, and the
// initialisation record.
TEST(NativeHandler, NewRPCMsgInFields) {
  NativeFixture f;
  f.Start();
  const auto& h = *f.handler;
  const int64_t now = 1577836800;  // the fake clock's start

  http::Request r;
  r.method = "POST";
  r.target = "/a%20b?q=1&r=%41";
  r.protocol = "HTTP/1.1";
  r.host = "shop.test:8443";
  r.remoteAddr = "[2001:db8::7]:51234";
  r.header.Add("x-custom", "one");
  r.header.Add("X-Custom", "two");
  r.header.Add("cookie", "s=1");
  r.header.Add("Authorization", "Basic Ym9iOng=");
  r.tls = http::TLSState{.version = 0x0303, .cipherSuite = 0xC02F, .serverName = "", .alpn = ""};
  r.contentLength = 0;
  r.body = std::make_unique<http::StringBody>("");
  agent::RPCMsgIn m = h.NewRPCMsgIn(&r, false, -1, -1, -1);
  EXPECT_EQ(m.RequestID, "");
  EXPECT_EQ(m.AccessKeyID, "");
  EXPECT_EQ(m.ModuleVersion, "vorsel-agent-revproxy 1.0");
  EXPECT_EQ(m.ServerVersion, "VorselAgent/1.0 revproxy test");
  EXPECT_EQ(m.ServerFlavor, "native");
  EXPECT_EQ(m.ServerName, "shop.test:8443");
  EXPECT_EQ(m.Timestamp, now);
  EXPECT_EQ(m.NowMillis, now * 1000);
  EXPECT_EQ(m.RemoteAddr, "2001:db8::7");
  EXPECT_EQ(m.Method, "POST");
  EXPECT_EQ(m.Scheme, "https");
  EXPECT_EQ(m.URI, "/a%20b?q=1&r=%41");
  EXPECT_EQ(m.Protocol, "HTTP/1.1");
  EXPECT_EQ(m.TLSProtocol, "TLS12");
  EXPECT_EQ(m.TLSCipher, "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256");
  EXPECT_EQ(m.WAFResponse, 0);
  EXPECT_EQ(m.ResponseCode, -1);
  EXPECT_EQ(m.ResponseMillis, -1);
  EXPECT_EQ(m.ResponseSize, -1);
  EXPECT_EQ(List(m.HeadersIn),
            (std::vector<Pair>{
                {"Authorization", "Basic Ym9iOng="}, {"Cookie", "s=1"}, {"X-Custom", "one"}, {"X-Custom", "two"}}));
  EXPECT_TRUE(m.HeadersOut.empty());
  EXPECT_EQ(m.PostBody, "");

  r.tls = http::TLSState{.version = 0x0304, .cipherSuite = 0x1301, .serverName = "", .alpn = ""};
  m = h.NewRPCMsgIn(&r, false, 302, 17, 5);
  EXPECT_EQ(m.TLSProtocol, "0304");
  EXPECT_EQ(m.TLSCipher, "1301");
  EXPECT_EQ(m.ResponseCode, 302);
  EXPECT_EQ(m.ResponseSize, 17);
  EXPECT_EQ(m.ResponseMillis, 5);

  r.tls.reset();
  r.remoteAddr = "10.0.0.1:5555";
  m = h.NewRPCMsgIn(&r, false, -1, -1, -1);
  EXPECT_EQ(m.Scheme, "http");
  EXPECT_EQ(m.TLSProtocol, "");
  EXPECT_EQ(m.TLSCipher, "");
  EXPECT_EQ(m.RemoteAddr, "10.0.0.1");

  agent::RPCMsgIn init = h.NewRPCMsgIn(nullptr, false, -1, -1, -1);
  EXPECT_EQ(init.ServerFlavor, "native");
  EXPECT_EQ(init.ModuleVersion, "vorsel-agent-revproxy 1.0");
  EXPECT_EQ(init.Timestamp, now);
  EXPECT_EQ(init.ResponseCode, -1);
  EXPECT_EQ(init.ResponseSize, -1);
  EXPECT_EQ(init.ResponseMillis, -1);
  EXPECT_EQ(init.ServerName, "");
  EXPECT_EQ(init.Method, "");
  EXPECT_EQ(init.Scheme, "");
  EXPECT_TRUE(init.HeadersIn.empty());
}

// Which bodies are read: a declared length of at most 300000 bytes with a
// content type that is inspected; the request then reads the same bytes.
TEST(NativeHandler, BodyReadRules) {
  NativeFixture f;
  f.Start();
  struct Case {
    int64_t declared;  // -1: chunked
    size_t actual;
    const char* contentType;
    bool read;
  } cases[] = {
      {300000, 300000, "application/json", true},
      {300001, 300001, "application/json", false},
      {-1, 10, "application/json", false},
      {12, 12, "APPLICATION/JSON", true},
      {12, 12, "multipart/form-data; boundary=x", false},
      {12, 12, "application/problem+json", true},
      {12, 12, "application/xml; charset=utf-8", false},
      {12, 12, "text/xml", true},
      {0, 0, "application/json", true},
      {20, 8, "application/json", true},  // the body ends early: what came is read
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.declared) + " " + c.contentType);
    http::Request r;
    r.method = "POST";
    r.header.Set("Content-Type", c.contentType);
    r.contentLength = c.declared;
    std::string data(c.actual, 'x');
    r.body = std::make_unique<http::StringBody>(data);
    http::Body* before = r.body.get();
    agent::RPCMsgIn m = f.handler->NewRPCMsgIn(&r, true, -1, -1, -1);
    EXPECT_EQ(m.PostBody, c.read ? data : "");
    EXPECT_EQ(r.body.get() != before, c.read);
    auto rest = http::ReadAll(*r.body, 1 << 20);
    ASSERT_TRUE(rest);
    EXPECT_EQ(*rest, data);  // the upstream still gets every byte
  }
  // Without readpost, and without a body reader, nothing is read.
  http::Request r;
  r.header.Set("Content-Type", "application/json");
  r.contentLength = 4;
  r.body = std::make_unique<http::StringBody>("{}{}");
  EXPECT_EQ(f.handler->NewRPCMsgIn(&r, false, -1, -1, -1).PostBody, "");
  r.body.reset();
  EXPECT_EQ(f.handler->NewRPCMsgIn(&r, true, -1, -1, -1).PostBody, "");
}

TEST(NativeHandler, FilterHeadersKeepsEveryValue) {
  http::Header h;
  h.Add("set-cookie", "a=1");
  h.Add("Set-Cookie", "b=2");
  h.Add("Content-Type", "text/html");
  EXPECT_EQ(List(FilterHeaders(h)),
            (std::vector<Pair>{{"Content-Type", "text/html"}, {"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}}));
  EXPECT_TRUE(FilterHeaders(http::Header()).empty());
}

// A thread's inspections refill one header list once no record holds it:
// each run sees exactly its own request's headers (more, fewer, longer or
// none after the last), and a tracked record keeps the headers it came with
// while the thread inspects the requests after it.
TEST(NativeHandler, HeaderListReusedOnlyOnceNoRecordHoldsIt) {
  NativeFixture f;
  f.Start();
  struct Step {
    std::vector<Pair> headers;  // added in this order
    bool track;
  };
  const std::string longValue(300, 'v');
  const Step steps[] = {
      {{{"Accept", "text/html,application/xhtml+xml,application/xml;q=0.9"},
        {"User-Agent", "Mozilla/5.0 (X11; Linux x86_64; rv:121.0)"},
        {"X-Many", "1"},
        {"x-many", "two, long enough to need storage of its own"}},
       false},
      {{{"A", "short"}}, false},
      {{{"Cookie", longValue}, {"Referer", "https://shop.example/category/shoes?page=1"}, {"Z-Last", "z"}}, true},
      {{{"Accept", "*/*"}, {"X-Other", "after the tracked one, longer than sixteen bytes"}}, false},
      {{}, false},
      {{{"B", "after none, long enough to need storage of its own"}}, true},
      {{{"C", "c"}, {"Cookie", "another cookie value of some length"}}, false},
  };
  bool track = false;
  std::vector<Pair> inspected;
  f.b.engine->pre = [&](WAFMsgIn& r) {
    inspected = List(r.HeadersIn);
    if (track) return TrackWith200(r);
    r.WAFResponse = 200;
    return core::Ok();
  };
  std::vector<std::pair<std::string, std::vector<Pair>>> tracked;  // identifier, headers
  for (size_t i = 0; i < std::size(steps); i++) {
    http::Request r = MakeRequest("/");
    for (const Pair& p : steps[i].headers) r.header.Add(p.Name, p.Value);
    const std::vector<Pair> want = List(FilterHeaders(r.header));
    track = steps[i].track;
    auto res = f.handler->AgentPreRequest(r);
    ASSERT_TRUE(res) << i;
    EXPECT_EQ(inspected, want) << i;
    EXPECT_EQ(res->update.RequestID.empty(), !track) << i;
    if (track) tracked.emplace_back(res->update.RequestID, want);
  }
  ASSERT_EQ(tracked.size(), 2u);
  for (const auto& [id, want] : tracked) {
    std::shared_ptr<WAFMsgIn> rec = f.b.context->Delete(id);
    ASSERT_TRUE(rec) << id;
    EXPECT_EQ(List(rec->HeadersIn), want) << id;
  }
}
// Each request's record holds its own target and query, however the
// thread's records before it were sized and whether one was tracked.
TEST(NativeHandler, RecordTextsAreEachRequestsOwn) {
  NativeFixture f;
  f.Start();
  const std::string longArg(500, 'a');
  const std::string longPath = "/" + std::string(3000, 'p');
  struct Step {
    std::string target;
    std::string want;  // path, query and query arguments as the rules see them
    bool track;
  };
  const Step steps[] = {
      {"/search?q=running+shoes&page=2&sort=price_asc",
       "/search|q=running+shoes&page=2&sort=price_asc|q=running shoes;page=2;sort=price_asc;", false},
      {"/", "/||", false},
      {"/x?" + longArg + "=1&b=2", "/x|" + longArg + "=1&b=2|" + longArg + "=1;b=2;", true},
      {"/y?c=3", "/y|c=3|c=3;", false},
      {longPath + "?d=4", longPath + "|d=4|d=4;", false},
      {"/z%20z?e=%41&f", "/z z|e=%41&f|e=A;f=;", true},
      {"/last", "/last||", false},
  };
  bool track = false;
  std::string seen;
  f.b.engine->pre = [&](WAFMsgIn& r) {
    seen = r.URI + " " + r.Path + "|" + r.Query + "|";
    for (const Pair& p : r.QueryArgs) seen += p.Name + "=" + p.Value + ";";
    if (track) return TrackWith200(r);
    r.WAFResponse = 200;
    return core::Ok();
  };
  std::vector<std::pair<std::string, std::string>> tracked;  // identifier, target
  for (int round = 0; round < 2; ++round) {
    for (const Step& step : steps) {
      http::Request r = MakeRequest(step.target);
      track = step.track;
      auto res = f.handler->AgentPreRequest(r);
      ASSERT_TRUE(res) << step.target;
      EXPECT_EQ(seen, step.target + " " + step.want);
      if (track) tracked.emplace_back(res->update.RequestID, step.target);
    }
  }
  ASSERT_EQ(tracked.size(), 4u);
  for (const auto& [id, target] : tracked) {
    std::shared_ptr<WAFMsgIn> rec = f.b.context->Delete(id);
    ASSERT_TRUE(rec) << id;
    EXPECT_EQ(rec->URI, target);
  }
}

// A tracked request: the upstream sees the decision headers after the
// client's own values and the whole body; UpdateRequest reports the response.
TEST(NativeHandler, TrackedRequestForwardedWithHeadersAndUpdated) {
  NativeFixture f;
  std::string inspectedBody;
  f.b.engine->pre = [&](WAFMsgIn& r) {
    inspectedBody = r.PostBody;
    return TrackWith200(r);
  };
  f.answer = [](http::ResponseWriter& w, http::Request&) {
    w.Headers().Set("X-Up", "1");
    w.WriteHeader(201);
    (void)w.Write("created");
  };
  f.Start();
  std::string body = R"({"q":"1' or 1=1"})";
  std::string answer = f.Exchange(
      "POST /api HTTP/1.1\r\nHost: shop.test\r\nContent-Type: application/json\r\n"
      "X-Vorsel-AgentResponse: 999\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  EXPECT_EQ(StatusOf(answer), 201);
  EXPECT_TRUE(answer.ends_with("created"));
  EXPECT_EQ(inspectedBody, body);

  auto seen = f.SeenRequests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body, body);
  EXPECT_EQ(seen[0].header.Values("X-Vorsel-AgentResponse"), (std::vector<std::string>{"999", "200"}));
  ASSERT_EQ(seen[0].header.Values("X-Vorsel-Requestid").size(), 1u);
  const std::string id = seen[0].header.Get("X-Vorsel-Requestid");
  EXPECT_FALSE(id.empty());
  EXPECT_EQ(seen[0].header.Get("X-Vorsel-Tags"), "sqli");
  EXPECT_EQ(f.b.context->Len(), 0u);  // the update took it back

  auto reports = f.Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(reports[0].tracked);
  EXPECT_EQ(reports[0].code, 201);
  EXPECT_EQ(reports[0].size, 7);
  EXPECT_EQ(reports[0].millis, 0);
  std::vector<Pair> out = reports[0].headersOut;
  EXPECT_NE(std::find(out.begin(), out.end(), Pair{"X-Up", "1"}), out.end());
}

// 406 is answered here, byte for byte, and reported with PostRequest.
TEST(NativeHandler, BlockedRequestAnswered406) {
  NativeFixture f;
  f.b.engine->pre = [](WAFMsgIn& r) {
    r.WAFResponse = 406;
    return core::Ok();
  };
  f.Start();
  std::string answer = f.Exchange(Get("/x?id=1"));
  size_t split = answer.find("\r\n\r\n");
  ASSERT_NE(split, std::string::npos) << answer;
  std::string head = answer.substr(0, split + 2);
  EXPECT_TRUE(head.starts_with("HTTP/1.1 406 Not Acceptable\r\n")) << head;
  EXPECT_NE(head.find("\r\nContent-Type: text/plain; charset=utf-8\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nX-Content-Type-Options: nosniff\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nContent-Length: 19\r\n"), std::string::npos) << head;
  EXPECT_EQ(answer.substr(split + 4), "406 Not Acceptable\n");
  EXPECT_TRUE(f.SeenRequests().empty());

  auto reports = f.Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_FALSE(reports[0].tracked);
  EXPECT_EQ(reports[0].decision, 406);
  EXPECT_EQ(reports[0].code, 406);
  EXPECT_EQ(reports[0].size, 19);
  EXPECT_EQ(reports[0].headersOut,
            (std::vector<Pair>{{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}}));
}

// A decision other than 200 and 406 is logged and the request forwarded.
TEST(NativeHandler, OtherDecisionLoggedAndForwarded) {
  NativeFixture f;
  f.b.engine->pre = [](WAFMsgIn& r) {
    r.WAFResponse = 403;
    return core::Ok();
  };
  f.Start();
  LogCapture log;
  EXPECT_EQ(StatusOf(f.Exchange(Get("/"))), 200);
  EXPECT_TRUE(log.Has("ERROR: Received invalid response code from agent: 403"));
  auto seen = f.SeenRequests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header.Get("X-Vorsel-AgentResponse"), "403");
  EXPECT_TRUE(f.Reports().empty());  // 200, small and fast
}

// Untracked responses are reported only past a threshold.
TEST(NativeHandler, ReportingThresholds) {
  struct Case {
    int status;
    size_t size;
    int64_t millis;
    bool reported;
  } cases[] = {
      {200, 524287, 999, false}, {200, 524288, 0, true}, {200, 0, 1000, true}, {300, 0, 0, true}, {299, 0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + std::to_string(c.size) + " " + std::to_string(c.millis));
    NativeFixture f;
    f.answer = [&](http::ResponseWriter& w, http::Request&) {
      f.b.clock.Advance(c.millis * core::kMillisecond);
      w.WriteHeader(c.status);
      (void)w.Write(std::string(c.size, 'a'));
    };
    f.Start();
    std::string answer = f.Exchange(Get("/big"));
    EXPECT_EQ(StatusOf(answer), c.status);
    auto reports = f.Reports();
    ASSERT_EQ(reports.size(), c.reported ? 1u : 0u);
    if (c.reported) {
      EXPECT_EQ(reports[0].decision, 200);
      EXPECT_EQ(reports[0].code, c.status);
      EXPECT_EQ(reports[0].size, static_cast<int64_t>(c.size));
      EXPECT_EQ(reports[0].millis, c.millis);
    }
  }
}

// The recorder: a body without a status reports 200; only the status that
// went out counts.
TEST(NativeHandler, RecorderReportsTheStatusSent) {
  struct Case {
    std::vector<int> statuses;  // WriteHeader calls, before the body unless after is set
    bool after;
    int want;
  } cases[] = {
      {{}, false, 200},
      {{404, 500}, false, 404},
      {{503}, true, 200},
  };
  for (const auto& c : cases) {
    NativeFixture f;
    f.b.engine->pre = TrackWith200;
    f.answer = [&](http::ResponseWriter& w, http::Request&) {
      if (!c.after) {
        for (int s : c.statuses) w.WriteHeader(s);
      }
      (void)w.Write("body");
      if (c.after) {
        for (int s : c.statuses) w.WriteHeader(s);
      }
      EXPECT_TRUE(w.Flush());
    };
    f.Start();
    EXPECT_EQ(StatusOf(f.Exchange(Get("/"))), c.want);
    auto reports = f.Reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].code, c.want);
    EXPECT_EQ(reports[0].size, 4);
  }
}

// initInspect saying no: forwarded untouched, nothing built or reported, and
// doneInspect is not called. Saying yes: doneInspect once per request.
TEST(NativeHandler, InspectionHooks) {
  NativeFixture f;
  std::atomic<int> pre{0}, done{0};
  f.b.engine->pre = [&](WAFMsgIn& r) {
    pre++;
    r.WAFResponse = 406;
    return core::Ok();
  };
  f.initInspect = [](const http::Request& r) { return r.target != "/skip"; };
  f.doneInspect = [&](const http::Request&) { done++; };
  f.Start();
  EXPECT_EQ(StatusOf(f.Exchange(Get("/skip"))), 200);
  EXPECT_EQ(pre.load(), 0);
  EXPECT_EQ(done.load(), 0);
  auto seen = f.SeenRequests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_FALSE(seen[0].header.Has("X-Vorsel-AgentResponse"));
  EXPECT_TRUE(f.Reports().empty());

  EXPECT_EQ(StatusOf(f.Exchange(Get("/inspect"))), 406);
  EXPECT_EQ(pre.load(), 1);
  EXPECT_EQ(done.load(), 1);
}

// A header that the decision adds toward the upstream with CR, LF or NUL in
// its name or value is dropped and its name logged; the rest still goes.
TEST(NativeHandler, HeaderInjectionRefused) {
  NativeFixture f;
  f.b.engine->pre = [](WAFMsgIn& r) {
    r.AddSignal("sqli\r\nX-Evil: 1", "QueryArgs", "a=1", "DET");
    r.RequestIDStr = "id\nX-Evil: 2";
    r.WAFResponse = 200;
    return core::Ok();
  };
  auto cfg = testing::InspectingConfig();
  cfg->CustomRequestHeaders = std::map<std::string, std::string>{{"X-Resp", "$AgentResponse"}};
  f.b.cfg = cfg;
  f.Start();
  LogCapture log;
  EXPECT_EQ(StatusOf(f.Exchange(Get("/"))), 200);
  auto seen = f.SeenRequests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_FALSE(seen[0].header.Has("X-Evil"));
  EXPECT_FALSE(seen[0].header.Has("X-Vorsel-Tags"));
  EXPECT_FALSE(seen[0].header.Has("X-Vorsel-Requestid"));
  EXPECT_EQ(seen[0].header.Get("X-Vorsel-AgentResponse"), "200");
  EXPECT_EQ(seen[0].header.Get("X-Resp"), "200");
  const std::string line = "ERROR: dropped request header %q from agent: its name or value holds CR, LF or NUL";
  EXPECT_TRUE(log.Has(core::Sprintf(line, "X-Vorsel-Tags")));
  EXPECT_TRUE(log.Has(core::Sprintf(line, "X-Vorsel-RequestID")));
}

// A PreRequest that takes 150 ms: the request goes upstream after 100 ms,
// while the call still runs, without the decision headers; nothing is
// reported, and the late result (a tracked 406) is dropped when it comes.
TEST(NativeHandler, SlowPreRequestForwardsAfterTheLimit) {
  NativeFixture f;
  core::StopSignal lateDone, forwarded;
  f.b.engine->pre = [&](WAFMsgIn& r) {
    f.b.clock.SleepFor(150 * core::kMillisecond);
    r.AddSignal("sqli", "QueryArgs", "a=1", "DET");
    r.WAFResponse = 406;
    lateDone.Close();
    return core::Ok();
  };
  f.answer = [&](http::ResponseWriter& w, http::Request&) {
    (void)w.Write("ok");
    forwarded.Close();
  };
  f.Start();
  std::string answer;
  core::StopSignal answered;  // the whole answer arrived (before the connection closes)
  std::jthread client([&] {
    answer = f.Exchange(Get("/slow"), [&](const std::string& sofar) {
      if (sofar.ends_with("\r\n\r\nok")) answered.Close();
    });
  });
  f.b.clock.BlockUntilSleepers(2);  // the call and the watchdog
  f.b.clock.Advance(100 * core::kMillisecond);
  forwarded.Wait();
  EXPECT_FALSE(lateDone.IsClosed());  // taken over while the call runs
  // The client has the whole answer while the late call still runs.
  EXPECT_TRUE(answered.WaitFor(10 * core::kSecond));
  EXPECT_FALSE(lateDone.IsClosed());
  auto seen = f.SeenRequests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_FALSE(seen[0].header.Has("X-Vorsel-AgentResponse"));
  EXPECT_FALSE(seen[0].header.Has("X-Vorsel-Requestid"));
  EXPECT_FALSE(seen[0].header.Has("X-Vorsel-Tags"));

  // The connection does not wait for the late call: the client is done.
  client.join();
  EXPECT_FALSE(lateDone.IsClosed());
  f.b.clock.Advance(50 * core::kMillisecond);
  EXPECT_TRUE(lateDone.WaitFor(10 * core::kSecond));
  EXPECT_EQ(StatusOf(answer), 200);
  EXPECT_TRUE(answer.ends_with("\r\n\r\nok")) << answer;
  EXPECT_EQ(f.SeenRequests().size(), 1u);
  EXPECT_TRUE(f.pool.WaitThreads(0, 10 * core::kSecond));
  EXPECT_TRUE(f.Reports().empty());
  // Tracked by the late call once it returns; the cleaner drops it.
  for (int i = 0; i < 10000 && f.b.context->Len() == 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(f.b.context->Len(), 1u);
}

// A late call holds nothing of its connection: the next request on the same
// keep-alive connection is inspected and answered while the call that
// overran still runs, and doneInspect of the late one waits for its call.
TEST(NativeHandler, LateCallLeavesItsKeepAliveConnection) {
  NativeFixture f;
  core::StopSignal lateDone;
  std::atomic<int> done{0};
  f.doneInspect = [&](const http::Request&) { done++; };
  f.b.engine->pre = [&](WAFMsgIn& r) {
    if (r.URI == "/slow") {
      f.b.clock.SleepFor(800 * core::kMillisecond);
      lateDone.Close();
    }
    r.WAFResponse = 200;
    return core::Ok();
  };
  f.answer = [](http::ResponseWriter& w, http::Request& r) { (void)w.Write("ok " + r.target); };
  std::string addr = f.Start();
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1))));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  auto exchange = [&](std::string_view target) {
    std::string req = "GET " + std::string(target) + " HTTP/1.1\r\nHost: shop.test\r\n\r\n";
    EXPECT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    std::string want = "ok " + std::string(target);
    std::string out;
    char buf[4096];
    while (!out.ends_with(want)) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  };
  std::string first;
  std::jthread client([&] { first = exchange("/slow"); });
  f.b.clock.BlockUntilSleepers(2);  // the call and the watchdog
  f.b.clock.Advance(100 * core::kMillisecond);
  client.join();
  EXPECT_EQ(StatusOf(first), 200) << first;
  EXPECT_TRUE(first.ends_with("\r\n\r\nok /slow")) << first;
  std::string second = exchange("/next");
  EXPECT_FALSE(lateDone.IsClosed());  // answered while the late call still runs
  EXPECT_EQ(StatusOf(second), 200) << second;
  EXPECT_TRUE(second.ends_with("\r\n\r\nok /next")) << second;
  EXPECT_EQ(done.load(), 1);  // the second request's; the late one's comes with its call
  auto seen = f.SeenRequests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_FALSE(seen[0].header.Has("X-Vorsel-AgentResponse"));
  EXPECT_EQ(seen[1].header.Values("X-Vorsel-AgentResponse"), std::vector<std::string>{"200"});
  f.b.clock.Advance(700 * core::kMillisecond);
  lateDone.Wait();
  for (int i = 0; i < 10000 && done.load() < 2; i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(done.load(), 2);
  ::close(fd);
}

// The request's thread returns only once the forwarding that a pool thread
// took over has finished: doneInspect comes after it, and until then the
// request and the writer are the forwarding's alone.
TEST(NativeHandlerThreads, TakenOverRequestEndsAfterItsForwarding) {
  NativeFixture f;
  core::StopSignal lateDone, forwardEntered, release, returned;
  std::atomic<bool> forwardOver{false}, overAtDone{false};
  std::thread::id forwardThread;
  f.b.engine->pre = [&](WAFMsgIn& r) {
    f.b.clock.SleepFor(150 * core::kMillisecond);
    r.WAFResponse = 406;
    lateDone.Close();
    return core::Ok();
  };
  auto upstream = http::MakeHandler([&](http::ResponseWriter& w, http::Request& r) {
    forwardThread = std::this_thread::get_id();
    EXPECT_FALSE(r.header.Has("X-Vorsel-AgentResponse"));
    forwardEntered.Close();
    release.Wait();
    w.WriteHeader(202);
    (void)w.Write("forwarded");
    forwardOver = true;
  });
  auto native = std::shared_ptr<const RPCNative>(std::shared_ptr<void>(), &f.b.native);
  auto h =
      NewAgentNativeHandler(native, upstream, nullptr, [&](const http::Request&) { overAtDone = forwardOver.load(); },
                            "s", "v", {.pool = &f.pool});
  http::Request r = MakeRequest("/taken");
  MemoryWriter w;
  std::thread::id requestThread;
  std::jthread request([&] {
    requestThread = std::this_thread::get_id();
    h->ServeHTTP(w, r);
    returned.Close();
  });
  f.b.clock.BlockUntilSleepers(2);  // the call and the watchdog
  f.b.clock.Advance(100 * core::kMillisecond);
  forwardEntered.Wait();
  f.b.clock.Advance(50 * core::kMillisecond);
  lateDone.Wait();
  EXPECT_FALSE(returned.WaitFor(50 * core::kMillisecond));  // the late call is back; the forwarding is not
  release.Close();
  returned.Wait();
  EXPECT_NE(forwardThread, requestThread);
  EXPECT_TRUE(overAtDone.load());
  EXPECT_EQ(w.Status(), 202);
  EXPECT_EQ(w.Body(), "forwarded");
  EXPECT_FALSE(r.header.Has("X-Vorsel-AgentResponse"));
  EXPECT_TRUE(f.Reports().empty());
}

// A fault of the forwarding handler on the thread that took the request over
// is raised on the request's thread, as it would have been inline, for the
// listener's panic guard to handle.
TEST(NativeHandlerThreads, FaultOfATakenOverForwardingReachesTheRequestThread) {
  NativeFixture f;
  f.b.engine->pre = [&](WAFMsgIn& r) {
    f.b.clock.SleepFor(150 * core::kMillisecond);
    r.WAFResponse = 200;
    return core::Ok();
  };
  std::atomic<int> done{0};
  auto upstream =
      http::MakeHandler([](http::ResponseWriter&, http::Request&) { throw std::runtime_error("upstream blew up"); });
  auto native = std::shared_ptr<const RPCNative>(std::shared_ptr<void>(), &f.b.native);
  auto h = NewAgentNativeHandler(native, upstream, nullptr, [&](const http::Request&) { done++; }, "s", "v",
                                 {.pool = &f.pool});
  http::Request r = MakeRequest("/fault");
  MemoryWriter w;
  std::string fault;
  std::jthread request([&] {
    try {
      h->ServeHTTP(w, r);
    } catch (const std::runtime_error& e) {
      fault = e.what();
    }
  });
  f.b.clock.BlockUntilSleepers(2);
  f.b.clock.Advance(100 * core::kMillisecond);
  AsleepAhead(f.b.clock, 2);  // the watchdog took it over; the call sleeps on
  f.b.clock.Advance(50 * core::kMillisecond);
  request.join();
  EXPECT_EQ(fault, "upstream blew up");
  EXPECT_EQ(done.load(), 1);
}

// A PreRequest that fails (an error or a fault) just before the limit takes
// the failure path on the request's own thread: logged, forwarded once as it
// came, nothing reported; the watchdog, waking at the limit, does nothing.
TEST(NativeHandlerThreads, PreRequestFailingJustBeforeTheLimit) {
  struct Case {
    bool fault;
    const char* logged;
  } cases[] = {
      {false, "unable to make native PreRequest call: Failed to decision request: no rules: "},
      {true, "unable to make native PreRequest call: rule blew up: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logged);
    NativeFixture f;
    f.b.engine->pre = [&](WAFMsgIn&) -> core::Status {
      f.b.clock.SleepFor(99 * core::kMillisecond);
      if (c.fault) throw std::runtime_error("rule blew up");
      return core::Err("no rules");
    };
    f.Start();
    LogCapture log;
    std::string answer;
    std::jthread client([&] { answer = f.Exchange(Get("/fails")); });
    f.b.clock.BlockUntilSleepers(2);
    f.b.clock.Advance(99 * core::kMillisecond);
    client.join();
    EXPECT_EQ(StatusOf(answer), 200);
    f.b.clock.Advance(1 * core::kMillisecond);
    AsleepAhead(f.b.clock, 1);  // the watchdog passed the limit
    auto seen = f.SeenRequests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_FALSE(seen[0].header.Has("X-Vorsel-AgentResponse"));
    size_t failures = 0;
    for (const auto& m : log.Messages()) {
      if (m.starts_with(c.logged)) failures++;
    }
    EXPECT_EQ(failures, 1u);
    EXPECT_TRUE(f.Reports().empty());
  }
}

// The error texts of the three guarded calls: a failure or a fault is logged
// with a stack trace; a time-out is counted, and logged without a stack at
// most once a minute.
TEST(NativeHandler, GuardedCallErrors) {
  NativeFixture f;
  f.Start();
  LogCapture log;
  http::Request r;
  r.method = "GET";
  r.target = "/";
  r.body = std::make_unique<http::StringBody>("");
  agent::RPCMsgIn2 update;
  update.RequestID = "nope";

  // Faults.
  f.b.engine->pre = [](WAFMsgIn&) -> core::Status { throw std::runtime_error("rule blew up"); };
  f.b.engine->post = [](WAFMsgIn&) -> core::Status { throw std::runtime_error("post blew up"); };
  auto pre = f.handler->AgentPreRequest(r);
  ASSERT_FALSE(pre);
  EXPECT_EQ(pre.error().What(), "unable to make native PreRequest call: rule blew up");
  EXPECT_FALSE(r.header.Has("X-Vorsel-AgentResponse"));
  auto post = f.handler->AgentPostRequest(r, 200, 500, 0, 0, http::Header());
  ASSERT_FALSE(post);
  EXPECT_EQ(post.error().What(), "unable to make native PostRequest call: post blew up");

  // An error of the method.
  f.b.engine->pre = [](WAFMsgIn&) { return core::Err("no rules"); };
  pre = f.handler->AgentPreRequest(r);
  ASSERT_FALSE(pre);
  EXPECT_EQ(pre.error().What(), "unable to make native PreRequest call: Failed to decision request: no rules");

  std::vector<std::string> failures;
  for (const auto& m : log.Messages()) {
    if (m.starts_with("unable to make native ")) failures.push_back(m);
  }
  ASSERT_EQ(failures.size(), 3u);
  EXPECT_TRUE(failures[0].starts_with("unable to make native PreRequest call: rule blew up: "));
  EXPECT_GT(failures[0].size(), std::string("unable to make native PreRequest call: rule blew up: ").size());
  EXPECT_TRUE(failures[1].starts_with("unable to make native PostRequest call: post blew up: "));

  // Time-outs: each call sleeps past the limit on the fake clock.
  f.b.engine->pre = [&](WAFMsgIn& w) {
    f.b.clock.SleepFor(150 * core::kMillisecond);
    return TrackWith200(w);
  };
  f.b.engine->post = [&](WAFMsgIn&) {
    f.b.clock.SleepFor(150 * core::kMillisecond);
    return core::Ok();
  };
  size_t logged = log.Messages().size();
  // PreRequest runs on the calling thread: the watchdog settles it at the
  // limit, and the time-out comes back when the late call has returned.
  core::Status st;
  {
    std::jthread t([&] {
      auto p = f.handler->AgentPreRequest(r);
      st = p ? core::Ok() : core::Status(core::Err(p.error()));
    });
    f.b.clock.BlockUntilSleepers(2);  // the call and the watchdog
    f.b.clock.Advance(100 * core::kMillisecond);
    AsleepAhead(f.b.clock, 2);
    f.b.clock.Advance(100 * core::kMillisecond);  // the late call ends
  }
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "timeout making native PreRequest call after 100ms");
  EXPECT_TRUE(st.error().IsTimeout());
  EXPECT_FALSE(r.header.Has("X-Vorsel-AgentResponse"));
  // PostRequest runs on the pool, its caller waiting at most the limit.
  {
    std::jthread t([&] { st = f.handler->AgentPostRequest(r, 200, 500, 0, 0, http::Header()); });
    f.b.clock.BlockUntilSleepers(3);  // the call, its waiter and the watchdog
    f.b.clock.Advance(100 * core::kMillisecond);
    t.join();
    f.b.clock.Advance(100 * core::kMillisecond);  // let the late call end
  }
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "timeout in PostRequest call after 100ms");
  ASSERT_TRUE(f.pool.WaitThreads(0, 10 * core::kSecond));
  EXPECT_EQ(f.b.context->Len(), 1u);  // the late PreRequest still tracked its record
  EXPECT_EQ(f.b.metrics->Agent->Counter(kNativeLateMetric), 2);
  // The first overrun is logged; the second, within the minute, waits for the next line.
  auto messages = log.Messages();
  ASSERT_EQ(messages.size(), logged + 1);
  EXPECT_EQ(messages[logged],
            "Native PreRequest call did not end within its wait of 100ms for a record of 1 bytes: the request went on "
            "uninspected (0 more since the last report)");
}

TEST(NativeHandler, UpdateTimeoutAndFailureTexts) {
  NativeFixture f;
  f.Start();
  LogCapture log;
  http::Request r;
  // A full queue is UpdateRequest's error.
  f.b.scoreboard = std::make_shared<agent::Scoreboard>(0, f.b.clock);
  f.b.native.Scoreboard = f.b.scoreboard;
  f.b.engine->pre = TrackWith200;
  agent::RPCMsgOut out;
  ASSERT_TRUE(f.b.native.PreRequest(testing::Request(f.b.clock), out));
  agent::RPCMsgIn2 u = testing::Update(out.RequestID, 200);
  core::Status st = f.handler->AgentUpdateRequest(r, u);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().What().starts_with("unable to make native UpdateRequest call: Maximum queue length of "))
      << st.error().What();

  ASSERT_TRUE(f.b.native.PreRequest(testing::Request(f.b.clock), out));
  f.b.engine->post = [&](WAFMsgIn&) {
    f.b.clock.SleepFor(150 * core::kMillisecond);
    return core::Ok();
  };
  std::jthread t([&] { st = f.handler->AgentUpdateRequest(r, testing::Update(out.RequestID, 200)); });
  f.b.clock.BlockUntilSleepers(3);  // the call, its waiter and the watchdog
  f.b.clock.Advance(100 * core::kMillisecond);
  t.join();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "timeout in UpdateRequest call after 100ms");
  f.b.clock.Advance(100 * core::kMillisecond);
  EXPECT_TRUE(f.pool.WaitThreads(0, 10 * core::kSecond));
}

// A call's wait: the limit up to 8 KiB of record, then 10 us more a byte;
// the bytes are the record's target, header names and values and body.
TEST(NativeHandler, WaitGrowsWithTheRecord) {
  struct Case {
    int64_t bytes;
    core::Duration wait;
  } cases[] = {
      {0, 100 * core::kMillisecond},
      {8192, 100 * core::kMillisecond},
      {8193, 100 * core::kMillisecond + 10 * core::kMicrosecond},
      {200050, core::Duration(2018580000)},
      {300000 + (1 << 20), core::Duration(100000000 + 10000LL * (300000 + (1 << 20) - 8192))},
  };
  for (const auto& c : cases) EXPECT_EQ(NativeWait(kNativeTimeout, c.bytes), c.wait) << c.bytes;
  EXPECT_EQ(NativeWait(core::kMillisecond, 9192), core::kMillisecond + 10 * core::kMillisecond);

  agent::RPCMsgIn in;
  in.URI = "/a?b=c";                                  // 6
  in.HeadersIn = {{"Accept", "*/*"}, {"X-A", "12"}};  // 9 + 5
  in.HeadersOut = {{"Server", "up"}};                 // 8
  in.PostBody = "q=1";                                // 3
  in.ServerName = "not counted";
  EXPECT_EQ(RecordBytes(in), 31);
}

// A request whose record is large (a 200,000-byte form: 200,050 bytes with
// its target and header) waits 2,018 ms for its PreRequest, not 100 ms: a
// call that takes 1,800 ms decides the request, one that takes 3,000 ms is
// cut at 2,018 ms (forwarded uninspected, counted and logged once).
TEST(NativeHandlerThreads, LargeRequestWaitsItsScaledTime) {
  struct Case {
    int sleepMs;
    bool inTime;
  } cases[] = {{1800, true}, {3000, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sleepMs);
    NativeFixture f;
    LogCapture log;
    core::StopSignal forwarded;
    std::string seenBody, seenDecision;
    f.b.engine->pre = [&](WAFMsgIn& r) {
      f.b.clock.SleepFor(c.sleepMs * core::kMillisecond);
      return TrackWith200(r);
    };
    auto upstream = http::MakeHandler([&](http::ResponseWriter& w, http::Request& r) {
      seenDecision = r.header.Get("X-Vorsel-AgentResponse");
      auto body = http::ReadAll(*r.body, 1 << 20);
      if (body) seenBody = *body;
      (void)w.Write("ok");
      forwarded.Close();
    });
    auto native = std::shared_ptr<const RPCNative>(std::shared_ptr<void>(), &f.b.native);
    auto h = NewAgentNativeHandler(native, upstream, nullptr, nullptr, "s", "v", {.pool = &f.pool});
    const std::string body(200000, 'a');
    http::Request r = MakeRequest("/form");
    r.method = "POST";
    r.header.Add("Content-Type", "application/x-www-form-urlencoded");
    r.contentLength = static_cast<int64_t>(body.size());
    r.body = std::make_unique<http::StringBody>(body);
    MemoryWriter w;
    core::StopSignal returned;
    std::jthread request([&] {
      h->ServeHTTP(w, r);
      returned.Close();
    });
    f.b.clock.BlockUntilSleepers(2);  // the call and the watchdog
    f.b.clock.Advance(100 * core::kMillisecond);
    AsleepAhead(f.b.clock, 2);  // past the plain limit, the watchdog leaves the call alone
    EXPECT_FALSE(forwarded.IsClosed());
    if (c.inTime) {
      f.b.clock.Advance(1700 * core::kMillisecond);
      returned.Wait();
      EXPECT_EQ(seenDecision, "200");
      // Reported with UpdateRequest, as a tracked request is.
      EXPECT_EQ(f.Reports().size(), 1u);
    } else {
      f.b.clock.Advance(1918 * core::kMillisecond);  // 2,018 ms: just short of the wait
      AsleepAhead(f.b.clock, 2);
      EXPECT_FALSE(forwarded.IsClosed());
      f.b.clock.Advance(1 * core::kMillisecond);
      forwarded.Wait();
      EXPECT_EQ(seenDecision, "");
      f.b.clock.Advance(981 * core::kMillisecond);  // the late call ends
      returned.Wait();
      EXPECT_TRUE(f.Reports().empty());
    }
    EXPECT_EQ(seenBody, body);
    EXPECT_EQ(w.Body(), "ok");
    EXPECT_EQ(f.b.metrics->Agent->Counter(kNativeLateMetric), c.inTime ? 0 : 1);
    std::vector<std::string> late;
    for (const auto& m : log.Messages()) {
      if (m.starts_with("Native ")) late.push_back(m);
    }
    if (c.inTime) {
      EXPECT_TRUE(late.empty());
    } else {
      EXPECT_EQ(late, std::vector<std::string>{
                          "Native PreRequest call did not end within its wait of 2018ms for a record of 200050 bytes: "
                          "the request went on uninspected (0 more since the last report)"});
    }
  }
}

// The reports after the response wait by their record too: UpdateRequest by
// the request as inspected (its body included) and the response headers,
// PostRequest by its record (no body); 1,800 ms is in time, 3,000 ms is cut
// at 2,018 ms with the wait in the error, counted, and logged once a minute.
TEST(NativeHandler, ReportsWaitByTheirRecord) {
  NativeFixture f;
  f.Start();
  LogCapture log;
  http::Request large = MakeRequest("/form");
  large.method = "POST";
  large.header.Add("Content-Type", "application/x-www-form-urlencoded");
  large.contentLength = 200000;
  large.body = std::make_unique<http::StringBody>(std::string(200000, 'a'));
  http::Request plain = MakeRequest("/form");
  plain.header.Add("Content-Type", "application/x-www-form-urlencoded");
  http::Header big;  // 5 + 199,995 bytes of response header
  big.Add("X-Big", std::string(199995, 'b'));
  int sleepMs = 0;
  f.b.engine->post = [&](WAFMsgIn&) {
    f.b.clock.SleepFor(sleepMs * core::kMillisecond);
    return core::Ok();
  };
  f.b.engine->pre = TrackWith200;
  auto update = [&] {
    agent::RPCMsgOut out;
    EXPECT_TRUE(f.b.native.PreRequest(testing::Request(f.b.clock), out));
    return f.handler->AgentUpdateRequest(large, testing::Update(out.RequestID, 200));
  };
  auto post = [&] { return f.handler->AgentPostRequest(plain, 200, 500, 0, 0, big); };
  struct Case {
    const char* what;
    std::function<core::Status()> call;
    int sleepMs;
    const char* err;  // empty: in time
  } cases[] = {
      {"update in time", update, 1800, ""},
      {"update late", update, 3000, "timeout in UpdateRequest call after 2018ms"},
      {"post in time", post, 1800, ""},
      {"post late", post, 3000, "timeout in PostRequest call after 2018ms"},
  };
  int late = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sleepMs = c.sleepMs;
    core::Status st;
    {
      std::jthread t([&] { st = c.call(); });
      f.b.clock.BlockUntilSleepers(3);  // the call, its waiter and the watchdog
      f.b.clock.Advance(2018 * core::kMillisecond);
      if (*c.err != '\0') {
        AsleepAhead(f.b.clock, 3);  // the call, its waiter (just short of its wait) and the watchdog
        f.b.clock.Advance(1 * core::kMillisecond);
        late++;
      }
      t.join();
      f.b.clock.Advance(1000 * core::kMillisecond);  // a late call ends
      EXPECT_TRUE(f.pool.WaitThreads(0, 10 * core::kSecond));
    }
    if (*c.err == '\0') {
      EXPECT_TRUE(st) << st.error().What();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().What(), c.err);
    }
    EXPECT_EQ(f.b.metrics->Agent->Counter(kNativeLateMetric), late);
  }
  std::vector<std::string> lines;
  for (const auto& m : log.Messages()) {
    if (m.starts_with("Native ")) lines.push_back(m);
  }
  EXPECT_EQ(lines, std::vector<std::string>{"Native UpdateRequest call did not end within its wait of 2018ms for a "
                                            "record of 200050 bytes: its report was dropped (0 more since the last "
                                            "report)"});
}

// Two handlers inspecting on one thread: each record carries its own
// handler's identity, whatever identity the thread's last record had.
TEST(NativeHandler, RecordsKeepTheirHandlersIdentityOnOneThread) {
  NativeFixture f;
  f.Start();
  auto native = std::shared_ptr<const RPCNative>(std::shared_ptr<void>(), &f.b.native);
  auto other = NewAgentNativeHandler(native, http::MakeHandler([](http::ResponseWriter&, http::Request&) {}), {}, {},
                                     "Other/2.0", "other-module 2.0", {.pool = &f.pool});
  struct Identity {
    const AgentNativeHandler* handler;
    const char* module;
    const char* server;
  };
  const Identity order[] = {{f.handler.get(), "vorsel-agent-revproxy 1.0", "VorselAgent/1.0 revproxy test"},
                            {other.get(), "other-module 2.0", "Other/2.0"},
                            {other.get(), "other-module 2.0", "Other/2.0"},
                            {f.handler.get(), "vorsel-agent-revproxy 1.0", "VorselAgent/1.0 revproxy test"}};
  for (const Identity& next : order) {
    http::Request r;
    r.method = "GET";
    r.target = "/";
    r.protocol = "HTTP/1.1";
    r.remoteAddr = "10.0.0.1:5555";
    const agent::RPCMsgIn m = next.handler->NewRPCMsgIn(&r, false, -1, -1, -1);
    EXPECT_EQ(m.ModuleVersion, next.module);
    EXPECT_EQ(m.ServerVersion, next.server);
    ASSERT_TRUE(next.handler->AgentPreRequest(r));  // leaves its record's identity to the thread
  }
}

// The handler announces itself once with ModuleInit, in the background.
TEST(NativeHandler, ModuleInitOnce) {
  NativeFixture f;
  f.Start();
  ASSERT_TRUE(f.pool.WaitThreads(0, 10 * core::kSecond));
  EXPECT_EQ(f.pool.Started(), 1u);
  auto meta = f.b.meta->Snapshot();
  EXPECT_EQ(meta.ModuleType, "vorsel-agent-revproxy");
  EXPECT_EQ(meta.ModuleVersion, "1.0");
}

// 1,000 requests at once whose PreRequest overruns its limit: each is
// forwarded uninspected by a pool thread while its call still runs on the
// request's own thread, and each ServeHTTP returns once its call and its
// forwarding are over; the pool then shrinks back to its floor.
TEST(NativeHandlerThreads, OverrunningCallsLeaveNoThreadBehind) {
  Bundle b;
  b.native.clock = nullptr;  // real time: the limit below is 1 ms
  core::StopSignal gate;
  std::atomic<int> entered{0}, withHeader{0}, doneBeforeForward{0};
  b.engine->pre = [&](WAFMsgIn& r) {
    entered++;
    gate.Wait();
    r.WAFResponse = 406;  // dropped: the request was forwarded already
    return core::Ok();
  };
  std::atomic<int> reported{0};
  b.engine->post = [&](WAFMsgIn&) {
    reported++;
    return core::Ok();
  };
  constexpr int kCalls = 1000;
  struct Slot {
    http::Request r;
    MemoryWriter w;
    std::atomic<bool> forwarded{false};
  };
  std::vector<Slot> slots(kCalls);
  core::WaitGroup forwarded, served;
  forwarded.Add(kCalls);
  served.Add(kCalls);
  auto upstream = http::MakeHandler([&](http::ResponseWriter& w, http::Request& r) {
    if (r.header.Has("X-Vorsel-AgentResponse")) withHeader++;
    (void)w.Write("ok");
    slots[std::stoul(r.target.substr(1))].forwarded = true;
    forwarded.Done();
  });
  auto done = [&](const http::Request& r) {
    if (!slots[std::stoul(r.target.substr(1))].forwarded) doneBeforeForward++;
  };
  core::CallPool pool(core::CallPool::Options{.floor = 2, .idleTime = 20 * core::kMillisecond, .maxThreads = 0});
  auto native = std::shared_ptr<const RPCNative>(std::shared_ptr<void>(), &b.native);
  auto h =
      NewAgentNativeHandler(native, upstream, nullptr, done, "s", "v", {.pool = &pool, .timeout = core::kMillisecond});
  for (int i = 0; i < kCalls; i++) {
    slots[i].r = MakeRequest("/" + std::to_string(i));
    ASSERT_TRUE(pool.Submit([&, i] {
      h->ServeHTTP(slots[i].w, slots[i].r);
      served.Done();
    }));
  }
  ASSERT_TRUE(forwarded.WaitFor(60 * core::kSecond));  // every request went on while its call was stuck
  // A call may be taken over before its thread even reached the rules (the
  // limit is 1 ms); each still gets there, and stays stuck.
  for (int i = 0; i < 60000 && entered.load() < kCalls; i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(entered.load(), kCalls);
  EXPECT_EQ(served.Count(), kCalls);  // and none returned before its call
  gate.Close();
  ASSERT_TRUE(served.WaitFor(60 * core::kSecond));
  EXPECT_EQ(withHeader.load(), 0);
  EXPECT_EQ(doneBeforeForward.load(), 0);
  for (const auto& s : slots) {
    EXPECT_EQ(s.w.Status(), 200);
    EXPECT_EQ(s.w.Body(), "ok");
  }
  EXPECT_EQ(reported.load(), 0);
  h.reset();  // its watchdog's thread ends with it
  EXPECT_TRUE(pool.WaitThreads(2, 60 * core::kSecond)) << pool.Threads();
}

}  // namespace
}  // namespace vorsel::agentlib
