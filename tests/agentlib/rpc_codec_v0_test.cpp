/*
 * Exercises the version 0 RPC codec in both directions: reading requests, and the exact bytes of
 * replies. Reads share one piece of state, the position of a msgp::Reader. ReadRequestHeader goes
 * first and also consumes the parameter array's header, so ReadRequestBody or SkipRequestBody must
 * follow before the next header can be read. Replies are appended to empty strings and compared
 * whole.
 */
#include "agentlib/rpc_codec_v0.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "agent/rpc_msg.h"
#include "msgp/append.h"
#include "msgp/reader.h"

namespace vorsel::agentlib::rpc0 {
namespace {

using namespace std::string_literals;

// The params bytes are appended as they are, so the caller must have encoded them as MessagePack.
// The s suffix keeps the zero byte, which would otherwise end the literal.
std::string RequestV0(uint64_t seq, std::string_view method, std::string_view params) {
  std::string b = "\x94\x00"s;
  msgp::AppendUint(b, seq);
  msgp::AppendString(b, method);
  b.push_back(static_cast<char>(0x91));
  b.append(params);
  return b;
}

TEST(RpcCodecV0Read, NamedRecordInLenientForms) {
  // Texts as str8, bin and fixstr; integers signed and unsigned; nil fields;
  // an unknown key with a nested value; pairs with a bin value.
  std::string rec =
      "\x8a"s                   //
      "\xa6Method\xd9\x03GET"s  // str8
      "\xa3URI\xc4\x02/a"s      // bin
      "\xa9RequestID\xa3"
      "abc"s                                //
      "\xa9Timestamp\xce\x65\x53\xf1\x00"s  // uint32
      "\xacResponseCode\xcc\xc8"s           // uint8 into int32
      "\xaeResponseMillis\xff"s             // negative fixint
      "\xaaRemoteAddr\xc0"s                 // nil
      "\xa5"
      "Extra\x92\x81\xa1k\x91\x01\xa1x"s         // unknown, skipped
      "\xa9HeadersIn\x91\x92\xa4Host\xc4\x01h"s  //
      "\xaaHeadersOut\xc0"s;                     // nil: absent
  std::string in = RequestV0(3, "RPC.PostRequest", rec);
  msgp::StringSource src(in, 1);
  msgp::Reader r(src);
  RequestHeader h;
  ASSERT_TRUE(ReadRequestHeader(r, h));
  EXPECT_EQ(h.Method, "RPC.PostRequest");
  EXPECT_EQ(h.Seq, 3u);
  agent::RPCMsgIn m;
  // The record sends RemoteAddr as nil, which must clear the field; a decoder that merely skipped
  // nil would leave this text behind.
  m.RemoteAddr = "stale";
  auto st = ReadRequestBody(r, m);
  ASSERT_TRUE(st) << st.error().What();
  EXPECT_EQ(m.Method, "GET");
  EXPECT_EQ(m.URI, "/a");
  EXPECT_EQ(m.RequestID, "abc");
  EXPECT_EQ(m.Timestamp, 0x6553f100);
  EXPECT_EQ(m.ResponseCode, 200);
  EXPECT_EQ(m.ResponseMillis, -1);
  EXPECT_EQ(m.RemoteAddr, "");
  ASSERT_EQ(m.HeadersIn.size(), 1u);
  EXPECT_EQ(m.HeadersIn[0].Name, "Host");
  EXPECT_EQ(m.HeadersIn[0].Value, "h");
  EXPECT_TRUE(m.HeadersOut.Absent());
}

TEST(RpcCodecV0Read, Errors) {
  // Only the one-byte form 0x94 passes as the array header: dc 00 04 also announces four elements,
  // yet is refused like an array of three.
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"\xdc\x00\x04\x00\x01\xa7RPC.Foo\x91\x80"s, "rpc0: request is not an array of 4 elements"},
      {"\x93\x00\x01\xa7RPC.Foo"s, "rpc0: request is not an array of 4 elements"},
      {"\x94\x02\x01\xa7RPC.Foo\x91\x80"s, "rpc0: request of message type 2"},
      {"\x94\x00\x01\x01\x91\x80"s, "rpc0: reading method name: msgp: found type \"int\" where \"str\" was expected"},
      {"\x94\x00\x01\xa7RPC.Foo\x92\x80\x80"s, "rpc0: expected 1 parameter, got 2"},
      {""s, "rpc0: reading request: EOF"},
  };
  for (const auto& c : cases) {
    msgp::StringSource src(c.in);
    msgp::Reader r(src);
    RequestHeader h;
    auto st = ReadRequestHeader(r, h);
    ASSERT_FALSE(st) << c.want;
    EXPECT_EQ(st.error().What(), c.want);
  }
  // Bare records, with no request around them. The wanted text is matched as a prefix, so entries
  // ending in a colon and space leave the cause open. ce 80 00 00 00 is 2147483648, one past the
  // largest int32, and 0x93 gives a header pair three elements.
  struct BodyCase {
    std::string rec;
    std::string want;
  } bodies[] = {
      {"\x81\xacResponseCode\xce\x80\x00\x00\x00"s, "failed to read RPCMsgIn2: "},
      {"\x81\xa9RequestID\x01"s, "failed to read RPCMsgIn2: msgp: found type \"int\" where \"str\" was expected"},
      {"\x81\xaaHeadersOut\x91\x93\xa1"s
       "a\xa1"
       "b\xa1"
       "c"s,
       "failed to read RPCMsgIn2: "},
      {"\x92"s, "failed to read RPCMsgIn2: msgp: found type \"array\" where \"map\" was expected"},
  };
  for (const auto& c : bodies) {
    msgp::Reader r(c.rec);
    agent::RPCMsgIn2 m;
    auto st = ReadRequestBody(r, m);
    ASSERT_FALSE(st) << c.want;
    EXPECT_EQ(st.error().What().substr(0, c.want.size()), c.want);
  }
}

TEST(RpcCodecV0Read, UnroutedRecordSkipped) {
  std::string in = RequestV0(1, "RPC.NoSuch", "\x81\xa1k\x92\x80\x90"s) + RequestV0(2, "RPC.UpdateRequest", "\x80"s);
  msgp::Reader r(in);
  RequestHeader h;
  ASSERT_TRUE(ReadRequestHeader(r, h));
  // The skip must consume the whole nested value; stopping earlier would start the next header
  // read inside it.
  ASSERT_TRUE(SkipRequestBody(r));
  ASSERT_TRUE(ReadRequestHeader(r, h));
  EXPECT_EQ(h.Seq, 2u);
}

TEST(RpcCodecV0Write, ExactReplies) {
  auto rec = [](const agent::RPCMsgOut& o, uint64_t seq) {
    std::string b;
    AppendRecordReply(b, seq, o);
    return b;
  };
  agent::RPCMsgOut def;
  // Reset supplies the default code 200 (cc c8 below). Empty fields are left out, so this reply's
  // map has one entry (0x81) against three (0x83) for the block.
  def.Reset();
  agent::RPCMsgOut block;
  block.WAFResponse = 406;
  block.RequestID = "5f0c6a8e1d2b3c4d5e6f7a8b";
  block.RequestHeaders = agent::Pairs{{"X-Vorsel-Agent", "disabled"}};
  agent::RPCMsgOut neg;
  neg.WAFResponse = -1;
  // 32 is the first length past fixstr's limit of 31, and this version then goes straight to str16
  // (da 00 20), never str8.
  std::string err32(32, 'e'), err256(256, 'e');
  std::string b1, b2, b3, b4, b5;
  // Replies carry the low 32 bits of the message id: 2^32 + 200 goes out as 200.
  AppendIntReply(b1, 4294967296ULL + 200, 0);
  AppendIntReply(b2, 1, 1);
  AppendErrorReply(b3, 2, err32);
  AppendErrorReply(b4, 2, "boom");
  AppendErrorReply(b5, 2, err256);
  struct Case {
    const char* name;
    std::string got, want;
  } cases[] = {
      {"default", rec(def, 7), "\x94\x01\x07\xc0\x81\xabWAFResponse\xcc\xc8"s},
      {"block", rec(block, 300),
       "\x94\x01\xcd\x01\x2c\xc0\x83\xabWAFResponse\xcd\x01\x96\xa9RequestID\xb8"
       "5f0c6a8e1d2b3c4d5e6f7a8b\xaeRequestHeaders\x91\x92\xaeX-Vorsel-Agent\xa8"
       "disabled"s},
      {"negative code", rec(neg, 0), "\x94\x01\x00\xc0\x81\xabWAFResponse\xff"s},
      {"int result, wrapped id", b1, "\x94\x01\xcc\xc8\xc0\x00"s},
      {"miss", b2, "\x94\x01\x01\xc0\x01"s},
      {"error of 32 bytes is str16", b3, "\x94\x01\x02\xda\x00\x20"s + err32 + "\xc0"s},
      {"short error", b4,
       "\x94\x01\x02\xa4"
       "boom\xc0"s},
      {"error of 256 bytes", b5, "\x94\x01\x02\xda\x01\x00"s + err256 + "\xc0"s},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

}  // namespace
}  // namespace vorsel::agentlib::rpc0
