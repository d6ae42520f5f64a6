// The MessagePack readers of the module records and of an any-value map. A value that reads writes bytes that read
// back to a value writing the same bytes. A request record that reads becomes an inspected request (paths, query,
// body walkers by content type, client address). A stream of RPC version 0 or 1 frames is read as a connection
// reads it, from a buffer or from a stream in small pieces; a version 0 record reads back from what it writes.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "agent/networks.h"
#include "agent/rpc_msg.h"
#include "agent/wafmsg.h"
#include "agentlib/rpc_codec_v0.h"
#include "agentlib/rpc_codec_v1.h"
#include "agentlib/rpc_server.h"
#include "fuzz_input.h"
#include "msgp/any.h"
#include "msgp/reader.h"
#include "msgp/record.h"

using namespace vorsel;

namespace {

template <typename R>
void RoundTrip(std::string_view bytes) {
  R first;
  if (!first.UnmarshalMsg(bytes)) return;
  std::string once;
  fuzz::Check(first.MarshalMsg(once).has_value(), "a record that read does not write");
  R second;
  fuzz::Check(second.UnmarshalMsg(once).has_value(), "written record does not read back");
  std::string twice;
  fuzz::Check(second.MarshalMsg(twice).has_value(), "a record read back does not write");
  fuzz::Check(once == twice, "record bytes differ after a round trip");
}

// A version 0 record reads back, by field name, from the bytes it writes.
template <typename R>
void NamedRoundTrip(const R& rec) {
  std::string once;
  fuzz::Check(rec.MarshalMsg(once).has_value(), "an rpc0 record that read does not write");
  msgp::Reader r(once);
  R back;
  fuzz::Check(agentlib::rpc0::ReadRequestBody(r, back).has_value(), "a written record does not read as rpc0");
  std::string twice;
  fuzz::Check(back.MarshalMsg(twice).has_value(), "an rpc0 record read back does not write");
  fuzz::Check(once == twice, "rpc0 record bytes differ after a round trip");
}

// The frames of one connection, read until a header fails (which ends a connection). chunk 0 reads from a
// buffer, otherwise from a stream handing out chunk bytes at a time.
void Frames(std::string_view s, bool v1, uint8_t chunk) {
  std::unique_ptr<msgp::StringSource> src;
  std::unique_ptr<msgp::Reader> reader;
  if (chunk == 0) {
    reader = std::make_unique<msgp::Reader>(s);
  } else {
    src = std::make_unique<msgp::StringSource>(s, chunk % 32);
    reader = std::make_unique<msgp::Reader>(*src, 64);
  }
  msgp::Reader& r = *reader;
  for (int i = 0; i < 64; ++i) {
    std::string method;
    if (v1) {
      agentlib::rpc1::RequestHeader h;
      if (!agentlib::rpc1::ReadRequestHeader(r, h)) return;
      method = std::move(h.Method);
    } else {
      agentlib::rpc0::RequestHeader h;
      if (!agentlib::rpc0::ReadRequestHeader(r, h)) return;
      method = std::move(h.Method);
    }
    auto m = agentlib::RouteRpcMethod(method);
    if (!m) {
      auto st = v1 ? agentlib::rpc1::SkipRequestBody(r) : agentlib::rpc0::SkipRequestBody(r);
      if (!st) return;
      continue;
    }
    const bool update = *m == agentlib::RpcMethod::kUpdateRequest;
    // A body that fails is answered; the next frame is read from where the reader stopped.
    if (v1 && update) {
      agent::RPCMsgInClient2 rec;
      (void)agentlib::rpc1::ReadRequestBody(r, rec);
    } else if (v1) {
      agent::RPCMsgInClient rec;
      (void)agentlib::rpc1::ReadRequestBody(r, rec);
    } else if (update) {
      agent::RPCMsgIn2 rec;
      if (agentlib::rpc0::ReadRequestBody(r, rec)) NamedRoundTrip(rec);
    } else {
      agent::RPCMsgIn rec;
      if (agentlib::rpc0::ReadRequestBody(r, rec)) NamedRoundTrip(rec);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  uint8_t which = in.Byte();
  std::string_view s = in.Rest();
  switch (which % 8) {
    case 0:
      RoundTrip<agent::RPCMsgIn>(s);
      break;
    case 1:
      RoundTrip<agent::RPCMsgInClient>(s);
      break;
    case 2:
      RoundTrip<agent::RPCMsgOut>(s);
      break;
    case 3:
      RoundTrip<agent::RPCMsgIn2>(s);
      break;
    case 4: {
      msgp::Reader r(s);
      msgp::AnyMap m;
      if (!msgp::ReadAnyMap(r, m)) break;
      std::string once;
      msgp::AppendAnyMap(once, m);
      msgp::Reader r2(once);
      msgp::AnyMap m2;
      fuzz::Check(msgp::ReadAnyMap(r2, m2).has_value(), "written map does not read back");
      std::string twice;
      msgp::AppendAnyMap(twice, m2);
      fuzz::Check(once == twice, "map bytes differ after a round trip");
      break;
    }
    case 5: {
      agent::RPCMsgIn rec;
      if (!rec.UnmarshalMsg(s)) break;
      static const agent::IPNetworks* local = new agent::IPNetworks(agent::PrivateNetworks());
      (void)agent::NewWAFMsgIn(std::move(rec), "fuzz-host", "X-Forwarded-For", *local);
      break;
    }
    case 6:
    case 7: {
      fuzz::Input frames(reinterpret_cast<const uint8_t*>(s.data()), s.size());
      uint8_t chunk = frames.Byte();
      Frames(frames.Rest(), which % 8 == 7, chunk);
      break;
    }
  }
  return 0;
}
