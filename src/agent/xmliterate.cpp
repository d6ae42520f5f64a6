/*
 * Turns an XML body into pairs of element path and text, reading it once from front to back. Parse
 * pulls tokens from the tokenizer, which keeps the read position, the stack of open element names
 * and a flag for an end tag still owed. Parse mirrors that stack as a depth and a table of path
 * lengths, so one path string serves the whole walk. The walk stops at the end of the input, at a
 * syntax error, or at a limit on pairs, bytes or depth; the pairs found before the stop stay in
 * the result.
 */
#include "agent/xmliterate.h"

#include <algorithm>
#include <cstring>

#include "core/strings.h"
#include "core/utf8.h"

namespace vorsel::agent {

namespace {

// Bytes from 0x80 up count as name bytes, so UTF-8 names pass without being decoded. A name may
// also begin with a digit, "-" or ".".
bool IsNameByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':' ||
         c == '-' || c == '.' || c >= 0x80;
}

bool IsXMLSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The local part of a qualified name: what follows the first ":" when one stands inside it.
std::string_view Local(std::string_view name) {
  // "soap:Body" gives "Body" and "a:b:c" gives "b:c"; ":a" and "a:" stay whole, so a name that is
  // not empty never becomes empty.
  size_t colon = name.find(':');
  if (colon != std::string_view::npos && colon >= 1 && colon + 1 < name.size()) return name.substr(colon + 1);
  return name;
}

// Leaves out NUL, most control characters and the surrogates, so a reference such as "&#0;" is not
// decoded.
bool IsXMLChar(uint32_t r) {
  return r == 0x9 || r == 0xA || r == 0xD || (r >= 0x20 && r <= 0xD7FF) || (r >= 0xE000 && r <= 0xFFFD) ||
         (r >= 0x10000 && r <= 0x10FFFF);
}

// The bytes a reference at the start of s ("&...;") stands for, appended to out; the length of the reference, or
// 0 when it is none we decode (it then stays as written).
size_t DecodeReference(std::string_view s, std::string& out) {
  // References are short ("&#x10FFFF;"; a few leading zeros allowed): looking no further for the ";" keeps a text
  // of many "&" linear.
  constexpr size_t kLongest = 16;
  size_t semi = s.substr(0, kLongest + 1).find(';', 1);
  if (semi == std::string_view::npos) return 0;
  std::string_view body = s.substr(1, semi - 1);
  if (body.size() >= 2 && body[0] == '#') {
    // Only a lower-case x marks hexadecimal; in "&#X41;" the X is read as a decimal digit and
    // refused.
    bool hex = body[1] == 'x';
    std::string_view digits = body.substr(hex ? 2 : 1);
    if (digits.empty()) return 0;
    uint32_t r = 0;
    for (char c : digits) {
      int d;
      if (c >= '0' && c <= '9') {
        d = c - '0';
      } else if (hex && c >= 'a' && c <= 'f') {
        d = c - 'a' + 10;
      } else if (hex && c >= 'A' && c <= 'F') {
        d = c - 'A' + 10;
      } else {
        return 0;
      }
      r = r * (hex ? 16 : 10) + static_cast<uint32_t>(d);
      // Testing after each digit keeps r small enough that the next multiplication by 16 fits in
      // 32 bits. For "&#x41;" r goes 4, then 4 * 16 + 1 = 65, which appends "A" and returns 6.
      if (r > 0x10FFFF) return 0;
    }
    if (!IsXMLChar(r)) return 0;
    core::AppendRune(out, static_cast<char32_t>(r));
    return semi + 1;
  }
  char c;
  if (body == "lt") {
    c = '<';
  } else if (body == "gt") {
    c = '>';
  } else if (body == "amp") {
    c = '&';
  } else if (body == "apos") {
    c = '\'';
  } else if (body == "quot") {
    c = '"';
  } else {
    return 0;
  }
  out.push_back(c);
  return semi + 1;
}

// The value of pseudo-attribute `name` in the text of an XML declaration, or empty.
std::string_view DeclValue(std::string_view text, std::string_view name) {
  size_t at = 0;
  while ((at = text.find(name, at)) != std::string_view::npos) {
    size_t i = at + name.size();
    // Moving past this match first lets each continue below search for the next one instead of
    // finding the same one again.
    at = i;
    while (i < text.size() && IsXMLSpace(text[i])) ++i;
    if (i >= text.size() || text[i] != '=') continue;
    ++i;
    while (i < text.size() && IsXMLSpace(text[i])) ++i;
    if (i >= text.size() || (text[i] != '"' && text[i] != '\'')) continue;
    size_t end = text.find(text[i], i + 1);
    if (end == std::string_view::npos) return {};
    return text.substr(i + 1, end - i - 1);
  }
  return {};
}

// A name as error texts show it: long names are cut, so an error never copies a hostile name whole.
std::string Shown(std::string_view name) {
  constexpr size_t kMax = 64;
  if (name.size() <= kMax) return std::string(name);
  return std::string(name.substr(0, kMax)) + "...";
}

// Appends text with CR LF and lone CR folded to LF (CDATA and processing instructions).
void AppendFolded(std::string& out, std::string_view raw) {
  size_t i = 0;
  while (i < raw.size()) {
    const void* cr = std::memchr(raw.data() + i, '\r', raw.size() - i);
    size_t j = cr == nullptr ? raw.size() : static_cast<const char*>(cr) - raw.data();
    out.append(raw.substr(i, j - i));
    if (j >= raw.size()) break;
    out.push_back('\n');
    i = j + 1;
    // Swallows the LF of a CR LF, since the line break is already written: "a\r\nb" becomes
    // "a\nb".
    if (i < raw.size() && raw[i] == '\n') ++i;
  }
}

}  // namespace

// True for ASCII letters and digits alone, so a space, a sign or a non-ASCII byte makes it false.
// Empty text is true.
bool isBenignValue(std::string_view s) {
  for (unsigned char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

// The error takes the read position of this moment as its offset, so whether a caller moves pos_
// before or after a check decides what is reported.
XMLTokenizer::Status XMLTokenizer::Fail(std::string msg) {
  err_ = XMLSyntaxError{static_cast<int64_t>(pos_), std::move(msg)};
  return Status::kError;
}

void XMLTokenizer::SkipSpace() {
  while (pos_ < in_.size() && IsXMLSpace(in_[pos_])) ++pos_;
}

// Returns an empty name, without moving, when no name byte stands at pos_; StartTag and ProcInst
// turn that into an error.
std::string_view XMLTokenizer::ReadName() {
  size_t start = pos_;
  while (pos_ < in_.size() && IsNameByte(static_cast<unsigned char>(in_[pos_]))) ++pos_;
  return in_.substr(start, pos_ - start);
}

void XMLTokenizer::AppendText(std::string_view raw, std::string& out) {
  size_t i = 0;
  while (i < raw.size()) {
    size_t j = i;
    while (j < raw.size() && raw[j] != '&' && raw[j] != '\r') ++j;
    out.append(raw.substr(i, j - i));
    if (j >= raw.size()) break;
    if (raw[j] == '\r') {
      out.push_back('\n');
      i = j + 1;
      if (i < raw.size() && raw[i] == '\n') ++i;
      continue;
    }
    // Decoded bytes go straight to out and are not scanned again: "&amp;lt;" becomes "&lt;", not
    // "<", and a CR written as "&#13;" is not folded.
    size_t n = DecodeReference(raw.substr(j), out);
    // An "&" that starts no known reference is kept as text, and stepping one byte past it keeps
    // the loop moving.
    if (n == 0) {
      out.push_back('&');
      n = 1;
    }
    i = j + n;
  }
}

XMLTokenizer::Status XMLTokenizer::Next(XMLToken& tok) {
  tok.Text.clear();
  tok.Attrs.clear();
  tok.Name = {};
  // Comes before the end-of-input test, because the end token of a closing "<a/>" is still owed
  // when no bytes are left.
  if (pendingEnd_) {
    pendingEnd_ = false;
    tok.kind = XMLToken::Kind::kEndElement;
    tok.Name = Local(open_.back());
    open_.pop_back();
    return Status::kToken;
  }
  if (pos_ >= in_.size()) {
    if (!open_.empty()) return Fail("unexpected end of input inside element <" + Shown(open_.back()) + ">");
    return Status::kEnd;
  }
  if (in_[pos_] == '<') return Markup(tok);
  // Text runs to the next "<" or the end of the input. It is given out at any depth, so a body
  // without markup yields one text token and then kEnd.
  const void* lt = std::memchr(in_.data() + pos_, '<', in_.size() - pos_);
  size_t end = lt == nullptr ? in_.size() : static_cast<const char*>(lt) - in_.data();
  tok.kind = XMLToken::Kind::kCharData;
  AppendText(in_.substr(pos_, end - pos_), tok.Text);
  pos_ = end;
  return Status::kToken;
}

XMLTokenizer::Status XMLTokenizer::Markup(XMLToken& tok) {
  if (pos_ + 1 >= in_.size()) return Fail("unexpected end of input after <");
  // pos_ still stands on the "<" here; each handler steps over its own opening characters.
  switch (in_[pos_ + 1]) {
    case '/':
      return EndTag(tok);
    case '?':
      return ProcInst(tok);
    case '!':
      return Bang(tok);
    default:
      return StartTag(tok);
  }
}

XMLTokenizer::Status XMLTokenizer::StartTag(XMLToken& tok) {
  ++pos_;
  std::string_view name = ReadName();
  if (name.empty()) return Fail("expected element name after <");
  while (true) {
    SkipSpace();
    if (pos_ >= in_.size()) return Fail("unexpected end of input in element <" + Shown(name) + ">");
    char c = in_[pos_];
    if (c == '/') {
      if (pos_ + 1 >= in_.size() || in_[pos_ + 1] != '>') return Fail("expected /> in element");
      pos_ += 2;
      // Next gives the matching end token on its following call, so "<a/>" and "<a></a>" yield the
      // same tokens.
      pendingEnd_ = true;
      break;
    }
    if (c == '>') {
      ++pos_;
      break;
    }
    std::string_view attr = ReadName();
    // Besides refusing stray characters, this makes sure each turn of the loop that goes on has
    // consumed input.
    if (attr.empty()) return Fail("expected attribute name in element");
    XMLAttr& a = tok.Attrs.emplace_back();
    a.Name = Local(attr);
    SkipSpace();
    // The value takes the name as written, prefix included: a bare x:on gives the name "on" and
    // the value "x:on".
    if (pos_ >= in_.size() || in_[pos_] != '=') {
      a.Value.assign(attr);  // a value left out stands for the name
      continue;
    }
    ++pos_;
    SkipSpace();
    if (pos_ >= in_.size()) return Fail("unexpected end of input in element <" + Shown(name) + ">");
    char q = in_[pos_];
    if (q == '"' || q == '\'') {
      // Only the same quote character ends the value, so ">" and "<" may stand inside it.
      size_t end = in_.find(q, pos_ + 1);
      if (end == std::string_view::npos) return Fail("unexpected end of input in attribute value");
      AppendText(in_.substr(pos_ + 1, end - pos_ - 1), a.Value);
      pos_ = end + 1;
    } else {
      size_t start = pos_;
      // An unquoted value ends at a space, ">" or "/>". A lone "/" belongs to it: href=/a/b> gives
      // "/a/b", while b=x/> gives "x" and leaves the "/>" for the next turn.
      while (pos_ < in_.size() && !IsXMLSpace(in_[pos_]) && in_[pos_] != '>' &&
             !(in_[pos_] == '/' && pos_ + 1 < in_.size() && in_[pos_ + 1] == '>'))
        ++pos_;
      AppendText(in_.substr(start, pos_ - start), a.Value);
    }
  }
  tok.kind = XMLToken::Kind::kStartElement;
  tok.Name = Local(name);
  // The stack keeps the full name because EndTag compares it with the name as written; only the
  // token carries the local part.
  open_.push_back(name);
  return Status::kToken;
}

XMLTokenizer::Status XMLTokenizer::EndTag(XMLToken& tok) {
  pos_ += 2;
  std::string_view name = ReadName();
  SkipSpace();
  if (pos_ >= in_.size()) return Fail("unexpected end of input in end element");
  if (in_[pos_] != '>') return Fail("invalid characters between </" + Shown(name) + " and >");
  ++pos_;
  if (open_.empty()) return Fail("unexpected end element </" + Shown(name) + ">");
  // An end tag naming an element that is not open closes the innermost one; one naming an outer open element
  // would leave the inner ones open, and is no markup a server could read as the walk would.
  if (name != open_.back() && std::find(open_.begin(), open_.end(), name) != open_.end()) {
    return Fail("element <" + Shown(open_.back()) + "> closed by </" + Shown(name) + ">");
  }
  tok.kind = XMLToken::Kind::kEndElement;
  // The token names the element actually closed, not the tag's own text: with b innermost and no c
  // open, "</c>" gives an end token for b.
  tok.Name = Local(open_.back());
  open_.pop_back();
  return Status::kToken;
}

XMLTokenizer::Status XMLTokenizer::ProcInst(XMLToken& tok) {
  pos_ += 2;
  std::string_view target = ReadName();
  if (target.empty()) return Fail("expected target name after <?");
  size_t end = in_.find("?>", pos_);
  if (end == std::string_view::npos) return Fail("unexpected end of input in processing instruction");
  std::string_view text = in_.substr(pos_, end - pos_);
  pos_ = end + 2;
  // The bytes are read as they are, without conversion, so a declaration of an encoding other than
  // UTF-8 is refused. A declaration that names none is accepted.
  if (target == "xml") {
    std::string_view enc = DeclValue(text, "encoding");
    if (!enc.empty() && !core::EqualFoldASCII(enc, "utf-8"))
      return Fail("encoding \"" + Shown(enc) + "\" declared but not supported");
  }
  tok.kind = XMLToken::Kind::kProcInst;
  tok.Name = target;
  AppendFolded(tok.Text, text);
  return Status::kToken;
}

XMLTokenizer::Status XMLTokenizer::Bang(XMLToken& tok) {
  std::string_view rest = in_.substr(pos_);
  if (rest.starts_with("<!--")) {
    // Searching from the fourth byte on keeps the opening dashes from also serving as the closing
    // ones: "<!-->" does not end there.
    size_t end = in_.find("-->", pos_ + 4);
    if (end == std::string_view::npos) return Fail("unexpected end of input in comment");
    pos_ = end + 3;
    tok.kind = XMLToken::Kind::kComment;
    return Status::kToken;
  }
  if (rest.starts_with("<![CDATA[")) {
    size_t end = in_.find("]]>", pos_ + 9);
    if (end == std::string_view::npos) return Fail("unexpected end of input in CDATA section");
    tok.kind = XMLToken::Kind::kCharData;
    // CDATA becomes ordinary character data, but its references stay as written: "&lt;" inside it
    // is not decoded.
    AppendFolded(tok.Text, in_.substr(pos_ + 9, end - pos_ - 9));
    pos_ = end + 3;
    return Status::kToken;
  }
  // A directive: up to the ">" that balances its "<", skipping quoted texts and comments.
  size_t i = pos_ + 2;
  // Counts the "<" opened inside the directive. In <!DOCTYPE a [<!ENTITY b "x>y">]> the quoted ">"
  // is ignored, the next one brings depth from 1 back to 0, and the last one ends the token.
  int depth = 0;
  char quote = 0;
  while (i < in_.size()) {
    char c = in_[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '<' && in_.substr(i).starts_with("<!--")) {
      size_t end = in_.find("-->", i + 4);
      if (end == std::string_view::npos) break;
      i = end + 3;
      continue;
    } else if (c == '<') {
      ++depth;
    } else if (c == '>') {
      if (depth == 0) {
        tok.kind = XMLToken::Kind::kDirective;
        AppendFolded(tok.Text, in_.substr(pos_ + 2, i - pos_ - 2));
        pos_ = i + 1;
        return Status::kToken;
      }
      --depth;
    }
    ++i;
  }
  return Fail("unexpected end of input in directive");
}

WalkResult XMLPairs::Parse(std::string_view raw, size_t budget) const {
  WalkResult res;
  if (raw.empty()) return res;
  if (budget == 0) budget = PairBudget(raw.size());
  const int64_t limit = MaxElements <= 0 ? 2147483647 : MaxElements;
  // The limit is tested as depth + 1 >= maxDepth, so a MaxDepth of 3 allows two open elements and
  // stops at the third.
  const int64_t maxDepth = std::max<int64_t>(MaxDepth, 1);
  auto& pairs = res.pairs;
  size_t spent = 0;

  std::string path = Root.empty() ? std::string("/") : Root;
  // lens[d]: bytes of path that hold the root and the first d names.
  // No more elements can be open than the body has bytes, whatever MaxDepth says.
  const size_t stackSize = static_cast<size_t>(std::min<int64_t>(maxDepth, static_cast<int64_t>(raw.size()) + 1));
  // Starting from the root's length sets lens[0], the entry for text outside all elements; deeper
  // entries are written as elements open.
  std::vector<size_t> lens(stackSize + 1, path.size());
  int64_t depth = 0;
  XMLTokenizer tz(raw);
  XMLToken tok;

  auto exceeded = [&](int64_t d) {
    res.err = ResourceExceededError{static_cast<int64_t>(tz.Offset()), static_cast<int64_t>(pairs.size()), d};
  };
  auto emit = [&](std::string name, std::string_view value) {
    size_t charge = PairCharge(name.size(), value.size());
    // spent never exceeds budget, so the subtraction cannot wrap, whereas adding charge to spent
    // first could overflow.
    if (charge > budget - spent) return false;
    spent += charge;
    pairs.push_back({std::move(name), std::string(value)});
    return true;
  };
  auto keep = [&](std::string_view v) { return !v.empty() && !(RemoveBenign && isBenignValue(v)); };

  // The count is tested between tokens, so the attributes of one start tag are all walked before
  // the limit is looked at again.
  while (static_cast<int64_t>(pairs.size()) < limit) {
    XMLTokenizer::Status st = tz.Next(tok);
    if (st == XMLTokenizer::Status::kError) {
      res.err = tz.Err();
      return res;
    }
    if (st == XMLTokenizer::Status::kEnd) break;
    switch (tok.kind) {
      case XMLToken::Kind::kStartElement: {
        if (depth + 1 >= maxDepth) {
          exceeded(depth + 1);
          return res;
        }
        // Cuts off what closed siblings left behind. With the default root "/", <a> gives "/a"
        // (lens[1] = 2) and <b> inside it "/a/b" (lens[2] = 4); after </b>, <c> cuts back to 2
        // bytes and gives "/a/c".
        path.resize(lens[depth]);
        if (depth > 0) path.push_back('/');
        path.append(tok.Name);
        lens[depth + 1] = path.size();
        for (const auto& a : tok.Attrs) {
          std::string_view v = core::TrimSpace(a.Value);
          if (!keep(v)) continue;
          std::string name;
          name.reserve(path.size() + a.Name.size() + 3);
          // An attribute id of element a is named "/a[@id]"; the 3 reserved above covers the
          // brackets and the "@".
          name.append(path).append("[@").append(a.Name).push_back(']');
          if (!emit(std::move(name), v)) {
            exceeded(depth + 1);
            return res;
          }
        }
        ++depth;
        break;
      }
      case XMLToken::Kind::kEndElement:
        // Only the depth drops here; path keeps the closed name until the next start tag cuts it.
        if (depth > 0) --depth;
        break;
      case XMLToken::Kind::kCharData: {
        std::string_view v = core::TrimSpace(tok.Text);
        if (!keep(v)) break;
        // Because path may still hold a closed child's name, the name is cut to lens[depth]: text
        // after </b> in <a> goes to "/a", not "/a/b".
        if (!emit(path.substr(0, lens[depth]), v)) {
          exceeded(depth);
          return res;
        }
        break;
      }
      case XMLToken::Kind::kDirective:
        // Directives and processing instructions skip the keep test, so RemoveBenign does not drop
        // them; RemoveMeta alone decides.
        if (!RemoveMeta && !emit("_XML_DIRECTIVE", core::TrimSpace(tok.Text))) {
          exceeded(depth);
          return res;
        }
        break;
      case XMLToken::Kind::kProcInst:
        if (!RemoveMeta) {
          std::string v(tok.Name);
          v.push_back(' ');
          v.append(core::TrimSpace(tok.Text));
          if (!emit("_XML_PROCINST", v)) {
            exceeded(depth);
            return res;
          }
        }
        break;
      case XMLToken::Kind::kComment:
        break;
    }
  }
  // Reaching the limit exactly also counts as exceeded, even if the last pair came from the last
  // token of the body.
  if (static_cast<int64_t>(pairs.size()) >= limit) exceeded(depth);
  return res;
}

}  // namespace vorsel::agent
