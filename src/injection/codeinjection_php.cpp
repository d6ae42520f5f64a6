#include "injection/codeinjection_php.h"

#include <algorithm>
#include <cstdint>

#include "injection/codeinjection_php_tables.h"
#include "injection/strspn.h"

namespace vorsel::injection {
namespace php {
namespace {

constexpr ByteSet kNameBytes("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._");
constexpr ByteSet kDelimiters(";=\"(}");

// The lengths and first bytes of the listed names, to turn most other names away before the table is searched.
struct NameShapes {
  std::uint32_t lengths = 0;  // bit n: some name has n bytes (every name has fewer than 32)
  ByteSet firsts;
  NameShapes() {
    for (std::string_view f : phpFuncs) {
      lengths |= std::uint32_t{1} << f.size();
      firsts.Add(static_cast<unsigned char>(f[0]));
    }
  }
};
const NameShapes kShapes;  // phpFuncs is constant-initialised, so it is filled before this

// The table entry equal to name, or an empty view.
std::string_view Lookup(std::string_view name) {
  if (name.empty() || name.size() >= 32 || !((kShapes.lengths >> name.size()) & 1) || !kShapes.firsts.Contains(name[0]))
    return {};
  auto it = std::find(phpFuncs.begin(), phpFuncs.end(), name);
  return it == phpFuncs.end() ? std::string_view() : *it;
}

std::string_view SkipSpaces(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && s[i] == ' ') ++i;
  return s.substr(i);
}

// False when no '(' of s follows a listed name (spaces between allowed): then no call can be found, as a found
// call is a listed name that starts after a byte that is no name byte, ends at one, and has only spaces between
// it and a '('.
bool MayHoldCall(std::string_view s) {
  for (std::size_t p = s.find('('); p != std::string_view::npos; p = s.find('(', p + 1)) {
    std::size_t e = p;
    while (e > 0 && s[e - 1] == ' ') --e;
    std::size_t b = e;
    while (b > 0 && kNameBytes.Contains(s[b - 1])) --b;
    if (!Lookup(s.substr(b, e - b)).empty()) return true;
  }
  return false;
}

}  // namespace

Grab grabFunction(std::string_view s) {
  s = SkipSpaces(s);
  if (s.empty()) return {};
  if (s[0] == '@') s.remove_prefix(1);
  const std::size_t n = Strspn(s, kNameBytes);
  if (n == s.size()) return {};
  std::string_view name = s.substr(0, n);
  std::string_view after = s.substr(n);
  std::string_view entry = Lookup(name);
  if (entry.empty()) return Grab{false, after};
  after = SkipSpaces(after);
  if (after.empty()) return {};
  if (after[0] == '(') return Grab{true, entry};
  return Grab{false, after};
}

}  // namespace php

PhpResult IsCodeInjectionPhp(std::string_view s, std::int64_t prefix) {
  if (prefix > 0 && static_cast<std::uint64_t>(prefix) < s.size()) s = s.substr(0, static_cast<std::size_t>(prefix));
  if (!php::MayHoldCall(s)) return {};
  php::Grab g = php::grabFunction(s);
  if (g.found) return PhpResult{true, g.text};
  std::string_view rest = g.text;
  for (;;) {
    const std::size_t p = Strcspn(rest, php::kDelimiters);
    if (p + 1 >= rest.size()) return {};  // no delimiter, or it is the last byte
    g = php::grabFunction(rest.substr(p + 1));
    if (g.found) return PhpResult{true, g.text};
    rest = g.text;
  }
}

}  // namespace vorsel::injection
