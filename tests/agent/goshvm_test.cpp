// Rule sets: compiling, the init script's map, the enabled state, request runs and their failures, the setters and
// detector bindings, and the built-in standalone rules over requests carrying each kind of attack.
#include "agent/goshvm.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "agent/builtin_rules.h"
#include "agent/state.h"
#include "agent/wafmsg.h"
#include "agent/whitelistparam.h"
#include "gosh/association.h"
#include "gosh/gosh.h"
#include "gosh/matcher.h"
#include "ipv4/int.h"
#include "rule_set_fixture.h"
#include "tmpl/budget.h"
#include "tmpl/builtins.h"
#include "tmpl/format.h"
#include "tmpl/template.h"

namespace vorsel::agent {
namespace {

using ruletest::MustVM;
using ruletest::Request;
using ruletest::TestVersion;

struct VM {
  std::shared_ptr<GoshVM> vm;
};

std::vector<std::string> SignalLines(const WAFMsgIn& r) {
  std::vector<std::string> out;
  for (const SignalData& s : *r.Signals) out.push_back(s.Type + "|" + s.Location + "|" + s.Value + "|" + s.Detector);
  return out;
}

class ProcessingSwitch : public ::testing::Test {
 protected:
  void SetUp() override { SetProcessingRequests(true); }
  void TearDown() override { SetProcessingRequests(true); }
};

using NewGoshVMTest = ProcessingSwitch;

TEST_F(NewGoshVMTest, FailureMessages) {
  struct Case {
    const char* init;
    const char* pre;
    const char* post;
    const char* prefix;
  } cases[] = {
      {"{{ if }}", "", "", "Error parsing initscript: "},
      {"{{ $.Set \"a\" (index \"x\" 5) }}", "", "", "Failure executing initscript: "},
      {"", "{{ nosuchfunc }}", "", "Failure parsing prerequest script: "},
      {"", "", "{{ end }}", "Failure parsing postrequest script: "},
  };
  for (const Case& c : cases) {
    auto vm = NewGoshVM(c.init, c.pre, c.post, scriptengine::Metrics::New(), TestVersion());
    ASSERT_FALSE(vm.has_value()) << c.prefix;
    EXPECT_TRUE(vm.error().Message().starts_with(c.prefix)) << vm.error().Message();
    EXPECT_GT(vm.error().Message().size(), std::string_view(c.prefix).size());
  }
}

TEST_F(NewGoshVMTest, InitScriptSeesItsKeysAndItsMapIsFrozen) {
  auto vm = MustVM(R"({{ $.Set "v" $.SemVer.Version }}{{ $.Set "m" ($.SemVer.MinVersion 1 6 0) }})"
                   R"({{ $s := call $.ImportNewIntervalSet "" }}{{ $.Set "w" (call $.NewWhiteListParam "id:SQLI") }})"
                   R"({{ $.Set "r" (lt (call $.randFloat) 1.0) }}{{ $.Metrics.Agent.Inc "agent.test" }})"
                   R"({{ $.AgentConfig.Set "upload-interval" "5s" }})",
                   R"({{ $.Config.Set "x" 1 }})");
  ASSERT_TRUE(vm);
  const tmpl::Value* v = MapAnyGet(vm->Config(), "v");
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->AsString(), "1.7.0");
  EXPECT_TRUE(MapAnyGet(vm->Config(), "m")->AsBool());
  EXPECT_TRUE(MapAnyGet(vm->Config(), "r")->AsBool());
  EXPECT_EQ(MapAnyGetSubMap(vm->Config(), "AgentConfig").Map()->Get("upload-interval")->AsString(), "5s");
  // A request run cannot write the shared map: the run fails, the answer is 200.
  auto req = Request("/");
  req->WAFResponse = 406;
  auto st = vm->PreRequest(*req);
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().Message().find("frozen"), std::string::npos) << st.error().Message();
  EXPECT_EQ(req->WAFResponse, 200);
}

TEST_F(NewGoshVMTest, EnabledStateSwitchesProcessing) {
  // Off, even when the init script then fails: a rule set without scripts that answers 200.
  auto off = MustVM(R"({{ $.Set "EnabledState" 1 }}{{ index "x" 9 }})", "{{ $.SetResponse 406 }}", "{{ nosuch }}");
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->Enabled());
  EXPECT_FALSE(ProcessingRequests());
  auto req = Request("/?a=1");
  EXPECT_TRUE(off->PreRequest(*req).has_value());
  EXPECT_EQ(req->WAFResponse, 200);
  EXPECT_TRUE(off->PostRequest(*req).has_value());

  // Block: processing on again, even though the pre-request script then fails to parse.
  auto bad = NewGoshVM(R"({{ $.Set "EnabledState" 2 }})", "{{ if }}", "", scriptengine::Metrics::New(), TestVersion());
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Message().starts_with("Failure parsing prerequest script: "));
  EXPECT_TRUE(ProcessingRequests());

  // No state: the switch keeps its value.
  SetProcessingRequests(false);
  auto none = MustVM("", "");
  EXPECT_TRUE(none->Enabled());
  EXPECT_FALSE(ProcessingRequests());
  // A state of the wrong type counts as none set but still switches processing on.
  auto wrong = MustVM(R"({{ $.Set "EnabledState" "off" }})", "");
  EXPECT_TRUE(wrong->Enabled());
  EXPECT_TRUE(ProcessingRequests());
}

TEST(GoshVMRun, FailedRunAnswers200AndKeepsSignals) {
  auto vm = MustVM("", R"({{ $.AddSignal "SQLI" "QUERYSTRING" "a=1" "X" }}{{ $.SetResponse 406 }}{{ index "ab" 7 }})");
  auto req = Request("/?a=1");
  auto st = vm->PreRequest(*req);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(req->WAFResponse, 200);
  EXPECT_EQ(SignalLines(*req), std::vector<std::string>{"SQLI|QUERYSTRING|a=1|X"});
  // The next run on the same rule set is unaffected.
  auto ok = MustVM("", "{{ $.SetResponse 406 }}");
  auto req2 = Request("/");
  EXPECT_TRUE(ok->PreRequest(*req2).has_value());
  EXPECT_EQ(req2->WAFResponse, 406);
}

TEST(GoshVMRun, EmptyScriptsLeaveTheDecisionAlone) {
  auto vm = MustVM("", "", "");
  auto req = Request("/");
  req->WAFResponse = 123;
  EXPECT_TRUE(vm->PreRequest(*req).has_value());
  EXPECT_EQ(req->WAFResponse, 123);
  EXPECT_TRUE(vm->PostRequest(*req).has_value());
}

TEST(GoshVMRun, RequestViewFieldsAndOperations) {
  auto vm = MustVM("{{ $.Set \"k\" \"v\" }}",
                   R"({{ if eq $.Path "/a b" }}{{ $.AddTag "PATH" "T" }}{{ end }})"
                   R"({{ range $.QueryArgs }}{{ $.AddTag (index . 0) (index . 1) }}{{ end }})"
                   R"({{ if eq $.Config.k "v" }}{{ $.AddTag "CFG" "T" }}{{ end }})"
                   R"({{ if $.HasTag "PATH" }}{{ $.SetAttr "seen" "yes" }}{{ $.NeedRequest }}{{ end }})"
                   R"({{ $.Metrics.Site.Inc "site.count" }}{{ $.SetClientRequestID "cid" }})"
                   R"({{ $.AddAttack (printf "%T %T" $ $.Signals) }})",
                   R"({{ $.RemoveTag "CFG" }}{{ $.AddTag (printf "%d" $.ResponseCode) "POST" }})");
  auto req = Request("/a%20b?x=1&y=2");
  ASSERT_TRUE(vm->PreRequest(*req).has_value());
  EXPECT_EQ(req->TagsCSV(), "PATH,x,y,CFG");
  EXPECT_TRUE(req->GetNeedsPostRequestCallback());
  EXPECT_EQ(req->ClientRequestID, "cid");
  EXPECT_EQ(req->Summation.Attrs->at("seen"), "yes");
  EXPECT_EQ(req->Summation.Attacks->at(0), "*agent.WAFTmplIn []agent.SignalData");
  req->ResponseCode = 404;
  ASSERT_TRUE(vm->PostRequest(*req).has_value());
  EXPECT_EQ(req->TagsCSV(), "PATH,x,y,404");
}

// Every operation of the header maps, from a rule, on the request's and the response's headers.
TEST(GoshVMRun, HeaderMapOperations) {
  const std::string ops =
      R"({{ $h := $.HEADERS }}{{ $t := "" }})"
      R"({{ $t = printf "get=%s getall=%v" ($h.Get "ACCEPT") ($h.GetAll "accept") }})"
      R"({{ $.AddTag $t "r" }})"
      R"({{ $t = printf "exists=%v,%v get=%q all=%v" ($h.Exists "X-A") ($h.Exists "nope"))"
      R"( ($h.Get "nope") ($h.GetAll "nope") }}{{ $.AddTag $t "r" }})"
      R"({{ $a := $h.Append "X-New" "1" }}{{ $a = $h.Append "x-new" "2" }})"
      R"({{ $.AddTag (printf "append=%v %v" ($h.GetAll "X-NEW") $a) "r" }})"
      R"({{ $s := $h.Set "Accept" "only" }}{{ $.AddTag (printf "set=%v %v" ($h.GetAll "accept") $s) "r" }})"
      R"({{ $d := $h.Delete "ACCEPT" }})"
      R"({{ $.AddTag (printf "delete=%v,%q %v" ($h.Exists "accept") ($h.Get "accept") $d) "r" }})"
      R"({{ $.AddTag (printf "lookup=%s,%v" (Lookup $.HEADERS "x-new") (KeyExistsQ $.HEADERS "accept")) "r" }})"
      R"({{ $.AddTag (printf "normalize=%s" ($h.NormalizeKey "Content-TYPE")) "r" }})";
  const std::vector<std::string> want = {
      "get=a getall=[a b]",     "exists=true,false get=\"\" all=[]",
      "append=[1 2] true",      "set=[only] true",
      "delete=false,\"\" true", "lookup=1,false",
      "normalize=content-type",
  };
  const Pairs headers = {{"Accept", "a"}, {"X-A", "x"}, {"ACCEPT", "b"}};
  for (const char* which : {"RequestHeaders", "ResponseHeaders"}) {
    std::string text = ops;
    for (size_t at; (at = text.find("HEADERS")) != std::string::npos;) text.replace(at, 7, which);
    bool request = std::string_view(which) == "RequestHeaders";
    auto vm = MustVM("", request ? text : "", request ? "" : text);
    RPCMsgIn in;
    in.URI = "/";
    (request ? in.HeadersIn : in.HeadersOut) = headers;
    auto r = NewWAFMsgIn(std::move(in), "h", "X-Forwarded-For", IPNetworks{});
    auto st = request ? vm->PreRequest(*r) : vm->PostRequest(*r);
    ASSERT_TRUE(st.has_value()) << which << ": " << st.error().Message();
    EXPECT_EQ(r->TagList(), want) << which;
  }
  // Wrong arguments end the run with the executor's error.
  auto vm = MustVM("", R"({{ $.RequestHeaders.Get }})");
  auto r = Request("/");
  auto st = vm->PreRequest(*r);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Message().ends_with("wrong number of args for Get: want 1 got 0")) << st.error().Message();
}

// What rules change in a record's header maps stays with the record: later reads in the run, the record's own maps
// after it and its post-request run see it (the list of pairs it came from is left as sent); the response map is
// made again from the response's headers when the response is reported. A run that only reads leaves the maps as
// they were built, texts and all.
TEST(GoshVMRun, HeaderMapChangesStayWithTheRecord) {
  auto vm = MustVM(
      "",
      R"({{ $h := $.RequestHeaders }}{{ $_ := $h.Set "X-Set" "s" }}{{ $_ = $h.Append "accept" "more" }})"
      R"({{ $_ = $h.Delete "X-Gone" }}{{ $r := Reverse (index $h "x-order") }}{{ $_ = $.ResponseHeaders.Set "x-pre" "p" }})"
      R"({{ $.SetAttr "pre" (printf "%v" $.RequestHeaders) }})",
      R"({{ $.SetAttr "post" (printf "%v %v" $.RequestHeaders $.ResponseHeaders) }})"
      R"({{ $_ := $.ResponseHeaders.Append "Server" "post" }})");
  const Pairs sent = {{"Accept", "a"}, {"X-Gone", "g"}, {"X-Order", "1"}, {"X-Order", "2"}, {"Host", "h"}};
  auto r = Request("/", sent);
  ASSERT_TRUE(vm->PreRequest(*r).has_value());
  const std::string changed = "map[accept:[a more] host:[h] x-order:[2 1] x-set:[s]]";
  EXPECT_EQ(r->Summation.Attrs->at("pre"), changed);
  using Texts = std::vector<std::string_view>;
  EXPECT_EQ(r->RequestHeaders.GetAll("accept"), (Texts{"a", "more"}));
  EXPECT_EQ(r->RequestHeaders.GetAll("x-order"), (Texts{"2", "1"}));
  EXPECT_EQ(r->RequestHeaders.GetAll("X-SET"), (Texts{"s"}));
  EXPECT_FALSE(r->RequestHeaders.Exists("x-gone"));
  EXPECT_EQ(r->ResponseHeaders.GetAll("x-pre"), (Texts{"p"}));
  EXPECT_EQ(std::vector<Pair>(r->HeadersIn.begin(), r->HeadersIn.end()), std::vector<Pair>(sent.begin(), sent.end()));

  RPCMsgIn2 update;
  update.ResponseCode = 200;
  update.HeadersOut = {{"Server", "up"}};
  r->AddResponse(update);
  ASSERT_TRUE(vm->PostRequest(*r).has_value());
  EXPECT_EQ(r->Summation.Attrs->at("post"), changed + " map[server:[up]]");
  EXPECT_EQ(r->ResponseHeaders.GetAll("server"), (Texts{"up", "post"}));

  // Reading only: the maps keep the record's own texts.
  auto reader = MustVM("", R"({{ $.SetAttr "r" (printf "%v %s" $.RequestHeaders (Lookup $.RequestHeaders "host")) }})");
  auto q = Request("/", sent);
  const char* host = q->RequestHeaders.Get("host").data();
  ASSERT_TRUE(reader->PreRequest(*q).has_value());
  EXPECT_EQ(q->Summation.Attrs->at("r"), "map[accept:[a] host:[h] x-gone:[g] x-order:[1 2]] h");
  EXPECT_EQ(q->RequestHeaders.Get("host").data(), host);
}

// Each run sees its own record's pair lists, whole, however the run before on the same thread changed or used the
// lists it was lent: reordered, kept in a variable, handed to a function that copies them, or run inside a loop.
TEST(GoshVMRun, PairListsAreEachRunsOwn) {
  auto vm =
      MustVM("", R"({{ $q := $.QueryArgs }}{{ range $i, $p := $q }}{{ $.AddTag (index $p 0) (index $p 1) }}{{ end }})"
                 R"({{ range $.HeadersIn }}{{ $.AddTag (index . 0) (index . 1) }}{{ end }})"
                 R"({{ range $.PostArgs }}{{ $.AddTag (index . 0) (index . 1) }}{{ end }})"
                 R"({{ $r := Reverse $.QueryArgs }}{{ $.SetAttr "n" (printf "%d %v" (len $r) $r) }})");
  const std::string longValue(40, 'v');  // past the inline size of a text
  struct Run {
    std::string uri;
    Pairs headers;
    std::string body;
    std::string tags;  // type=detector of each tag
    std::string n;     // the reversed query
  };
  const Run runs[] = {
      {"/a?k1=" + longValue + "&k2=two",
       {{"X-Long-Header-Name-Here", longValue}},
       "",
       "k1=" + longValue + " k2=two X-Long-Header-Name-Here=" + longValue,
       "2 [[k2 two] [k1 " + longValue + "]]"},
      {"/b?only=1",
       {{"Content-Type", "application/x-www-form-urlencoded"}},
       "f=" + longValue,
       "only=1 Content-Type=application/x-www-form-urlencoded f=" + longValue,
       "1 [[only 1]]"},
      {"/c", {{"H", "1"}, {"H", "2"}}, "", "H=1 H=2", "0 []"},
      {"/d?a=1&b=2&c=3", {}, "", "a=1 b=2 c=3", "3 [[c 3] [b 2] [a 1]]"},
      // As many pairs as the run before, which reversed its list in place.
      {"/e?x=1&y=2&z=3", {}, "", "x=1 y=2 z=3", "3 [[z 3] [y 2] [x 1]]"},
  };
  for (int round = 0; round < 2; ++round) {
    for (const Run& r : runs) {
      auto req = Request(r.uri, r.headers, r.body);
      ASSERT_TRUE(vm->PreRequest(*req).has_value()) << r.uri;
      std::string tags;
      for (const SignalData& s : *req->Signals) tags += (tags.empty() ? "" : " ") + s.Type + "=" + s.Detector;
      EXPECT_EQ(tags, r.tags) << r.uri;
      EXPECT_EQ(req->Summation.Attrs->at("n"), r.n) << r.uri;
    }
  }
}

// Each run sees its own record's header maps, whole, however the run before on the same thread changed the map it
// was lent (a name's values reordered, names set, deleted and appended to) or kept it in a variable.
// The fields a run reads again and again (texts, time, lists, header maps) are each run's own: runs of one thread
// over records that differ in each of them read every one twice, as their record has it.
TEST(GoshVMRun, FieldsReadTwiceAreEachRunsOwn) {
  const std::string add = R"({{ $.AddTag "F" (printf "%s|%s|%s|%d|%v|%v|%s" $.Path $.UserAgent $.ClientIP $.Timestamp)"
                          R"( $.QueryArgs $.HeadersIn ("a" | Lookup $.RequestHeaders)) }})";
  auto vm = MustVM("", add + add);
  struct Run {
    std::string uri, ua, ip;
    int64_t time;
    std::string a;
  } runs[] = {{"/first/path/long-enough-to-lend?q=1", "agent-one/1.0 (a long user agent text)", "10.0.0.1", 100, "x"},
              {"/b?r=2&s=3", "ua2", "2001:db8::aaaa:bbbb:cccc:dddd", 200, "a header value past sixteen bytes"},
              {"/c", "", "", 300, ""}};
  for (int round = 0; round < 2; ++round) {
    for (const Run& r : runs) {
      auto req = Request(r.uri, {{"User-Agent", r.ua}, {"A", r.a}});
      req->ClientIP = r.ip;
      req->Timestamp = r.time;
      const std::string path = req->Path;
      ASSERT_TRUE(vm->PreRequest(*req).has_value()) << r.uri;
      std::string pairs = "[";
      for (const Pair& p : req->QueryArgs) pairs += (pairs.size() > 1 ? " [" : "[") + p.Name + " " + p.Value + "]";
      const std::string want = path + "|" + r.ua + "|" + r.ip + "|" + std::to_string(r.time) + "|" + pairs +
                               "]|[[User-Agent " + r.ua + "] [A " + r.a + "]]|" + r.a;
      ASSERT_EQ(req->Signals->size(), 2u) << r.uri;
      EXPECT_EQ((*req->Signals)[0].Detector, want);
      EXPECT_EQ((*req->Signals)[1].Detector, want);
    }
  }
}

// A run's rules may change the record before they first read a field it gives them (a setter, a header map's
// change through the map): that first read sees the record as changed, and the fields the change leaves alone as the
// record has them; the next run of the thread, over another record, reads its own.
TEST(GoshVMRun, FieldsFirstReadAfterAChangeSeeTheChange) {
  const std::string longPath = "/a/path/past/the/inline/size/of/a/text";
  struct Case {
    const char* name;
    std::string rules;  // each read given as an AddSignal's value
    std::string want;   // "#" for the record's number
  } cases[] = {
      {"path set, then read",
       R"({{ SetPath $ "/set/path/long-enough-to-be-lent" }}{{ $.AddSignal "T" "L" $.Path "D" }})",
       "/set/path/long-enough-to-be-lent"},
      {"path set, other texts read",
       R"({{ SetPath $ "/p" }}{{ $.AddSignal "T" "L" (printf "%s|%s|%d" $.UserAgent $.ClientIP $.Timestamp) "D" }})",
       "ua-of-record-#-long-enough-to-lend|10.0.0.#|#"},
      {"client address set, then read",
       R"({{ SetClientIP $ "192.168.100.200" }}{{ $.AddSignal "T" "L" (printf "%s|%s" $.ClientIP $.Path) "D" }})",
       "192.168.100.200|" + longPath + "#"},
      {"lists and maps after a setter",
       R"({{ SetPath $ "/p" }}{{ SetClientIP $ "10.9.9.9" }})"
       R"({{ $.AddSignal "T" "L" (printf "%v|%v|%s" $.QueryArgs $.HeadersIn (Lookup $.RequestHeaders "x-n")) "D" }})",
       "[[q #]]|[[User-Agent ua-of-record-#-long-enough-to-lend] [X-N #]]|#"},
      {"header map changed through itself, then read",
       R"({{ $_ := $.RequestHeaders.Set "X-N" "set" }}{{ $_ = $.RequestHeaders.Append "x-n" "more" }})"
       R"({{ $.AddSignal "T" "L" (printf "%v" (index $.RequestHeaders "x-n")) "D" }})",
       "[set more]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto vm = MustVM("", c.rules);
    for (int round = 0; round < 2; ++round) {
      for (char n : {'1', '2'}) {
        const std::string num(1, n);
        auto req = Request(longPath + num + "?q=" + num,
                           {{"User-Agent", "ua-of-record-" + num + "-long-enough-to-lend"}, {"X-N", num}});
        req->ClientIP = "10.0.0." + num;
        req->Timestamp = n - '0';
        auto st = vm->PreRequest(*req);
        ASSERT_TRUE(st.has_value()) << st.error().Message();
        std::string want = c.want;
        for (size_t at; (at = want.find('#')) != std::string::npos;) want.replace(at, 1, num);
        ASSERT_EQ(req->Signals->size(), 1u);
        EXPECT_EQ((*req->Signals)[0].Value, want) << "record " << num;
      }
    }
  }
}

TEST(GoshVMRun, HeaderMapsAreEachRunsOwn) {
  const std::string rules =
      R"({{ $h := $.HEADERS }}{{ $.SetAttr "before" (printf "%v %d" $h (len $h)) }})"
      R"({{ $r := Reverse (index $h "x-b") }}{{ $_ := $h.Set "accept" "set" }}{{ $_ = $h.Delete "x-a" }})"
      R"({{ $_ = $h.Append "x-b" "appended" }}{{ $.SetAttr "after" (printf "%v" $.HEADERS) }})";
  const std::string longValue(40, 'v');  // past the inline size of a text
  struct Run {
    Pairs headers;
    std::string before, after;
  };
  const Run runs[] = {
      {{{"X-A", "1"}, {"X-B", "b1"}, {"x-b", longValue}, {"Accept", "a"}},
       "map[accept:[a] x-a:[1] x-b:[b1 " + longValue + "]] 3",
       "map[accept:[set] x-b:[" + longValue + " b1 appended]]"},
      {{{"X-B", "2"}}, "map[x-b:[2]] 1", "map[accept:[set] x-b:[2 appended]]"},
      {{}, "map[] 0", "map[accept:[set] x-b:[appended]]"},
      {{{"Cookie", longValue},
        {"X-A", "3"},
        {"X-C", "c"},
        {"Host", "h"},
        {"X-D", "d"},
        {"X-E", "e"},
        {"X-F", "f"},
        {"X-G", "g"},
        {"X-H", "h"}},
       "map[cookie:[" + longValue + "] host:[h] x-a:[3] x-c:[c] x-d:[d] x-e:[e] x-f:[f] x-g:[g] x-h:[h]] 9",
       "map[accept:[set] cookie:[" + longValue +
           "] host:[h] x-b:[appended] x-c:[c] x-d:[d] x-e:[e] x-f:[f] x-g:[g] "
           "x-h:[h]]"},
  };
  for (const char* which : {"RequestHeaders", "ResponseHeaders"}) {
    std::string text = rules;
    for (size_t at; (at = text.find("HEADERS")) != std::string::npos;) text.replace(at, 7, which);
    bool request = std::string_view(which) == "RequestHeaders";
    auto vm = MustVM("", request ? text : "", request ? "" : text);
    for (int round = 0; round < 2; ++round) {
      for (const Run& r : runs) {
        RPCMsgIn in;
        in.URI = "/";
        (request ? in.HeadersIn : in.HeadersOut) = r.headers;
        auto req = NewWAFMsgIn(std::move(in), "h", "X-Forwarded-For", IPNetworks{});
        auto st = request ? vm->PreRequest(*req) : vm->PostRequest(*req);
        ASSERT_TRUE(st.has_value()) << which << ": " << st.error().Message();
        EXPECT_EQ(req->Summation.Attrs->at("before"), r.before) << which << " " << r.headers.size();
        EXPECT_EQ(req->Summation.Attrs->at("after"), r.after) << which << " " << r.headers.size();
      }
    }
  }
}

TEST(GoshVMRun, Setters) {
  auto vm = MustVM("", R"({{ SetPath $ "/a" }}{{ SetClientIP $ "10.1.2.3" }}{{ SetProtocol $ "HTTP/2.0" }})"
                       R"({{ SetTLSProtocol $ "TLSv1.3" }}{{ SetTLSCipher $ "" }})");
  auto req = Request("/orig?x=1");
  req->TLSCipher = "keep";
  ASSERT_TRUE(vm->PreRequest(*req).has_value());
  EXPECT_EQ(req->Path, "/a");
  EXPECT_EQ(req->URI, "/a?x=1");
  EXPECT_EQ(req->ClientIP, "10.1.2.3");
  EXPECT_EQ(req->ClientIPSource, "rule");
  EXPECT_EQ(req->ClientIPInt, 0x0a010203u);
  EXPECT_EQ(req->Protocol, "HTTP/2.0");
  EXPECT_EQ(req->TLSProtocol, "TLSv1.3");
  EXPECT_EQ(req->TLSCipher, "keep");

  WAFMsgIn r;
  SetRequestClientIP(r, "2001:db8::1");
  EXPECT_EQ(r.ClientIPInt, 0u);
  EXPECT_EQ(r.ClientIPSource, "rule");
  SetRequestPath(r, "/p");
  EXPECT_EQ(r.URI, "/p");
  SetRequestPath(r, "");
  EXPECT_EQ(r.Path, "/p");
}

// AddSignal answers with a copy of the signal it added, which later signals of the run leave as it was; the next
// runs of the thread answer their own signals (short texts, texts past what a kept answer holds on to, more
// signals than the thread keeps answers for, then short ones again).
TEST(GoshVMRun, AddSignalAnswersCopiesOfItsSignals) {
  auto vm = MustVM("", R"(
{{- $a := $.AddSignal "SQLI" "QUERYSTRING" (printf "k=%s" .Path) "INJECTSCAN" -}}
{{- $b := $.AddSignal "XSS" "POST" (printf "v=%s" .Path) "INJECTSCAN" -}}
{{- range $i, $p := $.QueryArgs }}{{ $.AddSignal "CMDEXE" "HEADERIN" (index $p 1) "SHELLSHOCK1" }}{{ end -}}
{{- $.SetAttr "a" (printf "%s|%s|%s|%s|%d" $a.Type $a.Location $a.Value $a.Detector $a.Redaction) -}}
{{- $.SetAttr "b" (printf "%s|%s|%s|%s" $b.Type $b.Location $b.Value $b.Detector) -}}
{{- $.SetAttr "n" (printf "%d" (len $.Signals)) -}})");
  const std::string longPath = "/" + std::string(2000, 'p');
  struct Case {
    std::string path;
    int args;
  } cases[] = {{"/short", 0}, {longPath, 2}, {"/third/path/long-enough", 30}, {"/s", 1}};
  for (const Case& c : cases) {
    std::string query;
    for (int i = 0; i < c.args; ++i) query += (i ? "&q" : "?q") + std::to_string(i) + "=value-" + std::to_string(i);
    auto req = Request(c.path + query);
    ASSERT_TRUE(vm->PreRequest(*req).has_value()) << c.path;
    const SummationAttrs& attrs = *req->Summation.Attrs;
    ASSERT_EQ(attrs.size(), 3u) << c.path;
    EXPECT_EQ(attrs.at("a"), "SQLI|QUERYSTRING|k=" + c.path + "|INJECTSCAN|0");
    EXPECT_EQ(attrs.at("b"), "XSS|POST|v=" + c.path + "|INJECTSCAN");
    EXPECT_EQ(attrs.at("n"), std::to_string(2 + c.args));
    ASSERT_EQ(req->Signals->size(), 2u + c.args);
    EXPECT_EQ((*req->Signals)[0], (SignalData{"SQLI", "QUERYSTRING", "k=" + c.path, "INJECTSCAN", 0}));
    EXPECT_EQ((*req->Signals)[1], (SignalData{"XSS", "POST", "v=" + c.path, "INJECTSCAN", 0}));
    for (int i = 0; i < c.args; ++i) {
      EXPECT_EQ((*req->Signals)[2 + i],
                (SignalData{"CMDEXE", "HEADERIN", "value-" + std::to_string(i), "SHELLSHOCK1"}));
    }
  }
}

// An answer of AddSignal keeps the signal it answered when a later rule clears, removes or adds signals, whether
// or not it was read before; printed, it is the signal as a record.
TEST(GoshVMRun, AddSignalAnswersOutliveChangesToTheSignals) {
  const std::string longValue = "v=" + std::string(40, 'x');
  struct Case {
    std::string rules;
    std::string want;                // the attribute "a"
    std::vector<std::string> types;  // the signals left
  } cases[] = {
      {R"({{$a := $.AddSignal "SQLI" "QUERYSTRING" "k=1" "INJECTSCAN"}}{{$.ClearSignals}})"
       R"({{$.SetAttr "a" (printf "%s|%s|%s" $a.Type $a.Value $a.Detector)}})",
       "SQLI|k=1|INJECTSCAN",
       {}},
      {R"({{$a := $.AddSignal "A" "L" "v1" "D"}}{{$b := $.AddSignal "B" "L" ")" + longValue +
           R"(" "D"}}{{$.RemoveSignal 0}}{{$.SetAttr "a" (printf "%s|%s|%s" $b.Type $b.Value $a.Value)}})",
       "B|" + longValue + "|v1",
       {"B"}},
      {R"({{$a := $.AddSignal "A" "L" "v1" "D"}}{{$b := $.AddSignal "B" "L" "v2" "D"}}{{$.RemoveTag "A" "B"}})"
       R"({{$c := $.AddSignal "C" "L" "v3" "D"}}{{$.SetAttr "a" (printf "%s %s %s" $a.Type $b.Value $c.Value)}})",
       "A v2 v3",
       {"C"}},
      {R"({{$a := $.AddSignal "A" "L" "v1" "D"}}{{$t := $.AddTag "T" "X"}}{{$b := $.AddSignal "B" "L" "v2" "D"}})"
       R"({{$.SetAttr "a" (printf "%s|%s|%s" $a.Type $t.Type $b.Type)}})",
       "A|T|B",
       {"A", "T", "B"}},
      {R"({{$a := $.AddSignal "A" "L" "v1" "D"}}{{$x := $a.Type}}{{$b := $.AddSignal "B" "L" "v2" "D"}})"
       R"({{$.RemoveSignal 1}}{{$.RemoveSignal 0}}{{$.SetAttr "a" (printf "%s %s %s" $x $a.Value $b.Value)}})",
       "A v1 v2",
       {}},
      {R"({{$a := $.AddSignal "A" "L" "v1" "D"}}{{$.ClearSignals}}{{$b := $.AddSignal "B" "M" "v2" "E"}})"
       R"({{$.SetAttr "a" (printf "%v %v" $a $b)}})",
       "{A L v1 D 0} {B M v2 E 0}",
       {"B"}},
      // The list $.Signals gives is the signals when it was read.
      {R"({{$.AddSignal "A" "L" "v1" "D"}}{{$.AddSignal "B" "L" "v2" "D"}}{{$l := $.Signals}}{{$.RemoveSignal 0}})"
       R"({{$.AddSignal "C" "L" "v3" "D"}}{{range $s := $l}}{{$.AddAttack $s.Type}}{{end}})"
       R"({{$.SetAttr "a" (printf "%d %v %v" (len $l) $l $.Summation.Attacks)}})",
       "2 [{A L v1 D 0} {B L v2 D 0}] [A B]",
       {"B", "C"}},
      {R"({{$.AddSignal "A" "L" "v1" "D"}}{{range $s := $.Signals}}{{$.AddSignal "X" "L" $s.Value "D"}}{{end}})"
       R"({{range $s := $.Signals}}{{$.ClearSignals}}{{$.AddSignal "Y" "L" $s.Type "D"}}{{end}})"
       R"({{$.SetAttr "a" (printf "%v" $.Signals)}})",
       "[{Y L X D 0}]",
       {"Y"}},
      {R"({{$l := $.Signals}}{{$.SetAttr "a" (printf "%d %v" (len $l) $l)}})", "0 []", {}},
  };
  for (const Case& c : cases) {
    auto vm = MustVM("", c.rules);
    ASSERT_NE(vm, nullptr) << c.rules;
    // Twice: the second run takes the slots the first left.
    for (int run = 0; run < 2; ++run) {
      auto req = Request("/p");
      ASSERT_TRUE(vm->PreRequest(*req).has_value()) << c.rules;
      ASSERT_FALSE(req->Summation.Attrs.Absent()) << c.rules;
      EXPECT_EQ(req->Summation.Attrs->at("a"), c.want) << c.rules;
      std::vector<std::string> types;
      for (const SignalData& sig : *req->Signals) types.push_back(sig.Type);
      EXPECT_EQ(types, c.types) << c.rules;
    }
  }
}

// A run reads the record's long texts in place; a text read before a setter changes its field keeps what it read,
// in a variable and as an argument, and a setter given the field's own text sets it whole.
TEST(GoshVMRun, TextsReadBeforeASetterKeepTheirBytes) {
  const std::string path = "/catalog/items/long-enough-to-be-lent";
  const std::string ip = "2001:db8:aaaa:bbbb:cccc:dddd:eeee:ffff";
  struct Case {
    const char* field;
    const char* set;  // the setter, given $n
  } cases[] = {
      {"Path", "SetPath $ $n"},
      {"URI", "SetPath $ $n"},
      {"ClientIP", "SetClientIP $ $n"},
      {"Protocol", "SetProtocol $ $n"},
      {"TLSProtocol", "SetTLSProtocol $ $n"},
      {"TLSCipher", "SetTLSCipher $ $n"},
      {"ClientRequestID", "$.SetClientRequestID $n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    const std::string f = c.field;
    // The new text is as long as the old one, so a field changed in place would show it through a lent old text.
    auto vm =
        MustVM("", "{{ $o := $." + f + " }}{{ $n := printf \"%s\" (upper $o) }}{{ " + c.set +
                       " }}{{ $.AddSignal \"OLD\" \"L\" $o \"D\" }}{{ $.AddSignal \"NEW\" \"L\" $." + f + " \"D\" }}");
    ASSERT_NE(vm, nullptr);
    // Twice: the second run reads the fields its first run's reads prepared for.
    for (int run = 0; run < 2; ++run) {
      auto req = Request(path + "?q=1");
      for (std::string* t : {&req->Protocol, &req->TLSProtocol, &req->TLSCipher, &req->ClientRequestID}) {
        *t = "text-of-the-record-long-enough-" + f;
      }
      req->ClientIP = ip;
      std::string old = f == "Path"          ? req->Path
                        : f == "URI"         ? req->URI
                        : f == "ClientIP"    ? req->ClientIP
                        : f == "Protocol"    ? req->Protocol
                        : f == "TLSProtocol" ? req->TLSProtocol
                        : f == "TLSCipher"   ? req->TLSCipher
                                             : req->ClientRequestID;
      ASSERT_GT(old.size(), 16u);
      auto st = vm->PreRequest(*req);
      ASSERT_TRUE(st.has_value()) << st.error().Message();
      ASSERT_EQ(req->Signals->size(), 2u);
      EXPECT_EQ((*req->Signals)[0].Value, old);
      std::string upper = old;
      for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      EXPECT_EQ((*req->Signals)[1].Value, f == "URI" ? upper + "?q=1" : upper);
    }
  }

  // The field's own text given to its setter (no copy in between).
  auto vm = MustVM("", "{{ SetPath $ $.Path }}{{ $.SetClientRequestID $.ClientRequestID }}");
  auto req = Request(path);
  req->ClientRequestID = ip;
  ASSERT_TRUE(vm->PreRequest(*req).has_value());
  EXPECT_EQ(req->Path, path);
  EXPECT_EQ(req->URI, path);
  EXPECT_EQ(req->ClientRequestID, ip);
}

// Every function with a direct entry (the detector bindings, the library's text tests, the comparisons, len and
// printf, the matchers' MatchOne, the record's AddSignal) answers through it as through its native: the same result,
// the same error, the same work charged to the run, and the same end when the run's budget is spent. A direct entry is
// called only with operands that already have the parameter types, and with as many as the function takes (the executor
// checks both first).
TEST(GoshVMRun, DirectEntriesAnswerAndChargeAsTheirNatives) {
  using tmpl::Type;
  using tmpl::Value;
  std::vector<const tmpl::Callable*> fns;
  for (int level = 0; level <= 3; ++level) {
    for (const tmpl::Callable* c : AgentFuncs(level)) fns.push_back(c);
    for (const tmpl::Callable* c : gosh::Level(level)) fns.push_back(c);
  }
  for (const char* name : {"len", "eq", "ne", "lt", "le", "gt", "ge", "printf"}) fns.push_back(tmpl::FindBuiltin(name));
  for (const tmpl::MethodInfo& m : gosh::AhoCorasickMatcherType()->Methods()) fns.push_back(m.fn);
  const std::string texts[] = {"",
                               "plain words",
                               "1' or '1'='1",
                               "<script>alert(1)</script>",
                               "; cat /etc/passwd",
                               "system('id')",
                               std::string("a\0b", 3),
                               "\xff\xfe",
                               "shop.example.test",
                               "Shop.Example.TEST \xc3\x9c",
                               std::string(300, 'x') + "system('id')"};
  const int64_t numbers[] = {0, 127, 128};
  // Operands of the functions that take other values than a text (and a number): texts, numbers of several kinds,
  // lists, an array (one element given of its two), maps (a header map among them), a list of pairs, header
  // names, a matcher, no value.
  const Value words[] = {Value::StringList(std::vector<std::string_view>{"/etc/", "..", "words"})};
  auto matcher = tmpl::InvokeNative(*gosh::NewAhoCorasickMatcherFunc(), words);
  ASSERT_TRUE(matcher.has_value()) << matcher.error().Message();
  Value map = Value::NewMap();
  (void)map.Map()->Set("k", Value::String("v"));
  gosh::HeaderMap headers;
  headers.Append("Accept", "text/html");
  headers.Append("X-Twice", "1");
  headers.Append("x-twice", "2");
  const Value pairs = Value::List(Type::ListOf(Type::StringPair()),
                                  {Value::Array(Type::StringPair(), {Value::String("accept"), Value::String("a")}),
                                   Value::Array(Type::StringPair(), {Value::String("x-twice"), Value::String("b")})});
  const std::vector<Value> pool = {Value::String(""),
                                   Value::String("or"),
                                   Value::String("plain words"),
                                   Value::String("PLAIN WORDS"),
                                   Value::String("/etc/passwd"),
                                   Value::String(std::string(300, 'x') + "/etc/"),
                                   Value::Int(0),
                                   Value::Int(1),
                                   Value::Int(128),
                                   Value::Int64(128),
                                   Value::Uint64(3),
                                   Value::Float64(2.5),
                                   Value::Bool(true),
                                   Value::StringList(std::vector<std::string_view>{"plain words", "x"}),
                                   Value::Array(Type::StringPair(), {Value::String("k")}),
                                   map,
                                   gosh::HeaderMapValue(headers),
                                   pairs,
                                   Value::String("accept"),
                                   Value::String("X-TWICE"),
                                   *matcher,
                                   Value(),
                                   Value::String("%s=%s"),
                                   Value::String("%s:%s..."),
                                   Value::String("%d %v %s")};
  // Lists of three are made of fewer of them (the variadic text tests, eq and printf take three; printf's formats
  // of %s verbs alone are written by its plain path, the others by the formatter).
  const std::vector<Value> few = {pool[1], pool[2],  pool[3],  pool[5],  pool[6],
                                  pool[7], pool[13], pool[22], pool[23], pool[24]};
  struct Answer {
    bool ok;
    std::string text;  // the result's type and value, or the error
    uint64_t steps, work;
  };
  // maxSteps 0: the budget ends on the first charge.
  auto call = [](const tmpl::Callable& fn, const std::vector<Value>& args, bool direct, uint64_t maxSteps) {
    tmpl::detail::RunMeter meter;
    meter.SetMaxSteps(maxSteps);
    tmpl::detail::ScopedMeter scope(&meter);
    Answer a{};
    if (direct) {
      std::vector<const Value*> ptrs;
      for (const Value& v : args) ptrs.push_back(&v);
      Value out;
      core::Status st = fn.direct(fn, ptrs, out);
      a.ok = st.has_value();
      a.text = a.ok ? std::string(out.TypeName()) + " " + tmpl::ValueString(out) : st.error().Message();
    } else {
      auto r = tmpl::InvokeNative(fn, args);
      a.ok = r.has_value();
      a.text = a.ok ? std::string(r->TypeName()) + " " + tmpl::ValueString(*r) : r.error().Message();
    }
    a.steps = meter.steps;
    a.work = meter.workRem;
    return a;
  };
  auto compare = [&](const tmpl::Callable& fn, const std::vector<Value>& args) {
    std::string shown;
    for (const Value& v : args) shown += std::string(v.TypeName()) + ":" + tmpl::ValueString(v).substr(0, 20) + " ";
    for (uint64_t maxSteps : {uint64_t{1000000}, uint64_t{0}}) {
      Answer native = call(fn, args, false, maxSteps), direct = call(fn, args, true, maxSteps);
      EXPECT_EQ(direct.ok, native.ok) << shown << maxSteps;
      EXPECT_EQ(direct.text, native.text) << shown << maxSteps;
      EXPECT_EQ(direct.steps, native.steps) << shown << maxSteps;
      EXPECT_EQ(direct.work, native.work) << shown << maxSteps;
    }
  };
  // Whether the operands fit fn's parameters: types exactly as declared (any for the open ones), as many as the
  // function takes; a method's receiver comes first.
  auto fits = [&](const tmpl::Callable& fn, const std::vector<Value>& args, size_t receiver) {
    const size_t n = fn.params.size() + receiver;
    if (fn.variadic ? args.size() < n : args.size() != n) return false;
    for (size_t i = receiver; i < args.size(); ++i) {
      const Type* t = i - receiver < fn.params.size() ? fn.params[i - receiver] : fn.variadicElem;
      if (t != nullptr && t != Type::Any() && args[i].type() != t) return false;
    }
    return true;
  };
  int withDirect = 0, other = 0;
  for (const tmpl::Callable* fn : fns) {
    ASSERT_NE(fn, nullptr);
    if (fn->direct == nullptr) continue;
    ++withDirect;
    SCOPED_TRACE(fn->name);
    const size_t receiver = fn->name == "MatchOne" ? 1 : 0;
    const bool textAndNumber = receiver == 0 && !fn->variadic && !fn->params.empty() &&
                               fn->params[0] == Type::String() &&
                               (fn->params.size() == 1 || (fn->params.size() == 2 && fn->params[1] == Type::Int()));
    if (textAndNumber) {
      for (const std::string& t : texts) {
        for (int64_t n : numbers) {
          std::vector<Value> args{Value::String(t)};
          if (fn->params.size() == 2) args.push_back(Value::Int(n));
          compare(*fn, args);
          if (fn->params.size() == 1) break;
        }
      }
      continue;
    }
    ++other;
    int tried = 0;
    for (const Value& a : pool) {
      for (const std::vector<Value>& args : {std::vector<Value>{a}}) {
        if (fits(*fn, args, receiver)) compare(*fn, args), ++tried;
      }
      for (const Value& b : pool) {
        std::vector<Value> args{a, b};
        if (fits(*fn, args, receiver)) compare(*fn, args), ++tried;
      }
    }
    for (const Value& a : few) {
      for (const Value& b : few) {
        for (const Value& c : few) {
          std::vector<Value> args{a, b, c};
          if (fits(*fn, args, receiver)) compare(*fn, args), ++tried;
        }
      }
    }
    EXPECT_GT(tried, 0);
  }
  // The record's methods with a direct entry (AddSignal, AddAttack, SetAttr, SetResponse), each on a record of its
  // own for the native and the direct call: the same answers and charges, and the same signals, attributes, attacks
  // and answer left in the record, with and without a whitelist.
  const std::string longText = "id=" + std::string(40, 'v') + "' or 1=1";
  const std::vector<std::vector<std::string>> signalOperands = {
      {"SQLI", "QUERYSTRING", "id=1' or 1=1", "INJECTSCAN"},
      {"SQLI", "POST", longText, "INJECTSCAN"},
      {"XSS", "QUERYSTRING", "id=<script>", "INJECTSCAN"},
      {"TRAVERSAL-LONGER-THAN-SIXTEEN", "HEADER-LOCATION-OF-LENGTH", "noequals", "A-DETECTOR-NAME-THAT-IS-LONG"},
      {"", "", "", ""},
  };
  // Each method's operand lists: texts, or for SetResponse codes (one past 32 bits, which the answer keeps whole).
  auto operandLists = [&](const std::string& name) {
    std::vector<std::vector<Value>> lists;
    if (name == "AddSignal") {
      for (const auto& texts4 : signalOperands) {
        std::vector<Value> l;
        for (const std::string& t : texts4) l.push_back(Value::String(t));
        lists.push_back(std::move(l));
      }
    } else if (name == "AddAttack") {
      for (const std::string& t : {std::string("SQLI"), std::string(), longText}) lists.push_back({Value::String(t)});
    } else if (name == "SetAttr") {
      lists = {{Value::String("list"), Value::String("whitelist")},
               {Value::String("list"), Value::String(longText)},
               {Value::String(""), Value::String("")}};
    } else if (name == "SetResponse") {
      for (int64_t code : {int64_t{403}, int64_t{0}, int64_t{-1}, (int64_t{1} << 32) + 200}) {
        lists.push_back({Value::Int(code)});
      }
    }
    return lists;
  };
  int recordMethods = 0;
  for (const tmpl::MethodInfo& m : WAFMsgInType()->Methods()) {
    if (m.fn->direct == nullptr) continue;
    ++recordMethods;
    SCOPED_TRACE(m.fn->name);
    const std::vector<std::vector<Value>> lists = operandLists(m.fn->name);
    ASSERT_FALSE(lists.empty());
    for (bool whitelist : {false, true}) {
      WAFMsgIn nativeReq, directReq;
      for (WAFMsgIn* r : {&nativeReq, &directReq}) {
        r->Config = NewMapAny();
        if (whitelist) {
          ASSERT_TRUE(
              MapAnySet(r->Config, "WhiteListParam", WhiteListParamValue(NewWhiteListParam("id:SQLI"))).has_value());
        }
      }
      for (const std::vector<Value>& list : lists) {
        const std::string shown = tmpl::ValueString(list.back());
        for (uint64_t maxSteps : {uint64_t{1000000}, uint64_t{0}}) {
          auto operands = [&](WAFMsgIn& r) {
            std::vector<Value> args{Value::Record(WAFMsgInType(), &r)};
            args.insert(args.end(), list.begin(), list.end());
            return args;
          };
          Answer native = call(*m.fn, operands(nativeReq), false, maxSteps);
          Answer direct = call(*m.fn, operands(directReq), true, maxSteps);
          EXPECT_EQ(direct.ok, native.ok) << shown << whitelist;
          EXPECT_EQ(direct.text, native.text) << shown << whitelist;
          EXPECT_EQ(direct.steps, native.steps) << shown << whitelist;
          EXPECT_EQ(direct.work, native.work) << shown << whitelist;
        }
      }
      EXPECT_EQ(*directReq.Signals, *nativeReq.Signals) << whitelist;
      EXPECT_EQ(directReq.Summation, nativeReq.Summation) << whitelist;
      EXPECT_EQ(directReq.WAFResponse, nativeReq.WAFResponse) << whitelist;
      // Twice each (within the budget and past it): whitelisted, the two SQLI signals of "id" are left out.
      if (m.fn->name == "AddSignal") {
        EXPECT_EQ(nativeReq.Signals->size(), whitelist ? 2u * 3 : 2u * 5);
      }
    }
  }
  EXPECT_GE(recordMethods, 4);
  // The version's methods with a direct entry (MinVersion), on versions below, at and above each operand list.
  int versionMethods = 0;
  for (const tmpl::MethodInfo& m : VersionType()->Methods()) {
    if (m.fn->direct == nullptr) continue;
    ++versionMethods;
    SCOPED_TRACE(m.fn->name);
    for (const char* text : {"1.5.9", "1.6.0", "1.7.0", "2.0.1"}) {
      const Version ver = NewVersion(text, "1", "x");
      for (uint64_t major : {0, 1, 2}) {
        for (uint64_t minor : {0, 6, 7}) {
          compare(*m.fn,
                  {Value::Record(VersionType(), &ver), Value::Uint64(major), Value::Uint64(minor), Value::Uint64(0)});
        }
      }
    }
  }
  EXPECT_GE(versionMethods, 1);
  // The detector bindings and text tests the built-in rules call; the library's text tests over a pattern; len,
  // eq and the orderings; MatchOne.
  EXPECT_GE(withDirect, 6 + 7 + 7 + 7 + 1);
  EXPECT_GE(other, 7 + 7 + 1);
}

// Signals a run adds are left out where the rule set's WhiteListParam lists their type for the parameter, in every
// run, and only for that rule set: runs of a rule set without one (and with another one) on the same thread after
// it record them.
TEST(GoshVMRun, WhitelistedSignalsOfARun) {
  const std::string pre =
      R"({{ $.AddSignal "SQLI" "QUERYSTRING" "id=1' or 1=1" "INJECTSCAN" }})"
      R"({{ $.AddSignal "XSS" "QUERYSTRING" "id=<script>" "INJECTSCAN" }})"
      R"({{ $.AddSignal "XSS" "QUERYSTRING" "q=<script>" "INJECTSCAN" }})"
      R"({{ $s := $.AddSignal "SQLI" "POST" "id=2" "INJECTSCAN" }}{{ $.SetAttr "answer" (printf "%v" $s) }})";
  auto listed = MustVM(R"({{ $.Set "WhiteListParam" (call $.NewWhiteListParam "id:SQLI q:XSS") }})", pre);
  auto other = MustVM(R"({{ $.Set "WhiteListParam" (call $.NewWhiteListParam "id:XSS") }})", pre);
  auto none = MustVM("", pre);
  struct Run {
    const GoshVM* vm;
    std::string types;  // type:value of each signal recorded
    std::string answer;
  } runs[] = {
      {listed.get(), "XSS:id=<script>", "{    0}"},
      {listed.get(), "XSS:id=<script>", "{    0}"},
      {none.get(), "SQLI:id=1' or 1=1 XSS:id=<script> XSS:q=<script> SQLI:id=2", "{SQLI POST id=2 INJECTSCAN 0}"},
      {other.get(), "SQLI:id=1' or 1=1 XSS:q=<script> SQLI:id=2", "{SQLI POST id=2 INJECTSCAN 0}"},
      {listed.get(), "XSS:id=<script>", "{    0}"},
  };
  for (const Run& r : runs) {
    auto req = Request("/");
    ASSERT_TRUE(r.vm->PreRequest(*req).has_value());
    std::string types;
    for (const SignalData& s : *req->Signals) types += (types.empty() ? "" : " ") + s.Type + ":" + s.Value;
    EXPECT_EQ(types, r.types);
    EXPECT_EQ(req->Summation.Attrs->at("answer"), r.answer);
  }
}

// A record outlives the rule set that ran it (a swap while the request is tracked, then its update): the run lent
// the record its configuration and took it back, so what is done with the record after reads nothing of the freed
// rule set (the sanitizer build would stop on it), and a signal added then is not whitelisted by it.
TEST(GoshVMRun, ARecordKeepsNoConfigurationAfterItsRun) {
  auto req = Request("/");
  {
    auto vm = MustVM(R"({{ $.Set "WhiteListParam" (call $.NewWhiteListParam "id:SQLI") }})",
                     R"({{ $.AddSignal "SQLI" "QUERYSTRING" "id=1" "INJECTSCAN" }})");
    ASSERT_TRUE(vm->PreRequest(*req).has_value());
    EXPECT_TRUE(req->Signals->empty());
    ASSERT_TRUE(vm->PreRequest(*req).has_value());
    EXPECT_TRUE(req->Signals->empty());
  }
  EXPECT_EQ(req->Config.Map(), nullptr);
  req->AddSignal("SQLI", "QUERYSTRING", "id=1", "INJECTSCAN");
  EXPECT_EQ(req->Signals->size(), 1u);
}

TEST(GoshVMRun, Whitelist) {
  auto none = MustVM("", "");
  auto text = MustVM(R"({{ $.Set "WhiteListCIDR" "10.0.0.0/8" }})", "");
  auto set = MustVM(R"({{ $.Set "WhiteListCIDR" (call $.ImportNewIntervalSet "") }})"
                    R"({{ $.WhiteListCIDR.Add "192.0.2.0/24" }})",
                    "");
  auto req = Request("/");
  EXPECT_FALSE(none->Whitelist(*req));
  EXPECT_FALSE(text->Whitelist(*req));
  EXPECT_TRUE(set->Whitelist(*req)) << req->ClientIP;
  req->ClientIP = "198.51.100.1";
  EXPECT_FALSE(set->Whitelist(*req));
}

TEST(DetectorBindings, Decisions) {
  EXPECT_EQ(InjectScan("<script>alert(1)</script>"), "XSS");
  EXPECT_EQ(InjectScan("1' or '1'='1"), "SQLI");
  EXPECT_EQ(InjectScan("hello world"), "");
  // Both detectors would fire: XSS is tested first.
  EXPECT_EQ(InjectScan("1' union select <script>x</script>"), "XSS");
  Detection none = IsInjectScanV3("plain");
  EXPECT_FALSE(none.Match);
  EXPECT_TRUE(none.Type.empty());
  Detection cmd = IsCmdExeV3("; cat /etc/passwd");
  EXPECT_TRUE(cmd.Match);
  EXPECT_EQ(cmd.Type, "CMDEXE");
  EXPECT_EQ(cmd.Reason, IsCmdExeV0("; cat /etc/passwd"));
  EXPECT_FALSE(cmd.Reason.empty());
  Detection php = IsCodeInjectionPhpV3("system('id')", 0);
  EXPECT_TRUE(php.Match);
  EXPECT_EQ(php.Type, "CODEINJECTION");
  EXPECT_EQ(php.Reason, "system");
  EXPECT_EQ(IsCodeInjectionPhpV0("xxxxxxxx system('id')", 5), "");
}

TEST(DetectorBindings, Levels) {
  // Level-3 names are not there below level 3; the level-0 scanner is everywhere.
  EXPECT_FALSE(NewGoshTemplate("t", "{{ IsInjectScan \"x\" }}", 2).has_value());
  EXPECT_TRUE(NewGoshTemplate("t", "{{ IsInjectScan \"x\" }}", 3).has_value());
  EXPECT_FALSE(NewGoshTemplate("t", "{{ IsCmdExeV0 \"x\" }}", 1).has_value());
  EXPECT_TRUE(NewGoshTemplate("t", "{{ injectscan \"x\" }}", 0).has_value());
  auto t = NewGoshTemplate("t", R"({{ with IsInjectScan "1' or 1=1 --" }}{{ .Match }} {{ .Type }}{{ end }})", 3);
  ASSERT_TRUE(t.has_value());
  tmpl::TextSink sink;
  ASSERT_TRUE(tmpl::Execute(**t, tmpl::Value(), sink).has_value());
  EXPECT_EQ(sink.text, "true SQLI");
}

TEST(GoshVMLifetime, SelfReferenceIsReleased) {
  // Under the leak checker this fails when the map that holds itself outlives its rule set.
  auto vm = MustVM(R"({{ $.Set "me" $ }}{{ $.Set "list" (array "a" "b") }})", "");
  ASSERT_TRUE(vm);
  vm.reset();
}

// ---------------------------------------------------------------------------------------------------------------
// The built-in standalone rules.

class StandaloneRulesTest : public ProcessingSwitch {
 protected:
  void SetUp() override {
    ProcessingSwitch::SetUp();
    RuleTexts t = BuiltinRules();
    vm_ = MustVM(t.Init, t.PreRequest, t.PostRequest);
    ASSERT_TRUE(vm_);
  }
  std::vector<std::string> Run(WAFMsgIn& r) {
    auto st = vm_->PreRequest(r);
    EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().Message());
    EXPECT_EQ(r.WAFResponse, 200);
    return SignalLines(r);
  }
  std::shared_ptr<GoshVM> vm_;
};

TEST_F(StandaloneRulesTest, LeavesProcessingAlone) {
  EXPECT_TRUE(ProcessingRequests());
  EXPECT_TRUE(vm_->Enabled());
}

TEST_F(StandaloneRulesTest, BenignRequestsRaiseNothing) {
  for (const char* uri : {"/", "/index.html?q=shoes&page=2", "/search?q=o%27reilly+books", "/a/b/c.php?id=42"}) {
    auto r = Request(uri, {{"User-Agent", "Mozilla/5.0 (X11; Linux x86_64)"},
                           {"Accept", "text/html"},
                           {"Referer", "https://example.test/page"}});
    EXPECT_EQ(Run(*r), std::vector<std::string>{}) << uri;
  }
}

// A client on the block list: each signal whose type the Blockable matcher finds is an attack, the request is
// flagged, and in blocking mode answered with BlockHTTPCode; the signals stay as they were. Other clients are not.
TEST(StandaloneRulesBlockList, FlagsTheSignalsOfListedClients) {
  RuleTexts t = BuiltinRules();
  const std::string init = std::string(t.Init) + R"({{- $.BlockList.Add "192.0.2.7" 1800000000 -}}
{{- $.Set "Blockable" (NewAhoCorasickMatcher (array "SQLI" "XSS")) -}}
{{- $.Set "BlockHTTPCode" 403 -}}
{{- $.Set "EnabledState" 2 -}})";
  auto vm = MustVM(init, t.PreRequest, t.PostRequest);
  ASSERT_TRUE(vm);
  const std::string uri = "/p?id=1%27%20or%20%271%27%3D%271&c=%3Bcat%20/etc/passwd&x=%3Cscript%3Ealert(1)%3C/script%3E";
  const std::vector<std::string> signals = {"SQLI|QUERYSTRING|id=1' or '1'='1|INJECTSCAN",
                                            "XSS|QUERYSTRING|x=<script>alert(1)</script>|INJECTSCAN",
                                            "CMDEXE|QUERYSTRING|c=;cat /etc/passwd|CMDEXEV2"};
  for (int run = 0; run < 2; ++run) {
    auto listed = Request(uri);
    ASSERT_TRUE(vm->PreRequest(*listed).has_value());
    EXPECT_EQ(SignalLines(*listed), signals);
    EXPECT_EQ(*listed->Summation.Attacks, (std::vector<std::string>{"SQLI", "XSS"}));
    EXPECT_EQ(*listed->Summation.Attrs, (SummationAttrs{{"list", "flagged"}}));
    EXPECT_EQ(listed->WAFResponse, 403);

    auto other = Request(uri);
    other->ClientIP = "192.0.2.8";
    ASSERT_TRUE(vm->PreRequest(*other).has_value());
    EXPECT_EQ(SignalLines(*other), signals);
    EXPECT_TRUE(other->Summation.Attacks->empty());
    EXPECT_TRUE(other->Summation.Attrs->empty());
    EXPECT_EQ(other->WAFResponse, 200);
  }
}

TEST_F(StandaloneRulesTest, Signals) {
  struct Case {
    const char* name;
    std::string uri;
    Pairs headers;
    std::vector<std::string> want;
  } cases[] = {
      {"sqli in a query value",
       "/p?id=1%27%20or%20%271%27%3D%271",
       {},
       {"SQLI|QUERYSTRING|id=1' or '1'='1|INJECTSCAN"}},
      {"xss key and sqli value: one signal, the key's",
       "/p?%3Cscript%3Ealert(1)%3C/script%3E=1%27%20or%201=1--",
       {},
       {"XSS|QUERYSTRING|<script>alert(1)</script>=1' or 1=1--|INJECTSCAN"}},
      // The command detector also reads the value as a command naming a system file.
      {"traversal in a value",
       "/p?f=../../etc/passwd",
       {},
       {"TRAVERSAL|QUERYSTRING|f=../../etc/passwd|DIR1", "CMDEXE|QUERYSTRING|f=../../etc/passwd|CMDEXEV2"}},
      {"traversal in the path", "/a/../windows/x", {}, {"TRAVERSAL|PATH|/a/../windows/x|DIR1"}},
      {"traversal through file:///", "/x/file:///etc/passwd", {}, {"TRAVERSAL|PATH|/x/file:///etc/passwd|DIR1"}},
      {"no target word in upper case", "/../WINDOWS", {}, {}},
      {"invalid utf-8", "/p?b=%ff", {}, {"NOTUTF8|QUERYSTRING|b=\xff|ENCODING"}},
      {"shell command in a value", "/p?c=%3Bcat%20/etc/passwd", {}, {"CMDEXE|QUERYSTRING|c=;cat /etc/passwd|CMDEXEV2"}},
      {"sqli in the user agent", "/", {{"User-Agent", "1' or '1'='1"}}, {"SQLI|USERAGENT|1' or '1'='1|INJECTSCAN"}},
      {"xss in the referer",
       "/",
       {{"referer", "<script>alert(1)</script>"}},
       {"XSS|REFERER|<script>alert(1)</script>|INJECTSCAN"}},
      {"sqli in x-real-ip", "/", {{"X-Real-IP", "1' or '1'='1"}}, {"SQLI|X-REAL-IP|1' or '1'='1|INJECTSCAN"}},
      {"php code in the path", "/x;system(1)", {}, {"CODEINJECTION|PATH|/x;system(1)|CODEINJECTION"}},
  };
  for (Case& c : cases) {
    auto r = Request(c.uri, c.headers);
    EXPECT_EQ(Run(*r), c.want) << c.name;
  }
}

TEST_F(StandaloneRulesTest, NullByteCaseKeepsTheByte) {
  auto r = Request("/p?a=x%00y");
  std::vector<std::string> got = Run(*r);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], std::string("NULLBYTE|QUERYSTRING|a=x\0y|ENCODING", 35));
}

TEST_F(StandaloneRulesTest, HeadersAndBody) {
  auto r = Request(
      "/form", {{"Content-Type", "application/x-www-form-urlencoded"}, {"X-Test", "() { :; }; /bin/cat /etc/passwd"}},
      "name=bob&q=%3Cscript%3Ealert(1)%3C%2Fscript%3E");
  std::vector<std::string> got = Run(*r);
  EXPECT_EQ(got[0], "XSS|POST|q=<script>alert(1)</script>|INJECTSCAN");
  bool shell = false;
  for (const std::string& s : got) shell |= s == "CMDEXE|HEADERIN|X-Test:() { :; }; /bin/cat /etc/passwd|SHELLSHOCK1";
  EXPECT_TRUE(shell) << testing::PrintToString(got);
}

TEST_F(StandaloneRulesTest, LongValuesCountOnlyEarlyCalls) {
  std::string early = "system(1)" + std::string(191, 'a');
  std::string late = std::string(130, 'a') + "system(1)" + std::string(61, 'a');
  auto r1 = Request("/p?v=" + early);
  EXPECT_EQ(Run(*r1), std::vector<std::string>{"CODEINJECTION|QUERYSTRING|v=" + early + "...|CODEINJECTION"});
  auto r2 = Request("/p?v=" + late);
  EXPECT_EQ(Run(*r2), std::vector<std::string>{});
}

TEST(BuiltinAnswerOnlyRules, AnswersOnly200) {
  RuleTexts t = BuiltinAnswerOnlyRules();
  auto vm = MustVM(t.Init, t.PreRequest, t.PostRequest);
  auto r = Request("/p?id=1%27%20or%20%271%27%3D%271&f=../../etc/passwd", {{"User-Agent", "<script>x</script>"}});
  r->WAFResponse = 406;
  ASSERT_TRUE(vm->PreRequest(*r).has_value());
  EXPECT_EQ(r->WAFResponse, 200);
  EXPECT_TRUE(r->Signals->empty());
}

}  // namespace
}  // namespace vorsel::agent
