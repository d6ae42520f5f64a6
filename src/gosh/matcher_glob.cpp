/*
 * Compiles a glob into a small instruction program and tests texts against it by one of two
 * engines. The parser emits instructions while it validates the pattern. Compile then cuts a
 * brace-free program into pieces between stars, or compiles each brace-free expansion of a braced
 * pattern the same way. Where neither form applies, the program itself stays in use and is run as
 * a set of states. Match picks the engine from what Compile left behind, and pattern and text are
 * both decoded through CharAt, so an invalid byte compares the same way on both sides.
 */
#include "gosh/matcher_glob.h"

#include <optional>
#include <utility>

#include "core/utf8.h"

namespace vorsel::gosh {

namespace {

// Bounds the mutual recursion of Seq and ParseBraces, and with it the stack a pattern can use: 64
// nested levels compile, the 65th fails.
constexpr int kMaxBraceDepth = 64;
// Characters above every code point stand for bytes that are not valid UTF-8.
constexpr uint32_t kInvalidBase = 0x110000;

struct Char {
  uint32_t code;
  size_t width;
};

// The width tells a bad byte from a real U+FFFD in the text, which decodes to the same rune but is
// three bytes wide. A stray byte 0xFF becomes 0x1100FF, so it equals the same stray byte and no
// code point. Callers keep pos below s.size().
Char CharAt(std::string_view s, size_t pos) {
  auto [r, w] = core::DecodeRune(s.substr(pos));
  if (r == core::kRuneError && w == 1) return {kInvalidBase + static_cast<unsigned char>(s[pos]), 1};
  return {static_cast<uint32_t>(r), w};
}

// The brace-free patterns a valid pattern expands to, or nothing when there would be more than kMaxExpansions.
// Escapes and classes are copied as written, so each expansion reads as the same characters.
constexpr size_t kMaxExpansions = 16;

// Relies on the parser having accepted the pattern already, so it skips over escapes and classes
// without reporting errors.
class Expander {
 public:
  explicit Expander(std::string_view p) : p_(p) {}
  std::optional<std::vector<std::string>> Run() { return Seq(false); }

 private:
  std::optional<std::vector<std::string>> Seq(bool inBraces) {
    // Starts with one empty string, not an empty list: append and the cross product below both
    // build on existing entries. For "a{b,c}d" the list goes from "a" to "ab", "ac" and then
    // "abd", "acd".
    std::vector<std::string> out{""};
    auto append = [&](std::string_view text) {
      for (std::string& o : out) o += text;
    };
    while (pos_ < p_.size()) {
      const char c = p_[pos_];
      if (inBraces && (c == ',' || c == '}')) break;
      const size_t start = pos_;
      if (c == '\\') {
        // Skips the backslash and one byte. If the escaped character is longer, its other bytes
        // are copied by the next rounds, as no byte of a multi-byte character equals a syntax
        // character.
        pos_ += 2;
      } else if (c == '[') {
        // A class is copied as one unit, so a comma or brace inside it does not split or end an
        // alternative.
        ++pos_;
        if (pos_ < p_.size() && p_[pos_] == '!') ++pos_;
        while (pos_ < p_.size() && p_[pos_] != ']') pos_ += p_[pos_] == '\\' ? 2 : 1;
        ++pos_;
      } else if (c == '{') {
        ++pos_;
        std::vector<std::string> alts;
        for (;;) {
          auto alt = Seq(true);
          if (!alt || alts.size() + alt->size() > kMaxExpansions) return std::nullopt;
          alts.insert(alts.end(), alt->begin(), alt->end());
          // The inner Seq stops on the comma or closing brace without consuming it; this test
          // steps over either one and leaves the loop on the brace.
          if (pos_ >= p_.size() || p_[pos_++] == '}') break;
        }
        // Checked before the product is built. Four groups of two alternatives give 16 patterns
        // and pass; a fifth would give 32, and the whole expansion is given up.
        if (out.size() * alts.size() > kMaxExpansions) return std::nullopt;
        std::vector<std::string> next;
        next.reserve(out.size() * alts.size());
        for (const std::string& o : out) {
          for (const std::string& a : alts) next.push_back(o + a);
        }
        out = std::move(next);
        continue;
      } else {
        ++pos_;
      }
      append(p_.substr(start, std::min(pos_, p_.size()) - start));
    }
    return out;
  }

  std::string_view p_;
  size_t pos_ = 0;
};

}  // namespace

// Negation applies to the whole set, so "[!a]" also accepts a byte that is not valid UTF-8, whose
// code lies above every range.
bool Glob::Class::Contains(uint32_t c) const {
  bool in = false;
  for (const Range& r : ranges) {
    if (c >= r.lo && c <= r.hi) {
      in = true;
      break;
    }
  }
  return in != negated;
}

// Recursive descent over the pattern (brace nesting is bounded), emitting instructions as it goes.
class Glob::Parser {
 public:
  Parser(Glob& g, std::string_view p) : g_(g), p_(p) {}

  core::Status Run() {
    if (auto st = Seq(false, 0); !st) return st;
    g_.prog_.push_back(Inst{Op::kMatch});
    return core::Ok();
  }
  bool sawBraces = false;

 private:
  // Sets next to the index just after the new instruction, which is the size before the push plus
  // one.
  void Emit(Op op, uint32_t arg = 0) { g_.prog_.push_back(Inst{op, arg, static_cast<uint32_t>(g_.prog_.size() + 1)}); }

  core::Result<uint32_t> ClassChar() {
    if (pos_ >= p_.size()) return core::Err("unterminated character class");
    if (p_[pos_] == '\\') {
      ++pos_;
      if (pos_ >= p_.size()) return core::Err("unterminated character class");
    }
    Char c = CharAt(p_, pos_);
    pos_ += c.width;
    return c.code;
  }

  core::Status ParseClass() {
    Class cls;
    if (pos_ < p_.size() && p_[pos_] == '!') {
      cls.negated = true;
      ++pos_;
    }
    for (;;) {
      if (pos_ >= p_.size()) return core::Err("unterminated character class");
      if (p_[pos_] == ']') {
        ++pos_;
        break;
      }
      auto lo = ClassChar();
      if (!lo) return std::unexpected(lo.error());
      uint32_t hi = *lo;
      // A "-" right before "]" is an ordinary member: "[a-]" holds "a" and "-". A leading "-" is
      // read by ClassChar as a plain character too.
      if (pos_ + 1 < p_.size() && p_[pos_] == '-' && p_[pos_ + 1] != ']') {
        ++pos_;
        auto h = ClassChar();
        if (!h) return std::unexpected(h.error());
        if (*h < *lo) return core::Err("invalid character range");
        hi = *h;
      }
      cls.ranges.push_back(Range{*lo, hi});
    }
    if (cls.ranges.empty()) return core::Err("empty character class");
    g_.classes_.push_back(std::move(cls));
    Emit(Op::kClass, static_cast<uint32_t>(g_.classes_.size() - 1));
    return core::Ok();
  }

  // Lays out a split, then each alternative followed by a jump to the common end. "{a,b}c" becomes
  // 0 split, 1 "a", 2 jump, 3 "b", 4 jump, 5 "c", 6 match, with starts 1 and 3 and both jumps
  // leading to 5. Positions are kept as indices because prog_ may reallocate as it grows.
  core::Status ParseBraces(int depth) {
    if (depth >= kMaxBraceDepth) return core::Err("braces nested too deeply");
    sawBraces = true;
    const size_t split = g_.prog_.size();
    g_.prog_.push_back(Inst{Op::kSplit, static_cast<uint32_t>(g_.alts_.size()), 0});
    std::vector<size_t> jumps;
    std::vector<uint32_t> starts;
    for (;;) {
      starts.push_back(static_cast<uint32_t>(g_.prog_.size()));
      if (auto st = Seq(true, depth + 1); !st) return st;
      jumps.push_back(g_.prog_.size());
      g_.prog_.push_back(Inst{Op::kJump});
      // Seq also returns success at the end of the pattern, so a missing "}" is noticed here.
      if (pos_ >= p_.size()) return core::Err("unterminated braces");
      const char c = p_[pos_++];
      if (c == '}') break;  // else ','
    }
    // The starts are stored once all alternatives are parsed. Nested braces have added theirs to
    // alts_ by then, so this group's entries stay contiguous and arg must be set anew.
    g_.prog_[split].arg = static_cast<uint32_t>(g_.alts_.size());
    g_.prog_[split].next = static_cast<uint32_t>(starts.size());
    g_.alts_.insert(g_.alts_.end(), starts.begin(), starts.end());
    for (size_t j : jumps) g_.prog_[j].next = static_cast<uint32_t>(g_.prog_.size());
    return core::Ok();
  }

  // Inside braces it returns at "," or "}" and leaves that character to ParseBraces; at the top
  // level both are literals.
  core::Status Seq(bool inBraces, int depth) {
    while (pos_ < p_.size()) {
      const char c = p_[pos_];
      if (inBraces && (c == ',' || c == '}')) return core::Ok();
      switch (c) {
        case '*':
          ++pos_;
          if (g_.prog_.empty() || g_.prog_.back().op != Op::kStar || lastStarAt_ != g_.prog_.size()) {
            Emit(Op::kStar);
            lastStarAt_ = g_.prog_.size();
          }
          break;
        case '?':
          ++pos_;
          Emit(Op::kAny);
          break;
        case '[':
          ++pos_;
          if (auto st = ParseClass(); !st) return st;
          break;
        case '{':
          ++pos_;
          if (auto st = ParseBraces(depth); !st) return st;
          break;
        case '\\': {
          ++pos_;
          if (pos_ >= p_.size()) return core::Err("trailing backslash");
          Char ch = CharAt(p_, pos_);
          pos_ += ch.width;
          Emit(Op::kLit, ch.code);
          break;
        }
        default: {
          Char ch = CharAt(p_, pos_);
          pos_ += ch.width;
          Emit(Op::kLit, ch.code);
          break;
        }
      }
    }
    return core::Ok();
  }

  Glob& g_;
  std::string_view p_;
  size_t pos_ = 0;
  size_t lastStarAt_ = 0;  // prog_ size right after the last star emitted (runs of stars collapse)
};

core::Result<Glob> Glob::Compile(std::string_view pattern) {
  Glob g;
  Parser parser(g, pattern);
  if (auto st = parser.Run(); !st) return std::unexpected(st.error());
  // Pieces hold literals as encoded text, which cannot represent the codes given to invalid bytes,
  // so such a pattern stays with the state engine, which compares codes.
  if (!core::ValidString(pattern)) return g;
  if (parser.sawBraces) {
    // With too many expansions expanded_ stays empty, which sends Match to the state engine.
    if (auto patterns = Expander(pattern).Run()) {
      for (const std::string& p : *patterns) {
        auto sub = Compile(p);
        if (!sub || !sub->pieceForm_) {  // cannot happen for a valid pattern; keep the state form
          // A partial list must not remain: Match would try just those patterns and miss the other
          // alternatives.
          g.expanded_.clear();
          return g;
        }
        g.expanded_.push_back(std::move(*sub));
      }
    }
    return g;
  }

  // Piece form: the instructions between stars.
  g.pieceForm_ = true;
  const uint32_t last = static_cast<uint32_t>(g.prog_.size() - 1);  // the kMatch
  uint32_t i = 0;
  while (i < last) {
    if (g.prog_[i].op == Op::kStar) {
      g.anyStar_ = true;
      if (i == 0) g.leadingStar_ = true;
      if (i + 1 == last) g.trailingStar_ = true;
      ++i;
      continue;
    }
    Piece p;
    p.begin = i;
    while (i < last && g.prog_[i].op != Op::kStar) ++i;
    p.end = i;
    // Stores the leading literals as bytes, so a search can use find and compare. "ab?c" gets lit
    // "ab", and the rest is checked one instruction at a time.
    uint32_t k = p.begin;
    for (; k < p.end && g.prog_[k].op == Op::kLit; ++k) core::AppendRune(p.lit, static_cast<char32_t>(g.prog_[k].arg));
    p.allLiteral = k == p.end;
    p.litEnd = k;
    g.pieces_.push_back(std::move(p));
  }
  return g;
}

bool Glob::Consumes(const Inst& in, uint32_t c) const {
  switch (in.op) {
    case Op::kLit:
      return c == in.arg;
    case Op::kAny:
      return true;
    case Op::kClass:
      return classes_[in.arg].Contains(c);
    default:
      return false;
  }
}

// Needs at <= s.size(), since the remaining length is an unsigned subtraction. The end has to be
// computed because a piece has a fixed number of characters, not bytes.
size_t Glob::PieceAt(const Piece& p, std::string_view s, size_t at) const {
  size_t pos = at;
  if (!p.lit.empty()) {
    if (s.size() - pos < p.lit.size() || s.compare(pos, p.lit.size(), p.lit) != 0) return std::string_view::npos;
    pos += p.lit.size();
  }
  for (uint32_t i = p.litEnd; i < p.end; ++i) {
    if (pos >= s.size()) return std::string_view::npos;
    Char c = CharAt(s, pos);
    if (!Consumes(prog_[i], c.code)) return std::string_view::npos;
    pos += c.width;
  }
  return pos;
}

bool Glob::MatchPieces(std::string_view s) const {
  constexpr size_t npos = std::string_view::npos;
  const size_t n = s.size();
  // Without a star there is at most one piece, and it must cover the whole text; the empty pattern
  // has none and matches the empty text.
  if (!anyStar_) return pieces_.empty() ? n == 0 : PieceAt(pieces_[0], s, 0) == n;
  size_t i = 0, pos = 0;
  if (!leadingStar_) {
    pos = PieceAt(pieces_[0], s, 0);
    if (pos == npos) return false;
    i = 1;
  }
  // Without a trailing star the last piece is held back, as it must end exactly at the end of the
  // text. The subtraction cannot wrap: something follows the last star, so a piece exists.
  const size_t middleEnd = trailingStar_ ? pieces_.size() : pieces_.size() - 1;
  // Each piece between stars goes to its leftmost place after the one before: that leaves the most text to the rest.
  for (; i < middleEnd; ++i) {
    const Piece& p = pieces_[i];
    size_t found = npos;
    if (!p.lit.empty()) {
      for (size_t q = s.find(p.lit, pos); q != npos; q = s.find(p.lit, q + 1)) {
        if ((found = PieceAt(p, s, q)) != npos) break;
      }
    } else {
      // Steps by whole characters so that "?" cannot start inside one. The end test comes before
      // the step, which keeps CharAt within the text.
      for (size_t q = pos;; q += CharAt(s, q).width) {
        if ((found = PieceAt(p, s, q)) != npos || q >= n) break;
      }
    }
    if (found == npos) return false;
    pos = found;
  }
  if (trailingStar_) return true;
  const Piece& p = pieces_.back();
  // The length test stops the tail from overlapping text already used: "ab*ba" on "aba" has pos 2
  // and one byte left, so it fails.
  if (p.allLiteral) return n - pos >= p.lit.size() && s.compare(n - p.lit.size(), p.lit.size(), p.lit) == 0;
  for (size_t q = pos;; q += CharAt(s, q).width) {
    if (PieceAt(p, s, q) == n) return true;
    if (q >= n) return false;
  }
}

bool Glob::MatchStates(std::string_view s) const {
  // The scratch space is shared by all globs matched on a thread. Marks left by another pattern do
  // no harm, because each new list gets a new generation number.
  thread_local std::vector<uint32_t> cur, nxt, mark, stack;
  thread_local uint32_t gen = 0;
  if (mark.size() < prog_.size()) mark.assign(prog_.size(), 0);
  // Adds an instruction and whatever is reachable from it without reading a character. The marks
  // admit each instruction once per list, so a list is no longer than the program.
  auto add = [&](std::vector<uint32_t>& list, uint32_t pc) {
    stack.clear();
    stack.push_back(pc);
    while (!stack.empty()) {
      const uint32_t at = stack.back();
      stack.pop_back();
      if (mark[at] == gen) continue;
      mark[at] = gen;
      const Inst& in = prog_[at];
      switch (in.op) {
        case Op::kJump:
          stack.push_back(in.next);
          break;
        case Op::kSplit:
          for (uint32_t k = 0; k < in.next; ++k) stack.push_back(alts_[in.arg + k]);
          break;
        case Op::kStar:
          // The star stays listed to take more characters, and its successor is added as well
          // because the run may be empty.
          list.push_back(at);
          stack.push_back(in.next);
          break;
        default:
          list.push_back(at);
          break;
      }
    }
  };
  auto newGen = [&] {
    if (++gen == 0) {  // wrapped: clear the marks once
      std::fill(mark.begin(), mark.end(), 0);
      // Zero is the value of a cleared mark, so it cannot serve as a generation.
      gen = 1;
    }
  };
  cur.clear();
  newGen();
  add(cur, 0);
  for (size_t pos = 0; pos < s.size() && !cur.empty();) {
    Char c = CharAt(s, pos);
    pos += c.width;
    nxt.clear();
    newGen();
    for (uint32_t pc : cur) {
      const Inst& in = prog_[pc];
      if (in.op == Op::kStar) {
        add(nxt, pc);
      } else if (in.op != Op::kMatch && Consumes(in, c.code)) {
        add(nxt, in.next);
      }
    }
    std::swap(cur, nxt);
  }
  // A match state counts only if it is present after the last character; one reached earlier
  // consumes nothing and drops out of the next list.
  for (uint32_t pc : cur) {
    if (prog_[pc].op == Op::kMatch) return true;
  }
  return false;
}

bool Glob::Match(std::string_view s) const {
  if (pieceForm_) return MatchPieces(s);
  if (expanded_.empty()) return MatchStates(s);
  for (const Glob& g : expanded_) {
    // Calls MatchPieces directly, as Compile admits only sub-patterns in piece form to expanded_.
    if (g.MatchPieces(s)) return true;
  }
  return false;
}

}  // namespace vorsel::gosh
