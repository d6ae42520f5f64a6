/*
 * Splits HTML text into tokens with a state machine that can start in plain text, inside a tag or
 * inside a quoted attribute value. A caller builds an H5 over the input and calls H5Next until it
 * returns 0; after each 1 the token and its type are in the H5. Between calls the H5 keeps the
 * next state and the unread rest of the input, which shrinks from the front. Tokens are views into
 * the input, so nothing is copied and the input must outlive them.
 */
#include "injection/html5.h"

#include "core/quote.h"

#include <cstddef>
#include <cstring>

namespace vorsel::injection {
namespace {

// Tests plain byte ranges, so the answer does not depend on the locale and bytes from 0x80 up are
// never letters.
constexpr bool IsAsciiLetter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Goes through unsigned char because plain char may be signed, which would make bytes from 0x80 up
// negative in the range tests. There is no bounds check: i must be below s.size().
constexpr unsigned char At(std::string_view s, std::size_t i) { return static_cast<unsigned char>(s[i]); }

// Position of the first byte c in s at or after from, or npos.
inline std::size_t Find(std::string_view s, char c, std::size_t from = 0) {
  // Without this check the length passed to memchr would wrap around when from lies past the end.
  if (from >= s.size()) return std::string_view::npos;
  const void* p = std::memchr(s.data() + from, c, s.size() - from);
  return p == nullptr ? std::string_view::npos : static_cast<std::size_t>(static_cast<const char*>(p) - s.data());
}

// Gives an empty name for a type outside the table, so printing a token with an odd type cannot
// read out of bounds.
std::string_view TypeName(int t) {
  if (t < 0 || static_cast<std::size_t>(t) >= token2string.size()) return "";
  return token2string[static_cast<std::size_t>(t)];
}

}  // namespace

// The start flag says where in a page the input is assumed to land. For the three quote flags
// inQuote records that the opening quote came before the input: "x' y" started in single quotes
// gives the value "x" first, with no byte skipped.
H5::H5(std::string_view input, int startFlags) : s(input), flags(startFlags) {
  switch (startFlags) {
    case kH5InsideTag:
      state = h5state::BeforeAttributeName;
      break;
    case kH5InSingleQuote:
      state = h5state::AttributeValueSingleQuote;
      inQuote = true;
      break;
    case kH5InDoubleQuote:
      state = h5state::AttributeValueDoubleQuote;
      inQuote = true;
      break;
    case kH5InBackQuote:
      state = h5state::AttributeValueBackQuote;
      inQuote = true;
      break;
    default:
      state = h5state::Data;
      break;
  }
}

// Prints the token bytes as they are, so a token with line breaks spreads over several lines;
// TokenString quotes them instead.
std::string H5::String() const {
  std::string out = "Token: ";
  out.append(token);
  out += "\nType: ";
  out.append(TypeName(tokenType));
  out += "\nIs Close: ";
  out += isClose ? "true" : "false";
  out += "\nIn Quote: ";
  out += inQuote ? "true" : "false";
  return out;
}

std::string H5::TokenString() const {
  std::string out(TypeName(tokenType));
  out += ' ';
  out += core::Quote(token);
  return out;
}

unsigned char skipwhite(H5& z) {
  std::size_t i = 0;
  while (i < z.s.size()) {
    unsigned char c = At(z.s, i);
    if (c != '\t' && c != '\v' && c != ' ') break;
    ++i;
  }
  z.s.remove_prefix(i);
  // 0xFF stands for the end of input, but a real 0xFF byte gives the same answer. Callers
  // therefore test z.s.empty() before they trust the result.
  return z.s.empty() ? 0xFF : At(z.s, 0);
}

// Runs states until one yields a token or the input ends. Many states consume input without
// producing a token, so one call may pass through several of them. After a 0, token and tokenType
// may still hold older values.
int H5Next(H5& z) {
  // Each case either produces a token (sets token, tokenType, state and returns 1), ends the scan (returns
  // 0), or hands over to another state by setting z.state and continuing the loop.
  auto emit = [&z](std::string_view text, int type, h5state next) {
    // The text must be sliced off before the input is advanced, since s in the states below is a
    // reference to z.s and moves with it.
    z.token = text;
    z.tokenType = type;
    z.state = next;
    return 1;
  };
  for (;;) {
    std::string_view& s = z.s;
    switch (z.state) {
      case h5state::Data: {
        z.tokenType = DataText;
        std::size_t p = Find(s, '<');
        if (p == std::string_view::npos) {
          z.token = s;
          s = s.substr(s.size());
          z.state = h5state::Eof;
          // Empty text at the end of input is not reported as a token, so an empty input returns 0
          // on the first call.
          return z.token.empty() ? 0 : 1;
        }
        z.token = s.substr(0, p);
        s.remove_prefix(p);
        // The '<' stays at the front for TagOpen, which looks at the byte after it. With no text
        // before it there is nothing to report, so the scan goes straight on.
        if (p == 0) {
          z.state = h5state::TagOpen;
          continue;
        }
        z.state = h5state::TagOpen;
        return 1;
      }

      case h5state::TagOpen: {
        if (s.size() <= 1) {
          z.token = s;
          z.state = h5state::Eof;
          return 0;
        }
        unsigned char c = At(s, 1);
        // These four openings need at least one byte after them. The two bytes "</" alone fall
        // through and come out as the text "<" and then the text "/".
        if (s.size() >= 3) {
          if (c == '!') {
            s.remove_prefix(2);
            z.state = h5state::MarkupDeclarationOpen;
            continue;
          }
          if (c == '/') {
            s.remove_prefix(2);
            z.isClose = true;
            z.state = h5state::EndTagOpen;
            continue;
          }
          if (c == '?') {
            s.remove_prefix(2);
            z.state = h5state::BogusComment;
            continue;
          }
          if (c == '%') {
            s.remove_prefix(2);
            z.state = h5state::BogusComment2;
            continue;
          }
        }
        // A zero byte opens a tag just as a letter does, and stays as the first byte of the tag
        // name.
        if (IsAsciiLetter(c) || c == 0) {
          s.remove_prefix(1);
          z.state = h5state::TagName;
          continue;
        }
        // A '<' that opens nothing is text of its own: "a<1" gives the three text tokens "a", "<"
        // and "1".
        std::string_view lt = s.substr(0, 1);
        s.remove_prefix(1);
        return emit(lt, DataText, h5state::Data);
      }

      case h5state::EndTagOpen: {
        if (s.empty()) {
          z.state = h5state::Eof;
          return 0;
        }
        unsigned char c = At(s, 0);
        if (c == '>') {
          z.state = h5state::Data;
        } else if (IsAsciiLetter(c)) {
          z.state = h5state::TagName;
        } else {
          // What follows "</" is no tag name, so the close mark is dropped and the bytes up to '>'
          // become a comment: "</1>" gives the comment "1".
          z.isClose = false;
          z.state = h5state::BogusComment;
        }
        continue;
      }

      case h5state::TagName: {
        for (std::size_t i = 0; i < s.size(); ++i) {
          unsigned char c = At(s, i);
          if ((c >= 0x09 && c <= 0x0D) || c == ' ') {
            std::string_view name = s.substr(0, i);
            // The white space stays in the input; BeforeAttributeName skips it.
            s.remove_prefix(i);
            return emit(name, TagNameOpen, h5state::BeforeAttributeName);
          }
          if (c == '/') {
            std::string_view name = s.substr(0, i);
            s.remove_prefix(i);
            return emit(name, TagNameOpen, h5state::SelfClosingStartTag);
          }
          if (c == '>') {
            std::string_view name = s.substr(0, i);
            // A closing tag that ends right after its name is one token and its '>' is consumed:
            // "</a>" gives only TagClose "a". An opening tag leaves the '>' for TagNameClose, so
            // "<a>" gives TagNameOpen "a" and then TagNameClose ">".
            if (z.isClose) {
              z.isClose = false;
              s.remove_prefix(i + 1);
              return emit(name, TagClose, h5state::Data);
            }
            s.remove_prefix(i);
            return emit(name, TagNameOpen, h5state::TagNameClose);
          }
        }
        // The input ended inside the name; what there is still counts as a tag, so a cut-off
        // "<script" is reported.
        std::string_view name = s;
        s = s.substr(s.size());
        return emit(name, TagNameOpen, h5state::Eof);
      }

      case h5state::TagNameClose: {
        if (s.empty()) {
          z.state = h5state::Eof;
          return 0;
        }
        z.isClose = false;
        std::string_view gt = s.substr(0, 1);
        s.remove_prefix(1);
        // Choosing Eof when nothing is left spares a further pass through Data.
        return emit(gt, TagNameClose, s.empty() ? h5state::Eof : h5state::Data);
      }

      case h5state::BeforeAttributeName: {
        unsigned char c = skipwhite(z);
        if (s.empty()) {
          z.state = h5state::Eof;
          return 0;
        }
        if (c == '/') {
          z.state = h5state::SelfClosingStartTag;
          continue;
        }
        if (c == '>') {
          std::string_view gt = s.substr(0, 1);
          s.remove_prefix(1);
          return emit(gt, TagNameClose, s.empty() ? h5state::Eof : h5state::Data);
        }
        // The byte is not consumed, as it is the first of the name. Slash and '>' were handled
        // above, so AttributeName never starts on either.
        z.state = h5state::AttributeName;
        continue;
      }

      case h5state::AttributeName: {
        const std::size_t n = s.size();
        for (std::size_t i = 0; i < n; ++i) {
          unsigned char c = At(s, i);
          // White space, '/' and '=' end a name only when another byte follows. As the last byte
          // of the input they stay part of the name; '>' ends it in any position.
          bool more = i + 1 < n;
          if (iswhite(c) && more) {
            std::string_view name = s.substr(0, i);
            s.remove_prefix(i + 1);
            return emit(name, AttributeName, h5state::AfterAttributeName);
          }
          if (c == '/' && more) {
            std::string_view name = s.substr(0, i);
            s.remove_prefix(i);
            return emit(name, AttributeName, h5state::SelfClosingStartTag);
          }
          // A '=' in first place belongs to the name: "=x=1" gives the name "=x" and the value
          // "1".
          if (c == '=' && more && i > 0) {
            std::string_view name = s.substr(0, i);
            s.remove_prefix(i + 1);
            return emit(name, AttributeName, h5state::BeforeAttributeValue);
          }
          if (c == '>') {
            std::string_view name = s.substr(0, i);
            s.remove_prefix(i);
            return emit(name, AttributeName, h5state::TagNameClose);
          }
        }
        std::string_view name = s;
        s = s.substr(n);
        return emit(name, AttributeName, h5state::Eof);
      }

      case h5state::AfterAttributeName: {
        unsigned char c = skipwhite(z);
        if (s.empty()) {
          z.state = h5state::Eof;
          return 0;
        }
        if (c == '/') {
          z.state = h5state::SelfClosingStartTag;
          continue;
        }
        // White space is allowed around the '=': "a = b" gives the name "a" and the value "b".
        if (c == '=') {
          s.remove_prefix(1);
          z.state = h5state::BeforeAttributeValue;
          continue;
        }
        if (c == '>') {
          z.isClose = false;
          std::string_view gt = s.substr(0, 1);
          s.remove_prefix(1);
          return emit(gt, TagNameClose, s.empty() ? h5state::Eof : h5state::Data);
        }
        // No '=' followed, so the previous attribute has no value and a new name starts at this
        // byte.
        z.state = h5state::AttributeName;
        continue;
      }

      case h5state::BeforeAttributeValue: {
        unsigned char c = skipwhite(z);
        if (s.empty()) {
          z.state = h5state::Eof;
          return 0;
        }
        // The quote is only looked at here and stays at the front; the quoted state drops it,
        // because inQuote is false by then.
        if (c == '"') {
          z.state = h5state::AttributeValueDoubleQuote;
        } else if (c == '\'') {
          z.state = h5state::AttributeValueSingleQuote;
        } else if (c == '`') {
          z.state = h5state::AttributeValueBackQuote;
        } else {
          z.state = h5state::AttributeValueNoQuote;
        }
        continue;
      }

      case h5state::AttributeValueDoubleQuote:
      case h5state::AttributeValueSingleQuote:
      case h5state::AttributeValueBackQuote: {
        // The three quoted states share this code and differ only in the byte that closes the
        // value. The other two quote characters are ordinary bytes inside it.
        const char q = z.state == h5state::AttributeValueDoubleQuote   ? '"'
                       : z.state == h5state::AttributeValueSingleQuote ? '\''
                                                                       : '`';
        if (s.size() <= 1) return emit(s.substr(0, 0), AttributeValue, h5state::Eof);
        // Only the first value of an input that starts inside quotes lacks its opening quote.
        // Clearing the flag makes later quoted values skip theirs.
        if (z.inQuote) {
          z.inQuote = false;
        } else {
          s.remove_prefix(1);
        }
        std::size_t p = Find(s, q);
        // An unclosed quote takes the whole rest of the input as the value, including any '>' or
        // '<' in it.
        if (p == std::string_view::npos) {
          std::string_view value = s;
          s = s.substr(s.size());
          return emit(value, AttributeValue, h5state::Eof);
        }
        std::string_view value = s.substr(0, p);
        if (p + 1 == s.size()) {
          s = s.substr(s.size());
          return emit(value, AttributeValue, h5state::Eof);
        }
        s.remove_prefix(p + 1);
        return emit(value, AttributeValue, h5state::AfterAttributeValueQuoted);
      }

      // Only white space and '>' end an unquoted value. Slashes and quotes belong to it, so "<a
      // b=c/>" gives the value "c/" and then ">", not a self-closing end. With "b=>" the value is
      // empty.
      case h5state::AttributeValueNoQuote: {
        const std::size_t n = s.size();
        for (std::size_t i = 0; i < n; ++i) {
          unsigned char c = At(s, i);
          if (iswhite(c)) {
            std::string_view value = s.substr(0, i);
            s.remove_prefix(i + 1);
            return emit(value, AttributeValue, h5state::BeforeAttributeName);
          }
          if (c == '>') {
            std::string_view value = s.substr(0, i);
            s.remove_prefix(i);
            return emit(value, AttributeValue, h5state::TagNameClose);
          }
        }
        std::string_view value = s;
        s = s.substr(n);
        return emit(value, AttributeValue, h5state::Eof);
      }

      case h5state::AfterAttributeValueQuoted: {
        if (s.empty()) {
          z.state = h5state::Eof;
          return 0;
        }
        unsigned char c = At(s, 0);
        if (iswhite(c)) {
          s.remove_prefix(1);
          z.state = h5state::BeforeAttributeName;
          continue;
        }
        if (c == '/') {
          z.state = h5state::SelfClosingStartTag;
          continue;
        }
        if (c == '>') {
          std::string_view gt = s.substr(0, 1);
          s.remove_prefix(1);
          // Data needs no check for remaining input here, as it returns 0 itself when nothing is
          // left.
          return emit(gt, TagNameClose, h5state::Data);
        }
        // No space is needed after a closing quote: in "x"y=1 the name "y" starts directly behind
        // it.
        z.state = h5state::BeforeAttributeName;
        continue;
      }

      case h5state::SelfClosingStartTag: {
        if (s.size() < 2) {
          z.state = h5state::Eof;
          return 0;
        }
        // The '/' is at the front here. Followed by '>' the two form one token; otherwise the
        // slash merely separates, so "<a/b=1>" gives the tag "a", the name "b" and the value "1".
        if (At(s, 1) == '>') {
          std::string_view sc = s.substr(0, 2);
          s.remove_prefix(2);
          return emit(sc, TagNameSelfClose, h5state::Data);
        }
        s.remove_prefix(1);
        z.state = h5state::BeforeAttributeName;
        continue;
      }

      case h5state::BogusComment: {
        std::size_t p = Find(s, '>');
        if (p == std::string_view::npos) {
          std::string_view text = s;
          s = s.substr(s.size());
          return emit(text, TagComment, h5state::Eof);
        }
        std::string_view text = s.substr(0, p);
        s.remove_prefix(p + 1);
        return emit(text, TagComment, h5state::Data);
      }

      case h5state::BogusComment2: {
        // A comment opened by "<%" runs on past a plain '>' and ends only at "%>".
        std::size_t p = s.find("%>");
        if (p == std::string_view::npos) {
          std::string_view text = s;
          s = s.substr(s.size());
          return emit(text, TagComment, h5state::Eof);
        }
        std::string_view text = s.substr(0, p);
        s.remove_prefix(p + 2);
        return emit(text, TagComment, h5state::Data);
      }

      case h5state::MarkupDeclarationOpen: {
        // Both long openings are seven bytes and need one more after them. A shorter rest, such as
        // "DOCTYPE" at the very end, is treated as a comment.
        if (s.size() >= 8) {
          static constexpr std::string_view kDoctype = "DOCTYPE";
          bool doctype = true;
          for (std::size_t i = 0; i < kDoctype.size(); ++i) {
            unsigned char c = At(s, i);
            if (c >= 'a' && c <= 'z') c = static_cast<unsigned char>(c - 'a' + 'A');
            if (c != static_cast<unsigned char>(kDoctype[i])) {
              doctype = false;
              break;
            }
          }
          // The word itself is not removed, so "<!doctype html>" gives the token "doctype html".
          // Unlike this case-blind test, "[CDATA[" must match exactly.
          if (doctype) {
            z.state = h5state::DocType;
            continue;
          }
          if (s.starts_with("[CDATA[")) {
            s.remove_prefix(7);
            z.state = h5state::CDATA;
            continue;
          }
        }
        if (s.size() >= 2 && s[0] == '-' && s[1] == '-') {
          s.remove_prefix(2);
          z.state = h5state::Comment;
          continue;
        }
        z.state = h5state::BogusComment;
        continue;
      }

      case h5state::Comment: {
        const std::size_t n = s.size();
        std::size_t from = 0;
        for (;;) {
          std::size_t p = Find(s, '-', from);
          // At least two bytes must follow the '-'.
          if (p == std::string_view::npos || n - p < 3) {
            std::string_view text = s;
            s = s.substr(n);
            return emit(text, TagComment, h5state::Eof);
          }
          // The comment ends at "-->" or "-!>", and zero bytes between these characters are
          // stepped over. In "a-", zero byte, "->b", the text is "a" and "b" is left to scan. When
          // the input runs out c1 or c2 is 0, which matches nothing.
          std::size_t i1 = p + 1;
          while (i1 < n && At(s, i1) == 0) ++i1;
          unsigned char c1 = i1 < n ? At(s, i1) : 0;
          std::size_t i2 = i1 < n ? i1 + 1 : n;
          while (i2 < n && At(s, i2) == 0) ++i2;
          unsigned char c2 = i2 < n ? At(s, i2) : 0;
          if (c2 == '>' && (c1 == '-' || c1 == '!')) {
            std::string_view text = s.substr(0, p);
            s.remove_prefix(i2 + 1);
            return emit(text, TagComment, h5state::Data);
          }
          // Moving on by one byte lets dashes overlap: for "--->" the first dash fails, the second
          // begins the end mark, and the text is "-".
          from = p + 1;
        }
      }

      case h5state::CDATA: {
        std::size_t p = s.find("]]>");
        if (p == std::string_view::npos) {
          std::string_view text = s;
          s = s.substr(s.size());
          // The content is reported as text rather than as a comment, and any '<' inside it opens
          // no tag.
          return emit(text, DataText, h5state::Eof);
        }
        std::string_view text = s.substr(0, p);
        s.remove_prefix(p + 3);
        return emit(text, DataText, h5state::Data);
      }

      case h5state::DocType: {
        z.tokenType = DocType;
        std::size_t p = Find(s, '>');
        if (p == std::string_view::npos) {
          std::string_view text = s;
          s = s.substr(s.size());
          return emit(text, DocType, h5state::Eof);
        }
        std::string_view text = s.substr(0, p);
        s.remove_prefix(p + 1);
        return emit(text, DocType, h5state::Data);
      }

      // This state is never left, so further calls keep returning 0.
      case h5state::Eof:
        return 0;
    }
    // An out-of-range state value ends the scan.
    z.state = h5state::Eof;
    return 0;
  }
}

}  // namespace vorsel::injection
