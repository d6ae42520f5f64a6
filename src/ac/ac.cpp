#include "ac/ac.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace vorsel::ac {

namespace {

constexpr uint32_t kNone = 0xFFFFFFFFu;

// Dense rows may take this many bytes per dictionary byte, plus a fixed allowance, so a small dictionary becomes a
// full table and a large one keeps its shallow (hot) states dense.
constexpr size_t kDenseBytesPerWordByte = 16;
constexpr size_t kDenseBytesFixed = 16 * 1024;
// Encoded references must stay below the hit bit.
constexpr uint64_t kMaxRefs = 0x7FFFFFFFu;

}  // namespace

Matcher::Matcher() : dense_(1, 0), childBegin_{1, 1}, inClass_(1, 0), ref_(1, 0), failRef_(1, 0), fail_(1, 0),
                     suffix_(1, 0), depth_(1, 0) {}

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

Matcher Matcher::Compile(std::span<const std::string_view> dictionary) {
  return CompileWithDenseLimit(dictionary, 0);
}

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

  // The trie in creation order.
  const size_t cap = total + 1;
  std::vector<uint32_t> first(cap, kNone), next(cap, kNone), last(cap, kNone);
  std::vector<uint8_t> byteOf(cap, 0);
  std::vector<bool> out(cap, false);
  uint32_t n = 1;
  for (std::string_view w : words) {
    uint32_t u = 0;
    for (unsigned char ch : w) {
      uint32_t l = last[u];
      if (l != kNone && byteOf[l] == ch) {
        u = l;
        continue;
      }
      uint32_t k = n++;
      byteOf[k] = ch;
      if (l == kNone) {
        first[u] = k;
      } else {
        next[l] = k;
      }
      last[u] = k;
      u = k;
    }
    out[u] = true;
  }

  // Breadth-first numbering: children of one state become consecutive numbers.
  std::vector<uint32_t> order;
  order.reserve(n);
  order.push_back(0);
  m.childBegin_.assign(n + 1, 0);
  m.inClass_.assign(n, 0);
  m.depth_.assign(n, 0);
  for (uint32_t b = 0; b < order.size(); ++b) {
    const uint32_t u = order[b];
    m.childBegin_[b] = static_cast<uint32_t>(order.size());
    const uint32_t d = (m.depth_[b] & ~kOutputBit) + 1;
    for (uint32_t k = first[u]; k != kNone; k = next[k]) {
      const uint32_t kb = static_cast<uint32_t>(order.size());
      order.push_back(k);
      m.inClass_[kb] = m.cls_[byteOf[k]];
      m.depth_[kb] = d | (out[k] ? kOutputBit : 0);
    }
  }
  m.childBegin_[n] = n;
  // Free the creation-order trie before the tables are built.
  std::vector<uint32_t>().swap(first);
  std::vector<uint32_t>().swap(next);
  std::vector<uint32_t>().swap(last);

  // Dense rows: every state of depth 0 and 1, then breadth-first as far as the budget goes.
  const size_t rowBytes = size_t{classes} * sizeof(uint32_t);
  const size_t budgetRows = (kDenseBytesPerWordByte * total + kDenseBytesFixed) / rowBytes;
  size_t nd = std::min<size_t>(n, std::max<size_t>(m.childBegin_[1], budgetRows));
  if (maxDenseStates != 0) nd = std::max<size_t>(1, std::min(nd, maxDenseStates));
  nd = std::min<size_t>(nd, (kMaxRefs - n) / classes);
  if (nd < 1) throw std::length_error("aho-corasick dictionary too large");
  m.nd_ = static_cast<uint32_t>(nd);
  m.denseLimit_ = m.nd_ * classes;
  m.sparseBase_ = m.denseLimit_ - m.nd_;
  m.dense_.assign(nd * classes, 0);
  m.ref_.assign(n, 0);
  m.failRef_.assign(n, 0);
  m.fail_.assign(n, 0);
  m.suffix_.assign(n, 0);

  auto plainRef = [&](uint32_t b) { return b < m.nd_ ? b * classes : m.sparseBase_ + b; };
  // The goto function through fail links, for states already finished.
  auto delta = [&](uint32_t x, uint16_t c) -> uint32_t {
    for (;;) {
      if (x < m.nd_) return m.StateOf(m.dense_[size_t{x} * classes + c] & ~kHit);
      if (auto k = m.Child(x, c)) return *k;
      x = m.fail_[x];
    }
  };

  for (uint32_t b = 0; b < n; ++b) {
    const uint32_t cb = m.childBegin_[b], ce = m.childBegin_[b + 1];
    for (uint32_t k = cb; k < ce; ++k) {
      const uint32_t f = b == 0 ? 0 : delta(m.fail_[b], m.inClass_[k]);
      m.fail_[k] = f;
      m.suffix_[k] = (f != 0 && (m.depth_[f] & kOutputBit)) ? f : m.suffix_[f];
      const bool hit = (m.depth_[k] & kOutputBit) || m.suffix_[k] != 0;
      m.ref_[k] = plainRef(k) | (hit ? kHit : 0);
      m.failRef_[k] = m.ref_[f] & ~kHit;
    }
    if (b < m.nd_) {
      uint32_t* row = m.dense_.data() + size_t{b} * classes;
      if (b != 0) std::memcpy(row, m.dense_.data() + size_t{m.fail_[b]} * classes, rowBytes);
      for (uint32_t k = cb; k < ce; ++k) row[m.inClass_[k]] = m.ref_[k];
    }
  }
  return m;
}

bool Matcher::MatchBytes(const unsigned char* p, size_t n) const {
  const uint32_t* dense = dense_.data();
  const uint32_t* childBegin = childBegin_.data();
  const uint16_t* inClass = inClass_.data();
  const uint32_t* ref = ref_.data();
  const uint32_t* failRef = failRef_.data();
  const uint32_t denseLimit = denseLimit_;
  const uint32_t sparseBase = sparseBase_;
  uint32_t r = 0;
  for (size_t i = 0; i < n; ++i) {
    const uint32_t c = cls_[p[i]];
    uint32_t t;
    for (;;) {
      if (r < denseLimit) {
        t = dense[r + c];
        break;
      }
      if (c == 0) {  // a byte of no word: back to the root
        t = 0;
        break;
      }
      const uint32_t b = r - sparseBase;
      uint32_t k = childBegin[b];
      const uint32_t e = childBegin[b + 1];
      while (k < e && inClass[k] < c) ++k;
      if (k < e && inClass[k] == c) {
        t = ref[k];
        break;
      }
      r = failRef[b];
    }
    if (t & kHit) return true;
    r = t;
  }
  return false;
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
                                               uint32_t t = 0;
                                               const uint16_t c = cls_[ch];
                                               for (;;) {
                                                 if (r < denseLimit_) {
                                                   t = dense_[r + c];
                                                   break;
                                                 }
                                                 if (c == 0) break;
                                                 const uint32_t b = r - sparseBase_;
                                                 if (auto k = Child(b, c)) {
                                                   t = ref_[*k];
                                                   break;
                                                 }
                                                 r = failRef_[b];
                                               }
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
         failRef_.capacity() * sizeof(uint32_t) + fail_.capacity() * sizeof(uint32_t) +
         suffix_.capacity() * sizeof(uint32_t) + depth_.capacity() * sizeof(uint32_t);
}

}  // namespace vorsel::ac
