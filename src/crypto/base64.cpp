/*
 * Turns bytes into base64 text and back, with one encoder and one decoder that work for either
 * alphabet and take padding as a flag. The reverse tables are built at compile time from the same
 * alphabet strings the encoder indexes, so the two directions cannot drift apart. The four public
 * functions only choose the alphabet or table and the flag. Decoding gives up at the first fault
 * and returns its offset through Corrupt.
 */
#include "crypto/base64.h"

#include <array>
#include <cstdint>
#include <string>

namespace vorsel::crypto {
namespace {

constexpr std::string_view kStdAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURLAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
// Cannot collide with a decoded digit, since those run from 0 to 63.
constexpr std::uint8_t kInvalid = 0xff;

constexpr std::array<std::uint8_t, 256> MakeDecodeTable(std::string_view alphabet) {
  std::array<std::uint8_t, 256> t{};
  for (auto& v : t) v = kInvalid;
  for (std::size_t i = 0; i < alphabet.size(); ++i)
    t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  return t;
}

constexpr auto kStdDecode = MakeDecodeTable(kStdAlphabet);
constexpr auto kURLDecode = MakeDecodeTable(kURLAlphabet);

std::string Encode(std::string_view data, std::string_view alphabet, bool pad) {
  std::string out;
  // Rounds up to whole groups: 4 bytes reserve (4 + 2) / 3 * 4 = 8 characters, exact with padding
  // and slightly too many without.
  out.reserve((data.size() + 2) / 3 * 4);
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  std::size_t n = data.size();
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    // Three bytes make 24 bits, cut from the top into four 6-bit indexes: "Man" is 0x4d616e, which
    // gives 19, 22, 5 and 46, or "TWFu".
    std::uint32_t v = (std::uint32_t{p[i]} << 16) | (std::uint32_t{p[i + 1]} << 8) | p[i + 2];
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  std::size_t rest = n - i;
  if (rest == 1) {
    // Eight bits need two characters; the low four bits of the second are zero.
    std::uint32_t v = std::uint32_t{p[i]} << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    std::uint32_t v = (std::uint32_t{p[i]} << 16) | (std::uint32_t{p[i + 1]} << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

std::unexpected<core::Error> Corrupt(std::size_t at) {
  return core::Err("illegal base64 data at input byte " + std::to_string(at));
}

// Decodes quantum by quantum. A trailing partial quantum of one character is
// always an error; with padding, a partial quantum must be completed by "="
// ("xx==" or "xxx=") and nothing may follow it.
core::Result<std::string> Decode(std::string_view text, const std::array<std::uint8_t, 256>& table, bool pad) {
  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  const std::size_t n = text.size();
  std::size_t si = 0;
  while (si < n) {
    std::uint8_t q[4] = {0, 0, 0, 0};
    std::size_t got = 0;
    for (; got < 4; ++got) {
      if (si == n) {
        // The outer loop saw input, so got is at least 1 here. One character carries 6 bits, too
        // few for a byte, and padded text may end only between quanta. The offset is the start of
        // the unfinished quantum: "AAAAA" reports 4.
        if (got == 1 || pad) return Corrupt(si - got);
        break;
      }
      unsigned char c = static_cast<unsigned char>(text[si]);
      ++si;
      std::uint8_t v = table[c];
      if (v != kInvalid) {
        q[got] = v;
        continue;
      }
      // si has already moved past c, hence the - 1.
      if (!pad || c != '=') return Corrupt(si - 1);
      // Padding: only after two or three characters of a quantum.
      if (got < 2) return Corrupt(si - 1);
      if (got == 2) {
        if (si == n) return Corrupt(n);  // "xx=" lacks its second "="
        if (text[si] != '=') return Corrupt(si - 1);
        ++si;
      }
      if (si < n) return Corrupt(si);  // data after the padding
      // Only the end of the text gets here, so the outer loop stops as well once the 2 or 3
      // characters held in q are written out.
      break;
    }
    // Unfilled places of q are zero, so a short quantum shifts like a full one; got then tells how
    // many bytes are real: 2 gives one, 3 gives two, 4 gives three.
    std::uint32_t v = (std::uint32_t{q[0]} << 18) | (std::uint32_t{q[1]} << 12) | (std::uint32_t{q[2]} << 6) | q[3];
    out += static_cast<char>((v >> 16) & 0xff);
    if (got >= 3) out += static_cast<char>((v >> 8) & 0xff);
    if (got == 4) out += static_cast<char>(v & 0xff);
  }
  return out;
}

}  // namespace

std::string Base64URLEncode(std::string_view data) { return Encode(data, kURLAlphabet, false); }
core::Result<std::string> Base64URLDecode(std::string_view text) { return Decode(text, kURLDecode, false); }
std::string Base64StdEncode(std::string_view data) { return Encode(data, kStdAlphabet, true); }
core::Result<std::string> Base64StdDecode(std::string_view text) { return Decode(text, kStdDecode, true); }

}  // namespace vorsel::crypto
