/*
 * Resets a reply for reuse and converts version-1 client records into native ones with plain
 * integer fields. Each Native overload passes its object on as an rvalue or a const lvalue, and
 * the shared template then moves or copies the texts accordingly.
 */
#include "agent/rpc_msg.h"

#include <utility>

namespace vorsel::agent {

// The response code goes back to 200, not zero, so a reused reply starts from that value.
void RPCMsgOut::Reset() {
  WAFResponse = 200;
  RequestID.clear();
  RequestHeaders.Reset();
}

namespace {

// Fills the native record from a version-1 one: from an rvalue the texts are
// moved, from an lvalue copied; the lists are shared either way.
template <typename Client>
RPCMsgIn NativeOf(Client&& c) {
  // Forwarding c repeatedly is sound because each expression takes a different member, so nothing
  // is read after being moved from.
  RPCMsgIn n;
  n.AccessKeyID = std::forward<Client>(c).AccessKeyID;
  n.ModuleVersion = std::forward<Client>(c).ModuleVersion;
  n.ServerVersion = std::forward<Client>(c).ServerVersion;
  n.ServerFlavor = std::forward<Client>(c).ServerFlavor;
  n.ServerName = std::forward<Client>(c).ServerName;
  // Numbers are converted rather than forwarded: times and sizes to 64 bits, the two response
  // codes to 32.
  n.Timestamp = c.Timestamp.ToInt64();
  n.NowMillis = c.NowMillis.ToInt64();
  n.RemoteAddr = std::forward<Client>(c).RemoteAddr;
  n.Method = std::forward<Client>(c).Method;
  n.Scheme = std::forward<Client>(c).Scheme;
  n.URI = std::forward<Client>(c).URI;
  n.Protocol = std::forward<Client>(c).Protocol;
  n.TLSProtocol = std::forward<Client>(c).TLSProtocol;
  n.TLSCipher = std::forward<Client>(c).TLSCipher;
  n.WAFResponse = c.WAFResponse.ToInt32();
  n.ResponseCode = c.ResponseCode.ToInt32();
  n.ResponseMillis = c.ResponseMillis.ToInt64();
  n.ResponseSize = c.ResponseSize.ToInt64();
  n.HeadersIn = std::forward<Client>(c).HeadersIn;
  n.HeadersOut = std::forward<Client>(c).HeadersOut;
  n.PostBody = std::forward<Client>(c).PostBody;
  return n;
}

// Same scheme as NativeOf for the smaller record.
template <typename Client>
RPCMsgIn2 Native2Of(Client&& c) {
  RPCMsgIn2 n;
  n.RequestID = std::forward<Client>(c).RequestID;
  n.ResponseCode = c.ResponseCode.ToInt32();
  n.ResponseMillis = c.ResponseMillis.ToInt64();
  n.ResponseSize = c.ResponseSize.ToInt64();
  n.HeadersOut = std::forward<Client>(c).HeadersOut;
  return n;
}

}  // namespace

// Inside an && method *this is still an lvalue, so without std::move the texts would be copied.
// Afterwards the client record's texts are unspecified.
RPCMsgIn RPCMsgInClient::Native() && { return NativeOf(std::move(*this)); }
RPCMsgIn RPCMsgInClient::Native() const& { return NativeOf(*this); }
RPCMsgIn2 RPCMsgInClient2::Native() && { return Native2Of(std::move(*this)); }
RPCMsgIn2 RPCMsgInClient2::Native() const& { return Native2Of(*this); }

}  // namespace vorsel::agent
