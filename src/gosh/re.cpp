/*
 * Gives rules compiled regular expressions as values with methods, plus functions that compile,
 * match and quote patterns. CompileFn compiles anew and wraps the result with RegexpValue, while
 * MatchFn gets the pattern as text on each call and so goes through CompileCached. The methods
 * find that value in their first argument, and the find and replace methods search through
 * MatchAt. The shared cache table is touched under its mutex; the per-thread slots need none.
 * Expressions are held by shared pointers, so one in use outlives its removal from either cache.
 */
#include "gosh/re.h"

#include <array>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/utf8.h"
#include "gosh/library.h"
#include "gosh/matcher.h"

namespace vorsel::gosh {

using tmpl::Callable;
using tmpl::Type;
using tmpl::Value;

namespace {

// ---- the compile cache: a small per-thread front over a bounded shared table ----

constexpr size_t kMaxCachedPattern = 4096;
// With the pattern limit above, the keys of the shared table hold at most 256 * 4096 bytes, which
// is 1 MiB.
constexpr size_t kSharedEntries = 256;
// Kept small because CompileCached scans these slots one by one, comparing texts.
constexpr size_t kThreadEntries = 8;

struct SharedCache {
  std::mutex mu;
  std::unordered_map<std::string, std::shared_ptr<const re2::RE2>> map;  // guarded by mu
};

// Allocated once and never freed, so a thread still running while the process exits does not meet
// a destroyed mutex or map.
SharedCache& Shared() {
  static SharedCache* c = new SharedCache();
  return *c;
}

struct ThreadCache {
  struct Entry {
    std::string pattern;
    std::shared_ptr<const re2::RE2> re;
  };
  std::array<Entry, kThreadEntries> entries;
  // The slot to overwrite next; it runs round 0 to 7, so the oldest entry goes first, however
  // often it was used.
  size_t next = 0;
};

thread_local ThreadCache threadCache;

// ---- the regexp type ----

struct Regexp {
  std::shared_ptr<const re2::RE2> re;
};

// The reference is valid only while v, or another owner of the expression, is alive. v must hold a
// record, as the pointer is not checked.
const re2::RE2& Re(const Value& v) { return *v.As<Regexp>()->re; }

// Match of re in s starting the search at pos (s as the context of anchors): the group bounds, empty when none.
bool MatchAt(const re2::RE2& re, std::string_view s, size_t pos, std::vector<re2::StringPiece>& groups) {
  // Group 0 is the whole match, hence the extra slot. A group that took no part keeps a null data
  // pointer, which Expand tells apart from a group that matched an empty text.
  groups.assign(static_cast<size_t>(re.NumberOfCapturingGroups()) + 1, std::string_view());
  return re.Match(s, pos, s.size(), re2::RE2::UNANCHORED, groups.data(), static_cast<int>(groups.size()));
}

// part must point into s itself, as the groups filled by MatchAt do; a copy of the text would give
// a meaningless distance.
size_t Offset(std::string_view s, const re2::StringPiece& part) { return static_cast<size_t>(part.data() - s.data()); }

size_t RuneWidthAt(std::string_view s, size_t pos) {
  // At the end of s there is no character left, but a width of 1 still moves the caller's position
  // past s.size() and so ends its loop.
  if (pos >= s.size()) return 1;
  return core::DecodeRune(s.substr(pos)).width;
}

// Every match left to right, at most n when n >= 0, until deliver returns false; an empty match right after a
// match is skipped.
template <typename F>
void EachMatch(const re2::RE2& re, std::string_view s, int64_t n, F deliver) {
  std::vector<re2::StringPiece> g;
  size_t pos = 0;
  int64_t count = 0;
  bool havePrev = false;
  size_t prevEnd = 0;
  while ((n < 0 || count < n) && pos <= s.size()) {
    if (!MatchAt(re, s, pos, g)) break;
    size_t start = Offset(s, g[0]), end = start + g[0].size();
    bool accept = true;
    // The match ends where the search began, so it is empty. Searching again from the same place
    // would find it forever, so the position moves on by one whole character.
    if (end == pos) {
      if (havePrev && start == prevEnd) accept = false;
      pos += RuneWidthAt(s, pos);
    } else {
      pos = end;
    }
    // A skipped match is recorded too, but it does not count towards n.
    havePrev = true;
    prevEnd = end;
    if (accept) {
      if (!deliver(g)) return;
      ++count;
    }
  }
}

core::Result<Value> MatchStringFn(const Callable&, std::span<const Value> a) {
  return Value::Bool(re2::RE2::PartialMatch(a[1].AsString(), Re(a[0])));
}

core::Result<Value> FindStringFn(const Callable&, std::span<const Value> a) {
  std::vector<re2::StringPiece> g;
  // No match and an empty match both give an empty text; FindStringSubmatch tells them apart.
  if (!MatchAt(Re(a[0]), a[1].AsString(), 0, g)) return Value::String("");
  return Value::String(std::string_view(g[0]));
}

core::Result<Value> FindAllStringFn(const Callable&, std::span<const Value> a) {
  std::vector<Value> out;
  core::Status charged;
  EachMatch(Re(a[0]), a[1].AsString(), a[2].AsInt(), [&](const std::vector<re2::StringPiece>& g) {
    // Charged before the value is made. A refusal stops EachMatch by returning false, and the
    // error travels out through the captured status.
    charged = tmpl::ChargeBytes(sizeof(Value) + g[0].size());
    if (!charged) return false;
    out.push_back(Value::String(std::string_view(g[0])));
    return true;
  });
  if (!charged) return std::unexpected(charged.error());
  // No match, or a limit of 0, gives a nil list instead of an empty one, and DeepEqual treats
  // those two as different.
  if (out.empty()) return Value::NilList(Type::StringList());
  return Value::List(Type::StringList(), std::move(out));
}

core::Result<Value> FindStringSubmatchFn(const Callable&, std::span<const Value> a) {
  std::vector<re2::StringPiece> g;
  if (!MatchAt(Re(a[0]), a[1].AsString(), 0, g)) return Value::NilList(Type::StringList());
  std::vector<Value> out;
  out.reserve(g.size());
  // Groups that took no part become empty texts, so the index in the list stays equal to the group
  // number.
  for (const auto& part : g) out.push_back(Value::String(std::string_view(part)));
  return Value::List(Type::StringList(), std::move(out));
}

// The replacement text for one match: $1, ${1}, $name and ${name} name groups, $$ is a dollar sign, a group that
// did not take part (or does not exist) gives nothing, and a malformed reference is copied as it is.
void Expand(std::string& out, const re2::RE2& re, std::string_view templ, const std::vector<re2::StringPiece>& g,
            const std::vector<const char*>& groupNames) {
  while (!templ.empty()) {
    size_t d = templ.find('$');
    if (d == std::string_view::npos) break;
    out.append(templ.substr(0, d));
    templ.remove_prefix(d + 1);
    if (!templ.empty() && templ[0] == '$') {
      out.push_back('$');
      templ.remove_prefix(1);
      continue;
    }
    bool brace = !templ.empty() && templ[0] == '{';
    size_t i = brace ? 1 : 0;
    size_t startName = i;
    // The name runs as far as it can: "$1x" asks for a group called "1x", while "${1}x" is group 1
    // followed by an x.
    while (i < templ.size()) {
      unsigned char c = static_cast<unsigned char>(templ[i]);
      if (!(std::isalnum(c) || c == '_')) break;
      ++i;
    }
    std::string_view name = templ.substr(startName, i - startName);
    bool ok = !name.empty() && (!brace || (i < templ.size() && templ[i] == '}'));
    if (!ok) {
      // Only the dollar sign has been consumed, so the text after it is read again as ordinary
      // template text.
      out.push_back('$');
      continue;
    }
    templ.remove_prefix(brace ? i + 1 : i);
    int64_t num = 0;
    for (char c : name) {
      if (c < '0' || c > '9') {
        num = -1;
        break;
      }
      num = num * 10 + (c - '0');
      // Stops long before num could overflow; such a name is then looked up among the named groups
      // instead.
      if (num >= 100000000) {
        num = -1;
        break;
      }
    }
    if (num >= 0) {
      if (static_cast<size_t>(num) < g.size() && g[static_cast<size_t>(num)].data() != nullptr) {
        out.append(std::string_view(g[static_cast<size_t>(num)]));
      }
      continue;
    }
    for (size_t k = 1; k < groupNames.size() && k < g.size(); ++k) {
      if (groupNames[k] != nullptr && name == groupNames[k]) {
        if (g[k].data() != nullptr) out.append(std::string_view(g[k]));
        break;
      }
    }
  }
  out.append(templ);
  (void)re;
}

core::Result<Value> ReplaceAllStringFn(const Callable&, std::span<const Value> a) {
  const re2::RE2& re = Re(a[0]);
  std::string_view s = a[1].AsString(), repl = a[2].AsString();
  // Names indexed by group number, null for unnamed groups. The pointers lead into the map owned
  // by re, so they hold for the whole call.
  std::vector<const char*> groupNames(static_cast<size_t>(re.NumberOfCapturingGroups()) + 1, nullptr);
  for (const auto& [name, index] : re.NamedCapturingGroups()) {
    if (static_cast<size_t>(index) < groupNames.size()) groupNames[static_cast<size_t>(index)] = name.c_str();
  }
  std::string out;
  std::vector<re2::StringPiece> g;
  size_t lastEnd = 0, pos = 0;
  // For a* on "baaac" with "x" the result is "xbxcx": the empty match at 4 touches the end of
  // "aaa" and adds nothing, while the one at 5 comes after the "c" and is replaced.
  while (pos <= s.size()) {
    if (!MatchAt(re, s, pos, g)) break;
    size_t start = Offset(s, g[0]), end = start + g[0].size();
    out.append(s.substr(lastEnd, start - lastEnd));
    // An empty match right at the end of the previous one is not replaced. The test for start 0
    // lets an empty match at the very beginning through, where lastEnd is still 0.
    if (end > lastEnd || start == 0) Expand(out, re, repl, g, groupNames);
    // Checked after each match, because a short subject with a long replacement can grow quickly.
    if (out.size() > tmpl::MaxValueBytes()) return std::unexpected(tmpl::ValueTooLarge(tmpl::MaxValueBytes()));
    lastEnd = end;
    size_t w = RuneWidthAt(s, pos);
    // Goes to the end of the match, but at least one character on, so an empty match cannot
    // repeat.
    pos = pos + w > end ? pos + w : end;
  }
  out.append(s.substr(std::min(lastEnd, s.size())));
  return Value::String(out);
}

core::Result<Value> RegexpStringFn(const Callable&, std::span<const Value> a) {
  return Value::String(Re(a[0]).pattern());
}

// ---- the library functions ----

core::Result<Value> CompileFn(const Callable&, std::span<const Value> a) {
  auto re = CompileRegexp(a[0].AsString());
  if (!re) return std::unexpected(re.error());
  return RegexpValue(std::shared_ptr<const re2::RE2>(std::move(*re)));
}

core::Result<Value> MatchFn(const Callable&, std::span<const Value> a) {
  auto re = CompileCached(a[0].AsString());
  if (!re) return std::unexpected(re.error());
  return Value::Bool(re2::RE2::PartialMatch(a[1].AsString(), **re));
}

core::Result<Value> QuoteMetaFn(const Callable&, std::span<const Value> a) {
  std::string_view s = a[0].AsString();
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    // Only ASCII signs are escaped, so multi-byte characters pass unchanged: "a.b" becomes "a\.b".
    if (std::string_view("\\.+*?()|[]{}^$").find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  GOSH_CHARGE(out.size());
  return Value::String(out);
}

}  // namespace

// Looks in the thread's slots, then in the shared table, and compiles last. Failures are not
// stored, so a bad pattern is compiled again on each call.
core::Result<std::shared_ptr<const re2::RE2>> CompileCached(std::string_view pattern) {
  ThreadCache& tc = threadCache;
  for (const auto& e : tc.entries) {
    // An unused slot has an empty pattern, so without the test of re a search for the empty
    // pattern would return a null pointer.
    if (e.re && e.pattern == pattern) return e.re;
  }
  if (pattern.size() > kMaxCachedPattern) {
    auto compiled = CompileRegexp(pattern);
    if (!compiled) return std::unexpected(compiled.error());
    return std::shared_ptr<const re2::RE2>(std::move(*compiled));
  }
  std::shared_ptr<const re2::RE2> re;
  SharedCache& sc = Shared();
  {
    std::lock_guard lock(sc.mu);
    auto it = sc.map.find(std::string(pattern));
    if (it != sc.map.end()) re = it->second;
  }
  // Compiled outside the lock so that other threads are not held up. Two threads may compile the
  // same pattern at once; emplace then keeps the first, and each thread goes on with its own equal
  // copy.
  if (!re) {
    auto compiled = CompileRegexp(pattern);
    if (!compiled) return std::unexpected(compiled.error());
    re = std::move(*compiled);
    std::lock_guard lock(sc.mu);
    // The whole table is dropped when full, which needs no record of use; thread slots and callers
    // keep their expressions alive.
    if (sc.map.size() >= kSharedEntries) sc.map.clear();
    sc.map.emplace(std::string(pattern), re);
  }
  auto& slot = tc.entries[tc.next];
  tc.next = (tc.next + 1) % kThreadEntries;
  slot.pattern.assign(pattern);
  slot.re = re;
  return re;
}

// The callables are static because the type is built from their addresses. Their params leave out
// the receiver: the functions find the expression in a[0] and the first declared parameter in
// a[1].
const Type* RegexpType() {
  using tmpl::ResultShape;
  const Type* str = Type::String();
  static const Callable matchString{
      .name = "MatchString", .params = {str}, .result = Type::Bool(), .fn = MatchStringFn};
  static const Callable findString{.name = "FindString", .params = {str}, .result = str, .fn = FindStringFn};
  static const Callable findAll{
      .name = "FindAllString", .params = {str, Type::Int()}, .result = Type::StringList(), .fn = FindAllStringFn};
  static const Callable findSub{
      .name = "FindStringSubmatch", .params = {str}, .result = Type::StringList(), .fn = FindStringSubmatchFn};
  static const Callable replaceAll{
      .name = "ReplaceAllString", .params = {str, str}, .result = str, .fn = ReplaceAllStringFn};
  static const Callable string{.name = "String", .params = {}, .result = str, .fn = RegexpStringFn};
  static const Type* t = tmpl::RecordTypeBuilder("*regexp.Regexp")
                             .Method(&matchString)
                             .Method(&findString)
                             .Method(&findAll)
                             .Method(&findSub)
                             .Method(&replaceAll)
                             .Method(&string)
                             .Text([](const Value& v, std::string& out) {
                               // DeepEqual compares expressions by this text, so two separate
                               // compilations of one pattern are equal. A value without a record
                               // writes nothing.
                               if (v.RecordPtr()) out.append(Re(v).pattern());
                             })
                             .Build();
  (void)ResultShape::kValue;
  return t;
}

Value RegexpValue(std::shared_ptr<const re2::RE2> re) { return Value::MakeRecord(RegexpType(), Regexp{std::move(re)}); }

void AddRegexpFuncs(TableBuilder& b) {
  const Type* str = Type::String();
  b.Add(0, {"regexpcompile"}, {.params = {str}, .result = RegexpType()}, CompileFn);
  b.Add(0, {"regexpmatch"}, {.params = {str, str}, .result = Type::Bool()}, MatchFn);
  b.Add(0, {"regexpquotemeta"}, {.params = {str}, .result = str, .shape = tmpl::ResultShape::kValue}, QuoteMetaFn);
}

}  // namespace vorsel::gosh
