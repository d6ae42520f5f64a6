// Shell-word lexer: splits a text into shell-like words. Double-quoted parts take backslash escapes,
// single-quoted parts are literal, a backslash outside quotes escapes the next byte, '#' at the start of a
// word begins a comment that runs to the end of the line, and runs of the operator bytes ';', '|', '&', '>'
// and '<' (with any digits after them) are words of their own.
//
// A Tokenizer returns every token (words and comments); a Lexer returns words only. Both read from their own
// Reader and keep nothing between calls but the read position. Scans borrow byte buffers from their thread's
// pool (bufPool) instead of allocating one per token; a buffer that a token fills is sized once for the rest
// of the input, so a huge input costs one allocation per buffer, not one per doubling.
//
// Thread safety: a Tokenizer or Lexer belongs to one thread; defaultClassifier is constant after start-up and
// each thread has its own bufPool, so any number of lexers run at once without sharing a lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace vorsel::injection::shlex {

// Token types.
enum TokenType : int {
  UnknownToken = 0,  // the empty token that comes with the end of input
  WordToken = 1,
  CommentToken = 3,
};

// Byte classes of the classifier.
enum runeTokenClass : std::uint8_t {
  unknownRuneClass = 0,           // ordinary word byte
  spaceRuneClass = 1,             // separator: space, tab, carriage return, line feed
  escapingQuoteRuneClass = 2,     // the double quote: escapes work inside
  nonEscapingQuoteRuneClass = 3,  // the single quote: everything inside is literal
  escapeRuneClass = 4,            // the backslash
  commentRuneClass = 5,           // '#'
  operatorRuneClass = 6,          // ';', '|', '&', '>', '<'
  eofRuneClass = 7,               // the class of the end of input
  digitRuneClass = 8,             // '0'-'9': ordinary, but continues an operator run
};

// The states of one scan.
enum lexerState : std::uint8_t {
  startState = 0,
  inWordState = 1,
  escapingState = 2,
  escapingQuotedState = 3,
  quotingEscapingState = 4,
  quotingState = 5,
  commentState = 6,
  operatorState = 7,
};

// The outcome of reading one token or word.
enum class Status : std::uint8_t {
  Ok,
  EndOfInput,      // "EOF"
  EOFAfterEscape,  // "EOF found after escape character"
  EOFAfterQuote,   // "EOF found when expecting closing quote"
};

// The error value of a status that is not Ok (the Ok status gives an empty error). The three errors are made
// once and shared.
const core::Error& ErrorOf(Status status);
const core::Error& errorEOF();
const core::Error& errorEOFAfterEscape();
const core::Error& errorEOFAfterQuote();

// Maps a byte to its class; bytes not added have class 0.
class tokenClassifier {
 public:
  // Gives every byte of runes the class.
  void addRuneClass(std::string_view runes, runeTokenClass cls);
  runeTokenClass ClassifyRune(unsigned char c) const { return classes_[c]; }

 private:
  std::array<runeTokenClass, 256> classes_{};
};

tokenClassifier newDefaultClassifier();
// The default classifier, built once (inline, so that a lexer's construction only tests that it is built).
inline const tokenClassifier& defaultClassifier() {
  static const tokenClassifier c = newDefaultClassifier();
  return c;
}

// A pool of growable byte buffers for one thread. Take gives an empty buffer (keeping the capacity of a
// pooled one); Give returns one. Buffers beyond a bounded count, or grown beyond a bounded size by a huge
// input, are freed instead of kept.
class BufferPool {
 public:
  static constexpr std::size_t kMaxBuffers = 16;
  static constexpr std::size_t kMaxKeptCapacity = 64 * 1024;

  BufferPool();
  std::string Take();
  void Give(std::string buf);

 private:
  std::vector<std::string> free_;
};
// The calling thread's pool.
BufferPool& bufPool();

// A buffer borrowed from bufPool on first use and returned when this object ends.
class PooledBuffer {
 public:
  PooledBuffer() = default;
  PooledBuffer(const PooledBuffer&) = delete;
  PooledBuffer& operator=(const PooledBuffer&) = delete;
  ~PooledBuffer() {
    if (taken_) Release();
  }
  // The buffer, emptied the first time it is borrowed.
  std::string& Get();

 private:
  void Release();

  bool taken_ = false;
  std::string buf_;
};

// A reader over one text: a position that advances per byte and can move back by one. An optional lead
// byte is read before the text, as if it had been prepended.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}
  Reader(char lead, std::string_view text) : text_(text), lead_(static_cast<unsigned char>(lead)), hasLead_(true) {}

  // The next byte, or -1 at the end.
  int ReadByte() {
    std::size_t total = text_.size() + (hasLead_ ? 1 : 0);
    if (pos_ >= total) {
      atEnd_ = true;
      return -1;
    }
    atEnd_ = false;
    std::size_t p = pos_++;
    if (hasLead_) return p == 0 ? lead_ : static_cast<unsigned char>(text_[p - 1]);
    return static_cast<unsigned char>(text_[p]);
  }
  // Moves back over the byte just read (nothing after reading the end).
  void UnreadByte() {
    if (!atEnd_ && pos_ > 0) --pos_;
  }
  // The text offset of the byte most recently read; npos for the lead byte.
  std::size_t LastTextOffset() const {
    if (pos_ == 0) return std::string_view::npos;
    std::size_t p = pos_ - 1;
    if (!hasLead_) return p;
    return p == 0 ? std::string_view::npos : p - 1;
  }
  std::string_view Text() const { return text_; }
  // The text from the read position on (empty while the lead byte is unread), and a move over n of its
  // bytes, for reading runs of bytes at once.
  std::string_view Rest() const {
    if (hasLead_ && pos_ == 0) return {};
    std::size_t off = hasLead_ ? pos_ - 1 : pos_;
    return text_.substr(off);
  }
  std::size_t RestOffset() const { return hasLead_ ? (pos_ == 0 ? 0 : pos_ - 1) : pos_; }
  // True while the lead byte is still to be read.
  bool LeadPending() const { return hasLead_ && pos_ == 0; }
  unsigned char Lead() const { return lead_; }
  void Advance(std::size_t n) {
    pos_ += n;
    atEnd_ = false;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
  unsigned char lead_ = 0;
  bool hasLead_ = false;
  bool atEnd_ = false;
};

struct Token {
  TokenType tokenType = UnknownToken;
  std::string value;

  // True when both tokens exist and have the same type and value.
  bool Equal(const Token* other) const {
    return other != nullptr && tokenType == other->tokenType && value == other->value;
  }
};

// Returns every token of its reader.
class Tokenizer {
 public:
  explicit Tokenizer(Reader input, const tokenClassifier& classifier = defaultClassifier())
      : input_(input), classifier_(&classifier) {}

  // Reads the next token: takes a buffer from bufPool, scans into it, returns it and copies the value out.
  // With EOFAfterEscape or EOFAfterQuote the token holds what was read; with EndOfInput it is empty.
  Status Next(Token& token);

  // Reads the next token without copying: text is a view into the input when the token is a contiguous part
  // of it, otherwise into scratch (borrowed from bufPool only then). Valid until scratch or the input change.
  Status NextView(PooledBuffer& scratch, TokenType& type, std::string_view& text);

  // The class of the first byte after the separators at the read position (eofRuneClass at the end), which
  // is the class the next token starts with; nothing is read.
  runeTokenClass NextTokenClass() const;

 private:
  Reader input_;
  const tokenClassifier* classifier_;
};

// Returns only the words of its reader: comments are skipped; an error ends with an empty word.
class Lexer {
 public:
  explicit Lexer(Reader input, const tokenClassifier& classifier = defaultClassifier())
      : tokenizer_(input, classifier) {}

  // The next word in word; on any status but Ok, word is empty (a partly read word is dropped).
  Status Next(std::string& word);
  // The next word as a view (see Tokenizer::NextView); on any status but Ok, word is empty.
  Status NextView(PooledBuffer& scratch, std::string_view& word);
  // The class the next token starts with (see Tokenizer::NextTokenClass).
  runeTokenClass NextTokenClass() const { return tokenizer_.NextTokenClass(); }

 private:
  Tokenizer tokenizer_;
};

}  // namespace vorsel::injection::shlex
