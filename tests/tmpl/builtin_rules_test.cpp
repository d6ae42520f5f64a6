// The engine must accept every construct the agent's built-in rule set is written with: the texts below are
// written the way that rule set is, against stub function tables that register the library names it uses.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "tmpl/template.h"
#include "tmpl/value.h"

namespace vorsel::tmpl {
namespace {

// Answers an empty value whatever result type the callable declares; it prints as "<no value>" and
// counts as false in a condition.
core::Result<Value> StubAny(const Callable&, std::span<const Value>) { return Value(); }
// The empty text is false in a condition, so rules that test IsCmdExeV0 or IsCodeInjectionPhpV0
// are evaluated but never add a signal.
core::Result<Value> StubText(const Callable&, std::span<const Value>) { return Value::String(""); }
// A single quote anywhere in the text is a hit, and other texts give "", which is false. A test
// thus controls which inputs are flagged: "1'" is, "x" is not.
core::Result<Value> StubScan(const Callable&, std::span<const Value> a) {
  return Value::String(a[0].AsString().find('\'') != std::string_view::npos ? "SQLI" : "");
}
core::Result<Value> StubFalse(const Callable&, std::span<const Value>) { return Value::Bool(false); }
core::Result<Value> StubTrue(const Callable&, std::span<const Value>) { return Value::Bool(true); }
// Copies the arguments into a list typed as strings. The elements are declared as Any and are not
// checked here, so a rule text has to pass strings.
core::Result<Value> StubArray(const Callable&, std::span<const Value> a) {
  std::vector<Value> e(a.begin(), a.end());
  return Value::List(Type::StringList(), std::move(e));
}

// Parse resolves function names against this table, so a name that a rule text uses must be
// registered here with fitting parameters. The callables are static because the map is given their
// addresses.
const FuncMap& RuleFuncs() {
  static const Callable array{.name = "array",
                              .params = {},
                              .variadic = true,
                              .variadicElem = Type::Any(),
                              .result = Type::StringList(),
                              .fn = StubArray};
  // The parameter can be filled in two ways, and kInit uses both: as a parenthesised array call
  // and as the last argument supplied by a pipe from $lfi.
  static const Callable ac{.name = "NewAhoCorasickMatcher",
                           .params = {Type::StringList()},
                           .shape = ResultShape::kValueError,
                           .result = Type::Any(),
                           .fn = StubAny};
  // With no parameters, it can stand as a bare word in argument position and still be called.
  // kInit writes it both bare and in parentheses, and both must work.
  static const Callable ipd{.name = "NewIPDecision", .params = {}, .result = Type::Any(), .fn = StubAny};
  static const Callable inj{.name = "injectscan", .params = {Type::String()}, .result = Type::String(), .fn = StubScan};
  static const Callable hasNull{.name = "hasNull", .params = {Type::String()}, .result = Type::Bool(), .fn = StubFalse};
  static const Callable isUTF8{.name = "isUTF8", .params = {Type::String()}, .result = Type::Bool(), .fn = StubTrue};
  static const Callable contains{.name = "contains",
                                 .params = {},
                                 .variadic = true,
                                 .variadicElem = Type::Any(),
                                 .result = Type::Bool(),
                                 .fn = StubFalse};
  static const Callable lower{.name = "lower", .params = {Type::String()}, .result = Type::String(), .fn = StubText};
  static const Callable cmd{.name = "IsCmdExeV0", .params = {Type::String()}, .result = Type::String(), .fn = StubText};
  static const Callable php{.name = "IsCodeInjectionPhpV0",
                            .params = {Type::String(), Type::Int()},
                            .result = Type::String(),
                            .fn = StubText};
  // Filled once on first use, after the callables above it have been initialised.
  static const FuncMap m = [] {
    FuncMap f;
    for (const Callable* c : {&array, &ac, &ipd, &inj, &hasNull, &isUTF8, &contains, &lower, &cmd, &php}) f.Add(c);
    return f;
  }();
  return m;
}

// The trim markers remove the line breaks between actions, so the output is just what the Set
// calls answer. The raw string leaves backslashes alone, so "\\..\\" reaches the template parser
// with its escapes and is decoded there. One array call runs over several lines, so line breaks
// inside an action must be accepted.
constexpr const char* kInit = R"({{- /* switches */ -}}
{{- $.Set "RuleCharEncodingEnabled" true -}}
{{- $.Set "RuleTraversalEnabled" true -}}
{{- $.Set "TraversalMatcher" (NewAhoCorasickMatcher (array "/etc/" "/MySQL/data/" "/ProgramFiles/"
    "/Volumes/Macintosh_HD1/" "/home/bin/" "/opt/apache/" "/opt/lampp/" "/opt/xampp/" "/passwd" "/proc/"
    "/usr/bin/" "/usr/local/" "/usr/sbin/" "/var/lib/" "/var/log/" "/var/www/" "/winnt/system32/" "WEB-INF"
    "boot.ini" "config.ini" "windows" "wp-config.php" "winnt")) -}}
{{- $.Set "LfiTraversalMatcher" (NewAhoCorasickMatcher (array "/etc/" "\\windows\\win.ini" "/windows/win.ini"
    "\\windows\\system32\\" "/windows/system32/" "\\winnt\\system32\\" "/winnt/system32/")) -}}
{{- $lfi := array "/.." "\\..\\" "/..\\" "\\../" "....//" "....\\" "%5c..%5c" -}}
{{- $.Set "RelPathMatcher" ($lfi | NewAhoCorasickMatcher) -}}
{{- $.Set "RuleCmdExeEnabled" false -}}
{{- $.Set "RuleCmdExeV0Enabled" true -}}
{{- $.Set "RuleCodeInjectionV2Enabled" true -}}
{{- $.Set "WhiteList" NewIPDecision -}}
{{- $.Set "BlackList" (NewIPDecision) -}}
{{- $.Set "BlockList" NewIPDecision -}}
)";

// The loops take different forms: one variable, index and value, or none with dot as the pair.
// Inside them dot is no longer the request, which is why the calls go through $. In the first loop
// $t is declared once and then assigned with = inside the if, so the second scan's result is still
// visible after that if ends. A := there would make a new variable that is lost at its end.
constexpr const char* kPre = R"({{- $c := .Config -}}
{{- /* SQL injection and XSS in the arguments */ -}}
{{- range $p := .QueryArgs -}}
  {{- $k := index $p 0 }}{{ $v := index $p 1 -}}
  {{- $t := injectscan $k -}}
  {{- if not $t }}{{ $t = injectscan $v }}{{ end -}}
  {{- if $t }}{{ $.AddSignal $t "QUERYSTRING" (printf "%s=%s" $k $v) "INJECTSCAN" }}{{ end -}}
{{- end -}}
{{- range $i, $p := .PostArgs -}}
  {{- with injectscan (index $p 0) -}}
    {{- $.AddSignal . "POST" (printf "%s=%s" (index $p 0) (index $p 1)) "INJECTSCAN" -}}
  {{- else -}}{{ with injectscan (index $p 1) -}}
    {{- $.AddSignal . "POST" (printf "%s=%s" (index $p 0) (index $p 1)) "INJECTSCAN" -}}
  {{- end }}{{ end -}}
{{- end -}}
{{- with $x := .UserAgent }}{{ with injectscan $x }}{{ $.AddSignal . "USERAGENT" $x "INJECTSCAN" }}{{ end }}{{ end -}}
{{- with $r := .RequestHeaders.Lookup "Referer" -}}
  {{- $h := index $r 0 }}{{ with injectscan $h }}{{ $.AddSignal . "REFERER" $h "INJECTSCAN" }}{{ end -}}
{{- end -}}
{{- with (.RequestHeaders.Lookup "X-Real-IP") }}{{ $h := index . 0 }}{{ if $h | injectscan }}{{ end }}{{ end -}}
{{- with or (injectscan .UserAgent) (injectscan .Path) }}{{ end -}}
{{- with $t := injectscan .Path }}{{ $.AddSignal $t "PATH" $.Path "INJECTSCAN" }}{{ end -}}
{{- if $c.RuleCharEncodingEnabled -}}
  {{- range .QueryArgs -}}
    {{- if or (hasNull (index . 0)) (hasNull (index . 1)) -}}
      {{- $.AddSignal "NULLBYTE" "QUERYSTRING" (printf "%s=%s" (index . 0) (index . 1)) "ENCODING" -}}
    {{- end -}}
    {{- if not (and (isUTF8 (index . 0)) (isUTF8 (index . 1))) -}}
      {{- $.AddSignal "NOTUTF8" "QUERYSTRING" (printf "%s=%s" (index . 0) (index . 1)) "ENCODING" -}}
    {{- end -}}
  {{- end -}}
{{- end -}}
{{- if (index $c "RuleTraversalEnabled") -}}
  {{- range $p := .QueryArgs -}}
    {{- range $j, $s := $p -}}
      {{- if $c.RelPathMatcher.MatchOne $s -}}
        {{- if $c.TraversalMatcher.MatchOne $s }}{{ $.AddSignal "TRAVERSAL" "QUERYSTRING" (printf "%s=%s" (index $p 0) (index $p 1)) "DIR1" }}{{ end -}}
      {{- else if and (contains "file:///" $s) ($c.LfiTraversalMatcher.MatchOne $s) -}}
        {{- $.AddSignal "TRAVERSAL" "QUERYSTRING" (printf "%s=%s" (index $p 0) (index $p 1)) "DIR1" -}}
      {{- end -}}
    {{- end -}}
  {{- end -}}
{{- end -}}
{{- if $c.RuleCmdExeV0Enabled -}}
  {{- range .HeadersIn -}}
    {{- if or (IsCmdExeV0 (index . 0)) (IsCmdExeV0 (index . 1)) -}}
      {{- $.AddSignal "CMDEXE" "HEADERIN" (printf "%s:%s" (index . 0) (index . 1)) "SHELLSHOCK1" -}}
    {{- end -}}
  {{- end -}}
  {{- if IsCmdExeV0 (lower .Path) }}{{ $.AddSignal "CMDEXE" "PATH" .Path "CMDEXE1" }}{{ end -}}
{{- end -}}
{{- if $c.RuleCodeInjectionV2Enabled -}}
  {{- range .QueryArgs -}}
    {{- $v := index . 1 -}}
    {{- if gt (len $v) 128 -}}
      {{- if and (IsCodeInjectionPhpV0 $v 128) (IsCodeInjectionPhpV0 $v 127) -}}
        {{- $.AddSignal "CODEINJECTION" "QUERYSTRING" (printf "%s=%s..." (index . 0) $v) "CODEINJECTION" -}}
      {{- end -}}
    {{- else if IsCodeInjectionPhpV0 $v 0 -}}
      {{- $.AddSignal "CODEINJECTION" "QUERYSTRING" (printf "%s=%s" (index . 0) $v) "CODEINJECTION" -}}
    {{- end -}}
  {{- end -}}
  {{- if IsCodeInjectionPhpV0 .Path 0 }}{{ $.AddSignal "CODEINJECTION" "PATH" .Path "CODEINJECTION" }}{{ end -}}
{{- end -}}
{{- $.SetResponse 200 -}}
{{- $v16 := and $c.SemVer ($c.SemVer.MinVersion 1 6 0) -}}
{{- if or ($c.WhiteListCIDR.Contains .ClientIP) ($c.WhiteList.Match .ClientIP .Timestamp) ($c.WhiteListPath.MatchOne .Path) -}}
  {{- if $v16 }}{{ $.SetAttr "list" "whitelist" }}{{ end -}}
{{- else if or ($c.BlackListCIDR.Contains .ClientIP) ($c.BlackList.Match .ClientIP .Timestamp) -}}
  {{- if $v16 }}{{ $.SetAttr "list" "blacklist" }}{{ end -}}
  {{- $.SetResponse $c.BlockHTTPCode -}}
{{- else if $c.BlockList.Match .ClientIP .Timestamp -}}
  {{- range .Signals -}}
    {{- if $c.Blockable.MatchOne .Type -}}
      {{- if $v16 }}{{ $.SetAttr "list" "flagged" }}{{ $.AddAttack .Type }}{{ end -}}
      {{- if eq $c.EnabledState 2 }}{{ $.SetResponse $c.BlockHTTPCode }}{{ end -}}
    {{- end -}}
  {{- end -}}
{{- end -}}
)";

// A request record with what the pre-request script reads and calls.
struct StubRequest {
  // Only the value of the first pair holds a quote, so exactly one argument is flagged. The name
  // "id" is not, which sends the script on to scan the value.
  std::vector<std::array<std::string, 2>> query{{"id", "1'"}, {"f", "x"}};
  std::string path = "/p";
  Value config;
  // Mutable, so that a recorded call can be appended even through a const request.
  mutable std::vector<std::string> calls;
};

// Each pair becomes a two-element array value, so scripts read the name with index 0 and the value
// with index 1. An empty input gives an empty list, over which a range does nothing.
Value Pairs(const std::vector<std::array<std::string, 2>>& ps) {
  std::vector<Value> out;
  for (const auto& p : ps) out.push_back(Value::Array(Type::StringPair(), {Value::String(p[0]), Value::String(p[1])}));
  return Value::List(Type::ListOf(Type::StringPair()), std::move(out));
}

// One function serves the four recording methods and tells them apart by the name of the callable
// it was reached through. It leaves one line per call, such as "SetResponse 200", so both the
// arguments and the order can be compared.
core::Result<Value> RecordCall(const Callable& self, std::span<const Value> a) {
  std::string line = self.name;
  // The first argument is the receiver, so the ones written in the template start at index 1.
  for (const Value& v : a.subspan(1)) {
    line += ' ';
    // What is not a string is read as an integer, which is enough because SetResponse takes an Int
    // and the other methods take strings. A method with another parameter type would need its own
    // branch.
    line += v.kind() == Kind::kString ? std::string(v.AsString()) : std::to_string(v.AsInt());
  }
  a[0].As<StubRequest>()->calls.push_back(line);
  return Value();
}

const Type* StubRequestType() {
  const Type* s = Type::String();
  static const Callable addSignal{
      .name = "AddSignal", .params = {s, s, s, s}, .shape = ResultShape::kNothing, .fn = RecordCall};
  static const Callable setResponse{
      .name = "SetResponse", .params = {Type::Int()}, .shape = ResultShape::kNothing, .fn = RecordCall};
  static const Callable setAttr{.name = "SetAttr", .params = {s, s}, .shape = ResultShape::kNothing, .fn = RecordCall};
  static const Callable addAttack{.name = "AddAttack", .params = {s}, .shape = ResultShape::kNothing, .fn = RecordCall};
  // Lookup answers an empty value although a string list is declared. The with blocks around it
  // are skipped, so index is never applied to a missing header.
  static const Callable lookup{.name = "Lookup", .params = {s}, .result = Type::StringList(), .fn = StubAny};
  // Built before the request type, whose RequestHeaders field names it. It is static, so the
  // field's lambda can use it without a capture. The headers record carries the request's own
  // pointer under this type, which works because Lookup never reads the receiver.
  static const Type* headers = RecordTypeBuilder("*tmpl.StubHeaders").Method(&lookup).Build();
  static const Type* t =
      RecordTypeBuilder("*tmpl.StubRequest")
          .Field("QueryArgs", Type::ListOf(Type::StringPair()),
                 [](const Value& r) { return Pairs(r.As<StubRequest>()->query); })
          .Field("PostArgs", Type::ListOf(Type::StringPair()), [](const Value&) { return Pairs({}); })
          .Field("HeadersIn", Type::ListOf(Type::StringPair()),
                 [](const Value&) {
                   // One harmless header makes the body of the HeadersIn loop run; an empty list
                   // would leave its calls untested.
                   return Pairs({{"X-Test", "v"}});
                 })
          .Field("RequestHeaders", headers, [](const Value& r) { return Value::Record(headers, r.RecordPtr()); })
          .Field("UserAgent", s, [](const Value&) { return Value::String("ua"); })
          .Field("Path", s, [](const Value& r) { return Value::String(r.As<StubRequest>()->path); })
          .Field("ClientIP", s, [](const Value&) { return Value::String("10.0.0.1"); })
          .Field("Timestamp", Type::Int64(), [](const Value&) { return Value::Int64(0); })
          .Field("Signals", Type::AnyList(), [](const Value&) { return Value::List(Type::AnyList(), {}); })
          .Field("Config", Type::MapAny(), [](const Value& r) { return r.As<StubRequest>()->config; })
          .Method(&addSignal)
          .Method(&setResponse)
          .Method(&setAttr)
          .Method(&addAttack)
          .Build();
  return t;
}

TEST(TemplateBuiltinRules, TextsParse) {
  const struct {
    const char* name;
    const char* text;
  } scripts[] = {{"init", kInit}, {"prerequest", kPre}, {"prerequest", "{{ $.SetResponse 200 }}"}, {"postrequest", ""}};
  // The short scripts count too: a lone call and an empty text must both parse.
  for (const auto& s : scripts) {
    auto t = Parse(s.name, s.text, &RuleFuncs());
    // The error is read only when parsing failed, since a successful result holds none.
    EXPECT_TRUE(t.has_value()) << s.name << ": " << (t ? std::string() : t.error().What());
  }
}

TEST(TemplateBuiltinRules, InitScriptRunsOverAConfigurationMap) {
  auto t = Parse("init", kInit, &RuleFuncs());
  ASSERT_TRUE(t.has_value()) << t.error().What();
  Value cfg = Value::NewMap();
  TextSink out;
  auto st = Execute(**t, cfg, out);
  ASSERT_TRUE(st.has_value()) << st.error().What();
  // Set answers the value it stored; the stub matcher constructors answer no value.
  EXPECT_EQ(out.text, "truetrue<no value><no value><no value>falsetruetrue<no value><no value><no value>");
  // $lfi is a template variable and not a key, so it does not count.
  EXPECT_EQ(cfg.Map()->Size(), 11u);
  EXPECT_EQ(cfg.Map()->KeyAt(0), "RuleCharEncodingEnabled");
  // Keys keep the order in which they were set; sorted by name, BlockList would not come last.
  EXPECT_EQ(cfg.Map()->KeyAt(10), "BlockList");
}

// The pre-request script over a frozen configuration map whose list keys are absent: every test through a missing
// key is false without an error, so only the argument signals and the response remain.
TEST(TemplateBuiltinRules, PreRequestRunsWithMissingListKeys) {
  auto init = Parse("init", kInit, &RuleFuncs());
  auto pre = Parse("prerequest", kPre, &RuleFuncs());
  ASSERT_TRUE(init.has_value() && pre.has_value());
  // The record made below is given the address of req, so req has to stay alive until the run
  // ends.
  StubRequest req;
  req.config = Value::NewMap();
  DiscardSink sink;
  // The init script has to run before the freeze, because its Set calls write to the map that the
  // second script then reads.
  ASSERT_TRUE(Execute(**init, req.config, sink).has_value());
  req.config.Freeze();
  auto st = Execute(**pre, Value::Record(StubRequestType(), &req), sink);
  ASSERT_TRUE(st.has_value()) << st.error().What();
  // For the first pair the scan of "id" gives "", the scan of "1'" gives SQLI, and printf joins
  // them to "id=1'". The pair f=x, the user agent and the path hold no quote. No list matches, so
  // the response is set once, to 200.
  EXPECT_EQ(req.calls, (std::vector<std::string>{"AddSignal SQLI QUERYSTRING id=1' INJECTSCAN", "SetResponse 200"}));
  BreakCycles(req.config);
}

}  // namespace
}  // namespace vorsel::tmpl
