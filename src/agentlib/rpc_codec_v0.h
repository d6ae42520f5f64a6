// The RPC version 0 frames of the module protocol: standard MessagePack-RPC.
//
// A request is the one-byte array header 94, the type 0, the message id (any
// integer form), the method name and an array holding the one request record
// (RPCMsgIn or RPCMsgIn2). The record is a map bound by field name: unknown
// keys are skipped with their values, an absent or nil field stays empty, a
// text may come in any str form or as bin, an integer in any signed or
// unsigned form that fits the field, a list of pairs as an array of
// two-element arrays of texts.
//
// A reply is 94 01, the message id as the low 32 bits in the smallest unsigned
// form, then the error text or nil, then the result or nil (nil whenever there
// is an error). Values take the version 0 forms: texts as fixstr, str16 or
// str32 (never str8), non-negative integers in the smallest unsigned form,
// negative ones in the smallest signed form; RPCMsgOut is a map keyed by its
// field names that leaves out an empty RequestID and an empty RequestHeaders
// (the default reply is 81 AB "WAFResponse" CC C8).
//
// Thread safety: stateless functions; the Reader and the buffer belong to the
// caller.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "agent/rpc_msg.h"
#include "core/error.h"
#include "msgp/append.h"
#include "msgp/reader.h"

namespace vorsel::agentlib::rpc0 {

struct RequestHeader {
  std::string Method;
  uint64_t Seq = 0;
};

// Fills h from the next request's header, up to the parameter array's header.
core::Status ReadRequestHeader(msgp::Reader& r, RequestHeader& h);

// Reads the one parameter into rec by field name.
core::Status ReadRequestBody(msgp::Reader& r, agent::RPCMsgIn& rec);
core::Status ReadRequestBody(msgp::Reader& r, agent::RPCMsgIn2& rec);
// Skips the parameter of a call that cannot be routed.
core::Status SkipRequestBody(msgp::Reader& r);

inline void AppendReplyHead(std::string& b, uint64_t seq) {
  b.push_back(static_cast<char>(0x94));
  b.push_back(0x01);
  msgp::AppendUint(b, static_cast<uint32_t>(seq));
}

inline void AppendErrorReply(std::string& b, uint64_t seq, std::string_view err) {
  AppendReplyHead(b, seq);
  msgp::AppendStringRpc0(b, err);
  msgp::AppendNil(b);
}

inline void AppendIntReply(std::string& b, uint64_t seq, int64_t result) {
  AppendReplyHead(b, seq);
  msgp::AppendNil(b);
  msgp::AppendIntRpc0(b, result);
}

// RPCMsgOut in its named form, without its empty fields.
void AppendReplyRecord(std::string& b, const agent::RPCMsgOut& out);

inline void AppendRecordReply(std::string& b, uint64_t seq, const agent::RPCMsgOut& out) {
  AppendReplyHead(b, seq);
  msgp::AppendNil(b);
  AppendReplyRecord(b, out);
}

}  // namespace vorsel::agentlib::rpc0
