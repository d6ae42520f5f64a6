// Lexer and recursive-descent parser of the template language.
#include <algorithm>
#include <charconv>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "core/parse.h"
#include "core/quote.h"
#include "core/utf8.h"
#include "tmpl/ast.h"
#include "tmpl/template.h"

namespace vorsel::tmpl {

// ---------------------------------------------------------------------------------------------------------------
// Node text forms.

void ListNode::Print(std::string& out) const {
  for (const auto& n : nodes) n->Print(out);
}
void TextNode::Print(std::string& out) const { out += text; }
void VariableNode::Print(std::string& out) const {
  out += name;
  for (const auto& f : fields) {
    out += '.';
    out += f;
  }
}
void PipeNode::Print(std::string& out) const {
  // Prints the declaration first, as in "$i, $v := .Items", then the stages joined by " | ".
  if (!decl.empty()) {
    for (size_t i = 0; i < decl.size(); ++i) {
      if (i) out += ", ";
      decl[i]->Print(out);
    }
    out += isAssign ? " = " : " := ";
  }
  for (size_t i = 0; i < cmds.size(); ++i) {
    if (i) out += " | ";
    cmds[i]->Print(out);
  }
}
void CommandNode::Print(std::string& out) const {
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) out += ' ';
    // A pipeline used as an argument needs its parentheses back; without them its stages would
    // read as stages of the outer pipeline.
    if (args[i]->type == NodeType::kPipe) {
      out += '(';
      args[i]->Print(out);
      out += ')';
    } else {
      args[i]->Print(out);
    }
  }
}
void ActionNode::Print(std::string& out) const {
  out += "{{";
  pipe->Print(out);
  out += "}}";
}
void BranchNode::Print(std::string& out) const {
  const char* name = type == NodeType::kIf ? "if" : type == NodeType::kRange ? "range" : "with";
  out += "{{";
  out += name;
  out += ' ';
  pipe->Print(out);
  out += "}}";
  list->Print(out);
  // An "else if" is stored as an else list holding one if node, so {{if .A}}x{{else if
  // .B}}y{{end}} prints as {{if .A}}x{{else}}{{if .B}}y{{end}}{{end}}.
  if (elseList) {
    out += "{{else}}";
    elseList->Print(out);
  }
  out += "{{end}}";
}
void LeafNode::Print(std::string& out) const {
  switch (type) {
    case NodeType::kBreak:
      out += "{{break}}";
      break;
    case NodeType::kContinue:
      out += "{{continue}}";
      break;
    case NodeType::kDot:
      out += '.';
      break;
    case NodeType::kNil:
      out += "nil";
      break;
    case NodeType::kEnd:
      out += "{{end}}";
      break;
    case NodeType::kElse:
      out += "{{else}}";
      break;
    default:
      break;
  }
}
void IdentifierNode::Print(std::string& out) const { out += name; }
void FieldNode::Print(std::string& out) const {
  for (const auto& f : fields) {
    out += '.';
    out += f;
  }
}
void ChainNode::Print(std::string& out) const {
  // As in CommandNode, a parenthesized pipeline gets its parentheses back, so that the fields
  // after it still apply to its whole result.
  if (node->type == NodeType::kPipe) {
    out += '(';
    node->Print(out);
    out += ')';
  } else {
    node->Print(out);
  }
  for (const auto& f : fields) {
    out += '.';
    out += f;
  }
}
void BoolNode::Print(std::string& out) const { out += value ? "true" : "false"; }
// The source spelling is kept, so 0x10 prints as 0x10 and not as 16.
void NumberNode::Print(std::string& out) const { out += text; }
void StringNode::Print(std::string& out) const { out += quoted; }

// ---------------------------------------------------------------------------------------------------------------
// FuncMap and Template.

FuncMap& FuncMap::Add(std::string_view name, const Callable* fn) {
  if (fn == nullptr) return *this;
  // A later entry replaces an earlier one of the same name. The map stores the bare pointer, and
  // parsed identifier nodes copy it, so the Callable must outlive both the map and the templates
  // parsed with it.
  fns_[std::string(name)] = fn;
  return *this;
}

FuncMap& FuncMap::Add(std::span<const Callable* const> table) {
  for (const Callable* fn : table) {
    if (fn) Add(fn->name, fn);
  }
  return *this;
}

const Callable* FuncMap::Find(std::string_view name) const {
  auto it = fns_.find(std::string(name));
  return it == fns_.end() ? nullptr : it->second;
}

Template::~Template() = default;

namespace {

// ---------------------------------------------------------------------------------------------------------------
// Lexer.

enum class Tok : uint8_t {
  kError,
  kBool,
  kChar,  // printable ASCII character (',' for range declarations)
  kCharConstant,
  kAssign,
  kDeclare,
  kEOF,
  kField,
  kIdentifier,
  kLeftDelim,
  kLeftParen,
  kNumber,
  kPipe,
  kRawString,
  kRightDelim,
  kRightParen,
  kSpace,
  kString,
  kText,
  kVariable,
  kKeyword,  // marker: everything below prints as <val>
  kBlock,
  kBreak,
  kContinue,
  kDot,
  kDefine,
  kElse,
  kEnd,
  kIf,
  kNil,
  kRange,
  kTemplate,
  kWith,
};

// The val of a token is a view: into the lexer's input for ordinary tokens, into the lexer's err_
// for kError. Both must stay in place while the tokens are in use.
struct Token {
  Tok typ;
  uint32_t pos;
  int line;
  std::string_view val;
};

bool IsSpaceByte(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The dash counts as a marker only with a blank beside it: "{{- 3}}" trims the text before it,
// while "{{-3}}" holds the number -3.
bool HasLeftTrimMarker(std::string_view s) { return s.size() >= 2 && s[0] == '-' && IsSpaceByte(s[1]); }
bool HasRightTrimMarker(std::string_view s) { return s.size() >= 2 && IsSpaceByte(s[0]) && s[1] == '-'; }

std::string FormatU(char32_t r) {  // %#U
  char buf[32];
  std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(r));
  std::string s = buf;
  // A printable rune is shown as well, as in "U+0023 '#'"; one that is not gives the number alone,
  // as in "U+0001".
  if (core::IsPrint(r)) {
    s += " '";
    core::AppendRune(s, r);
    s += "'";
  }
  return s;
}

// Cuts the whole template into tokens before parsing starts. LexText handles the text between
// actions and LexAction the inside of one; both return false once the final token, kEOF or kError,
// is out. Run moves the tokens away, so a lexer serves for one run.
class Lexer {
 public:
  explicit Lexer(std::string_view in) : in_(in) {}

  std::vector<Token> Run() {
    while (LexText()) {
    }
    return std::move(toks_);
  }
  const std::string& ErrorText() const { return err_; }

 private:
  int LineAt(size_t pos) {
    // Positions only grow, so count newlines incrementally.
    if (pos < linePos_) {
      linePos_ = 0;
      line_ = 1;
    }
    for (; linePos_ < pos && linePos_ < in_.size(); ++linePos_) {
      if (in_[linePos_] == '\n') ++line_;
    }
    return line_;
  }
  void Emit(Tok t, size_t start, size_t end) {
    toks_.push_back(Token{t, static_cast<uint32_t>(start), LineAt(start), in_.substr(start, end - start)});
  }
  bool Error(std::string msg, size_t at) {
    // err_ is set before the token is made, because the token's val views it. The false result
    // lets callers write "return Error(...)" to report and stop in one step.
    err_ = std::move(msg);
    toks_.push_back(Token{Tok::kError, static_cast<uint32_t>(at), LineAt(at), err_});
    return false;
  }
  void EmitEOF() { toks_.push_back(Token{Tok::kEOF, static_cast<uint32_t>(in_.size()), LineAt(in_.size()), {}}); }

  // Text up to the next action; false when the input is done (EOF or error emitted).
  bool LexText() {
    size_t x = in_.find("{{", pos_);
    if (x == std::string_view::npos) {
      if (pos_ < in_.size()) Emit(Tok::kText, pos_, in_.size());
      pos_ = in_.size();
      EmitEOF();
      return false;
    }
    // textEnd moves back over the blanks before a "{{- ". Text that consists of blanks alone then
    // yields no token at all.
    size_t textEnd = x;
    bool trimLeft = HasLeftTrimMarker(in_.substr(x + 2));
    if (trimLeft) {
      while (textEnd > pos_ && IsSpaceByte(in_[textEnd - 1])) --textEnd;
    }
    if (textEnd > pos_) Emit(Tok::kText, pos_, textEnd);
    pos_ = x;
    // Skips the delimiter and, with a trim marker, the dash and the one blank that belongs to it.
    // A comment must start exactly here to be taken as one.
    size_t after = x + 2 + (trimLeft ? 2 : 0);
    if (in_.substr(after).starts_with("/*")) {
      size_t c = in_.find("*/", after + 2);
      if (c == std::string_view::npos) return Error("unclosed comment", x);
      pos_ = c + 2;
      bool trimRight = false;
      if (HasRightTrimMarker(in_.substr(pos_)) && in_.substr(pos_ + 2).starts_with("}}")) {
        trimRight = true;
        pos_ += 4;
      } else if (in_.substr(pos_).starts_with("}}")) {
        pos_ += 2;
      } else {
        return Error("comment ends before closing delimiter", pos_);
      }
      if (trimRight) {
        while (pos_ < in_.size() && IsSpaceByte(in_[pos_])) ++pos_;
      }
      // A comment leaves no token behind, so the parser sees only the texts on either side of it.
      return true;
    }
    Emit(Tok::kLeftDelim, x, x + 2);
    pos_ = after;
    return LexAction();
  }

  // Matches "}}" as well as a blank followed by "-}}". It moves nothing; the caller steps over the
  // marker when trim is set.
  bool AtRightDelim(bool& trim) const {
    std::string_view rest = in_.substr(pos_);
    if (HasRightTrimMarker(rest) && rest.substr(2).starts_with("}}")) {
      trim = true;
      return true;
    }
    trim = false;
    return rest.starts_with("}}");
  }

  bool AtTerminator() const {
    if (pos_ >= in_.size()) return true;
    char r = in_[pos_];
    if (IsSpaceByte(r)) return true;
    // The dot is among the terminators, so ".A.B" comes out as two field tokens and "$x.A" as a
    // variable and a field, which Operand joins again.
    switch (r) {
      case '.':
      case ',':
      case '|':
      case ':':
      case ')':
      case '(':
        return true;
      default:
        break;
    }
    return in_.substr(pos_).starts_with("}}");
  }

  // Width of an alphanumeric rune at i (0 when none): '_', letters, digits.
  size_t AlnumAt(size_t i) const {
    if (i >= in_.size()) return 0;
    unsigned char c = static_cast<unsigned char>(in_[i]);
    if (c < 0x80) return (c == '_' || std::isalnum(c)) ? 1 : 0;
    core::DecodedRune d = core::DecodeRune(in_.substr(i));
    if (d.rune == core::kRuneError) return 0;
    // Outside ASCII, a rune counts as a letter when it has another case or lies in one of the
    // three listed ranges. Other runes, and text that does not decode, end the word.
    bool letter = core::ToLowerRune(d.rune) != d.rune || core::ToUpperRune(d.rune) != d.rune ||
                  (d.rune >= 0x4E00 && d.rune <= 0x9FFF) || (d.rune >= 0x3040 && d.rune <= 0x30FF) ||
                  (d.rune >= 0xAC00 && d.rune <= 0xD7A3);
    return letter ? d.width : 0;
  }

  char32_t RuneAt(size_t i) const {
    if (i >= in_.size()) return 0;
    return core::DecodeRune(in_.substr(i)).rune;
  }

  // Fields (.x), variables ($x), identifiers and keywords.
  bool LexWord(size_t start, Tok fieldOrVar) {
    // A lone "$" is the variable named "$", and a lone "." is the dot itself.
    if (fieldOrVar != Tok::kIdentifier && AtTerminator()) {
      Emit(fieldOrVar == Tok::kVariable ? Tok::kVariable : Tok::kDot, start, pos_);
      return true;
    }
    while (size_t w = AlnumAt(pos_)) pos_ += w;
    // A word must be followed by a terminator, so "a#b" fails at the '#' and does not split into
    // several tokens.
    if (!AtTerminator()) return Error("bad character " + FormatU(RuneAt(pos_)), pos_);
    std::string_view word = in_.substr(start, pos_ - start);
    // Fields and variables leave before the keyword table is consulted, so ".end" and "$if" are
    // ordinary names.
    if (fieldOrVar != Tok::kIdentifier) {
      Emit(fieldOrVar, start, pos_);
      return true;
    }
    static const struct {
      const char* w;
      Tok t;
    } kKeys[] = {{"block", Tok::kBlock},
                 {"break", Tok::kBreak},
                 {"continue", Tok::kContinue},
                 {"define", Tok::kDefine},
                 {"else", Tok::kElse},
                 {"end", Tok::kEnd},
                 {"if", Tok::kIf},
                 {"nil", Tok::kNil},
                 {"range", Tok::kRange},
                 {"template", Tok::kTemplate},
                 {"with", Tok::kWith}};
    // Keywords match whole words only; "iffy" passes through the table and becomes an identifier.
    for (const auto& k : kKeys) {
      if (word == k.w) {
        Emit(k.t, start, pos_);
        return true;
      }
    }
    Emit(word == "true" || word == "false" ? Tok::kBool : Tok::kIdentifier, start, pos_);
    return true;
  }

  bool Accept(std::string_view valid) {
    if (pos_ < in_.size() && valid.find(in_[pos_]) != std::string_view::npos) {
      ++pos_;
      return true;
    }
    return false;
  }
  void AcceptRun(std::string_view valid) {
    while (pos_ < in_.size() && valid.find(in_[pos_]) != std::string_view::npos) ++pos_;
  }

  bool ScanNumber() {
    Accept("+-");
    // The digit set also records the base for the exponent tests below: the decimal set has 11
    // characters and the hexadecimal one 23. A change to either string must change those tests.
    std::string_view digits = "0123456789_";
    // A leading 0 without a base letter keeps the decimal set, so "0.5" and "017" both scan here;
    // ParseUintText later settles the base of an integer.
    if (Accept("0")) {
      if (Accept("xX")) {
        digits = "0123456789abcdefABCDEF_";
      } else if (Accept("oO")) {
        digits = "01234567_";
      } else if (Accept("bB")) {
        digits = "01_";
      }
    }
    AcceptRun(digits);
    if (Accept(".")) AcceptRun(digits);
    // Only decimal digits take an 'e' exponent, since 'e' is a digit in hexadecimal, where the
    // exponent letter is 'p'.
    if (digits.size() == 11 && Accept("eE")) {
      Accept("+-");
      AcceptRun("0123456789_");
    }
    if (digits.size() == 23 && Accept("pP")) {
      Accept("+-");
      AcceptRun("0123456789_");
    }
    Accept("i");
    // A letter or digit right behind the number makes it invalid. It is swallowed first, so the
    // message for "3z" quotes "3z" and not just "3".
    if (AlnumAt(pos_)) {
      pos_ += AlnumAt(pos_);
      return false;
    }
    return true;
  }

  bool LexAction() {
    int parenDepth = 0;
    for (;;) {
      bool trim = false;
      // This comes before the blank handling; otherwise the blank in " -}}" would be taken as a
      // separator and the dash as the start of a number.
      if (AtRightDelim(trim)) {
        if (parenDepth != 0) return Error("unclosed left paren", pos_);
        // Steps over the blank and the dash, so the token covers "}}" alone with or without
        // trimming.
        if (trim) pos_ += 2;
        Emit(Tok::kRightDelim, pos_, pos_ + 2);
        pos_ += 2;
        if (trim) {
          while (pos_ < in_.size() && IsSpaceByte(in_[pos_])) ++pos_;
        }
        return true;
      }
      if (pos_ >= in_.size()) return Error("unclosed action", pos_);
      size_t start = pos_;
      char r = in_[pos_++];
      if (IsSpaceByte(r)) {
        pos_ = start;
        while (pos_ < in_.size() && IsSpaceByte(in_[pos_])) {
          // Stops in front of the blank that belongs to a trim marker. In "x  -}}" the first blank
          // becomes a kSpace token, and the second is left for the delimiter test.
          if (HasRightTrimMarker(in_.substr(pos_)) && in_.substr(pos_ + 2).starts_with("}}")) break;
          ++pos_;
        }
        if (pos_ > start) Emit(Tok::kSpace, start, pos_);
        continue;
      }
      switch (r) {
        case '=':
          Emit(Tok::kAssign, start, pos_);
          continue;
        case ':':
          if (pos_ >= in_.size() || in_[pos_] != '=') return Error("expected :=", pos_);
          ++pos_;
          Emit(Tok::kDeclare, start, pos_);
          continue;
        case '|':
          Emit(Tok::kPipe, start, pos_);
          continue;
        case '"':
          for (;;) {
            if (pos_ >= in_.size() || in_[pos_] == '\n') return Error("unterminated quoted string", pos_);
            char c = in_[pos_++];
            // The byte behind a backslash is passed over unseen, so \" does not end the string.
            // Whether the escape is valid is decided later, by Unquote.
            if (c == '\\') {
              if (pos_ >= in_.size() || in_[pos_] == '\n') return Error("unterminated quoted string", pos_);
              ++pos_;
            } else if (c == '"') {
              break;
            }
          }
          Emit(Tok::kString, start, pos_);
          continue;
        case '`': {
          // A raw string has no escapes and may span lines; the next backquote ends it.
          size_t e = in_.find('`', pos_);
          if (e == std::string_view::npos) return Error("unterminated raw quoted string", in_.size());
          pos_ = e + 1;
          Emit(Tok::kRawString, start, pos_);
          continue;
        }
        case '$':
          if (!LexWord(start, Tok::kVariable)) return false;
          continue;
        case '\'':
          for (;;) {
            if (pos_ >= in_.size() || in_[pos_] == '\n') return Error("unterminated character constant", pos_);
            char c = in_[pos_++];
            if (c == '\\') {
              if (pos_ >= in_.size() || in_[pos_] == '\n') return Error("unterminated character constant", pos_);
              ++pos_;
            } else if (c == '\'') {
              break;
            }
          }
          // Only the closing quote has been found so far; a constant with several characters, such
          // as 'ab', is refused later by Number.
          Emit(Tok::kCharConstant, start, pos_);
          continue;
        case '(':
          Emit(Tok::kLeftParen, start, pos_);
          ++parenDepth;
          continue;
        case ')':
          Emit(Tok::kRightParen, start, pos_);
          // The count going below zero means a ')' without its '('. Parentheses still open at the
          // end of the action are caught at the delimiter.
          if (--parenDepth < 0) return Error("unexpected right paren", start);
          continue;
        default:
          break;
      }
      // A dot followed by a digit starts a number such as ".5"; any other dot starts a field or is
      // the dot itself.
      if (r == '.' && !(pos_ < in_.size() && in_[pos_] >= '0' && in_[pos_] <= '9')) {
        if (!LexWord(start, Tok::kField)) return false;
        continue;
      }
      // A sign always starts a number, since actions have no infix arithmetic.
      if (r == '.' || r == '+' || r == '-' || (r >= '0' && r <= '9')) {
        pos_ = start;
        if (!ScanNumber()) return Error("bad number syntax: " + core::Quote(in_.substr(start, pos_ - start)), start);
        // "1+2" would otherwise lex as the two numbers 1 and +2. The quoted text includes the
        // sign, so the message shows "1+".
        if (pos_ < in_.size() && (in_[pos_] == '+' || in_[pos_] == '-')) {
          return Error("bad number syntax: " + core::Quote(in_.substr(start, pos_ + 1 - start)), start);
        }
        Emit(Tok::kNumber, start, pos_);
        continue;
      }
      pos_ = start;
      if (AlnumAt(pos_)) {
        if (!LexWord(start, Tok::kIdentifier)) return false;
        continue;
      }
      unsigned char uc = static_cast<unsigned char>(r);
      // Any other printable ASCII character becomes a token of its own. The parser gives a meaning
      // only to ',' in a range declaration, so the rest end as "unexpected" errors there.
      if (uc < 0x80 && uc >= 0x20 && uc != 0x7f) {
        ++pos_;
        Emit(Tok::kChar, start, pos_);
        continue;
      }
      return Error("unrecognized character in action: " + FormatU(RuneAt(pos_)), pos_);
    }
  }

  std::string_view in_;
  size_t pos_ = 0;
  size_t linePos_ = 0;
  int line_ = 1;
  std::vector<Token> toks_;
  std::string err_;
};

// ---------------------------------------------------------------------------------------------------------------
// Literals.

bool UnquoteChar(std::string_view& s, char quote, std::string& out) {
  // Takes one character or one escape off the front of s and appends its bytes to out. On failure
  // s may already have moved past the backslash, so callers give up on the whole literal.
  if (s.empty()) return false;
  unsigned char c = static_cast<unsigned char>(s[0]);
  // A bare closing quote inside the body is refused, which also makes the empty constant '' fail.
  if (c == static_cast<unsigned char>(quote) && (quote == '\'' || quote == '"')) return false;
  if (c >= 0x80) {
    core::DecodedRune d = core::DecodeRune(s);
    out.append(s.substr(0, d.width));
    s.remove_prefix(d.width);
    return true;
  }
  if (c != '\\') {
    out.push_back(static_cast<char>(c));
    s.remove_prefix(1);
    return true;
  }
  if (s.size() < 2) return false;
  char e = s[1];
  s.remove_prefix(2);
  auto hexVal = [](char h) -> int {
    if (h >= '0' && h <= '9') return h - '0';
    if (h >= 'a' && h <= 'f') return h - 'a' + 10;
    if (h >= 'A' && h <= 'F') return h - 'A' + 10;
    return -1;
  };
  switch (e) {
    case 'a':
      out.push_back('\a');
      return true;
    case 'b':
      out.push_back('\b');
      return true;
    case 'f':
      out.push_back('\f');
      return true;
    case 'n':
      out.push_back('\n');
      return true;
    case 'r':
      out.push_back('\r');
      return true;
    case 't':
      out.push_back('\t');
      return true;
    case 'v':
      out.push_back('\v');
      return true;
    case '\\':
      out.push_back('\\');
      return true;
    case '\'':
    case '"':
      // Only the literal's own quote may be escaped: \" is valid between double quotes and \'
      // between single ones, not the other way round.
      if (e != quote) return false;
      out.push_back(e);
      return true;
    case 'x':
    case 'u':
    case 'U': {
      size_t n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
      if (s.size() < n) return false;
      uint32_t v = 0;
      for (size_t i = 0; i < n; ++i) {
        int h = hexVal(s[i]);
        if (h < 0) return false;
        v = v * 16 + static_cast<uint32_t>(h);
      }
      s.remove_prefix(n);
      if (e == 'x') {
        out.push_back(static_cast<char>(v));
        return true;
      }
      if (!core::ValidRune(v)) return false;
      core::AppendRune(out, v);
      return true;
    }
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7': {
      // An octal escape has exactly three digits, the first already in e. \101 gives (1*8+0)*8+1 =
      // 65, the letter A; \400 gives 256 and is refused because it does not fit a byte.
      if (s.size() < 2) return false;
      uint32_t v = static_cast<uint32_t>(e - '0');
      for (int i = 0; i < 2; ++i) {
        if (s[i] < '0' || s[i] > '7') return false;
        v = v * 8 + static_cast<uint32_t>(s[i] - '0');
      }
      if (v > 255) return false;
      s.remove_prefix(2);
      out.push_back(static_cast<char>(v));
      return true;
    }
    default:
      return false;
  }
}

// The text of a quoted ("..."), raw (`...`) or character ('.') literal; false on bad syntax.
bool Unquote(std::string_view lit, std::string& out) {
  if (lit.size() < 2) return false;
  char q = lit.front();
  if (lit.back() != q) return false;
  std::string_view body = lit.substr(1, lit.size() - 2);
  // Carriage returns are dropped from raw text, so a template saved with CRLF line ends yields the
  // same string as one saved with LF.
  if (q == '`') {
    for (char c : body)
      if (c != '\r') out.push_back(c);
    return true;
  }
  while (!body.empty()) {
    if (body[0] == '\n') return false;
    if (!UnquoteChar(body, q, out)) return false;
  }
  return true;
}

// Integer text in Go's base-prefix syntax (0x, 0o, 0b, leading 0, '_' between digits).
bool ParseUintText(std::string_view s, uint64_t& v) {
  // Expects no sign; ParseIntText and Number remove it first.
  if (s.empty()) return false;
  int base = 10;
  bool prefixed = false;
  if (s.size() >= 2 && s[0] == '0') {
    char p = static_cast<char>(std::tolower(static_cast<unsigned char>(s[1])));
    if (p == 'x' || p == 'o' || p == 'b') {
      base = p == 'x' ? 16 : p == 'o' ? 8 : 2;
      s.remove_prefix(2);
      prefixed = true;
    } else {
      // A leading zero alone means octal, so "017" is 1*8+7 = 15.
      base = 8;
      s.remove_prefix(1);
      prefixed = true;
    }
  }
  // Underscores: only between digits (or right after a base prefix).
  std::string digits;
  // Starting with '_' after a prefix lets the test below treat the prefix as a separator already
  // seen, with one exception for a single underscore directly behind it.
  char prev = prefixed ? '_' : 0;
  bool sawUnderscore = false;
  for (char c : s) {
    if (c == '_') {
      // "0x_f" passes through the exception, as no digit and no underscore came before; "0x__f"
      // and "1__0" fail here, and "_1" fails on the next test.
      if (prev == '_' && !(prefixed && digits.empty() && !sawUnderscore)) return false;
      if (prev == 0) return false;
      sawUnderscore = true;
      prev = '_';
      continue;
    }
    digits.push_back(c);
    prev = c;
  }
  // An underscore at the end, as in "1_", has no digit behind it.
  if (prev == '_' && !digits.empty()) return false;
  if (sawUnderscore && base == 10 && !prefixed) {
    // "1_000" is fine in base 10 too.
  }
  if (digits.empty()) {
    if (base == 8 && !prefixed) return false;
    if (base == 8 && s.empty()) {  // "0"
      v = 0;
      return true;
    }
    return false;
  }
  // from_chars stops at a digit the base does not have, so the end pointer must be checked too:
  // "0o18" stops at the 8 and fails. A value beyond 64 bits sets the error code.
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
  return r.ec == std::errc() && r.ptr == digits.data() + digits.size();
}

bool ParseIntText(std::string_view s, int64_t& v) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  uint64_t u;
  if (!ParseUintText(s, u)) return false;
  if (neg) {
    // A negative number may be one larger in magnitude than INT64_MAX, which admits
    // -9223372036854775808.
    if (u > static_cast<uint64_t>(INT64_MAX) + 1) return false;
    // Subtracting in unsigned arithmetic wraps by definition and gives the two's complement bits;
    // negating as a signed value would overflow for the smallest number.
    v = static_cast<int64_t>(0 - u);
    return true;
  }
  if (u > static_cast<uint64_t>(INT64_MAX)) return false;
  v = static_cast<int64_t>(u);
  return true;
}

// A floating-point constant: core's reading (underscores between digits, hexadecimal mantissas with a 'p'
// exponent); a text past the range of float64 is not one, a text below it is zero.
bool ParseFloatText(std::string_view s, double& v) {
  auto r = core::ParseFloat(s, 64);
  if (!r) return false;
  v = *r;
  return true;
}

// ---------------------------------------------------------------------------------------------------------------
// Parser.

struct ParseError {};

// Recursive descent over the finished token list. Control, ItemList, Pipeline, Command, Operand
// and Term each consume their part and return nodes; Errorf stores the message and throws
// ParseError, which Parse turns into false. Counters and scopes are therefore not restored on
// errors, and a parser is good for one parse.
class Parser {
 public:
  Parser(std::string_view name, std::string_view text, const FuncMap* funcs, const Limits& limits,
         std::vector<Token> toks)
      : name_(name), text_(text), funcs_(funcs), limits_(limits), toks_(std::move(toks)) {}

  bool Parse(ParsedTree& tree) {
    tree_ = &tree;
    try {
      // "$" is visible everywhere and holds slot 0, which is why nextSlot_ and maxSlots_ start at
      // 1.
      vars_.push_back(Var{"$", 0});
      tree.root = std::make_unique<ListNode>(Peek().pos);
      std::vector<NodePtr> nodes;
      while (Peek().typ != Tok::kEOF) {
        NodePtr n = TextOrAction();
        // At the top level no control is open, so an end or an else has nothing to belong to.
        if (n->type == NodeType::kEnd || n->type == NodeType::kElse) Errorf("unexpected " + n->String());
        nodes.push_back(std::move(n));
      }
      // The root must have its nodes before the height and the preparation passes run, since those
      // work on the finished tree.
      SetNodes(*tree.root, nodes);
      tree.numSlots = maxSlots_;
      tree.height = TreeHeight(*tree.root);
      PrepareFieldCaches(*tree.root);
      PrepareIndexRuns(*tree.root);
      return true;
    } catch (const ParseError&) {
      return false;
    }
  }
  const std::string& Error() const { return err_; }

 private:
  struct Var {
    std::string name;
    int slot;
  };

  [[noreturn]] void Errorf(const std::string& msg) {
    // Reports the line of the token consumed last, the one before cur_. The clamps cover an error
    // before the first token and one at the end of the list.
    int line = toks_.empty() ? 1 : toks_[std::min(cur_ == 0 ? 0 : cur_ - 1, toks_.size() - 1)].line;
    err_ = "template: " + std::string(name_) + ":" + std::to_string(line) + ": " + msg;
    throw ParseError{};
  }

  const Token& Next() {
    // Reading past the end returns the last token again, kEOF or kError, so the parsing loops need
    // no bounds test. The references stay valid because toks_ does not change after construction.
    const Token& t = toks_[std::min(cur_, toks_.size() - 1)];
    if (cur_ < toks_.size()) ++cur_;
    return t;
  }
  void Backup(size_t n = 1) { cur_ = cur_ >= n ? cur_ - n : 0; }
  const Token& Peek() { return toks_[std::min(cur_, toks_.size() - 1)]; }
  const Token& NextNonSpace() {
    for (;;) {
      const Token& t = Next();
      if (t.typ != Tok::kSpace) return t;
    }
  }
  // Blanks skipped here stay skipped: cur_ ends on the token returned. Code that must know whether
  // a blank was there has to use Peek instead.
  const Token& PeekNonSpace() {
    const Token& t = NextNonSpace();
    Backup();
    return t;
  }

  static std::string TokenString(const Token& t) {
    if (t.typ == Tok::kEOF) return "EOF";
    if (t.typ == Tok::kError) return std::string(t.val);
    if (t.typ > Tok::kKeyword) return "<" + std::string(t.val) + ">";
    // Long tokens are cut to their first 10 runes, counted by decoding so that the cut does not
    // fall inside a rune.
    if (core::RuneCount(t.val) > 10) {
      std::string_view v = t.val;
      size_t bytes = 0;
      for (int i = 0; i < 10; ++i) bytes += core::DecodeRune(v.substr(bytes)).width;
      return core::Quote(v.substr(0, bytes)) + "...";
    }
    return core::Quote(t.val);
  }

  [[noreturn]] void Unexpected(const Token& t, std::string_view context) {
    if (t.typ == Tok::kError) {
      std::string extra;
      // Names the line where the action began when the error lies on another line.
      if (actionLine_ != 0 && actionLine_ != t.line) {
        extra = " in action started at " + std::string(name_) + ":" + std::to_string(actionLine_);
        // Avoids saying "action" twice: "unclosed action" gets only " started at name:3" appended.
        if (std::string_view(t.val).ends_with(" action")) extra = extra.substr(std::strlen(" in action"));
      }
      Errorf(std::string(t.val) + extra);
    }
    Errorf("unexpected " + TokenString(t) + " in " + std::string(context));
  }

  const Token& Expect(Tok typ, std::string_view context) {
    const Token& t = NextNonSpace();
    if (t.typ != typ) Unexpected(t, context);
    return t;
  }

  // Controls and pipelines both count, so the condition of an outermost if is already at depth 2.
  // The limit bounds the recursion and with it the stack used; each caller lowers depth_ again
  // when it finishes.
  void EnterDepth() {
    if (++depth_ > limits_.maxParseDepth) {
      Errorf("exceeded maximum nesting depth (" + std::to_string(limits_.maxParseDepth) + ")");
    }
  }

  NodePtr TextOrAction() {
    const Token& t = NextNonSpace();
    switch (t.typ) {
      case Tok::kText:
        return std::make_unique<TextNode>(t.pos, std::string(t.val));
      case Tok::kLeftDelim: {
        // Actions nest through the lists of a control, so the outer action's line is put back once
        // the inner one is done.
        int saved = actionLine_;
        actionLine_ = t.line;
        NodePtr n = Action();
        actionLine_ = saved;
        return n;
      }
      default:
        // Reached by an error token, and by the "if" of an "else if" that follows something other
        // than an if, since only Control accepts that one.
        Unexpected(t, "input");
    }
  }

  NodePtr Action() {
    const Token& t = NextNonSpace();
    switch (t.typ) {
      case Tok::kBlock:
        Errorf("{{block}} is not supported");
      case Tok::kDefine:
        Errorf("{{define}} is not supported");
      case Tok::kTemplate:
        Errorf("{{template}} is not supported");
      case Tok::kBreak:
      case Tok::kContinue: {
        bool isBreak = t.typ == Tok::kBreak;
        uint32_t pos = t.pos;
        const Token& e = NextNonSpace();
        if (e.typ != Tok::kRightDelim) Unexpected(e, isBreak ? "{{break}}" : "{{continue}}");
        // Checked while parsing, so a break or continue in the tree has an enclosing range body.
        if (rangeDepth_ == 0) Errorf(isBreak ? "{{break}} outside {{range}}" : "{{continue}} outside {{range}}");
        return std::make_unique<LeafNode>(isBreak ? NodeType::kBreak : NodeType::kContinue, pos);
      }
      case Tok::kElse: {
        const Token& p = PeekNonSpace();
        // The "if" is left unread for Control, which looks for it to tell "else if" from a plain
        // else.
        if (p.typ == Tok::kIf) return std::make_unique<LeafNode>(NodeType::kElse, p.pos);
        const Token& e = Expect(Tok::kRightDelim, "else");
        return std::make_unique<LeafNode>(NodeType::kElse, e.pos);
      }
      case Tok::kEnd: {
        const Token& e = Expect(Tok::kRightDelim, "end");
        return std::make_unique<LeafNode>(NodeType::kEnd, e.pos);
      }
      case Tok::kIf:
        return Control(NodeType::kIf, "if");
      case Tok::kRange:
        return Control(NodeType::kRange, "range");
      case Tok::kWith:
        return Control(NodeType::kWith, "with");
      default:
        break;
    }
    // The token just read belongs to the pipeline, which must see it again.
    Backup();
    auto a = std::make_unique<ActionNode>(Peek().pos);
    a->pipe = Pipeline("command", Tok::kRightDelim);
    PrepareIndexDecl(*a);
    return a;
  }

  std::unique_ptr<ListNode> ItemList(NodePtr& next) {
    // Collects nodes up to the matching end or else and hands that node back through next. Nested
    // controls consume their own end, so the first one seen here belongs to the caller.
    auto list = std::make_unique<ListNode>(PeekNonSpace().pos);
    std::vector<NodePtr> nodes;
    while (PeekNonSpace().typ != Tok::kEOF) {
      NodePtr n = TextOrAction();
      if (n->type == NodeType::kEnd || n->type == NodeType::kElse) {
        next = std::move(n);
        SetNodes(*list, nodes);
        return list;
      }
      nodes.push_back(std::move(n));
    }
    Errorf("unexpected EOF");
  }

  // The nodes of a list gathered apart, so that the tree holds an array of their count alone.
  static void SetNodes(ListNode& list, std::vector<NodePtr>& nodes) {
    list.nodes.assign(std::make_move_iterator(nodes.begin()), std::make_move_iterator(nodes.end()));
  }

  NodePtr Control(NodeType type, std::string_view context) {
    EnterDepth();
    // Taken before the pipeline is parsed, so that variables it declares are visible in the body
    // and the else list and vanish with them.
    size_t savedVars = vars_.size();
    // The variables declared in the control go out of scope at its end, and later ones take their slots: a run then
    // has fewer slots to make and keeps reading the same few.
    const int savedSlots = nextSlot_;
    std::unique_ptr<PipeNode> pipe = Pipeline(context, Tok::kRightDelim);
    // The branch takes the pipeline's position; made before its lists, it lies between the pipeline and them.
    auto b = std::make_unique<BranchNode>(type, pipe->pos);
    b->pipe = std::move(pipe);
    // (Its fused condition, where it has one, lies right after it.)
    if (type != NodeType::kRange) FuseCondition(*b);
    // Raised only for the body: a {{break}} in the else list of a range refers to an enclosing
    // range, or is an error when there is none.
    if (type == NodeType::kRange) ++rangeDepth_;
    NodePtr next;
    b->list = ItemList(next);
    if (type == NodeType::kRange) --rangeDepth_;
    if (next->type == NodeType::kElse) {
      // Plain Peek suffices, since Action already moved past the blanks. A with or range followed
      // by "else if" does not enter here and fails in ItemList.
      if (type == NodeType::kIf && Peek().typ == Tok::kIf) {
        Next();
        b->elseList = std::make_unique<ListNode>(next->pos);
        // Each "else if" recurses one level deeper, so a long chain counts against the nesting
        // limit.
        b->elseList->nodes.push_back(Control(NodeType::kIf, "if"));
        // The nested if consumed the shared {{end}}.
      } else {
        NodePtr end;
        b->elseList = ItemList(end);
        // The else list may itself stop at an else; a second one in the same control is refused
        // here.
        if (end->type != NodeType::kEnd) Errorf("expected end; found " + end->String());
      }
    }
    // Restores names and slots together. maxSlots_ keeps its peak, because the tree needs room for
    // the deepest point reached.
    vars_.resize(savedVars);
    nextSlot_ = savedSlots;
    --depth_;
    // Only a branch still marked kIfOrWith is specialized, and the truth plan, which applies to if
    // alone, is tried before the chain plan.
    if (b->walk == WalkCase::kIfOrWith && type == NodeType::kIf && IsTruthPlan(*b->pipe)) b->walk = WalkCase::kTruthIf;
    if (b->walk == WalkCase::kIfOrWith && IsChainPlan(*b->pipe)) b->walk = WalkCase::kChainIf;
    return b;
  }

  std::unique_ptr<VariableNode> NewVariable(uint32_t pos, std::string_view text) {
    auto v = std::make_unique<VariableNode>(pos);
    // The search starts at 1, past the '$'. The slot is left to the caller, which knows whether
    // this is a use or a declaration.
    size_t dot = text.find('.', 1);
    v->name = std::string(text.substr(0, dot));
    if (dot != std::string_view::npos) SplitFields(text.substr(dot + 1), v->fields, v->syms);
    return v;
  }

  // Appends one name and one symbol for each dot-separated part, so fields[i] and syms[i] belong
  // together: "a.b" adds two entries to each.
  void SplitFields(std::string_view s, TreeVector<std::string>& fields, TreeVector<Symbol>& syms) {
    while (!s.empty()) {
      size_t d = s.find('.');
      std::string_view f = s.substr(0, d);
      fields.emplace_back(f);
      std::vector<Symbol>& held = tree_->symbols;  // room first, so that the symbol acquired is always recorded
      if (held.size() == held.capacity()) held.reserve(std::max<size_t>(16, 2 * held.capacity()));
      Symbol sym = AcquireSymbol(f);
      tree_->symbols.push_back(sym);
      syms.push_back(sym);
      if (d == std::string_view::npos) break;
      s.remove_prefix(d + 1);
    }
  }

  int Lookup(const std::string& name) const {
    // Searches from the newest entry back, so an inner declaration hides an outer one of the same
    // name.
    for (size_t i = vars_.size(); i-- > 0;) {
      if (vars_[i].name == name) return vars_[i].slot;
    }
    return -1;
  }

  void Declare(VariableNode& v, bool isAssign) {
    if (isAssign) {
      // An assignment shares the slot of the variable it finds and so writes the outer one.
      v.slot = Lookup(v.name);
      vars_.push_back(Var{v.name, v.slot});
      return;
    }
    // A declaration takes a fresh slot even for a known name. With $x := 1 at the top in slot 1,
    // $x := 2 inside an if gets slot 2; after the end $x means slot 1 again and slot 2 is free.
    v.slot = nextSlot_++;
    maxSlots_ = std::max(maxSlots_, nextSlot_);
    vars_.push_back(Var{v.name, v.slot});
  }

  std::unique_ptr<PipeNode> Pipeline(std::string_view context, Tok end) {
    EnterDepth();
    auto pipe = std::make_unique<PipeNode>(PeekNonSpace().pos);
    std::vector<std::unique_ptr<VariableNode>> pending;
    bool declared = false;
    for (;;) {  // declarations
      const Token& v = PeekNonSpace();
      if (v.typ != Tok::kVariable) break;
      // Remembered so that a variable that turns out to be an operand can be read again.
      size_t vIndex = cur_;
      Next();
      const Token& after = Peek();
      const Token& next = PeekNonSpace();
      if (next.typ == Tok::kAssign || next.typ == Tok::kDeclare) {
        pipe->isAssign = next.typ == Tok::kAssign;
        NextNonSpace();
        pending.push_back(NewVariable(v.pos, v.val));
        declared = true;
        break;
      }
      // Only a range takes a second variable, as in "$i, $v := .Items". After the first comma
      // pending holds one entry and the loop goes round; after a second it holds two and the parse
      // fails.
      if (next.typ == Tok::kChar && next.val == ",") {
        NextNonSpace();
        pending.push_back(NewVariable(v.pos, v.val));
        if (context == "range" && pending.size() < 2) {
          Tok p = PeekNonSpace().typ;
          if (p == Tok::kVariable || p == Tok::kRightDelim || p == Tok::kRightParen) continue;
          Errorf("range can only initialize variables");
        }
        Errorf("too many declarations in " + std::string(context));
      }
      (void)after;
      // Going back to the variable also restores the blank behind it, which PeekNonSpace had
      // skipped; Command needs it to tell "$x .A" from "$x.A".
      cur_ = vIndex;  // not a declaration: an operand
      break;
    }
    if (!pending.empty() && !declared) {
      // "$x," not followed by a declaration.
      Errorf("range can only initialize variables");
    }
    for (auto& d : pending) {
      if (d->fields.size() > 0) Errorf("unexpected . in declaration");
    }
    // The variables become visible after the pipeline (so "$x := $x" reads the outer $x).
    for (;;) {
      const Token& t = NextNonSpace();
      if (t.typ == end) {
        if (pipe->cmds.empty()) Errorf("missing value for " + std::string(context));
        // From the second stage on, a command must be something that can run. In "{{1 | 2}}" the
        // second stage starts with a number, so the error names stage 2.
        for (size_t i = 1; i < pipe->cmds.size(); ++i) {
          NodeType at = pipe->cmds[i]->args[0]->type;
          if (at == NodeType::kBool || at == NodeType::kDot || at == NodeType::kNil || at == NodeType::kNumber ||
              at == NodeType::kString) {
            Errorf("non executable command in pipeline stage " + std::to_string(i + 1));
          }
        }
        break;
      }
      switch (t.typ) {
        case Tok::kBool:
        case Tok::kCharConstant:
        case Tok::kDot:
        case Tok::kField:
        case Tok::kIdentifier:
        case Tok::kNumber:
        case Tok::kNil:
        case Tok::kRawString:
        case Tok::kString:
        case Tok::kVariable:
        case Tok::kLeftParen:
          // Command reads its first operand itself, so the token goes back.
          Backup();
          pipe->cmds.push_back(Command());
          break;
        default:
          Unexpected(t, context);
      }
    }
    for (auto& d : pending) {
      Declare(*d, pipe->isAssign);
      pipe->decl.push_back(std::move(d));
    }
    // Set for a single variable only; with two, the slots are read from decl.
    if (pipe->decl.size() == 1) pipe->declSlot = pipe->decl[0]->slot;
    // Runs once the commands and declarations are both in place.
    PlanPipe(*pipe);
    --depth_;
    return pipe;
  }

  std::unique_ptr<CommandNode> Command() {
    auto cmd = std::make_unique<CommandNode>(PeekNonSpace().pos);
    for (;;) {
      PeekNonSpace();
      if (NodePtr operand = Operand()) cmd->args.push_back(std::move(operand));
      const Token& t = Next();
      // A blank separates operands, so the loop reads another. Operands that touch, as in "a""b",
      // fail below.
      if (t.typ == Tok::kSpace) continue;
      if (t.typ == Tok::kRightDelim || t.typ == Tok::kRightParen) {
        // The closing token is left for Pipeline, which compares it with the end it expects; a '|'
        // is consumed here, as it only separates commands.
        Backup();
      } else if (t.typ != Tok::kPipe) {
        Unexpected(t, "operand");
      }
      break;
    }
    if (cmd->args.empty()) Errorf("empty command");
    PrepareCommand(*cmd);
    return cmd;
  }

  NodePtr Operand() {
    NodePtr node = Term();
    if (!node) return nullptr;
    // Peek and not PeekNonSpace: ".A.B" is one operand, while ".A .B" is two.
    if (Peek().typ == Tok::kField) {
      uint32_t chainPos = Peek().pos;
      TreeVector<std::string> fields;
      TreeVector<Symbol> syms;
      while (Peek().typ == Tok::kField) SplitFields(Next().val.substr(1), fields, syms);
      switch (node->type) {
        case NodeType::kField: {
          // Fields following a field are merged into a single node, so ".A.B.C" becomes one
          // FieldNode with three names. The new node takes the position of the second token.
          auto f = std::make_unique<FieldNode>(chainPos);
          auto* old = static_cast<FieldNode*>(node.get());
          f->fields = std::move(old->fields);
          f->syms = std::move(old->syms);
          f->fields.insert(f->fields.end(), fields.begin(), fields.end());
          f->syms.insert(f->syms.end(), syms.begin(), syms.end());
          return f;
        }
        case NodeType::kVariable: {
          auto* old = static_cast<VariableNode*>(node.get());
          auto v = std::make_unique<VariableNode>(chainPos);
          v->name = std::move(old->name);
          // The slot found by Term moves along, since the lookup is not repeated for the merged
          // node.
          v->slot = old->slot;
          v->fields = std::move(old->fields);
          v->syms = std::move(old->syms);
          v->fields.insert(v->fields.end(), fields.begin(), fields.end());
          v->syms.insert(v->syms.end(), syms.begin(), syms.end());
          return v;
        }
        case NodeType::kBool:
        case NodeType::kString:
        case NodeType::kNumber:
        case NodeType::kNil:
        case NodeType::kDot:
          // Literals, nil and the dot have no fields to follow, so true.x is refused while
          // parsing.
          Errorf("unexpected . after term " + core::Quote(node->String()));
        default: {
          // What is left is a function name or a parenthesized pipeline, whose result is known
          // only when it runs, so the fields stay apart in a ChainNode.
          auto c = std::make_unique<ChainNode>(chainPos);
          c->node = std::move(node);
          c->fields = std::move(fields);
          c->syms = std::move(syms);
          return c;
        }
      }
    }
    return node;
  }

  NodePtr Term() {
    const Token& t = NextNonSpace();
    switch (t.typ) {
      case Tok::kIdentifier: {
        auto id = std::make_unique<IdentifierNode>(t.pos);
        id->name = std::string(t.val);
        // The caller's functions come first and can hide a builtin of the same name. An unknown
        // name fails the parse instead of waiting for execution.
        id->fn = funcs_ ? funcs_->Find(id->name) : nullptr;
        if (id->fn == nullptr) id->fn = FindBuiltin(id->name);
        if (id->fn == nullptr) Errorf("function " + core::Quote(id->name) + " not defined");
        id->builtin = BuiltinOf(id->fn);
        return id;
      }
      case Tok::kDot:
        return std::make_unique<LeafNode>(NodeType::kDot, t.pos);
      case Tok::kNil:
        return std::make_unique<LeafNode>(NodeType::kNil, t.pos);
      case Tok::kVariable: {
        auto v = NewVariable(t.pos, t.val);
        v->slot = Lookup(v->name);
        bool known = false;
        // Asks for the name and not the slot, because Lookup returns -1 both for an unknown name
        // and for one recorded with slot -1 by an assignment.
        for (const auto& var : vars_) known = known || var.name == v->name;
        if (!known) Errorf("undefined variable " + core::Quote(v->name));
        return v;
      }
      case Tok::kField: {
        auto f = std::make_unique<FieldNode>(t.pos);
        SplitFields(t.val.substr(1), f->fields, f->syms);
        return f;
      }
      case Tok::kBool:
        return std::make_unique<BoolNode>(t.pos, t.val == "true");
      case Tok::kCharConstant:
      case Tok::kNumber:
        return Number(t);
      case Tok::kLeftParen: {
        // This recursion is counted by EnterDepth inside Pipeline, so deeply nested parentheses
        // meet the same limit as nested controls.
        auto p = Pipeline("parenthesized pipeline", Tok::kRightParen);
        return p;
      }
      case Tok::kString:
      case Tok::kRawString: {
        auto s = std::make_unique<StringNode>(t.pos);
        s->quoted = std::string(t.val);
        if (!Unquote(t.val, s->text)) Errorf("invalid syntax");
        return s;
      }
      default:
        // Not the start of an operand: the token goes back, and the null result tells Command that
        // there is nothing to add.
        Backup();
        return nullptr;
    }
  }

  // Records every reading the constant allows (int, uint, float, complex) along with the kind it
  // has by itself, so 1 carries the int, uint and float flags at once.
  NodePtr Number(const Token& t) {
    auto n = std::make_unique<NumberNode>(t.pos);
    n->text = std::string(t.val);
    std::string_view text = t.val;
    if (t.typ == Tok::kCharConstant) {
      std::string out;
      std::string_view body = text.substr(1);
      // After one character exactly the closing quote must be left, which refuses 'ab'.
      if (!UnquoteChar(body, '\'', out) || body != "'") Errorf("malformed character constant: " + n->text);
      core::DecodedRune d = core::DecodeRune(out);
      // A single byte is taken by value, so '\xff' is 255; decoding that byte as UTF-8 would not
      // give this number.
      int64_t r = (out.size() == 1) ? static_cast<unsigned char>(out[0]) : static_cast<int64_t>(d.rune);
      n->isChar = n->isInt = n->isUint = n->isFloat = true;
      n->i = r;
      n->u = static_cast<uint64_t>(r);
      n->f = static_cast<double>(r);
      return n;
    }
    if (!text.empty() && text.back() == 'i') {
      double im;
      // The float reading is tried first, and a text it refuses gets a second chance as an
      // integer. An imaginary constant sets none of the int, uint or float flags.
      if (!ParseFloatText(text.substr(0, text.size() - 1), im)) {
        int64_t iv;
        if (!ParseIntText(text.substr(0, text.size() - 1), iv)) Errorf("illegal number syntax: " + core::Quote(text));
        im = static_cast<double>(iv);
      }
      n->isComplex = true;
      n->im = im;
      n->ideal = NumberNode::Ideal::kComplex;
      return n;
    }
    int64_t iv;
    uint64_t uv;
    if (ParseIntText(text, iv)) {
      n->isInt = true;
      n->i = iv;
    }
    // ParseUintText takes no sign, so a plus is cut off and a minus rules the unsigned reading
    // out.
    if (!text.empty() && text[0] != '-' && ParseUintText(text[0] == '+' ? text.substr(1) : text, uv)) {
      n->isUint = true;
      n->u = uv;
    }
    if (n->isInt) {
      n->isFloat = true;
      n->f = static_cast<double>(n->i);
    } else if (n->isUint) {
      n->isFloat = true;
      n->f = static_cast<double>(n->u);
    } else {
      double f;
      if (ParseFloatText(text, f)) {
        // An integer beyond both 64-bit ranges still reads as a float; without a point or exponent
        // in the text that is an error, as for 18446744073709551616.
        if (text.find_first_of(".eEpP") == std::string_view::npos) Errorf("integer overflow: " + core::Quote(text));
        n->isFloat = true;
        n->f = f;
        // The range is tested before the cast, because converting a double outside the target's
        // range is undefined. Both bounds are powers of two, exact as doubles. 1e3 passes and also
        // becomes the integer 1000; 1.5 fails the round trip and stays a float.
        if (f >= -9223372036854775808.0 && f < 9223372036854775808.0 &&
            static_cast<double>(static_cast<int64_t>(f)) == f) {
          n->isInt = true;
          n->i = static_cast<int64_t>(f);
        }
        if (f >= 0 && f < 18446744073709551616.0 && static_cast<double>(static_cast<uint64_t>(f)) == f) {
          n->isUint = true;
          n->u = static_cast<uint64_t>(f);
        }
      }
    }
    if (!n->isInt && !n->isUint && !n->isFloat) Errorf("illegal number syntax: " + core::Quote(text));
    // In 0x1e the 'e' is a digit, so the search for an exponent letter below must not make it a
    // float.
    bool hexInt = text.size() > 1 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X') &&
                  text.find_first_of("pP") == std::string_view::npos;
    if (n->isFloat && !hexInt && text.find_first_of(".eEpP") != std::string_view::npos) {
      // The spelling decides: 1e3 is a float by itself, though it also has an integer reading.
      n->ideal = NumberNode::Ideal::kFloat;
    } else if (n->isInt) {
      n->ideal = NumberNode::Ideal::kInt;
    } else {
      // Reached by a value that fits only uint64, such as 18446744073709551615: isUint and isFloat
      // are set, isInt is not.
      n->ideal = NumberNode::Ideal::kOverflow;
    }
    return n;
  }

  ParsedTree* tree_ = nullptr;
  std::string_view name_;
  std::string_view text_;
  const FuncMap* funcs_;
  Limits limits_;
  std::vector<Token> toks_;
  // Index of the next token to read, so the token consumed last is at cur_ - 1.
  size_t cur_ = 0;
  std::vector<Var> vars_;
  int nextSlot_ = 1;
  // The most slots in use at any one time, "$" included; it becomes the tree's numSlots.
  int maxSlots_ = 1;
  int rangeDepth_ = 0;
  int depth_ = 0;
  // Line of the action being parsed, 0 between actions; Unexpected uses it for errors that surface
  // on a later line.
  int actionLine_ = 0;
  std::string err_;
};

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// The tree's memory.

thread_local TreeArena* TreeArena::current_ = nullptr;

namespace {
// Each region's chunks start at 16 KiB and double to 32, 64, 128 and at most 256 KiB, except where
// one request needs more.
constexpr size_t kFirstChunk = 16 << 10, kLargestChunk = 256 << 10;
}  // namespace

TreeArena::~TreeArena() {
  // Frees the chunks whole and runs no destructors; objects placed in them must be finished with
  // by now.
  for (const Chunk& c : chunks_) ::operator delete(c.data);
}

void* TreeArena::Allocate(size_t bytes, size_t align, bool cold) {
  // Cold and hot requests draw on separate chunks, so data asked for as cold does not lie between
  // the hot data.
  Region& r = cold ? cold_ : hot_;
  const auto at = reinterpret_cast<uintptr_t>(r.next);
  // Rounds up to the alignment, which must be a power of two: address 13 with align 8 gives (13+7)
  // with the low three bits cleared, 16.
  const uintptr_t start = (at + align - 1) & ~(static_cast<uintptr_t>(align) - 1);
  // start is compared with the end first, because rounding can carry it past the end and the
  // subtraction would then wrap to a huge size.
  if (r.next != nullptr && start <= reinterpret_cast<uintptr_t>(r.end) &&
      bytes <= static_cast<size_t>(reinterpret_cast<uintptr_t>(r.end) - start)) {
    r.next = reinterpret_cast<std::byte*>(start + bytes);
    return reinterpret_cast<void*>(start);
  }
  size_t size = r.last == 0 ? kFirstChunk : std::min(kLargestChunk, 2 * r.last);
  // A request too large for the planned chunk gets one of its own size. The rest of the region's
  // old chunk is given up.
  if (bytes > size - align) size = bytes + align;
  // Makes room before the chunk is allocated, so that push_back cannot throw and leave the new
  // memory without an owner.
  chunks_.reserve(chunks_.size() + 1);
  auto* data = static_cast<std::byte*>(::operator new(size));
  chunks_.push_back({data, size});
  r.last = size;
  // (data is aligned for any object)
  r.next = data + bytes;
  r.end = data + size;
  return data;
}

bool TreeArena::Owns(const void* p) const {
  const auto* b = static_cast<const std::byte*>(p);
  for (const Chunk& c : chunks_) {
    // std::less gives a total order over pointers to unrelated memory, which the built-in
    // comparison does not promise.
    if (std::less_equal<const std::byte*>()(c.data, b) && std::less<const std::byte*>()(b, c.data + c.size))
      return true;
  }
  return false;
}

void* TreeAllocate(size_t bytes, size_t align, bool cold) {
  if (TreeArena* a = TreeArena::Current()) return a->Allocate(bytes, align, cold);
  return ::operator new(bytes);
}

void TreeRelease(void* p) noexcept {
  if (p == nullptr) return;
  // Arena memory is not given back piece by piece; it goes with the arena. A pointer into an arena
  // must be released while that arena is current on this thread, since otherwise it would reach
  // operator delete.
  if (const TreeArena* a = TreeArena::Current(); a != nullptr && a->Owns(p)) return;
  ::operator delete(p);
}

core::Result<std::shared_ptr<const Template>> Parse(std::string_view name, std::string_view text, const FuncMap* funcs,
                                                    const Limits& limits) {
  // Token positions are 32 bits wide, so the second bound holds whatever the configured limit
  // says.
  if (text.size() > limits.maxTemplateBytes || text.size() > UINT32_MAX / 2) {
    return core::Err("template: " + std::string(name) + ": template text too large");
  }
  // A downloaded rule text that exhausts memory fails its load; it never ends the process.
  try {
    std::shared_ptr<Template> t(new Template());
    t->name_ = std::string(name);
    // The template owns its copy of the text. The lexer gets a view of that copy and not of the
    // argument, so the caller's buffer may go away after the call.
    t->text_ = std::string(text);
    t->limits_ = limits;
    t->tree_ = std::make_unique<ParsedTree>();
    // Declared before the parser so that it outlives it: an error token's val points into this
    // object.
    Lexer lexer(t->text_);
    // The whole text is lexed before parsing begins, but a lexical error surfaces only when the
    // parser reaches its token, so a syntax error further up is reported first.
    Parser parser(t->name_, t->text_, funcs, limits, lexer.Run());
    // While the scope lives, TreeAllocate on this thread draws from this tree's arena. ParseError
    // is caught inside Parser::Parse, so nodes dropped by a failed parse are released under the
    // same scope.
    TreeArena::Scope scope(t->tree_->arena);
    if (!parser.Parse(*t->tree_)) return core::Err(parser.Error());
    return std::shared_ptr<const Template>(std::move(t));
  } catch (const std::bad_alloc&) {
    return core::Err("template: " + std::string(name) + ": out of memory");
  }
}

}  // namespace vorsel::tmpl
