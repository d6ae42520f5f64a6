// Glob patterns matched against whole texts, in time linear in the text for a given pattern.
//
// Syntax: "*" any run of characters ("/" and "." included: there are no separators), "?" one character, "[abc]",
// "[a-z]" and "[!a-z]" one character of (or not of) a set, "{a,b*,c}" one of the alternatives (which may hold any
// syntax, braces included), "\x" the character x itself. Everything else stands for itself, "]", "}" and "," outside
// their constructs included. Characters are UTF-8 code points; a byte that is not part of valid UTF-8 is a character
// of its own.
//
// Matching never backtracks exponentially: a pattern without braces is a list of fixed-length pieces between stars,
// placed leftmost one after another (each piece at most once per text position); a pattern whose braces expand to a
// few brace-free patterns ("*.asp{,x}": "*.asp", "*.aspx") tries each of them; any other pattern runs as a state set
// over its positions. All cost O(text length x pattern length) at worst.
//
// Thread safety: immutable after Compile; Match may run on many threads at once (its scratch space is per thread).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace vorsel::gosh {

class Glob {
 public:
  // Fails with "trailing backslash", "unterminated character class", "empty character class",
  // "invalid character range", "unterminated braces" or "braces nested too deeply".
  static core::Result<Glob> Compile(std::string_view pattern);
  bool Match(std::string_view s) const;

 private:
  enum class Op : uint8_t { kLit, kAny, kClass, kStar, kSplit, kJump, kMatch };
  struct Inst {
    Op op;
    uint32_t arg = 0;   // kLit: character; kClass: class index; kSplit: first index into alts_
    uint32_t next = 0;  // following instruction; kSplit: number of alternatives
  };
  struct Range {
    uint32_t lo, hi;
  };
  struct Class {
    bool negated = false;
    std::vector<Range> ranges;
    bool Contains(uint32_t c) const;
  };
  // A fixed-length piece between stars: instructions [begin, end) of prog_, all kLit/kAny/kClass; `lit` holds the
  // bytes of the leading run of literal characters [begin, litEnd).
  struct Piece {
    uint32_t begin = 0, end = 0, litEnd = 0;
    std::string lit;
    bool allLiteral = false;
  };
  class Parser;

  bool MatchPieces(std::string_view s) const;
  bool MatchStates(std::string_view s) const;
  // End of piece p placed at byte position at, or npos.
  size_t PieceAt(const Piece& p, std::string_view s, size_t at) const;
  bool Consumes(const Inst& in, uint32_t c) const;

  std::vector<Inst> prog_;  // entry at 0
  std::vector<uint32_t> alts_;
  std::vector<Class> classes_;
  // The piece form (no braces, valid UTF-8 pattern).
  bool pieceForm_ = false;
  // Or the brace-free patterns the braces expand to.
  std::vector<Glob> expanded_;
  bool leadingStar_ = false, trailingStar_ = false, anyStar_ = false;
  std::vector<Piece> pieces_;
};

}  // namespace vorsel::gosh
