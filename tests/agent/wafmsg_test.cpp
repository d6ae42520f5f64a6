/*
 * Checks how a request record is built from the module's message and how rules then change it.
 * NewWAFMsgIn takes over the sent facts and derives the rest: identifier, path, query and body
 * arguments, header indexes and client address. Lists are shared handles that are copied before a
 * change, so many tests hold a second handle and check that it stays as it was. A record can also
 * be built in storage that KeepWAFMsgIn put aside, and must then equal a new one. The last tests
 * cover the whitelist and the configuration map that the record consults.
 */
#include "agent/wafmsg.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/mapany.h"
#include "agent/object_id.h"
#include "agent/whitelistparam.h"
#include "core/ip.h"
#include "gosh/header_map.h"

namespace vorsel::agent {
namespace {

// Gives an empty text for an absent list as well as for an empty one; a test that must tell them
// apart asks Absent().
std::string ShowPairs(const Pairs& pairs) {
  std::string s;
  for (const auto& p : pairs) s += "[" + p.Name + " " + p.Value + "]";
  return s;
}

IPNetworks Local() {
  std::vector<core::IPNet> nets;
  for (const char* c : {"10.0.0.0/8", "127.0.0.0/8", "192.168.0.0/16"}) nets.push_back(core::ParseCIDR(c)->net);
  return IPNetworks(std::move(nets));
}

// Takes the message by value and moves it on, so a caller that needs one of its lists afterwards
// has to keep a handle before the call.
std::shared_ptr<WAFMsgIn> Build(RPCMsgIn in, std::string_view ipHeader = "X-Forwarded-For") {
  return NewWAFMsgIn(std::move(in), "agent-host", ipHeader, Local());
}

// Accepts lower case alone, as made identifiers have it. An identifier the module sent may use
// upper case and is compared directly instead.
bool IsLowerHex24(std::string_view s) {
  if (s.size() != 24) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

TEST(NewWAFMsgIn, RequestIdentifier) {
  // A sent identifier of 24 hex digits is kept as it came, in either case.
  for (const char* kept : {"0123456789abcdef01234567", "0123456789ABCDEF01234567"}) {
    RPCMsgIn in;
    in.RequestID = kept;
    EXPECT_EQ(Build(in)->RequestIDStr, kept);
  }
  // The rejected texts are empty, one digit short, one digit long, and of the right length with a
  // 'g' in it. Each is replaced by a new identifier, not repaired.
  for (const char* made : {"", "0123456789abcdef0123456", "0123456789abcdef012345678", "0123456789abcdef0123456g"}) {
    RPCMsgIn in;
    in.RequestID = made;
    std::string id = Build(in)->RequestIDStr;
    EXPECT_TRUE(IsLowerHex24(id)) << made << " gave " << id;
  }
  EXPECT_NE(NewObjectID(), NewObjectID());
  // The parts are printed in fixed widths of 8, 6, 4 and 6 digits, 24 in all. Leading zeros are
  // kept, as 0x0506 shows.
  EXPECT_EQ(ObjectIDText(0x01020304, 0xaabbcc, 0x0506, 0x778899), "01020304aabbcc0506778899");
}

TEST(NewWAFMsgIn, FactsAreTakenOverAndListsShared) {
  RPCMsgIn in;
  in.AccessKeyID = "key";
  in.ModuleVersion = "mod 1.0";
  in.ServerName = "srv";
  in.Timestamp = 1700000000;
  in.NowMillis = 5;
  in.RemoteAddr = "192.0.2.1";
  in.Method = "GET";
  in.Scheme = "https";
  in.URI = "/";
  in.Protocol = "HTTP/1.1";
  in.TLSProtocol = "TLSv1.3";
  in.TLSCipher = "TLS_AES_128_GCM_SHA256";
  in.WAFResponse = -1;
  in.ResponseCode = 201;
  in.ResponseMillis = 7;
  in.ResponseSize = 99;
  in.HeadersIn = Pairs{{"Accept", "*/*"}};
  in.HeadersOut = Pairs{{"Server", "x"}};
  // This second handle stays behind when the message is moved into the record, and lets the test
  // see that the list was shared rather than copied.
  Pairs headersIn = in.HeadersIn;
  auto m = Build(in);
  EXPECT_EQ(m->AccessKeyID, "key");
  EXPECT_EQ(m->ServerName, "srv");
  EXPECT_EQ(m->Timestamp, 1700000000);
  EXPECT_EQ(m->Method, "GET");
  EXPECT_EQ(m->Scheme, "https");
  EXPECT_EQ(m->Protocol, "HTTP/1.1");
  EXPECT_EQ(m->TLSProtocol, "TLSv1.3");
  EXPECT_EQ(m->TLSCipher, "TLS_AES_128_GCM_SHA256");
  EXPECT_EQ(m->WAFResponse, -1);
  EXPECT_EQ(m->ResponseCode, 201);
  EXPECT_EQ(m->ResponseMillis, 7);
  EXPECT_EQ(m->ResponseSize, 99);
  EXPECT_EQ(m->ServerHostname, "agent-host");
  EXPECT_TRUE(m->HeadersIn.SharesWith(headersIn));
  EXPECT_EQ(m->ResponseHeaders.Get("server"), "x");
  EXPECT_TRUE(m->Signals->empty());
  // A new record has no signals, attributes or attacks and asks for no callback. The attribute and
  // attack handles are absent rather than empty, which the JSON dump shows as null.
  EXPECT_FALSE(m->GetNeedsPostRequestCallback());
  EXPECT_TRUE(m->Summation.Attrs.Absent());
  EXPECT_TRUE(m->Summation.Attacks.Absent());
  EXPECT_TRUE(m->PostArgs.Absent());

  // The index borrows the shared list: changing the record's list afterwards copies it first.
  m->HeadersIn.Mutable()[0].Value = "changed";
  EXPECT_EQ(m->RequestHeaders.Get("accept"), "*/*");
  EXPECT_EQ(headersIn[0].Value, "*/*");
}

TEST(NewWAFMsgIn, PathAndQuery) {
  struct Case {
    std::string uri;
    const char* path;
    const char* query;
    const char* args;
  };
  // The first '?' splits the address, so "/a?b?c" has the query "b?c". A plus becomes a space in
  // the path too, and a broken escape stays as it is. With a semicolon the arguments come twice:
  // "a=1;b=2" gives the whole as the value of a, then the pairs a=1 and b=2.
  const Case cases[] = {
      {"/a%20b+c?x=1&y=%41", "/a b c", "x=1&y=%41", "[x 1][y A]"},
      {"/a?b?c", "/a", "b?c", "[b?c ]"},
      {"/p", "/p", "", ""},
      {"/p?", "/p", "", ""},
      {"/bad%zz%4", "/bad%zz%4", "", ""},
      {"/q?a=1;b=2", "/q", "a=1;b=2", "[a 1;b=2][a 1][b 2]"},
      {"", "", "", ""},
  };
  for (const auto& c : cases) {
    RPCMsgIn in;
    in.URI = c.uri;
    auto m = Build(in);
    EXPECT_EQ(m->URI, c.uri);
    EXPECT_EQ(m->Path, c.path) << c.uri;
    EXPECT_EQ(m->Query, c.query) << c.uri;
    EXPECT_EQ(ShowPairs(m->QueryArgs), c.args) << c.uri;
  }
}

TEST(NewWAFMsgIn, HeadersServerNameAndUserAgent) {
  RPCMsgIn in;
  in.HeadersIn = Pairs{{"HOST", "shop"}, {"User-Agent", "curl%2F8.0+x"}, {"User-Agent", "second"}};
  auto m = Build(in);
  // Without a ServerName from the module, the Host header supplies it, whatever its case.
  EXPECT_EQ(m->ServerName, "shop");
  // The first User-Agent is taken and unescaped: %2F becomes a slash and the plus a space. The
  // index still holds both headers.
  EXPECT_EQ(m->UserAgent, "curl/8.0 x");
  EXPECT_EQ(m->RequestHeaders.GetAll("user-agent").size(), 2u);

  RPCMsgIn named;
  named.ServerName = "given";
  named.HeadersIn = Pairs{{"Host", "shop"}};
  // A name the module sent wins over the Host header.
  EXPECT_EQ(Build(named)->ServerName, "given");
  EXPECT_EQ(Build(RPCMsgIn{})->UserAgent, "");
}

constexpr const char* kLongIPHeader = "X-Client-Address-As-Seen-By-The-Outermost-Load-Balancer-Of-This-Site";
constexpr const char* kLongIPHeaderLower = "x-client-address-as-seen-by-the-outermost-load-balancer-of-this-site";

TEST(NewWAFMsgIn, ClientAddress) {
  struct Case {
    const char* header;
    Pairs headers;
    const char* remote;
    const char* ip;
    const char* source;
    uint32_t ipInt;
  };
  const Case cases[] = {
      {"X-Real-IP", {{"X-Real-IP", "203.0.113.7"}}, "10.0.0.1", "203.0.113.7", "x-real-ip", 3405803783u},
      {"X-Real-IP", {}, "192.0.2.1", "192.0.2.1", "socket", 3221225985u},
      {"X-Real-IP", {}, "192.0.2.1:5000", "192.0.2.1:5000", "socket", 0},
      {"x-forwarded-for",
       {{"X-Forwarded-For", "203.0.113.7, 10.0.0.2"}},
       "10.0.0.1",
       "203.0.113.7",
       "x-forwarded-for",
       3405803783u},
      {"X-Forwarded-For",
       {{"X-Forwarded-For", "198.51.100.1"}, {"X-Forwarded-For", "203.0.113.7"}},
       "10.0.0.1",
       "198.51.100.1",
       "x-forwarded-for",
       3325256705u},
      {"X-Forwarded-For", {{"X-Forwarded-For", "10.0.0.5"}}, "10.0.0.1", "10.0.0.5", "x-forwarded-for", 167772165u},
      {"X-Forwarded-For", {{"X-Forwarded-For", "2001:db8::1"}}, "10.0.0.1", "2001:db8::1", "x-forwarded-for", 0},
      {"X-Forwarded-For", {{"X-Forwarded-For", "garbage"}}, "10.0.0.1", "10.0.0.1", "socket", 167772161u},
      // A name longer than the usual is lowered as well.
      {kLongIPHeader, {{kLongIPHeader, "203.0.113.7"}}, "10.0.0.1", "203.0.113.7", kLongIPHeaderLower, 3405803783u},
  };
  for (const auto& c : cases) {
    RPCMsgIn in;
    in.RemoteAddr = c.remote;
    in.HeadersIn = c.headers;
    auto m = Build(in, c.header);
    EXPECT_EQ(m->ClientIP, c.ip) << ShowPairs(c.headers);
    EXPECT_EQ(m->ClientIPSource, c.source) << ShowPairs(c.headers);
    EXPECT_EQ(m->ClientIPInt, c.ipInt) << ShowPairs(c.headers);
    // Choosing a client address from a header leaves the peer address as it was.
    EXPECT_EQ(m->RemoteAddr, c.remote);
  }
}

// A peer of a socket of both families is the IPv4 address it maps, in
// RemoteAddr and in the address rules compare (ClientIP, ClientIPInt); any
// other text stays as the module sent it.
TEST(NewWAFMsgIn, MappedIPv4PeerIsTheIPv4Address) {
  struct Case {
    const char* remote;
    const char* xff;  // nullptr: no client-IP header
    const char* wantRemote;
    const char* wantIP;
    uint32_t wantInt;
  };
  // The mapped address may be written in either case, with dotted digits or as hex groups: a01:203
  // is 10.1.2.3. With a port the brackets go and the port stays, but ClientIPInt is then 0. An
  // empty port, a port with a letter or an octet of 300 leaves the whole text unchanged.
  const Case cases[] = {
      {"::ffff:127.0.0.1", nullptr, "127.0.0.1", "127.0.0.1", 2130706433u},
      {"::FFFF:10.1.2.3", nullptr, "10.1.2.3", "10.1.2.3", 167838211u},
      {"::ffff:a01:203", nullptr, "10.1.2.3", "10.1.2.3", 167838211u},
      {"[::ffff:10.1.2.3]:5000", nullptr, "10.1.2.3:5000", "10.1.2.3:5000", 0},
      {"[::ffff:10.1.2.3]:", nullptr, "[::ffff:10.1.2.3]:", "[::ffff:10.1.2.3]:", 0},
      {"[::ffff:10.1.2.3]:50x", nullptr, "[::ffff:10.1.2.3]:50x", "[::ffff:10.1.2.3]:50x", 0},
      {"[2001:db8::1]:5000", nullptr, "[2001:db8::1]:5000", "[2001:db8::1]:5000", 0},
      {"::1", nullptr, "::1", "::1", 0},
      {"2001:db8::1", nullptr, "2001:db8::1", "2001:db8::1", 0},
      {"2001:DB8::1", nullptr, "2001:DB8::1", "2001:DB8::1", 0},
      {"192.0.2.1", nullptr, "192.0.2.1", "192.0.2.1", 3221225985u},
      {"::ffff:300.1.2.3", nullptr, "::ffff:300.1.2.3", "::ffff:300.1.2.3", 0},
      {"garbage", nullptr, "garbage", "garbage", 0},
      {"", nullptr, "", "", 0},
      // The address a client-IP header names is shown and compared the same way.
      {"::ffff:10.0.0.1", "::ffff:203.0.113.7", "10.0.0.1", "203.0.113.7", 3405803783u},
      {"10.0.0.1", "::ffff:203.0.113.7, ::ffff:10.0.0.2", "10.0.0.1", "203.0.113.7", 3405803783u},
      {"10.0.0.1", "2001:db8::7", "10.0.0.1", "2001:db8::7", 0},
  };
  for (const auto& c : cases) {
    RPCMsgIn in;
    in.RemoteAddr = c.remote;
    // With a null xff the record gets no headers at all, so the client address comes from
    // RemoteAddr.
    if (c.xff) in.HeadersIn = Pairs{{"X-Forwarded-For", c.xff}};
    auto m = Build(in);
    EXPECT_EQ(m->RemoteAddr, c.wantRemote) << c.remote;
    EXPECT_EQ(m->ClientIP, c.wantIP) << c.remote << " " << (c.xff ? c.xff : "");
    EXPECT_EQ(m->ClientIPInt, c.wantInt) << c.remote;
  }
}

TEST(NewWAFMsgIn, BodyByContentType) {
  // Thirty nested lists are deeper than the JSON walk goes. Here no value is reached, so the body
  // is the one argument left.
  std::string nest30 = std::string(30, '[') + std::string(30, ']');
  // The pair "a" is found before the deep value stops the walk, so both the pair and the fallback
  // body appear.
  std::string nestWithPairs = "{\"a\":\"x\",\"b\":" + std::string(30, '[') + std::string(30, ']') + "}";
  struct Case {
    Pairs headers;
    std::string body;
    std::string args;
  };
  // Names of walked values are paths, such as "/a". A body that cannot be parsed is passed on
  // whole as "jsonbody" or "xmlbody", so rules still see it; an XML body that declares ISO-8859-1
  // ends that way too. A Content-Encoding header or a type that is not handled leaves no
  // arguments, and of two Content-Type headers the first decides.
  const Case cases[] = {
      {{{"Content-Type", "application/json"}}, R"({"a":"x"})", "[/a x]"},
      {{{"Content-Type", "application/json"}, {"Content-Encoding", "gzip"}}, R"({"a":"x"})", ""},
      {{{"Content-Type", "application/json"}}, "{bad", "[jsonbody {bad]"},
      // A walk stopped by its depth limit keeps its pairs, and the body follows them for what came after.
      {{{"Content-Type", "application/json"}}, nestWithPairs, "[/a x][jsonbody " + nestWithPairs + "]"},
      {{{"Content-Type", "application/json"}}, nest30, "[jsonbody " + nest30 + "]"},
      {{{"content-type", "application/x-www-form-urlencoded"}}, "a=1&b=%41", "[a 1][b A]"},
      {{{"Content-Type", "text/xml"}}, "<a>x y</a>", "[/a x y]"},
      {{{"Content-Type", "text/xml"}}, "<a>x y", "[xmlbody <a>x y]"},
      {{{"Content-Type", "application/xml; charset=utf-8"}}, "<a>x y</a>", ""},
      {{{"Content-Type", "text/xml"}},
       "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a/>",
       "[xmlbody <?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a/>]"},
      {{{"Content-Type", "text/plain"}}, "a=1", ""},
      {{}, "a=1", ""},
      {{{"Content-Type", "application/json"}, {"Content-Type", "text/plain"}}, R"({"a":"x"})", "[/a x]"},
  };
  for (const auto& c : cases) {
    RPCMsgIn in;
    in.HeadersIn = c.headers;
    in.PostBody = c.body;
    auto m = Build(in);
    EXPECT_EQ(ShowPairs(m->PostArgs), c.args) << c.body;
    // The body itself is kept unchanged, whether it was walked or not.
    EXPECT_EQ(m->PostBody, c.body);
  }
}

// Every field of a record, as text (a made identifier as "made").
std::string ShowRecord(const WAFMsgIn& m) {
  std::string s;
  // One "name=value" line for each field, so that a failed comparison of two records shows which
  // field differs. A field added to the record needs a line here, or the reuse test below cannot
  // notice a value left over from an earlier request.
  auto add = [&](std::string_view name, std::string_view v) { s.append(name).append("=").append(v).append("\n"); };
  auto index = [](const gosh::HeaderMap& h) {
    std::string out;
    // Writes the entries in the order Each gives them, so a difference in order between two
    // indexes shows up as well.
    h.Each([&](std::string_view k, std::string_view v) { out.append(k).append(":").append(v).append(";"); });
    return out;
  };
  // An absent and an empty list print the same entries, so the word is put in front to keep them
  // apart.
  auto absent = [](bool a) { return a ? "absent" : "present"; };
  add("AccessKeyID", m.AccessKeyID);
  add("ServerName", m.ServerName);
  add("Timestamp", std::to_string(m.Timestamp));
  add("RemoteAddr", m.RemoteAddr);
  add("Method", m.Method);
  add("Scheme", m.Scheme);
  add("URI", m.URI);
  add("Protocol", m.Protocol);
  add("TLS", m.TLSProtocol + " " + m.TLSCipher);
  add("Response", std::to_string(m.WAFResponse) + " " + std::to_string(m.ResponseCode) + " " +
                      std::to_string(m.ResponseMillis) + " " + std::to_string(m.ResponseSize));
  add("HeadersIn", std::string(absent(m.HeadersIn.Absent())) + ShowPairs(m.HeadersIn));
  add("HeadersOut", std::string(absent(m.HeadersOut.Absent())) + ShowPairs(m.HeadersOut));
  add("PostBody", m.PostBody);
  add("ServerHostname", m.ServerHostname);
  add("Path", m.Path);
  add("Query", m.Query);
  add("RequestIDStr", m.RequestIDStr);
  add("ClientRequestID", m.ClientRequestID);
  add("UserAgent", m.UserAgent);
  add("QueryArgs", std::string(absent(m.QueryArgs.Absent())) + ShowPairs(m.QueryArgs));
  add("PostArgs", std::string(absent(m.PostArgs.Absent())) + ShowPairs(m.PostArgs));
  add("ClientIP", m.ClientIP + " " + m.ClientIPSource + " " + std::to_string(m.ClientIPInt));
  add("Config", m.Config.IsValid() ? "valid" : "invalid");
  add("ClientRequestIDHeader", m.ClientRequestIDHeader);
  std::string attrs = absent(m.Summation.Attrs.Absent());
  // An absent handle can still be dereferenced and then gives an empty map, so no check is needed
  // before the loop.
  for (const auto& [k, v] : *m.Summation.Attrs) attrs += " " + k + "=" + v;
  add("Attrs", attrs);
  std::string attacks = absent(m.Summation.Attacks.Absent());
  for (const auto& a : *m.Summation.Attacks) attacks += " " + a;
  add("Attacks", attacks);
  std::string signals = absent(m.Signals.Absent());
  for (const auto& g : *m.Signals) signals += " " + g.Type + "/" + g.Location + "/" + g.Value + "/" + g.Detector;
  add("Signals", signals);
  add("RequestHeaders", index(m.RequestHeaders));
  add("ResponseHeaders", index(m.ResponseHeaders));
  add("NeedsPost", m.GetNeedsPostRequestCallback() ? "yes" : "no");
  return s;
}

// Records built one after the other in the storage the last one left are
// the records NewWAFMsgIn makes, whatever the last one held or a run did to it.
TEST(NewWAFMsgIn, BuiltInTheLastRecordsStorage) {
  struct Case {
    std::string uri;
    std::vector<Pair> headers;
    std::string body;
    const char* id;
  };
  // Used as a body argument in one case and as a query argument in the next, so that storage sized
  // for short texts has to grow and is later reused for shorter ones.
  const std::string longValue(300, 'v');
  const std::vector<Case> cases = {
      {"/shop/search?q=running+shoes&page=2&sort=price_asc&utm_source=newsletter",
       {{"Host", "shop.example"},
        {"User-Agent", "Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0"},
        {"X-Forwarded-For", "198.51.100.23"},
        {"Cookie", "session=4f6c2b9a1e7d4c3b8a2f"}},
       "",
       "0123456789abcdef01234567"},
      // Fewer query arguments than the last record, each shorter.
      {"/a?x=1", {{"Host", "b.example"}}, "", ""},
      // No query, no headers, a form body.
      {"/form",
       {{"Content-Type", "application/x-www-form-urlencoded"}},
       "a=1&b=" + longValue,
       "0123456789ABCDEF01234567"},
      // More query arguments again, one far longer, and a Content-Encoding (the body not walked).
      {"/b%20c?k=" + longValue + "&k=2&z",
       {{"Content-Encoding", "gzip"}, {"USER-AGENT", "curl/8"}, {"x-forwarded-for", "10.0.0.1, 203.0.113.9"}},
       "a=1",
       ""},
      {"/", {}, "", "fedcba9876543210fedcba98"},
  };
  // Builds the message anew on each call, because it is moved into the record and each case needs
  // it twice.
  auto make = [&](const Case& c) {
    RPCMsgIn in;
    in.RequestID = c.id;
    in.AccessKeyID = c.id[0] ? "key" : "";
    in.Timestamp = 1700000000;
    // The case without headers has a mapped peer, so the rewriting of the address is also tried in
    // used storage.
    in.RemoteAddr = c.headers.empty() ? "::ffff:192.0.2.7" : "192.0.2.1";
    in.Method = c.body.empty() ? "GET" : "POST";
    in.Scheme = "http";
    in.URI = c.uri;
    in.Protocol = "HTTP/1.1";
    in.WAFResponse = -1;
    in.ResponseCode = -1;
    in.ResponseMillis = -1;
    in.ResponseSize = -1;
    in.HeadersIn = Pairs(c.headers);
    in.PostBody = c.body;
    return in;
  };
  auto show = [](const WAFMsgIn& m, const Case& c) {
    std::string s = ShowRecord(m);
    if (c.id[0] == '\0') {  // a made identifier differs from record to record
      EXPECT_TRUE(IsLowerHex24(m.RequestIDStr)) << m.RequestIDStr;
      // The label "RequestIDStr=" is 13 characters long and the identifier after it 24. The two
      // records get different made identifiers, so these are masked before the comparison.
      s.replace(s.find("RequestIDStr=") + 13, 24, "made");
    }
    return s;
  };
  // The first round reuses records as they were built; the second changes each one before it is
  // put aside, so leftovers from a run are covered too.
  for (int round = 0; round < 2; ++round) {
    WAFMsgInSpare spare;
    const WAFMsgIn* last = nullptr;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.uri);
      const std::shared_ptr<WAFMsgIn> fresh = Build(make(c));
      std::shared_ptr<WAFMsgIn> m = NewWAFMsgIn(spare, make(c), "agent-host", "X-Forwarded-For", Local());
      if (last != nullptr) {
        // Without this check the test would also pass if each record were newly allocated and
        // nothing were reused.
        EXPECT_EQ(m.get(), last);  // the same record again
      }
      // The new record is the reference: anything that survives from the case before shows up as a
      // differing line.
      EXPECT_EQ(show(*m, c), show(*fresh, c));
      // What a run may leave on a record.
      if (round == 1) {
        m->AddSignal("sqli", "query", "1 or 1=1", "IsSQLI");
        m->SetAttr("k", "v");
        m->AddAttack("sqli");
        m->NeedRequest();
        m->SetClientRequestID("cid");
        m->RequestHeaders.Append("x-added", "1");
        m->Config = NewMapAny();
      }
      // The address is taken before the move, because KeepWAFMsgIn leaves m null and the record in
      // spare.rec.
      last = m.get();
      KeepWAFMsgIn(std::move(m), spare);
      EXPECT_EQ(m, nullptr);
      EXPECT_EQ(spare.rec.get(), last);
    }
  }
}

// A record or list that another holder still has is left to it unchanged.
TEST(NewWAFMsgIn, HeldRecordsAreNotBuiltOver) {
  RPCMsgIn in;
  in.URI = "/p?a=1&b=2";
  in.HeadersIn = Pairs{{"Host", "h.example"}};
  WAFMsgInSpare spare;
  std::shared_ptr<WAFMsgIn> tracked = NewWAFMsgIn(spare, RPCMsgIn(in), "agent-host", "", Local());
  // With a second owner the record must not be put aside, as the next request would overwrite what
  // that owner reads.
  std::shared_ptr<WAFMsgIn> held = tracked;  // e.g. the tracked-request list's
  const std::string before = ShowRecord(*held);
  KeepWAFMsgIn(std::move(tracked), spare);
  EXPECT_EQ(tracked, nullptr);
  // The tracked handle is given up all the same; just the storage is not kept.
  EXPECT_EQ(spare.rec, nullptr);

  // The record alone is free, its query list is not (an upload record's copy).
  std::shared_ptr<WAFMsgIn> m = NewWAFMsgIn(spare, RPCMsgIn(in), "agent-host", "", Local());
  EXPECT_NE(m.get(), held.get());
  // Shares the query list but not the record, so the two have to be judged separately.
  Pairs upload = m->QueryArgs;
  const WAFMsgIn* mine = m.get();
  KeepWAFMsgIn(std::move(m), spare);
  EXPECT_EQ(spare.rec.get(), mine);
  // The record is kept, but its query list is not, since building the next arguments in it would
  // change the list held in upload.
  EXPECT_TRUE(spare.queryArgs.Absent());
  RPCMsgIn next;
  next.URI = "/q?c=3";
  m = NewWAFMsgIn(spare, RPCMsgIn(next), "agent-host", "", Local());
  EXPECT_EQ(ShowPairs(m->QueryArgs), "[c 3]");
  EXPECT_EQ(ShowPairs(upload), "[a 1][b 2]");
  // The first record was held through two more builds and still has each of its fields.
  EXPECT_EQ(ShowRecord(*held), before);

  // Large texts are given back, not kept.
  next.URI = "/" + std::string(3 * kSpareTextBytes, 'p');
  m = NewWAFMsgIn(spare, RPCMsgIn(next), "agent-host", "", Local());
  KeepWAFMsgIn(std::move(m), spare);
  ASSERT_NE(spare.rec, nullptr);
  // Capacity is checked, not size: an emptied string may still hold its memory, and one long
  // address would otherwise stay allocated for as long as the spare does.
  EXPECT_LE(spare.rec->Path.capacity(), kSpareTextBytes);
  EXPECT_LE(spare.rec->URI.capacity(), kSpareTextBytes);
}

TEST(WAFMsgIn, SignalsAndTags) {
  WAFMsgIn m;
  // One argument is too few, since the type and the detector are both needed. The failed call must
  // leave no signal behind.
  std::vector<std::string_view> one{"XSS"};
  auto bad = m.AddTag(one);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().What(), "AddTag needs at least two args");
  EXPECT_FALSE(m.HasATag());

  std::vector<std::string_view> three{"XSS", "rule", "ignored"};
  auto tag = m.AddTag(three);
  ASSERT_TRUE(tag.has_value());
  // The first argument becomes the type and the second the detector; a third is ignored, and
  // location and value stay empty.
  EXPECT_EQ(*tag, (SignalData{"XSS", "", "", "rule", 0}));
  m.AddSignal("SQLI", "query", "id=1", "sqli");
  m.AddSignal("XSS", "body", "q=<s>", "xss");
  // Types are listed in the order they were added, with repeats.
  EXPECT_EQ(m.TagsCSV(), "XSS,SQLI,XSS");
  EXPECT_EQ(m.TagList(), (std::vector<std::string>{"XSS", "SQLI", "XSS"}));
  EXPECT_TRUE(m.HasATag());
  EXPECT_TRUE(m.HasTag("XSS"));
  EXPECT_FALSE(m.HasTag("xss"));
  // Three signals have the indexes 0 to 2, so 3 and -1 are both errors and change nothing.
  EXPECT_FALSE(m.RemoveSignal(3).has_value());
  EXPECT_FALSE(m.RemoveSignal(-1).has_value());

  SignalList before = m.Signals;  // an upload record holding the list sees no later change
  std::vector<std::string_view> xss{"XSS"};
  // Each signal of the named type goes, not just the first: "XSS,SQLI,XSS" becomes "SQLI".
  ASSERT_TRUE(m.RemoveTag(xss).has_value());
  EXPECT_EQ(m.TagsCSV(), "SQLI");
  EXPECT_EQ(before->size(), 3u);
  auto none = m.RemoveTag({});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().What(), "RemoveTag needs at least one args");

  m.AddSignal("A", "", "", "");
  m.AddSignal("B", "", "", "");
  // The list is SQLI, A, B at this point, so index 1 is A. The later signals move down and keep
  // their order.
  auto removed = m.RemoveSignal(1);
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(removed->Type, "A");
  EXPECT_EQ(m.TagsCSV(), "SQLI,B");
  ASSERT_TRUE(m.ClearSignals().has_value());
  EXPECT_EQ(m.TagsCSV(), "");
  EXPECT_FALSE(m.HasATag());
}

TEST(WAFMsgIn, ASignalAddedWhileAnotherHoldsTheListLeavesThatListAsItWas) {
  WAFMsgIn m;
  m.AddSignal("SQLI", "query", "id=1", "sqli");
  // Spare capacity is the risky situation: adding in place would need no new memory and so could
  // slip into the list the other holder reads. Without it the test would prove nothing.
  ASSERT_GT(m.Signals->capacity(), m.Signals->size());  // the list has room for the next signal
  SignalList held = m.Signals;                          // an upload record holding the list
  m.AddSignal("XSS", "body", "q=<s>", "xss");
  ASSERT_EQ(held->size(), 1u);
  EXPECT_EQ(held->front(), (SignalData{"SQLI", "query", "id=1", "sqli", 0}));
  ASSERT_EQ(m.Signals->size(), 2u);
  EXPECT_EQ((*m.Signals)[1], (SignalData{"XSS", "body", "q=<s>", "xss", 0}));
  EXPECT_FALSE(m.Signals.SharesWith(held));
  // Held no more: the record's own list takes the next ones.
  held.Reset();
  m.AddSignal("A", "", "", "");
  m.AddSignal("B", "", "b=1", "d");
  EXPECT_EQ(m.TagsCSV(), "SQLI,XSS,A,B");
  EXPECT_EQ(m.Signals->back(), (SignalData{"B", "", "b=1", "d", 0}));
}

TEST(WAFMsgIn, WhitelistedSignals) {
  WAFMsgIn m;
  m.Config = NewMapAny();
  ASSERT_TRUE(MapAnySet(m.Config, "WhiteListParam", WhiteListParamValue(NewWhiteListParam("id:SQLI"))).has_value());
  // A whitelisted signal is not added, and the caller gets an empty SignalData instead of an
  // error.
  EXPECT_EQ(m.AddSignal("SQLI", "query", "id=1 or 1=1", "sqli"), SignalData{});
  EXPECT_FALSE(m.HasATag());
  // The entry "id:SQLI" needs the same type and a value that starts with the name and an equals
  // sign. Another name, a bare "id" and another type are therefore all added.
  EXPECT_EQ(m.AddSignal("SQLI", "query", "name=1", "sqli").Type, "SQLI");
  EXPECT_EQ(m.AddSignal("SQLI", "query", "id", "sqli").Type, "SQLI");
  EXPECT_EQ(m.AddSignal("XSS", "query", "id=<s>", "xss").Type, "XSS");
  EXPECT_EQ(m.Signals->size(), 3u);

  WAFMsgIn text;
  text.Config = NewMapAny();
  // The same text as a plain string is not parsed, so nothing is whitelisted; the configuration
  // must hold the value made by WhiteListParamValue.
  ASSERT_TRUE(MapAnySet(text.Config, "WhiteListParam", tmpl::Value::String("id:SQLI")).has_value());
  EXPECT_EQ(text.AddSignal("SQLI", "query", "id=1", "sqli").Type, "SQLI");
  WAFMsgIn noConfig;
  EXPECT_EQ(noConfig.AddSignal("SQLI", "query", "id=1", "sqli").Type, "SQLI");
}

TEST(WAFMsgIn, AttributesResponseAndFlags) {
  WAFMsgIn m;
  EXPECT_TRUE(m.AddAttack("sqli"));
  EXPECT_TRUE(m.AddAttack("xss"));
  EXPECT_EQ(*m.Summation.Attacks, (std::vector<std::string>{"sqli", "xss"}));
  EXPECT_TRUE(m.SetAttr("a", "1"));
  // Setting an attribute again replaces its value, while attacks are appended to a list.
  EXPECT_TRUE(m.SetAttr("a", "2"));
  EXPECT_EQ(m.Summation.Attrs->at("a"), "2");

  EXPECT_EQ(m.SetResponse(406), 406);
  EXPECT_EQ(m.WAFResponse, 406);
  // The argument comes back whole, but the record keeps its low 32 bits as a signed number: 2^32 +
  // 200 is stored as 200, and 0xFFFFFFFF as -1.
  EXPECT_EQ(m.SetResponse((int64_t{1} << 32) + 200), (int64_t{1} << 32) + 200);
  EXPECT_EQ(m.WAFResponse, 200);
  EXPECT_EQ(m.SetResponse(0xFFFFFFFF), 0xFFFFFFFF);
  EXPECT_EQ(m.WAFResponse, -1);

  EXPECT_FALSE(m.GetRequest());
  // NeedRequest also turns on the post-request callback, which SetNeedsPostRequestCallback can do
  // alone.
  EXPECT_TRUE(m.NeedRequest());
  EXPECT_TRUE(m.GetRequest());
  EXPECT_TRUE(m.GetNeedsPostRequestCallback());
  WAFMsgIn other;
  EXPECT_TRUE(other.SetNeedsPostRequestCallback());
  EXPECT_TRUE(other.GetNeedsPostRequestCallback());
  m.SetClientRequestID("cid");
  EXPECT_EQ(m.ClientRequestID, "cid");
  EXPECT_EQ(m.ClientRequestIDHeader, "");

  RPCMsgIn2 up;
  up.ResponseCode = 404;
  up.ResponseMillis = 12;
  up.ResponseSize = 345;
  up.HeadersOut = Pairs{{"Content-Type", "text/html"}};
  // The update replaces the response facts, shares its header list with the record and rebuilds
  // the index from it.
  m.AddResponse(up);
  EXPECT_EQ(m.ResponseCode, 404);
  EXPECT_EQ(m.ResponseMillis, 12);
  EXPECT_EQ(m.ResponseSize, 345);
  EXPECT_TRUE(m.HeadersOut.SharesWith(up.HeadersOut));
  EXPECT_EQ(m.ResponseHeaders.Get("content-type"), "text/html");

  HTTPResponse resp;
  resp.StatusCode = 502;
  resp.Header = {{"Set-Cookie", {"s=1"}}, {"X-A", {"1", "2"}}, {"AUTHORIZATION", {"x"}}};
  m.AddResponseFromHTTP(resp);
  EXPECT_EQ(m.ResponseCode, 502);
  // ContentLength was not set, and the size is then 0 rather than the 345 of the update before.
  EXPECT_EQ(m.ResponseSize, 0);
  EXPECT_GE(m.ResponseMillis, 1);
  EXPECT_LE(m.ResponseMillis, 100);
  // Headers with several values become one pair for each value. The credential headers are missing
  // from the index as well as from the list, and the earlier Content-Type is gone.
  EXPECT_EQ(ShowPairs(m.HeadersOut), "[X-A 1][X-A 2]");
  EXPECT_EQ(m.ResponseHeaders.GetAll("x-a").size(), 2u);
  EXPECT_FALSE(m.ResponseHeaders.Exists("set-cookie"));
  resp.ContentLength = 77;
  m.AddResponseFromHTTP(resp);
  EXPECT_EQ(m.ResponseSize, 77);
}

TEST(FilterHeaders, DropsCredentialsInAnyCase) {
  HTTPHeader h = {{"Set-Cookie", {"a"}},   {"COOKIE", {"b"}},      {"authorization", {"c"}},
                  {"X-Auth-Token", {"d"}}, {"Accept", {"1", "2"}}, {"X-Cookie-Like", {"e"}}};
  // Names are compared whole, without regard to case, so "X-Cookie-Like" stays although it
  // contains "cookie".
  EXPECT_EQ(ShowPairs(FilterHeaders(h)), "[Accept 1][Accept 2][X-Cookie-Like e]");
}

TEST(WhiteListParam, Parsing) {
  // Prints each name with its types in map order, with a comma after each type, so that an empty
  // type stays visible.
  auto show = [](const WhiteListParam& w) {
    std::string s;
    for (const auto& [name, types] : w.Map) {
      s += name + "=";
      for (const auto& t : types) s += t + ",";
      s += ";";
    }
    return s;
  };
  // Entries are split at spaces and each at its last colon, so "a:b:XSS" allows XSS for the name
  // "a:b".
  EXPECT_EQ(show(NewWhiteListParam("id:SQLI q:XSS a:b:XSS")), "a:b=XSS,;id=SQLI,;q=XSS,;");
  // An entry without a colon ends the parsing: what came before stays and "q:XSS" is lost. The
  // next case does the same with two spaces, which make an empty entry.
  EXPECT_EQ(show(NewWhiteListParam("id:SQLI bad q:XSS")), "id=SQLI,;");
  EXPECT_EQ(show(NewWhiteListParam("id:SQLI  q:XSS")), "id=SQLI,;");
  // Types of a repeated name are collected, with duplicates kept.
  EXPECT_EQ(show(NewWhiteListParam("id:SQLI id:XSS id:XSS")), "id=SQLI,XSS,XSS,;");
  EXPECT_EQ(show(NewWhiteListParam("")), "");
  // A lone colon counts as an entry with an empty name and one empty type.
  EXPECT_EQ(show(NewWhiteListParam(":")), "=,;");
  EXPECT_EQ(WhiteListParamValue(NewWhiteListParam("x:y")).TypeName(), "agent.WhiteListParam");
}

TEST(MapAny, OperationsAndFreeze) {
  MapAny m = NewMapAny();
  auto set = MapAnySet(m, "k", tmpl::Value::Int(3));
  ASSERT_TRUE(set.has_value());
  EXPECT_EQ(set->AsInt(), 3);
  auto sub = MapAnyNewSubMap(m, "sub");
  ASSERT_TRUE(sub.has_value());
  EXPECT_TRUE(tmpl::IsMapAny(*sub));
  EXPECT_TRUE(MapAnyGetSubMap(m, "sub").IsValid());
  // A key that holds a number, a missing key and a map of another type all give an invalid map
  // rather than an error, so callers test IsValid().
  EXPECT_FALSE(MapAnyGetSubMap(m, "k").IsValid());
  EXPECT_FALSE(MapAnyGetSubMap(m, "missing").IsValid());
  ASSERT_TRUE(MapAnySet(m, "plain", tmpl::Value::NewMap(tmpl::Type::AnyMap())).has_value());
  EXPECT_FALSE(MapAnyGetSubMap(m, "plain").IsValid());
  // NewSubMap replaces whatever the key held.
  ASSERT_TRUE(MapAnyNewSubMap(m, "k").has_value());
  EXPECT_TRUE(MapAnyGetSubMap(m, "k").IsValid());

  // Freezing also covers the maps inside, as the failed set on "sub" shows, and it stops new
  // submaps as well as new values.
  m.Freeze();
  auto frozen = MapAnySet(m, "k", tmpl::Value::Int(4));
  EXPECT_FALSE(frozen.has_value());
  EXPECT_FALSE(MapAnyNewSubMap(m, "n").has_value());
  EXPECT_FALSE(MapAnySet(MapAnyGetSubMap(m, "sub"), "x", tmpl::Value::Int(1)).has_value());
  // A default MapAny has no map behind it: setting is an error, while reading gives a null
  // pointer.
  EXPECT_FALSE(MapAnySet(MapAny{}, "x", tmpl::Value::Int(1)).has_value());
  EXPECT_EQ(MapAnyGet(MapAny{}, "x"), nullptr);
}

}  // namespace
}  // namespace vorsel::agent
