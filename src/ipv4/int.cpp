#include "ipv4/int.h"

#include "core/ip.h"

namespace vorsel::ipv4 {

core::Result<uint32_t> FromDots(std::string_view ipAddr) {
  auto ip = core::ParseIP(ipAddr);
  if (!ip) return core::Err("wrong ipAddr format");
  auto b = ip->To4();
  if (!b) return core::Err("not a IPv4 address");
  return (uint32_t{(*b)[0]} << 24) | (uint32_t{(*b)[1]} << 16) | (uint32_t{(*b)[2]} << 8) | uint32_t{(*b)[3]};
}

}  // namespace vorsel::ipv4
