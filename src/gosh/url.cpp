/*
 * Takes URLs and slash-separated paths apart, tidies them and matches them against patterns, and
 * offers this to rules as functions. Each URL function parses its argument afresh with ParseURL
 * and picks out one part; a URL that does not parse gives an empty text, just like a part that is
 * absent. The path functions work on the text alone and never look at a file system. PathDir
 * finishes through CleanPath, and PathMatch handles its pattern chunk by chunk with ScanChunk and
 * MatchChunk. No state is kept between calls.
 */
#include "gosh/url.h"

#include "core/utf8.h"
#include "gosh/library.h"

namespace vorsel::gosh {

using tmpl::Callable;
using tmpl::Type;
using tmpl::Value;

namespace {

// The value 0 to 15 of a hex digit in either case, or -1, which Unescape takes as a malformed
// escape.
int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsAlnum(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// An ASCII byte a host may hold: unreserved, sub-delims, ":" of the port, brackets of an IPv6 literal, and "%" of
// an escape.
bool HostByte(unsigned char c) {
  // Bytes from 0x80 up are let through, so a host may hold unescaped UTF-8.
  if (c >= 0x80 || IsAlnum(c)) return true;
  return std::string_view("-._~!$&'()*+,;=:[]%").find(static_cast<char>(c)) != std::string_view::npos;
}

// s with its percent escapes decoded; nullopt for a malformed escape (or, for a host, a byte it may not hold).
std::optional<std::string> Unescape(std::string_view s, bool host) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (host && !HostByte(c)) return std::nullopt;
    if (c != '%') {
      out.push_back(static_cast<char>(c));
      continue;
    }
    // Both digits must lie within s: "%4" fails, while "%41" gives 4 * 16 + 1 = 65, the letter A.
    // A plus sign is not turned into a space.
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = Unhex(s[i + 1]), lo = Unhex(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    // Skips the two digits; the loop's own step skips the percent sign.
    i += 2;
  }
  return out;
}

// "" or ":" followed by digits.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1))
    if (c < '0' || c > '9') return false;
  return true;
}

// A bracketed literal must be closed and may be followed only by a port. The brackets and the port
// stay in the result, so "[::1]:80" is returned whole.
std::optional<std::string> ParseHost(std::string_view host) {
  if (host.starts_with('[')) {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return std::nullopt;
    if (!ValidOptionalPort(host.substr(close + 1))) return std::nullopt;
  }
  return Unescape(host, true);
}

}  // namespace

std::optional<URLParts> ParseURL(std::string_view s) {
  URLParts u;
  std::string_view rest = s, frag;
  // Cut off first, so that a "?", ":" or "/" inside the fragment is not taken for part of the URL
  // before it.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    frag = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  auto fragment = Unescape(frag, false);
  if (!fragment) return std::nullopt;
  u.fragment = std::move(*fragment);
  if (rest == "*") {
    u.path.assign(1, '*');
    return u;
  }
  // The scheme: a letter, then letters, digits, "+", "-" or ".", ended by ":".
  for (size_t i = 0; i < rest.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(rest[i]);
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (letter) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      // A scheme cannot begin with a digit or one of these signs, so the text is treated as having
      // none.
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      // A colon at the very start would leave an empty scheme, and the whole URL is refused.
      if (i == 0) return std::nullopt;
      for (char ch : rest.substr(0, i)) {
        u.scheme.push_back(ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch);
      }
      rest.remove_prefix(i + 1);
    }
    // Reached after the scheme is taken, or at the first byte that cannot belong to one. In
    // "a/b:c" the slash stops the search before the colon.
    break;
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    // The query is kept as written, escapes included, unlike the fragment, host and path.
    u.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with('/')) {
    // Something like "mailto:x" has a scheme but no slash after it. The rest is stored undecoded
    // as opaque, and host and path stay empty.
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      return u;
    }
    // Without a scheme, a colon in the first segment is refused: "1a:b" fails, but "a/b:c" is a
    // path.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) return std::nullopt;
  }
  if (rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    // Cleared first, so an authority with no slash after it leaves an empty path.
    rest = {};
    if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    // Drops the user part up to the last "@", so "u@h:80" leaves "h:80".
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    auto host = ParseHost(authority);
    if (!host) return std::nullopt;
    u.host = std::move(*host);
  }
  auto path = Unescape(rest, false);
  if (!path) return std::nullopt;
  u.path = std::move(*path);
  return u;
}

// Builds the shortest equal path in one pass, using out as a stack of elements. "/a/../../b"
// becomes "/b", because ".." cannot climb above the root, while "a/../../b" becomes "../b".
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  size_t n = path.size();
  std::string out;
  out.reserve(n);
  // r is the read position. dotdot is the length of out that a later ".." must not remove: the
  // root slash, or the leading ".." elements of a relative path.
  size_t r = 0, dotdot = 0;
  if (rooted) {
    out.push_back('/');
    r = dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      // An element that merely starts with two dots, such as "..a", does not come here and is
      // copied as a name.
      r += 2;
      if (out.size() > dotdot) {
        out.pop_back();
        while (out.size() > dotdot && out.back() != '/') out.pop_back();
        // Takes away the slash before the removed element too, so "a/b" becomes "a"; the root
        // slash is kept by the comparison with dotdot.
        if (out.size() > dotdot && out.back() == '/') out.pop_back();
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out.append("..");
        dotdot = out.size();
      }
    } else {
      // A slash goes between elements only: not after the root slash, which is there already, and
      // not at the start of a relative path.
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && path[r] != '/'; ++r) out.push_back(path[r]);
    }
  }
  // All elements cancelled out, as in "a/..".
  if (out.empty()) return ".";
  return out;
}

std::string PathBase(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (size_t i = path.rfind('/'); i != std::string_view::npos) path.remove_prefix(i + 1);
  // Nothing is left only when the path was made of slashes, since the empty path has already
  // returned.
  if (path.empty()) return "/";
  return std::string(path);
}

std::string PathDir(std::string_view path) {
  size_t i = path.rfind('/');
  // The slash is kept so that "/b" gives "/" and not "."; CleanPath removes it from "a/", and
  // turns the empty text for a plain name into ".".
  return CleanPath(i == std::string_view::npos ? std::string_view() : path.substr(0, i + 1));
}

// Searches backwards within the last element only: "x.tar.gz" gives ".gz" and "a.b/c" nothing. The
// result is a view into path.
std::string_view PathExt(std::string_view path) {
  for (size_t i = path.size(); i > 0 && path[i - 1] != '/'; --i) {
    if (path[i - 1] == '.') return path.substr(i - 1);
  }
  return {};
}

namespace {

const char kBadPattern[] = "syntax error in pattern";

// The first star flag and chunk of pattern (a chunk runs up to the next star outside a class).
void ScanChunk(std::string_view& pattern, bool& star, std::string_view& chunk) {
  star = false;
  while (!pattern.empty() && pattern[0] == '*') {
    pattern.remove_prefix(1);
    star = true;
  }
  bool inRange = false;
  size_t i = 0;
  for (; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '\\') {
      // Steps over the escaped character, so an escaped star or bracket has no effect here.
      if (i + 1 < pattern.size()) ++i;
    } else if (c == '[') {
      inRange = true;
    } else if (c == ']') {
      inRange = false;
    } else if (c == '*' && !inRange) {
      break;
    }
  }
  chunk = pattern.substr(0, i);
  pattern.remove_prefix(i);
}

// One character of a class, a backslash escaping it.
core::Result<char32_t> ClassChar(std::string_view& chunk) {
  if (chunk.empty() || chunk[0] == '-' || chunk[0] == ']') return core::Err(kBadPattern);
  if (chunk[0] == '\\') {
    chunk.remove_prefix(1);
    if (chunk.empty()) return core::Err(kBadPattern);
  }
  core::DecodedRune d = core::DecodeRune(chunk);
  if (d.rune == core::kRuneError && d.width == 1) return core::Err(kBadPattern);
  chunk.remove_prefix(d.width);
  // A closing bracket must still follow, so running out here is an error. MatchChunk relies on
  // this when it reads chunk[0] straight after the call.
  if (chunk.empty()) return core::Err(kBadPattern);
  return d.rune;
}

// Matches chunk against the start of s: the rest of s on a match, nullopt otherwise.
core::Result<std::optional<std::string_view>> MatchChunk(std::string_view chunk, std::string_view s) {
  while (!chunk.empty()) {
    // Running out of text is a plain mismatch, so a malformed remainder of the chunk is not
    // reported in that case.
    if (s.empty()) return std::nullopt;
    switch (chunk[0]) {
      case '[': {
        core::DecodedRune d = core::DecodeRune(s);
        s.remove_prefix(d.width);
        chunk.remove_prefix(1);
        bool negated = false;
        if (!chunk.empty() && chunk[0] == '^') {
          negated = true;
          chunk.remove_prefix(1);
        }
        bool match = false;
        int ranges = 0;
        for (;;) {
          // The bracket closes the class only after at least one entry, so "[]" is refused by
          // ClassChar.
          if (!chunk.empty() && chunk[0] == ']' && ranges > 0) {
            chunk.remove_prefix(1);
            break;
          }
          auto lo = ClassChar(chunk);
          if (!lo) return std::unexpected(lo.error());
          // A single character is treated as a range from itself to itself.
          char32_t hi = *lo;
          if (chunk[0] == '-') {
            chunk.remove_prefix(1);
            auto h = ClassChar(chunk);
            if (!h) return std::unexpected(h.error());
            hi = *h;
          }
          if (*lo <= d.rune && d.rune <= hi) match = true;
          ++ranges;
        }
        // Tested after the whole class has been read, so that chunk stands behind its closing
        // bracket and errors in later entries are found.
        if (match == negated) return std::nullopt;
        break;
      }
      case '?': {
        if (s[0] == '/') return std::nullopt;
        s.remove_prefix(core::DecodeRune(s).width);
        chunk.remove_prefix(1);
        break;
      }
      case '\\':
        chunk.remove_prefix(1);
        if (chunk.empty()) return core::Err(kBadPattern);
        [[fallthrough]];
      default:
        // Literals are compared byte by byte, which also serves multi-byte characters, as they
        // match when all their bytes do.
        if (chunk[0] != s[0]) return std::nullopt;
        s.remove_prefix(1);
        chunk.remove_prefix(1);
    }
  }
  return s;
}

}  // namespace

core::Result<bool> PathMatch(std::string_view pattern, std::string_view name) {
  while (!pattern.empty()) {
    bool star;
    std::string_view chunk;
    ScanChunk(pattern, star, chunk);
    // A star at the very end takes the whole rest, provided it holds no slash.
    if (star && chunk.empty()) return name.find('/') == std::string_view::npos;
    auto here = MatchChunk(chunk, name);
    // Tried first with the star standing for nothing. The last chunk must also use up the name;
    // otherwise the star below has to take more.
    if (here && *here && (here->value().empty() || !pattern.empty())) {
      name = here->value();
      continue;
    }
    if (!here) return std::unexpected(here.error());
    bool found = false;
    if (star) {
      // The star takes name[0] to name[i], growing by one byte at a time and never crossing a
      // slash. The first place where the chunk fits is final, and earlier stars are not tried
      // again.
      for (size_t i = 0; i < name.size() && name[i] != '/'; ++i) {
        auto t = MatchChunk(chunk, name.substr(i + 1));
        if (!t) return std::unexpected(t.error());
        if (*t) {
          // With "*.c" on "a.c.c", the chunk first fits at 1 but leaves ".c", so the search goes
          // on to the fit at 3, which leaves nothing.
          if (pattern.empty() && !t->value().empty()) continue;
          name = t->value();
          found = true;
          break;
        }
      }
    }
    if (!found) return false;
  }
  // Reached with an empty pattern, which matches only an empty name, or after the last chunk has
  // used up the name.
  return name.empty();
}

namespace {

core::Result<Value> URLHostFn(const Callable&, std::span<const Value> a) {
  auto u = ParseURL(a[0].AsString());
  return Value::String(u ? std::string_view(u->host) : std::string_view());
}
core::Result<Value> URLSchemeFn(const Callable&, std::span<const Value> a) {
  auto u = ParseURL(a[0].AsString());
  return Value::String(u ? std::string_view(u->scheme) : std::string_view());
}
// The path comes back with its escapes decoded; for a URL like "mailto:x" it is empty, since that
// text is held in opaque.
core::Result<Value> URLPathFn(const Callable&, std::span<const Value> a) {
  auto u = ParseURL(a[0].AsString());
  return Value::String(u ? std::string_view(u->path) : std::string_view());
}

core::Result<Value> PathBaseFn(const Callable&, std::span<const Value> a) {
  return Value::String(PathBase(a[0].AsString()));
}
core::Result<Value> PathDirFn(const Callable&, std::span<const Value> a) {
  return Value::String(PathDir(a[0].AsString()));
}
core::Result<Value> PathExtFn(const Callable&, std::span<const Value> a) {
  return Value::String(PathExt(a[0].AsString()));
}
core::Result<Value> CleanPathFn(const Callable&, std::span<const Value> a) {
  return Value::String(CleanPath(a[0].AsString()));
}
core::Result<Value> PathMatchFn(const Callable&, std::span<const Value> a) {
  return BoolValue(PathMatch(a[0].AsString(), a[1].AsString()));
}

}  // namespace

void AddURLFuncs(TableBuilder& b) {
  const Type* str = Type::String();
  const TableBuilder::Sig text{.params = {str}, .result = str, .shape = tmpl::ResultShape::kValue};
  b.Add(1, {"URLHost"}, text, URLHostFn);
  b.Add(1, {"URLScheme"}, text, URLSchemeFn);
  b.Add(1, {"URLPath"}, text, URLPathFn);
  b.Add(1, {"PathBase"}, text, PathBaseFn);
  b.Add(1, {"PathDirectory"}, text, PathDirFn);
  b.Add(1, {"PathExtention"}, text, PathExtFn);
  b.Add(1, {"NormalizePath"}, text, CleanPathFn);
  const TableBuilder::Sig match{.params = {str, str}, .result = Type::Bool()};
  b.Add(0, {"pathmatch"}, match, PathMatchFn);
  b.Add(1, {"PathMatchQ"}, match, PathMatchFn);
}

}  // namespace vorsel::gosh
