#include "injection/shlex/shlex.h"

#include <algorithm>
#include <utility>

#include "core/utf8.h"

namespace vorsel::injection::shlex {
namespace {

// Collects the bytes of one token. While every byte appended so far is the next byte of the input text, the
// token is kept as a view of the input; at the first byte that breaks that (after a skipped quote or escape,
// or the lead byte), the bytes move into the scratch buffer.
class Sink {
 public:
  Sink(std::string_view text, PooledBuffer& scratch) : text_(text), scratch_(scratch) {}

  // Appends byte c read at text offset off (npos for the lead byte).
  void Append(unsigned char c, std::size_t off) {
    if (!inBuf_) {
      if (len_ == 0 && off != std::string_view::npos) {
        start_ = off;
        len_ = 1;
        return;
      }
      if (len_ != 0 && off != std::string_view::npos && off == start_ + len_) {
        ++len_;
        return;
      }
      MoveToBuffer();
    }
    buf_->push_back(static_cast<char>(c));
  }

  // Appends run, the text bytes from offset off on.
  void AppendRun(std::string_view run, std::size_t off) {
    if (run.empty()) return;
    if (!inBuf_) {
      if (len_ == 0) {
        start_ = off;
        len_ = run.size();
        return;
      }
      if (off == start_ + len_) {
        len_ += run.size();
        return;
      }
      MoveToBuffer();
    }
    buf_->append(run);
  }

  std::string_view View() const { return inBuf_ ? std::string_view(*buf_) : text_.substr(start_, len_); }

 private:
  // Copies the token so far into the scratch buffer, sized once for the rest of the text (a token never
  // holds more bytes than are left, plus the lead byte), so it does not grow step by step.
  void MoveToBuffer() {
    buf_ = &scratch_.Get();
    buf_->clear();
    const std::size_t consumed = len_ == 0 ? 0 : start_ + len_;
    buf_->reserve(len_ + (text_.size() - std::min(consumed, text_.size())) + 1);
    buf_->append(text_.substr(start_, len_));
    inBuf_ = true;
  }

  std::string_view text_;
  PooledBuffer& scratch_;
  std::string* buf_ = nullptr;  // the scratch buffer once the token left the input
  std::size_t start_ = 0;
  std::size_t len_ = 0;
  bool inBuf_ = false;
};

// Moves the bytes that the current state would append one by one, up to the first byte keep() rejects, in
// one step. Only an optimisation: the state table below gives the same result byte by byte.
template <typename Keep>
void AppendRunWhile(Reader& input, const tokenClassifier& classifier, Sink& sink, Keep keep) {
  std::string_view rest = input.Rest();
  std::size_t k = 0;
  while (k < rest.size() && keep(classifier.ClassifyRune(static_cast<unsigned char>(rest[k])))) ++k;
  if (k == 0) return;
  sink.AppendRun(rest.substr(0, k), input.RestOffset());
  input.Advance(k);
}

// Scans one token from input (the state table of the lexer).
Status scanStream(Reader& input, const tokenClassifier& classifier, Sink& sink, TokenType& type) {
  lexerState state = startState;
  type = UnknownToken;
  for (;;) {
    const int next = input.ReadByte();
    const unsigned char c = next < 0 ? 0 : static_cast<unsigned char>(next);
    const runeTokenClass cls = next < 0 ? eofRuneClass : classifier.ClassifyRune(c);
    auto append = [&] { sink.Append(c, input.LastTextOffset()); };
    switch (state) {
      case startState:
        switch (cls) {
          case spaceRuneClass:
            break;
          case escapingQuoteRuneClass:
            type = WordToken;
            state = quotingEscapingState;
            break;
          case nonEscapingQuoteRuneClass:
            type = WordToken;
            state = quotingState;
            break;
          case escapeRuneClass:
            type = WordToken;
            state = escapingState;
            break;
          case commentRuneClass:
            type = CommentToken;
            state = commentState;
            break;
          case operatorRuneClass:
            type = WordToken;
            append();
            state = operatorState;
            break;
          case eofRuneClass:
            type = UnknownToken;
            return Status::EndOfInput;
          default:  // ordinary bytes and digits
            type = WordToken;
            append();
            state = inWordState;
            break;
        }
        break;

      case inWordState:
        switch (cls) {
          case spaceRuneClass:
          case operatorRuneClass:
            input.UnreadByte();
            return Status::Ok;
          case eofRuneClass:
            return Status::Ok;
          case escapingQuoteRuneClass:
            state = quotingEscapingState;
            break;
          case nonEscapingQuoteRuneClass:
            state = quotingState;
            break;
          case escapeRuneClass:
            state = escapingState;
            break;
          default:  // ordinary bytes, digits and '#'
            append();
            AppendRunWhile(input, classifier, sink, [](runeTokenClass k) {
              return k == unknownRuneClass || k == commentRuneClass || k == digitRuneClass;
            });
            break;
        }
        break;

      case escapingState:
        if (cls == eofRuneClass) return Status::EOFAfterEscape;
        append();
        state = inWordState;
        break;

      case escapingQuotedState:
        if (cls == eofRuneClass) return Status::EOFAfterEscape;
        append();
        state = quotingEscapingState;
        break;

      case quotingEscapingState:
        if (cls == escapingQuoteRuneClass) {
          state = inWordState;
        } else if (cls == escapeRuneClass) {
          state = escapingQuotedState;
        } else if (cls == eofRuneClass) {
          return Status::EOFAfterQuote;
        } else {
          append();
          AppendRunWhile(input, classifier, sink,
                         [](runeTokenClass k) { return k != escapingQuoteRuneClass && k != escapeRuneClass; });
        }
        break;

      case quotingState:
        if (cls == nonEscapingQuoteRuneClass) {
          state = inWordState;
        } else if (cls == eofRuneClass) {
          return Status::EOFAfterQuote;
        } else {
          append();
          AppendRunWhile(input, classifier, sink, [](runeTokenClass k) { return k != nonEscapingQuoteRuneClass; });
        }
        break;

      case commentState:
        if (cls == eofRuneClass) return Status::Ok;
        if (cls == spaceRuneClass && c == '\n') return Status::Ok;  // the line feed is consumed
        append();
        break;

      case operatorState:
        if (cls == operatorRuneClass || cls == digitRuneClass) {
          append();
        } else if (cls == eofRuneClass) {
          return Status::Ok;
        } else {
          input.UnreadByte();
          return Status::Ok;
        }
        break;
    }
  }
}

}  // namespace

const core::Error& errorEOF() {
  static const core::Error e("EOF");
  return e;
}
const core::Error& errorEOFAfterEscape() {
  static const core::Error e("EOF found after escape character");
  return e;
}
const core::Error& errorEOFAfterQuote() {
  static const core::Error e("EOF found when expecting closing quote");
  return e;
}

const core::Error& ErrorOf(Status status) {
  static const core::Error none;
  switch (status) {
    case Status::Ok:
      return none;
    case Status::EndOfInput:
      return errorEOF();
    case Status::EOFAfterEscape:
      return errorEOFAfterEscape();
    case Status::EOFAfterQuote:
      return errorEOFAfterQuote();
  }
  return none;
}

void tokenClassifier::addRuneClass(std::string_view runes, runeTokenClass cls) {
  // Each character (a UTF-8 sequence, or a byte that starts none) gives its low byte the class.
  while (!runes.empty()) {
    core::DecodedRune d = core::DecodeRune(runes);
    const bool invalid = d.rune == core::kRuneError && d.width <= 1;
    const unsigned char low =
        invalid ? static_cast<unsigned char>(runes[0]) : static_cast<unsigned char>(d.rune & 0xFF);
    classes_[low] = cls;
    runes.remove_prefix(d.width == 0 ? 1 : d.width);
  }
}

tokenClassifier newDefaultClassifier() {
  tokenClassifier t;
  t.addRuneClass(" \t\r\n", spaceRuneClass);
  t.addRuneClass("\"", escapingQuoteRuneClass);
  t.addRuneClass("'", nonEscapingQuoteRuneClass);
  t.addRuneClass("\\", escapeRuneClass);
  t.addRuneClass("#", commentRuneClass);
  t.addRuneClass(";|&><", operatorRuneClass);
  t.addRuneClass("0123456789", digitRuneClass);
  return t;
}

BufferPool::BufferPool() { free_.reserve(kMaxBuffers); }

std::string BufferPool::Take() {
  if (free_.empty()) return std::string();
  std::string b = std::move(free_.back());
  free_.pop_back();
  b.clear();
  return b;
}

void BufferPool::Give(std::string buf) {
  if (buf.capacity() > kMaxKeptCapacity) return;
  if (free_.size() < kMaxBuffers) free_.push_back(std::move(buf));
}

BufferPool& bufPool() {
  thread_local BufferPool pool;
  return pool;
}

void PooledBuffer::Release() { bufPool().Give(std::move(buf_)); }

std::string& PooledBuffer::Get() {
  if (!taken_) {
    buf_ = bufPool().Take();
    taken_ = true;
  }
  return buf_;
}

runeTokenClass Tokenizer::NextTokenClass() const {
  if (input_.LeadPending()) {
    const runeTokenClass lead = classifier_->ClassifyRune(input_.Lead());
    if (lead != spaceRuneClass) return lead;
  }
  for (char c : input_.LeadPending() ? input_.Text() : input_.Rest()) {
    const runeTokenClass cls = classifier_->ClassifyRune(static_cast<unsigned char>(c));
    if (cls != spaceRuneClass) return cls;
  }
  return eofRuneClass;
}

namespace {

// The class bits of the bytes that go on a word of ordinary bytes, and of those that go on an operator run.
constexpr unsigned kWordRun = (1u << unknownRuneClass) | (1u << commentRuneClass) | (1u << digitRuneClass);
constexpr unsigned kOperatorRun = (1u << operatorRuneClass) | (1u << digitRuneClass);

// The state table's scan of one token (kept out of line: most tokens never need it).
[[gnu::noinline]] Status ScanToken(Reader& input, const tokenClassifier& classifier, PooledBuffer& scratch,
                                   TokenType& type, std::string_view& text) {
  Sink sink(input.Text(), scratch);
  Status st = scanStream(input, classifier, sink, type);
  text = st == Status::EndOfInput ? std::string_view() : sink.View();
  return st;
}

}  // namespace

Status Tokenizer::NextView(PooledBuffer& scratch, TokenType& type, std::string_view& text) {
  // The tokens that are one run of the input, a word of ordinary bytes that a separator, an operator or the end
  // ends, or an operator run, are taken at once; any other token (one that starts or holds a quote or an escape,
  // a comment, the lead byte) goes through the state table from its first byte. Both give the same token.
  if (!input_.LeadPending()) {
    const std::string_view rest = input_.Rest();
    const std::size_t n = rest.size();
    auto bit = [&](std::size_t i) { return 1u << classifier_->ClassifyRune(static_cast<unsigned char>(rest[i])); };
    std::size_t i = 0;
    while (i < n && bit(i) == (1u << spaceRuneClass)) ++i;
    if (i < n) {
      const unsigned first = bit(i);
      std::size_t j = i + 1;
      if (first & ((1u << unknownRuneClass) | (1u << digitRuneClass))) {
        while (j < n && (bit(j) & kWordRun)) ++j;
        if (j == n || (bit(j) & ((1u << spaceRuneClass) | (1u << operatorRuneClass)))) {
          type = WordToken;
          text = rest.substr(i, j - i);
          input_.Advance(j);
          return Status::Ok;
        }
      } else if (first == (1u << operatorRuneClass)) {
        while (j < n && (bit(j) & kOperatorRun)) ++j;
        type = WordToken;
        text = rest.substr(i, j - i);
        input_.Advance(j);
        return Status::Ok;
      }
    }
    input_.Advance(i);  // separators are skipped by the state table as well
  }
  return ScanToken(input_, *classifier_, scratch, type, text);
}

Status Tokenizer::Next(Token& token) {
  PooledBuffer scratch;
  std::string_view text;
  TokenType type;
  Status st = NextView(scratch, type, text);
  token.tokenType = type;
  token.value.assign(text);
  return st;
}

Status Lexer::NextView(PooledBuffer& scratch, std::string_view& word) {
  for (;;) {
    TokenType type;
    std::string_view text;
    Status st = tokenizer_.NextView(scratch, type, text);
    if (st != Status::Ok) {
      word = std::string_view();
      return st;
    }
    if (type == CommentToken) continue;
    word = text;
    return Status::Ok;
  }
}

Status Lexer::Next(std::string& word) {
  PooledBuffer scratch;
  std::string_view view;
  Status st = NextView(scratch, view);
  word.assign(view);
  return st;
}

}  // namespace vorsel::injection::shlex
