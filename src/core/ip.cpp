/*
 * Converts between text and addresses or networks, and answers questions about them. Every address
 * lives in 16 bytes, with IPv4 in the last four behind a fixed 12-byte prefix, so the parsers fill
 * one buffer shape and the printers choose a form by testing that prefix. ParseCIDR builds on
 * ParseIP and hands the result to FromPrefix, which stores the network already masked. The IPNet
 * queries first pass through NetNumberAndMask, which reduces the stored bytes to a number and mask
 * of equal length or reports that there is no usable network.
 */
#include "core/ip.h"

#include <cstring>

#include "core/hex.h"

namespace vorsel::core {

namespace {

constexpr uint8_t kV4InV6Prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// Four dotted decimal fields, each 0..255 without leading zeros.
bool ParseV4Fields(std::string_view s, uint8_t* fields) {
  // Fields are stored as each dot is met, so a failed parse may leave some written; ParseIP then
  // drops the whole buffer.
  int val = 0, pos = 0, digLen = 0;
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c >= '0' && c <= '9') {
      // A lone "0" passes, but in "01" the second digit finds one digit read with value 0 and
      // fails.
      if (digLen == 1 && val == 0) return false;  // leading zero
      val = val * 10 + (c - '0');
      digLen++;
      // Testing after each digit keeps val at 2559 or less, so a long digit string cannot overflow
      // it.
      if (val > 255) return false;
    } else if (c == '.') {
      // Rejects an empty field at the start, at the end or between two dots.
      if (i == 0 || i == s.size() - 1 || s[i - 1] == '.') return false;
      if (pos == 3) return false;
      fields[pos++] = static_cast<uint8_t>(val);
      val = 0;
      digLen = 0;
    } else {
      return false;
    }
  }
  if (pos < 3 || digLen == 0) return false;
  fields[3] = static_cast<uint8_t>(val);
  return true;
}

bool ParseV6(std::string_view s, std::array<uint8_t, 16>& ip) {
  ip.fill(0);
  // Byte index in ip where "::" stood, or -1 while none has been seen.
  int ellipsis = -1;
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s.remove_prefix(2);
    if (s.empty()) return true;
  }
  int i = 0;
  while (i < 16) {
    size_t off = 0;
    uint32_t acc = 0;
    for (; off < s.size(); off++) {
      char c = s[off];
      const int d = HexDigitValue(c);
      if (d < 0) break;
      acc = (acc << 4) + static_cast<uint32_t>(d);
      if (off > 3) return false;  // more than four digits in a group
    }
    if (off == 0) return false;
    // The digits just scanned were really the first decimal field. s has not been advanced yet, so
    // ParseV4Fields reads the quad again from its start and acc is dropped.
    if (off < s.size() && s[off] == '.') {
      // A dotted quad in the last 32 bits.
      if (ellipsis < 0 && i != 12) return false;
      if (i + 4 > 16) return false;
      if (!ParseV4Fields(s, ip.data() + i)) return false;
      s = {};
      i += 4;
      break;
    }
    ip[static_cast<size_t>(i)] = static_cast<uint8_t>(acc >> 8);
    ip[static_cast<size_t>(i + 1)] = static_cast<uint8_t>(acc);
    i += 2;
    s.remove_prefix(off);
    if (s.empty()) break;
    // Refuses a single trailing colon, as in "1:2:", and so guarantees that a character is left
    // for the "::" test below.
    if (s[0] != ':' || s.size() == 1) return false;
    s.remove_prefix(1);
    if (s[0] == ':') {
      if (ellipsis >= 0) return false;  // a second "::"
      ellipsis = i;
      s.remove_prefix(1);
      if (s.empty()) break;
    }
  }
  // Text left over after 16 bytes means too many groups, as the "9" in "1:2:3:4:5:6:7:8:9".
  if (!s.empty()) return false;
  if (i < 16) {
    if (ellipsis < 0) return false;
    // Groups after "::" were stored right behind those before it and now move to the end. For
    // "1::2", i is 4, ellipsis is 2 and n is 12: bytes 2..3 move to 14..15, then bytes 2..13 are
    // zeroed. Copying from the high end down keeps overlapping bytes from being overwritten before
    // they are read.
    int n = 16 - i;
    for (int j = i - 1; j >= ellipsis; j--) ip[static_cast<size_t>(j + n)] = ip[static_cast<size_t>(j)];
    for (int j = ellipsis; j < ellipsis + n; j++) ip[static_cast<size_t>(j)] = 0;
  } else if (ellipsis >= 0) {
    return false;  // "::" must stand for at least one group
  }
  return true;
}

void AppendDotted(std::string& out, const uint8_t* b) {
  for (int i = 0; i < 4; i++) {
    if (i > 0) out.push_back('.');
    out += std::to_string(b[i]);
  }
}

void AppendV6(std::string& out, const std::array<uint8_t, 16>& b) {
  // Longest run of two or more zero groups (the first one on a tie) becomes "::".
  int zeroStart = -1, zeroEnd = -1;
  for (int i = 0; i < 8; i++) {
    int j = i;
    while (j < 8 && b[static_cast<size_t>(2 * j)] == 0 && b[static_cast<size_t>(2 * j + 1)] == 0) j++;
    // The strict comparison keeps the first of two equal runs. With no run yet, the difference of
    // the two -1 values is 0.
    if (j - i >= 2 && j - i > zeroEnd - zeroStart) {
      zeroStart = i;
      zeroEnd = j;
    }
    if (j > i) i = j;
  }
  // For 2001:db8::1 the run is groups 2 to 6, so zeroEnd is 7. The "::" already supplies both
  // colons, which is why group 7 gets none of its own.
  for (int i = 0; i < 8; i++) {
    if (i == zeroStart) {
      out += "::";
      i = zeroEnd - 1;
      continue;
    }
    if (i > 0 && i != zeroEnd) out.push_back(':');
    unsigned g = static_cast<unsigned>(b[static_cast<size_t>(2 * i)]) << 8 | b[static_cast<size_t>(2 * i + 1)];
    bool started = false;
    for (int s = 12; s >= 0; s -= 4) {
      unsigned d = (g >> s) & 0xF;
      // Leading zero digits are skipped, so 0x0db8 prints "db8"; the s == 0 case still gives a
      // zero group its single "0".
      if (d != 0 || started || s == 0) {
        out.push_back(kHexLower[d]);
        started = true;
      }
    }
  }
}

// The network number and mask a comparison uses (4 or 16 bytes each).
struct NumberAndMask {
  // Both pointers borrow from the IPNet's own arrays and are valid only as long as that object.
  const uint8_t* ip;
  const uint8_t* mask;
  size_t len;
};

bool IsV4Mapped(const uint8_t* b) { return std::memcmp(b, kV4InV6Prefix, 12) == 0; }

}  // namespace

IP IP::V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  std::array<uint8_t, 16> x{};
  std::memcpy(x.data(), kV4InV6Prefix, 12);
  x[12] = a;
  x[13] = b;
  x[14] = c;
  x[15] = d;
  return IP(x);
}

bool IP::Is4() const { return IsV4Mapped(b_.data()); }

std::optional<std::array<uint8_t, 4>> IP::To4() const {
  if (!Is4()) return std::nullopt;
  return std::array<uint8_t, 4>{b_[12], b_[13], b_[14], b_[15]};
}

bool IP::IsUnspecified() const {
  if (Is4()) return b_[12] == 0 && b_[13] == 0 && b_[14] == 0 && b_[15] == 0;
  for (uint8_t x : b_) {
    if (x != 0) return false;
  }
  return true;
}

bool IP::IsLoopback() const {
  if (Is4()) return b_[12] == 127;
  for (size_t i = 0; i < 15; i++) {
    if (b_[i] != 0) return false;
  }
  return b_[15] == 1;
}

std::string IP::String() const {
  std::string out;
  if (Is4()) {
    AppendDotted(out, b_.data() + 12);
  } else {
    AppendV6(out, b_);
  }
  return out;
}

std::optional<IP> ParseIP(std::string_view s) {
  for (char c : s) {
    if (c == '.') {
      std::array<uint8_t, 16> b{};
      std::memcpy(b.data(), kV4InV6Prefix, 12);
      if (!ParseV4Fields(s, b.data() + 12)) return std::nullopt;
      return IP(b);
    }
    if (c == ':') {
      std::array<uint8_t, 16> b{};
      if (!ParseV6(s, b)) return std::nullopt;
      return IP(b);
    }
    if (c == '%') return std::nullopt;
  }
  return std::nullopt;
}

IPNet IPNet::FromPrefix(const IP& ip, int ones, bool v4) {
  IPNet n;
  int bits = v4 ? 32 : 128;
  if (ones < 0) ones = 0;
  if (ones > bits) ones = bits;
  n.len_ = n.maskLen_ = static_cast<uint8_t>(bits / 8);
  for (int i = 0; i < bits / 8; i++) {
    // For ones = 20 in IPv4, take runs 20, 12, 4, -4 and the mask becomes ff ff f0 00.
    int take = ones - 8 * i;
    n.mask_[static_cast<size_t>(i)] = take >= 8 ? 0xff : take <= 0 ? 0 : static_cast<uint8_t>(0xff << (8 - take));
  }
  const uint8_t* src = ip.Bytes().data() + (v4 ? 12 : 0);
  for (size_t i = 0; i < n.len_; i++) n.ip_[i] = src[i] & n.mask_[i];
  return n;
}

namespace {
bool NetNumberAndMask(const std::array<uint8_t, 16>& ip, size_t ipLen, const std::array<uint8_t, 16>& mask,
                      size_t maskLen, NumberAndMask& out) {
  const uint8_t* p = ip.data();
  size_t len = ipLen;
  if (ipLen == 16 && IsV4Mapped(p)) {
    p += 12;
    len = 4;
  } else if (ipLen != 4 && ipLen != 16) {
    return false;
  }
  const uint8_t* m = mask.data();
  if (maskLen == 4) {
    if (len != 4) return false;
  } else if (maskLen == 16) {
    if (len == 4) m += 12;
  } else {
    return false;
  }
  out = {p, m, len};
  return true;
}

// Counts the leading ones, or gives -1 if a one follows a zero: ff f0 00 00 gives 12, while f5
// leaves bits behind after four shifts and fails.
int SimpleMaskLength(const uint8_t* m, size_t len) {
  int n = 0;
  for (size_t i = 0; i < len; i++) {
    uint8_t v = m[i];
    if (v == 0xff) {
      n += 8;
      continue;
    }
    // A partial byte: its ones must lead, and the rest must be zero.
    while (v & 0x80) {
      n++;
      v = static_cast<uint8_t>(v << 1);
    }
    if (v != 0) return -1;
    for (i++; i < len; i++) {
      if (m[i] != 0) return -1;
    }
    break;
  }
  return n;
}
}  // namespace

IP IPNet::Network() const {
  NumberAndMask nm{};
  if (!NetNumberAndMask(ip_, len_, mask_, maskLen_, nm)) return IP();
  if (nm.len == 4) return IP::V4(nm.ip[0], nm.ip[1], nm.ip[2], nm.ip[3]);
  std::array<uint8_t, 16> b{};
  std::memcpy(b.data(), nm.ip, 16);
  return IP(b);
}

int IPNet::PrefixLength() const {
  NumberAndMask nm{};
  if (!NetNumberAndMask(ip_, len_, mask_, maskLen_, nm)) return -1;
  return SimpleMaskLength(nm.mask, nm.len);
}

bool IPNet::Contains(const IP& ip) const {
  NumberAndMask nm{};
  if (!NetNumberAndMask(ip_, len_, mask_, maskLen_, nm)) return false;
  const uint8_t* p = ip.Bytes().data();
  size_t l = 16;
  if (ip.Is4()) {
    p += 12;
    l = 4;
  }
  // An address of the other family is outside the network, even one with a zero-length prefix.
  if (l != nm.len) return false;
  for (size_t i = 0; i < l; i++) {
    if ((nm.ip[i] & nm.mask[i]) != (p[i] & nm.mask[i])) return false;
  }
  return true;
}

std::string IPNet::String() const {
  NumberAndMask nm{};
  if (!NetNumberAndMask(ip_, len_, mask_, maskLen_, nm)) return "<nil>";
  std::string out;
  if (nm.len == 4) {
    AppendDotted(out, nm.ip);
  } else {
    std::array<uint8_t, 16> b{};
    std::memcpy(b.data(), nm.ip, 16);
    out = IP(b).String();
  }
  out.push_back('/');
  int l = SimpleMaskLength(nm.mask, nm.len);
  if (l >= 0) {
    out += std::to_string(l);
  } else {
    for (size_t i = 0; i < nm.len; i++) {
      out.push_back(kHexLower[nm.mask[i] >> 4]);
      out.push_back(kHexLower[nm.mask[i] & 0xF]);
    }
  }
  return out;
}

Result<CIDR> ParseCIDR(std::string_view s) {
  auto fail = [&] { return Err("invalid CIDR address: " + std::string(s)); };
  size_t slash = s.find('/');
  if (slash == std::string_view::npos) return fail();
  std::string_view addr = s.substr(0, slash), mask = s.substr(slash + 1);
  bool v4 = false;
  for (char c : addr) {
    if (c == '.') {
      v4 = true;
      break;
    }
    if (c == ':') break;
  }
  std::optional<IP> ip = ParseIP(addr);
  if (!ip) return fail();
  int n = 0;
  size_t i = 0;
  for (; i < mask.size() && mask[i] >= '0' && mask[i] <= '9'; i++) {
    n = n * 10 + (mask[i] - '0');
    // Stops n long before int could overflow on a long run of digits.
    if (n >= 0xFFFFFF) return fail();
  }
  if (i == 0 || i != mask.size() || n > (v4 ? 32 : 128)) return fail();
  return CIDR{*ip, IPNet::FromPrefix(*ip, n, v4)};
}

}  // namespace vorsel::core
