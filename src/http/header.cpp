#include "http/header.h"

#include <array>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/byte_lanes.h"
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
    if ((core::ZeroLanes(w) | core::LanesOf(w, '\r') | core::LanesOf(w, '\n')) != 0) return false;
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

// The storage of the maps a thread let go of, for its next maps: each set is
// one map's slots. A set keeps at most kKept fields, each with its name's
// and its first value's text when neither holds more than kKeptBytes (its
// other values are freed). A thread keeps up to kKeptSets sets, and no more
// than kKeptFields fields in all: a loop serves many requests at once (each
// waiting on its upstream holds a request's map and an answer's), and the
// maps they drop are the next ones' storage.
constexpr size_t kKept = 256;
constexpr size_t kKeptBytes = 256;
constexpr size_t kKeptSets = 96;
constexpr size_t kKeptFields = 2048;

struct SpareSet {
  std::vector<std::unique_ptr<Header::Field>> slots;
  std::vector<uint32_t> order;
  std::vector<uint32_t> holes;
};

struct SpareSets {
  std::vector<SpareSet> sets;
  size_t fields = 0;  // the slots of all sets
  ~SpareSets();
};

// Whether this thread's spares are gone (its end has begun): its maps then
// free and allocate as plain maps do.
thread_local bool tlsSparesGone = false;
thread_local SpareSets tlsSpares;

SpareSets::~SpareSets() { tlsSparesGone = true; }

// This thread's spares, or null once they are gone. A map may be dropped on
// another thread than the one that filled it (a handler that goes on after a
// hand-off), so this is asked afresh at each use.
VORSEL_FIBER_TLS SpareSets* Spares() { return tlsSparesGone ? nullptr : &tlsSpares; }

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

Header::Header(const Header& other) : mayHoldInvalid_(other.mayHoldInvalid_), mayHoldLong_(true) {
  for (const Field& f : other.All()) {
    const uint32_t slot = NewSlot();
    Field& mine = *slots_[slot];
    core::AssignText(mine.first, f.first);
    mine.second = f.second;
    order_.push_back(slot);  // in name order already
  }
}

Header::Header(Header&& other) noexcept
    : slots_(std::move(other.slots_)),
      order_(std::move(other.order_)),
      holes_(std::move(other.holes_)),
      used_(other.used_),
      mayHoldInvalid_(other.mayHoldInvalid_),
      mayHoldLong_(other.mayHoldLong_) {
  other.slots_.clear();
  other.order_.clear();
  other.holes_.clear();
  other.used_ = 0;
  other.mayHoldInvalid_ = false;
  other.mayHoldLong_ = false;
}

Header& Header::operator=(const Header& other) {
  if (this != &other) {
    Header copy(other);
    *this = std::move(copy);
  }
  return *this;
}

Header& Header::operator=(Header&& other) noexcept {
  if (this != &other) {
    // This map's storage goes to the other, which is left empty with it.
    Clear();
    slots_.swap(other.slots_);
    order_.swap(other.order_);
    holes_.swap(other.holes_);
    std::swap(used_, other.used_);
    std::swap(mayHoldLong_, other.mayHoldLong_);
    mayHoldInvalid_ = other.mayHoldInvalid_;
    other.mayHoldInvalid_ = false;
  }
  return *this;
}

Header::~Header() { Release(); }

void Header::Release() {
  if (slots_.empty()) return;
  SpareSets* spares = Spares();
  if (spares == nullptr || spares->sets.size() >= kKeptSets) return;
  if (slots_.size() > kKept) slots_.resize(kKept);
  if (spares->fields + slots_.size() > kKeptFields) return;
  // What the slots hold is cut to what a next map may reuse, when any may
  // hold more (a long text, a name's second value).
  if (mayHoldLong_) {
    for (auto& slot : slots_) {
      Field& f = *slot;
      // (A swap, not an assignment: assigning an empty text keeps the storage.)
      if (f.first.capacity() > kKeptBytes) std::string().swap(f.first);
      std::vector<std::string>& values = f.second;
      if (values.size() > 1) values.resize(1);
      if (!values.empty() && values.front().capacity() > kKeptBytes) std::string().swap(values.front());
    }
    mayHoldLong_ = false;
  }
  if (spares->sets.capacity() == 0) spares->sets.reserve(kKeptSets);
  order_.clear();
  holes_.clear();
  spares->fields += slots_.size();
  spares->sets.push_back(SpareSet{std::move(slots_), std::move(order_), std::move(holes_)});
  slots_.clear();
  used_ = 0;
}

void Header::Clear() {
  order_.clear();
  holes_.clear();
  used_ = 0;
  mayHoldInvalid_ = false;
}

uint32_t Header::NewSlot() {
  if (!holes_.empty()) {
    const uint32_t slot = holes_.back();
    holes_.pop_back();
    return slot;
  }
  if (used_ == slots_.size() && slots_.empty()) {
    // A map's first name: the thread's last spare storage, when it has some.
    SpareSets* spares = Spares();
    if (spares != nullptr && !spares->sets.empty()) {
      SpareSet& set = spares->sets.back();
      spares->fields -= set.slots.size();
      slots_ = std::move(set.slots);
      if (order_.capacity() < set.order.capacity()) order_ = std::move(set.order);
      if (holes_.capacity() < set.holes.capacity()) holes_ = std::move(set.holes);
      spares->sets.pop_back();
    }
  }
  if (used_ == slots_.size()) slots_.push_back(std::make_unique<Field>());
  return used_++;
}

size_t Header::LowerBound(std::string_view canonical) const {
  size_t lo = 0;
  size_t hi = order_.size();
  const NameLess less;
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (less(slots_[order_[mid]]->first, canonical)) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

std::vector<std::string>& Header::Entry(std::string_view canonical, bool& fresh) {
  const size_t at = LowerBound(canonical);
  fresh = at == order_.size() || slots_[order_[at]]->first != canonical;
  if (!fresh) return slots_[order_[at]]->second;
  const uint32_t slot = NewSlot();
  Field& f = *slots_[slot];
  core::AssignText(f.first, canonical);
  if (f.first.capacity() > kKeptBytes) mayHoldLong_ = true;
  order_.insert(order_.begin() + static_cast<std::ptrdiff_t>(at), slot);
  return f.second;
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
    if (values.front().capacity() > kKeptBytes) mayHoldLong_ = true;
  } else {
    values.emplace_back(value);
    mayHoldLong_ = true;
  }
}

void Header::Set(std::string_view name, std::string_view value) {
  CanonicalName key(name);
  NoteAdded(key.View(), value);
  bool fresh = false;
  auto& values = Entry(key.View(), fresh);
  AssignOnly(values, value);
  if (values.front().capacity() > kKeptBytes) mayHoldLong_ = true;
}

std::string Header::Get(std::string_view name) const {
  const auto& values = Values(name);
  return values.empty() ? std::string() : values.front();
}

size_t Header::Find(std::string_view name) const {
  // A name is looked up as it is first: every key is canonical, and so is
  // whatever equals one. Only a name not found so can differ from its form.
  size_t at = LowerBound(name);
  if (at < order_.size() && slots_[order_[at]]->first == name) return at;
  CanonicalName key(name);
  if (key.View().data() == name.data()) return order_.size();  // canonical (or left unchanged) already
  at = LowerBound(key.View());
  if (at < order_.size() && slots_[order_[at]]->first == key.View()) return at;
  return order_.size();
}

const std::vector<std::string>& Header::Values(std::string_view name) const {
  const size_t at = Find(name);
  return at == order_.size() ? EmptyValues() : slots_[order_[at]]->second;
}

bool Header::Has(std::string_view name) const { return Find(name) != order_.size(); }

void Header::Del(std::string_view name) {
  const size_t at = Find(name);
  if (at == order_.size()) return;
  holes_.push_back(order_[at]);
  order_.erase(order_.begin() + static_cast<std::ptrdiff_t>(at));
}

}  // namespace vorsel::http
