// SQL-injection detector: a tokenizer that turns any byte string into typed SQL tokens, a folding stage that
// merges them into at most five tokens, and the detector that matches the fingerprint of the folded token types
// against a fixed table of attack fingerprints under several quoting contexts.
//
// Thread-safety: all tables are constant. A SqliState belongs to one thread; IsSQLI and IsSQLINative make their
// own state and may run on any number of threads at once. Token texts are views into the input of the current
// run (or into the token's own small buffer for merged keyword phrases): the input must outlive the state's use.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "injection/sqli_types.h"
#include "injection/strspn.h"

namespace vorsel::injection {

// Context flags of one tokenizing run.
inline constexpr int flagQuoteNone = 1;    // the input starts outside any quote
inline constexpr int flagQuoteSingle = 2;  // the input starts inside a string opened by "'"
inline constexpr int flagQuoteDouble = 4;  // the input starts inside a string opened by '"'
inline constexpr int flagSQLAnsi = 8;      // "#" is an operator
inline constexpr int flagSQLMySQL = 16;    // "#" starts a comment to the end of the line

// Longest key of the keyword table, in bytes.
inline constexpr std::size_t kMaxKeywordLength = 29;

// Fingerprint code of a token type ('\0' for a value that is not exactly one known type bit).
char TypeCode(std::uint32_t tokenType);

// The keyword-table type of a word (0 when it is not a key). The word is upper-cased by the Unicode simple
// mapping before the lookup, so "ſelect" finds SELECT.
std::uint32_t LookupKeyword(std::string_view word);

// The number of keys in the keyword table.
std::size_t KeywordCount();

// One SQL token.
class SqliToken {
 public:
  SqliToken() noexcept {}  // leaves buf_ uninitialised: it is read only after a write
  SqliToken(const SqliToken& other) { *this = other; }
  SqliToken& operator=(const SqliToken& other);

  void Set(std::string_view newstring, std::uint32_t newtokentype) {
    token = newstring;
    tokenType = newtokentype;
    owned_ = false;
  }
  // Sets the text to a + " " + b, held in the token's own buffer. Returns false (nothing changed) when the
  // joined text does not fit.
  bool SetJoined(std::string_view a, std::string_view b, std::uint32_t newtokentype);
  // Debugging form: the fingerprint code of the type, a space, and the text.
  std::string String() const;

  std::string_view token;
  std::uint32_t tokenType = 0;

 private:
  static constexpr std::size_t kBufSize = 2 * kMaxKeywordLength + 4;
  bool owned_ = false;
  std::array<char, kBufSize> buf_;  // read only while owned_
};

class SqliState {
 public:
  SqliState() = default;
  SqliState(const SqliState&) = delete;
  SqliState& operator=(const SqliState&) = delete;

  // Starts a run over s; flags 0 means flagQuoteNone | flagSQLAnsi. The token slots keep their contents.
  void Reset(std::string_view s, int flags);
  // Writes the next token into *Current; false when the input is used up.
  bool Tokenize();
  // The current slot gets bytes [from, to) of the remaining input and the type; to bytes are consumed.
  void SetToken(std::size_t from, std::size_t to, std::uint32_t tokentype);
  // Folds the input into at most five tokens (six in one evil case) in Tokens; returns how many.
  int Fold();
  // One detector run over s with the given context flags; leaves the fingerprint in Fingerprint().
  bool IsSQLIRaw(std::string_view s, int flags);
  // True when the codes of slots 0..4 form one of the special forms that folding collapses.
  bool SpecialForms5() const;

  std::string_view Fingerprint() const { return {fingerprint_.data(), fingerprintLen_}; }

  std::string_view s;     // the whole input of the run
  std::string_view orig;  // the input that remains
  std::size_t pos = 0;    // bytes of orig the last parser consumed
  std::size_t tpos = 0;
  int flags = 0;
  bool ReparseAsMySQL = false;
  SqliToken* Current = nullptr;
  std::array<SqliToken, 6> Tokens{};
  int StatsTokens = 0;

 private:
  void Dispatch();
  void ParseOperator1();
  void ParseOperator2();
  void ParseEOLComment();
  void ParseSlash();
  void ParseStringCore(char quote, std::size_t offset, std::uint32_t tokentype);
  void ParseUTFQuote();
  void ParseBXstring(const ByteSet& digits);
  void ParseTick();
  void ParseVar();
  void ParseMoney();
  void ParseNumber();
  void ParseWord();

  std::array<char, 8> fingerprint_{};
  std::size_t fingerprintLen_ = 0;
};

// Result of the detector: whether the input is SQL injection and the fingerprint that matched ("" otherwise).
struct SqliResult {
  bool match = false;
  std::string fingerprint;
};

// The input over all contexts; the first context that matches decides.
SqliResult IsSQLINative(std::string_view s);
// IsSQLINative, retried with every "/**/" removed and then with U+FFFD replaced by a space.
SqliResult IsSQLI(std::string_view s);

// Membership in the attack fingerprints and in the low-quality fingerprints.
bool IsSqlFingerprint(std::string_view fingerprint);
bool IsLowqFingerprint(std::string_view fingerprint);
std::span<const std::string_view> SqlFingerprints();
std::span<const std::string_view> LowqFingerprints();

// True when word matches one of the special function names (USER, DATABASE, ...) in any ASCII letter case.
bool SpecialFunction(std::string_view word);

}  // namespace vorsel::injection
