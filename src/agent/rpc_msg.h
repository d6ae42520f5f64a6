// The module RPC records: what a web-server module sends (RPCMsgIn,
// RPCMsgIn2 natively; RPCMsgInClient, RPCMsgInClient2 in RPC version 1) and
// the reply of ModuleInit and PreRequest (RPCMsgOut), with their MessagePack
// codecs (msgp/record.h): every field under its own name, in declaration
// order, none left out.
//
// The version-1 records hold their six (or three) numeric fields as
// msgp::Number, so a module may send any integer or float form; Native turns
// them into the native record: integers keep their 64 bits (an unsigned value
// above 2^63-1 becomes negative), 32-bit fields take the low 32 bits, and
// floats are truncated toward zero and saturated to the field's range (NaN 0).
// Native moves the texts and shares the header lists.
//
// Thread safety: a record belongs to the one thread serving its call.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "agent/pairs.h"
#include "msgp/record.h"
#include "msgp/types.h"

namespace vorsel::agent {

// The native request record (both RPC versions' handlers take it).
struct RPCMsgIn {
  std::string RequestID;
  std::string AccessKeyID;
  std::string ModuleVersion;
  std::string ServerVersion;
  std::string ServerFlavor;
  std::string ServerName;
  int64_t Timestamp = 0;
  int64_t NowMillis = 0;
  std::string RemoteAddr;
  std::string Method;
  std::string Scheme;
  std::string URI;
  std::string Protocol;
  std::string TLSProtocol;
  std::string TLSCipher;
  int32_t WAFResponse = 0;
  int32_t ResponseCode = 0;
  int64_t ResponseMillis = 0;
  int64_t ResponseSize = 0;
  Pairs HeadersIn;
  Pairs HeadersOut;
  std::string PostBody;

  static constexpr auto MsgpFields() {
    using R = RPCMsgIn;
    using msgp::F;
    return std::tuple{F("RequestID", &R::RequestID),
                      F("AccessKeyID", &R::AccessKeyID),
                      F("ModuleVersion", &R::ModuleVersion),
                      F("ServerVersion", &R::ServerVersion),
                      F("ServerFlavor", &R::ServerFlavor),
                      F("ServerName", &R::ServerName),
                      F("Timestamp", &R::Timestamp),
                      F("NowMillis", &R::NowMillis),
                      F("RemoteAddr", &R::RemoteAddr),
                      F("Method", &R::Method),
                      F("Scheme", &R::Scheme),
                      F("URI", &R::URI),
                      F("Protocol", &R::Protocol),
                      F("TLSProtocol", &R::TLSProtocol),
                      F("TLSCipher", &R::TLSCipher),
                      F("WAFResponse", &R::WAFResponse),
                      F("ResponseCode", &R::ResponseCode),
                      F("ResponseMillis", &R::ResponseMillis),
                      F("ResponseSize", &R::ResponseSize),
                      F("HeadersIn", &R::HeadersIn),
                      F("HeadersOut", &R::HeadersOut),
                      F("PostBody", &R::PostBody)};
  }
  VORSEL_MSGP_CODEC()
};

// The native update record, sent with UpdateRequest.
struct RPCMsgIn2 {
  std::string RequestID;
  int32_t ResponseCode = 0;
  int64_t ResponseMillis = 0;
  int64_t ResponseSize = 0;
  Pairs HeadersOut;

  static constexpr auto MsgpFields() {
    using R = RPCMsgIn2;
    using msgp::F;
    return std::tuple{F("RequestID", &R::RequestID), F("ResponseCode", &R::ResponseCode),
                      F("ResponseMillis", &R::ResponseMillis), F("ResponseSize", &R::ResponseSize),
                      F("HeadersOut", &R::HeadersOut)};
  }
  VORSEL_MSGP_CODEC()
};

// The reply of ModuleInit and PreRequest.
struct RPCMsgOut {
  int32_t WAFResponse = 0;
  std::string RequestID;
  Pairs RequestHeaders;

  // The default reply: WAFResponse 200, no request identifier, no headers.
  void Reset();

  static constexpr auto MsgpFields() {
    using R = RPCMsgOut;
    using msgp::F;
    return std::tuple{F("WAFResponse", &R::WAFResponse), F("RequestID", &R::RequestID),
                      F("RequestHeaders", &R::RequestHeaders)};
  }
  VORSEL_MSGP_CODEC()
};

// The RPC version 1 request record: RPCMsgIn without RequestID, numbers of any kind.
struct RPCMsgInClient {
  std::string AccessKeyID;
  std::string ModuleVersion;
  std::string ServerVersion;
  std::string ServerFlavor;
  std::string ServerName;
  msgp::Number Timestamp;
  msgp::Number NowMillis;
  std::string RemoteAddr;
  std::string Method;
  std::string Scheme;
  std::string URI;
  std::string Protocol;
  std::string TLSProtocol;
  std::string TLSCipher;
  msgp::Number WAFResponse;
  msgp::Number ResponseCode;
  msgp::Number ResponseMillis;
  msgp::Number ResponseSize;
  Pairs HeadersIn;
  Pairs HeadersOut;
  std::string PostBody;

  // The native record; texts are moved out of this one, lists shared.
  RPCMsgIn Native() &&;
  // The same without changing this record (texts copied, lists shared).
  RPCMsgIn Native() const&;

  static constexpr auto MsgpFields() {
    using R = RPCMsgInClient;
    using msgp::F;
    return std::tuple{F("AccessKeyID", &R::AccessKeyID),
                      F("ModuleVersion", &R::ModuleVersion),
                      F("ServerVersion", &R::ServerVersion),
                      F("ServerFlavor", &R::ServerFlavor),
                      F("ServerName", &R::ServerName),
                      F("Timestamp", &R::Timestamp),
                      F("NowMillis", &R::NowMillis),
                      F("RemoteAddr", &R::RemoteAddr),
                      F("Method", &R::Method),
                      F("Scheme", &R::Scheme),
                      F("URI", &R::URI),
                      F("Protocol", &R::Protocol),
                      F("TLSProtocol", &R::TLSProtocol),
                      F("TLSCipher", &R::TLSCipher),
                      F("WAFResponse", &R::WAFResponse),
                      F("ResponseCode", &R::ResponseCode),
                      F("ResponseMillis", &R::ResponseMillis),
                      F("ResponseSize", &R::ResponseSize),
                      F("HeadersIn", &R::HeadersIn),
                      F("HeadersOut", &R::HeadersOut),
                      F("PostBody", &R::PostBody)};
  }
  VORSEL_MSGP_CODEC()
};

// The RPC version 1 update record.
struct RPCMsgInClient2 {
  std::string RequestID;
  msgp::Number ResponseCode;
  msgp::Number ResponseMillis;
  msgp::Number ResponseSize;
  Pairs HeadersOut;

  RPCMsgIn2 Native() &&;
  RPCMsgIn2 Native() const&;

  static constexpr auto MsgpFields() {
    using R = RPCMsgInClient2;
    using msgp::F;
    return std::tuple{F("RequestID", &R::RequestID), F("ResponseCode", &R::ResponseCode),
                      F("ResponseMillis", &R::ResponseMillis), F("ResponseSize", &R::ResponseSize),
                      F("HeadersOut", &R::HeadersOut)};
  }
  VORSEL_MSGP_CODEC()
};

}  // namespace vorsel::agent
