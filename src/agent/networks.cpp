/*
 * Builds the fixed network lists, parses CIDR texts into networks, tests addresses against a list
 * and splits IPv4 ranges into CIDR blocks. The parsing functions rely on core::ParseCIDR and keep
 * only the network of its result. The range code works on 32-bit numbers and turns each block back
 * into an address at the end.
 */
#include "agent/networks.h"

namespace vorsel::agent {

namespace {

std::vector<core::IPNet> MustParse(std::initializer_list<std::string_view> texts) {
  std::vector<core::IPNet> out;
  for (std::string_view t : texts) {
    auto c = core::ParseCIDR(t);
    // A text that fails to parse is skipped without an error, leaving the list one network
    // shorter.
    if (c) out.push_back(c->net);
  }
  return out;
}

// Made before main, like every package table.
const std::vector<core::IPNet> kAllNetworks = MustParse({"0.0.0.0/0", "::/0"});
const std::vector<core::IPNet> kPrivateNetworks =
    MustParse({"127.0.0.0/8", "10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "fc00::/7"});
const std::vector<core::IPNet> kNoNetworks;

// Prefix 0 has its own case because shifting a 32-bit value by 32 is undefined.
uint32_t MaskOf(int prefix) { return prefix == 0 ? 0u : ~0u << (32 - prefix); }

}  // namespace

const std::vector<core::IPNet>& AllNetworks() { return kAllNetworks; }
const std::vector<core::IPNet>& PrivateNetworks() { return kPrivateNetworks; }
const std::vector<core::IPNet>& NoNetworks() { return kNoNetworks; }

bool IPNetworks::Contains(const core::IP& ip) const {
  for (const core::IPNet& n : Networks) {
    if (n.Contains(ip)) return true;
  }
  return false;
}

core::Status IPNetworks::AddCIDR(std::string_view cidr) {
  auto c = core::ParseCIDR(cidr);
  if (!c) return std::unexpected(c.error());
  std::lock_guard lock(m_);
  Networks.push_back(c->net);
  return core::Ok();
}

ParsedCIDRs ParseCIDR(std::span<const std::string> cidrs) {
  ParsedCIDRs out;
  for (const std::string& t : cidrs) {
    auto c = core::ParseCIDR(t);
    if (!c) {
      out.error = c.error();
      return out;
    }
    out.networks.push_back(c->net);
  }
  return out;
}

std::vector<core::IPNet> Range2CIDRs(uint32_t start, uint32_t end) {
  std::vector<core::IPNet> out;
  uint64_t s = start;
  while (s <= end) {
    const uint32_t s32 = static_cast<uint32_t>(s);
    int prefix = 32;
    while (prefix > 0) {
      const uint32_t m = MaskOf(prefix - 1);
      // The block may grow only while s32 stays its first address and its last address does not
      // pass end.
      if ((s32 & m) != s32 || (s32 | ~m) > end) break;
      --prefix;
    }
    out.push_back(core::IPNet::FromPrefix(core::IP::V4(static_cast<uint8_t>(s32 >> 24), static_cast<uint8_t>(s32 >> 16),
                                                       static_cast<uint8_t>(s32 >> 8), static_cast<uint8_t>(s32)),
                                          prefix, true));
    const uint32_t last = s32 | ~MaskOf(prefix);
    if (last == 0xFFFFFFFFu) break;
    s = static_cast<uint64_t>(last) + 1;
  }
  return out;
}

std::vector<core::IPNet> Range2CIDRs(const core::IP& start, const core::IP& end) {
  // Reads only the last four of the 16 bytes, so both addresses must be IPv4.
  auto toU32 = [](const core::IP& ip) -> uint32_t {
    const auto& b = ip.Bytes();
    return (uint32_t{b[12]} << 24) | (uint32_t{b[13]} << 16) | (uint32_t{b[14]} << 8) | uint32_t{b[15]};
  };
  return Range2CIDRs(toU32(start), toU32(end));
}

}  // namespace vorsel::agent
