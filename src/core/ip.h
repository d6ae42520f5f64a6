// IP addresses and CIDR networks.
//
// IP is always 16 bytes; an IPv4 address is held in its IPv4-mapped form
// (::ffff:a.b.c.d) and prints as a dotted quad. ParseIP reads a dotted quad
// (four decimal parts 0..255, no leading zeros) or IPv6 text (hex groups, one
// "::", an optional dotted quad in the last 32 bits; no zone).
//
// IPNet is a network as ParseCIDR gives it: for IPv4 text a 4-byte network
// and mask, for IPv6 text 16-byte ones. Contains(ip) compares an IPv4 (or
// IPv4-mapped) address with an IPv4 network, and a 16-byte address with an
// IPv6 network, so "10.0.0.0/8" contains both 10.1.2.3 and ::ffff:10.1.2.3.
//
// Thread safety: plain values and pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace vorsel::core {

class IP {
 public:
  // The unspecified address "::".
  IP() = default;
  explicit IP(const std::array<uint8_t, 16>& b) : b_(b) {}
  // The IPv4-mapped form of a.b.c.d.
  static IP V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);

  const std::array<uint8_t, 16>& Bytes() const { return b_; }
  // True for an IPv4-mapped address (::ffff:a.b.c.d).
  bool Is4() const;
  // The four IPv4 bytes of an IPv4-mapped address.
  std::optional<std::array<uint8_t, 4>> To4() const;
  bool IsUnspecified() const;
  bool IsLoopback() const;
  // Dotted quad for IPv4-mapped addresses, else IPv6 text with the longest
  // run of two or more zero groups shortened to "::" ("2001:db8::1").
  std::string String() const;

  friend bool operator==(const IP&, const IP&) = default;
  friend auto operator<=>(const IP&, const IP&) = default;

 private:
  std::array<uint8_t, 16> b_{};
};

// The address in s, or nothing when s is not an address.
std::optional<IP> ParseIP(std::string_view s);

class IPNet {
 public:
  IPNet() = default;
  // The network of ip under a mask of `ones` leading one bits; v4 gives a
  // 4-byte network (ip must then be IPv4-mapped), else a 16-byte one.
  static IPNet FromPrefix(const IP& ip, int ones, bool v4);

  // The network number as an address (IPv4-mapped for a 4-byte network).
  IP Network() const;
  // True for a 4-byte network.
  bool Is4() const { return len_ == 4; }
  // Mask length in bits, or -1 when the mask is not a prefix.
  int PrefixLength() const;
  bool Contains(const IP& ip) const;
  // "10.0.0.0/8", "2001:db8::/32" (a non-prefix mask prints in hex).
  std::string String() const;

  friend bool operator==(const IPNet&, const IPNet&) = default;

 private:
  std::array<uint8_t, 16> ip_{};    // first len_ bytes used
  std::array<uint8_t, 16> mask_{};  // first maskLen_ bytes used
  uint8_t len_ = 0;
  uint8_t maskLen_ = 0;
};

struct CIDR {
  IP ip;      // the address as written
  IPNet net;  // the network it is in
};

// "a.b.c.d/n" or "ipv6/n"; fails with `invalid CIDR address: <s>`.
Result<CIDR> ParseCIDR(std::string_view s);

}  // namespace vorsel::core
