// The RPC version 1 frames of the module protocol, read and written.
//
// A request is one array of exactly 4 elements: the message type 0 and the
// message id, both in an unsigned integer form (signed forms are refused), the
// method name as a str ("RPC.PreRequest"), and an array of exactly 1 element
// holding the request record. ReadRequestHeader reads everything up to and
// including the header of that one-element array; ReadRequestBody then reads
// the record, or SkipRequestBody skips it whole (iteratively) when the call
// cannot be routed. A header error ends the connection without a reply; a
// body error is answered with its text and the next request is read from where
// the reader stopped.
//
// A reply is 94 01, the low 32 bits of the message id in the smallest unsigned
// form, then either the error text in its smallest str form and C0, or C0 and
// the result: a record written by its own writer, or an integer in its
// smallest signed form. The Append functions add one whole reply to a buffer,
// so a connection sends each reply with one write.
//
// Thread safety: stateless functions; the Reader belongs to the connection's
// reading side, the buffer to its caller.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "agent/rpc_msg.h"
#include "core/error.h"
#include "msgp/append.h"
#include "msgp/reader.h"

namespace vorsel::agentlib::rpc1 {

struct RequestHeader {
  std::string Method;
  uint64_t Seq = 0;
};

// Fills h (its Method storage is reused) from the next request's header. On a
// buffer Reader, *incomplete (when given) tells whether the failure was only
// the bytes ending early, so the frame may still complete.
core::Status ReadRequestHeader(msgp::Reader& r, RequestHeader& h, bool* incomplete = nullptr);

// The record's name in body errors ("*agent.RPCMsgInClient").
template <typename R>
struct RecordName;
template <>
struct RecordName<agent::RPCMsgInClient> {
  static constexpr std::string_view kName = "*agent.RPCMsgInClient";
};
template <>
struct RecordName<agent::RPCMsgInClient2> {
  static constexpr std::string_view kName = "*agent.RPCMsgInClient2";
};

// Reads the one parameter into rec with the record's own reader.
template <typename R>
core::Status ReadRequestBody(msgp::Reader& r, R& rec) {
  msgp::Reader::Nested in(r);
  if (auto st = rec.DecodeMsg(r); !st) {
    std::string m = "failed ReadRequestBody for ";
    m += RecordName<R>::kName;
    m += ": ";
    m += st.error().What();
    return std::unexpected(core::Error(std::move(m)));
  }
  return core::Ok();
}

// Skips the parameter of a call that cannot be routed.
core::Status SkipRequestBody(msgp::Reader& r);

// 94 01 and the low 32 bits of seq.
inline void AppendReplyHead(std::string& b, uint64_t seq) {
  b.push_back(static_cast<char>(0x94));
  b.push_back(0x01);
  msgp::AppendUint(b, static_cast<uint32_t>(seq));
}

// An error reply: the text, then nil in place of the result.
inline void AppendErrorReply(std::string& b, uint64_t seq, std::string_view err) {
  AppendReplyHead(b, seq);
  msgp::AppendString(b, err);
  msgp::AppendNil(b);
}

// A success reply whose result is an integer (UpdateRequest, PostRequest).
inline void AppendIntReply(std::string& b, uint64_t seq, int64_t result) {
  AppendReplyHead(b, seq);
  msgp::AppendNil(b);
  msgp::AppendInt(b, result);
}

// A success reply whose result is a record (ModuleInit, PreRequest).
template <typename R>
void AppendRecordReply(std::string& b, uint64_t seq, const R& rec) {
  AppendReplyHead(b, seq);
  msgp::AppendNil(b);
  (void)rec.MarshalMsg(b);  // appending to a string cannot fail
}

}  // namespace vorsel::agentlib::rpc1
