/*
 * Reads addresses and networks out of rule values and answers whether one contains the other. The
 * two containment tests first turn their address argument into an optional address through Target,
 * then parse network texts with ParseNet and ask NetContains. An address text that cannot be read
 * counts as no address and gives false, while a network text that is tried and cannot be read ends
 * the call with an error. Both text readers take a text as written first and retry with leading
 * zeros removed. AddIPFuncs puts the tests into the level tables.
 */
#include "gosh/ip.h"

#include <string>

#include "gosh/library.h"
#include "tmpl/format.h"

namespace vorsel::gosh {

using tmpl::Callable;
using tmpl::Type;
using tmpl::Value;

namespace {

constexpr size_t kMaxShown = 1024;

struct Addr {
  std::optional<core::IP> ip;
};

// A dotted IPv4 text (or an IPv6 text ending in one) with the leading zeros of its parts removed; nullopt when the
// text has none to remove.
std::optional<std::string> WithoutLeadingZeros(std::string_view s) {
  size_t colon = s.rfind(':');
  size_t start = colon == std::string_view::npos ? 0 : colon + 1;
  std::string_view tail = s.substr(start);
  if (tail.find('.') == std::string_view::npos) return std::nullopt;
  std::string out(s.substr(0, start));
  bool changed = false;
  size_t i = 0;
  // The bound includes tail.size() so that a text ending in a dot still yields its empty last
  // part: "01." comes out as "1." and is left for the parser to judge.
  while (i <= tail.size()) {
    size_t dot = tail.find('.', i);
    std::string_view part = tail.substr(i, dot == std::string_view::npos ? std::string_view::npos : dot - i);
    while (part.size() > 1 && part[0] == '0') {
      part.remove_prefix(1);
      changed = true;
    }
    out.append(part);
    if (dot == std::string_view::npos) break;
    out.push_back('.');
    i = dot + 1;
  }
  if (!changed) return std::nullopt;
  return out;
}

const Addr* AddrOf(const Value& v) { return v.As<Addr>(); }
const core::IPNet* NetOf(const Value& v) { return v.As<core::IPNet>(); }

// A null network or a missing address gives false here, so callers pass both on unchecked.
bool NetContains(const core::IPNet* net, const std::optional<core::IP>& ip) {
  return net != nullptr && ip.has_value() && net->Contains(*ip);
}

// The target of the address tests: an address value as it is, or an address text read.
core::Result<std::optional<core::IP>> Target(const Value& v) {
  if (v.type() == IPType()) {
    // A null record is treated like a value without an address, which is not an error.
    const Addr* a = AddrOf(v);
    return a ? a->ip : std::nullopt;
  }
  if (tmpl::IsExactlyString(v)) return ParseAddr(v.AsString());
  return Errf("Expected type of string or net.IP, got %s", v.TypeName());
}

std::unexpected<core::Error> BadCIDR(std::string_view text) { return Errf("Unable to parse %s as CIDR address", text); }

// The tests compare this type by pointer, so they rely on ListOf giving the same Type for the same
// element type.
const Type* NetListType() { return Type::ListOf(IPNetType()); }

core::Result<Value> NetworkContainsFn(const Callable&, std::span<const Value> a) {
  auto target = Target(a[1]);
  if (!target) return std::unexpected(target.error());
  const Value& nets = a[0];
  if (nets.type() == NetListType()) {
    std::vector<Value> out;
    out.reserve(nets.Len());
    for (const Value& n : nets.Elements()) out.push_back(Value::Bool(NetContains(NetOf(n), *target)));
    return Value::List(Type::BoolList(), std::move(out));
  }
  if (tmpl::IsExactlyString(nets)) {
    auto net = ParseNet(nets.AsString());
    if (!net) return BadCIDR(nets.AsString());
    return Value::Bool(NetContains(&*net, *target));
  }
  if (tmpl::IsStringList(nets)) {
    // Parse the whole list before an answer is built: one unreadable text makes the call an error,
    // wherever it stands.
    std::vector<core::IPNet> parsed;
    parsed.reserve(nets.Len());
    for (const Value& n : nets.Elements()) {
      auto net = ParseNet(n.AsString());
      if (!net) return BadCIDR(n.AsString());
      parsed.push_back(*net);
    }
    std::vector<Value> out;
    out.reserve(parsed.size());
    for (const core::IPNet& n : parsed) out.push_back(Value::Bool(NetContains(&n, *target)));
    return Value::List(Type::BoolList(), std::move(out));
  }
  if (nets.type() == IPNetType()) return Value::Bool(NetContains(NetOf(nets), *target));
  return core::Err("Expected arg1 to be string, []string or objects");
}

core::Result<Value> AddrInNetworkFn(const Callable&, std::span<const Value> a) {
  // The signature declares no fixed parameters, so the count is checked here, before back() and
  // first() rely on it.
  if (a.size() < 2) return core::Err("AddrInNetwork must have at least 2 args");
  auto target = Target(a.back());
  if (!target) return std::unexpected(target.error());
  for (const Value& nets : a.first(a.size() - 1)) {
    if (nets.type() == NetListType()) {
      for (const Value& n : nets.Elements())
        if (NetContains(NetOf(n), *target)) return Value::Bool(true);
    } else if (tmpl::IsExactlyString(nets)) {
      auto net = ParseNet(nets.AsString());
      if (!net) return BadCIDR(nets.AsString());
      if (NetContains(&*net, *target)) return Value::Bool(true);
    } else if (tmpl::IsStringList(nets)) {
      for (const Value& n : nets.Elements()) {
        auto net = ParseNet(n.AsString());
        if (!net) return BadCIDR(n.AsString());
        if (NetContains(&*net, *target)) return Value::Bool(true);
      }
    } else if (nets.type() == IPNetType()) {
      if (NetContains(NetOf(nets), *target)) return Value::Bool(true);
    } else {
      std::string shown;
      (void)tmpl::AppendValue(shown, nets, kMaxShown);  // an error text needs no more
      return Errf("Expected CIDR %s to be string, []string or objects", shown);
    }
  }
  return Value::Bool(false);
}

core::Result<Value> AddrIsValidFn(const Callable&, std::span<const Value> a) {
  const Value& v = a[0];
  if (v.type() == IPType()) {
    const Addr* addr = AddrOf(v);
    return Value::Bool(addr != nullptr && addr->ip.has_value());
  }
  if (tmpl::IsExactlyString(v)) return Value::Bool(ParseAddr(v.AsString()).has_value());
  return Errf("AddrIsValid: xpected type of string or net.IP, got %s", v.TypeName());
}

}  // namespace

std::optional<core::IP> ParseAddr(std::string_view s) {
  if (auto ip = core::ParseIP(s)) return ip;
  if (auto plain = WithoutLeadingZeros(s)) return core::ParseIP(*plain);
  return std::nullopt;
}

std::optional<core::IPNet> ParseNet(std::string_view s) {
  if (auto c = core::ParseCIDR(s)) return c->net;
  size_t slash = s.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto plain = WithoutLeadingZeros(s.substr(0, slash));
  if (!plain) return std::nullopt;
  auto c = core::ParseCIDR(*plain + std::string(s.substr(slash)));
  if (!c) return std::nullopt;
  return c->net;
}

const Type* IPType() {
  static const Type* t = tmpl::RecordTypeBuilder("net.IP")
                             .Text([](const Value& v, std::string& out) {
                               const Addr* a = AddrOf(v);
                               out.append(a && a->ip ? a->ip->String() : "<nil>");
                             })
                             .Build();
  return t;
}

const Type* IPNetType() {
  static const Type* t = tmpl::RecordTypeBuilder("*net.IPNet")
                             .Text([](const Value& v, std::string& out) {
                               const core::IPNet* n = NetOf(v);
                               out.append(n ? n->String() : "<nil>");
                             })
                             .Build();
  return t;
}

Value IPValue(std::optional<core::IP> ip) { return Value::MakeRecord(IPType(), Addr{ip}); }
Value IPNetValue(const core::IPNet& net) { return Value::MakeRecord(IPNetType(), net); }

void AddIPFuncs(TableBuilder& b) {
  const Type* any = Type::Any();
  // No result type is given because the answer is a truth or a list of truths, depending on the
  // first argument.
  b.Add(1, {"NetworkContainsQ"}, {.params = {any, any}}, NetworkContainsFn);
  b.Add(2, {"AddrInNetwork"}, {.params = {}, .result = Type::Bool(), .variadic = true}, AddrInNetworkFn);
  b.Add(2, {"AddrIsValid"}, {.params = {any}, .result = Type::Bool()}, AddrIsValidFn);
}

}  // namespace vorsel::gosh
