#include "http/header.h"

#include <array>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/strings.h"
#include "http/fiber.h"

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

// The canonical-form check reads a name one table look-up a byte: the row is
// whether the byte's position wants a letter in upper case (the first one and
// those after a hyphen), the entry what the byte is there.
enum : uint8_t {
  kNotToken = 0,   // the name is returned unchanged
  kOtherCase = 1,  // a letter to change
  kNextLower = 2,  // in place; the next letter wants lower case
  kNextUpper = 3,  // in place (a hyphen); the next letter wants upper case
};                 // of the two in place, the low bit is the next byte's row
constexpr auto kNameStep = [] {
  std::array<std::array<uint8_t, 256>, 2> t{};
  for (int upper = 0; upper < 2; upper++) {
    for (int c = 0; c < 256; c++) {
      uint8_t k = kTokenChars[c] ? kNextLower : kNotToken;
      if (c == '-') k = kNextUpper;
      if ((c >= 'a' && c <= 'z' && upper) || (c >= 'A' && c <= 'Z' && !upper)) k = kOtherCase;
      t[upper][c] = k;
    }
  }
  return t;
}();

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
  // Eight look-ups a step joined before one test: every name of every request
  // and response passes here, and nearly all of them are tokens.
  const auto* p = reinterpret_cast<const unsigned char*>(name.data());
  const size_t n = name.size();
  size_t i = 0;
  const auto token = [p](size_t k) { return static_cast<unsigned>(kTokenChars[p[k]]); };
  for (; i + 8 <= n; i += 8) {
    const unsigned all = token(i) & token(i + 1) & token(i + 2) & token(i + 3) & token(i + 4) & token(i + 5) &
                         token(i + 6) & token(i + 7);
    if (all == 0) return false;
  }
  for (; i < n; i++) {
    if (!IsTokenChar(p[i])) return false;
  }
  return true;
}

namespace {

// Whether any byte of the word is zero (exact: a borrow only ever marks bytes
// above a zero one).
constexpr uint64_t kLowBits = 0x0101010101010101ULL;
constexpr uint64_t kHighBits = 0x8080808080808080ULL;
bool HasZeroByte(uint64_t w) { return ((w - kLowBits) & ~w & kHighBits) != 0; }

}  // namespace

bool ValidHeaderValue(std::string_view value) {
  // Sixteen bytes a step, then eight: every value of every request and
  // response passes here.
  const char* p = value.data();
  size_t n = value.size();
#if defined(__SSE2__)
  const __m128i cr = _mm_set1_epi8('\r');
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i nul = _mm_setzero_si128();
  for (; n >= 16; p += 16, n -= 16) {
    const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i hit =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(w, cr), _mm_cmpeq_epi8(w, lf)), _mm_cmpeq_epi8(w, nul));
    if (_mm_movemask_epi8(hit) != 0) return false;
  }
#endif
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t w;
    std::memcpy(&w, p, sizeof w);
    if (HasZeroByte(w) || HasZeroByte(w ^ (kLowBits * '\r')) || HasZeroByte(w ^ (kLowBits * '\n'))) return false;
  }
  for (; n > 0; p++, n--) {
    if (*p == '\r' || *p == '\n' || *p == '\0') return false;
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
    const uint8_t* row = kNameStep[1].data();
    size_t i = 0;
    uint8_t k = kNextLower;
    for (; i < name.size(); i++) {
      k = row[static_cast<unsigned char>(name[i])];
      if (k < kNextLower) break;
      row = kNameStep[k & 1].data();
    }
    if (i == name.size() || k == kNotToken) return;  // canonical, or returned unchanged
    bool upper = row == kNameStep[1].data();         // a letter to change at i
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

namespace {

// The entries a thread's maps let go of, for its next maps' new names. Each
// keeps its name's text and its first value's (the others are freed); one
// holding more than kKeptBytes of text is freed instead, and past kKept
// entries they are all freed.
constexpr size_t kKept = 256;
constexpr size_t kKeptBytes = 256;

struct SpareEntries {
  std::vector<Header::Map::node_type> entries;
  ~SpareEntries();
};

// Whether this thread's spares are gone (its end has begun): its maps then
// free and allocate as plain maps do.
thread_local bool tlsSparesGone = false;
thread_local SpareEntries tlsSpares;

SpareEntries::~SpareEntries() { tlsSparesGone = true; }

// This thread's spares, or null once they are gone. A map may be dropped on
// another thread than the one that filled it (a handler that goes on after a
// hand-off), so this is asked afresh at each use.
VORSEL_FIBER_TLS SpareEntries* Spares() { return tlsSparesGone ? nullptr : &tlsSpares; }

void Keep(Header::Map::node_type&& entry) {
  std::vector<std::string>& values = entry.mapped();
  if (values.size() > 1) values.resize(1);
  if (entry.key().capacity() > kKeptBytes || (!values.empty() && values.front().capacity() > kKeptBytes)) return;
  SpareEntries* spares = Spares();
  if (spares == nullptr || spares->entries.size() >= kKept) return;
  if (spares->entries.capacity() == 0) spares->entries.reserve(kKept);
  spares->entries.push_back(std::move(entry));
}

// Sets the values to the one value, reusing the first text's storage.
void AssignOnly(std::vector<std::string>& values, std::string_view value) {
  if (values.empty()) {
    values.emplace_back(value);
    return;
  }
  values.resize(1);
  core::AssignText(values.front(), value);
}

}  // namespace

Header& Header::operator=(const Header& other) {
  if (this != &other) {
    Clear();
    map_ = other.map_;
    mayHoldInvalid_ = other.mayHoldInvalid_;
  }
  return *this;
}

Header& Header::operator=(Header&& other) noexcept {
  if (this != &other) {
    Clear();
    map_ = std::move(other.map_);
    mayHoldInvalid_ = other.mayHoldInvalid_;
    other.map_.clear();
    other.mayHoldInvalid_ = false;
  }
  return *this;
}

void Header::Clear() {
  while (!map_.empty()) Keep(map_.extract(map_.begin()));
  mayHoldInvalid_ = false;
}

Header::Map::iterator Header::Drop(Map::iterator it) {
  auto next = std::next(it);
  Keep(map_.extract(it));
  return next;
}

std::vector<std::string>& Header::Entry(std::string_view canonical, bool& fresh) {
  auto it = map_.lower_bound(canonical);
  fresh = it == map_.end() || it->first != canonical;
  if (!fresh) return it->second;
  SpareEntries* spares = Spares();
  if (spares == nullptr || spares->entries.empty()) {
    return map_.emplace_hint(it, std::string(canonical), std::vector<std::string>())->second;
  }
  Map::node_type entry = std::move(spares->entries.back());
  spares->entries.pop_back();
  core::AssignText(entry.key(), canonical);
  return map_.insert(it, std::move(entry))->second;
}

void Header::Add(std::string_view name, std::string_view value) {
  CanonicalName key(name);
  AddCanonical(key.View(), value);
}

void Header::AddCanonical(std::string_view canonical, std::string_view value) {
  NoteAdded(canonical, value);
  AddParsedCanonical(canonical, value);
}

void Header::AddParsed(std::string_view name, std::string_view value) {
  CanonicalName key(name);
  AddParsedCanonical(key.View(), value);
}

void Header::AddParsedCanonical(std::string_view canonical, std::string_view value) {
  bool fresh = false;
  auto& values = Entry(canonical, fresh);
  if (fresh) {
    AssignOnly(values, value);
  } else {
    values.emplace_back(value);
  }
}

void Header::Set(std::string_view name, std::string_view value) {
  CanonicalName key(name);
  NoteAdded(key.View(), value);
  bool fresh = false;
  AssignOnly(Entry(key.View(), fresh), value);
}

std::string Header::Get(std::string_view name) const {
  const auto& values = Values(name);
  return values.empty() ? std::string() : values.front();
}

template <class M>
auto Header::Find(M& map, std::string_view name) -> decltype(map.find(name)) {
  // A name is looked up as it is first: every key is canonical, and so is
  // whatever equals one. Only a name not found so can differ from its form.
  auto it = map.find(name);
  if (it != map.end()) return it;
  CanonicalName key(name);
  if (key.View().data() == name.data()) return it;  // canonical (or left unchanged) already
  return map.find(key.View());
}

const std::vector<std::string>& Header::Values(std::string_view name) const {
  auto it = Find(map_, name);
  return it == map_.end() ? EmptyValues() : it->second;
}

bool Header::Has(std::string_view name) const { return Find(map_, name) != map_.end(); }

void Header::Del(std::string_view name) {
  auto it = Find(map_, name);
  if (it != map_.end()) Drop(it);
}

}  // namespace vorsel::http
