// Redaction over arbitrary bytes, as far as the upload batch: random signal
// values and form bodies that hold card numbers (four brands, several
// separators), social-security numbers, IBANs and GUIDs, each next to bytes of
// every value 0-255, together with the near misses that must stay. Each value
// goes through PushRequest and GetEvents; in the decoded batch bytes no digit
// string of a sensitive item is left, every near miss is there unchanged, and
// each value reads exactly as built with its items replaced.
//
// A value is built of elements with one neighbour byte on each side of every
// item, drawn from the bytes that bound that kind of item whatever the
// encoding (for a number: before it anything but an ASCII letter or digit,
// after it anything but a digit); between elements lie fillers of "quiet"
// bytes that can neither join a number nor end an IBAN or a GUID. The seed is
// fixed, so every run checks the same cases.
#include <gtest/gtest.h>
#include <snappy.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/redact.h"
#include "agent/scoreboard.h"

namespace vorsel::agent {
namespace {

bool IsDigit(int c) { return c >= '0' && c <= '9'; }
bool IsLetter(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// The white space that ends an IBAN or a GUID (vertical tab is not one).
bool IsSpace(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

std::vector<char> BytesWhere(bool (*keep)(int)) {
  std::vector<char> out;
  for (int b = 0; b < 256; ++b) {
    if (keep(b)) out.push_back(static_cast<char>(b));
  }
  return out;
}

// Bytes that join nothing: no letter, digit, blank, dash or white space.
const std::vector<char> kQuiet =
    BytesWhere([](int b) { return !IsDigit(b) && !IsLetter(b) && b != '-' && !IsSpace(b); });
// Before a number: anything but an ASCII letter or digit.
const std::vector<char> kBeforeNumber = BytesWhere([](int b) { return !IsDigit(b) && !IsLetter(b); });
// After a number: anything but a digit.
const std::vector<char> kAfterNumber = BytesWhere([](int b) { return !IsDigit(b); });
const std::vector<char> kAny = BytesWhere([](int) { return true; });
const std::vector<char> kNotSpace = BytesWhere([](int b) { return !IsSpace(b); });
const std::vector<char> kSpace = BytesWhere(IsSpace);

int LuhnSum(std::string_view digits) {
  static const int mult2[10] = {0, 2, 4, 6, 8, 1, 3, 5, 7, 9};
  int sum = 0;
  const size_t n = digits.size();
  for (size_t i = 0; i < n; ++i) {
    int d = digits[i] - '0';
    sum += ((n - 1 - i) % 2 == 0) ? d : mult2[d];
  }
  return sum;
}

std::string DigitsOf(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (IsDigit(static_cast<unsigned char>(c))) out += c;
  }
  return out;
}

class Gen {
 public:
  explicit Gen(uint32_t seed) : rng_(seed) {}

  size_t Below(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  char Pick(const std::vector<char>& set) { return set[Below(set.size())]; }
  char Digit(char lo = '0') { return static_cast<char>(lo + Below('9' - lo + 1)); }
  std::string Digits(size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += Digit();
    return s;
  }
  char Letter() {
    static constexpr std::string_view letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    return letters[Below(letters.size())];
  }
  char Alnum() { return Below(62) < 10 ? Digit() : Letter(); }
  char Hex() {
    static constexpr std::string_view hex = "0123456789abcdefABCDEF";
    return hex[Below(hex.size())];
  }
  char HexLetter() {
    static constexpr std::string_view hex = "abcdefABCDEF";
    return hex[Below(hex.size())];
  }

  // first, then random digits, with the last digit chosen so that the Luhn
  // sum is divisible by 10 (or, when !valid, so that it is not).
  std::string LuhnNumber(std::string first, size_t n, bool valid = true) {
    std::string d = first + Digits(n - first.size() - 1) + "0";
    int check = (10 - LuhnSum(d) % 10) % 10;
    if (!valid) check = (check + 1 + static_cast<int>(Below(9))) % 10;
    d.back() = static_cast<char>('0' + check);
    return d;
  }

  // Digits laid out in groups of the given sizes with one separator style:
  // none, blanks, dashes or a random mix of both.
  std::string Grouped(std::string_view digits, std::initializer_list<size_t> groups) {
    size_t style = Below(4);
    std::string out;
    size_t at = 0;
    for (size_t g : groups) {
      if (at > 0 && style != 0) out += style == 1 ? ' ' : style == 2 ? '-' : (Below(2) ? ' ' : '-');
      out += digits.substr(at, g);
      at += g;
    }
    return out;
  }

  std::string Card() {
    switch (Below(4)) {
      case 0:  // 16 digits starting with 4
        return Grouped(LuhnNumber("4", 16), {4, 4, 4, 4});
      case 1:  // 16 digits starting with 5
        return Grouped(LuhnNumber(std::string("5") + Digit('1'), 16), {4, 4, 4, 4});
      case 2:  // 16 digits starting with 6
        return Grouped(LuhnNumber("6011", 16), {4, 4, 4, 4});
      default:  // 15 digits starting with 3
        return Grouped(LuhnNumber(Below(2) ? "34" : "37", 15), {4, 6, 5});
    }
  }

  // ddd-dd-dddd or ddd dd dddd: area 001-899 but 666, group 01-99, serial 0001-9999.
  std::string SSN() {
    int area;
    do area = 1 + static_cast<int>(Below(899));
    while (area == 666);
    int group = 1 + static_cast<int>(Below(99));
    int serial = 1 + static_cast<int>(Below(9999));
    char sep = Below(2) ? '-' : ' ';
    char buf[48];
    std::snprintf(buf, sizeof buf, "%03d%c%02d%c%04d", area, sep, group, sep, serial);
    return buf;
  }

  std::string IBAN() {
    std::string s{Letter(), Letter()};
    s += Digits(2);
    for (int i = 0; i < 4; ++i) s += Alnum();
    s += Digits(7);
    for (size_t i = Below(17); i > 0; --i) s += Alnum();
    return s;
  }

  // Groups 8-4-4-4-12; with letterFirst each group begins with a hex letter,
  // so no digit run reaches across a group or out of the GUID.
  std::string GUID(bool letterFirst) {
    std::string s;
    for (size_t g : {8, 4, 4, 4, 12}) {
      if (!s.empty()) s += '-';
      s += letterFirst ? HexLetter() : Hex();
      for (size_t i = 1; i < g; ++i) s += Hex();
    }
    return s;
  }

  // Digit texts that are neither a card nor a social-security number.
  std::string NumberNearMiss() {
    switch (Below(9)) {
      case 0:  // a card that fails the Luhn test
        return Grouped(LuhnNumber("4", 16, false), {4, 4, 4, 4});
      case 1:  // 16 Luhn-valid digits of no card brand
        return Grouped(LuhnNumber(std::string(1, "0123789"[Below(7)]), 16), {4, 4, 4, 4});
      case 2:  // 15 Luhn-valid digits not starting with 3
        return Grouped(LuhnNumber(std::string(1, "0124"[Below(4)]), 15), {4, 6, 5});
      case 3:  // 17 digits
        return LuhnNumber("4", 17);
      case 4:  // nine digits that are not 11 characters long
        return Digits(9);
      case 5: {  // an SSN shape with an area of 000, 666 or 900 and above
        static const char* areas[] = {"000", "666", "900", "987", "999"};
        return std::string(areas[Below(5)]) + "-" + Digit('1') + Digit() + "-" + Digit('1') + Digits(3);
      }
      case 6:  // group 00
        return std::string("1") + Digits(2) + "-00-" + Digit('1') + Digits(3);
      case 7:  // serial 0000
        return std::string("2") + Digits(2) + "-" + Digit('1') + Digit() + "-0000";
      default:  // two SSNs one blank apart: one run of 18 digits
        return SSN() + " " + SSN();
    }
  }

  // A card whose first digit is glued to a letter: the run is then taken from
  // its second digit, so a 16-digit card is left with 15 digits, which must
  // not themselves make a 15-digit card.
  std::string GluedCard() {
    std::string digits;
    do digits = LuhnNumber(std::string(1, "456"[Below(3)]), 16);
    while (digits[1] == '3' && LuhnSum(std::string_view(digits).substr(1)) % 10 == 0);
    return std::string(1, Letter()) + digits;
  }

  std::string Quiet(size_t lo, size_t hi) {
    std::string s;
    for (size_t n = lo + Below(hi - lo + 1); n > 0; --n) s += Pick(kQuiet);
    return s;
  }

 private:
  std::mt19937 rng_;
};

enum class Kind { kCard, kSSN, kIBAN, kGUID, kNumberNearMiss, kGluedCard, kIBANNearMiss, kGUIDNearMiss };

// One value under construction: its bytes, the bytes it must have after
// redaction, the texts that must be gone and those that must stay.
struct Case {
  std::string value;
  std::string want;
  RedactionType kind = RedactionNone;
  bool iban = false, guid = false;
  std::vector<std::string> gone;
  std::vector<std::string> kept;

  void Filler(std::string_view s) {
    value += s;
    want += s;
  }

  // Adds an item of kind k with the neighbours before and after (-1: none;
  // for an IBAN or a GUID the byte after is white space, or the item ends the value).
  void Add(Gen& g, Kind k, int before, int after) {
    if (before >= 0) Filler(std::string(1, static_cast<char>(before)));
    std::string item;
    switch (k) {
      case Kind::kCard:
      case Kind::kSSN:
        item = k == Kind::kCard ? g.Card() : g.SSN();
        value += item;
        for (char c : item) want += IsDigit(static_cast<unsigned char>(c)) ? '0' : c;
        kind = k == Kind::kCard ? RedactionCreditCard : RedactionSSN;
        gone.push_back(item);
        gone.push_back(DigitsOf(item));
        break;
      case Kind::kIBAN:
      case Kind::kGUID:
        item = k == Kind::kIBAN ? g.IBAN() : g.GUID(true);
        value += item;
        if (after >= 0) value += static_cast<char>(after);
        want += k == Kind::kIBAN ? "AA00aaaa0000000" : "00000000-0000-0000-0000-000000000000";
        (k == Kind::kIBAN ? iban : guid) = true;
        gone.push_back(item);
        after = -1;
        break;
      case Kind::kNumberNearMiss:
      case Kind::kGluedCard:
      case Kind::kIBANNearMiss:
      case Kind::kGUIDNearMiss:
        if (k == Kind::kNumberNearMiss) item = g.NumberNearMiss();
        if (k == Kind::kGluedCard) item = g.GluedCard();
        if (k == Kind::kIBANNearMiss) {
          // An IBAN that no white space ends; its parts hold no run of 9 digits.
          item = {g.Letter(), g.Letter()};
          item += g.Digits(2);
          for (int i = 0; i < 4; ++i) item += g.Letter();
          item += g.Digits(7);
          for (size_t i = g.Below(17); i > 0; --i) item += g.Letter();
        }
        if (k == Kind::kGUIDNearMiss) item = g.GUID(true);
        Filler(item);
        kept.push_back(item);
        break;
    }
    if (after >= 0) Filler(std::string(1, static_cast<char>(after)));
  }

  // The kind SanitizeValue gives: an IBAN wins, then a GUID, then the last
  // card or social-security number.
  RedactionType WantKind() const { return iban ? RedactionIBAN : guid ? RedactionGUID : kind; }
};

// The neighbours an item of kind k may have.
const std::vector<char>& BeforeSet(Kind k) {
  switch (k) {
    case Kind::kIBAN:
    case Kind::kGUID:
    case Kind::kIBANNearMiss:
    case Kind::kGUIDNearMiss:
      return kAny;
    case Kind::kGluedCard:
      return kQuiet;  // the glued letter is its own neighbour
    default:
      return kBeforeNumber;
  }
}
const std::vector<char>& AfterSet(Kind k) {
  switch (k) {
    case Kind::kIBAN:
    case Kind::kGUID:
      return kSpace;
    case Kind::kIBANNearMiss:
    case Kind::kGUIDNearMiss:
      return kNotSpace;
    default:
      return kAfterNumber;
  }
}

// Bytes around the items: quiet bytes, or a form body's separators and keys,
// or UTF-8 text.
void AddFiller(Gen& g, Case& c, size_t style) {
  static const char* words[] = {"\xc2\xa3", "\xe2\x82\xac", "\xc3\xa9t\xc3\xa9", "\xe6\x97\xa5\xe6\x9c\xac",
                                "\xd0\xba\xd0\xb0\xd1\x80\xd1\x82\xd0\xb0"};
  switch (style) {
    case 0:
      c.Filler(g.Quiet(1, 6));
      break;
    case 1:  // "&key=" (the key ends in "=", a quiet byte)
      c.Filler(c.value.empty() ? "" : "&");
      for (size_t i = 1 + g.Below(6); i > 0; --i) c.Filler(std::string(1, g.Letter()));
      c.Filler("=");
      break;
    default:
      c.Filler(g.Quiet(1, 1));
      c.Filler(words[g.Below(std::size(words))]);
      c.Filler(g.Quiet(1, 1));
      break;
  }
}

// A value of one to five items with their fillers. Items of kind k take the
// neighbours given (>= 0) or random ones from their sets.
Case RandomCase(Gen& g, int forcedBefore = -1, int forcedAfter = -1, int forcedKind = -1) {
  Case c;
  const size_t style = g.Below(3);
  const size_t items = 1 + g.Below(5);
  // An IBAN ends the search for GUIDs, so a value holds one kind of the two.
  const bool ibanSide =
      forcedKind == static_cast<int>(Kind::kIBAN) || (forcedKind != static_cast<int>(Kind::kGUID) && g.Below(2) == 0);
  for (size_t i = 0; i < items; ++i) {
    AddFiller(g, c, style);
    Kind k = static_cast<Kind>(forcedKind >= 0 && i == 0 ? forcedKind : static_cast<int>(g.Below(8)));
    if (k == Kind::kGUID && ibanSide) k = Kind::kIBAN;
    if (k == Kind::kIBAN && !ibanSide) k = Kind::kGUID;
    int before = i == 0 && forcedBefore >= 0 ? forcedBefore : static_cast<unsigned char>(g.Pick(BeforeSet(k)));
    int after = i == 0 && forcedAfter >= 0 ? forcedAfter : static_cast<unsigned char>(g.Pick(AfterSet(k)));
    // An IBAN or a GUID may also end the value, with no white space after it.
    bool last = i + 1 == items;
    if ((k == Kind::kIBAN || k == Kind::kGUID) && last && forcedAfter < 0 && g.Below(3) == 0) after = -1;
    c.Add(g, k, before, after);
    if (!last || (k != Kind::kIBAN && k != Kind::kGUID) || after >= 0) AddFiller(g, c, 0);
  }
  return c;
}

bool Holds(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

// Queues every case as one signal value (three per request record), takes
// the batch and checks it.
void CheckOneBatch(std::span<const Case> cases) {
  Scoreboard sb(static_cast<int64_t>(cases.size()));
  std::vector<SignalData> list;
  size_t pushed = 0;
  auto flush = [&] {
    Signal s;
    s.RequestIDStr = std::to_string(pushed++);
    s.SignalList = SignalList(std::move(list));
    list.clear();
    ASSERT_TRUE(sb.PushRequest(std::move(s)));
  };
  for (const Case& c : cases) {
    list.push_back(SignalData{"SQLI", "POST", c.value, "INJECTSCAN", 0});
    if (list.size() == 3) flush();
  }
  if (!list.empty()) flush();
  Scoreboard::Events ev = sb.GetEvents({}, nullptr, 0);
  ASSERT_FALSE(ev.Err);
  std::string raw;
  ASSERT_TRUE(snappy::Uncompress(ev.Batch.data(), ev.Batch.size(), &raw));
  UploadBatch b;
  ASSERT_TRUE(b.UnmarshalMsg(raw));
  std::vector<const SignalData*> got;
  for (const Signal& s : b.Signals) {
    for (const SignalData& d : s.SignalList.Get()) got.push_back(&d);
  }
  ASSERT_EQ(got.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    for (const std::string& s : c.gone)
      ASSERT_FALSE(Holds(raw, s)) << "left in the batch: " << testing::PrintToString(s) << " of "
                                  << testing::PrintToString(c.value);
    for (const std::string& s : c.kept)
      ASSERT_TRUE(Holds(raw, s)) << "near miss changed: " << testing::PrintToString(s) << " of "
                                 << testing::PrintToString(c.value);
    ASSERT_EQ(got[i]->Value, c.want) << testing::PrintToString(c.value);
    ASSERT_EQ(got[i]->Redaction, c.WantKind()) << testing::PrintToString(c.value);
  }
}

// Batches of a hundred values, so that each search of the batch bytes stays short.
void CheckThroughTheBatch(const std::vector<Case>& cases) {
  for (size_t at = 0; at < cases.size(); at += 100) {
    CheckOneBatch(std::span<const Case>(cases).subspan(at, std::min<size_t>(100, cases.size() - at)));
    if (testing::Test::HasFatalFailure()) return;
  }
}

// Every byte value next to every kind of item it may bound, on each side.
TEST(RedactionProperty, EveryNeighbourByteOfEveryItem) {
  Gen g(20261217);
  std::vector<Case> cases;
  for (int k = 0; k < 8; ++k) {
    const Kind kind = static_cast<Kind>(k);
    for (char b : BeforeSet(kind)) cases.push_back(RandomCase(g, static_cast<unsigned char>(b), -1, k));
    for (char a : AfterSet(kind)) cases.push_back(RandomCase(g, -1, static_cast<unsigned char>(a), k));
  }
  ASSERT_GT(cases.size(), 2000u);
  CheckThroughTheBatch(cases);
}

TEST(RedactionProperty, RandomValuesAndFormBodies) {
  Gen g(36);
  std::vector<Case> cases;
  for (int i = 0; i < 5000; ++i) cases.push_back(RandomCase(g));
  CheckThroughTheBatch(cases);
}

// Every byte that is no ASCII letter, digit, blank, dash or white space acts
// alike in every pattern: random texts of digits, separators, letters and
// such bytes are redacted exactly as the same texts with "=" in their place.
TEST(RedactionProperty, QuietBytesActAsAnASCIIBoundary) {
  static constexpr std::string_view shape = "0123456789012345678901234567890123456789 --abcdefAZxq\t\n=====";
  Gen g(5103);
  for (int iter = 0; iter < 20000; ++iter) {
    std::string ascii, bytes, quiet;
    for (size_t n = g.Below(80); n > 0; --n) {
      char c = shape[g.Below(shape.size())];
      ascii += c;
      if (c == '=') {
        quiet += g.Pick(kQuiet);
        c = quiet.back();
      }
      bytes += c;
    }
    Sanitized a = SanitizeValue(ascii);
    Sanitized b = SanitizeValue(bytes);
    ASSERT_EQ(a.kind, b.kind) << testing::PrintToString(bytes);
    // The replacements hold no "=", so the ASCII result's "=" are the quiet bytes, in order.
    std::string mapped = a.text;
    size_t next = 0;
    for (char& c : mapped) {
      if (c == '=') c = quiet[next++];
    }
    ASSERT_EQ(next, quiet.size()) << testing::PrintToString(bytes);
    ASSERT_EQ(mapped, b.text) << testing::PrintToString(bytes);
  }
}

// The fields of a Latin-1 form, as decoded: a pound sign (octal 243) before
// the card, a no-break space (octal 240) before the social-security number.
TEST(RedactionProperty, Latin1Form) {
  struct Case {
    std::string_view value, want;
    RedactionType kind;
  };
  const Case cases[] = {
      {"amount=\2434111111111111111", "amount=\2430000000000000000", RedactionCreditCard},
      {"ssn=\240123-45-6789", "ssn=\240000-00-0000", RedactionSSN},
      {"amount=\2434111111111111111&ssn=\240123-45-6789", "amount=\2430000000000000000&ssn=\240000-00-0000",
       RedactionSSN},
  };
  for (const Case& c : cases) {
    Sanitized r = SanitizeValue(c.value);
    EXPECT_EQ(r.text, c.want) << testing::PrintToString(std::string(c.value));
    EXPECT_EQ(r.kind, c.kind) << testing::PrintToString(std::string(c.value));
  }
}

}  // namespace
}  // namespace vorsel::agent
