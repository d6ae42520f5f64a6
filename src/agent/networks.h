// Network lists: ordered lists of IP networks, the lists the configuration
// names ("all", "private"), and the conversion of an IPv4 range into the
// shortest list of CIDR blocks.
//
// Thread safety: AllNetworks, PrivateNetworks and NoNetworks are made before
// main and only read. An IPNetworks is filled before it is shared; Contains
// takes no lock, AddCIDR appends under the list's own mutex.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/ip.h"

namespace vorsel::agent {

class IPNetworks {
 public:
  IPNetworks() = default;
  explicit IPNetworks(std::vector<core::IPNet> networks) : Networks(std::move(networks)) {}
  IPNetworks(const IPNetworks& o) : Networks(o.Networks) {}
  IPNetworks& operator=(const IPNetworks& o) {
    if (this != &o) Networks = o.Networks;
    return *this;
  }

  // Whether any listed network contains ip (an IPv4 address, also in its
  // IPv4-mapped form, only against IPv4 networks).
  bool Contains(const core::IP& ip) const;
  // Parses one CIDR text and appends its network; on error the list stays.
  core::Status AddCIDR(std::string_view cidr);

  std::vector<core::IPNet> Networks;

 private:
  std::mutex m_;
};

// "0.0.0.0/0", "::/0".
const std::vector<core::IPNet>& AllNetworks();
// "127.0.0.0/8", "10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "fc00::/7".
const std::vector<core::IPNet>& PrivateNetworks();
// No networks.
const std::vector<core::IPNet>& NoNetworks();

// Parses the texts in order; at the first bad one returns the networks parsed
// before it together with the parser's error.
struct ParsedCIDRs {
  std::vector<core::IPNet> networks;
  std::optional<core::Error> error;
};
ParsedCIDRs ParseCIDR(std::span<const std::string> cidrs);

// The shortest list of CIDR blocks covering start..end inclusive (IPv4; an
// IPv4-mapped address counts as its four bytes). Empty when start > end.
std::vector<core::IPNet> Range2CIDRs(const core::IP& start, const core::IP& end);
std::vector<core::IPNet> Range2CIDRs(uint32_t start, uint32_t end);

// The client address chosen from a forwarding header such as
// "203.0.113.7, 10.0.0.2": walking from the right, the first address that no
// local network contains, else the left-most address walked. An item that is
// not an address ends the walk. Empty when nothing is chosen. The result is
// the item's trimmed text as written.
std::string ClientIPFromHeaderValue(const IPNetworks& local, std::string_view value);

// ClientIPFromHeaderValue as a view of value, with the address it reads (the
// unspecified address when nothing is chosen).
struct ClientIPChoice {
  std::string_view text;
  core::IP ip;
};
ClientIPChoice ChooseClientIP(const IPNetworks& local, std::string_view value);

}  // namespace vorsel::agent
