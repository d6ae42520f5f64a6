// Addresses and networks as rule values, and the address tests of the rule language.
//
// An address value ("net.IP") holds an IPv4 or IPv6 address, or nothing (what reading a text that is no address
// gives: contained in no network). A network value ("*net.IPNet") holds a network, or is a null reference (which
// contains nothing). Address texts are dotted IPv4 (leading zeros accepted) or IPv6; network texts are an address
// text, "/" and a prefix length.
//
// Thread safety: values are immutable; the functions are pure.
#pragma once

#include <optional>
#include <string_view>

#include "core/ip.h"
#include "tmpl/value.h"

namespace vorsel::gosh {

const tmpl::Type* IPType();     // net.IP
const tmpl::Type* IPNetType();  // *net.IPNet

tmpl::Value IPValue(std::optional<core::IP> ip);
tmpl::Value IPNetValue(const core::IPNet& net);

// The address in an address text.
std::optional<core::IP> ParseAddr(std::string_view s);
// The network of a network text.
std::optional<core::IPNet> ParseNet(std::string_view s);

}  // namespace vorsel::gosh
