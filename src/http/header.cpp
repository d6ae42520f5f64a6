#include "http/header.h"

#include <array>
#include <cstring>

namespace vorsel::http {

namespace {

// The bytes that may stand in a token (RFC 9110's tchar).
constexpr auto kTokenChars = [] {
  std::array<bool, 256> t{};
  for (int c = 'a'; c <= 'z'; c++) t[c] = true;
  for (int c = 'A'; c <= 'Z'; c++) t[c] = true;
  for (int c = '0'; c <= '9'; c++) t[c] = true;
  for (unsigned char c : std::string_view("!#$%&'*+-.^_`|~")) t[c] = true;
  return t;
}();

bool IsTokenChar(unsigned char c) { return kTokenChars[c]; }

// The canonical form of c at a position where upper says whether a letter
// is upper case there.
char CanonicalChar(char c, bool upper) {
  if (upper && c >= 'a' && c <= 'z') return static_cast<char>(c - 'a' + 'A');
  if (!upper && c >= 'A' && c <= 'Z') return static_cast<char>(c - 'A' + 'a');
  return c;
}

const std::vector<std::string>& EmptyValues() {
  static const std::vector<std::string> empty;
  return empty;
}

}  // namespace

bool ValidHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

bool ValidHeaderValue(std::string_view value) {
  for (char c : value) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

namespace {

// The canonical form of a name without a copy when it is canonical already
// (names written here, and most that peers send), else in a buffer of the
// caller's (a lookup needs no allocation; names longer than the buffer are
// made as a string).
class CanonicalName {
 public:
  explicit CanonicalName(std::string_view name) : view_(name) {
    bool upper = true;
    size_t i = 0;
    for (; i < name.size(); i++) {
      const char c = name[i];
      if (!IsTokenChar(static_cast<unsigned char>(c))) return;  // returned unchanged
      if (CanonicalChar(c, upper) != c) break;
      upper = c == '-';
    }
    if (i == name.size()) return;
    for (size_t j = i; j < name.size(); j++) {
      if (!IsTokenChar(static_cast<unsigned char>(name[j]))) return;
    }
    char* out = buf_;
    if (name.size() > sizeof buf_) {
      long_.resize(name.size());
      out = long_.data();
    }
    std::memcpy(out, name.data(), i);
    for (; i < name.size(); i++) {
      out[i] = CanonicalChar(name[i], upper);
      upper = out[i] == '-';
    }
    view_ = std::string_view(out, name.size());
  }
  CanonicalName(const CanonicalName&) = delete;
  CanonicalName& operator=(const CanonicalName&) = delete;
  std::string_view View() const { return view_; }

 private:
  std::string_view view_;
  char buf_[64];
  std::string long_;
};

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) { return std::string(CanonicalName(name).View()); }

std::vector<std::string>& Header::Entry(std::string_view canonical) {
  auto it = map_.lower_bound(canonical);
  if (it == map_.end() || it->first != canonical) {
    it = map_.emplace_hint(it, std::string(canonical), std::vector<std::string>());
  }
  return it->second;
}

void Header::Add(std::string_view name, std::string_view value) {
  CanonicalName key(name);
  Entry(key.View()).emplace_back(value);
}

void Header::Set(std::string_view name, std::string_view value) {
  CanonicalName key(name);
  auto& values = Entry(key.View());
  values.clear();
  values.emplace_back(value);
}

std::string Header::Get(std::string_view name) const {
  const auto& values = Values(name);
  return values.empty() ? std::string() : values.front();
}

const std::vector<std::string>& Header::Values(std::string_view name) const {
  CanonicalName key(name);
  auto it = map_.find(key.View());
  return it == map_.end() ? EmptyValues() : it->second;
}

bool Header::Has(std::string_view name) const {
  CanonicalName key(name);
  return map_.find(key.View()) != map_.end();
}

void Header::Del(std::string_view name) {
  CanonicalName key(name);
  auto it = map_.find(key.View());
  if (it != map_.end()) map_.erase(it);
}

}  // namespace vorsel::http
