/*
 * Tests how a client request is turned into the request sent upstream, and how round robin picks
 * the upstream. Most tests build an http::Request, run it through RewriteRequest and compare
 * target, host and headers with expected values. The result carries its headers in two places,
 * ready-written lines and a small map, which a helper merges into one sorted list for comparison.
 * The later tests check upstream rotation alone, then ForwardConfig, which joins rotation and
 * rewriting behind one Route call.
 */
#include "revproxy/forward.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <thread>
#include <utility>
#include <vector>

#include "core/log.h"
#include "log_capture.h"

namespace vorsel::revproxy {
namespace {

using Lines = std::vector<std::pair<std::string, std::string>>;

// A name with several values gives one pair per value, so repeated headers stay visible in
// comparisons.
Lines Flatten(const http::Header& h) {
  Lines out;
  for (const auto& [name, values] : h.All()) {
    for (const auto& v : values) out.emplace_back(name, v);
  }
  return out;
}

// What the upstream's head carries: the written lines and the map's, in name
// order (a name's values keep their order).
Lines Flatten(const UpstreamRequest& r) {
  // The map's entries go in first, so if a name occurred in both places the stable sort below
  // would put the map's values ahead of the written ones.
  Lines out = Flatten(r.Header);
  std::string_view rest = r.HeaderLines;
  while (!rest.empty()) {
    const size_t end = rest.find("\r\n");
    const size_t colon = rest.find(": ");
    // A line without ": " finds the separator of a later line, or npos, which is the largest
    // size_t. Both lie beyond the line end, so one comparison catches them.
    if (end == std::string_view::npos || colon > end) {
      ADD_FAILURE() << "malformed header lines: " << r.HeaderLines;
      // Without a valid line end there is no way to move forward, so parsing stops after recording
      // the failure.
      break;
    }
    out.emplace_back(std::string(rest.substr(0, colon)), std::string(rest.substr(colon + 2, end - colon - 2)));
    rest.remove_prefix(end + 2);
  }
  // Only names are compared, and the sort is stable, so values of the same name keep their order.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

http::ParsedURL URL(std::string_view text) {
  auto u = http::ParseURL(text);
  // EXPECT is used because ASSERT works only in functions returning void. After a failed parse the
  // test goes on with an empty URL.
  EXPECT_TRUE(u.has_value()) << text;
  return u.value_or(http::ParsedURL{});
}

// The defaults describe a plain HTTP request from a trusted client whose Host is passed on, so a
// table entry states only what differs. Designated initializers must follow the order of these
// fields.
struct Case {
  const char* name;
  Lines in{};                        // the client's headers
  std::string host = "app.example";  // the client's Host
  std::string remote = "192.0.2.7:40000";
  bool tls = false;
  bool trust = true;
  bool passHost = true;
  std::string wantHost{};
  Lines want{};
};

// Covers which headers survive, which are computed and which are dropped. X-Forwarded-Server is
// set to the proxy's own name in each case, even for a trusted client that sent another. A trusted
// X-Forwarded-For is joined into one line and extended with the remote address without its port.
// Trusted proto and host values are kept unless empty, with one exception: a WebSocket upgrade
// rewrites the proto to ws or wss, so a trusted "wss" without TLS ends as "ws".
TEST(RewriteRequest, HeaderTable) {
  // A value with CR, LF or NUL is dropped whole, not cleaned: of two X-A values only "ok" remains.
  // A Host containing a line break counts as no Host, so the upstream's address is used and
  // X-Forwarded-Host is left out. When Connection names X-Forwarded-For, the client's value goes
  // but the proxy's own is still added. A remote address without a port cannot extend the list: a
  // trusted list then passes as two separate lines, an untrusted one is removed.
  const std::vector<Case> cases = {
      {.name = "plain request",
       .in = {{"Accept", "*/*"}, {"User-Agent", "curl/8"}, {"Cookie", "a=1"}, {"Cookie", "b=2"}},
       .wantHost = "app.example",
       .want = {{"Accept", "*/*"},
                {"Cookie", "a=1"},
                {"Cookie", "b=2"},
                {"User-Agent", "curl/8"},
                {"X-Forwarded-For", "192.0.2.7"},
                {"X-Forwarded-Host", "app.example"},
                {"X-Forwarded-Proto", "http"},
                {"X-Forwarded-Server", "proxy-1"}}},
      {.name = "pass-host-header off",
       .passHost = false,
       .wantHost = "10.0.0.5:8080",
       .want = {{"X-Forwarded-For", "192.0.2.7"},
                {"X-Forwarded-Host", "app.example"},
                {"X-Forwarded-Proto", "http"},
                {"X-Forwarded-Server", "proxy-1"}}},
      {.name = "trusted forwarding headers kept and extended",
       .in = {{"X-Forwarded-For", "198.51.100.1"},
              {"X-Forwarded-For", "198.51.100.2, 198.51.100.3"},
              {"X-Forwarded-Proto", "https"},
              {"X-Forwarded-Host", "front.example"},
              {"X-Forwarded-Server", "spoofed"}},
       .wantHost = "app.example",
       .want = {{"X-Forwarded-For", "198.51.100.1, 198.51.100.2, 198.51.100.3, 192.0.2.7"},
                {"X-Forwarded-Host", "front.example"},
                {"X-Forwarded-Proto", "https"},
                {"X-Forwarded-Server", "proxy-1"}}},
      {.name = "untrusted forwarding headers replaced",
       .in = {{"X-Forwarded-For", "198.51.100.1"},
              {"X-Forwarded-Proto", "https"},
              {"X-Forwarded-Host", "front.example"}},
       .trust = false,
       .wantHost = "app.example",
       .want = {{"X-Forwarded-For", "192.0.2.7"},
                {"X-Forwarded-Host", "app.example"},
                {"X-Forwarded-Proto", "http"},
                {"X-Forwarded-Server", "proxy-1"}}},
      {.name = "trusted but empty values are computed",
       .in = {{"X-Forwarded-Proto", ""}, {"X-Forwarded-Host", ""}},
       .tls = true,
       .wantHost = "app.example",
       .want = {{"X-Forwarded-For", "192.0.2.7"},
                {"X-Forwarded-Host", "app.example"},
                {"X-Forwarded-Proto", "https"},
                {"X-Forwarded-Server", "proxy-1"}}},
      {.name = "no Host: upstream's Host, no X-Forwarded-Host",
       .host = "",
       .trust = false,
       .wantHost = "10.0.0.5:8080",
       .want = {{"X-Forwarded-For", "192.0.2.7"}, {"X-Forwarded-Proto", "http"}, {"X-Forwarded-Server", "proxy-1"}}},
      {.name = "hop-by-hop headers removed, also those Connection names",
       .in = {{"Connection", "keep-alive, X-Private, X-Forwarded-For"},
              {"Keep-Alive", "timeout=5"},
              {"Proxy-Authenticate", "Basic"},
              {"Proxy-Authorization", "Basic eDp5"},
              {"Proxy-Connection", "keep-alive"},
              {"Te", "trailers"},
              {"Trailer", "X-Sum"},
              {"Transfer-Encoding", "chunked"},
              {"Upgrade", "h2c"},
              {"X-Private", "secret"},
              {"X-Kept", "1"}},
       .wantHost = "app.example",
       .want = {{"X-Forwarded-For", "192.0.2.7"},
                {"X-Forwarded-Host", "app.example"},
                {"X-Forwarded-Proto", "http"},
                {"X-Forwarded-Server", "proxy-1"},
                {"X-Kept", "1"}}},
      {.name = "WebSocket upgrade keeps hop-by-hop headers",
       .in = {{"Connection", "keep-alive, Upgrade"},
              {"Upgrade", "WebSocket"},
              {"Sec-Websocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
              {"Sec-Websocket-Version", "13"}},
       .wantHost = "app.example",
       .want = {{"Connection", "keep-alive, Upgrade"},
                {"Sec-Websocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                {"Sec-Websocket-Version", "13"},
                {"Upgrade", "WebSocket"},
                {"X-Forwarded-For", "192.0.2.7"},
                {"X-Forwarded-Host", "app.example"},
                {"X-Forwarded-Proto", "ws"},
                {"X-Forwarded-Server", "proxy-1"}}},
      {.name = "WebSocket upgrade over TLS",
       .in = {{"Connection", "Upgrade"}, {"Upgrade", "websocket"}},
       .tls = true,
       .wantHost = "app.example",
       .want = {{"Connection", "Upgrade"},
                {"Upgrade", "websocket"},
                {"X-Forwarded-For", "192.0.2.7"},
                {"X-Forwarded-Host", "app.example"},
                {"X-Forwarded-Proto", "wss"},
                {"X-Forwarded-Server", "proxy-1"}}},
      {.name = "WebSocket upgrade with a trusted non-https proto",
       .in = {{"Connection", "Upgrade"}, {"Upgrade", "websocket"}, {"X-Forwarded-Proto", "wss"}},
       .wantHost = "app.example",
       .want = {{"Connection", "Upgrade"},
                {"Upgrade", "websocket"},
                {"X-Forwarded-For", "192.0.2.7"},
                {"X-Forwarded-Host", "app.example"},
                {"X-Forwarded-Proto", "ws"},
                {"X-Forwarded-Server", "proxy-1"}}},
      {.name = "IPv6 client",
       .remote = "[2001:db8::1]:5555",
       .wantHost = "app.example",
       .want = {{"X-Forwarded-For", "2001:db8::1"},
                {"X-Forwarded-Host", "app.example"},
                {"X-Forwarded-Proto", "http"},
                {"X-Forwarded-Server", "proxy-1"}}},
      {.name = "remote without port, trusted: header as received",
       .in = {{"X-Forwarded-For", "198.51.100.1"}, {"X-Forwarded-For", "198.51.100.2"}},
       .remote = "@unix",
       .wantHost = "app.example",
       .want = {{"X-Forwarded-For", "198.51.100.1"},
                {"X-Forwarded-For", "198.51.100.2"},
                {"X-Forwarded-Host", "app.example"},
                {"X-Forwarded-Proto", "http"},
                {"X-Forwarded-Server", "proxy-1"}}},
      {.name = "remote without port, untrusted: client's value not passed",
       .in = {{"X-Forwarded-For", "198.51.100.1"}},
       .remote = "@unix",
       .trust = false,
       .wantHost = "app.example",
       .want = {{"X-Forwarded-Host", "app.example"}, {"X-Forwarded-Proto", "http"}, {"X-Forwarded-Server", "proxy-1"}}},
      {.name = "CR, LF and NUL dropped",
       .in = {{"X-A", "ok"},
              {"X-A", "bad\r\nInjected: 1"},
              {"X-B", std::string("nul\0x", 5)},
              {"X-C", "line\nfeed"},
              {"Bad Name", "v"},
              {"X-Forwarded-For", "198.51.100.1\r\nX: y"},
              {"X-Forwarded-Host", "evil\r\n"}},
       .host = "app.example\r\nX: y",
       .wantHost = "10.0.0.5:8080",
       .want = {{"X-A", "ok"},
                {"X-Forwarded-For", "192.0.2.7"},
                {"X-Forwarded-Proto", "http"},
                {"X-Forwarded-Server", "proxy-1"}}},
  };
  // The path and query of the upstream URL differ from the client's on purpose: only its scheme
  // and host may show up in the result.
  const auto target = URL("http://10.0.0.5:8080/ignored/path?ignored=1");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Request in;
    in.method = "POST";
    // The encoded slash and space must come out unchanged; decoding %2F would alter the path's
    // structure.
    in.target = "/a%2Fb/c?x=1&y=%20";
    in.host = c.host;
    in.remoteAddr = c.remote;
    in.contentLength = 12;
    // The presence of a TLS state, even an empty one, marks the connection as encrypted and turns
    // the computed proto into https or wss.
    if (c.tls) in.tls = http::TLSState{};
    // Add keeps earlier values of the same name, which the cases with repeated headers need.
    for (const auto& [n, v] : c.in) in.header.Add(n, v);
    ForwardRewriter rw{.Hostname = "proxy-1", .TrustForwardHeader = c.trust};
    auto out = RewriteRequest(in, target, c.passHost, rw);
    EXPECT_EQ(out.Method, "POST");
    EXPECT_EQ(out.Scheme, "http");
    EXPECT_EQ(out.Address, "10.0.0.5:8080");
    EXPECT_EQ(out.RequestURI, "/a%2Fb/c?x=1&y=%20");
    EXPECT_EQ(out.Protocol, "HTTP/1.1");
    EXPECT_EQ(out.ContentLength, 12);
    EXPECT_EQ(out.Host, c.wantHost);
    EXPECT_EQ(Flatten(out), c.want);
  }
}

// The head's lines as the upstream gets them: the client's headers in name
// order (canonical names, a name's values in their order), then the
// forwarding headers; Expect stays for the upstream client.
TEST(RewriteRequest, HeaderLinesExactly) {
  http::Request in;
  in.method = "POST";
  in.target = "/cart?add=3";
  in.host = "shop.example";
  in.remoteAddr = "[2001:db8::7]:51000";
  in.contentLength = 3;
  // Names come in mixed case and out of order. "Cookie" and "cookie" must end up under one
  // canonical name with their values in arrival order, and the two spellings of X-Forwarded-For
  // must likewise be joined into one list.
  for (const auto& [n, v] : Lines{{"user-agent", "Mozilla/5.0"},
                                  {"Cookie", "session=4f6c"},
                                  {"cookie", "cart=3"},
                                  {"Expect", "100-continue"},
                                  {"Connection", "keep-alive, X-Drop"},
                                  {"X-Drop", "1"},
                                  {"x-forwarded-for", "198.51.100.23"},
                                  {"X-Forwarded-For", "203.0.113.1"},
                                  {"X-Forwarded-Proto", "https"},
                                  {"Accept", "text/html"}}) {
    in.header.Add(n, v);
  }
  auto out = RewriteRequest(in, URL("http://10.0.0.5:8080"), true,
                            ForwardRewriter{.Hostname = "proxy-1", .TrustForwardHeader = true});
  EXPECT_EQ(out.HeaderLines,
            "Accept: text/html\r\n"
            "Cookie: session=4f6c\r\n"
            "Cookie: cart=3\r\n"
            "User-Agent: Mozilla/5.0\r\n"
            "X-Forwarded-For: 198.51.100.23, 203.0.113.1, 2001:db8::7\r\n"
            "X-Forwarded-Host: shop.example\r\n"
            "X-Forwarded-Proto: https\r\n"
            "X-Forwarded-Server: proxy-1\r\n");
  // Expect is the one header left in the map, so it must not appear among the written lines above.
  EXPECT_EQ(Flatten(out.Header), (Lines{{"Expect", "100-continue"}}));
  EXPECT_EQ(out.Host, "shop.example");

  // Untrusted: none of the client's forwarding values, and a remote address
  // without a port gives no X-Forwarded-For at all.
  in.remoteAddr = "pipe";
  // Trust is not set here and the expected lines show it is off: the client's "https" gives way to
  // the computed "http". Host passing is off too, so Host becomes the upstream's address while
  // X-Forwarded-Host still names the client's.
  out = RewriteRequest(in, URL("http://10.0.0.5:8080"), false, ForwardRewriter{.Hostname = "proxy-1"});
  EXPECT_EQ(out.HeaderLines,
            "Accept: text/html\r\n"
            "Cookie: session=4f6c\r\n"
            "Cookie: cart=3\r\n"
            "User-Agent: Mozilla/5.0\r\n"
            "X-Forwarded-Host: shop.example\r\n"
            "X-Forwarded-Proto: http\r\n"
            "X-Forwarded-Server: proxy-1\r\n");
  EXPECT_EQ(out.Host, "10.0.0.5:8080");

  // An Expect that Connection names is hop-by-hop like any other.
  in.header.Set("Connection", "expect");
  out = RewriteRequest(in, URL("http://10.0.0.5:8080"), false, ForwardRewriter{.Hostname = "proxy-1"});
  EXPECT_TRUE(out.Header.Empty());
  // Leaving out the first letter catches the header in either "Expect" or "expect" spelling.
  EXPECT_EQ(out.HeaderLines.find("xpect"), std::string::npos) << out.HeaderLines;
}

// A request of many fields is rewritten field by field as a short one: the
// fields past the first walk's notes (the forwarding ones, one the
// Connection header names, the hop-by-hop ones) are told apart as well.
TEST(RewriteRequest, ManyFieldsRewrittenAsFew) {
  http::Request in;
  in.method = "GET";
  in.target = "/";
  in.host = "shop.example";
  in.remoteAddr = "192.0.2.7:40000";
  std::string fill;
  // Numbers from 100 to 169 all have three digits, so name order equals the order of adding. With
  // 2 and 10, "10" would sort first and the expected text could not be built in the same loop.
  for (int i = 0; i < 70; i++) {
    const std::string name = "A-Fill-" + std::to_string(100 + i);
    in.header.Add(name, "v" + std::to_string(i));
    fill += name + ": v" + std::to_string(i) + "\r\n";
  }
  // The Zz names sort after every fill header, so they come late in the walk. Zz-Te only ends like
  // the hop-by-hop Te and must stay, while Zz-Drop goes because Connection names it.
  for (const auto& [n, v] : Lines{{"Connection", "Zz-Drop"},
                                  {"Zz-Drop", "1"},
                                  {"Zz-Keep", "2"},
                                  {"Zz-Te", "3"},
                                  {"X-Forwarded-For", "198.51.100.23"},
                                  {"X-Forwarded-Host", "front.example"},
                                  {"X-Forwarded-Proto", "https"},
                                  {"X-Forwarded-Server", "elsewhere"}}) {
    in.header.Add(n, v);
  }
  const std::string hop[] = {"Keep-Alive", "Trailer", "Upgrade", "Proxy-Connection"};
  // The value "x" for Upgrade is no WebSocket request, and Connection does not name Upgrade
  // either, so all four are removed and the Upgrade flag at the end stays false.
  for (const auto& name : hop) in.header.Add(name, "x");
  const auto out = RewriteRequest(in, URL("http://10.0.0.5:8080"), true,
                                  ForwardRewriter{.Hostname = "proxy-1", .TrustForwardHeader = true});
  EXPECT_EQ(out.HeaderLines, fill +
                                 "Zz-Keep: 2\r\n"
                                 "Zz-Te: 3\r\n"
                                 "X-Forwarded-For: 198.51.100.23, 192.0.2.7\r\n"
                                 "X-Forwarded-Host: front.example\r\n"
                                 "X-Forwarded-Proto: https\r\n"
                                 "X-Forwarded-Server: proxy-1\r\n");
  EXPECT_TRUE(out.Header.Empty());
  EXPECT_FALSE(out.Upgrade);
}

// The upstream gets the origin form of the client's target: never the
// proxy's own authority, never the client's user information.
TEST(RewriteRequest, RequestTargetForms) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"/a%2Fb/c?x=1&y=%20", "/a%2Fb/c?x=1&y=%20"},
      {"http://alice:pw@127.0.0.1:8080/abs?q", "/abs?q"},
      {"HTTP://proxy.example/p/../q", "/p/../q"},
      {"https://h:443", "/"},
      {"http://h?q=1", "/?q=1"},
      {"http://u@h/p#frag", "/p"},
      {"*", "*"},
      {"127.0.0.1:443", "127.0.0.1:443"},
      {"//h/p", "//h/p"},
  };
  const auto target = URL("http://10.0.0.5:8080/ignored");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    http::Request in;
    in.method = "GET";
    in.target = c.in;
    in.host = "h";
    in.remoteAddr = "127.0.0.1:5000";
    auto out = RewriteRequest(in, target, true, ForwardRewriter{.Hostname = "proxy-1", .TrustForwardHeader = true});
    EXPECT_EQ(out.RequestURI, c.want);
  }
}

// A thread's next rewrite writes into the texts its last request sent
// upstream left (KeepRewriteTexts): each gives the same target and lines as a
// rewrite on a thread with nothing kept, whatever came before it.
TEST(RewriteRequest, KeptTextsLeaveNothingOfTheLastRequest) {
  struct Step {
    const char* target;
    Lines headers;
  };
  // Long and short requests alternate, so a tail left over from a longer target or header block
  // would show up in the next, shorter one.
  const Step steps[] = {
      {"/a/long/path/of/a/product/page?q=running+shoes&page=2&sort=price_asc",
       {{"User-Agent", "Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0"},
        {"Accept", "text/html,application/xhtml+xml"},
        {"Cookie", "session=4f6c2b9a1e7d4c3b8a2f"}}},
      {"/", {}},
      {"http://alice:pw@h/abs?q", {{"Accept", "*/*"}}},
      {"/short", {{"X-One", "1"}}},
      {"/again/a/longer/target/than/the/one/before/it", {{"Accept", "*/*"}, {"X-Two", "2"}}},
  };
  const auto target = URL("http://10.0.0.5:8080");
  const ForwardRewriter rw{.Hostname = "proxy-1", .TrustForwardHeader = false};
  auto request = [](const Step& s) {
    http::Request in;
    in.method = "GET";
    in.target = s.target;
    in.host = "shop.example";
    in.remoteAddr = "192.0.2.7:40000";
    for (const auto& [n, v] : s.headers) in.header.Add(n, v);
    return in;
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.target);
    const http::Request in = request(s);
    UpstreamRequest fresh;
    // A new thread has no kept texts, so its result is the reference. Joining before the next line
    // makes fresh safe to read and finishes the copy from the other thread.
    std::thread([&] { fresh = RewriteRequest(in, target, true, rw); }).join();
    UpstreamRequest out = RewriteRequest(in, target, true, rw);
    EXPECT_EQ(out.RequestURI, fresh.RequestURI);
    EXPECT_EQ(out.HeaderLines, fresh.HeaderLines);
    // This hands the texts over for the thread's next rewrite and leaves both strings empty, so
    // the comparisons have to come first.
    KeepRewriteTexts(out);
    EXPECT_TRUE(out.RequestURI.empty());
    EXPECT_TRUE(out.HeaderLines.empty());
  }
}

TEST(RewriteRequest, WebSocketUpgradeDetection) {
  // Connection is searched token by token across all its values, ignoring case and surrounding
  // spaces, so " upgrade " in a second header counts. "Upgraded" does not, since a token must
  // match in full. Both headers are needed, and Upgrade must name websocket.
  struct {
    Lines h;
    bool want;
  } cases[] = {
      {{{"Connection", "Upgrade"}, {"Upgrade", "websocket"}}, true},
      {{{"Connection", "keep-alive"}, {"Connection", " upgrade "}, {"Upgrade", "WEBSOCKET"}}, true},
      {{{"Upgrade", "websocket"}}, false},
      {{{"Connection", "Upgrade"}, {"Upgrade", "h2c"}}, false},
      {{{"Connection", "Upgraded"}, {"Upgrade", "websocket"}}, false},
  };
  for (const auto& c : cases) {
    http::Header h;
    for (const auto& [n, v] : c.h) h.Add(n, v);
    EXPECT_EQ(IsWebSocketUpgrade(h), c.want) << Flatten(h).size();
  }
}

TEST(RoundRobin, TurnsBeginningWithFirstAndFoldsDuplicates) {
  // The repeated a:1 is folded into its first place, leaving a rotation of three. Seven calls make
  // two full rounds and start a third; unfolded, a:1 would get twice the share of the others.
  auto rr = RoundRobin::Make({URL("http://a:1"), URL("http://b:2"), URL("http://a:1"), URL("https://c")});
  ASSERT_TRUE(rr.has_value());
  std::vector<std::string> got;
  for (int i = 0; i < 7; ++i) got.push_back((*rr)->Next().Host);
  EXPECT_EQ(got, (std::vector<std::string>{"a:1", "b:2", "c", "a:1", "b:2", "c", "a:1"}));
  // An empty list is refused here, so Next can count on having at least one upstream.
  EXPECT_FALSE(RoundRobin::Make({}).has_value());
}

TEST(RoundRobinThread, EvenShareUnderConcurrentUse) {
  auto rr = RoundRobin::Make({URL("http://a:1"), URL("http://b:2")});
  ASSERT_TRUE(rr.has_value());
  std::atomic<int> a{0}, b{0};
  {
    // The inner block joins all threads before the counters are read.
    std::vector<std::jthread> ts;
    for (int t = 0; t < 4; ++t) {
      ts.emplace_back([&] {
        // The conditional picks one of the two atomics and the increment applies to it. Four
        // threads make 4000 calls in strict alternation, so each upstream gets exactly 2000 in
        // whatever order the threads run; a lost or repeated turn would upset the split.
        for (int i = 0; i < 1000; ++i) ((*rr)->Next().Host == "a:1" ? a : b)++;
      });
    }
  }
  EXPECT_EQ(a.load(), 2000);
  EXPECT_EQ(b.load(), 2000);
}

// Both header settings are switched off so that ForwardConfig's handling of them can be seen in
// the routed request. Upstreams keep the order given, which the rotation test depends on.
std::shared_ptr<agent::ReverseProxyListenerConfig> Listener(std::vector<std::string_view> upstreams) {
  auto lc = std::make_shared<agent::ReverseProxyListenerConfig>();
  lc->URL = URL("http://127.0.0.1:0");
  lc->TrustProxyHeaders = false;
  lc->PassHostHeader = false;
  for (auto u : upstreams) {
    auto up = std::make_shared<agent::ReverseProxyUpstreamConfig>();
    up->URL = URL(u);
    lc->Upstreams.push_back(up);
  }
  return lc;
}

TEST(ForwardConfig, RoutesInTurnWithListenerSettings) {
  auto c = ForwardConfig(Listener({"http://127.0.0.1:8001", "https://127.0.0.1:8002/base"}),
                         std::make_shared<Metrics>(), nullptr);
  ASSERT_TRUE(c.has_value());
  EXPECT_FALSE(c->Rewriter.TrustForwardHeader);
  // The name depends on the machine running the test, so it is only checked for being present and
  // is reused below as the expected X-Forwarded-Server.
  EXPECT_FALSE(c->Rewriter.Hostname.empty());
  http::Request in;
  in.method = "GET";
  in.target = "/x?y";
  in.host = "client.example";
  in.remoteAddr = "127.0.0.1:5000";
  in.header.Add("X-Forwarded-For", "203.0.113.9");
  // Each Route call takes the next turn, so the order of these three lines matters: with two
  // upstreams the third call is back at the first.
  auto first = c->Route(in);
  auto second = c->Route(in);
  auto third = c->Route(in);
  EXPECT_EQ(first.Scheme + "://" + first.Address, "http://127.0.0.1:8001");
  EXPECT_EQ(second.Scheme + "://" + second.Address, "https://127.0.0.1:8002");
  EXPECT_EQ(third.Address, "127.0.0.1:8001");
  // The "/base" path of the second upstream is not put in front of the client's target.
  EXPECT_EQ(second.RequestURI, "/x?y");
  EXPECT_EQ(second.Host, "127.0.0.1:8002");
  EXPECT_EQ(Flatten(second), (Lines{{"X-Forwarded-For", "127.0.0.1"},
                                    {"X-Forwarded-Host", "client.example"},
                                    {"X-Forwarded-Proto", "http"},
                                    {"X-Forwarded-Server", c->Rewriter.Hostname}}));
}

TEST(ForwardConfig, NoUpstreamIsNoConfig) {
  // The capture has to be in place before ForwardConfig runs, since the message is logged during
  // that call. Comparing the whole list also proves that nothing else was logged.
  LogCapture log;
  EXPECT_FALSE(ForwardConfig(Listener({}), std::make_shared<Metrics>(), nullptr).has_value());
  EXPECT_EQ(log.Messages(),
            std::vector<std::string>{"Could not create reverse proxy load balancer: no upstream servers"});
}

}  // namespace
}  // namespace vorsel::revproxy
