// Word and pattern matchers that rule sets build once (in the init script) and query many times per request.
//
// `Matcher` has one operation, MatchOne (text -> bool). The implementations:
//
//   type (rule-language name)   built by (rule name)                 MatchOne(s) is true when
//   *gosh.HashEqualityMatcher   NewHashEqualityMatcher (NewHashMatcher) s is one of the texts (one hash lookup)
//   *gosh.EqualityMatcher       NewEqualityMatcher                    s is one of the texts (binary search)
//   *gosh.SubstringMatcher      NewSubstringMatcher                   some text occurs in s (empty text: always)
//   *gosh.RegexpMatcher         NewRegexpMatcher                      some RE2 expression matches somewhere in s
//   *gosh.globMatcher           NewGlobMatcher                        some glob matches the whole of s
//   *gosh.AhoCorasickMatcher    NewAhoCorasickMatcher                 some word occurs in s (one pass)
//   gosh.IPV4Matcher            NewIPV4Matcher                        (Match / MatchInRange, see below)
//
// EqualityMatcher and SubstringMatcher share the caller's list (the former sorts it in place first), so a later
// change to that list is seen by the matcher; a frozen list is never written: EqualityMatcher then sorts a copy.
//
// IPV4Matcher is a list of IPv4 addresses as numbers (most significant byte first), kept in the order given.
// Match(text) finds the exact address by binary search; MatchInRange(text) reads the list as half-open ranges
// [v0, v1), [v2, v3), ...; both assume ascending order and answer false for text that is not an IPv4 address.
// Len, Less and Swap let rules sort it; Swap of a frozen list ends the run with an error.
//
// Thread safety: matchers are immutable once built (apart from the shared lists above, which belong to the init
// script until the rule set's configuration is frozen); any number of request threads may query one at once.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "ac/ac.h"
#include "core/error.h"
#include "gosh/matcher_glob.h"
#include "tmpl/value.h"

namespace re2 {
class RE2;
}

namespace vorsel::gosh {

class Matcher {
 public:
  virtual ~Matcher() = default;
  virtual bool MatchOne(std::string_view s) const = 0;
};

class HashEqualityMatcher final : public Matcher {
 public:
  explicit HashEqualityMatcher(std::span<const std::string_view> haystack);
  bool MatchOne(std::string_view s) const override { return parts_.find(s) != parts_.end(); }

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_set<std::string, Hash, std::equal_to<>> parts_;
};

class EqualityMatcher final : public Matcher {
 public:
  // `list` is a []string value: sorted in place and shared, or, when frozen, copied and the copy sorted.
  explicit EqualityMatcher(const tmpl::Value& list);
  bool MatchOne(std::string_view s) const override;
  const tmpl::Value& Parts() const { return parts_; }

 private:
  tmpl::Value parts_;  // []string in ascending byte order
};

class SubstringMatcher final : public Matcher {
 public:
  // `list` is a []string value, shared as it is.
  explicit SubstringMatcher(const tmpl::Value& list);
  bool MatchOne(std::string_view s) const override;

 private:
  tmpl::Value parts_;
};

class RegexpMatcher final : public Matcher {
 public:
  RegexpMatcher(RegexpMatcher&&) noexcept;
  RegexpMatcher& operator=(RegexpMatcher&&) noexcept;
  ~RegexpMatcher() override;
  bool MatchOne(std::string_view s) const override;

 private:
  friend core::Result<RegexpMatcher> NewRegexpMatcher(std::span<const std::string_view> patterns);
  RegexpMatcher() = default;
  std::vector<std::unique_ptr<re2::RE2>> parts_;
};

class GlobMatcher final : public Matcher {
 public:
  bool MatchOne(std::string_view s) const override;

 private:
  friend core::Result<GlobMatcher> NewGlobMatcher(std::span<const std::string_view> patterns);
  std::vector<Glob> parts_;
};

class AhoCorasickMatcher final : public Matcher {
 public:
  explicit AhoCorasickMatcher(ac::Matcher m) : matcher_(std::move(m)) {}
  bool MatchOne(std::string_view s) const override { return matcher_.MatchString(s); }
  const ac::Matcher& Automaton() const { return matcher_; }

 private:
  ac::Matcher matcher_;
};

// --- constructors (C++) ---
HashEqualityMatcher NewHashEqualityMatcher(std::span<const std::string_view> haystack);
EqualityMatcher NewEqualityMatcher(const tmpl::Value& haystack);
SubstringMatcher NewSubstringMatcher(const tmpl::Value& pat);
// Fails at the first pattern that does not compile: "unable to compile regexp %d %q: %s" (position from 0, the
// pattern, the compiler's text). Expressions are RE2 syntax, compiled with kRegexpMaxMem.
core::Result<RegexpMatcher> NewRegexpMatcher(std::span<const std::string_view> patterns);
// As NewRegexpMatcher, with "unable to compile glob %d %q: %s".
core::Result<GlobMatcher> NewGlobMatcher(std::span<const std::string_view> patterns);
AhoCorasickMatcher NewAhoCorasickMatcher(std::span<const std::string_view> substrings);

// The memory limit of one compiled regular expression.
inline constexpr int64_t kRegexpMaxMem = 8 << 20;
// Compiles an RE2 expression under kRegexpMaxMem; the error reads "error parsing regexp: " and the compiler's text.
core::Result<std::unique_ptr<re2::RE2>> CompileRegexp(std::string_view pattern);

// --- IPv4 lookups ---
// The address as a number, most significant byte first (an IPv4-mapped IPv6 text counts as IPv4). Errors:
// "wrong ipAddr format" (no address), "not a IPv4 address" (an address without an IPv4 form).
core::Result<uint32_t> IP2Long(std::string_view ipAddr);
// Lookups over an ascending list of addresses.
bool IPV4MatchSingle(std::span<const uint32_t> list, uint32_t x);
bool IPV4MatchRange(std::span<const uint32_t> list, uint32_t x);

// --- rule-language values ---
// The record types of the matchers and gosh.IPV4Matcher ([]uint32 with methods).
const tmpl::Type* HashEqualityMatcherType();
const tmpl::Type* EqualityMatcherType();
const tmpl::Type* SubstringMatcherType();
const tmpl::Type* RegexpMatcherType();
const tmpl::Type* GlobMatcherType();
const tmpl::Type* AhoCorasickMatcherType();
const tmpl::Type* IPV4MatcherType();
// The interface type gosh.Matcher (the declared result of NewGlobMatcher).
const tmpl::Type* MatcherInterfaceType();
// The matcher held by a value of one of the record types above, or null.
const Matcher* AsMatcher(const tmpl::Value& v);
// A value of the matching record type holding m.
tmpl::Value MatcherValue(HashEqualityMatcher m);
tmpl::Value MatcherValue(EqualityMatcher m);
tmpl::Value MatcherValue(SubstringMatcher m);
tmpl::Value MatcherValue(RegexpMatcher m);
tmpl::Value MatcherValue(GlobMatcher m);
tmpl::Value MatcherValue(AhoCorasickMatcher m);
// A gosh.IPV4Matcher value holding the addresses in the order given.
tmpl::Value IPV4MatcherValue(std::span<const uint32_t> addrs);

// The constructors rules call, for the function tables. Level 0: NewHashMatcher, NewEqualityMatcher,
// NewSubstringMatcher, NewRegexpMatcher, NewAhoCorasickMatcher, NewIPV4Matcher; level 2: NewGlobMatcher.
const tmpl::Callable* NewHashMatcherFunc();
const tmpl::Callable* NewEqualityMatcherFunc();
const tmpl::Callable* NewSubstringMatcherFunc();
const tmpl::Callable* NewRegexpMatcherFunc();
const tmpl::Callable* NewAhoCorasickMatcherFunc();
const tmpl::Callable* NewIPV4MatcherFunc();
const tmpl::Callable* NewGlobMatcherFunc();

}  // namespace vorsel::gosh
