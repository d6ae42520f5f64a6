#include "gosh/header_map.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "core/utf8.h"

namespace vorsel::gosh {

int HeaderMap::LowerKind(std::string_view s) {
  int kind = 0;
  for (unsigned char c : s) {
    if (c >= 0x80) return 2;
    if (c >= 'A' && c <= 'Z') kind = 1;
  }
  return kind;
}

size_t HeaderMap::LoweredSize(std::string_view s) { return core::ToLower(s).size(); }

size_t HeaderMap::WriteLower(char* out, std::string_view s, int kind) {
  if (kind == 2) {
    std::string lowered = core::ToLower(s);
    std::memcpy(out, lowered.data(), lowered.size());
    return lowered.size();
  }
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    out[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  }
  return s.size();
}

void HeaderMap::Clear() {
  entries_.clear();
  source_.reset();
  lowered_.reset();
  kept_.clear();
}

std::string HeaderMap::NormalizeKey(std::string_view key) { return core::ToLower(key); }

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
