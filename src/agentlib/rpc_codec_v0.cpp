/*
 * Decodes a MessagePack request laid out as [0, id, method, [record]] and encodes the record of a
 * reply. ReadRequestHeader goes first and stops right in front of the single parameter; one call
 * of ReadRequestBody or SkipRequestBody on the same reader then has to consume it before anything
 * that follows can be read. A record travels as a map from field names to values: ReadNamed
 * matches its keys against R::MsgpFields(), and the C++ type of the matched member picks the
 * ReadValue overload. Decoding errors travel up as msgp errors and leave as core::Error text.
 */
#include "agentlib/rpc_codec_v0.h"

#include <cstdint>
#include <limits>
#include <string>
#include <tuple>
#include <utility>

#include "agent/pairs.h"

namespace vorsel::agentlib::rpc0 {
namespace {

std::unexpected<core::Error> Fail(std::string_view what, const msgp::Error& cause) {
  std::string m(what);
  m += cause.What();
  return std::unexpected(core::Error(std::move(m)));
}

// A text in any str form or as bin; nil leaves it empty.
msgp::Status ReadText(msgp::Reader& r, std::string& out) {
  auto t = r.NextType();
  if (!t) return std::unexpected(t.error());
  switch (*t) {
    case msgp::Type::kStr:
      return r.ReadString(out);
    case msgp::Type::kBin:
      return r.ReadBytes(out);
    case msgp::Type::kNil:
      // Clears what the caller's string held before, so nil and an empty text give the same
      // result.
      out.clear();
      return r.ReadNil();
    default:
      return msgp::TypeError(msgp::TypeName(*t), "str");
  }
}

// An integer in any signed or unsigned form within [lo, hi]; nil gives 0.
msgp::Result<int64_t> ReadInteger(msgp::Reader& r, int64_t lo, int64_t hi, int bits) {
  auto t = r.NextType();
  if (!t) return std::unexpected(t.error());
  int64_t v = 0;
  switch (*t) {
    case msgp::Type::kInt: {
      auto x = r.ReadInt64();
      if (!x) return std::unexpected(x.error());
      v = *x;
      break;
    }
    case msgp::Type::kUint: {
      auto x = r.ReadUint64();
      if (!x) return std::unexpected(x.error());
      // Compared while still unsigned: a value above the int64 maximum would turn negative in the
      // cast. With the int32 bounds, 3000000000 is already refused here.
      if (*x > static_cast<uint64_t>(hi)) return msgp::OverflowErrorUnsigned(*x, bits);
      v = static_cast<int64_t>(*x);
      break;
    }
    case msgp::Type::kNil:
      if (auto st = r.ReadNil(); !st) return std::unexpected(st.error());
      // Returned without the range check below, so lo and hi have to admit 0, as they do for the
      // callers here.
      return 0;
    default:
      return msgp::TypeError(msgp::TypeName(*t), "int");
  }
  if (v < lo || v > hi) return msgp::OverflowError(v, bits);
  return v;
}

msgp::Status ReadValue(msgp::Reader& r, std::string& out) { return ReadText(r, out); }

msgp::Status ReadValue(msgp::Reader& r, int64_t& out) {
  auto v = ReadInteger(r, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), 64);
  if (!v) return std::unexpected(v.error());
  out = *v;
  return {};
}

msgp::Status ReadValue(msgp::Reader& r, int32_t& out) {
  auto v = ReadInteger(r, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(), 32);
  if (!v) return std::unexpected(v.error());
  out = static_cast<int32_t>(*v);
  return {};
}

// An array of [name, value] arrays; nil leaves the list absent.
msgp::Status ReadValue(msgp::Reader& r, agent::Pairs& out) {
  auto nil = r.TryReadNil();
  if (!nil) return std::unexpected(nil.error());
  // Emptied before any element is read, and the new list is built aside, so a failure halfway
  // leaves no partial list in the record.
  out = agent::Pairs();
  if (*nil) return {};
  auto n = r.ReadArrayHeader();
  if (!n) return std::unexpected(n.error());
  msgp::Reader::Nested in(r);
  std::vector<agent::Pair> list;
  // The count comes from the input, so it is not reserved as it stands. An encoded pair takes at
  // least 3 bytes: one array header, and one byte each for an empty name and an empty value.
  list.reserve(r.CountHint(*n, 3, sizeof(agent::Pair)));
  for (uint32_t i = 0; i < *n; ++i) {
    auto two = r.ReadArrayHeader();
    if (!two) return std::unexpected(two.error());
    if (*two != 2) return msgp::ArraySizeError(2, *two);
    agent::Pair p;
    if (auto st = ReadText(r, p.Name); !st) return st;
    if (auto st = ReadText(r, p.Value); !st) return st;
    list.push_back(std::move(p));
  }
  out = agent::Pairs(std::move(list));
  return {};
}

// Fills rec from a map, in whatever order the keys come. A nil record and fields without a key
// leave rec's members as they were; when a key is repeated, the last value read stays.
template <typename R>
msgp::Status ReadNamed(msgp::Reader& r, R& rec) {
  if (auto nil = r.TryReadNil(); !nil) {
    return std::unexpected(nil.error());
  } else if (*nil) {
    return {};
  }
  auto n = r.ReadMapHeader();
  if (!n) return std::unexpected(n.error());
  msgp::Reader::Nested in(r);
  constexpr auto fields = R::MsgpFields();
  for (uint32_t i = 0; i < *n; ++i) {
    bool tooLong = false;
    auto t = r.NextType();
    if (!t) return std::unexpected(t.error());
    if (*t != msgp::Type::kStr && *t != msgp::Type::kBin) {
      // A key of another type names no field: skip it and its value.
      if (auto st = r.Skip(); !st) return st;
      if (auto st = r.Skip(); !st) return st;
      continue;
    }
    auto k = r.ReadKey(&tooLong);
    if (!k) return std::unexpected(k.error());
    // The view is compared before any value is read, while it is still valid.
    std::string_view key = *k;
    bool found = false;
    msgp::Status st;
    if (!tooLong) {
      // Tries the fields in order; the first with exactly this name reads the value into its
      // member, and found then short-circuits the rest.
      std::apply(
          [&](const auto&... f) {
            ((!found && f.key.Name() == key ? (found = true, st = ReadValue(r, rec.*(f.member)), 0) : 0), ...);
          },
          fields);
    }
    // The value of an unknown or overlong key must still be consumed, or the next round would take
    // it for a key.
    if (!found) st = r.Skip();
    if (!st) return st;
  }
  return {};
}

template <typename R>
core::Status ReadBody(msgp::Reader& r, R& rec, std::string_view name) {
  // The Nested of ReadRequestHeader ended when that function returned, so the body holds its own.
  msgp::Reader::Nested in(r);
  if (auto st = ReadNamed(r, rec); !st) {
    std::string m = "failed to read ";
    m += name;
    m += ": ";
    return Fail(m, st.error());
  }
  return core::Ok();
}

}  // namespace

core::Status ReadRequestHeader(msgp::Reader& r, RequestHeader& h) {
  if (auto t = r.NextType(); !t) return Fail("rpc0: reading request: ", t.error());
  // 0x94 is the one-byte header of a four-element array. The same array with a longer 16-bit or
  // 32-bit count is refused here, although it also has four elements.
  if (r.Remaining().empty() || static_cast<uint8_t>(r.Remaining()[0]) != 0x94) {
    return std::unexpected(core::Error("rpc0: request is not an array of 4 elements"));
  }
  auto n = r.ReadArrayHeader();
  if (!n) return Fail("rpc0: reading request: ", n.error());
  if (*n != 4) return std::unexpected(core::Error("rpc0: request is not an array of 4 elements"));
  msgp::Reader::Nested in(r);
  // A negative type fails the range, while nil reads as 0 and so passes as a request.
  auto type = ReadInteger(r, 0, std::numeric_limits<int64_t>::max(), 64);
  if (!type) return Fail("rpc0: reading message type: ", type.error());
  if (*type != 0) return std::unexpected(core::Error("rpc0: request of message type " + std::to_string(*type)));
  auto t = r.NextType();
  if (!t) return Fail("rpc0: reading message id: ", t.error());
  // Read apart from ReadInteger to keep the full uint64 range. A signed id keeps its bit pattern:
  // -1 becomes 18446744073709551615.
  if (*t == msgp::Type::kUint) {
    auto seq = r.ReadUint64();
    if (!seq) return Fail("rpc0: reading message id: ", seq.error());
    h.Seq = *seq;
  } else {
    auto seq = r.ReadInt64();
    if (!seq) return Fail("rpc0: reading message id: ", seq.error());
    h.Seq = static_cast<uint64_t>(*seq);
  }
  if (auto st = ReadText(r, h.Method); !st) return Fail("rpc0: reading method name: ", st.error());
  // Seq and Method are already stored at this point, so h keeps them even when the parameters are
  // refused.
  auto args = r.ReadArrayHeader();
  if (!args) return Fail("rpc0: reading parameters: ", args.error());
  if (*args != 1) {
    return std::unexpected(core::Error("rpc0: expected 1 parameter, got " + std::to_string(*args)));
  }
  return core::Ok();
}

core::Status ReadRequestBody(msgp::Reader& r, agent::RPCMsgIn& rec) { return ReadBody(r, rec, "RPCMsgIn"); }
core::Status ReadRequestBody(msgp::Reader& r, agent::RPCMsgIn2& rec) { return ReadBody(r, rec, "RPCMsgIn2"); }

core::Status SkipRequestBody(msgp::Reader& r) {
  msgp::Reader::Nested in(r);
  if (auto st = r.Skip(); !st) return std::unexpected(core::Error(st.error().What()));
  return core::Ok();
}

void AppendReplyRecord(std::string& b, const agent::RPCMsgOut& out) {
  // Must equal the number of entries written below, since a reader relies on it to find the end of
  // the map. A reply with a RequestID but no headers gives 2.
  uint32_t n = 1 + (out.RequestID.empty() ? 0 : 1) + (out.RequestHeaders.empty() ? 0 : 1);
  msgp::AppendMapHeader(b, n);
  // The key is written ready encoded: 0xab is the header of an 11-byte string, and 12 counts that
  // byte plus the name. Renaming a key means changing both numbers.
  b.append("\xabWAFResponse", 12);
  msgp::AppendIntRpc0(b, out.WAFResponse);
  if (!out.RequestID.empty()) {
    b.append("\xa9RequestID", 10);
    msgp::AppendStringRpc0(b, out.RequestID);
  }
  if (!out.RequestHeaders.empty()) {
    b.append("\xaeRequestHeaders", 15);
    msgp::AppendArrayHeader(b, static_cast<uint32_t>(out.RequestHeaders.size()));
    for (const auto& p : out.RequestHeaders) {
      // 0x92 heads an array of two, the [name, value] form that ReadValue expects for pairs.
      b.push_back(static_cast<char>(0x92));
      msgp::AppendStringRpc0(b, p.Name);
      msgp::AppendStringRpc0(b, p.Value);
    }
  }
}

}  // namespace vorsel::agentlib::rpc0
