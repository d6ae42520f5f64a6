// The rule-language parser over any text, and the executor over a fixed request with the whole function library and the
// agent's tables: over a plain map, and as the pre-request and post-request scripts of a rule set
// deciding a fixed module request through the request view. A text that parses prints a tree that parses
// again and prints the same.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/goshvm.h"
#include "agent/networks.h"
#include "agent/rpc_msg.h"
#include "agent/version.h"
#include "agent/wafmsg.h"
#include "fuzz_input.h"
#include "gosh/gosh.h"
#include "tmpl/ast.h"
#include "tmpl/template.h"
#include "tmpl/value.h"

using namespace vorsel;

namespace {

const gosh::Template& Library() {
  static const gosh::Template* t = [] {
    auto* lib = new gosh::Template(gosh::New("fuzz", 3));
    for (int level = 0; level < gosh::kLevels; ++level) lib->Funcs().Add(agent::AgentFuncs(level));
    return lib;
  }();
  return *t;
}

// The data a run reads: a configuration map and a few request-like fields.
const tmpl::Value& Data() {
  static const tmpl::Value* v = [] {
    auto* d = new tmpl::Value(tmpl::Value::NewMap());
    tmpl::MapObject* m = d->Map();
    (void)m->Set("Path", tmpl::Value::String("/account/login.php"));
    (void)m->Set("UserAgent", tmpl::Value::String("Mozilla/5.0 (fuzz)"));
    (void)m->Set("ClientIP", tmpl::Value::String("192.0.2.7"));
    (void)m->Set("Count", tmpl::Value::Int(3));
    (void)m->Set("Args", tmpl::Value::StringList(std::vector<std::string>{"id=1' or '1'='1", "q=<script>", "x"}));
    tmpl::Value cfg = tmpl::Value::NewMap();
    (void)cfg.Map()->Set("Mode", tmpl::Value::String("block"));
    (void)cfg.Map()->Set("Limit", tmpl::Value::Int(10));
    cfg.Freeze();
    (void)m->Set("Config", cfg);
    return d;
  }();
  return *v;
}

agent::RPCMsgIn FixedRequest() {
  agent::RPCMsgIn in;
  in.Method = "POST";
  in.Scheme = "https";
  in.URI = "/account/login.php?id=1%27%20or%20%271%27=%271&q=%3Cscript%3E";
  in.Protocol = "HTTP/1.1";
  in.RemoteAddr = "192.0.2.7";
  in.HeadersIn = {{"Host", "shop.example"},
                  {"User-Agent", "Mozilla/5.0 (fuzz)"},
                  {"Content-Type", "application/x-www-form-urlencoded"},
                  {"X-Forwarded-For", "198.51.100.9, 10.0.0.1"}};
  in.PostBody = "user=admin&pass=%3B%20cat%20%2Fetc%2Fpasswd";
  return in;
}

// The text as a whole rule set; the record and the metrics are new for every input, so nothing carries over.
void RunAsRuleSet(std::string_view text) {
  static const agent::Version* version = new agent::Version(agent::NewVersion("1.7.0", "3", "fuzz"));
  static const agent::IPNetworks* local = new agent::IPNetworks(agent::PrivateNetworks());
  auto vm = agent::NewGoshVM("", text, text, scriptengine::Metrics::New(), *version);
  if (vm) {
    auto req = agent::NewWAFMsgIn(FixedRequest(), "fuzz-host", "X-Forwarded-For", *local);
    (void)(*vm)->PreRequest(*req);
    (void)(*vm)->PostRequest(*req);
    (void)(*vm)->Whitelist(*req);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  tmpl::Limits limits;
  limits.maxSteps = 20000;  // keeps each run short; the budget logic is the same at any size
  limits.maxRunBytes = 1 << 20;
  limits.maxValueBytes = 1 << 18;
  auto t = Library().Parse(text, limits);
  if (!t) return 0;
  // A printed tree parses again and prints the same, except where a text that ends in "{" is printed right before an
  // action: the source had something between them that the tree keeps nowhere ("{\n{{- $}}", the newline trimmed),
  // and printed together they make "{{{", a different template.
  std::string printed = (*t)->Tree().root->String();
  if (printed.find("{{{") == std::string::npos) {
    auto again = Library().Parse(printed, limits);
    fuzz::Check(again.has_value(), "a printed tree does not parse");
    fuzz::Check((*again)->Tree().root->String() == printed, "a printed tree prints differently after parsing");
  }
  // Runs write to a copy of the data map: the rules' writes must not leak into the next input.
  tmpl::Value run = tmpl::Value::NewMap();
  const tmpl::MapObject* base = Data().Map();
  for (size_t i = 0; i < base->Size(); ++i) (void)run.Map()->Set(base->KeyAt(i), base->ValueAt(i));
  tmpl::TextSink out;
  (void)tmpl::Execute(**t, run, out);
  tmpl::BreakCycles(run);
  RunAsRuleSet(text);
  return 0;
}
