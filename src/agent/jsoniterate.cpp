/*
 * Walks a JSON body once from front to back and collects its string values as pairs of path and
 * text. JSONToPairsNew is the state machine: it skips whitespace, looks at one byte and the
 * current state, and lets getString or getWord say how far to step. The nesting levels share one
 * path buffer: a segment is appended for a value or container and cut off afterwards, so the
 * buffer must be back at the current frame's prefix before the next byte is handled.
 */
#include "agent/jsoniterate.h"

#include <array>
#include <charconv>
#include <cstring>

#include "core/utf8.h"

namespace vorsel::agent {

namespace {

// parseStateAfterKey spans the colon and the value: the colon is stepped over without a change of
// state, so a member reads the same with or without it.
enum parseState : uint8_t { parseStateStart, parseStateAfterKey, parseStateObject, parseStateArray };

// A frame of the walk. The path of a frame is the first prefixLen bytes of the path buffer: every nested
// prefix extends the prefix around it, so one buffer serves the whole stack.
struct jnode {
  size_t prefixLen = 0;
  parseState state = parseStateStart;
  int64_t idx = 0;
};

constexpr int kStackFrames = 25;
// open refuses once depth is 24, so the slots written are 0 to 23 and the 25th nested container is
// the one that fails.
constexpr int kMaxOpen = kStackFrames - 1;

constexpr std::array<bool, 256> WordStops() {
  std::array<bool, 256> t{};
  t[':'] = t[','] = t[']'] = t['}'] = true;
  return t;
}
constexpr auto kWordStop = WordStops();

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// True when the bytes need no decoding: no backslash, quote, control byte or invalid UTF-8.
bool Plain(std::string_view s) {
  bool ascii = true;
  for (unsigned char c : s) {
    if (c == '\\' || c == '"' || c < 0x20) return false;
    if (c >= 0x80) ascii = false;
  }
  return ascii || core::ValidString(s);
}

void AppendIndex(std::string& path, int64_t idx) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), idx);
  path.push_back('/');
  path.append(buf, end);
}

}  // namespace

size_t skipWhitespace(std::string_view raw, size_t pos) {
  while (pos < raw.size()) {
    char c = raw[pos];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
    ++pos;
  }
  return pos;
}

size_t getWord(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i)
    if (kWordStop[static_cast<unsigned char>(s[i])]) return i;
  return s.size();
}

int32_t getu4(std::string_view s) {
  if (s.size() < 6 || s[0] != '\\' || s[1] != 'u') return -1;
  int32_t r = 0;
  for (int i = 2; i < 6; ++i) {
    int d = HexDigit(s[i]);
    if (d < 0) return -1;
    r = r * 16 + d;
  }
  return r;
}

// Copies plain text in one go and otherwise decodes byte by byte. out is cleared first, so quoted
// must not point into it. On failure out may hold the part decoded so far; unquote and getString
// clear it for that reason.
bool unquoteBytes(std::string_view quoted, std::string& out) {
  out.clear();
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') return false;
  std::string_view s = quoted.substr(1, quoted.size() - 2);
  if (Plain(s)) {
    out.assign(s);
    return true;
  }
  out.reserve(s.size() + 8);
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '\\') {
      if (i + 1 >= s.size()) return false;
      char e = s[i + 1];
      switch (e) {
        case '"':
        case '\\':
        case '/':
        case '\'':
          out.push_back(e);
          i += 2;
          continue;
        case 'b':
          out.push_back('\b');
          i += 2;
          continue;
        case 'f':
          out.push_back('\f');
          i += 2;
          continue;
        case 'n':
          out.push_back('\n');
          i += 2;
          continue;
        case 'r':
          out.push_back('\r');
          i += 2;
          continue;
        case 't':
          out.push_back('\t');
          i += 2;
          continue;
        case 'u': {
          int32_t r = getu4(s.substr(i));
          if (r < 0) return false;
          i += 6;
          if (r >= 0xD800 && r <= 0xDFFF) {
            int32_t lo = r <= 0xDBFF ? getu4(s.substr(i)) : -1;
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
              core::AppendRune(out, static_cast<char32_t>(0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00)));
              i += 6;
            } else {
              core::AppendRune(out, core::kRuneError);
            }
          } else {
            core::AppendRune(out, static_cast<char32_t>(r));
          }
          continue;
        }
        default:
          return false;
      }
    }
    if (c == '"' || c < 0x20) return false;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    auto d = core::DecodeRune(s.substr(i));
    if (d.rune == core::kRuneError && d.width == 1) {
      core::AppendRune(out, core::kRuneError);
    } else {
      out.append(s.substr(i, d.width));
    }
    i += d.width;
  }
  return true;
}

std::string unquote(std::string_view quoted) {
  std::string out;
  if (!unquoteBytes(quoted, out)) out.clear();
  return out;
}

size_t getString(std::string_view s, std::string& out) {
  size_t from = 1;
  while (from < s.size()) {
    const void* q = std::memchr(s.data() + from, '"', s.size() - from);
    if (q == nullptr) break;
    size_t j = static_cast<const char*>(q) - s.data();
    if (s[j - 1] != '\\') {
      if (!unquoteBytes(s.substr(0, j + 1), out)) out.clear();
      return j + 1;
    }
    from = j + 1;
  }
  // No closing quote was found: the rest of the body, opening quote included, becomes the text
  // undecoded and is taken whole, which leaves the walk at the end of the input.
  out.assign(s);
  return s.size();
}

WalkResult JSONToPairsNew(std::string_view raw, std::string_view root, int64_t limit, size_t budget) {
  if (limit <= 0) limit = 2147483647;
  if (budget == 0) budget = PairBudget(raw.size());
  WalkResult res;
  auto& pairs = res.pairs;
  size_t spent = 0;

  std::array<jnode, kStackFrames> stack{};
  std::string path(root);
  const size_t rootLen = root.size();
  jnode cur{rootLen, parseStateStart, 0};
  int depth = 0;
  std::string key;   // the last member name
  std::string text;  // the string just read
  size_t i = 0;

  auto exceeded = [&](size_t offset, int64_t d) {
    res.err = ResourceExceededError{static_cast<int64_t>(offset), static_cast<int64_t>(pairs.size()), d};
  };
  auto syntax = [&](size_t offset, const char* msg) { res.err = JSONSyntaxError{static_cast<int64_t>(offset), msg}; };
  // Appends [path + suffix, text]; false when the budget would be overspent.
  auto emit = [&](size_t nameLen) {
    size_t charge = PairCharge(nameLen, text.size());
    // Compared with the remainder because spent never passes budget: the subtraction cannot wrap,
    // while spent + charge could. With 10 left, a charge of 10 fits and 11 is refused.
    if (charge > budget - spent) return false;
    spent += charge;
    pairs.push_back({path, std::move(text)});
    text = std::string();
    return true;
  };
  // Enters a nested container. The caller must already have appended the container's name or
  // index, since the new prefix is the whole path; saved and savedIdx are what the enclosing frame
  // resumes with after close.
  auto open = [&](parseState saved, int64_t savedIdx, parseState next, int64_t nextIdx) {
    if (depth >= kMaxOpen) {
      exceeded(i + 1, kStackFrames);
      return false;
    }
    stack[depth] = jnode{cur.prefixLen, saved, savedIdx};
    ++depth;
    cur = jnode{path.size(), next, nextIdx};
    ++i;
    return true;
  };
  // Called in the object and array states alone, where depth is at least 1. Closing the outermost
  // container brings back the start frame, so another container may follow.
  auto close = [&]() {
    --depth;
    cur = stack[depth];
    path.resize(cur.prefixLen);
    ++i;
  };

  while (true) {
    // Tested before the end of the input, so reaching the limit is already an error: with limit 2
    // the walk stops right after the second pair, and both pairs stay in the result.
    if (static_cast<int64_t>(pairs.size()) >= limit) {
      exceeded(i, depth);
      return res;
    }
    i = skipWhitespace(raw, i);
    if (i >= raw.size()) break;
    char c = raw[i];
    std::string_view rest = raw.substr(i);
    switch (cur.state) {
      case parseStateStart:
        if (c != '[' && c != '{') {
          syntax(i, "start of input is not JSON");
          return res;
        }
        stack[0] = jnode{rootLen, parseStateStart, 0};
        depth = 1;
        path.resize(rootLen);
        cur = jnode{rootLen, c == '[' ? parseStateArray : parseStateObject, 0};
        ++i;
        break;
      case parseStateObject:
        if (c == '"') {
          i += getString(rest, key);
          cur.state = parseStateAfterKey;
        } else if (c == ',') {
          ++i;
        } else if (c == ':' || c == '[' || c == '{') {
          syntax(i, "found delimiter inside map key");
          return res;
        } else if (c == '}') {
          close();
        } else {
          syntax(i, "found bareword as map key");
          return res;
        }
        break;
      case parseStateAfterKey:
        if (c == '"') {
          size_t took = getString(rest, text);
          path.push_back('/');
          path.append(key);
          if (!emit(path.size())) {
            exceeded(i, depth);
            return res;
          }
          path.resize(cur.prefixLen);
          cur.state = parseStateObject;
          i += took;
        } else if (c == ':') {
          ++i;
        } else if (c == '{' || c == '[') {
          path.push_back('/');
          path.append(key);
          if (!open(parseStateObject, cur.idx, c == '{' ? parseStateObject : parseStateArray, c == '{' ? cur.idx : 0)) {
            return res;
          }
        } else {
          // The word is empty when the member has no value: in {"a"} the "}" stays unread and the
          // object state closes on the next turn.
          i += getWord(rest);
          cur.state = parseStateObject;
        }
        break;
      case parseStateArray:
        if (c == '"') {
          size_t took = getString(rest, text);
          AppendIndex(path, cur.idx);
          if (!emit(path.size())) {
            exceeded(i, depth);
            return res;
          }
          path.resize(cur.prefixLen);
          ++cur.idx;
          i += took;
        } else if (c == ',') {
          ++i;
        } else if (c == ':' || c == '}') {
          syntax(i, "found '}' or ':' in array");
          return res;
        } else if (c == '[' || c == '{') {
          AppendIndex(path, cur.idx);
          // The enclosing array resumes at the next index: in [["x"], "y"] the paths end in /0/0
          // and /1.
          if (!open(parseStateArray, cur.idx + 1, c == '{' ? parseStateObject : parseStateArray,
                    c == '{' ? cur.idx : 0)) {
            return res;
          }
        } else if (c == ']') {
          close();
        } else {
          size_t w = getWord(rest);
          i += w == 0 ? 1 : w;
          ++cur.idx;
        }
        break;
    }
  }
  if (static_cast<int64_t>(pairs.size()) >= limit) {
    exceeded(raw.size(), depth);
  } else if (depth > 0) {
    // An empty or blank body never leaves depth 0, so it ends with no pairs and no error.
    syntax(raw.size(), "message truncated");
  }
  return res;
}

std::string ErrorText(const WalkError& e) {
  struct V {
    std::string operator()(std::monostate) const { return {}; }
    std::string operator()(const JSONSyntaxError& x) const { return x.Error(); }
    std::string operator()(const ResourceExceededError& x) const { return std::string(x.Error()); }
    std::string operator()(const XMLSyntaxError& x) const { return x.Error(); }
  };
  return std::visit(V{}, e);
}

}  // namespace vorsel::agent
