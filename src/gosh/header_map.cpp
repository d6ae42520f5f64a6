#include "gosh/header_map.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "core/utf8.h"

namespace vorsel::gosh {

namespace {

constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHigh = 0x8080808080808080ull;

// For a word of ASCII bytes: 0x20 in each byte that is an upper-case letter, 0 elsewhere. (Each byte plus
// 0x80 - 'A' has its high bit set from 'A' on, plus 0x80 - 'Z' - 1 from past 'Z' on; no byte carries into the next.)
inline uint64_t UpperBits(uint64_t w) {
  uint64_t fromA = w + kOnes * (0x80 - 'A');
  uint64_t pastZ = w + kOnes * (0x80 - 'Z' - 1);
  return ((fromA & ~pastZ) & kHigh) >> 2;
}

// Calls f(word, at) for the words that cover s: 8 bytes at a time, the last word overlapping the one before; a text
// of fewer than 8 bytes is one word of its bytes and zeros.
template <typename F>
inline void EachWord(std::string_view s, F f) {
  const char* p = s.data();
  const size_t n = s.size();
  if (n < 8) {
    uint64_t w = 0;
    for (size_t i = 0; i < n; ++i) w |= uint64_t{static_cast<unsigned char>(p[i])} << (8 * i);
    f(w, size_t{0});
    return;
  }
  uint64_t w;
  for (size_t i = 0; i + 8 < n; i += 8) {
    std::memcpy(&w, p + i, 8);
    f(w, i);
  }
  std::memcpy(&w, p + n - 8, 8);
  f(w, n - 8);
}

}  // namespace

int HeaderMap::LowerKind(std::string_view s) {
  uint64_t high = 0, upper = 0;
  EachWord(s, [&](uint64_t w, size_t) {
    high |= w & kHigh;
    upper |= UpperBits(w);
  });
  if (high != 0) return 2;
  return upper != 0 ? 1 : 0;
}

size_t HeaderMap::LoweredSize(std::string_view s) { return core::ToLower(s).size(); }

size_t HeaderMap::WriteLower(char* out, std::string_view s, int kind) {
  if (kind == 2) {
    std::string lowered = core::ToLower(s);
    std::memcpy(out, lowered.data(), lowered.size());
    return lowered.size();
  }
  // ASCII (kind 1): each word with bit 5 set in its upper-case letters.
  const size_t n = s.size();
  EachWord(s, [&](uint64_t w, size_t at) {
    w |= UpperBits(w);
    if (n >= 8) {
      std::memcpy(out + at, &w, 8);
    } else {
      for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>(w >> (8 * i));
    }
  });
  return n;
}

void HeaderMap::Clear() {
  entries_.clear();
  source_.reset();
  lowered_.reset();
  kept_.clear();
}

std::string HeaderMap::NormalizeKey(std::string_view key) { return core::ToLower(key); }

bool HeaderMap::LowerASCII(std::string_view key, char* out) {
  const size_t n = key.size();
  if (n >= 4 && n < 8) {
    // Two four-byte words that overlap (most header names rules look up are this short or a word or two long).
    uint32_t head, tail;
    std::memcpy(&head, key.data(), 4);
    std::memcpy(&tail, key.data() + n - 4, 4);
    if (((head | tail) & static_cast<uint32_t>(kHigh)) != 0) return false;
    head |= static_cast<uint32_t>(UpperBits(head));
    tail |= static_cast<uint32_t>(UpperBits(tail));
    std::memcpy(out + n - 4, &tail, 4);
    std::memcpy(out, &head, 4);
    return true;
  }
  uint64_t high = 0;
  EachWord(key, [&](uint64_t w, size_t at) {
    high |= w & kHigh;
    w |= UpperBits(w);
    if (n >= 8) {
      std::memcpy(out + at, &w, 8);
    } else {
      for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>(w >> (8 * i));
    }
  });
  return high == 0;
}

// Calls f with the lower-cased key, lowering ASCII keys of ordinary length on the stack.
template <typename F>
bool HeaderMap::WithLowerKey(std::string_view key, F&& f) const {
  int kind = LowerKind(key);
  if (kind == 0) return f(key);
  std::array<char, 128> buf;
  if (kind == 1 && key.size() <= buf.size()) {
    for (size_t i = 0; i < key.size(); ++i) {
      char c = key[i];
      buf[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    }
    return f(std::string_view(buf.data(), key.size()));
  }
  std::string lowered = core::ToLower(key);
  return f(std::string_view(lowered));
}

bool HeaderMap::Exists(std::string_view key) const {
  return WithLowerKey(key, [&](std::string_view k) {
    for (const auto& e : entries_)
      if (e.key == k) return true;
    return false;
  });
}

std::string_view HeaderMap::Get(std::string_view key) const {
  std::string_view out;
  WithLowerKey(key, [&](std::string_view k) {
    for (const auto& e : entries_) {
      if (e.key == k) {
        out = e.value;
        return true;
      }
    }
    return false;
  });
  return out;
}

std::vector<std::string_view> HeaderMap::GetAll(std::string_view key) const {
  std::vector<std::string_view> out;
  WithLowerKey(key, [&](std::string_view k) {
    for (const auto& e : entries_)
      if (e.key == k) out.push_back(e.value);
    return true;
  });
  return out;
}

bool HeaderMap::Delete(std::string_view key) {
  WithLowerKey(key, [&](std::string_view k) {
    std::erase_if(entries_, [&](const Entry& e) { return e.key == k; });
    return true;
  });
  return true;
}

std::string_view HeaderMap::Keep(std::string_view text) {
  auto s = std::make_shared<const std::string>(text);
  std::string_view v(*s);
  kept_.push_back(std::move(s));
  return v;
}

bool HeaderMap::Append(std::string_view key, std::string_view v) {
  // Reuse the stored form of a name the map already has.
  std::string_view stored;
  WithLowerKey(key, [&](std::string_view k) {
    for (const auto& e : entries_) {
      if (e.key == k) {
        stored = e.key;
        return true;
      }
    }
    return false;
  });
  if (stored.data() == nullptr) stored = Keep(NormalizeKey(key));
  entries_.push_back({stored, Keep(v)});
  return true;
}

bool HeaderMap::Set(std::string_view k, std::string_view v) {
  Delete(k);
  entries_.push_back({Keep(NormalizeKey(k)), Keep(v)});
  return true;
}

std::vector<std::string_view> HeaderMap::Keys() const {
  std::vector<std::string_view> keys;
  keys.reserve(entries_.size());
  for (const auto& e : entries_) keys.push_back(e.key);
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

size_t HeaderMap::Len() const { return Keys().size(); }

}  // namespace vorsel::gosh
