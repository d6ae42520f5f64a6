// Aho-Corasick: one pass over the input finds every dictionary word in it.
//
// Compile builds the automaton once; Match / MatchString answer whether any word occurs anywhere in the input, and
// FindAll / FindAllString list every word that occurs, each at most once per call, as views of the input, in order of
// their end position (at one position the longest word first). Matching is byte-wise and case-sensitive. The empty
// word never matches, not even the empty input.
//
// Layout: states are numbered breadth-first (a node's children are consecutive, in ascending byte order) and refer to
// each other by 32-bit index. Bytes are mapped to classes (one class per byte that occurs in the dictionary, one
// shared class for all others). The root and the shallow states, as many as a memory budget allows, hold a dense row
// over the classes with the goto function already resolved through the fail links, so each input byte costs one
// lookup there; deeper states keep only their sorted edges and their fail link. The fail and output ("suffix") links
// are those of the textbook breadth-first construction: a state's fail is the state of the longest proper suffix of
// its path that is a path in the trie, its suffix the state of the longest proper suffix that is a word.
//
// A dictionary whose words all hold one byte (the path words "/..", "\\..\\" all hold '.') is tested for that byte
// first: input without it matches nothing, and a scan needs to start no earlier than the byte's first position minus
// its deepest first offset in a word.
//
// Thread safety: immutable after Compile; every operation may run on many threads at once (FindAll keeps its
// per-call bookkeeping on the caller's side).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ac/find_byte.h"

namespace vorsel::ac {

class Matcher {
 public:
  // An automaton over no words (matches nothing).
  Matcher();

  // Builds the automaton over the dictionary, in order. Repeated words count once; empty words never match.
  static Matcher Compile(std::span<const std::string_view> dictionary);
  static Matcher CompileString(std::span<const std::string> dictionary);
  // As Compile, with at most maxDenseStates dense rows (at least the root's; 0 leaves the choice to the memory
  // budget). Tests use it to drive the sparse states.
  static Matcher CompileWithDenseLimit(std::span<const std::string_view> dictionary, size_t maxDenseStates);

  bool Match(std::span<const uint8_t> input) const {
    return MatchBytes(reinterpret_cast<const unsigned char*>(input.data()), input.size());
  }
  bool MatchString(std::string_view input) const {
    return MatchBytes(reinterpret_cast<const unsigned char*>(input.data()), input.size());
  }
  std::vector<std::span<const uint8_t>> FindAll(std::span<const uint8_t> input) const;
  std::vector<std::string_view> FindAllString(std::string_view input) const;

  // --- inspection (tests, diagnostics) ---
  // States are identified by their breadth-first number; 0 is the root.
  size_t StateCount() const { return depth_.size(); }
  // The state reached from the root along `path`, or nothing.
  std::optional<uint32_t> Find(std::string_view path) const;
  uint32_t Fail(uint32_t state) const { return StateOf(failRef_[state]); }
  uint32_t Suffix(uint32_t state) const { return suffix_[state]; }
  bool Output(uint32_t state) const { return (depth_[state] & kOutputBit) != 0; }
  uint32_t Depth(uint32_t state) const { return depth_[state] & ~kOutputBit; }
  // States that hold a dense row.
  size_t DenseStates() const { return nd_; }
  // Bytes held by the automaton's tables.
  size_t MemoryBytes() const;
  // The byte every word holds that input is tested for before a scan, or -1 when there is none.
  int Needle() const { return needle_; }

 private:
  static constexpr uint32_t kHit = 0x80000000u;        // in a transition: a word ends at the target
  static constexpr uint32_t kOutputBit = 0x80000000u;  // in depth_: a word ends at this state

  bool MatchBytes(const unsigned char* p, size_t n) const {
    if (needle_ >= 0) {
      // A word holds the needle no deeper than needleBack_: none starts before the first one minus that.
      const size_t at = FindByte(p, n, static_cast<unsigned char>(needle_));
      if (at == n) return false;
      const size_t from = at > needleBack_ ? at - needleBack_ : 0;
      p += from;
      n -= from;
    }
    return Scan(p, n);
  }
  // Scans [p, p + n) from the root.
  bool Scan(const unsigned char* p, size_t n) const;
  // Scans [p, end) from the state referred to by r.
  bool MatchFrom(const unsigned char* p, const unsigned char* end, uint32_t r) const;
  // Breadth-first number of an encoded state reference (hit bit cleared).
  uint32_t StateOf(uint32_t ref) const { return ref < denseLimit_ ? ref / classes_ : ref - sparseBase_; }
  // The transition from the state referred to by r on class c (through fail links from a sparse state).
  uint32_t SparseStep(uint32_t r, uint32_t c) const;
  // The child of state b for class c (breadth-first number), or nothing.
  std::optional<uint32_t> Child(uint32_t b, uint16_t c) const;

  // A state reference is the offset of its row in dense_ for a dense state (b * classes_), or sparseBase_ + b for a
  // sparse one (always at least denseLimit_). Transitions carry kHit when a word ends at their target.
  uint16_t cls_[256] = {};
  uint32_t classes_ = 1;
  uint32_t nd_ = 1;          // dense states: breadth-first numbers [0, nd_)
  uint32_t denseLimit_ = 1;  // nd_ * classes_
  uint32_t sparseBase_ = 0;  // denseLimit_ - nd_
  size_t maxLen_ = 0;        // longest word
  bool splitScan_ = false;   // every state of depth 2 or less is dense: long inputs are scanned in two halves
  int needle_ = -1;          // a byte of every word, or -1
  size_t needleBack_ = 0;    // the deepest first position of needle_ in a word
  std::vector<uint32_t> dense_;
  // Per state, by breadth-first number.
  std::vector<uint32_t> childBegin_;  // children of b are [childBegin_[b], childBegin_[b + 1])
  std::vector<uint16_t> inClass_;     // class of the edge into b
  std::vector<uint32_t> ref_;         // encoded reference of b, with kHit when a word ends at b or at a suffix
  std::vector<uint32_t> failRef_;     // encoded reference of b's fail state
  std::vector<uint32_t> suffix_;
  std::vector<uint32_t> depth_;  // path length, kOutputBit when a word ends here
};

}  // namespace vorsel::ac
