// The MessagePack readers of the module records and of an any-value map. A value that reads writes bytes that read
// back to a value writing the same bytes. A request record that reads becomes an inspected request (paths, query,
// body walkers by content type, client address).
#include <cstdint>
#include <string>
#include <string_view>

#include "agent/networks.h"
#include "agent/rpc_msg.h"
#include "agent/wafmsg.h"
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  uint8_t which = in.Byte();
  std::string_view s = in.Rest();
  switch (which % 6) {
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
  }
  return 0;
}
