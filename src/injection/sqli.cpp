/*
 * Judges whether a text would act as SQL when placed inside a query. A tokenizer cuts the input
 * into typed tokens, folding shrinks them to at most five slots, and the type codes of those slots
 * form a fingerprint that is searched in a fixed list; further tests then rule out harmless
 * matches. This repeats for several assumed contexts: outside quotes, inside single quotes, inside
 * double quotes. One SqliState is reused for these runs and must be reset before each. Most tokens
 * are views into the input, so the text has to outlive the state's use of them.
 */
#include "injection/sqli.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "injection/sqli_tables.h"

namespace vorsel::injection {
namespace {

namespace tables = sqli_tables;
using tables::Parser;

constexpr std::size_t npos = std::string_view::npos;

// ---------------------------------------------------------------------------------------------------------------
// Type codes.

constexpr std::array<char, 32> kTypeCodes = [] {
  std::array<char, 32> t{};
  // Each type is a single bit, so the bit's position serves as the index. Positions that no entry
  // names keep '\0', and TypeCode hands that out for them.
  for (const auto& info : kTokenTypes) t[static_cast<std::size_t>(std::countr_zero(info.bit))] = info.code;
  return t;
}();

// ---------------------------------------------------------------------------------------------------------------
// Keyword table: open addressing over FNV-1a hashes of the upper-case keys, built at compile time.

constexpr std::uint32_t Fnv(std::string_view s) {
  std::uint32_t h = 2166136261u;
  for (char c : s) {
    h ^= static_cast<unsigned char>(c);
    h *= 16777619u;
  }
  return h;
}

constexpr std::size_t kKeywordSlots = 4096;  // a power of two, about four times the keys
// With at least half of the slots empty, a probe for an absent key is sure to meet an empty slot,
// which is what ends the loop in LookupUpper. The bound also keeps every index plus one within 16
// bits.
static_assert(kKeywordSlots >= 2 * std::size(tables::kKeywords));

constexpr std::array<std::uint16_t, kKeywordSlots> kKeywordIndex = [] {
  std::array<std::uint16_t, kKeywordSlots> t{};
  for (std::size_t i = 0; i < std::size(tables::kKeywords); ++i) {
    std::size_t h = Fnv(tables::kKeywords[i].word) & (kKeywordSlots - 1);
    while (t[h] != 0) h = (h + 1) & (kKeywordSlots - 1);
    // The stored value is the key's index plus one, because zero marks an empty slot. If a key
    // stood twice in the list, the earlier entry would be met first when probing and would win.
    t[h] = static_cast<std::uint16_t>(i + 1);
  }
  return t;
}();

constexpr std::size_t MaxKeywordLength() {
  std::size_t m = 0;
  for (const auto& k : tables::kKeywords) m = std::max(m, k.word.size());
  return m;
}
// The key buffers are sized by this constant. Were it smaller than the longest key, AppendUpperKey
// would give up on that key and it could not be found.
static_assert(MaxKeywordLength() == kMaxKeywordLength);

// Looks up an already upper-cased key.
std::uint32_t LookupUpper(std::string_view key) {
  std::size_t h = Fnv(key) & (kKeywordSlots - 1);
  // Follows the same linear probing as the build, so an empty slot proves that the key is absent.
  // Zero is therefore the answer for "no keyword", and no key may carry type 0.
  for (;;) {
    std::uint16_t idx = kKeywordIndex[h];
    if (idx == 0) return 0;
    const auto& e = tables::kKeywords[idx - 1];
    if (e.word == key) return e.type;
    h = (h + 1) & (kKeywordSlots - 1);
  }
}

// Appends the upper case of w (Unicode simple mapping) to buf[len..]. The keys are ASCII, and the only characters
// outside ASCII whose simple upper case is ASCII are U+0131 (to "I") and U+017F (to "S"); any other byte at or
// above 0x80 makes the text no key. Returns false when the text can be no key or grows past the longest key.
// Kept apart from core::ToUpperInto because it stops at the first byte that rules a key out, which makes this
// per-word lookup measurably cheaper.
bool AppendUpperKey(std::string_view w, std::array<char, kMaxKeywordLength>& buf, std::size_t& len) {
  for (std::size_t i = 0; i < w.size(); ++i) {
    unsigned char b = static_cast<unsigned char>(w[i]);
    char c;
    if (b < 0x80) {
      c = (b >= 'a' && b <= 'z') ? static_cast<char>(b - 0x20) : static_cast<char>(b);
    } else if (b == 0xC4 && i + 1 < w.size() && static_cast<unsigned char>(w[i + 1]) == 0xB1) {
      c = 'I';
      ++i;
    } else if (b == 0xC5 && i + 1 < w.size() && static_cast<unsigned char>(w[i + 1]) == 0xBF) {
      c = 'S';
      ++i;
    } else {
      return false;
    }
    // Checked per output byte, not on w.size(), since a two-byte character may shrink to a single
    // letter and the raw text can be longer than the key it yields.
    if (len >= buf.size()) return false;
    buf[len++] = c;
  }
  return true;
}

// First bytes of the words of the keys that hold a space (both letter cases, and the lead bytes of U+0131 and
// U+017F), so most token pairs are ruled out without building a key.
constexpr std::array<ByteSet, 2> kPhraseFirstBytes = [] {
  std::array<ByteSet, 2> sets{};
  auto add = [&](ByteSet& set, char c) {
    unsigned char b = static_cast<unsigned char>(c);
    set.Add(b);
    if (b >= 'A' && b <= 'Z') set.Add(static_cast<unsigned char>(b + 0x20));
    if (b == 'I') set.Add(0xC4);
    if (b == 'S') set.Add(0xC5);
  };
  for (const auto& k : tables::kKeywords) {
    std::size_t space = k.word.find(' ');
    if (space == npos) continue;
    add(sets[0], k.word[0]);
    // Words after the first space count too, because phrases are joined pair by pair: for a
    // three-word key the left side may already hold two words, and the right side then starts with
    // the third.
    for (std::size_t i = 0; i + 1 < k.word.size(); ++i) {
      if (k.word[i] == ' ') add(sets[1], k.word[i + 1]);
    }
  }
  return sets;
}();

// The keyword type of a, one space and b, upper-cased.
std::uint32_t LookupJoined(std::string_view a, std::string_view b) {
  // The bound is twice the key length because U+0131 and U+017F take two bytes but become one
  // letter. The exact limit is enforced while the key is built.
  if (a.empty() || b.empty() || a.size() + 1 + b.size() > 2 * kMaxKeywordLength) return 0;
  if (!kPhraseFirstBytes[0].Contains(a[0]) || !kPhraseFirstBytes[1].Contains(b[0])) return 0;
  std::array<char, kMaxKeywordLength> buf;
  std::size_t len = 0;
  if (!AppendUpperKey(a, buf, len)) return 0;
  // The first word may have filled the buffer exactly, which leaves no room for the space.
  if (len >= buf.size()) return 0;
  buf[len++] = ' ';
  if (!AppendUpperKey(b, buf, len)) return 0;
  return LookupUpper(std::string_view(buf.data(), len));
}

// ---------------------------------------------------------------------------------------------------------------
// Fingerprint sets: fingerprints of up to seven bytes packed into integers, sorted for binary search.

constexpr std::uint64_t Pack(std::string_view fp) {
  // The lowest byte holds the length and the characters follow upward: "1&1" gives 0x31263103.
  // With the length included, a text that ends in '\0' codes stays distinct from a shorter one.
  std::uint64_t v = fp.size();
  for (std::size_t i = 0; i < fp.size() && i < 7; ++i)
    v |= std::uint64_t{static_cast<unsigned char>(fp[i])} << (8 * (i + 1));
  return v;
}

template <std::size_t N>
constexpr std::array<std::uint64_t, N> PackedSet(const std::string_view (&list)[N]) {
  std::array<std::uint64_t, N> t{};
  for (std::size_t i = 0; i < N; ++i) t[i] = Pack(list[i]);
  // binary_search in InSet needs this order. It is the order of the packed integers, which is not
  // alphabetical.
  std::sort(t.begin(), t.end());
  return t;
}

constexpr auto kSqlFingerprintSet = PackedSet(tables::kSqlFingerprints);
constexpr auto kLowqFingerprintSet = PackedSet(tables::kLowqFingerprints);
constexpr auto kSpecialFormSet = PackedSet(tables::kSpecialForms);

template <std::size_t N>
bool InSet(const std::array<std::uint64_t, N>& set, std::string_view fp) {
  // Pack keeps only seven characters, so a longer text could otherwise equal an entry that merely
  // shares its length byte and beginning.
  if (fp.size() > 7) return false;
  return std::binary_search(set.begin(), set.end(), Pack(fp));
}

// ---------------------------------------------------------------------------------------------------------------
// Byte sets.

constexpr ByteSet MakeWordDelimiters() {
  ByteSet s(" []{}<>:\\?=@!#~+-*/&|^%(),'`;\t\n\v\f\r\"");
  // This works on bytes, not characters, so a UTF-8 character with 0xA0 as a later byte also ends
  // a word there.
  s.Add(0xA0);
  s.Add(0x00);
  return s;
}
constexpr ByteSet kWordDelimiters = MakeWordDelimiters();
constexpr ByteSet kVariableDelimiters(" <>:\\?=@!#~+-*/&|^%(),';\t\n\v\f\r'`\"");
constexpr ByteSet kMoneyDigits("0123456789,.");
constexpr ByteSet kDecimalDigits("0123456789");
constexpr ByteSet kHexDigits("0123456789ABCDEFabcdef");
constexpr ByteSet kBinaryDigits("01");
constexpr ByteSet kWordCut(".`");
// The bytes whose presence brings the single-quote context in, searched for one at a time.
constexpr std::array<char, 3> kSingleQuoteContext = {'\'', '`', '\xEF'};
template <std::size_t N>
bool HoldsAny(std::string_view s, const std::array<char, N>& bytes) {
  // 0xEF is only the first byte of the fullwidth apostrophe (EF BC 87) and begins other characters
  // as well. A hit therefore means that the context is worth a run, not that a quote is present.
  for (char c : bytes) {
    if (s.find(c) != npos) return true;
  }
  return false;
}
constexpr ByteSet kBackslashOperators("%*+-/");

constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool EndsWithQuote(std::string_view t) {
  if (t.empty()) return false;
  char last = t.back();
  if (last == '\'' || last == '"') return true;
  return t.size() >= 3 && t.substr(t.size() - 3) == "\xEF\xBC\x87";
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------

char TypeCode(std::uint32_t tokenType) {
  // Zero and values with several bits have no code. The test also keeps the index valid, as
  // countr_zero(0) would be 32, one past the end of the table.
  if (tokenType == 0 || (tokenType & (tokenType - 1)) != 0) return '\0';
  return kTypeCodes[static_cast<std::size_t>(std::countr_zero(tokenType))];
}

std::uint32_t LookupKeyword(std::string_view word) {
  std::array<char, kMaxKeywordLength> buf;
  std::size_t len = 0;
  if (!AppendUpperKey(word, buf, len)) return 0;
  return LookupUpper(std::string_view(buf.data(), len));
}

std::size_t KeywordCount() { return std::size(tables::kKeywords); }

bool IsSqlFingerprint(std::string_view fingerprint) { return InSet(kSqlFingerprintSet, fingerprint); }
bool IsLowqFingerprint(std::string_view fingerprint) { return InSet(kLowqFingerprintSet, fingerprint); }
std::span<const std::string_view> SqlFingerprints() { return tables::kSqlFingerprints; }
std::span<const std::string_view> LowqFingerprints() { return tables::kLowqFingerprints; }

bool SpecialFunction(std::string_view word) {
  for (std::string_view name : tables::kSpecialFunctions) {
    if (Strcasematch(word, name)) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------------------------------------------
// SqliToken

SqliToken& SqliToken::operator=(const SqliToken& other) {
  // A joined token's view points into its own buffer. Copying the view alone would leave this
  // token reading the other one's buffer, which changes when that slot is reused, so the bytes are
  // copied and the view is aimed at the local copy.
  if (this == &other) return *this;
  tokenType = other.tokenType;
  owned_ = other.owned_;
  if (other.owned_) {
    std::memcpy(buf_.data(), other.token.data(), other.token.size());
    token = std::string_view(buf_.data(), other.token.size());
  } else {
    token = other.token;
  }
  return *this;
}

bool SqliToken::SetJoined(std::string_view a, std::string_view b, std::uint32_t newtokentype) {
  std::size_t n = a.size() + 1 + b.size();
  // On failure nothing has been touched yet, so the caller can carry on with the old token.
  if (n > buf_.size()) return false;
  // a may be this token's own text: move it first, then append.
  std::memmove(buf_.data(), a.data(), a.size());
  buf_[a.size()] = ' ';
  // b must not lie in this token's buffer, because the move and the space above have already
  // overwritten it. Fold passes the text of the neighbouring slot.
  std::memcpy(buf_.data() + a.size() + 1, b.data(), b.size());
  token = std::string_view(buf_.data(), n);
  tokenType = newtokentype;
  owned_ = true;
  return true;
}

std::string SqliToken::String() const {
  std::string out;
  out += TypeCode(tokenType);
  out += ' ';
  out += token;
  return out;
}

// ---------------------------------------------------------------------------------------------------------------
// Tokenizer

void SqliState::Reset(std::string_view input, int newflags) {
  s = input;
  orig = input;
  pos = 0;
  tpos = 0;
  StatsTokens = 0;
  ReparseAsMySQL = false;
  // Zero selects the plain ANSI reading outside quotes. Flags passed in are taken as they are, not
  // merged with this default.
  flags = newflags == 0 ? (flagQuoteNone | flagSQLAnsi) : newflags;
  Current = &Tokens[0];
  fingerprintLen_ = 0;
}

// Offsets are relative to orig, the part of the input not yet consumed. Both are clamped, so
// parsers may pass an end beyond the text. Setting pos is what marks the bytes as consumed; a
// parser that sets only pos skips input without making a token.
void SqliState::SetToken(std::size_t from, std::size_t to, std::uint32_t tokentype) {
  to = std::min(to, orig.size());
  from = std::min(from, to);
  Current->Set(orig.substr(from, to - from), tokentype);
  pos = to;
}

// Produces the next token in *Current, which the caller must have aimed at a free slot. Returns
// false at the end of the input, and Current then need not hold a usable token.
bool SqliState::Tokenize() {
  for (;;) {
    if (pos >= orig.size()) return false;
    // Dropping the consumed bytes puts the next token's first byte at orig[0], the position from
    // which the parsers work.
    orig.remove_prefix(pos);
    pos = 0;
    Current->Set({}, 0);
    Dispatch();
    if (pos == 0) pos = 1;  // every parser consumes at least one byte
    // Type 0 means that the parser consumed bytes without making a token, as for white space, so
    // the loop goes on. StatsTokens counts what comes out here, including tokens that folding
    // later drops.
    if (Current->tokenType != 0) {
      ++StatsTokens;
      return true;
    }
  }
}

void SqliState::Dispatch() {
  const unsigned char first = static_cast<unsigned char>(orig[0]);
  const std::size_t n = orig.size();
  switch (tables::kCharMap[first]) {
    case Parser::parseWhite:
      pos = 1;
      return;
    case Parser::parseBangOperator:
      if (n >= 2) {
        if (std::uint32_t t = LookupKeyword(orig.substr(0, 2)); t != 0) {
          SetToken(0, 2, t);
          return;
        }
      }
      pos = 1;
      return;
    case Parser::parseString:
      ParseStringCore(orig[0], 1, tokenString);
      return;
    case Parser::parseHash:
      // Noted under both readings, since the meaning of '#' depends on the dialect: a comment to
      // the end of the line for MySQL, an operator otherwise. IsSQLINative uses the flag to decide
      // on a second run.
      ReparseAsMySQL = true;
      if (flags & flagSQLMySQL) {
        ParseEOLComment();
      } else {
        ParseOperator1();
      }
      return;
    case Parser::parseMoney:
      ParseMoney();
      return;
    case Parser::parseOperator1:
      ParseOperator1();
      return;
    case Parser::parseOperator2:
      ParseOperator2();
      return;
    case Parser::parseLeftParens:
      SetToken(0, 1, tokenLeftParens);
      return;
    case Parser::parseRightParens:
      SetToken(0, 1, tokenRightParens);
      return;
    case Parser::parseLeftBrace:
      SetToken(0, 1, tokenLeftBrace);
      return;
    case Parser::parseRightBrace:
      SetToken(0, 1, tokenRightBrace);
      return;
    case Parser::parseComma:
      SetToken(0, 1, tokenComma);
      return;
    case Parser::parseSemicolon:
      SetToken(0, 1, tokenSemicolon);
      return;
    case Parser::parseUnaryOperator:
      SetToken(0, 1, tokenUnaryOperator);
      return;
    case Parser::parseDash:
      if (n >= 2 && orig[1] == '-') {
        ParseEOLComment();
      } else {
        SetToken(0, 1, tokenUnaryOperator);
      }
      return;
    case Parser::parseNumber:
      ParseNumber();
      return;
    case Parser::parseSlash:
      ParseSlash();
      return;
    case Parser::parseOther:
      SetToken(0, 1, tokenUnknown);
      return;
    case Parser::parseVar:
      ParseVar();
      return;
    case Parser::parseBword: {
      std::size_t end = orig.find(']');
      // Without a closing bracket the rest of the input becomes one bareword.
      SetToken(0, end == npos ? n : end + 1, tokenBareword);
      return;
    }
    case Parser::parseBackslash:
      if (n >= 2 && orig[1] == 'N') {
        SetToken(0, 2, tokenNumber);
      } else {
        SetToken(0, 1, tokenBackslash);
      }
      return;
    case Parser::parseTick:
      ParseTick();
      return;
    case Parser::parseBstring:
      ParseBXstring(kBinaryDigits);
      return;
    case Parser::parseXstring:
      ParseBXstring(kHexDigits);
      return;
    case Parser::parseEstring:
      if (n >= 2 && orig[1] == '\'') {
        // The content starts at offset 2, after the letter and the opening quote, and the token's
        // text includes both.
        ParseStringCore('\'', 2, tokenString);
      } else {
        ParseWord();
      }
      return;
    case Parser::parseNQstring:
    case Parser::parseQstring:
      if (n >= 2 && orig[1] == '\'') {
        // Only the prefix letter is consumed. The quote becomes the first byte of the next round,
        // so the string is made there and its text lacks the prefix.
        pos = 1;
      } else {
        ParseWord();
      }
      return;
    case Parser::parseUstring:
      if (n >= 3 && orig[1] == '&' && orig[2] == '\'') {
        pos = 2;
      } else {
        ParseWord();
      }
      return;
    case Parser::parseUTFQuote:
      ParseUTFQuote();
      return;
    case Parser::parseWord:
      ParseWord();
      return;
  }
  pos = 1;
}

void SqliState::ParseOperator1() {
  char c = orig[0];
  SetToken(0, 1, (c == '<' || c == '=' || c == '>') ? tokenComparison : tokenOperator);
}

void SqliState::ParseOperator2() {
  // Tested before the two-byte lookup, which would see no more than "<=" and leave the ">" behind
  // as a token of its own.
  if (orig.starts_with("<=>")) {
    SetToken(0, 3, tokenComparison);
    return;
  }
  if (orig.size() >= 2) {
    if (std::uint32_t t = LookupKeyword(orig.substr(0, 2)); t != 0) {
      SetToken(0, 2, t);
      return;
    }
  }
  if (orig[0] == ':') {
    SetToken(0, 1, tokenColon);
    return;
  }
  ParseOperator1();
}

void SqliState::ParseEOLComment() {
  // The newline stays outside the token and is consumed in the next round, so text on the
  // following line is still tokenized.
  std::size_t end = orig.find('\n');
  SetToken(0, end == npos ? orig.size() : end, tokenComment);
}

void SqliState::ParseSlash() {
  const std::size_t n = orig.size();
  if (n < 2 || orig[1] != '*') {
    ParseOperator1();
    return;
  }
  std::size_t close = orig.find("*/", 2);
  std::size_t end = close == npos ? n : close + 2;
  // MySQL and MariaDB execute the content of such comments, so they are not treated as plain ones.
  // The evil type makes IsSQLIRaw report a match without looking up a fingerprint.
  if ((n > 2 && orig[2] == '!') || (n > 3 && orig[2] == 'M' && orig[3] == '!')) {
    SetToken(0, end, tokenEvil);
  } else if (end == n) {
    SetToken(0, end, tokenComment);
  } else if (end == 5 && orig.substr(2, 3) == "/*/") {
    SetToken(0, end, tokenComment);
  } else if (orig.substr(2, end - 2).find("/*") != npos) {
    SetToken(0, end, tokenEvil);
  } else {
    SetToken(0, end, tokenComment);
  }
}

// Scans from offset for the closing quote and makes a token of everything from orig[0] on. The
// opening quote, if there is one, must lie before offset; Fold passes 0 to read the input as if
// the string had been opened earlier.
void SqliState::ParseStringCore(char quote, std::size_t offset, std::uint32_t tokentype) {
  const std::size_t n = orig.size();
  std::size_t i = offset;
  while (i < n) {
    char c = orig[i];
    if (c == '\\') {
      // The escaped byte is skipped unseen, so \' does not close the string. This may step past
      // the end, which ends the loop and leads to the unclosed case.
      i += 2;
      continue;
    }
    if (static_cast<unsigned char>(c) == 0xEF && i + 2 < n && static_cast<unsigned char>(orig[i + 1]) == 0xBC &&
        static_cast<unsigned char>(orig[i + 2]) == 0x87) {
      i += 2;  // the fullwidth apostrophe counts as "'" at its last byte
      c = '\'';
    } else if (c == '`' && quote == '\'') {
      c = '\'';
    }
    if (c == quote) {
      // For "'a''b'" the pair at offsets 2 and 3 is stepped over and the quote at offset 5 ends a
      // six-byte token. The second byte must be the plain quote character, so two backticks in a
      // single-quoted string do not count as a pair and the first one closes it.
      if (i + 1 < n && orig[i + 1] == quote) {
        i += 2;  // a doubled quote
        continue;
      }
      SetToken(0, i + 1, tokentype);
      return;
    }
    ++i;
  }
  // No closing quote was found, so the string takes the rest of the input.
  SetToken(0, n, tokentype);
}

void SqliState::ParseUTFQuote() {
  if (orig.size() >= 3 && static_cast<unsigned char>(orig[1]) == 0xBC && static_cast<unsigned char>(orig[2]) == 0x87) {
    ParseStringCore('\'', 3, tokenString);
  } else if (orig.size() >= 3 && static_cast<unsigned char>(orig[1]) == 0xBF &&
             static_cast<unsigned char>(orig[2]) == 0xBD) {
    pos = 3;  // U+FFFD between tokens counts as white space
  } else {
    ParseWord();
  }
}

void SqliState::ParseBXstring(const ByteSet& digits) {
  if (orig.size() >= 3 && orig[1] == '\'') {
    // Zero digits are accepted, so x'' is a number too. If another byte comes before the closing
    // quote, the text is read as a word, which stops at the quote and leaves that to begin the
    // next token.
    std::size_t end = 2 + Strspn(orig.substr(2), digits);
    if (end < orig.size() && orig[end] == '\'') {
      SetToken(0, end + 1, tokenNumber);
      return;
    }
  }
  ParseWord();
}

void SqliState::ParseTick() {
  ParseStringCore('\'', 1, tokenBareword);
  // The scan has already set pos past the raw text. The final Set replaces text and type only, so
  // trimming the backticks does not cause them to be read again. The name can end up empty, for
  // instance for a lone backtick, and Fold and IsSQLIRaw both have a case for that.
  std::string_view t = Current->token;
  while (!t.empty() && t.front() == '`') t.remove_prefix(1);
  while (!t.empty() && t.back() == '`') t.remove_suffix(1);
  // A keyword in backticks is just a name, so its type is dropped; function names alone keep
  // theirs.
  std::uint32_t type = LookupKeyword(t) == tokenFunction ? tokenFunction : tokenBareword;
  Current->Set(t, type);
}

void SqliState::ParseVar() {
  const std::size_t n = orig.size();
  // Covers both "@name" and "@@name"; k is where the name starts. A delimiter right at k gives a
  // token made of the at signs alone.
  std::size_t k = (n >= 2 && orig[1] == '@') ? 2 : 1;
  if (k >= n) {
    SetToken(0, k, tokenVariable);
    return;
  }
  char c = orig[k];
  if (c == '\'' || c == '`' || c == '"') {
    ParseStringCore(c, k + 1, tokenVariable);
    return;
  }
  SetToken(0, k + Strcspn(orig.substr(k), kVariableDelimiters), tokenVariable);
}

void SqliState::ParseMoney() {
  const std::size_t n = orig.size();
  if (n == 1) {
    ParseWord();
    return;
  }
  std::size_t count = Strspn(orig.substr(1), kMoneyDigits);
  if (count == 0) {
    // One byte is consumed either way; a further '$' anywhere in the rest makes it a number
    // instead of a bareword.
    SetToken(0, 1, orig.find('$', 1) == npos ? tokenBareword : tokenNumber);
    return;
  }
  if (count == 1 && orig[1] == '.') {
    ParseWord();
    return;
  }
  // Commas and dots count as part of the amount, so "$1,000.50" is one nine-byte number.
  SetToken(0, 1 + count, tokenNumber);
}

void SqliState::ParseNumber() {
  const std::size_t n = orig.size();
  if (n >= 2 && orig[0] == '0') {
    const ByteSet* digits = nullptr;
    if (orig[1] == 'x' || orig[1] == 'X') digits = &kHexDigits;
    if (orig[1] == 'b' || orig[1] == 'B') digits = &kBinaryDigits;
    if (digits != nullptr) {
      std::size_t count = Strspn(orig.substr(2), *digits);
      if (count == 0) {
        // "0x" or "0b" with no valid digit after it is a two-byte bareword, and what follows is
        // tokenized separately.
        SetToken(0, 2, tokenBareword);
      } else {
        SetToken(0, 2 + count, tokenNumber);
      }
      return;
    }
  }
  std::size_t i;
  if (orig[0] == '.') {
    if (n == 1 || !IsDigit(orig[1])) {
      SetToken(0, 1, tokenDot);
      return;
    }
    i = 1 + Strspn(orig.substr(1), kDecimalDigits);
  } else {
    std::size_t digits = Strspn(orig, kDecimalDigits);
    if (digits == n) {
      SetToken(0, n, tokenNumber);
      return;
    }
    if (orig[digits] == '.') {
      i = digits + 1;
      if (i == n) {
        SetToken(0, i, tokenNumber);
        return;
      }
      i += Strspn(orig.substr(i), kDecimalDigits);
    } else {
      i = digits;
    }
  }
  if (i >= n) {
    SetToken(0, n, tokenNumber);
    return;
  }
  if (orig[i] == 'e' || orig[i] == 'E') {
    std::size_t j = i + 1;
    if (j >= n) {
      // An exponent without digits makes the text a bareword: "1e" here, and "1e+" in the two
      // cases below.
      SetToken(0, j, tokenBareword);
      return;
    }
    if (orig[j] == '+' || orig[j] == '-') {
      ++j;
      if (j >= n) {
        SetToken(0, j, tokenBareword);
        return;
      }
    }
    if (!IsDigit(orig[j])) {
      SetToken(0, j, tokenBareword);
      return;
    }
    i = j + Strspn(orig.substr(j), kDecimalDigits);
  }
  if (i < n) {
    char c = orig[i];
    if (c == 'd' || c == 'D' || c == 'f' || c == 'F') {
      // The type suffix joins the number only at the end of the input or before ';', 'u' or 'U'.
      // So "1fUNION" splits into "1f" and "UNION", while "1from" splits into "1" and "from".
      if (i + 1 == n || orig[i + 1] == ';' || orig[i + 1] == 'u' || orig[i + 1] == 'U') ++i;
    }
  }
  SetToken(0, i, tokenNumber);
}

void SqliState::ParseWord() {
  std::size_t wlen = Strcspn(orig, kWordDelimiters);
  // Takes one byte when the text starts with a delimiter, so that a token is still made and the
  // scan advances.
  if (wlen == 0) wlen = 1;
  std::string_view word = orig.substr(0, wlen);
  std::size_t cut = Strcspn(word, kWordCut);
  if (cut == word.size()) cut = npos;
  if (cut != npos) {
    // If the part before the dot is a keyword, it becomes a token by itself and the dot starts the
    // next one. Otherwise the dotted name is looked up and kept whole.
    std::uint32_t t = LookupKeyword(word.substr(0, cut));
    if (t != 0 && t != tokenBareword) {
      SetToken(0, cut, t);
      return;
    }
  }
  std::uint32_t t = LookupKeyword(word);
  SetToken(0, wlen, t == 0 ? tokenBareword : t);
}

// ---------------------------------------------------------------------------------------------------------------
// Folding

bool SqliState::SpecialForms5() const {
  // Reads the first five slots, so the caller must make sure that they are filled.
  std::array<char, 5> fp;
  for (std::size_t i = 0; i < 5; ++i) fp[i] = TypeCode(Tokens[i].tokenType);
  return InSet(kSpecialFormSet, std::string_view(fp.data(), fp.size()));
}

// Folding keeps the slots [0, filled) and looks at the pair or triple that starts at slot left. Each rule either
// drops slots, merges them, retypes one, or moves left on, so the loop ends on any input; tokenizing stops as soon
// as five folded tokens stand. "filled -= k" drops the last k slots in use, which after a rule that reset left to
// 0 need not be the ones just looked at.
int SqliState::Fold() {
  constexpr std::uint32_t kLeadingNoise = 0x8005010;
  constexpr std::uint32_t kOLike = 0x8000400;
  constexpr std::uint32_t kValue = 0x3c0;
  constexpr std::uint32_t kOperatorClass = 0x18000c00;

  std::size_t filled = 0;  // slots in use
  std::size_t left = 0;
  bool more = true;
  SqliToken lastComment;
  bool haveLastComment = false;

  auto readToken = [&] {
    // The slot counts as used only after filled is raised. A comment is thus overwritten by the
    // next token, and a copy survives in lastComment only while no other token follows it.
    Current = &Tokens[filled];
    more = Tokenize();
    if (!more) return;
    if (Current->tokenType == tokenComment) {
      lastComment = *Current;
      haveLastComment = true;
    } else {
      ++filled;
      haveLastComment = false;
    }
  };

  Current = &Tokens[0];
  if (flags & (flagQuoteSingle | flagQuoteDouble)) {
    Current->Set({}, 0);
    // Inside a quote context the input begins in the middle of a string, so offset 0 is used and
    // the first token runs through the first closing quote. For "1' or" in single quotes it is
    // "1'".
    ParseStringCore((flags & flagQuoteSingle) ? '\'' : '"', 0, tokenString);
    // This token did not come from Tokenize, so it is counted by hand.
    StatsTokens = 1;
  } else {
    for (;;) {
      // An input of nothing but skipped tokens ends here with no slots in use, which IsSQLIRaw
      // takes as no match.
      if (!Tokenize()) return 0;
      if ((Current->tokenType & kLeadingNoise) == 0) break;
    }
  }
  filled = 1;
  left = 0;
  more = true;
  haveLastComment = false;

  for (;;) {
    if (filled >= 5 && SpecialForms5()) {
      // The five tokens are reduced to the first one and reading goes on, so the tokens behind a
      // special form still have their say.
      filled = 1;
      left = 0;
    }
    if (!more || left >= 5) break;

    while (more && filled < 5 && filled - left < 2) readToken();
    if (filled - left < 2) {
      // A pair could not be completed, either because the input ran out or because five slots are
      // in use. Moving left to filled lets the test above end the loop.
      left = filled;
      continue;
    }

    // Rules on two tokens P, Q, first match wins; "continue" goes back to the special-form check.
    {
      SqliToken& p = Tokens[left];
      SqliToken& q = Tokens[left + 1];
      // The types are taken once. After a rule retypes a token these copies are out of date, which
      // is why most rules go back to the top of the loop.
      const std::uint32_t pt = p.tokenType;
      const std::uint32_t qt = q.tokenType;
      bool toJoin = false;
      if (pt == tokenString && qt == tokenString) {
        filled -= 1;
        left = 0;
        continue;
      }
      if (pt == tokenSemicolon && qt == tokenSemicolon) {
        filled -= 1;
        continue;
      }
      if ((pt == tokenLeftParens && qt == tokenLeftParens) || (pt == tokenRightParens && qt == tokenRightParens) ||
          qt == tokenRightBrace) {
        filled -= 1;
        left = 0;
        continue;
      }
      if (pt == tokenExpression && qt == tokenOperator && q.token.starts_with('*')) {
        q.tokenType = tokenVariable;
        // The remaining pair rules would still test the old type in qt, so they are passed over
        // and only the phrase lookup follows.
        toJoin = true;
      }
      if (!toJoin) {
        if (pt == tokenSQLType && (qt & 0x43f0) != 0) {
          p = q;
          filled -= 1;
          left = 0;
          continue;
        }
        if (pt == tokenKeyword && Strcasematch(p.token, "AS") && (qt & 0x4e1) != 0) {
          filled -= 2;
          left = 0;
          continue;
        }
        if (pt == tokenLeftParens && qt == tokenUnaryOperator) {
          filled -= 1;
          // Steps back one slot so that the token before the parenthesis is looked at again with
          // its new neighbours.
          if (left > 0) left -= 1;
          continue;
        }
        if ((pt & kOperatorClass) != 0 && (qt & (tokenUnaryOperator | tokenSQLType)) != 0) {
          filled -= 1;
          left = 0;
          continue;
        }
        if (pt == tokenSemicolon && qt == tokenFunction && HasPrefixCase(q.token, "IF")) {
          q.tokenType = tokenTSQL;
          continue;
        }
        if (pt == tokenLeftBrace && qt == tokenBareword) {
          if (!q.token.empty()) {
            filled -= 2;
            left = 0;
            continue;
          }
          q.tokenType = tokenEvil;
          // Stops at once. The count ends at the evil token so that IsSQLIRaw finds it in its
          // scan.
          return static_cast<int>(left + 2);
        }
        // Collation names such as utf8_general_ci hold an underscore, which tells them from an
        // ordinary word after the keyword.
        if (pt == tokenCollate && qt == tokenBareword && q.token.find('_') != npos) {
          q.tokenType = tokenSQLType;
          left = 0;
          continue;
        }
        if (pt == tokenBackslash) {
          if ((qt & (tokenOperator | tokenUnaryOperator)) != 0 && q.token.size() == 1 &&
              kBackslashOperators.Contains(q.token[0])) {
            p.tokenType = tokenNumber;
            left = 0;
          } else {
            p = q;
            filled -= 1;
            left = 0;
          }
          continue;
        }
        if ((pt & (tokenVariable | tokenBareword)) != 0 && qt == tokenLeftParens && SpecialFunction(p.token)) {
          p.tokenType = tokenFunction;
          continue;
        }
        if (pt == tokenKeyword && (Strcasematch(p.token, "IN") || Strcasematch(p.token, "NOT IN"))) {
          // Both outcomes take the token out of the keyword type, so this rule cannot fire on it
          // again.
          p.tokenType = qt == tokenLeftParens ? tokenOperator : tokenBareword;
          continue;
        }
        if (pt == tokenComparison && qt == tokenLeftParens &&
            (Strcasematch(p.token, "LIKE") || Strcasematch(p.token, "NOT LIKE"))) {
          p.tokenType = tokenFunction;
          continue;
        }
      }
      // Two words forming a keyword phrase. The key is built on the stack and given up as soon as it is longer
      // than any keyword, so a long run of merges stays linear.
      if (std::uint32_t t = LookupJoined(p.token, q.token); t != 0) {
        // The joined text replaces P and left returns to 0, so a phrase can grow by another word
        // on a later pass.
        if (p.SetJoined(p.token, q.token, t)) {
          filled -= 1;
          left = 0;
          continue;
        }
      }
    }

    while (more && filled <= 5 && filled - left < 3) readToken();
    // The loop above may fill a sixth slot, Tokens[5], so that a triple starting at slot 3 can
    // still be judged. That slot is lookahead only, since no more than five are reported.
    if (filled - left < 3) {
      left = filled;
      continue;
    }

    // Rules on three tokens P, Q, R; when none matches, left moves on by one.
    {
      SqliToken& p = Tokens[left];
      SqliToken& q = Tokens[left + 1];
      SqliToken& r = Tokens[left + 2];
      const std::uint32_t pt = p.tokenType;
      const std::uint32_t qt = q.tokenType;
      const std::uint32_t rt = r.tokenType;
      const bool qOLike = (qt & kOLike) != 0;
      if (pt == tokenNumber && qOLike && rt == tokenFunction) {
        // The function survives instead of the number, because a parenthesis after it still has to
        // be read as its call.
        p = r;
        filled -= 2;
        left = 0;
      } else if (pt == tokenNumber && qOLike && rt == tokenNumber) {
        filled -= 2;
        left = 0;
      } else if (pt == tokenVariable && qOLike && (rt & (tokenVariable | tokenNumber | tokenBareword)) != 0) {
        filled -= 2;
        left = 0;
      } else if ((pt & (tokenString | tokenNumber | tokenBareword)) != 0 && qOLike &&
                 (rt & (tokenNumber | tokenBareword)) != 0) {
        // Keeps prices in prose, as in "50 % OFF", from being folded like arithmetic.
        if (pt == tokenNumber && q.token == "%" && rt == tokenBareword && Strcasematch(r.token, "OFF")) {
          left += 1;
        } else {
          filled -= 2;
          left = 0;
        }
      } else if (pt == tokenString && qOLike && rt == tokenString && r.token.size() >= 2 && EndsWithQuote(r.token) &&
                 !p.token.empty() && r.token.front() == p.token.back()) {
        // Folds only when the second string is closed and begins with the same quote that ended
        // the first. An unclosed one stays in its slot, so the string test in IsSQLIRaw can see
        // it.
        filled -= 2;
        left = 0;
      } else if ((pt & kValue) != 0 && qt == tokenComma && (rt & kValue) != 0) {
        // Since left goes back to 0, a comma list of such tokens keeps shrinking as it is read and
        // takes one slot however long it is.
        filled -= 2;
        left = 0;
      } else if ((pt & kValue) != 0 && qt == tokenComma && rt == tokenFunction) {
        p = r;
        filled -= 2;
        left = 0;
      } else if ((pt & (tokenKeyword | tokenGroup | tokenExpression)) != 0 && qt == tokenUnaryOperator &&
                 (rt & 0x3e0) != 0) {
        q = r;
        filled -= 1;
        left = 0;
      } else if ((pt & (tokenComma | tokenGroup | tokenExpression)) != 0 && qt == tokenUnaryOperator &&
                 rt == tokenLeftParens) {
        q = r;
        filled -= 1;
        left = 0;
      } else if ((pt & kValue) != 0 && qt == tokenUnaryOperator && q.token == "!" && (rt & kValue) != 0) {
        q = r;
        filled -= 1;
        left = 0;
      } else if (pt == tokenComma && qt == tokenUnaryOperator && ((rt & kValue) != 0 || rt == tokenFunction)) {
        q = r;
        filled -= 1;
        left = 0;
      } else if (pt == tokenBareword && qt == tokenDot && rt == tokenBareword) {
        // Applies to names written with spaces around the dot, such as "x . y". Without the spaces
        // ParseWord has already made one token of them.
        filled -= 2;
        left = 0;
      } else if (pt == tokenExpression && qt == tokenDot && rt == tokenBareword) {
        q = r;
        filled -= 1;
        left = 0;
      } else if ((pt & kValue) != 0 && qt == tokenOperator && q.token == "::" && rt == tokenSQLType) {
        // A cast like "1::int" does not change what the value is, so the value alone is kept.
        filled -= 2;
        left = 0;
      } else if (pt == tokenNumber && qt == tokenOperator && q.token == "%" && rt == tokenLeftParens) {
        // This can leave no slot in use at all; the loop then starts filling from slot 0 again.
        filled -= 3;
        left = 0;
      } else if (pt == tokenFunction && Strcasematch(p.token, "USER") && qt == tokenLeftParens &&
                 rt != tokenRightParens) {
        // A call to USER takes no arguments, so anything but ")" after the parenthesis means that
        // the word is not used as the function.
        p.tokenType = tokenBareword;
        left += 1;
      } else {
        left += 1;
      }
    }
  }

  if (filled >= 5) return 5;
  // A comment at the very end matters to the fingerprint, as it can cut off the rest of the
  // surrounding query. It is added only if nothing followed it and a slot below five is free.
  if (haveLastComment) {
    Tokens[filled] = lastComment;
    return static_cast<int>(filled + 1);
  }
  return static_cast<int>(filled);
}

// ---------------------------------------------------------------------------------------------------------------
// Detector

bool SqliState::IsSQLIRaw(std::string_view input, int newflags) {
  Reset(input, newflags);
  const int count = Fold();
  if (count <= 0) return false;
  // An empty name in the last slot comes from an unfinished backtick; it is counted as a comment
  // before the fingerprint is built.
  if (count > 2 && Tokens[count - 1].tokenType == tokenBareword && Tokens[count - 1].token.empty()) {
    Tokens[count - 1].tokenType = tokenComment;
  }
  for (int i = 0; i < count; ++i) {
    if (Tokens[i].tokenType == tokenEvil) {
      fingerprint_[0] = 'X';
      fingerprintLen_ = 1;
      return true;
    }
  }
  for (int i = 0; i < count; ++i) fingerprint_[i] = TypeCode(Tokens[i].tokenType);
  fingerprintLen_ = static_cast<std::size_t>(count);
  const std::string_view fp = Fingerprint();
  // A listed fingerprint is necessary but not sufficient from here on. The tests below can still
  // turn a short one down.
  if (!IsSqlFingerprint(fp)) return false;

  const std::string_view t0 = Tokens[0].token;
  const std::string_view t1 = Tokens[1].token;
  const std::uint32_t type0 = Tokens[0].tokenType;
  const std::uint32_t type1 = Tokens[1].tokenType;

  if (count == 5) {
    if (fp == "s&(1)" && input.find("d'or") != npos) return false;
    if (fp == "sTnkn" && Strcasematch(t1, "call") && Strcasematch(Tokens[3].token, "when")) return false;
  }
  // Four or five slots are specific enough to stand on the fingerprint alone; shorter ones also
  // occur in ordinary text.
  if (count > 3) return true;
  const SqliToken& last = Tokens[count - 1];
  if (last.tokenType == tokenComment && last.token.find("sp_password") != npos) return true;

  if (count == 2) {
    // StatsTokens counts tokens before folding. Exactly two means that the input was just one
    // token and the union keyword, as in plain prose.
    if (type1 == tokenUnion) return StatsTokens != 2;
    if (t1.starts_with('#')) return false;
    // A bare "--" has size 2 and goes on to the later tests, while dashes with text behind them
    // are taken as ordinary writing.
    if (type1 == tokenComment && t1.size() > 2 && t1.front() == '-') return false;
    if (type0 == tokenBareword && type1 == tokenComment && !t1.starts_with('/')) return false;
    if (type0 == tokenNumber && type1 == tokenComment && t1.starts_with('/')) return true;
    if (input.size() > 16) return false;
    // More raw tokens than slots shows that folding took place. What remains falls through to the
    // tests at the end of the function.
    if (StatsTokens > 2) return true;
  }

  if (count == 3 && type0 == tokenString && (type1 & 0x18000c00) != 0 && Tokens[2].tokenType == tokenString) {
    const std::string_view t2 = Tokens[2].token;
    // Outside quotes both strings are complete literals. In a quote context the first token is
    // text that closes a string already open, which is the case of interest.
    if (flags & flagQuoteNone) return false;
    // The shape to be reported is like "a' = 'b": the last string is left open for the query's own
    // quote to close. A lone quote has size 1 and counts as open.
    if (t2.size() > 1 && EndsWithQuote(t2)) return false;
    if (t0.empty() || t2.empty() || t0.back() != t2.front()) return false;
    if (t1 == "!" || t1 == "~") return false;
    if (t1 == "/" && (t0.find("HREF") != npos || t0.find("href") != npos)) return false;
    if (t0.starts_with('/') && t0.find('?') != npos) return false;
    // Quotes with spaces on their inner sides, as in "a ' = ' b", look like punctuation in prose.
    const bool spaces = t0.size() > 1 && t2.size() > 1 && t0[t0.size() - 2] == ' ' && t2[1] == ' ';
    if (spaces) return false;
    // These two are frequent in paths and prose. If one side is a bare quote, the match is dropped
    // when the other side is longer than four bytes or is a bare quote too.
    if (t1 == "/" || Strcasematch(t1, "LIKE")) {
      if ((t0.size() < 2 || t2.size() < 2 || spaces) &&
          (t0.size() > 4 || t2.size() > 4 || (t0.size() == 1 && t2.size() == 1))) {
        return false;
      }
    }
    return input.size() <= 16;
  }

  // Exactly three raw tokens around a logic word is how a short phrase reads, such as a number,
  // "and" and another number.
  if (type1 == tokenLogicOperator && StatsTokens == 3 &&
      (fp == "s&n" || fp == "n&1" || fp == "1&1" || fp == "1&v" || fp == "1&s")) {
    return false;
  }
  if (fp == "1&1" && input.size() > 10) return false;
  if (type1 != tokenKeyword) return true;
  // A keyword in second place counts only when it starts with INTO and is longer than that word,
  // so a phrase like "INTO OUTFILE" passes and "INTO" alone does not.
  return t1.size() >= 5 && HasPrefixCase(t1, "INTO");
}

SqliResult IsSQLINative(std::string_view s) {
  SqliState state;
  auto matched = [&] { return SqliResult{true, std::string(state.Fingerprint())}; };
  if (state.IsSQLIRaw(s, flagQuoteNone | flagSQLAnsi)) return matched();
  // The flag is read before the call, which clears it through Reset. It therefore tells whether
  // the run just finished met a '#'; without one this second reading is skipped.
  if (state.ReparseAsMySQL && state.IsSQLIRaw(s, flagQuoteNone | flagSQLMySQL)) return matched();
  if (HoldsAny(s, kSingleQuoteContext)) {
    if (state.IsSQLIRaw(s, flagQuoteSingle | flagSQLAnsi)) return matched();
    // Here the flag comes from the single-quote run above, not from the run outside quotes.
    if (state.ReparseAsMySQL && state.IsSQLIRaw(s, flagQuoteSingle | flagSQLMySQL)) return matched();
  }
  if (s.find('"') != npos && state.IsSQLIRaw(s, flagQuoteDouble | flagSQLMySQL)) return matched();
  return {};
}

// Tries the text as given first, then with empty comments removed, then with replacement
// characters turned into spaces. The later forms are built only if the text contains what they
// change, and the first match is returned.
SqliResult IsSQLI(std::string_view s) {
  SqliResult r = IsSQLINative(s);
  if (r.match) return r;
  std::string changed;
  std::string_view input = s;
  if (input.find("/**/") != npos) {
    changed.reserve(input.size());
    for (std::size_t i = 0; i < input.size();) {
      // compare shortens its range near the end of the text, so a tail of fewer than four bytes
      // just compares unequal.
      if (input.compare(i, 4, "/**/") == 0) {
        i += 4;
      } else {
        changed += input[i++];
      }
    }
    input = changed;
    r = IsSQLINative(input);
    if (r.match) return r;
  }
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  // The tokenizer skips U+FFFD only at the start of a token. Within a word its bytes are no
  // delimiters, so "a", U+FFFD, "b" would be one word; a space separates them. This pass starts
  // from the text with the empty comments already removed.
  if (input.find(kReplacement) != npos) {
    std::string spaced;
    spaced.reserve(input.size());
    for (std::size_t i = 0; i < input.size();) {
      if (input.compare(i, 3, kReplacement) == 0) {
        spaced += ' ';
        i += 3;
      } else {
        spaced += input[i++];
      }
    }
    return IsSQLINative(spaced);
  }
  return r;
}

}  // namespace vorsel::injection
