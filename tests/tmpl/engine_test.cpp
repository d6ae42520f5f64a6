#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <new>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "tmpl/ast.h"
#include "tmpl/format.h"
#include "tmpl/template.h"
#include "tmpl/value.h"

namespace vorsel::tmpl {
namespace {

// ---- a small record world for the tests ----

struct Inner {
  std::string Host = "example.org";
};

struct Req {
  std::string Path = "/a/b";
  int64_t Count = 3;
  Inner inner;
  std::string Name = "req";
  mutable std::vector<std::string> log;
};

const Type* InnerType();
const Type* ReqType();

core::Result<Value> InnerDescribe(const Callable&, std::span<const Value> a) {
  return Value::String("inner:" + a[0].As<Inner>()->Host);
}

core::Result<Value> ReqHas(const Callable&, std::span<const Value> a) {
  return Value::Bool(a[0].As<Req>()->Path.find(a[1].AsString()) != std::string::npos);
}

core::Result<Value> ReqNote(const Callable&, std::span<const Value> a) {
  a[0].As<Req>()->log.emplace_back(a[1].AsString());
  return Value();
}

core::Result<Value> ReqName(const Callable&, std::span<const Value>) { return Value::String("method-wins"); }

const Type* InnerType() {
  static const Callable describe{.name = "Describe", .params = {}, .result = Type::String(), .fn = InnerDescribe};
  static const Type* t =
      RecordTypeBuilder("*tmpl.Inner")
          .Field("Host", Type::String(),
                 [](const Value& s) { return Value::BorrowString(Type::String(), s.As<Inner>()->Host); })
          .Method(&describe)
          .Build();
  return t;
}

const Type* ReqType() {
  static const Callable has{.name = "Has", .params = {Type::String()}, .result = Type::Bool(), .fn = ReqHas};
  static const Callable note{.name = "Note", .params = {Type::String()}, .shape = ResultShape::kNothing, .fn = ReqNote};
  static const Callable name{.name = "Name", .params = {}, .result = Type::String(), .fn = ReqName};
  static const Type* t =
      RecordTypeBuilder("*tmpl.Req")
          .Field("Path", Type::String(),
                 [](const Value& s) { return Value::BorrowString(Type::String(), s.As<Req>()->Path); })
          .Field("Count", Type::Int64(), [](const Value& s) { return Value::Int64(s.As<Req>()->Count); })
          .Field("Name", Type::String(),
                 [](const Value& s) { return Value::BorrowString(Type::String(), s.As<Req>()->Name); })
          .Embedded("Inner", InnerType(),
                    [](const Value& s) { return Value::Record(InnerType(), &s.As<Req>()->inner); })
          .Method(&has)
          .Method(&note)
          .Method(&name)
          .Build();
  return t;
}

// ---- functions ----

const Type* NameType() { return Type::Named("tmpl.Name", Kind::kString); }

core::Result<Value> Assert(const Callable&, std::span<const Value> a) {
  if (a.size() == 1) {
    if (!IsExactlyBool(a[0])) return core::Err("Expected boolean value");
    if (!a[0].AsBool()) return core::Err("Assertion failed");
    return Value::Bool(true);
  }
  if (a.size() == 2) {
    if (!IsExactlyString(a[0])) return core::Err("Expected message for arg 0");
    if (!IsExactlyBool(a[1])) return core::Err("Expected boolean value");
    if (!a[1].AsBool()) return core::Err(std::string(a[0].AsString()));
    return Value::Bool(true);
  }
  return core::Err("Got too many arguments");
}
core::Result<Value> TypeOf(const Callable&, std::span<const Value> a) { return Value::String(a[0].TypeName()); }
core::Result<Value> Upper(const Callable&, std::span<const Value> a) {
  std::string s(a[0].AsString());
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return Value::String(s);
}
core::Result<Value> Throw(const Callable&, std::span<const Value>) { throw std::runtime_error("boom"); }
core::Result<Value> ThrowBadAlloc(const Callable&, std::span<const Value>) { throw std::bad_alloc(); }
core::Result<Value> Echo(const Callable&, std::span<const Value> a) { return a[0]; }
core::Result<Value> Join2(const Callable&, std::span<const Value> a) {
  return Value::String(std::string(a[0].AsString()) + std::string(a[1].AsString()));
}
core::Result<Value> Counter(const Callable& self, std::span<const Value>) {
  ++*static_cast<int*>(const_cast<void*>(self.data));
  return Value::String("x");
}
core::Result<Value> MakeList(const Callable&, std::span<const Value> a) {
  std::vector<Value> e(a.begin(), a.end());
  return Value::List(Type::AnyList(), std::move(e));
}
core::Result<Value> Nothing(const Callable&, std::span<const Value>) { return Value::String("ignored"); }

int evalCount = 0;

const FuncMap& Funcs() {
  static const Callable assertFn{.name = "assert",
                                 .params = {},
                                 .variadic = true,
                                 .variadicElem = Type::Any(),
                                 .result = Type::Bool(),
                                 .fn = Assert};
  static const Callable typeFn{.name = "Type", .params = {Type::Any()}, .result = Type::String(), .fn = TypeOf};
  static const Callable upper{.name = "upper", .params = {Type::String()}, .result = Type::String(), .fn = Upper};
  static const Callable thrower{.name = "throw", .params = {}, .result = Type::Any(), .fn = Throw};
  static const Callable oom{.name = "oom", .params = {}, .result = Type::Any(), .fn = ThrowBadAlloc};
  static const Callable u64{.name = "u64", .params = {Type::Uint64()}, .result = Type::Uint64(), .fn = Echo};
  static const Callable u32{.name = "u32", .params = {Type::Uint32()}, .result = Type::Uint32(), .fn = Echo};
  static const Callable i8{.name = "i8", .params = {Type::Int8()}, .result = Type::Int8(), .fn = Echo};
  static const Callable f32{.name = "f32", .params = {Type::Float32()}, .result = Type::Float32(), .fn = Echo};
  static const Callable named{.name = "named", .params = {NameType()}, .result = NameType(), .fn = Echo};
  static const Callable str{.name = "str", .params = {Type::String()}, .result = Type::String(), .fn = Echo};
  static const Callable join2{
      .name = "join2", .params = {Type::String(), Type::String()}, .result = Type::String(), .fn = Join2};
  static const Callable strs{.name = "strs", .params = {Type::StringList()}, .result = Type::StringList(), .fn = Echo};
  static const Callable count{
      .name = "count", .params = {}, .result = Type::String(), .fn = Counter, .data = &evalCount};
  static const Callable list{.name = "list",
                             .params = {},
                             .variadic = true,
                             .variadicElem = Type::Any(),
                             .result = Type::AnyList(),
                             .fn = MakeList};
  static const Callable nothing{.name = "nothing", .params = {}, .shape = ResultShape::kNothing, .fn = Nothing};
  static const Callable myeq{.name = "Reverse", .params = {Type::Any()}, .result = Type::Any(), .fn = Echo};
  static const FuncMap* m = [] {
    auto* f = new FuncMap();
    const Callable* all[] = {&assertFn, &typeFn, &upper, &thrower, &oom,  &u64,     &u32,  &i8,   &f32,
                             &named,    &str,    &strs,  &count,   &list, &nothing, &myeq, &join2};
    f->Add(all);
    return f;
  }();
  return *m;
}

// The data every case runs over.
struct World {
  Req req;
  Value root = Value::NewMap();
  World() {
    MapObject* m = root.Map();
    (void)m->Set("Req", Value::Record(ReqType(), &req));
    (void)m->Set("List", Value::StringList(std::vector<std::string>{"a", "b", "c"}));
    (void)m->Set("Empty", Value::List(Type::StringList(), {}));
    (void)m->Set("Nil", Value::NilList(Type::StringList()));
    Value sub = Value::NewMap();
    (void)sub.Map()->Set("b", Value::Int(2));
    (void)sub.Map()->Set("a", Value::Int(1));
    (void)sub.Map()->Set("c", Value::Int(3));
    (void)m->Set("M", sub);
    std::vector<Value> pairs;
    for (auto [k, v] : {std::pair{"x", "1"}, {"y", "2"}}) {
      pairs.push_back(Value::Array(Type::StringPair(), {Value::String(k), Value::String(v)}));
    }
    (void)m->Set("Pairs", Value::List(Type::ListOf(Type::StringPair()), std::move(pairs)));
    (void)m->Set("Int", Value::Int(3));
    (void)m->Set("U", Value::Uint64(5));
    (void)m->Set("Zero", Value::Int(0));
    (void)m->Set("Str", Value::String("hello"));
    (void)m->Set("EmptyStr", Value::String(""));
    (void)m->Set("Named", Value::OfString(NameType(), "nm"));
    (void)m->Set("F", Value::Float64(1.5));
    (void)m->Set("True", Value::Bool(true));
    (void)m->Set("State", Value::OfInt(Type::Named("agent.EnabledState", Kind::kInt32), 2));
    static const Callable upperFn{.name = "upperFn", .params = {Type::String()}, .result = Type::String(), .fn = Upper};
    static const Callable failFn{
        .name = "failFn",
        .params = {},
        .shape = ResultShape::kValueError,
        .fn = [](const Callable&, std::span<const Value>) -> core::Result<Value> { return core::Err("bad set"); }};
    (void)m->Set("Up", Value::Func(&upperFn));
    (void)m->Set("Failing", Value::Func(&failFn));
    Value cfg = Value::NewMap();
    (void)cfg.Map()->Set("k", Value::String("v"));
    cfg.Freeze();
    (void)m->Set("Cfg", cfg);
  }
  ~World() { BreakCycles(root); }
};

struct Case {
  const char* name;
  const char* text;
  const char* want;  // output, or the error text when it starts with "template: "
};

void RunCases(std::span<const Case> cases) {
  for (const Case& c : cases) {
    World w;
    auto t = Parse(c.name, c.text, &Funcs());
    std::string got;
    if (!t) {
      got = t.error().What();
    } else {
      TextSink sink;
      auto st = Execute(**t, w.root, sink);
      got = st ? sink.text : st.error().What();
    }
    EXPECT_EQ(got, c.want) << "case " << c.name << ": " << c.text;
  }
}

TEST(TemplateEngine, Grammar) {
  const Case cases[] = {
      {"text", "plain text", "plain text"},
      {"empty", "", ""},
      {"comment", "a{{/* note */}}b", "ab"},
      {"trim", "a  {{- \"x\" -}}  \n b", "axb"},
      {"trimcomment", "a \n{{- /* c */ -}}\n b", "ab"},
      {"dot", "{{.Str}}", "hello"},
      {"chain", "{{.Req.Path}}|{{$.Req.Host}}", "/a/b|example.org"},
      {"var", "{{$x := .Str}}{{$x}}{{$x = \"y\"}}{{$x}}", "helloy"},
      {"ifelse", "{{if .Zero}}a{{else if .Int}}b{{else}}c{{end}}", "b"},
      {"ifelse2", "{{if .Zero}}a{{else if .EmptyStr}}b{{else}}c{{end}}", "c"},
      {"with", "{{with .Str}}[{{.}}]{{else}}none{{end}}{{with .Missing}}x{{else}}none{{end}}", "[hello]none"},
      {"range", "{{range .List}}<{{.}}>{{end}}", "<a><b><c>"},
      {"rangevars", "{{range $i, $e := .List}}{{$i}}={{$e}};{{end}}", "0=a;1=b;2=c;"},
      {"rangeelem", "{{range $e := .List}}{{$e}}{{end}}", "abc"},
      {"rangeelse", "{{range .Empty}}x{{else}}empty{{end}}{{range .Nil}}x{{else}}nil{{end}}", "emptynil"},
      {"rangenovalue", "{{range .Missing}}x{{else}}none{{end}}", "none"},
      {"rangemap", "{{range $k, $v := .M}}{{$k}}{{$v}}{{end}}", "a1b2c3"},
      {"breakcontinue",
       "{{range .List}}{{if eq . \"b\"}}{{continue}}{{end}}{{if eq . \"c\"}}{{break}}{{end}}{{.}}{{end}}", "a"},
      {"pairs", "{{range .Pairs}}{{index . 0}}:{{index . 1}} {{end}}", "x:1 y:2 "},
      {"pipeline", "{{.Str | upper}}", "HELLO"},
      {"pipelast", "{{\"b\" | printf \"%s-%s\" \"a\"}}", "a-b"},
      {"paren", "{{(upper .Str)}}{{(.Req).Path}}", "HELLO/a/b"},
      {"parenchain", "{{(.M.GetSubMap \"zz\").x}}x", "<no value>x"},
      {"parenfield", "{{(index .Pairs 1).Missing}}",
       "template: parenfield:1:3: executing \"parenfield\" at <index .Pairs 1>: can't evaluate field Missing in type "
       "[2]string"},
      {"consts", "{{1}} {{-2}} {{1.5}} {{0x10}} {{'a'}} {{true}} {{\"a\\tb\"}} {{`raw\\n`}} {{1e3}}",
       "1 -2 1.5 16 97 true a\tb raw\\n 1000"},
      {"numforms", "{{0x_1F}} {{1_000}} {{0o17}} {{0755}} {{1_0.2_5}} {{0x_1p-2}} {{-1_5e1_0}} {{0b1_01}}",
       "31 1000 15 493 10.25 0.25 -1.5e+11 5"},
      {"underflow", "{{1e-400}} {{Type 1e-400}} {{0x1p-1080}}", "0 float64 0"},
      {"consttypes", "{{Type 1}} {{Type 1.0}} {{Type 'a'}} {{Type \"s\"}} {{Type true}} {{Type nil}}",
       "int float64 int string bool <nil>"},
      {"types", "{{Type .List}} {{Type .Pairs}} {{Type .M}} {{Type .Req}} {{Type .State}} {{Type .Up}}",
       "[]string [][2]string agent.MapAny *tmpl.Req agent.EnabledState func(string) string"},
      {"dollar", "{{range .List}}{{$.Int}}{{end}}", "333"},
      {"novalue", "{{.Missing}}", "<no value>"},
      {"printnil", "{{print nil}} {{println 1 2}}", "<nil> 1 2\n"},
      {"print", "{{print 1 2 \"a\" 3}}", "1 2a3"},
      {"printf", "{{printf \"%d %v %q %T %5.2f\" .Int .List .Str .M .F}}", "3 [a b c] \"hello\" agent.MapAny  1.50"},
      {"printfmap", "{{printf \"%v\" .M}}", "map[a:1 b:2 c:3]"},
      {"printfbad", "{{printf \"%d\" .Str}}", "%!d(string=hello)"},
      {"printfforms", "{{printf \"%v|%v|%T|%d|%v|%s\" .Nil .Pairs .Named .State .Missing .List}}",
       "[]|[[x 1] [y 2]]|tmpl.Name|2|<nil>|[a b c]"},
      {"printstruct", "{{.Req.Inner}}", "{example.org}"},
      {"escapes", "{{html \"<a href='x'>&\"}} {{js \"a'b\\\"<=>\"}} {{urlquery \"a b&c/d\"}}",
       "&lt;a href=&#39;x&#39;&gt;&amp; a\\'b\\\"\\u003C\\u003D\\u003E a+b%26c%2Fd"},
      {"len", "{{len .List}} {{len .Str}} {{len .M}} {{len .Nil}} {{len .Pairs}}", "3 5 3 0 2"},
      {"index", "{{index .List 1}} {{index .M \"b\"}} {{index .Str 0}} {{Type (index .Str 0)}} {{index .M \"zz\"}}",
       "b 2 104 uint8 <no value>"},
      {"call", "{{call .Up \"x\"}}", "X"},
      {"nothingresult", "{{nothing}}", "<no value>"},
      {"override", "{{Reverse 1}}", "1"},
      {"multiline", "{{if\n  .Int\n}}yes{{end}}", "yes"},
      {"complex", "{{1i}} {{Type 2i}}", "(0+1i) complex128"},
      {"htmlnontext", "{{html 1 2}} {{urlquery .Named}}", "1 2 nm"},
      {"shadow", "{{$x := 1}}{{if 1}}{{$x := 2}}{{$x}}{{end}}{{$x}}{{range .List}}{{$x = .}}{{end}}{{$x}}", "21c"},
  };
  RunCases(cases);
}

TEST(TemplateEngine, Semantics) {
  const Case cases[] = {
      // A field or method reached through no value is no value, and its arguments are not evaluated.
      {"missingmethod", "{{.Missing.Foo (throw)}}|{{.Missing.Foo.Bar}}", "<no value>|<no value>"},
      {"missingcfg", "{{if .Cfg.Nope.Match 1 2}}y{{else}}n{{end}}", "n"},
      // Truth.
      {"truth",
       "{{if .Nil}}1{{end}}{{if .Empty}}2{{end}}{{if .Zero}}3{{end}}{{if .EmptyStr}}4{{end}}{{if .Req}}R{{end}}"
       "{{if .Missing}}5{{end}}{{if .Pairs}}P{{end}}{{if not .Missing}}N{{end}}",
       "RPN"},
      // and/or yield operand values and evaluate every operand.
      {"andor", "{{and 1 0 (count)}}|{{and 1 2}}|{{or 0 \"\" .Str}}|{{or 0 .EmptyStr}}|{{or .Missing \"d\"}}",
       "0|2|hello||d"},
      {"withor", "{{with or .EmptyStr .Str}}{{.}}{{end}}", "hello"},
      // Comparisons.
      {"cmp", "{{eq 1 1}} {{eq .Int 3}} {{eq .U 5}} {{ne .Str \"x\"}} {{lt 1 2}} {{le 2 2}} {{gt .F 1.0}} {{ge 1 2}}",
       "true true true true true true true false"},
      {"cmpmulti", "{{eq .Str \"a\" \"hello\"}} {{eq .Int 1 2}}", "true false"},
      {"cmpnamed", "{{eq .State 2}} {{lt .U -1}}", "true false"},
      {"cmpmixed", "{{eq -1 .U}} {{lt -1 .U}}", "false true"},
      {"cmpnovalue", "{{eq .Missing 1}}",
       "template: cmpnovalue:1:2: executing \"cmpnovalue\" at <eq .Missing 1>: error calling eq: invalid type for "
       "comparison"},
      {"cmpincompat", "{{eq 3 \"3\"}}",
       "template: cmpincompat:1:2: executing \"cmpincompat\" at <eq 3 \"3\">: error calling eq: incompatible types for "
       "comparison"},
      {"cmpbool", "{{lt true false}}",
       "template: cmpbool:1:2: executing \"cmpbool\" at <lt true false>: error calling lt: invalid type for "
       "comparison"},
      {"cmplist", "{{eq .List .List}}",
       "template: cmplist:1:2: executing \"cmplist\" at <eq .List .List>: error calling eq: invalid type for "
       "comparison"},
      {"cmpone", "{{eq 1}}",
       "template: cmpone:1:2: executing \"cmpone\" at <eq 1>: error calling eq: missing argument for comparison"},
      // Constants take the parameter type; computed values must have it.
      {"constconv", "{{Type (u64 1)}} {{Type (u32 7)}} {{Type (i8 -3)}} {{Type (f32 2)}} {{Type (named \"n\")}}",
       "uint64 uint32 int8 float32 tmpl.Name"},
      {"overflow", "{{i8 300}}", "template: overflow:1:5: executing \"overflow\" at <300>: 300 overflows int8"},
      {"negunsigned", "{{u64 -1}}",
       "template: negunsigned:1:6: executing \"negunsigned\" at <-1>: expected unsigned integer; found -1"},
      {"strforint", "{{u64 \"1\"}}",
       "template: strforint:1:6: executing \"strforint\" at <\"1\">: expected unsigned integer; found \"1\""},
      {"computedint", "{{u64 .Int}}",
       "template: computedint:1:6: executing \"computedint\" at <.Int>: wrong type for value; expected uint64; got "
       "int"},
      {"namedaccepts", "{{named .Str}} {{Type (named .Str)}}", "hello tmpl.Name"},
      {"namednotplain", "{{str .Named}}",
       "template: namednotplain:1:6: executing \"namednotplain\" at <.Named>: wrong type for value; expected string; "
       "got tmpl.Name"},
      {"novalueparam", "{{str .Missing}}",
       "template: novalueparam:1:6: executing \"novalueparam\" at <.Missing>: invalid value; expected string"},
      {"novaluelist", "{{Type (strs .Missing)}} {{len (strs nil)}}", "[]string 0"},
      {"pipedtype", "{{.Int | str}}",
       "template: pipedtype:1:9: executing \"pipedtype\" at <str>: wrong type for value; expected string; got int"},
      {"argcount", "{{upper}}",
       "template: argcount:1:2: executing \"argcount\" at <upper>: wrong number of args for upper: want 1 got 0"},
      // Method, then field (own or promoted), then map key.
      {"methodfirst", "{{.Req.Name}}", "method-wins"},
      {"promoted", "{{.Req.Host}} {{.Req.Describe}} {{.Req.Inner.Host}}", "example.org inner:example.org example.org"},
      {"methodargs", "{{.Req.Has \"/a\"}} {{.Req.Has \"zz\"}} {{\"/b\" | .Req.Has}}", "true false true"},
      {"mapkey", "{{.M.b}}", "2"},
      {"mapmethod",
       "{{(.M.Set \"d\" 4)}}{{.M.d}} {{.M.GetSubMap \"a\"}} {{(.M.NewSubMap \"s\").Set \"q\" 1}}{{.M.s.q}}",
       "44 map[] 11"},
      {"badfield", "{{.Req.Nope}}",
       "template: badfield:1:6: executing \"badfield\" at <.Req.Nope>: can't evaluate field Nope in type *tmpl.Req"},
      {"fieldargs", "{{.Req.Path 1}}",
       "template: fieldargs:1:6: executing \"fieldargs\" at <.Req.Path>: Path has arguments but cannot be invoked as "
       "field"},
      {"keyargs", "{{.M.a 1}}",
       "template: keyargs:1:4: executing \"keyargs\" at <.M.a>: a is not a method but has arguments"},
      {"fieldofint", "{{.Int.X}}",
       "template: fieldofint:1:6: executing \"fieldofint\" at <.Int.X>: can't evaluate field X in type int"},
      {"nonfunc", "{{$x := 1}}{{$x 2}}",
       "template: nonfunc:1:13: executing \"nonfunc\" at <$x>: can't give argument to non-function $x"},
      {"keynotmethod", "{{.Str 1}}",
       "template: keynotmethod:1:2: executing \"keynotmethod\" at <.Str>: Str is not a method but has arguments"},
      // Errors and faults end the run.
      {"assert", "line1\nline2\n{{if true}}  {{assert false}}{{end}}",
       "template: assert:3:15: executing \"assert\" at <assert false>: error calling assert: Assertion failed"},
      {"assertmsg", "{{assert \"nope\" false}}",
       "template: assertmsg:1:2: executing \"assertmsg\" at <assert \"nope\" false>: error calling assert: nope"},
      {"methoderr", "{{call .Failing}}",
       "template: methoderr:1:2: executing \"methoderr\" at <call .Failing>: error calling call: bad set"},
      {"throw", "a{{throw}}b", "template: throw:1:3: executing \"throw\" at <throw>: error calling throw: boom"},
      {"oom", "{{oom}}", "template: oom:1:2: executing \"oom\" at <oom>: error calling oom: std::bad_alloc"},
      {"frozen", "{{.Cfg.Set \"k\" 1}}",
       "template: frozen:1:6: executing \"frozen\" at <.Cfg.Set>: error calling Set: cannot modify a frozen map"},
      {"frozenread", "{{.Cfg.k}}", "v"},
      {"indexerr", "{{index .List 5}}",
       "template: indexerr:1:2: executing \"indexerr\" at <index .List 5>: error calling index: index out of range: 5"},
      {"indexnil", "{{index .Missing 1}}",
       "template: indexnil:1:2: executing \"indexnil\" at <index .Missing 1>: error calling index: index of untyped "
       "nil"},
      {"indexint", "{{index .Int 1}}",
       "template: indexint:1:2: executing \"indexint\" at <index .Int 1>: error calling index: can't index item of "
       "type "
       "int"},
      {"lenerr", "{{len .Int}}",
       "template: lenerr:1:2: executing \"lenerr\" at <len .Int>: error calling len: len of type int"},
      {"callnonfunc", "{{call .Str}}",
       "template: callnonfunc:1:2: executing \"callnonfunc\" at <call .Str>: error calling call: non-function of type "
       "string"},
      {"callargs", "{{call .Up 1}}",
       "template: callargs:1:2: executing \"callargs\" at <call .Up 1>: error calling call: arg 0: value has type int; "
       "should be string"},
      {"rangeint", "{{range .Int}}x{{end}}",
       "template: rangeint:1:8: executing \"rangeint\" at <.Int>: range can't iterate over 3"},
      {"undefassign", "{{$x = 1}}",
       "template: undefassign:1:2: executing \"undefassign\" at <$x>: undefined variable: $x"},
      {"nilcmd", "{{nil}}", "template: nilcmd:1:2: executing \"nilcmd\" at <nil>: nil is not a command"},
      {"longctx", "{{assert \"a very long message text\" false}}",
       "template: longctx:1:2: executing \"longctx\" at <assert \"a very long ...>: error calling assert: a very long "
       "message text"},
      {"printfunc", "{{.Up}}",
       "template: printfunc:1:2: executing \"printfunc\" at <{{.Up}}>: can't print {{.Up}} of type func(string) "
       "string"},
  };
  RunCases(cases);
}

// Operands read from variables and constants converted when the template was parsed, and the built-ins the executor
// evaluates itself, give the values and the errors (with their positions) of operands evaluated one by one.
TEST(TemplateEngine, PreparedOperandsAndBuiltins) {
  const Case cases[] = {
      {"slots", "{{$s := .Str}}{{$n := .Named}}{{join2 $s \"!\"}} {{named $s}} {{str $s | join2 $s}} {{u64 7}}",
       "hello! hello hellohello 7"},
      {"slotwrongtype", "{{$i := .Int}}{{str $i}}",
       "template: slotwrongtype:1:20: executing \"slotwrongtype\" at <$i>: wrong type for value; expected string; got "
       "int"},
      {"slotnovalue", "{{$m := .Missing}}{{str $m}}",
       "template: slotnovalue:1:24: executing \"slotnovalue\" at <$m>: invalid value; expected string"},
      {"finalafterslot", "{{$s := .Str}}{{.Int | join2 $s}}",
       "template: finalafterslot:1:29: executing \"finalafterslot\" at <$s>: wrong type for value; expected string; "
       "got int"},
      {"finalafterconst", "{{.Int | join2 \"a\"}}",
       "template: finalafterconst:1:15: executing \"finalafterconst\" at <\"a\">: wrong type for value; expected "
       "string; got int"},
      {"constwrongtype", "{{join2 \"a\" 1}}",
       "template: constwrongtype:1:12: executing \"constwrongtype\" at <1>: expected string; found 1"},
      {"andorslots",
       "{{$a := 0}}{{$b := .Str}}{{and $a $b}}|{{or $a $b}}|{{not $a}}|{{.Str | and 1}}|{{0 | or $a}}|{{and $b (count) "
       "0}}",
       "0|hello|true|hello|0|0"},
      {"notarity", "{{not 1 2}}",
       "template: notarity:1:2: executing \"notarity\" at <not>: wrong number of args for not: want 1 got 2"},
      {"indexslots",
       "{{$l := .List}}{{$i := 1}}{{index $l $i}}{{range $p := .Pairs}}{{index $p 0}}{{index $p 1}}{{end}}"
       "{{1 | index $l}}{{index .M \"b\"}}{{index .M \"zz\"}}{{index $l}}",
       "bx1y2b2<no value>[a b c]"},
      {"indexslotrange", "{{$l := .List}}{{index $l 7}}",
       "template: indexslotrange:1:17: executing \"indexslotrange\" at <index $l 7>: error calling index: index out "
       "of range: 7"},
      {"indexmany", "{{index .List 0 0 0 0 0}}",
       "template: indexmany:1:2: executing \"indexmany\" at <index .List 0 0 0 0 ...>: error calling index: "
       "can't index item of type uint8"},
      {"indexbadkey", "{{index .List \"x\"}}",
       "template: indexbadkey:1:2: executing \"indexbadkey\" at <index .List \"x\">: error calling index: cannot "
       "index slice/array with type string"},
  };
  RunCases(cases);
}

// Pipelines of one call, nested calls and and/or/not as operands (the executor runs them from a plan made when the
// template is parsed): their values, their errors with the node they name, and the steps a run is charged for them.
TEST(TemplateEngine, PlannedCallsChargeAndFailAsEvaluated) {
  struct StepCase {
    const char* name;
    const char* text;
    const char* want;  // output, or the error text when it starts with "template: "
    uint64_t steps;
  };
  const StepCase cases[] = {
      {"call", "{{$s := .Str}}{{upper $s}}", "HELLO", 4},
      {"nested", "{{$s := .Str}}{{join2 (upper $s) (str \"!\")}}", "HELLO!", 6},
      {"orwith", "{{$s := .Str}}{{with or (str \"\") (upper $s)}}[{{.}}]{{end}}", "[HELLO]", 10},
      {"notand", "{{$s := .Str}}{{if not (and (str $s) (str \"\"))}}y{{else}}n{{end}}", "y", 8},
      {"deep", "{{$s := .Str}}{{upper (str (str (str (str $s))))}}", "HELLO", 8},
      {"decl", "{{$s := .Str}}{{$u := upper $s}}{{$u}}{{$u = str \"x\"}}{{$u}}", "HELLOx", 10},
      {"nestedwrongtype", "{{$i := .Int}}{{upper (str (Type $i))}}{{upper (Type $i | str | upper) | str}}", "INTINT",
       12},
      {"nestedtypeerror", "{{$i := .Int}}{{join2 (str \"a\") (Type $i | Type | str) (str $i)}}",
       "template: nestedtypeerror:1:16: executing \"nestedtypeerror\" at <join2>: wrong number of args for join2: want "
       "2 got 3",
       4},
      {"nestedresultwrongtype", "{{$i := .Int}}{{upper (u64 7)}}",
       "template: nestedresultwrongtype:1:23: executing \"nestedresultwrongtype\" at <u64 7>: wrong type for value; "
       "expected string; got uint64",
       5},
      {"nestedslotwrongtype", "{{$i := .Int}}{{or (str \"\") (upper $i)}}",
       "template: nestedslotwrongtype:1:35: executing \"nestedslotwrongtype\" at <$i>: wrong type for value; expected "
       "string; got int",
       6},
      {"nestedcallerror", "{{$f := .Zero}}{{or 0 (assert $f)}}",
       "template: nestedcallerror:1:23: executing \"nestedcallerror\" at <assert $f>: error calling assert: Expected "
       "boolean value",
       5},
      {"nestednovalue", "{{$m := .Missing}}{{and 1 (str $m)}}",
       "template: nestednovalue:1:31: executing \"nestednovalue\" at <$m>: invalid value; expected string", 5},
      {"chainhead", "{{$r := .Req}}{{$r.Has \"a\"}}{{$r.Path}}{{if $r.Has \"zz\"}}y{{else}}n{{end}}", "true/a/bn", 9},
      {"chainoperand", "{{$r := .Req}}{{$m := .Cfg}}{{upper $r.Path}}{{or $m.nokey $m.k}}{{join2 $m.k $r.Name}}",
       "/A/Bvvmethod-wins", 10},
      {"chainmethodwrongtype", "{{$r := .Req}}{{$r.Has 1}}",
       "template: chainmethodwrongtype:1:23: executing \"chainmethodwrongtype\" at <1>: expected string; found 1", 4},
      {"chainoperandwrongtype", "{{$r := .Req}}{{upper $r.Count}}",
       "template: chainoperandwrongtype:1:24: executing \"chainoperandwrongtype\" at <$r.Count>: wrong type for value; "
       "expected string; got int64",
       4},
      {"chainnofield", "{{$r := .Req}}{{or 0 $r.Nope}}",
       "template: chainnofield:1:23: executing \"chainnofield\" at <$r.Nope>: can't evaluate field Nope in type "
       "*tmpl.Req",
       4},
      {"chainargsonfield", "{{$r := .Req}}{{$r.Path 1}}",
       "template: chainargsonfield:1:18: executing \"chainargsonfield\" at <$r.Path>: Path has arguments but cannot be "
       "invoked as field",
       4},
      {"chainnovalue", "{{$m := .Missing}}{{$m.A.B}}|{{and 1 $m.A}}", "<no value>|<no value>", 7},
      {"manyargs", "{{$s := .Str}}{{printf \"%v%v%v%v%v%v%v%v%v%v%v\" 1 2 3 4 5 6 7 8 $s (upper $s) (str $s)}}",
       "12345678helloHELLOhello", 6},
      // an operand that made a list (which holds a reference) and then failed to convert it
      {"nestedlistwrongtype", "{{$s := .Str}}{{upper (list $s $s)}}",
       "template: nestedlistwrongtype:1:23: executing \"nestedlistwrongtype\" at <list $s $s>: wrong type for value; "
       "expected string; got []interface {}",
       6},
      {"finallistwrongtype", "{{$s := .Str}}{{list $s $s | upper}}",
       "template: finallistwrongtype:1:29: executing \"finallistwrongtype\" at <upper>: wrong type for value; "
       "expected string; got []interface {}",
       6},
      {"manyargslistwrongtype", "{{$s := .Str}}{{printf \"%v\" 1 2 3 4 5 6 7 8 9 (list $s) (upper (list $s))}}",
       "template: manyargslistwrongtype:1:64: executing \"manyargslistwrongtype\" at <list $s>: wrong type for value; "
       "expected string; got []interface {}",
       8},
      {"nestedthrow", "{{or 0 (throw)}}",
       "template: nestedthrow:1:8: executing \"nestedthrow\" at <throw>: error calling throw: boom", 3},
  };
  for (const StepCase& c : cases) {
    World w;
    auto t = Parse(c.name, c.text, &Funcs());
    ASSERT_TRUE(t) << c.name << ": " << t.error().What();
    TextSink sink;
    RunUsage usage;
    auto st = Execute(**t, w.root, sink, RunBudget{}, &usage);
    EXPECT_EQ(st ? sink.text : st.error().What(), c.want) << "case " << c.name << ": " << c.text;
    EXPECT_EQ(usage.steps, c.steps) << "case " << c.name << ": " << c.text;
  }
}

// ts[0] over *data[0] and ts[1] over *data[1] under every step budget from 1 up to one past the steps the second
// needs: the same output and error, steps, bytes and spent budget under each.
void ExpectAlikeUnderEveryBudget(const char* text, std::array<const Template*, 2> ts,
                                 std::array<const Value*, 2> data) {
  RunUsage whole;
  TextSink full;
  (void)Execute(*ts[1], *data[1], full, RunBudget{}, &whole);
  for (uint64_t steps = 1; steps <= whole.steps + 1; ++steps) {
    std::string got[2];
    RunUsage usage[2];
    for (int i = 0; i < 2; ++i) {
      TextSink sink;
      auto st = Execute(*ts[i], *data[i], sink, RunBudget{.maxSteps = steps}, &usage[i]);
      got[i] = sink.text + "|" + (st.has_value() ? "ok" : st.error().What());
    }
    EXPECT_EQ(got[0], got[1]) << text << " with " << steps << " steps";
    EXPECT_EQ(usage[0].steps, usage[1].steps) << text << " with " << steps << " steps";
    EXPECT_EQ(usage[0].bytes, usage[1].bytes) << text << " with " << steps << " steps";
    EXPECT_EQ(usage[0].spent, usage[1].spent) << text << " with " << steps << " steps";
  }
}

// Each template parsed as it is and with an execution depth limit below its height but above the depth it reaches
// (so that its runs count their depth and walk every node one by one), the two compared under every step budget.
void ExpectAlikeWalked(std::span<const char* const> texts, const Value& data, int depth,
                       const FuncMap* funcs = &Funcs()) {
  for (const char* text : texts) {
    Limits walked;
    walked.maxExecDepth = depth;
    auto taken = Parse("t", text, funcs);
    auto guarded = Parse("t", text, funcs, walked);
    ASSERT_TRUE(taken.has_value() && guarded.has_value()) << text;
    ASSERT_GT((*guarded)->Tree().height, walked.maxExecDepth) << text;
    ExpectAlikeUnderEveryBudget(text, {taken->get(), guarded->get()}, {&data, &data});
  }
}

// A record whose embedded Inner may be missing: no record at all (invalid) or a record that points nowhere.
struct Outer {
  Inner* inner = nullptr;
  bool invalid = false;
};

const Type* OuterType() {
  static const Type* t = RecordTypeBuilder("*tmpl.Outer")
                             .Embedded("Inner", InnerType(),
                                       [](const Value& s) {
                                         const Outer* o = s.As<Outer>();
                                         return o->invalid ? Value() : Value::Record(InnerType(), o->inner);
                                       })
                             .Build();
  return t;
}

// Reading one name of a variable ($x.A: a record's own field, one of a record it embeds, a map's key, or none of
// them) answers, fails and counts steps alike whether the run reads it at once or walks the chain (as it walks a tree
// taller than the depth limit), under every step budget up to the steps it needs.
TEST(TemplateEngine, MemberReadsCountAsWalked) {
  World w;
  Inner inner{"outer.example"};
  Outer outer{&inner}, nowhere{}, invalid{nullptr, true};
  MapObject* m = w.root.Map();
  (void)m->Set("Outer", Value::Record(OuterType(), &outer));
  (void)m->Set("Nowhere", Value::Record(OuterType(), &nowhere));
  (void)m->Set("Invalid", Value::Record(OuterType(), &invalid));
  (void)m->Set("NilReq", Value::Record(ReqType(), nullptr));
  (void)m->Set("NilMap", Value::NilMap(Type::AnyMap()));
  Value keyed = Value::NewMap(Type::MapOf(Type::Int(), Type::String()));
  (void)m->Set("IntKeys", keyed);
  Value mixed = Value::List(
      Type::AnyList(), {Value::Record(ReqType(), &w.req), m->Get("Cfg")->Borrow(), Value::Record(OuterType(), &outer),
                        Value::Record(InnerType(), &inner), Value::String("s")});
  (void)m->Set("Mixed", mixed);
  const char* texts[] = {
      "{{$r := .Req}}{{$r.Path}}|{{$r.Host}}|{{$r.Count}}|{{upper $r.Host}}|{{if $r.Name}}y{{end}}",
      "{{$c := .Cfg}}{{$c.k}}|{{$c.none}}|{{or $c.none $c.k}}|{{with $c.k}}{{.}}{{end}}",
      "{{$m := .M}}{{$m.a}}{{$m.c}}{{$m.zz}}{{$n := .NilMap}}{{$n.k}}",
      "{{$o := .Outer}}{{$o.Host}}{{$o.Describe}}",
      "{{$o := .Nowhere}}{{$o.Host}}",
      "{{$o := .Invalid}}{{or 1 $o.Host}}",
      "{{$r := .NilReq}}{{$r.Path}}",
      "{{$r := .Req}}{{$r.Path 1}}",
      // operands the plan does not read, given to a key or a field: an error in every run, not only the first
      "{{$c := .Cfg}}{{$c.k .Str}}",
      "{{$r := .Req}}{{$r.Path nil}}",
      "{{$c := .Cfg}}{{$c.k $c.k.x}}",
      // one name read alone, declared and ranged over (as the built-in rules range over $.QueryArgs)
      "{{$p := $.Str}}{{$p}}|{{range $x := $.List}}{{$x}}{{end}}|{{range $i, $x := $.Pairs}}{{$i}}{{index $x "
      "1}}{{end}}",
      "{{range $x := $.Pairs}}{{$k := index $x 0}}{{$v := index $x 1}}{{$k}}={{$v}};{{end}}{{range "
      "$.Nil}}n{{else}}e{{end}}",
      "{{$r := .Req}}{{$h := $r.Host}}{{$h}}{{$o := .Nowhere}}{{$x := $o.Host}}x",
      "{{$s := .Str}}{{$s.Len}}",
      "{{$k := .IntKeys}}{{$k.A}}",
      "{{range $x := .Mixed}}[{{$x.Host}}]{{end}}",
      "{{range $x := .Mixed}}{{$x.k}};{{end}}",
  };
  ExpectAlikeWalked(texts, w.root, 4);
}

// A view that keeps field values in its object (RecordTypeBuilder::Kept): its own Tag, which its getter keeps (and
// counts), and Path, promoted from the request it embeds, and that request's record, which only the test puts there.
struct Keeper {
  int calls = 0;
  Value tag;
  Value path;
  Value inner;
  const Req* req = nullptr;
};

const Type* KeeperType() {
  static const Type* t = [] {
    const Keeper probe;
    auto at = [&probe](const Value& v) {
      return static_cast<size_t>(reinterpret_cast<const char*>(&v) - reinterpret_cast<const char*>(&probe));
    };
    return RecordTypeBuilder("*tmpl.Keeper")
        .Embedded("Req", ReqType(), [](const Value& s) { return Value::Record(ReqType(), s.As<Keeper>()->req); })
        .Field("Tag", Type::String(),
               [](const Value& s) {
                 auto* k = const_cast<Keeper*>(s.As<Keeper>());
                 k->tag = Value::String("tag-" + std::to_string(++k->calls));
                 return k->tag;
               })
        .Kept("Tag", at(probe.tag))
        .Kept("Path", at(probe.path))
        .Kept("Req", at(probe.inner))
        .Build();
  }();
  return t;
}

// Once a name's cache holds the receiver's type (after a first run), a read of a kept field takes the value the
// object keeps, and calls the getter while it keeps none; a receiver of another type read through the same name (a
// map), or a record of no object, is read as before.
TEST(TemplateEngine, KeptFieldsAreReadFromTheirObject) {
  Req req;
  Keeper k;
  k.req = &req;
  Value data = Value::NewMap();
  Value cfg = Value::NewMap();
  (void)cfg.Map()->Set("Tag", Value::String("map-tag"));
  (void)data.Map()->Set("K", Value::Record(KeeperType(), &k));
  (void)data.Map()->Set("NilK", Value::Record(KeeperType(), nullptr));
  (void)data.Map()->Set(
      "Mixed", Value::List(Type::AnyList(), {Value::Record(KeeperType(), &k), cfg, data.Map()->Get("K")->Borrow()}));
  auto parse = [](const char* text) {
    auto t = Parse("t", text, &Funcs());
    EXPECT_TRUE(t.has_value()) << text;
    return t ? *t : nullptr;
  };
  auto run = [&](const std::shared_ptr<const Template>& t) {
    TextSink sink;
    auto st = Execute(*t, data, sink);
    return st ? sink.text : st.error().What();
  };
  auto reads = parse("{{$k := .K}}{{$k.Tag}} {{$k.Tag}} {{$k.Path}}");
  auto mixed = parse("{{range $x := .Mixed}}{{$x.Tag}};{{end}}");
  auto nilTag = parse("{{$k := .NilK}}{{$k.Tag}}");
  auto nilPath = parse("{{$k := .NilK}}{{$k.Path}}");
  ASSERT_TRUE(reads && mixed && nilTag && nilPath);
  EXPECT_EQ(run(reads), "tag-1 tag-2 /a/b");  // each name's first read fills its cache
  EXPECT_EQ(run(reads), "tag-2 tag-2 /a/b");
  EXPECT_EQ(k.calls, 2);
  k.path = Value::String("/kept");
  EXPECT_EQ(run(reads), "tag-2 tag-2 /kept");
  k.tag = Value();
  k.path = Value();
  req.Path = "/changed";
  EXPECT_EQ(run(reads), "tag-3 tag-3 /changed");
  // A field of the record the object keeps for the one it embeds is read from that record.
  Req other;
  other.Path = "/other";
  k.inner = Value::Record(ReqType(), &other);
  EXPECT_EQ(run(reads), "tag-3 tag-3 /other");
  k.inner = Value();
  EXPECT_EQ(run(reads), "tag-3 tag-3 /changed");
  EXPECT_EQ(run(mixed), "tag-4;map-tag;tag-4;");
  EXPECT_EQ(run(mixed), "tag-4;map-tag;tag-4;");
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(run(nilTag), "template: t:1:19: executing \"t\" at <$k.Tag>: nil pointer evaluating *tmpl.Keeper.Tag");
    EXPECT_EQ(run(nilPath), "template: t:1:19: executing \"t\" at <$k.Path>: nil pointer evaluating *tmpl.Keeper.Path");
  }
}

// A pipeline of a declared variable alone ({{range $s := $p}}, {{with $x}}, {{$y := $x}}) answers, fails and counts
// steps alike whether the run reads the variable at once or walks the command (as it walks a tree taller than the
// depth limit), under every step budget up to the steps it needs.
TEST(TemplateEngine, VariablePipelinesCountAsWalked) {
  World w;
  const char* texts[] = {
      "{{range $p := .Pairs}}{{range $s := $p}}[{{$s}}]{{end}}{{end}}",
      "{{$l := .List}}{{range $s := $l}}{{$s}}{{else}}-{{end}}{{$e := .Empty}}{{range $s := $e}}x{{else}}-{{end}}",
      "{{$m := .M}}{{range $k, $v := $m}}{{$k}}={{$v}};{{end}}{{$n := .Nil}}{{range $s := $n}}x{{else}}nil{{end}}",
      "{{$i := .Int}}{{range $s := $i}}{{$s}}{{end}}",
      ("{{$x := .Str}}{{with $x}}{{.}}{{end}}{{if $x}}y{{end}}{{$y := $x}}{{$y}}{{$x}}"
       "{{$z := .Zero}}{{with $z}}n{{else}}z{{end}}"),
      "{{$x := .Missing}}{{$x}}{{with $x}}n{{else}}none{{end}}{{range $s := $x}}x{{else}}e{{end}}",
      "{{$f := .Up}}{{$g := $f}}{{call $g \"a\"}}",
      "{{range $p := .Pairs}}{{$q := $p}}{{range $s := $q}}{{if eq $s \"2\"}}{{break}}{{end}}{{$s}}{{end}}{{end}}",
  };
  ExpectAlikeWalked(texts, w.root, 4);
}

// Declarations one after another that each take an element of a list ({{$a := index $p 0}}{{$b := index $p 1}})
// answer, fail and count steps alike whether the run takes them at once or walks them one by one (as it walks a tree
// taller than the depth limit, which counts its depth): every template runs under every step budget from 1 up to
// the steps it needs, once each way, and the two runs are compared whole.
TEST(TemplateEngine, IndexDeclarationRunsCountAsWalked) {
  auto pairs = [](std::initializer_list<std::pair<const char*, const char*>> items) {
    std::vector<Value> v;
    for (auto [a, b] : items) v.push_back(Value::Array(Type::StringPair(), {Value::String(a), Value::String(b)}));
    return Value::List(Type::ListOf(Type::StringPair()), std::move(v));
  };
  Value root = Value::NewMap();
  (void)root.Map()->Set("Lent", pairs({{"k1", "v1"}, {"k2", "a value longer than sixteen bytes"}}));
  Value nested = Value::List(Type::AnyList(), {Value::List(Type::AnyList(), {pairs({{"x", "y"}})})});
  (void)root.Map()->Set("Nested", nested);
  (void)root.Map()->Set("Mixed", Value::List(Type::AnyList(), {Value::String("ab"), Value::Int(4),
                                                               pairs({{"m", "n"}}).Elements()[0], Value()}));
  root.Freeze();
  Value owned = pairs({{"o1", "p1"}, {"o2", "p2"}});  // a store that is neither frozen nor lent
  Value data = Value::NewMap();
  (void)data.Map()->Set("R", root);
  (void)data.Map()->Set("Owned", owned);
  const char* texts[] = {
      "{{range $p := .R.Lent}}{{$k := index $p 0}}{{$v := index $p 1}}{{$k}}={{$v}};{{end}}",
      "{{range $p := .Owned}}{{$k := index $p 0}}{{$v := index $p 1}}{{$k}}={{$v}};{{end}}",
      "{{range $p := .R.Lent}}{{$k := index $p 0}}{{$v := index $p 2}}{{$k}}{{end}}",
      "{{range $p := .R.Lent}}{{$k := index $p 1}}{{$v := index $p -1}}{{$k}}{{end}}",
      "{{$l := .R.Nested}}{{$a := index $l 0}}{{$b := index $a 0}}{{$c := index $b 0}}{{$d := index $c 1}}{{$d}}",
      ("{{$l := .R.Lent}}{{$s := .R.Lent}}{{$a := index $l 0}}{{$l = .Owned}}{{$b := index $l 1}}{{$c := index $s 1}}"
       "{{$d := index $b 0}}{{$e := index $c 1}}{{$a}}{{$d}}{{$e}}"),
      "{{$x := 3}}{{range $p := .R.Lent}}{{$k := index $p 0}}{{$n := index $x 0}}{{end}}",
      // A range whose body opens with declarations from its own variable.
      "{{range $p := .R.Lent}}{{$k := index $p 0}}{{$v := index $p 1}}{{end}}{{range $p := .R.Lent}}{{end}}",
      "{{range $p := .R.Lent}}{{$k := index $p 0}}{{$p = index $p 1}}{{$v := index $p 0}}{{$k}}{{$p}}{{$v}};{{end}}",
      ("{{range $p := .R.Lent}}{{$k := index $p 0}}{{$v := index $p 1}}{{.}}{{$a := index $p 1}}{{$b := index $p 0}}"
       "{{$a}}{{$b}}{{$k}};{{end}}"),
      ("{{range $p := .R.Lent}}{{$k := index $p 0}}{{$v := index $p 1}}{{if eq $k \"k1\"}}{{continue}}{{end}}{{$v}}"
       "{{end}}{{range $p := .R.Lent}}{{$k := index $p 0}}{{$v := index $p 1}}{{break}}{{$v}}{{end}}"),
      "{{range $p := .R.Mixed}}{{$a := index $p 1}}{{$b := index $p 0}}[{{$a}}{{$b}}]{{end}}",
      "{{range $p := .R.Lent}}{{$k := index $p 0}}{{$v := index $p 1}}{{$w := index $v 3}}{{$w}}{{end}}",
      // a body that assigns the range's variable after its lead, at once or within an if: the dot stays the element
      "{{range $p := .R.Lent}}{{$k := index $p 0}}{{$v := index $p 1}}{{$p = $k}}{{.}}|{{$p}};{{end}}",
      ("{{range $p := .R.Lent}}{{$k := index $p 0}}{{$v := index $p 1}}{{if eq $k \"k2\"}}{{$p = $v}}{{end}}"
       "{{index . 1}}|{{$p}};{{end}}"),
  };
  ExpectAlikeWalked(texts, data, 4);
}

// A range over a lent list (its elements borrowed, not counted) answers, fails and counts steps as the same range over
// a list of the run's own: every template runs under every step budget up to the steps it needs, once over each.
TEST(TemplateEngine, RangesOverLentListsCountAsOverOwnedOnes) {
  auto list = [] {
    std::vector<Value> v;
    for (const char* t : {"a", "bb", "a text longer than sixteen bytes", "", "c"}) v.push_back(Value::String(t));
    v.push_back(Value::List(Type::AnyList(), {Value::String("in"), Value::Int(7)}));
    return Value::List(Type::AnyList(), std::move(v));
  };
  Value lent = Value::NewMap(), owned = Value::NewMap();
  (void)lent.Map()->Set("X", list());
  lent.Freeze();
  (void)owned.Map()->Set("X", list());
  const char* texts[] = {
      "{{range $e := .X}}[{{$e}}|{{.}}]{{end}}",
      "{{range $e := .X}}{{if not $e}}{{continue}}{{end}}{{$e}};{{end}}",
      "{{range $e := .X}}{{if eq (printf \"%v\" $e) \"c\"}}{{break}}{{end}}{{$e = 5}}{{$e}}{{.}}{{end}}",
      "{{range $e := .X}}{{range $f := $e}}{{$f}}{{else}}-{{end}}{{end}}",
      "{{range $e := .X}}{{len $e}}{{end}}",
      "{{$n := 0}}{{range $e := .X}}{{$n = $e}}{{end}}{{$n}}",
  };
  for (const char* text : texts) {
    auto t = Parse("t", text, &Funcs());
    ASSERT_TRUE(t.has_value()) << text;
    ExpectAlikeUnderEveryBudget(text, {t->get(), t->get()}, {&lent, &owned});
  }
}

// A text piped into a call ("X" | f ...): its value, its errors with the node they name, and the steps of each of
// its two commands, under every step budget up to the steps it needs (the texts as the walked pipeline gives them),
// whether or not the callee has a direct entry.
TEST(TemplateEngine, TextPipedIntoACallCountsAsWalked) {
  struct Case {
    const char* text;
    std::vector<std::string> byBudget;  // output|error under 1, 2, ... steps, up to the budget the run needs
  };
  const Case cases[] = {
      {"{{\"abc\" | upper}}",
       {"|template: p:1:2: executing \"p\" at <\"abc\" | upper>: run exceeded its step budget",
        "|template: p:1:2: executing \"p\" at <\"abc\">: run exceeded its step budget", "ABC|ok"}},
      {"{{$s := .Str}}{{$h := \"b\" | join2 $s}}{{$h}}{{$h = \"c\" | printf \"%s-%s\" $h}}{{$h}}",
       {"|template: p:1:2: executing \"p\" at <$s := .Str>: run exceeded its step budget",
        "|template: p:1:8: executing \"p\" at <.Str>: run exceeded its step budget",
        "|template: p:1:16: executing \"p\" at <$h := \"b\" | join2 $s>: run exceeded its step budget",
        "|template: p:1:22: executing \"p\" at <\"b\">: run exceeded its step budget",
        "|template: p:1:28: executing \"p\" at <join2 $s>: run exceeded its step budget",
        "|template: p:1:40: executing \"p\" at <$h>: run exceeded its step budget",
        "hellob|template: p:1:40: executing \"p\" at <{{$h}}>: run exceeded its step budget",
        "hellob|template: p:1:46: executing \"p\" at <$h = \"c\" | printf \"%...>: run exceeded its step budget",
        "hellob|template: p:1:51: executing \"p\" at <\"c\">: run exceeded its step budget",
        "hellob|template: p:1:57: executing \"p\" at <printf \"%s-%s\" $h>: run exceeded its step budget",
        "hellob|template: p:1:78: executing \"p\" at <$h>: run exceeded its step budget", "hellobhellob-c|ok"}},
      {"{{\"x\" | u64}}",
       {"|template: p:1:2: executing \"p\" at <\"x\" | u64>: run exceeded its step budget",
        "|template: p:1:2: executing \"p\" at <\"x\">: run exceeded its step budget",
        "|template: p:1:8: executing \"p\" at <u64>: wrong type for value; expected uint64; got string"}},
      {"{{\"x\" | named}}",
       {"|template: p:1:2: executing \"p\" at <\"x\" | named>: run exceeded its step budget",
        "|template: p:1:2: executing \"p\" at <\"x\">: run exceeded its step budget", "x|ok"}},
      {"{{\"x\" | join2 (upper .Str)}}",
       {"|template: p:1:2: executing \"p\" at <\"x\" | join2 (upper ....>: run exceeded its step budget",
        "|template: p:1:2: executing \"p\" at <\"x\">: run exceeded its step budget",
        "|template: p:1:15: executing \"p\" at <upper .Str>: run exceeded its step budget", "HELLOx|ok"}},
      {"{{\"x\" | join2 .Missing}}",
       {"|template: p:1:2: executing \"p\" at <\"x\" | join2 .Missing>: run exceeded its step budget",
        "|template: p:1:2: executing \"p\" at <\"x\">: run exceeded its step budget",
        "|template: p:1:14: executing \"p\" at <.Missing>: invalid value; expected string"}},
      {"{{\"x\" | join2 \"a\" \"b\"}}",
       {"|template: p:1:2: executing \"p\" at <\"x\" | join2 \"a\" \"b\">: run exceeded its step budget",
        "|template: p:1:2: executing \"p\" at <\"x\">: run exceeded its step budget",
        "|template: p:1:8: executing \"p\" at <join2>: wrong number of args for join2: want 2 got 3"}},
      {"{{\"x\" | throw}}",
       {"|template: p:1:2: executing \"p\" at <\"x\" | throw>: run exceeded its step budget",
        "|template: p:1:2: executing \"p\" at <\"x\">: run exceeded its step budget",
        "|template: p:1:8: executing \"p\" at <throw>: wrong number of args for throw: want 0 got 1"}},
  };

  // A callee with a direct entry takes the same steps as one without (join2 of either kind).
  static const Callable join2Direct{
      .name = "join2",
      .params = {Type::String(), Type::String()},
      .result = Type::String(),
      .fn = Join2,
      .direct = [](const Callable&, std::span<const Value* const> a, Value& out) -> core::Status {
        out = Value::String(std::string(a[0]->AsString()) + std::string(a[1]->AsString()));
        return core::Ok();
      }};
  FuncMap directs;
  directs.Add(&join2Direct);
  World w;
  for (const char* text : {"{{$s := .Str}}{{\"b\" | join2 $s}}", "{{$s := .Str}}{{if \"b\" | join2 $s}}y{{end}}",
                           "{{$s := .Str}}{{$h := \"b\" | join2 \"a\"}}{{or ($s | join2 \"c\") (\"d\" | join2 $h)}}"}) {
    auto native = Parse("p", text, &Funcs());
    auto direct = Parse("p", text, &directs);
    ASSERT_TRUE(native.has_value() && direct.has_value()) << text;
    ExpectAlikeUnderEveryBudget(text, {native->get(), direct->get()}, {&w.root, &w.root});
  }

  for (const Case& c : cases) {
    auto t = Parse("p", c.text, &Funcs());
    ASSERT_TRUE(t.has_value()) << c.text << ": " << t.error().What();
    std::vector<std::string> got;
    for (uint64_t steps = 1;; ++steps) {
      World w;
      TextSink sink;
      RunUsage usage;
      auto st = Execute(**t, w.root, sink, RunBudget{.maxSteps = steps}, &usage);
      got.push_back(sink.text + "|" + (st.has_value() ? "ok" : st.error().What()));
      if (usage.spent != RunUsage::Spent::kSteps) break;
    }
    EXPECT_EQ(got, c.byBudget) << c.text;
  }
}

TEST(TemplateEngine, ParseErrors) {
  const Case cases[] = {
      {"prerequest", "a\nb\n{{Reverse2 .}}", "template: prerequest:3: function \"Reverse2\" not defined"},
      {"define", "{{define \"x\"}}{{end}}", "template: define:1: {{define}} is not supported"},
      {"tmpl", "{{template \"x\"}}", "template: tmpl:1: {{template}} is not supported"},
      {"block", "{{block \"x\" .}}{{end}}", "template: block:1: {{block}} is not supported"},
      {"unclosed", "{{.X", "template: unclosed:1: unclosed action"},
      {"unclosedcomment", "{{/* x", "template: unclosedcomment:1: unclosed comment"},
      {"commentdelim", "{{/* x */ }}", "template: commentdelim:1: comment ends before closing delimiter"},
      {"noend", "{{if .X}}a", "template: noend:1: unexpected EOF"},
      {"strayend", "{{end}}", "template: strayend:1: unexpected {{end}}"},
      {"strayelse", "a{{else}}", "template: strayelse:1: unexpected {{else}}"},
      {"undefvar", "{{$x}}", "template: undefvar:1: undefined variable \"$x\""},
      {"break", "{{break}}", "template: break:1: {{break}} outside {{range}}"},
      {"empty", "{{}}", "template: empty:1: missing value for command"},
      {"badnum", "{{3k}}", "template: badnum:1: bad number syntax: \"3k\""},
      {"underscores", "{{1__0}}", "template: underscores:1: illegal number syntax: \"1__0\""},
      {"underscorefloat", "{{1_.5}}", "template: underscorefloat:1: illegal number syntax: \"1_.5\""},
      {"underscoreexp", "{{1e_5}}", "template: underscoreexp:1: illegal number syntax: \"1e_5\""},
      {"floatrange", "{{1e400}}", "template: floatrange:1: illegal number syntax: \"1e400\""},
      {"badchar", "{{.X#}}", "template: badchar:1: bad character U+0023 '#'"},
      {"unterminated", "{{\"abc}}", "template: unterminated:1: unterminated quoted string"},
      {"badescape", "{{\"\\q\"}}", "template: badescape:1: invalid syntax"},
      {"unexpected", "{{.X | 3}}", "template: unexpected:1: non executable command in pipeline stage 2"},
      {"rparen", "{{(.X))}}", "template: rparen:1: unexpected \")\" in command"},
      {"lparen", "{{(.X}}", "template: lparen:1: unclosed left paren"},
      {"dotafter", "{{\"x\".Y}}", "template: dotafter:1: unexpected . after term \"\\\"x\\\"\""},
      {"rangedecl", "{{range $a, $b, $c := .}}{{end}}", "template: rangedecl:1: too many declarations in range"},
      {"ifdecl", "{{if $a, $b := .}}{{end}}", "template: ifdecl:1: too many declarations in if"},
      {"elseafter", "{{if .}}{{else}}{{else}}{{end}}", "template: elseafter:1: expected end; found {{else}}"},
      {"scope", "{{if 1}}{{$x := 1}}{{end}}{{$x}}", "template: scope:1: undefined variable \"$x\""},
      {"multilineerr", "{{if\n.X}}\n{{end", "template: multilineerr:3: unclosed action"},
  };
  RunCases(cases);
}

TEST(TemplateEngine, LibraryNamesReplaceBuiltins) {
  static const Callable myLen{.name = "len",
                              .params = {Type::Any()},
                              .result = Type::String(),
                              .fn = [](const Callable&, std::span<const Value>) -> core::Result<Value> {
                                return Value::String("library len");
                              }};
  FuncMap funcs;
  funcs.Add(&myLen);
  World w;
  auto t = Parse("override", "{{len .List}}|{{eq 1 1}}", &funcs);
  ASSERT_TRUE(t.has_value()) << t.error().What();
  TextSink sink;
  ASSERT_TRUE(Execute(**t, w.root, sink).has_value());
  EXPECT_EQ(sink.text, "library len|true");
}

TEST(TemplateEngine, LimitsEndRunsWithErrors) {
  Limits lim;
  lim.maxSteps = 50;
  World w;
  std::vector<Value> many(100, Value::Int(1));
  (void)w.root.Map()->Set("Many", Value::List(Type::AnyList(), std::move(many)));
  auto t = Parse("steps", "{{range .Many}}{{.}}{{end}}", &Funcs(), lim);
  ASSERT_TRUE(t.has_value());
  DiscardSink sink;
  auto st = Execute(**t, w.root, sink);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().What(), "template: steps:1:17: executing \"steps\" at <.>: run exceeded its step budget");

  std::string deep;
  for (int i = 0; i < 150; ++i) deep += "{{if 1}}";
  auto d = Parse("deep", deep, &Funcs());
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().What(), "template: deep:1: exceeded maximum nesting depth (100)");

  std::string parens(200, '(');
  auto p = Parse("parens", "{{" + parens + "1" + std::string(200, ')') + "}}", &Funcs());
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().What(), "template: parens:1: exceeded maximum nesting depth (100)");

  // A map that holds itself prints with a bounded depth.
  Value self = Value::NewMap();
  (void)self.Map()->Set("me", self);
  std::string text = ValueString(self);
  EXPECT_TRUE(text.ends_with("map[...]" + std::string(32, ']'))) << text;
  auto eq = DeepEqual(self, self);
  ASSERT_TRUE(eq.has_value());
  Value other = Value::NewMap();
  (void)other.Map()->Set("me", other);
  auto cyc = DeepEqual(self, other);
  ASSERT_FALSE(cyc.has_value());
  EXPECT_EQ(cyc.error().What(), "comparison nested too deeply");
  BreakCycles(self);
  BreakCycles(other);
}

// s repeated n times; n < 0 is an error and n == 99 a fault. The direct entry does the same into out.
core::Result<Value> RepeatText(std::string_view s, int64_t n) {
  if (n < 0) return core::Err("negative count");
  if (n == 99) throw std::runtime_error("repeat fault");
  std::string r;
  for (int64_t i = 0; i < n; ++i) r += s;
  return Value::String(r);
}
core::Result<Value> RepeatFn(const Callable&, std::span<const Value> a) {
  return RepeatText(a[0].AsString(), a[1].AsInt());
}
core::Status RepeatDirect(const Callable&, std::span<const Value* const> a, Value& out) {
  auto r = RepeatText(a[0]->AsString(), a[1]->AsInt());
  if (!r) return core::Err(r.error().What());
  out = std::move(*r);
  return core::Ok();
}

// repeat with its native only (maps[0]) and with a direct entry as well (maps[1]).
const FuncMap* const* RepeatMaps() {
  static const Callable viaNative{
      .name = "repeat", .params = {Type::String(), Type::Int()}, .result = Type::String(), .fn = RepeatFn};
  static const Callable viaDirect{.name = "repeat",
                                  .params = {Type::String(), Type::Int()},
                                  .result = Type::String(),
                                  .fn = RepeatFn,
                                  .direct = RepeatDirect};
  static FuncMap natives, directs;
  static const FuncMap* const maps[2] = {&natives, &directs};
  static const bool added = (natives.Add(&viaNative), directs.Add(&viaDirect), true);
  (void)added;
  return maps;
}

struct BothWaysCase {
  const char* text;
  std::string want;  // output, or the error text when it starts with "template: "
};

// Each template parsed over maps[0] and over maps[1] and run over data(0) and data(1) (the same run but for the
// functions and methods it reaches): the first answers want, the second as the first, with the same steps, bytes
// and spent budget.
void ExpectBothWaysAlike(std::span<const BothWaysCase> cases, const FuncMap* const* maps,
                         const std::function<Value(int)>& data) {
  const RunBudget budget{.maxSteps = 100000, .maxRunBytes = 8000, .maxValueBytes = 1 << 20};
  for (const BothWaysCase& c : cases) {
    std::string got[2];
    RunUsage usage[2];
    for (int i = 0; i < 2; ++i) {
      auto t = Parse("t", c.text, maps[i]);
      ASSERT_TRUE(t.has_value()) << t.error().What();
      TextSink sink;
      auto st = Execute(**t, data(i), sink, budget, &usage[i]);
      got[i] = st.has_value() ? sink.text : st.error().What();
    }
    EXPECT_EQ(got[0], c.want) << c.text;
    EXPECT_EQ(got[1], got[0]) << c.text;
    EXPECT_EQ(usage[1].steps, usage[0].steps) << c.text;
    EXPECT_EQ(usage[1].bytes, usage[0].bytes) << c.text;
    EXPECT_EQ(usage[1].spent, usage[0].spent) << c.text;
  }
}

// A call through a function's direct entry answers, fails, charges and counts steps as the call through its native:
// each template runs once with each and both runs are compared whole.
TEST(TemplateEngine, DirectEntriesRunAsTheirNatives) {
  const BothWaysCase cases[] = {
      {"{{$s := \"ab\"}}{{$n := 3}}{{repeat $s $n}}", "ababab"},
      {"{{repeat \"xy\" 2}}", "xyxy"},
      {"{{$n := 40}}{{$r := repeat \"0123456789abcdefghij\" $n}}{{len $r}}", "800"},
      {"{{$n := -1}}{{repeat \"a\" $n}}",
       "template: t:1:14: executing \"t\" at <repeat \"a\" $n>: error calling repeat: negative count"},
      {"{{$n := 99}}{{repeat \"a\" $n}}",
       "template: t:1:14: executing \"t\" at <repeat \"a\" $n>: error calling repeat: repeat fault"},
      {"{{$s := 5}}{{repeat $s 1}}",
       "template: t:1:20: executing \"t\" at <$s>: wrong type for value; expected string; got int"},
      {"{{$n := 100}}{{$a := repeat \"abcdefghijklmnopqrstuvwxyz\" $n}}{{$n = 3000}}{{repeat \"abc\" $n}}",
       "template: t:1:76: executing \"t\" at <repeat \"abc\" $n>: run exceeded its memory budget"},
  };
  ExpectBothWaysAlike(cases, RepeatMaps(), [](int) { return Value(); });
}

// The ifs, withs and ranges under n that a run walks by the case c.
size_t CountWalkCase(const Node& n, WalkCase c) {
  if (n.type == NodeType::kList) {
    size_t count = 0;
    for (const NodePtr& e : static_cast<const ListNode&>(n).nodes) count += CountWalkCase(*e, c);
    return count;
  }
  if (n.type != NodeType::kIf && n.type != NodeType::kWith && n.type != NodeType::kRange) return 0;
  const auto& b = static_cast<const BranchNode&>(n);
  return (b.walk == c) + (b.list ? CountWalkCase(*b.list, c) : 0) + (b.elseList ? CountWalkCase(*b.elseList, c) : 0);
}

// The conditions of the ifs and withs under n that a run takes from their fused items (BranchNode::fused), each
// shape noted in shapes.
void NoteFusedShapes(const Node& n, std::set<WalkCase>& shapes) {
  if (n.type == NodeType::kList) {
    for (const NodePtr& c : static_cast<const ListNode&>(n).nodes) NoteFusedShapes(*c, shapes);
    return;
  }
  if (n.type != NodeType::kIf && n.type != NodeType::kWith && n.type != NodeType::kRange) return;
  const auto& b = static_cast<const BranchNode&>(n);
  if (!b.fused.empty()) shapes.insert(b.walk);
  if (b.list) NoteFusedShapes(*b.list, shapes);
  if (b.elseList) NoteFusedShapes(*b.elseList, shapes);
}

// An if or with whose condition is made of direct calls of slots and constants (and/or/not of them, slots and
// constants, a call of such calls) answers, fails, charges and counts steps alike whether the run takes it from its
// fused items or walks it node by node (as it walks a tree taller than the depth limit), under every step budget up
// to the steps it needs: held calls, and/or of them, not of such an and/or, a call of evaluated operands and nested
// mixes, with slots of the wrong type or no value, errors, faults, functions that give no value and results that are
// charged.
TEST(TemplateEngine, FusedConditionsCountAsWalked) {
  static const Callable isab{
      .name = "isab",
      .params = {Type::String()},
      .result = Type::Bool(),
      .fn = [](const Callable&, std::span<const Value> a) -> core::Result<Value> {
        return Value::Bool(a[0].AsString() == "ab");
      },
      .direct = [](const Callable&, std::span<const Value* const> a, Value& out) -> core::Status {
        out = Value::Bool(a[0]->AsString() == "ab");
        return core::Ok();
      }};
  static const Callable blank{
      .name = "blank",
      .params = {Type::String()},
      .shape = ResultShape::kNothing,
      .fn = [](const Callable&, std::span<const Value>) -> core::Result<Value> { return Value::String("ignored"); },
      .direct = [](const Callable&, std::span<const Value* const>, Value& out) -> core::Status {
        out = Value::String("ignored");
        return core::Ok();
      }};
  FuncMap funcs = Funcs();
  funcs.Add(&isab).Add(&blank).Add(RepeatMaps()[1]->Find("repeat"));
  World w;
  const char* shallow[] = {
      // held calls and calls of held calls, else-if chains
      ("{{$s := .Str}}{{if gt (len $s) 3}}long{{else if lt (len $s) 1}}empty{{end}}{{with eq (len $s) 5}}{{.}}{{end}}"
       "{{if isab $s}}ab{{else if eq $s \"hello\"}}h{{end}}"),
      "{{range $s := .List}}{{if eq $s \"b\"}}{{continue}}{{else if eq $s \"c\"}}{{break}}{{end}}{{$s}}{{end}}",
      // a slot of the wrong type or of no value, a call that fails or faults
      "{{$i := .Int}}{{if or (eq 1 2) (repeat $i 2)}}x{{end}}",
      "{{$n := .Named}}{{if isab $n}}x{{end}}",
      "{{$m := .Missing}}{{if eq $m 1}}x{{end}}",
      "{{$n := -1}}{{if or 0 (repeat \"a\" $n)}}x{{end}}",
      "{{$n := 99}}{{with repeat \"a\" $n}}x{{end}}",
      // no value given, and a call of it
      "{{$s := .Str}}{{if blank $s}}x{{else}}y{{end}}{{with or (blank $s) $s}}{{.}}{{end}}{{if eq (blank $s) "
      "1}}z{{end}}",
      // results charged
      ("{{$s := \"abcdefghijklmnopqrstuvwxyz\"}}{{$n := 30}}{{with repeat $s $n}}{{len .}}{{end}}"
       "{{if and (repeat $s $n) (repeat $s $n)}}t{{end}}"),
  };
  const char* nested[] = {
      // and/or of held calls, a with taking the chosen value, not of an and/or
      ("{{range $p := .Pairs}}{{$k := index $p 0}}{{$v := index $p 1}}{{if or (eq $k \"y\") (eq $v \"1\")}}[{{$k}}]"
       "{{end}}{{with or (repeat $k 0) (repeat $v 2)}}{{.}}{{end}}{{if not (and (ne $k \"x\") (ne $v \"9\"))}}n"
       "{{else}}e{{end}}{{end}}"),
      ("{{$s := .Str}}{{$z := .Zero}}{{if or $z (eq $s \"hello\")}}a{{end}}{{with and $s 0}}x{{else}}b{{end}}"
       "{{if and 1 $s (not $z)}}c{{end}}{{with or (and (eq $s \"x\") $z) (not (isab $s)) $s}}[{{.}}]{{end}}"
       "{{if not (or (gt (len $s) 9) (and (isab $s) (eq (len (repeat $s 2)) 10)))}}d{{end}}"),
  };
  ExpectAlikeWalked(shallow, w.root, 4, &funcs);
  ExpectAlikeWalked(nested, w.root, 10, &funcs);
  // Every template has a fused condition, and every shape is taken from fused items (the runs above compare them
  // with the walk).
  std::set<WalkCase> shapes;
  for (auto texts : {std::span<const char* const>(shallow), std::span<const char* const>(nested)}) {
    for (const char* text : texts) {
      auto t = Parse("t", text, &funcs);
      ASSERT_TRUE(t.has_value()) << text;
      std::set<WalkCase> own;
      NoteFusedShapes(*(*t)->Tree().root, own);
      EXPECT_FALSE(own.empty()) << text;
      shapes.insert(own.begin(), own.end());
    }
  }
  using W = WalkCase;
  EXPECT_EQ(shapes, (std::set<W>{W::kHeldIf, W::kFlatIf, W::kNotFlatIf, W::kCallIf, W::kFusedIf}));
}

// The method Times of a record: its text repeated, as repeat; a receiver that is no record is an error.
core::Result<Value> TimesFn(const Callable&, std::span<const Value> a) {
  if (a[0].kind() != Kind::kRecord) return core::Err("receiver is not a record");
  return RepeatText(a[1].AsString(), a[2].AsInt());
}
core::Status TimesDirect(const Callable&, std::span<const Value* const> a, Value& out) {
  if (a[0]->kind() != Kind::kRecord) return core::Err("receiver is not a record");
  auto r = RepeatText(a[1]->AsString(), a[2]->AsInt());
  if (!r) return core::Err(r.error().What());
  out = std::move(*r);
  return core::Ok();
}

// Record types with the method Times: [0] through its native only, [1] with a direct entry as well.
const Type* const* TimesTypes() {
  static const Callable timesNative{
      .name = "Times", .params = {Type::String(), Type::Int()}, .result = Type::String(), .fn = TimesFn};
  static const Callable timesDirect{.name = "Times",
                                    .params = {Type::String(), Type::Int()},
                                    .result = Type::String(),
                                    .fn = TimesFn,
                                    .direct = TimesDirect};
  static const Type* const types[2] = {RecordTypeBuilder("*tmpl.TimesNative").Method(&timesNative).Build(),
                                       RecordTypeBuilder("*tmpl.TimesDirect").Method(&timesDirect).Build()};
  return types;
}

// Calls whose operands are evaluated (nested pipelines, fields, a pipeline's value) and methods, made through the
// direct entry where it has one, answer, fail, charge and count steps as through the native.
TEST(TemplateEngine, DirectEntriesOfEvaluatedOperandsAndMethodsRunAsTheirNatives) {
  const Type* const* types = TimesTypes();
  static const int unit = 0;
  const BothWaysCase cases[] = {
      {"{{repeat (printf \"%s\" \"ab\") (len \"xyz\")}}", "ababab"},
      {"{{$n := 2}}{{repeat .S $n}}", "qq"},
      {"{{3 | repeat \"xy\"}}", "xyxyxy"},
      {"{{.R.Times \"ab\" 2}}|{{$r := .R}}{{$r.Times \"cd\" 2}}|{{$n := 3}}{{$r.Times .S $n}}", "abab|cdcd|qqq"},
      {"{{$r := .R}}{{2 | $r.Times (printf \"e\")}}{{with .R}}{{.Times \"f\" 1}}{{end}}", "eef"},
      {"{{$r := .R}}{{$r.Times \"a\" -1}}",
       "template: t:1:16: executing \"t\" at <$r.Times>: error calling Times: negative count"},
      {"{{.R.Times \"a\" 99}}", "template: t:1:4: executing \"t\" at <.R.Times>: error calling Times: repeat fault"},
      {"{{$r := .R}}{{$r.Times 1 1}}", "template: t:1:23: executing \"t\" at <1>: expected string; found 1"},
      {"{{$r := .R}}{{\"x\" | $r.Times \"a\"}}",
       "template: t:1:29: executing \"t\" at <\"a\">: wrong type for value; expected int; got string"},
      {"{{$s := \"ab\"}}{{repeat $s (len ($s = \"xyz\"))}}|{{$s}}", "ababab|xyz"},
      {"{{$r := .R}}{{$s := \"ab\"}}{{$r.Times $s (len ($s = \"xyz\"))}}|{{$r.Times $s 1}}", "ababab|xyz"},
      {"{{$r := .R}}{{$r.Times (printf \"%v\" ($r = 7)) 2}}|{{$r}}", "77|7"},
      {"{{repeat (printf \"a\") (printf \"b\")}}",
       "template: t:1:23: executing \"t\" at <printf \"b\">: wrong type for value; expected int; got string"},
      {"{{repeat .Missing 1}}", "template: t:1:9: executing \"t\" at <.Missing>: invalid value; expected string"},
      {"{{$n := 100}}{{$a := repeat (printf \"abcdefghijklmnopqrstuvwxyz\") $n}}{{$n = 3000}}{{.R.Times \"abc\" $n}}",
       "template: t:1:87: executing \"t\" at <.R.Times>: run exceeded its memory budget"},
  };
  ExpectBothWaysAlike(cases, RepeatMaps(), [types](int i) {
    Value data = Value::NewMap();
    (void)data.Map()->Set("R", Value::Record(types[i], &unit));
    (void)data.Map()->Set("S", Value::String("q"));
    return data;
  });
}

// A method called through keys of maps ($c.A.Times $s $n, operands in slots) answers, fails, charges and counts
// steps alike whether the run calls its direct entry at once or walks the chain field by field (as it walks a tree
// taller than the depth limit): over frozen and unfrozen maps, missing keys, receivers of other types (a text, a
// record without a direct entry, a nil record), operands of the wrong type, errors and faults of the method, and
// budgets that end inside it, under every step budget up to the steps each needs.
TEST(TemplateEngine, ChainedMethodCallsCountAsWalked) {
  const Type* const* types = TimesTypes();
  static const int unit = 0;
  auto holder = [](Value r, bool frozen) {
    Value m = Value::NewMap();
    (void)m.Map()->Set("Other", Value::Int(1));
    (void)m.Map()->Set("R", r);
    if (frozen) m.Freeze();
    return m;
  };
  Value direct = Value::Record(types[1], &unit), native = Value::Record(types[0], &unit);
  Value c = Value::NewMap();
  (void)c.Map()->Set("R", direct);
  (void)c.Map()->Set("N", native);
  (void)c.Map()->Set("S", Value::String("q"));
  (void)c.Map()->Set("Sub", holder(direct, true));
  c.Freeze();
  Value data = Value::NewMap();
  (void)data.Map()->Set("C", c);
  (void)data.Map()->Set("D", holder(direct, false));
  (void)data.Map()->Set("L", Value::StringList(std::vector<std::string>{"x", "a text longer than sixteen bytes", ""}));
  (void)data.Map()->Set("Mixed", Value::List(Type::AnyList(), {c, holder(direct, false), holder(native, true), c,
                                                               holder(Value::String("t"), true), c}));
  (void)data.Map()->Set("NilRecord", holder(Value::Record(types[1], nullptr), true));
  // Operands read from one name of a variable ($v.N, $o.Host).
  Value v = Value::NewMap();
  (void)v.Map()->Set("N", Value::Int(2));
  (void)v.Map()->Set("Neg", Value::Int(-1));
  (void)v.Map()->Set("S", Value::String("xy"));
  (void)data.Map()->Set("V", v);
  static Inner inner{"in"};
  static Outer outer{&inner}, nowhere{};
  (void)data.Map()->Set("Outer", Value::Record(OuterType(), &outer));
  (void)data.Map()->Set("Nowhere", Value::Record(OuterType(), &nowhere));
  const char* texts[] = {
      "{{$c := .C}}{{$v := .V}}{{$c.R.Times $c.S $v.N}}|{{$c.Sub.R.Times $v.S $v.N}}|{{$c.N.Times $v.S $v.N}}",
      "{{$c := .C}}{{$v := .V}}{{$o := .Outer}}{{$n := 3}}{{$c.R.Times $o.Host $n}}|{{$c.R.Times $v.S $v.Neg}}",
      "{{$c := .C}}{{$v := .V}}{{$c.R.Times $v.Missing $v.N}}",
      "{{$c := .C}}{{$v := .V}}{{$c.R.Times $v.N $v.N}}",
      "{{$c := .C}}{{$v := .V}}{{$o := .Nowhere}}{{$c.R.Times $v.S $o.Host}}",
      "{{$c := .C}}{{$v := .V}}{{$c.Missing.Times $v.S $v.N}}{{$c.S.Times $v.S $v.N}}",
      "{{$c := .C}}{{$v := .V}}{{range $x := .Mixed}}{{$x.R.Times $v.S $v.N}};{{$v = $c}}{{end}}",
      "{{$c := .C}}{{$s := \"ab\"}}{{$n := 2}}{{$c.R.Times $s $n}}|{{$c.Sub.R.Times $s $n}}|{{$c.N.Times $s $n}}",
      "{{$c := .C}}{{$s := \"ab\"}}{{$n := -1}}{{$c.R.Times $s $n}}",
      "{{$c := .C}}{{$s := \"ab\"}}{{$n := 99}}{{$c.Sub.R.Times $s $n}}",
      "{{$c := .C}}{{$s := \"ab\"}}{{$n := \"2\"}}{{$c.R.Times $s $n}}",
      "{{$c := .C}}{{$s := \"ab\"}}{{$n := 1}}{{$c.Missing.Times $s $n}}|{{$c.S.Times $s $n}}",
      "{{$d := .D}}{{$s := \"ab\"}}{{$n := 2}}{{$d.R.Times $s $n}}{{$d.Other.Times $s $n}}",
      "{{$c := .C}}{{$n := 1}}{{range $s := .L}}{{$c.R.Times $s $n}};{{$n = 2}}{{end}}",
      "{{$c := .C}}{{$s := \"abcdefgh\"}}{{$n := 40}}{{$c.R.Times $s $n}}{{$c.Sub.R.Times $s $n}}",
      "{{$s := \"a\"}}{{$n := 1}}{{range $x := .Mixed}}{{$x.R.Times $s $n}};{{end}}",
      "{{$s := \"a\"}}{{$n := 1}}{{$x := .NilRecord}}{{$x.R.Times $s $n}}",
  };
  ExpectAlikeWalked(texts, data, 4);
  // The chain as the condition of an if or with, which a run takes by the chain's plan at once (WalkCase::kChainIf).
  const char* conditions[] = {
      "{{$c := .C}}{{$s := \"ab\"}}{{$n := 2}}{{if $c.R.Times $s $n}}[y]{{end}}{{with $c.Sub.R.Times $s "
      "$n}}{{.}}{{end}}",
      ("{{$c := .C}}{{$s := \"ab\"}}{{$n := 0}}{{if $c.R.Times $s $n}}y{{else if $c.Missing.Times $s $n}}m"
       "{{else}}{{with $c.N.Times $s 1}}{{.}}{{end}}{{end}}"),
      "{{$c := .C}}{{$s := \"ab\"}}{{$n := -1}}{{with $c.R.Times $s $n}}y{{else}}n{{end}}",
      "{{$s := \"a\"}}{{$n := 1}}{{range $x := .Mixed}}{{if $x.R.Times $s $n}}t{{else}}f{{end}};{{end}}",
  };
  ExpectAlikeWalked(conditions, data, 4);
  for (const char* text : conditions) {
    auto t = Parse("t", text, &Funcs());
    ASSERT_TRUE(t.has_value()) << text;
    EXPECT_GT(CountWalkCase(*(*t)->Tree().root, WalkCase::kChainIf), 0u) << text;
  }
}

// A record that embeds a record with the method Times (through its direct entry): present, missing, or pointing
// nowhere.
struct TimesHost {
  bool invalid = false;
  bool nowhere = false;
};

const Type* TimesHostType() {
  static const Type* t = RecordTypeBuilder("*tmpl.TimesHost")
                             .Embedded("TimesDirect", TimesTypes()[1],
                                       [](const Value& s) {
                                         static const int unit = 0;
                                         const TimesHost* h = s.As<TimesHost>();
                                         if (h->invalid) return Value();
                                         return Value::Record(TimesTypes()[1], h->nowhere ? nullptr : &unit);
                                       })
                             .Build();
  return t;
}

// A method called on a declared variable with operands that are evaluated (dot, constants of each kind, nested
// pipelines, $v.A reads, all mixed with slots) answers, fails, charges and counts steps alike whether the run calls its
// direct entry at once or walks the chain (as it walks a tree taller than the depth limit): on the variable's own
// record, through keys of frozen maps and on a record it embeds (missing or nil too), over receivers of other types and
// of no value (whose operands are never evaluated), with operands of the wrong type, failing operands, errors and
// faults of the method, an operand that assigns a variable, and budgets that end inside it, under every step budget.
TEST(TemplateEngine, ChainedMethodCallsOfEvaluatedOperandsCountAsWalked) {
  const Type* const* types = TimesTypes();
  static const int unit = 0;
  static const TimesHost host{}, hostMissing{.invalid = true}, hostNowhere{.nowhere = true};
  Value direct = Value::Record(types[1], &unit), native = Value::Record(types[0], &unit);
  Value sub = Value::NewMap();
  (void)sub.Map()->Set("R", direct);
  sub.Freeze();
  Value c = Value::NewMap();
  (void)c.Map()->Set("R", direct);
  (void)c.Map()->Set("Sub", sub);
  c.Freeze();
  Value v = Value::NewMap();
  (void)v.Map()->Set("N", Value::Int(2));
  (void)v.Map()->Set("S", Value::String("xy"));
  Value data = Value::NewMap();
  (void)data.Map()->Set("R", direct);
  (void)data.Map()->Set("N", native);
  (void)data.Map()->Set("C", c);
  (void)data.Map()->Set("V", v);
  (void)data.Map()->Set("Host", Value::Record(TimesHostType(), &host));
  (void)data.Map()->Set("HostMissing", Value::Record(TimesHostType(), &hostMissing));
  (void)data.Map()->Set("HostNowhere", Value::Record(TimesHostType(), &hostNowhere));
  (void)data.Map()->Set("Nils", Value::List(Type::AnyList(), {Value::String("a"), Value()}));
  (void)data.Map()->Set("Mixed", Value::List(Type::AnyList(), {direct, native, Value::Record(TimesHostType(), &host),
                                                               direct, Value::String("t"), direct}));
  const char* texts[] = {
      ("{{$r := .R}}{{$r.Times \"ab\" 2}}|{{$r.Times (printf \"%s-\" \"x\") 3}}|{{with \"q\"}}{{$r.Times . 2}}{{end}}|"
       "{{$n := 2}}{{$r.Times (printf \"%d\" $n) $n}}|{{$r.Times \"c\" 'b' | len}}"),
      "{{$r := .N}}{{$r.Times \"ab\" 2}}|{{$r.Times (printf \"y\") 1}}|{{with \"q\"}}{{$r.Times . 2}}{{end}}",
      "{{$h := .Host}}{{$h.Times \"ab\" 2}}|{{$h.Times (printf \"z%v\" 1) 2}}|{{$h.Times (\"ab\" | printf \"%s\") 2}}",
      "{{$h := .HostMissing}}{{$h.Times (printf \"a\") 1}}",
      "{{$h := .HostNowhere}}{{$h.Times \"a\" (len \"bc\")}}",
      "{{$r := .R}}{{$r.Times 1 1}}",
      "{{$r := .R}}{{$r.Times \"a\" \"b\"}}",
      "{{$r := .R}}{{$r.Times \"a\" 1.5}}",
      "{{$r := .R}}{{$r.Times \"a\" true}}",
      "{{$r := .R}}{{$r.Times (printf \"a\") (printf \"b\")}}",
      "{{$r := .R}}{{$r.Times (len 3) 1}}",
      "{{$r := .R}}{{with 3}}{{$r.Times . 1}}{{end}}",
      "{{$r := .R}}{{range .Nils}}{{$r.Times . 1}};{{end}}",
      ("{{$r := .R}}{{$v := .V}}{{$r.Times (printf \"%s\" $v.S) $v.N}}|{{$r.Times $v.S (len (printf \"abc\"))}}|"
       "{{$r.Times $v.Missing (len \"ab\")}}"),
      "{{$c := .C}}{{$c.R.Times (printf \"z\") 2}}|{{$c.Sub.R.Times \"y\" 3}}|{{$c.Missing.Times \"y\" 1}}",
      "{{$x := .Missing}}{{$x.Times \"a\" (printf \"b\")}}",
      "{{range $x := .Mixed}}{{$x.Times \"a\" (len \"bc\")}};{{end}}",
      "{{$r := .R}}{{$r.Times \"a\" -1}}",
      "{{$r := .R}}{{$r.Times (printf \"a\") 99}}",
      "{{$r := .R}}{{$r.Times (print \"a\" | printf \"%s%s\" \"b\") 1}}",
      "{{$r := .R}}{{$s := \"ab\"}}{{$r.Times $s (len ($s = \"xyz\"))}}|{{$s}}",
      ("{{$r := .R}}{{$n := 100}}{{$a := $r.Times (printf \"abcdefghijklmnopqrstuvwxyz\") $n}}{{$n = 3000}}"
       "{{$r.Times (printf \"abc\") $n}}"),
  };
  ExpectAlikeWalked(texts, data, 4);
}

// A record that embeds one with the method Times (a direct entry) and keeps, where the test puts one, the value a
// planned call takes as that record.
struct KeptHost {
  Value inner;
};

const Type* KeptHostType() {
  static const Type* t = [] {
    const KeptHost probe;
    return RecordTypeBuilder("*tmpl.KeptHost")
        .Embedded("TimesDirect", TimesTypes()[1],
                  [](const Value&) {
                    static const int unit = 0;
                    return Value::Record(TimesTypes()[1], &unit);
                  })
        .Kept("TimesDirect",
              static_cast<size_t>(reinterpret_cast<const char*>(&probe.inner) - reinterpret_cast<const char*>(&probe)))
        .Build();
  }();
  return t;
}

// A method of the record a receiver embeds is called on the one the receiver's object keeps, where it keeps one (a
// text here, which the method refuses), else on the getter's.
TEST(TemplateEngine, MethodsOfAKeptEmbeddedRecordAreCalledOnIt) {
  KeptHost host;
  Value data = Value::NewMap();
  (void)data.Map()->Set("H", Value::Record(KeptHostType(), &host));
  auto t = Parse("t", "{{$h := .H}}{{$h.Times \"ab\" 2}}|{{$n := 3}}{{$s := \"c\"}}{{$h.Times $s $n}}", &Funcs());
  ASSERT_TRUE(t.has_value());
  auto run = [&] {
    TextSink sink;
    auto st = Execute(**t, data, sink);
    return st ? sink.text : st.error().What();
  };
  EXPECT_EQ(run(), "abab|ccc");
  EXPECT_EQ(run(), "abab|ccc");
  host.inner = Value::String("not a record");
  EXPECT_EQ(run(), "template: t:1:16: executing \"t\" at <$h.Times>: error calling Times: receiver is not a record");
  host.inner = Value();
  EXPECT_EQ(run(), "abab|ccc");
}

// The method Types of a record: the type and text of each operand, taken as any value, a tmpl.Name and a string
// (through its direct entry).
core::Status TypesDirect(const Callable&, std::span<const Value* const> a, Value& out) {
  std::string s;
  for (size_t i = 1; i < a.size(); ++i) s += std::string(a[i]->TypeName()) + "=" + std::string(a[i]->AsString()) + ";";
  out = Value::String(s);
  return core::Ok();
}

const Type* TypesType() {
  static const Callable types{.name = "Types",
                              .params = {Type::Any(), NameType(), Type::String()},
                              .result = Type::String(),
                              .fn = [](const Callable& self, std::span<const Value> a) -> core::Result<Value> {
                                const Value* p[4] = {&a[0], &a[1], &a[2], &a[3]};
                                Value out;
                                (void)TypesDirect(self, p, out);
                                return out;
                              },
                              .direct = TypesDirect};
  static const Type* t = RecordTypeBuilder("*tmpl.Types").Method(&types).Build();
  return t;
}

// Text operands of a method called on a declared variable reach it with the parameters' types (any value takes a
// string, a named text type its own), short and long, whether the run calls the direct entry at once or walks the
// chain; a text where a number is wanted fails alike.
TEST(TemplateEngine, TextOperandsOfChainedMethodCallsTakeTheirParametersTypes) {
  static const int unit = 0;
  Value data = Value::NewMap();
  (void)data.Map()->Set("T", Value::Record(TypesType(), &unit));
  (void)data.Map()->Set("R", Value::Record(TimesTypes()[1], &unit));
  const char* texts[] = {
      ("{{$t := .T}}{{$t.Types \"a\" \"b\" \"c\"}}|{{$t.Types \"a text longer than sixteen\" \"seventeen bytes..\" "
       "\"\"}}"),
      "{{$t := .T}}{{$s := \"s\"}}{{$t.Types $s \"n\" (printf \"p\")}}",
      "{{$r := .R}}{{$r.Times \"a\" \"b\"}}",
  };
  ExpectAlikeWalked(texts, data, 4);
  auto t = Parse("t", texts[0], &Funcs());
  ASSERT_TRUE(t.has_value());
  for (int run = 0; run < 2; ++run) {
    TextSink sink;
    ASSERT_TRUE(Execute(**t, data, sink).has_value());
    EXPECT_EQ(sink.text,
              "string=a;tmpl.Name=b;string=c;|string=a text longer than sixteen;tmpl.Name=seventeen bytes..;string=;");
  }
}

// An if of and/or/not, taken for its truth alone, answers, fails and counts steps as the walked pipeline whose value
// it tests: nested operators, operands of every kind (slots, constants, fields, calls, pipelines that declare),
// values of every truth, errors within operands, budgets that end inside them, under every step budget.
TEST(TemplateEngine, ConditionsCountAsWalked) {
  World w;
  const char* texts[] = {
      ("{{$s := .Str}}{{$e := .EmptyStr}}{{if or (upper $e) (upper $s)}}a{{end}}"
       "{{if and (upper $s) (upper $e)}}b{{else}}c{{end}}{{if and (upper $e) (upper $s)}}d{{end}}"
       "{{if or (upper $s) (upper $e)}}e{{end}}"),
      "{{$s := .Str}}{{if not (and (str $s) (or 0 (str \"\")))}}y{{else if not $s}}n{{end}}",
      "{{$z := .Zero}}{{if or $z .List .Missing (list) (eq 1 2)}}y{{end}}{{if and 1 .True (not .Nil) .M}}z{{end}}",
      "{{$s := .Str}}{{if or (str $s) ($t := upper $s)}}{{$t}}{{end}}{{if not ($u := str \"\")}}[{{$u}}]{{end}}",
      "{{$i := .Int}}{{if or (str \"\") (upper $i)}}y{{end}}",
      "{{$f := .Zero}}{{if and 1 (assert $f)}}y{{end}}",
      "{{$s := .Str}}{{range .List}}{{if or (join2 $s .) (not (str .))}}{{.}}{{end}}{{end}}",
      "{{$s := .Str}}{{if and (or (upper $s) (throw)) 1}}y{{end}}",
      "{{$n := 300}}{{if or (printf \"%0*d\" $n 1) (printf \"%0*d\" $n 2)}}{{len (printf \"%0*d\" $n 3)}}{{end}}",
  };
  ExpectAlikeWalked(texts, w.root, 6);
}

// Runs t over data the given number of times, each run's output want.
void ExpectEachRun(const Template& t, const Value& data, std::string_view want, int runs = 2) {
  for (int run = 0; run < runs; ++run) {
    TextSink sink;
    ASSERT_TRUE(Execute(t, data, sink).has_value()) << "run " << run;
    EXPECT_EQ(sink.text, want) << "run " << run;
  }
}

// One field or method name met on receivers of different types in turn (a record's own member, one promoted from
// an embedded record, a map's key) resolves for each as it is, run after run.
TEST(TemplateEngine, FieldNamesResolvePerReceiverType) {
  Inner first{"in.example"}, last{"in2.example"};
  Req req;
  req.inner.Host = "req.example";
  Value m = Value::NewMap();
  (void)m.Map()->Set("Host", Value::String("m.example"));
  Value mixed = Value::List(Type::AnyList(), {Value::Record(InnerType(), &first), Value::Record(ReqType(), &req), m,
                                              Value::Record(InnerType(), &last)});
  Value root = Value::NewMap();
  (void)root.Map()->Set("Mixed", mixed);
  auto t = Parse("mixed", "{{range $x := .Mixed}}{{.Host}} {{.Describe}} {{$x.Host}};{{end}}", &Funcs());
  ASSERT_TRUE(t.has_value()) << t.error().What();
  ExpectEachRun(**t, root,
                "in.example inner:in.example in.example;req.example inner:req.example req.example;"
                "m.example <no value> m.example;in2.example inner:in2.example in2.example;");
  // A map first: its name is a key there (the type has no such member), and a member of the records after it.
  Value mapFirst =
      Value::List(Type::AnyList(), {m, Value::Record(InnerType(), &first), m, Value::Record(ReqType(), &req)});
  (void)root.Map()->Set("MapFirst", mapFirst);
  auto f = Parse("mapfirst", "{{range $x := .MapFirst}}{{.Host}} {{$x.Host}};{{end}}", &Funcs());
  ASSERT_TRUE(f.has_value()) << f.error().What();
  ExpectEachRun(**f, root, "m.example m.example;in.example in.example;m.example m.example;req.example req.example;");
}

// A field name read from maps finds its key wherever each map holds it: at another position than in the map read
// before, past the end of a smaller map, missing, or where another key now stands.
TEST(TemplateEngine, MapKeysAreFoundWhereverEachMapHoldsThem) {
  auto map = [](std::vector<std::pair<std::string, std::string>> entries) {
    Value m = Value::NewMap();
    for (const auto& [k, v] : entries) (void)m.Map()->Set(k, Value::String(v));
    return m;
  };
  Value big = map({{"A", "a0"},
                   {"B", "b0"},
                   {"C", "c0"},
                   {"D", "d0"},
                   {"E", "e0"},
                   {"F", "f0"},
                   {"G", "g0"},
                   {"H", "h0"},
                   {"Host", "big"}});
  Value frozen = map({{"Host", "frozen"}, {"X", "x1"}});
  frozen.Freeze();
  Value maps =
      Value::List(Type::AnyList(), {big, map({{"X", "x2"}, {"Host", "second"}}), map({{"Host", "first"}}),
                                    map({{"X", "x3"}}), big, frozen, map({{"Hos", "near"}, {"Host", "last"}})});
  Value root = Value::NewMap();
  (void)root.Map()->Set("Maps", maps);
  auto t = Parse("keys", "{{range .Maps}}{{.Host}},{{.X}};{{end}}", &Funcs());
  ASSERT_TRUE(t.has_value()) << t.error().What();
  ExpectEachRun(**t, root,
                "big,<no value>;second,x2;first,<no value>;<no value>,x3;big,<no value>;frozen,x1;last,<no value>;");
  // A key deleted between runs is not found where it stood.
  (void)big.Map()->Delete("Host");
  (void)big.Map()->Set("Host2", Value::String("other"));
  ExpectEachRun(**t, root,
                "<no value>,<no value>;second,x2;first,<no value>;<no value>,x3;<no value>,<no value>;frozen,x1;last,"
                "<no value>;",
                1);
}

// The execution depth counts nested actions, pipelines and operands; a run that passes the limit ends where it
// does, and one that reaches it exactly runs.
TEST(TemplateEngine, ExecutionDepthEndsRunsWhereTheNestingPassesIt) {
  const std::string ifs = "{{if 1}}{{if 1}}{{if 1}}x{{end}}{{end}}{{end}}";
  const std::string call = "{{with $x := 1}}{{if eq (len (printf \"%d\" $x)) 1}}y{{end}}{{end}}";
  const std::string index = "{{$a := index (printf \"ab\") 0}}{{$a}}";
  struct Case {
    std::string text;
    int depth;
    std::string out, err;
  } cases[] = {
      {ifs, 3, "", "template: d:1:13: executing \"d\" at <1>: exceeded maximum execution depth"},
      {ifs, 4, "x", ""},
      {"{{range $i := 1 | len}}{{end}}", 1, "", "template: d: exceeded maximum execution depth"},
      {call, 3, "", "template: d:1:25: executing \"d\" at <len (printf \"%d\" $x)>: exceeded maximum execution depth"},
      {call, 5, "y", ""},
      {call, 200, "y", ""},
      {index, 1, "", "template: d:1:15: executing \"d\" at <printf \"ab\">: exceeded maximum execution depth"},
      {index, 2, "97", ""},
  };
  for (const Case& c : cases) {
    Limits lim;
    lim.maxExecDepth = c.depth;
    auto t = Parse("d", c.text, &Funcs(), lim);
    ASSERT_TRUE(t.has_value()) << t.error().What();
    TextSink sink;
    auto st = Execute(**t, Value(), sink);
    EXPECT_EQ(sink.text, c.out) << c.text << " at depth " << c.depth;
    EXPECT_EQ(st.has_value() ? "" : st.error().What(), c.err) << c.text << " at depth " << c.depth;
  }
}

TEST(TemplateEngine, SideEffectsAndSinks) {
  World w;
  auto t = Parse("note", "{{.Req.Note \"one\"}}{{if .Req.Has \"a\"}}{{.Req.Note \"two\"}}{{end}}text", &Funcs());
  ASSERT_TRUE(t.has_value()) << t.error().What();
  DiscardSink discard;
  ASSERT_TRUE(Execute(**t, w.root, discard).has_value());
  EXPECT_EQ(w.req.log, (std::vector<std::string>{"one", "two"}));

  // and/or evaluate every operand.
  evalCount = 0;
  auto a = Parse("and", "{{and 0 (count)}}{{or 1 (count)}}", &Funcs());
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(Execute(**a, w.root, discard).has_value());
  EXPECT_EQ(evalCount, 2);

  // The configuration map is written by an init script, then frozen.
  Value cfg = Value::NewMap();
  auto init =
      Parse("initscript", "{{$.Set \"RuleTraversalEnabled\" true}}{{$.Set \"Words\" (list \"a\" 1)}}", &Funcs());
  ASSERT_TRUE(init.has_value());
  ASSERT_TRUE(Execute(**init, cfg, discard).has_value());
  cfg.Freeze();
  ASSERT_TRUE(IsExactlyBool(*cfg.Map()->Get("RuleTraversalEnabled")));
  const Value* words = cfg.Map()->Get("Words");
  ASSERT_NE(words, nullptr);
  EXPECT_EQ(ValueString(*words), "[a 1]");
  auto st = Execute(**init, cfg, discard);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().What(),
            "template: initscript:1:3: executing \"initscript\" at <$.Set>: error calling Set: cannot modify a frozen "
            "map");
}

}  // namespace
}  // namespace vorsel::tmpl
