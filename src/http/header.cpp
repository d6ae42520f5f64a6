#include "http/header.h"

namespace vorsel::http {

namespace {

bool IsTokenChar(unsigned char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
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

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  for (unsigned char c : name) {
    if (!IsTokenChar(c)) return out;
  }
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    upper = c == '-';
  }
  return out;
}

namespace {

// The canonical form of a name in a buffer of the caller's (a lookup needs
// no allocation); names longer than the buffer are made as a string.
class CanonicalName {
 public:
  explicit CanonicalName(std::string_view name) {
    if (name.size() > sizeof buf_) {
      long_ = CanonicalHeaderKey(name);
      view_ = long_;
      return;
    }
    for (unsigned char c : name) {
      if (!IsTokenChar(c)) {
        view_ = name;  // returned unchanged
        return;
      }
    }
    bool upper = true;
    for (size_t i = 0; i < name.size(); i++) {
      char c = name[i];
      if (upper && c >= 'a' && c <= 'z') {
        c = static_cast<char>(c - 'a' + 'A');
      } else if (!upper && c >= 'A' && c <= 'Z') {
        c = static_cast<char>(c - 'A' + 'a');
      }
      buf_[i] = c;
      upper = c == '-';
    }
    view_ = std::string_view(buf_, name.size());
  }
  std::string_view View() const { return view_; }

 private:
  char buf_[64];
  std::string long_;
  std::string_view view_;
};

}  // namespace

void Header::Add(std::string_view name, std::string_view value) {
  CanonicalName key(name);
  auto it = map_.find(key.View());
  if (it == map_.end()) it = map_.emplace(std::string(key.View()), std::vector<std::string>()).first;
  it->second.emplace_back(value);
}

void Header::Set(std::string_view name, std::string_view value) {
  CanonicalName key(name);
  auto it = map_.find(key.View());
  if (it == map_.end()) it = map_.emplace(std::string(key.View()), std::vector<std::string>()).first;
  it->second.clear();
  it->second.emplace_back(value);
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
