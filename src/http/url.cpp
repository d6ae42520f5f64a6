/*
 * Splits URL text into parts and joins them again, keeping the path both decoded and, where
 * needed, as written. ParseURL cuts from the outside in: the fragment first, then the scheme, the
 * query and the authority, so what remains is the path. That order matters, since a '?' after '#'
 * or a '/' after '?' must not be taken for a delimiter. EscapedPath and String go the other way,
 * re-escaping with the same per-part character rules that parsing used. SplitAbsoluteTarget stands
 * apart: it only cuts a request target and neither decodes nor checks the pieces.
 */
#include "http/url.h"

#include <cctype>

#include "core/hex.h"
#include "core/percent.h"
#include "core/quote.h"

namespace vorsel::http {

namespace {

core::Error Fail(std::string_view text, std::string_view reason) {
  return core::Error("parse " + core::Quote(text) + ": " + std::string(reason));
}

// Characters a host may hold as they are.
// Letters, digits, "-._~", the sub-delimiters "!$&'()*+,;=", ':' and '%':
// what both a host and a userinfo may hold as they are.
bool AuthorityChar(unsigned char c) {
  return std::isalnum(c) || std::string_view("-._~!$&'()*+,;=:%").find(static_cast<char>(c)) != std::string_view::npos;
}

// Bytes from 0x80 up pass, so a host name written in raw UTF-8 is accepted without escapes.
bool HostChar(unsigned char c) {
  return c >= 0x80 || AuthorityChar(c) ||
         std::string_view("[]<>\"").find(static_cast<char>(c)) != std::string_view::npos;
}

bool UserinfoChar(unsigned char c) { return AuthorityChar(c) || c == '@'; }

// Percent-decodes s; a "%" not followed by two hex digits is an error.
core::Result<std::string> Unescape(std::string_view s) {
  // Decoding never lengthens the text, so a buffer of the input's size is enough; it is then cut
  // to the decoded length.
  std::string out(s.size(), '\0');
  size_t bad = 0;
  out.resize(core::PercentDecode(s, out.data(), false, &bad));
  // npos means that no bad escape was found; otherwise bad is the offset of the '%', and up to
  // three bytes from there are quoted.
  if (bad != std::string_view::npos) return core::Err("invalid URL escape " + core::Quote(s.substr(bad, 3)));
  return out;
}

bool Unreserved(unsigned char c) { return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~'; }

// Whether c is written escaped in a path.
bool PathEscapes(unsigned char c) {
  if (Unreserved(c)) return false;
  switch (c) {
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '@':
      return false;
    // This takes in '?', '#' and '%': left bare in a path, they would be read back as a delimiter
    // or the start of an escape.
    default:
      return true;
  }
}

// Whether c is written escaped in a fragment.
bool FragmentEscapes(unsigned char c) {
  if (!PathEscapes(c)) return false;
  switch (c) {
    case '?':
    case '!':
    case '(':
    case ')':
    case '*':
      return false;
    default:
      return true;
  }
}

std::string Escape(std::string_view s, bool (*escapes)(unsigned char)) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (escapes(c)) {
      out.push_back('%');
      // High four bits first: a space, 0x20, becomes "%20".
      out.push_back(core::kHexUpper[c >> 4]);
      out.push_back(core::kHexUpper[c & 0xF]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

// Whether raw is a well-formed written path: escapes and the characters a
// path may hold unescaped.
bool ValidEncodedPath(std::string_view raw) {
  for (char ch : raw) {
    unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '!':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '[':
      case ']':
      // Only the character is accepted here. Whether two hex digits follow is found by Unescape,
      // which both callers also run on the same text.
      case '%':
        continue;
      default:
        if (PathEscapes(c)) return false;
    }
  }
  return true;
}

// port includes its leading colon: "", ":" and ":80" pass, "80" and ":8a" do not.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

core::Status CheckHost(std::string_view host) {
  std::string_view rest = host;
  if (!host.empty() && host[0] == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return core::Err("missing ']' in host");
    std::string_view port = host.substr(close + 1);
    if (!ValidOptionalPort(port)) return core::Err("invalid port " + core::Quote(port) + " after host");
    // For "[::1]:80" close is 4, so the port is ":80" and rest is "::1". The brackets must be
    // handled first, as the colons inside them do not start a port.
    rest = host.substr(1, close - 1);
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view port = host.substr(colon);
    if (!ValidOptionalPort(port)) return core::Err("invalid port " + core::Quote(port) + " after host");
    rest = host.substr(0, colon);
  }
  for (char c : rest) {
    if (!HostChar(static_cast<unsigned char>(c))) {
      return core::Err("invalid character " + core::Quote(std::string_view(&c, 1)) + " in host name");
    }
  }
  // Decoded only to find broken escapes; the result is dropped and ParseURL stores the host as
  // written.
  if (auto u = Unescape(rest); !u) return std::unexpected(u.error());
  return core::Ok();
}

}  // namespace

core::Result<ParsedURL> ParseURL(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      return std::unexpected(Fail(text, "invalid control character in URL"));
  }
  ParsedURL u;
  std::string_view rest = text;
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    auto frag = Unescape(rest.substr(hash + 1));
    if (!frag) return std::unexpected(Fail(text, frag.error().What()));
    u.Fragment = std::move(*frag);
    rest = rest.substr(0, hash);
  }
  // Scheme: a letter, then letters, digits, "+", "-", "." up to ":".
  for (size_t i = 0; i < rest.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(rest[i]);
    if (std::isalpha(c)) continue;
    if (std::isdigit(c) || c == '+' || c == '-' || c == '.') {
      // A digit or sign in first place means there is no scheme, and the whole text stays in rest.
      if (i == 0) break;
      continue;
    }
    // The first ':' ends the scheme whatever follows it, so "example:80/x" gives the scheme
    // "example" and the path "80/x". In "/a:b" the '/' stops the loop before the colon is reached.
    if (c == ':') {
      if (i == 0) return std::unexpected(Fail(text, "missing protocol scheme"));
      u.Scheme = std::string(rest.substr(0, i));
      for (char& ch : u.Scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.RawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.starts_with("//")) {
    rest = rest.substr(2);
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    std::string_view host = authority;
    // The last '@' divides, because userinfo may itself hold one: "a@b@h" gives the user "a@b" and
    // the host "h".
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view user = authority.substr(0, at);
      for (char c : user) {
        if (!UserinfoChar(static_cast<unsigned char>(c)))
          return std::unexpected(Fail(text, "net/url: invalid userinfo"));
      }
      u.User = std::string(user);
      // Tells an empty userinfo, "//@h", from none at all, so that String can write the '@' back.
      u.HasUser = true;
      host = authority.substr(at + 1);
    }
    if (auto st = CheckHost(host); !st) return std::unexpected(Fail(text, st.error().What()));
    u.Host = std::string(host);
  }
  auto path = Unescape(rest);
  if (!path) return std::unexpected(Fail(text, path.error().What()));
  // "/a%20b" decodes to "/a b", which escapes back to the same text, so RawPath stays empty.
  // "/a%2Fb" decodes to "/a/b" and would come back without its escape, so its written form is
  // kept.
  u.Path = std::move(*path);
  // Keep the written form when it is a valid one that escaping would not give back.
  if (ValidEncodedPath(rest) && Escape(u.Path, PathEscapes) != rest) u.RawPath = std::string(rest);
  return u;
}

std::string ParsedURL::Hostname() const {
  std::string_view h = Host;
  if (!h.empty() && h[0] == '[') {
    size_t close = h.find(']');
    return std::string(h.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  size_t colon = h.rfind(':');
  return std::string(colon == std::string_view::npos ? h : h.substr(0, colon));
}

std::string ParsedURL::Port() const {
  std::string_view h = Host;
  size_t close = h.rfind(']');
  size_t colon = h.rfind(':');
  // A colon before the ']' belongs to a bracketed address: "[::1]" has no port, "[::1]:80" has
  // "80".
  if (colon == std::string_view::npos || (close != std::string_view::npos && colon < close)) return "";
  return std::string(h.substr(colon + 1));
}

std::string ParsedURL::String() const {
  std::string s;
  if (!Scheme.empty()) s += Scheme + ":";
  if (!Scheme.empty() || !Host.empty() || HasUser) {
    s += "//";
    if (HasUser) s += User + "@";
    s += Host;
  }
  s += EscapedPath();
  if (!RawQuery.empty()) s += "?" + RawQuery;
  if (!Fragment.empty()) s += "#" + Escape(Fragment, FragmentEscapes);
  return s;
}

std::string ParsedURL::EscapedPath() const {
  if (!RawPath.empty() && ValidEncodedPath(RawPath)) {
    // RawPath counts only while it still decodes to Path. After a caller changes Path alone, the
    // stale written form is ignored and Path is escaped afresh.
    if (auto p = Unescape(RawPath); p && *p == Path) return RawPath;
  }
  return Escape(Path, PathEscapes);
}

std::optional<AbsoluteTarget> SplitAbsoluteTarget(std::string_view target) {
  // scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ), then "://".
  size_t i = 0;
  while (i < target.size() && (std::isalnum(static_cast<unsigned char>(target[i])) != 0 || target[i] == '+' ||
                               target[i] == '-' || target[i] == '.')) {
    i++;
  }
  // An origin-form target such as "/x" stops at i == 0 and gives nullopt.
  if (i == 0 || std::isalpha(static_cast<unsigned char>(target[0])) == 0 || target.substr(i, 3) != "://") {
    return std::nullopt;
  }
  AbsoluteTarget t;
  t.scheme = target.substr(0, i);
  std::string_view rest = target.substr(i + 3);
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  size_t at = authority.rfind('@');
  t.host = at == std::string_view::npos ? authority : authority.substr(at + 1);
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  tail = tail.substr(0, tail.find('#'));
  if (tail.empty() || tail.front() != '/') t.origin = "/";
  t.origin += tail;
  return t;
}

}  // namespace vorsel::http
