/*
 * Rewrites control bytes as visible backslash escapes, so no raw line break remains in the text.
 */
#include "agentlib/log_text.h"

namespace vorsel::agentlib {

std::string EscapeControls(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size());
  // Unsigned, so UTF-8 bytes from 0x80 up do not compare below 0x20; byte 0x1b becomes \x1b.
  for (unsigned char c : s) {
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 0xf];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

}  // namespace vorsel::agentlib
