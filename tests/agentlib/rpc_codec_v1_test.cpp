/*
 * Exercises the version 1 RPC codec, which is strict about MessagePack types when reading and
 * writes fixed reply layouts. A request passes through ReadRequestHeader, which also checks the
 * parameter array, and then through ReadRequestBody or SkipRequestBody on the same reader. Several
 * tests put requests back to back, because each call must leave the reader exactly where the next
 * one starts. Replies are compared byte for byte.
 */
#include "agentlib/rpc_codec_v1.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "agent/rpc_msg.h"
#include "msgp/append.h"
#include "msgp/reader.h"

namespace vorsel::agentlib::rpc1 {
namespace {

using namespace std::string_literals;

// Takes ints because values such as 0x94 do not fit a signed char without a cast. Listing bytes
// one by one also avoids hex escapes that swallow a following hex digit.
std::string Bytes(std::initializer_list<int> bs) {
  std::string s;
  for (int b : bs) s.push_back(static_cast<char>(b));
  return s;
}

// 94 00 <seq> <method> 91 <params>
std::string RequestV1(uint64_t seq, std::string_view method, std::string_view params) {
  std::string b = Bytes({0x94, 0x00});
  msgp::AppendUint(b, seq);
  msgp::AppendString(b, method);
  b.push_back(static_cast<char>(0x91));
  b.append(params);
  return b;
}

// 82 A6 "Method" A3 "GET" A3 "URI" A1 "/"
const std::string kGetRecord = "\x82\xa6Method\xa3GET\xa3URI\xa1/"s;

TEST(RpcCodecV1Read, HeaderAndBodyOverAStreamSplitEveryByte) {
  // The second id needs 40 bits and must be read back in full, although replies carry only 32. Its
  // record 0x80 is an empty map, which is valid: every field may be absent.
  std::string in = RequestV1(7, "RPC.PreRequest", kGetRecord) + RequestV1(0xffffffffffULL, "RPC.PostRequest", "\x80"s);
  msgp::StringSource src(in, 1);
  msgp::Reader r(src);
  RequestHeader h;
  ASSERT_TRUE(ReadRequestHeader(r, h));
  EXPECT_EQ(h.Method, "RPC.PreRequest");
  EXPECT_EQ(h.Seq, 7u);
  agent::RPCMsgInClient rec;
  ASSERT_TRUE(ReadRequestBody(r, rec));
  EXPECT_EQ(rec.Method, "GET");
  EXPECT_EQ(rec.URI, "/");
  ASSERT_TRUE(ReadRequestHeader(r, h));
  EXPECT_EQ(h.Method, "RPC.PostRequest");
  EXPECT_EQ(h.Seq, 0xffffffffffULL);
  agent::RPCMsgInClient empty;
  ASSERT_TRUE(ReadRequestBody(r, empty));
  // A stream that ends between calls gives plain EOF; one that ends inside a request gives
  // "unexpected EOF", as in the last case of HeaderErrors.
  auto end = ReadRequestHeader(r, h);
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().What(), "Failed ReadRequestHeader on initial array: EOF");
}

TEST(RpcCodecV1Read, HeaderErrors) {
  // Types are checked before values: d0 00 is a zero, but in a signed form, so it is refused as
  // the message type, and a bin method name fails as well. The array16 header dc 00 05 is
  // understood here, and only its count is wrong. Faults in the parameter array also come from
  // ReadRequestHeader, though their text names ReadRequestBody.
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"\x93\x00\x01\xa7RPC.Foo"s, "Failed ReadRequestHeader size wrong, expected 4 got 3"},
      {"\xdc\x00\x05"s, "Failed ReadRequestHeader size wrong, expected 4 got 5"},
      {"\x84\x00"s, "Failed ReadRequestHeader on initial array: msgp: found type \"map\" where \"array\" was expected"},
      {"\x94\xd0\x00\x01\xa7RPC.Foo\x91\x80"s,
       "Failed ReadRequestHeader in mesage type: msgp: found type \"int\" where \"uint\" was expected"},
      {"\x94\x02\x01\xa7RPC.Foo\x91\x80"s, "Failed ReadRequestHeader got invalid mesage type: 2"},
      {"\x94\x00\xff\xa7RPC.Foo\x91\x80"s,
       "Failed ReadRequestHeader in error type: msgp: found type \"int\" where \"uint\" was expected"},
      {"\x94\x00\x01\xc4\x07RPC.Foo\x91\x80"s,
       "Failed ReadRequestHeader in method name: msgp: found type \"bin\" where \"str\" was expected"},
      {"\x94\x00\x01\xa7RPC.Foo\x80"s,
       "Failed ReadRequestBody got invalid args array: msgp: found type \"map\" where \"array\" was expected"},
      {"\x94\x00\x01\xa7RPC.Foo\x92\x80\x80"s, "Failed ReadRequestBody expected arg array size of 1, got 2"},
      {"\x94\x00\x01\xa7RPC.Foo"s, "Failed ReadRequestBody got invalid args array: unexpected EOF"},
  };
  for (const auto& c : cases) {
    msgp::StringSource src(c.in);
    msgp::Reader r(src);
    RequestHeader h;
    auto st = ReadRequestHeader(r, h);
    ASSERT_FALSE(st) << c.want;
    EXPECT_EQ(st.error().What(), c.want);
  }
}

TEST(RpcCodecV1Read, MessageIdInEveryUnsignedForm) {
  for (std::string seq :
       {"\x05"s, "\xcc\xc8"s, "\xcd\x01\x00"s, "\xce\x00\x01\x00\x00"s, "\xcf\x00\x00\x00\x01\x00\x00\x00\x00"s}) {
    // The message type is widened too: cc 00 is zero as a uint8. The ids are 5, 200, 256, 65536
    // and 2^32, in encodings of 1, 2, 3, 5 and 9 bytes.
    std::string in = "\x94\xcc\x00"s + seq + "\xa7RPC.Foo\x91\x80"s;
    msgp::Reader r(in);
    RequestHeader h;
    ASSERT_TRUE(ReadRequestHeader(r, h)) << seq.size();
  }
}

TEST(RpcCodecV1Read, BodyErrorNamesTheRecordAndLeavesTheReaderWhereItStopped) {
  // Timestamp as a text: the record reader stops at the text.
  std::string in = RequestV1(1, "RPC.PreRequest", "\x81\xa9Timestamp\xa1x"s) + RequestV1(2, "RPC.PostRequest", "\x80"s);
  msgp::Reader r(in);
  RequestHeader h;
  ASSERT_TRUE(ReadRequestHeader(r, h));
  agent::RPCMsgInClient rec;
  auto st = ReadRequestBody(r, rec);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(),
            "failed ReadRequestBody for *agent.RPCMsgInClient: msgp: found type \"str\" where \"int\" was expected");
  // The failed read consumed the key but not the offending value, so the reader still stands
  // inside the first record and not at the second request.
  EXPECT_EQ(r.Remaining().substr(0, 2), "\xa1x"s);

  // A nil header list is an error in this version, while the version 0 test reads one as absent.
  std::string upd = RequestV1(3, "RPC.UpdateRequest", "\x81\xaaHeadersOut\xc0"s);
  msgp::Reader r2(upd);
  ASSERT_TRUE(ReadRequestHeader(r2, h));
  agent::RPCMsgInClient2 rec2;
  st = ReadRequestBody(r2, rec2);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(),
            "failed ReadRequestBody for *agent.RPCMsgInClient2: msgp: found type \"nil\" where \"array\" was expected");
}

TEST(RpcCodecV1Read, AnUnroutedRecordIsSkippedWholeAndTheNextCallRead) {
  // A deeply nested parameter is skipped without recursion.
  std::string deep(100000, '\x91');
  // The nil closes the innermost of the 100000 one-element arrays. Without it, the skip would take
  // the following request as the missing element and swallow it.
  deep += '\xc0';
  std::string in = RequestV1(1, "RPC.NoSuch", kGetRecord) + RequestV1(2, "RPC.NoSuch", deep) +
                   RequestV1(3, "RPC.PreRequest", kGetRecord);
  msgp::StringSource src(in, 3);
  msgp::Reader r(src);
  RequestHeader h;
  ASSERT_TRUE(ReadRequestHeader(r, h));
  ASSERT_TRUE(SkipRequestBody(r));
  ASSERT_TRUE(ReadRequestHeader(r, h));
  EXPECT_EQ(h.Seq, 2u);
  // This skip covers 100001 bytes and must stop right after the nil, or the header with id 3 is
  // not found.
  ASSERT_TRUE(SkipRequestBody(r));
  ASSERT_TRUE(ReadRequestHeader(r, h));
  EXPECT_EQ(h.Seq, 3u);
  EXPECT_EQ(h.Method, "RPC.PreRequest");
  agent::RPCMsgInClient rec;
  ASSERT_TRUE(ReadRequestBody(r, rec));
  EXPECT_EQ(rec.Method, "GET");
}

TEST(RpcCodecV1Write, ExactReplies) {
  struct Case {
    const char* name;
    std::string got;
    std::string want;
  };
  auto intReply = [](uint64_t seq, int64_t v) {
    std::string b;
    AppendIntReply(b, seq, v);
    return b;
  };
  auto errReply = [](uint64_t seq, std::string_view e) {
    std::string b;
    AppendErrorReply(b, seq, e);
    return b;
  };
  agent::RPCMsgOut out;
  // Reset sets WAFResponse to 200, which this version writes as an int16 (d1 00 c8). All three
  // fields are written even when empty: a0 for the id and 90 for the headers.
  out.Reset();
  std::string def;
  AppendRecordReply(def, 9, out);
  // The lengths sit on the edges of the string forms: 31 is the last fixstr (bf), 32 the first
  // str8 (d9), and 256 the first str16 (da 01 00).
  std::string text31(31, 'e'), text32(32, 'e'), text40(40, 'e'), text256(256, 'e');
  // Ids are reduced modulo 2^32 before the shortest form is chosen: 4294967596 becomes 300,
  // written cd 01 2c, while 4294967295 still fits and takes all four bytes after ce.
  Case cases[] = {
      {"update ok", intReply(5, 0), Bytes({0x94, 0x01, 0x05, 0xc0, 0x00})},
      {"update miss", intReply(5, 1), Bytes({0x94, 0x01, 0x05, 0xc0, 0x01})},
      {"msgid 200", intReply(200, 0), Bytes({0x94, 0x01, 0xcc, 0xc8, 0xc0, 0x00})},
      {"msgid 65536", intReply(65536, 0), Bytes({0x94, 0x01, 0xce, 0x00, 0x01, 0x00, 0x00, 0xc0, 0x00})},
      {"msgid 2^32 wraps", intReply(4294967296ULL, 0), Bytes({0x94, 0x01, 0x00, 0xc0, 0x00})},
      {"msgid 2^32+300", intReply(4294967596ULL, 1), Bytes({0x94, 0x01, 0xcd, 0x01, 0x2c, 0xc0, 0x01})},
      {"msgid 2^32-1", intReply(4294967295ULL, 0), Bytes({0x94, 0x01, 0xce, 0xff, 0xff, 0xff, 0xff, 0xc0, 0x00})},
      {"error fixstr", errReply(1, text31), Bytes({0x94, 0x01, 0x01, 0xbf}) + text31 + "\xc0"s},
      {"error 32 str8", errReply(1, text32), Bytes({0x94, 0x01, 0x01, 0xd9, 32}) + text32 + "\xc0"s},
      {"error 40 str8", errReply(1, text40), Bytes({0x94, 0x01, 0x01, 0xd9, 40}) + text40 + "\xc0"s},
      {"error 256 str16", errReply(1, text256), Bytes({0x94, 0x01, 0x01, 0xda, 0x01, 0x00}) + text256 + "\xc0"s},
      {"default record", def,
       Bytes({0x94, 0x01, 0x09, 0xc0}) + "\x83\xabWAFResponse\xd1\x00\xc8\xa9RequestID\xa0\xaeRequestHeaders\x90"s},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

}  // namespace
}  // namespace vorsel::agentlib::rpc1
