#include "ac/ac.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace vorsel::ac {

namespace {

// Dense rows may take this many bytes per dictionary byte, plus a fixed allowance, so a small dictionary becomes a
// full table and a large one keeps its shallow (hot) states dense.
constexpr size_t kDenseBytesPerWordByte = 16;
constexpr size_t kDenseBytesFixed = 16 * 1024;
// Encoded references must stay below the hit bit.
constexpr uint64_t kMaxRefs = 0x7FFFFFFFu;

// How often a byte turns up in request texts, roughly: 2 for small letters and the space, 1 for capitals and
// digits, 0 for the rest. The needle is the rarest byte of every word.
int Commonness(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || c == ' ') return 2;
  if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return 1;
  return 0;
}

}  // namespace

Matcher::Matcher()
    : dense_(1, 0), childBegin_{1, 1}, inClass_(1, 0), ref_(1, 0), failRef_(1, 0), suffix_(1, 0), depth_(1, 0) {}

Matcher Matcher::CompileString(std::span<const std::string> dictionary) {
  std::vector<std::string_view> views(dictionary.begin(), dictionary.end());
  return Compile(views);
}

std::optional<uint32_t> Matcher::Child(uint32_t b, uint16_t c) const {
  const uint16_t* first = inClass_.data() + childBegin_[b];
  const uint16_t* last = inClass_.data() + childBegin_[b + 1];
  const uint16_t* it = std::lower_bound(first, last, c);
  if (it == last || *it != c) return std::nullopt;
  return static_cast<uint32_t>(it - inClass_.data());
}

Matcher Matcher::Compile(std::span<const std::string_view> dictionary) { return CompileWithDenseLimit(dictionary, 0); }

Matcher Matcher::CompileWithDenseLimit(std::span<const std::string_view> dictionary, size_t maxDenseStates) {
  std::vector<std::string_view> words;
  words.reserve(dictionary.size());
  for (std::string_view w : dictionary) {
    if (!w.empty()) words.push_back(w);
  }
  // Sorted, the words create every node's children in ascending byte order, and the only child a word can share
  // with the words before it is the one created last.
  std::sort(words.begin(), words.end());
  words.erase(std::unique(words.begin(), words.end()), words.end());

  Matcher m;
  if (words.empty()) return m;

  size_t total = 0;
  bool used[256] = {};
  for (std::string_view w : words) {
    total += w.size();
    for (unsigned char ch : w) used[ch] = true;
  }
  if (total + 1 >= kMaxRefs) throw std::length_error("aho-corasick dictionary too large");
  uint32_t classes = 1;
  for (int b = 0; b < 256; ++b) {
    if (used[b]) m.cls_[b] = static_cast<uint16_t>(classes++);
  }
  m.classes_ = classes;

  // The needle: of the bytes every word holds, the rarest, then the one nearest the words' fronts.
  size_t bestBack = SIZE_MAX;
  for (int b = 0; b < 256; ++b) {
    if (!used[b]) continue;
    size_t back = 0;
    for (std::string_view w : words) {
      const size_t at = w.find(static_cast<char>(b));
      if (at == std::string_view::npos) {
        back = SIZE_MAX;
        break;
      }
      back = std::max(back, at);
    }
    if (back == SIZE_MAX) continue;
    const unsigned char c = static_cast<unsigned char>(b);
    if (m.needle_ < 0 || Commonness(c) < Commonness(static_cast<unsigned char>(m.needle_)) ||
        (Commonness(c) == Commonness(static_cast<unsigned char>(m.needle_)) && back < bestBack)) {
      m.needle_ = b;
      bestBack = back;
    }
  }
  if (m.needle_ >= 0) m.needleBack_ = bestBack;

  // Breadth-first numbering straight from the sorted words: word i brings the states of its prefixes longer than
  // its common prefix with word i - 1, and the states of one depth, in the words' order, are in breadth-first order
  // (children of one state consecutive, in ascending byte order).
  const size_t nw = words.size();
  std::vector<uint32_t> lcp(nw, 0);
  size_t maxLen = 0;
  size_t n = 1;
  for (size_t i = 0; i < nw; ++i) {
    if (i > 0) {
      const std::string_view a = words[i - 1], b = words[i];
      const size_t lim = std::min(a.size(), b.size());
      size_t k = 0;
      while (k < lim && a[k] == b[k]) ++k;
      lcp[i] = static_cast<uint32_t>(k);
    }
    maxLen = std::max(maxLen, words[i].size());
    n += words[i].size() - lcp[i];
  }
  m.maxLen_ = maxLen;
  m.childBegin_.assign(n + 1, 0);  // first the number of children of each state
  m.inClass_.assign(n, 0);
  m.depth_.assign(n, 0);
  {
    std::vector<uint32_t> state(nw, 0);  // the state of each word's prefix at the depth before
    std::vector<uint32_t> active(nw);    // the words at least as long as the depth, in order
    for (size_t i = 0; i < nw; ++i) active[i] = static_cast<uint32_t>(i);
    uint32_t next = 1;
    for (size_t d = 1; d <= maxLen; ++d) {
      size_t kept = 0;
      uint32_t last = 0;
      for (uint32_t i : active) {
        const std::string_view w = words[i];
        if (w.size() < d) continue;
        active[kept++] = i;
        if (lcp[i] < d) {
          const uint32_t b = next++;
          ++m.childBegin_[state[i]];
          m.inClass_[b] = m.cls_[static_cast<unsigned char>(w[d - 1])];
          m.depth_[b] = static_cast<uint32_t>(d) | (w.size() == d ? kOutputBit : 0);
          state[i] = b;
        } else {
          state[i] = last;
        }
        last = state[i];
      }
      active.resize(kept);
    }
  }
  for (uint32_t b = 0, start = 1; b <= n; ++b) {
    const uint32_t count = m.childBegin_[b];
    m.childBegin_[b] = start;
    start += count;
  }

  // Dense rows: every state when the budget allows (a full table); else the states of depth 2 or less, where a scan
  // spends nearly all its time, as far as the budget goes, and at least those of depth 0 and 1.
  const size_t rowBytes = size_t{classes} * sizeof(uint32_t);
  const size_t budgetRows = (kDenseBytesPerWordByte * total + kDenseBytesFixed) / rowBytes;
  const size_t depth1 = m.childBegin_[1], depth2 = m.childBegin_[depth1];
  size_t nd = n <= budgetRows ? n : std::max(depth1, std::min(depth2, budgetRows));
  if (maxDenseStates != 0) nd = std::max<size_t>(1, std::min(nd, maxDenseStates));
  nd = std::min<size_t>(nd, (kMaxRefs - n) / classes);
  if (nd < 1) throw std::length_error("aho-corasick dictionary too large");
  m.nd_ = static_cast<uint32_t>(nd);
  m.denseLimit_ = m.nd_ * classes;
  // The two-stream scan pays off only while both streams stay in dense states nearly all the time.
  m.splitScan_ = nd >= depth2;
  m.sparseBase_ = m.denseLimit_ - m.nd_;
  m.dense_.assign(nd * classes, 0);
  m.ref_.assign(n, 0);
  m.failRef_.assign(n, 0);
  m.suffix_.assign(n, 0);

  auto plainRef = [&](uint32_t b) { return b < m.nd_ ? b * classes : m.sparseBase_ + b; };
  // The goto function through fail links, for states already finished.
  auto delta = [&](uint32_t x, uint16_t c) -> uint32_t {
    for (;;) {
      if (x < m.nd_) return m.StateOf(m.dense_[size_t{x} * classes + c] & ~kHit);
      if (auto k = m.Child(x, c)) return *k;
      x = m.StateOf(m.failRef_[x]);
    }
  };

  for (uint32_t b = 0; b < n; ++b) {
    const uint32_t cb = m.childBegin_[b], ce = m.childBegin_[b + 1];
    for (uint32_t k = cb; k < ce; ++k) {
      const uint32_t f = b == 0 ? 0 : delta(m.StateOf(m.failRef_[b]), m.inClass_[k]);
      m.suffix_[k] = (f != 0 && (m.depth_[f] & kOutputBit)) ? f : m.suffix_[f];
      const bool hit = (m.depth_[k] & kOutputBit) || m.suffix_[k] != 0;
      m.ref_[k] = plainRef(k) | (hit ? kHit : 0);
      m.failRef_[k] = m.ref_[f] & ~kHit;
    }
    if (b < m.nd_) {
      uint32_t* row = m.dense_.data() + size_t{b} * classes;
      if (b != 0) std::memcpy(row, m.dense_.data() + m.failRef_[b], rowBytes);  // a dense state's fail is dense
      for (uint32_t k = cb; k < ce; ++k) row[m.inClass_[k]] = m.ref_[k];
    }
  }
  return m;
}

uint32_t Matcher::SparseStep(uint32_t r, uint32_t c) const {
  for (;;) {
    if (r < denseLimit_) return dense_[r + c];
    if (c == 0) return 0;  // a byte of no word: back to the root
    const uint32_t b = r - sparseBase_;
    uint32_t k = childBegin_[b];
    const uint32_t e = childBegin_[b + 1];
    while (k < e && inClass_[k] < c) ++k;
    if (k < e && inClass_[k] == c) return ref_[k];
    r = failRef_[b];
  }
}

bool Matcher::MatchFrom(const unsigned char* p, const unsigned char* end, uint32_t r) const {
  const uint32_t* dense = dense_.data();
  const uint32_t denseLimit = denseLimit_;
  while (p < end) {
    if (r < denseLimit) {
      // Dense states: one lookup and one comparison per byte. A reference at or above denseLimit is a sparse state
      // or carries the hit bit.
      uint32_t t = dense[r + cls_[*p++]];
      while (t < denseLimit && p < end) {
        r = t;
        t = dense[r + cls_[*p++]];
      }
      if (t & kHit) return true;
      r = t;
    } else {
      const uint32_t t = SparseStep(r, cls_[*p++]);
      if (t & kHit) return true;
      r = t;
    }
  }
  return false;
}

bool Matcher::Scan(const unsigned char* p, size_t n) const {
  // A long input is scanned as two halves side by side, so the two chains of dependent lookups overlap in the
  // processor. The first half runs on for maxLen_ - 1 bytes: a word that starts in it also ends in it.
  constexpr size_t kSplitAt = 1024;
  if (!splitScan_ || n < kSplitAt || n < 4 * maxLen_) return MatchFrom(p, p + n, 0);
  const uint32_t* dense = dense_.data();
  const uint32_t denseLimit = denseLimit_;
  const unsigned char* a = p;
  const unsigned char* aEnd = p + n / 2 + maxLen_ - 1;
  const unsigned char* b = p + n / 2;
  const unsigned char* bEnd = p + n;
  uint32_t ra = 0, rb = 0;
  while (a < aEnd && b < bEnd) {
    const uint32_t ta = dense[ra + cls_[*a]];
    const uint32_t tb = dense[rb + cls_[*b]];
    ++a;
    ++b;
    if (std::max(ta, tb) < denseLimit) {
      ra = ta;
      rb = tb;
      continue;
    }
    if ((ta | tb) & kHit) return true;
    ra = ta;
    rb = tb;
    // A stream in a sparse state walks on alone until it is back in a dense one.
    while (ra >= denseLimit && a < aEnd) {
      const uint32_t t = SparseStep(ra, cls_[*a++]);
      if (t & kHit) return true;
      ra = t;
    }
    while (rb >= denseLimit && b < bEnd) {
      const uint32_t t = SparseStep(rb, cls_[*b++]);
      if (t & kHit) return true;
      rb = t;
    }
    if (ra >= denseLimit || rb >= denseLimit) break;  // a stream ended in a sparse state
  }
  return MatchFrom(a, aEnd, ra) || MatchFrom(b, bEnd, rb);
}

namespace {

template <typename View, typename Byte>
std::vector<View> FindAllIn(const Matcher& m, const Byte* p, size_t n, auto&& step) {
  std::vector<View> hits;
  std::vector<uint64_t> reported;  // one bit per state, allocated on the first hit
  uint32_t r = 0;
  for (size_t i = 0; i < n; ++i) {
    uint32_t state;
    if (!step(r, static_cast<unsigned char>(p[i]), state)) continue;
    if (reported.empty()) reported.assign((m.StateCount() + 63) / 64, 0);
    auto report = [&](uint32_t s) {
      uint32_t len = m.Depth(s);
      hits.emplace_back(p + i + 1 - len, len);
      reported[s / 64] |= uint64_t{1} << (s % 64);
    };
    auto seen = [&](uint32_t s) { return (reported[s / 64] >> (s % 64)) & 1; };
    if (m.Output(state) && !seen(state)) report(state);
    for (uint32_t s = m.Suffix(state); s != 0 && !seen(s); s = m.Suffix(s)) report(s);
  }
  return hits;
}

}  // namespace

std::vector<std::span<const uint8_t>> Matcher::FindAll(std::span<const uint8_t> input) const {
  return FindAllIn<std::span<const uint8_t>>(*this, input.data(), input.size(),
                                             [this](uint32_t& r, unsigned char ch, uint32_t& state) {
                                               const uint32_t t = SparseStep(r, cls_[ch]);
                                               r = t & ~kHit;
                                               if (!(t & kHit)) return false;
                                               state = StateOf(r);
                                               return true;
                                             });
}

std::vector<std::string_view> Matcher::FindAllString(std::string_view input) const {
  auto bytes = FindAll(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(input.data()), input.size()));
  std::vector<std::string_view> out;
  out.reserve(bytes.size());
  for (auto b : bytes) out.emplace_back(reinterpret_cast<const char*>(b.data()), b.size());
  return out;
}

std::optional<uint32_t> Matcher::Find(std::string_view path) const {
  uint32_t b = 0;
  for (unsigned char ch : path) {
    const uint16_t c = cls_[ch];
    if (c == 0) return std::nullopt;
    auto k = Child(b, c);
    if (!k) return std::nullopt;
    b = *k;
  }
  return b;
}

size_t Matcher::MemoryBytes() const {
  return sizeof(*this) + dense_.capacity() * sizeof(uint32_t) + childBegin_.capacity() * sizeof(uint32_t) +
         inClass_.capacity() * sizeof(uint16_t) + ref_.capacity() * sizeof(uint32_t) +
         failRef_.capacity() * sizeof(uint32_t) + suffix_.capacity() * sizeof(uint32_t) +
         depth_.capacity() * sizeof(uint32_t);
}

}  // namespace vorsel::ac
