// Tests of the module RPC records: exact bytes, tolerant reading, Native,
// Reset, the shared pair list and hostile input.
#include "agent/rpc_msg.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <limits>
#include <random>
#include <string>
#include <utility>

#include "msgp/reader.h"
#include "msgp/writer.h"
#include "testutil/hex.h"

namespace vorsel::agent {
namespace {

// Gives the bytes written by MarshalMsg into an empty string. A failure is recorded but the
// partial bytes are still returned, so the caller's comparison usually fails as well.
template <typename R>
std::string Marshal(const R& r) {
  std::string b;
  EXPECT_TRUE(r.MarshalMsg(b));
  return b;
}

// Writes the same record through the stream writer, so that a test can compare both writers byte
// for byte. Without Flush the last bytes could still sit in the writer and be missing from
// sink.out.
template <typename R>
std::string Encode(const R& r) {
  msgp::StringSink sink;
  msgp::Writer w(sink, 16);
  EXPECT_TRUE(r.EncodeMsg(w));
  EXPECT_TRUE(w.Flush());
  return sink.out;
}

TEST(RPCMsgOut, ExactReplies) {
  RPCMsgOut out;
  out.Reset();
  // Unquoted parts are hex bytes and quoted parts are literal text. 83 opens a map of three, ab is
  // a text of 11, d1 00 c8 is the number 200 in 16 bits, a0 is an empty text and 90 an empty list.
  // The sum is 1 + 12 + 3 + 10 + 1 + 15 + 1 = 43.
  const std::string def = testutil::Bytes("83 ab 'WAFResponse' d1 00 c8 a9 'RequestID' a0 ae 'RequestHeaders' 90");
  EXPECT_EQ(def.size(), 43u);
  EXPECT_EQ(testutil::SpacedHex(Marshal(out)), testutil::SpacedHex(def));
  EXPECT_EQ(Encode(out), def);
  // Msgsize is an upper bound, not the written size. It takes the widest header or number form: 1
  // for the map, 12 + 5 for WAFResponse, 10 + 5 for RequestID and 15 + 5 for RequestHeaders, which
  // makes 53 against the 43 bytes written.
  EXPECT_EQ(out.Msgsize(), 53u);

  out.RequestHeaders = Pairs{{"X-Vorsel-Agent", "disabled"}};
  EXPECT_EQ(testutil::SpacedHex(Encode(out)),
            testutil::SpacedHex(testutil::Bytes(
                "83 ab 'WAFResponse' d1 00 c8 a9 'RequestID' a0 ae 'RequestHeaders' 91 92 ae 'X-Vorsel-Agent' a8 "
                "'disabled'")));
  // A pair is counted as 15 fixed bytes, five each for the inner array header and the two text
  // headers, plus its texts: 14 for the name and 8 for the value.
  EXPECT_EQ(out.Msgsize(), 53u + 15 + 14 + 8);

  RPCMsgOut block;
  // 406 is 0x0196, so it is written as d1 01 96.
  block.WAFResponse = 406;
  block.RequestID = "5f0c8a1e2b3c4d5e6f708192";
  EXPECT_EQ(testutil::SpacedHex(Marshal(block)),
            testutil::SpacedHex(testutil::Bytes(
                "83 ab 'WAFResponse' d1 01 96 a9 'RequestID' b8 '5f0c8a1e2b3c4d5e6f708192' ae 'RequestHeaders' 90")));

  // Reset restores the default reply whatever was there.
  block.RequestHeaders.Append("a", "b");
  // Reset has to clear the appended pair and the ID and put 200 back. The list becomes absent
  // rather than empty, though both are written as 90, which is why Absent is checked apart from
  // the bytes.
  block.Reset();
  EXPECT_EQ(Marshal(block), def);
  EXPECT_TRUE(block.RequestHeaders.Absent());
}

TEST(RPCMsgOut, WAFResponseForms) {
  struct Case {
    int32_t v;
    const char* hex;
  };
  // The shortest signed form is chosen: one byte from -32 to 127, then d0, d1 and d2. 128 takes
  // d1, because a signed byte ends at 127 and the unsigned forms are not used for this field.
  const Case cases[] = {{0, "00"},         {127, "7f"},         {128, "d1 00 80"},         {255, "d1 00 ff"},
                        {256, "d1 01 00"}, {32767, "d1 7f ff"}, {32768, "d2 00 00 80 00"}, {-32, "e0"},
                        {-33, "d0 df"}};
  for (const auto& c : cases) {
    RPCMsgOut out;
    out.WAFResponse = c.v;
    std::string b = Marshal(out);
    // Cuts out the number alone. The 13 bytes before it are the map header and the first key with
    // its header; the 27 after it are 10 + 1 for the empty RequestID and 15 + 1 for the empty
    // list.
    EXPECT_EQ(testutil::SpacedHex(b.substr(13, b.size() - 13 - 27)), c.hex) << c.v;
    RPCMsgOut back;
    ASSERT_TRUE(back.UnmarshalMsg(b));
    EXPECT_EQ(back.WAFResponse, c.v);
  }
  // Strings around the header-form boundaries.
  for (size_t len : {31u, 32u, 255u, 256u}) {
    // 31 is the longest text whose length fits in the lead byte. 32 to 255 need d9 and one length
    // byte, and 256 needs da and two.
    RPCMsgOut out;
    out.RequestID = std::string(len, 'r');
    std::string b = Marshal(out);
    const char* hdr = len == 31 ? "bf" : len == 32 ? "d9 20" : len == 255 ? "d9 ff" : "da 01 00";
    // Offset 24 is 13 bytes up to the first value, one byte for the default WAFResponse and 10 for
    // the RequestID key. It would shift if the default number took more than one byte.
    EXPECT_EQ(testutil::SpacedHex(b.substr(24, len <= 31 ? 1 : len <= 255 ? 2 : 3)), hdr) << len;
    EXPECT_LE(b.size(), out.Msgsize());
  }
}

TEST(RPCMsgInClient, NumbersOfAnyForm) {
  struct Case {
    const char* form;
    int32_t responseCode;
  };
  // Integers keep their low 32 bits: 2^32 + 200 gives 200 and 0xffffffff gives -1. Floats follow
  // another rule: 200.0 converts exactly, NaN gives 0, and plus or minus 1e10 stops at the int32
  // limits. Merging the two conversion paths would break one group of rows.
  const Case cases[] = {{"cc c8", 200},
                        {"d1 00 c8", 200},
                        {"cd 00 c8", 200},
                        {"00", 0},
                        {"cf 00 00 00 01 00 00 00 c8", 200},
                        {"ce ff ff ff ff", -1},
                        {"cb 40 69 00 00 00 00 00 00", 200},
                        {"ca 43 48 00 00", 200},
                        {"cb 7f f8 00 00 00 00 00 00", 0},
                        {"cb 42 02 a0 5f 20 00 00 00", std::numeric_limits<int32_t>::max()},
                        {"cb c2 02 a0 5f 20 00 00 00", std::numeric_limits<int32_t>::min()}};
  for (const auto& c : cases) {
    RPCMsgInClient in;
    ASSERT_TRUE(in.UnmarshalMsg(testutil::Bytes(std::string("81 ac 'ResponseCode' ") + c.form))) << c.form;
    EXPECT_EQ(std::move(in).Native().ResponseCode, c.responseCode) << c.form;
  }
  RPCMsgInClient in;
  // The same split holds for 64-bit fields. The largest unsigned value turns into -1, while the
  // float just below -2^63 is held at the minimum instead of wrapping.
  ASSERT_TRUE(in.UnmarshalMsg(
      testutil::Bytes("82 ac 'ResponseSize' cf ff ff ff ff ff ff ff ff a9 'Timestamp' cb c3 e0 00 00 00 00 00 01")));
  RPCMsgIn n = in.Native();
  EXPECT_EQ(n.ResponseSize, -1);
  EXPECT_EQ(n.Timestamp, std::numeric_limits<int64_t>::min());  // -2^63 and below saturate
}

TEST(RPCMsgInClient, MinimalRequestAndNative) {
  RPCMsgInClient in;
  const std::string bytes = testutil::Bytes("82 a6 'Method' a3 'GET' a3 'URI' a1 '/'");
  // UnmarshalMsg returns what follows the record, so an empty rest shows that the whole input was
  // consumed.
  auto rest = in.UnmarshalMsg(bytes);
  ASSERT_TRUE(rest);
  EXPECT_TRUE(rest->empty());
  RPCMsgIn n = std::move(in).Native();
  EXPECT_EQ(n.Method, "GET");
  EXPECT_EQ(n.URI, "/");
  // Keys that were not sent must leave empty texts. RequestID is in the list although the client
  // record has no such key, so Native has to leave it empty.
  for (const std::string* s :
       {&n.RequestID, &n.AccessKeyID, &n.ModuleVersion, &n.ServerVersion, &n.ServerFlavor, &n.ServerName, &n.RemoteAddr,
        &n.Scheme, &n.Protocol, &n.TLSProtocol, &n.TLSCipher, &n.PostBody}) {
    EXPECT_TRUE(s->empty());
  }
  // A list that was not sent is absent, which is kept distinct from a list sent with no pairs.
  EXPECT_TRUE(n.HeadersIn.Absent());
  EXPECT_TRUE(n.HeadersOut.Absent());
  EXPECT_EQ(n.Timestamp, 0);
  EXPECT_EQ(n.NowMillis, 0);
  EXPECT_EQ(n.WAFResponse, 0);
  EXPECT_EQ(n.ResponseCode, 0);
  EXPECT_EQ(n.ResponseMillis, 0);
  EXPECT_EQ(n.ResponseSize, 0);
}

TEST(RPCMsgInClient, NativeSharesListsAndTakesLow32Bits) {
  RPCMsgInClient in;
  in.HeadersIn = Pairs{{"Host", "example.test"}, {"Accept", "*/*"}};
  // Built from an empty vector, this list is present but has no pairs. Native must keep that state
  // and not fold it into absent.
  in.HeadersOut = Pairs(std::vector<Pair>{});
  // The numbers are set just past the 32-bit range: 2^32 + 200 must give 200, and 2^32 - 1 must
  // give -1. NowMillis is 64 bits wide, so there the largest unsigned value gives -1.
  in.WAFResponse = msgp::Number::Uint((uint64_t{1} << 32) + 200);
  in.ResponseCode = msgp::Number::Uint((uint64_t{1} << 32) - 1);
  in.ResponseMillis = msgp::Number::Int(-7);
  in.NowMillis = msgp::Number::Uint(UINT64_MAX);
  in.URI = std::string(100, 'u');
  // This second holder is taken before the move, so that the sharing and the later copy can still
  // be observed once the client record has been emptied.
  Pairs keep = in.HeadersIn;
  RPCMsgIn n = std::move(in).Native();
  EXPECT_TRUE(n.HeadersIn.SharesWith(keep));
  EXPECT_FALSE(n.HeadersOut.Absent());
  EXPECT_EQ(n.WAFResponse, 200);
  EXPECT_EQ(n.ResponseCode, -1);
  EXPECT_EQ(n.ResponseMillis, -7);
  EXPECT_EQ(n.NowMillis, -1);
  EXPECT_EQ(n.URI, std::string(100, 'u'));
  EXPECT_TRUE(n.RequestID.empty());

  // Changing a shared list leaves the other holder's list as it was.
  n.HeadersIn.Append("X", "y");
  // Append must copy the shared storage first: the holder that changes grows to three pairs and
  // the other stays at two.
  EXPECT_EQ(keep.size(), 2u);
  EXPECT_EQ(n.HeadersIn.size(), 3u);

  RPCMsgInClient2 up;
  // The map counts three entries and two of them have the same key. The later one wins, so "two"
  // replaces "one" without an error.
  ASSERT_TRUE(up.UnmarshalMsg(
      testutil::Bytes("83 a9 'RequestID' a3 'one' a9 'RequestID' a3 'two' ac 'ResponseCode' cd 01 f4")));
  RPCMsgIn2 n2 = std::move(up).Native();
  EXPECT_EQ(n2.RequestID, "two");
  EXPECT_EQ(n2.ResponseCode, 500);
}

TEST(RPCMsgInClient, ReadingErrors) {
  struct Case {
    const char* name;
    std::string bytes;
    msgp::ErrorKind kind;
    const char* text;
  };
  // Text is matched as a part of the message, and an empty text is found in any message, so those
  // rows check the kind alone. The huge rows declare about four billion pairs, text bytes or map
  // entries but supply very few. They must end by running out of input, so a declared count must
  // not be trusted for allocation.
  const Case cases[] = {
      {"timestamp as text", testutil::Bytes("81 a9 'Timestamp' a3 '123'"), msgp::ErrorKind::kType,
       "found type \"str\" where \"int\" was expected"},
      {"nil number", testutil::Bytes("81 a9 'Timestamp' c0"), msgp::ErrorKind::kType,
       "\"nil\" where \"int\" was expected"},
      {"nil headers", testutil::Bytes("81 a9 'HeadersIn' c0"), msgp::ErrorKind::kType,
       "found type \"nil\" where \"array\" was expected"},
      {"pair of three", testutil::Bytes("81 a9 'HeadersIn' 91 93 a1 'a' a1 'b' a1 'c'"), msgp::ErrorKind::kArraySize,
       "array of 3 elements where 2 were wanted"},
      {"pair not array", testutil::Bytes("81 a9 'HeadersIn' 91 a1 'a'"), msgp::ErrorKind::kType,
       "\"str\" where \"array\" was expected"},
      {"bin text", testutil::Bytes("81 a6 'Method' c4 03 'GET'"), msgp::ErrorKind::kType,
       "\"bin\" where \"str\" was expected"},
      {"nil text", testutil::Bytes("81 a6 'Method' c0"), msgp::ErrorKind::kType, "\"nil\" where \"str\" was expected"},
      {"empty key", testutil::Bytes("81 a0 a3 'GET'"), msgp::ErrorKind::kShortInput, ""},
      {"not a map", testutil::Bytes("93 01 02 03"), msgp::ErrorKind::kType, "\"array\" where \"map\" was expected"},
      {"invalid prefix", testutil::Bytes("81 a6 'Method' c1"), msgp::ErrorKind::kInvalidPrefix, "lead byte 0xc1"},
      {"huge pair count", testutil::Bytes("81 a9 'HeadersIn' dd ff ff ff ff 92 a1 'a' a1 'b'"),
       msgp::ErrorKind::kShortInput, ""},
      {"huge text", testutil::Bytes("81 a3 'URI' db ff ff ff f0 '/'"), msgp::ErrorKind::kShortInput, ""},
      {"huge map", testutil::Bytes("df ff ff ff ff a6 'Method' a3 'GET'"), msgp::ErrorKind::kShortInput, ""},
      {"truncated number", testutil::Bytes("81 a9 'Timestamp' d3 00 00"), msgp::ErrorKind::kShortInput, ""},
  };
  for (const auto& c : cases) {
    RPCMsgInClient in;
    auto rest = in.UnmarshalMsg(c.bytes);
    ASSERT_FALSE(rest) << c.name;
    EXPECT_EQ(rest.error().Kind(), c.kind) << c.name;
    EXPECT_NE(rest.error().What().find(c.text), std::string::npos) << c.name << ": " << rest.error().What();
    // The stream reader: the same verdict, with the end of input for running out.
    msgp::StringSource src(c.bytes, 2);
    msgp::Reader r(src, 64);
    RPCMsgInClient in2;
    auto st = in2.DecodeMsg(r);
    ASSERT_FALSE(st) << c.name;
    msgp::ErrorKind want = c.kind;
    // Running out of bytes means a short buffer for UnmarshalMsg but an unexpected end for the
    // stream. The empty key is the exception: its input is complete, and both readers report the
    // short kind.
    if (want == msgp::ErrorKind::kShortInput && std::string(c.name) != "empty key") {
      want = msgp::ErrorKind::kUnexpectedEOF;
    }
    EXPECT_EQ(st.error().Kind(), want) << c.name;
  }
  // An empty stream is the end of input before any record.
  msgp::StringSource empty("");
  msgp::Reader r(empty);
  RPCMsgInClient in;
  // With no byte read at all, the error is the plain "EOF", which lets a caller tell a closed
  // stream from a record cut short.
  EXPECT_EQ(in.DecodeMsg(r).error().What(), "EOF");

  // An empty array gives an empty (present) list.
  RPCMsgInClient e;
  ASSERT_TRUE(e.UnmarshalMsg(testutil::Bytes("81 a9 'HeadersIn' 90")));
  // The byte 90 must leave a present list, so that "sent but empty" survives decoding.
  EXPECT_FALSE(e.HeadersIn.Absent());
  EXPECT_TRUE(e.HeadersIn.empty());
  // Two empty lists may share storage, but a change to one stays its own.
  ASSERT_TRUE(e.UnmarshalMsg(testutil::Bytes("81 aa 'HeadersOut' 90")));
  e.HeadersIn.Append("a", "b");
  EXPECT_EQ(e.HeadersIn.size(), 1u);
  EXPECT_TRUE(e.HeadersOut.empty());
  EXPECT_FALSE(e.HeadersOut.Absent());
  RPCMsgInClient f;
  // A fresh record decoded after that append must still see no pairs, which would fail if a
  // process-wide empty list had been changed.
  ASSERT_TRUE(f.UnmarshalMsg(testutil::Bytes("81 a9 'HeadersIn' 90")));
  EXPECT_TRUE(f.HeadersIn.empty());
}

TEST(RPCMsgInClient, UnknownAndForeignKeys) {
  RPCMsgInClient in;
  // Keys are compared with case, so "uri" does not fill URI. RequestID is no key of the client
  // record and is skipped like "Extra", whose value is a map holding an array. The nested value
  // must be skipped whole, or the reader would lose its place and miss Method.
  ASSERT_TRUE(in.UnmarshalMsg(
      testutil::Bytes("84 a3 'uri' a1 '/' a9 'RequestID' a2 'id' a5 'Extra' 81 a1 'k' 92 c0 c3 a6 'Method' "
                      "a4 'POST'")));
  EXPECT_TRUE(in.URI.empty());
  EXPECT_EQ(in.Method, "POST");
  EXPECT_TRUE(in.Native().RequestID.empty());
}

// A request as a module sends one.
RPCMsgIn SampleRequest() {
  // The values are spread over the encoded forms: a URI of 200 bytes needs a one-byte length, the
  // user agent of 300 a two-byte length and the body of 70000 a four-byte length. 35000 exceeds 16
  // signed bits and 2^40 exceeds 32.
  RPCMsgIn r;
  r.RequestID = "5f0c8a1e2b3c4d5e6f708192";
  r.AccessKeyID = "key";
  r.ModuleVersion = "vorsel-module-test 1.0";
  r.ServerVersion = "nginx/1.25";
  r.ServerFlavor = "native";
  r.ServerName = "example.test";
  r.Timestamp = 1700000000;
  r.NowMillis = 1700000000123;
  r.RemoteAddr = "192.0.2.1";
  r.Method = "GET";
  r.Scheme = "https";
  r.URI = "/" + std::string(199, 'p');
  r.Protocol = "HTTP/1.1";
  r.TLSProtocol = "TLSv1.3";
  r.TLSCipher = "TLS_AES_128_GCM_SHA256";
  r.WAFResponse = -1;
  r.ResponseCode = 404;
  r.ResponseMillis = 35000;
  r.ResponseSize = 1LL << 40;
  r.HeadersIn = Pairs{{"Host", "example.test"}, {"User-Agent", std::string(300, 'a')}};
  r.HeadersOut = Pairs{{"Content-Type", "text/html"}};
  r.PostBody = std::string(70000, 'b');
  return r;
}

// Checks the properties that the record types share: both writers agree, the estimate is not too
// small, and both readers give back a record that writes the same bytes. The second argument is
// the fixed part of the estimate, used as a lower limit.
template <typename R>
void RoundTrip(const R& rec, size_t fixedEstimate) {
  std::string m = Marshal(rec);
  EXPECT_EQ(Encode(rec), m);
  EXPECT_LE(m.size(), rec.Msgsize());
  EXPECT_GE(rec.Msgsize(), fixedEstimate);
  // MarshalMsg appends after what the buffer holds.
  std::string pre = "xyz";
  // The buffer starts with "xyz", so a writer that clears it or writes from the start would be
  // caught.
  ASSERT_TRUE(rec.MarshalMsg(pre));
  EXPECT_EQ(pre, "xyz" + m);
  R a;
  // Bytes after the record must be handed back untouched, since a caller may have further data
  // behind it.
  const std::string withTail = m + "tail";
  auto rest = a.UnmarshalMsg(withTail);
  ASSERT_TRUE(rest);
  EXPECT_EQ(*rest, "tail");
  // Comparing the re-encoded bytes covers the written fields at once, without a field-by-field
  // comparison.
  EXPECT_EQ(Marshal(a), m);
  msgp::StringSource src(m, 7);
  msgp::Reader rd(src, 64);
  R b;
  ASSERT_TRUE(b.DecodeMsg(rd));
  EXPECT_EQ(Marshal(b), m);
}

// The written bytes of each request record, assembled here key by key from
// the records' key tables, with values chosen to hit distinct forms; the
// estimate is checked against the fixed part plus the variable figures.
std::string Entries(std::string_view header, std::initializer_list<std::pair<std::string_view, std::string_view>> kv) {
  // The header is given by the caller and not counted from the entries, so a row added or removed
  // there needs a new header too.
  std::string out = testutil::Bytes(header);
  for (const auto& [key, value] : kv) {
    // The sum 0xa0 plus the length is a valid text header up to 31 bytes. The longest key used
    // here, ResponseMillis, has 14.
    out.push_back(static_cast<char>(0xa0 + key.size()));
    out.append(key);
    out += testutil::Bytes(value);
  }
  return out;
}

TEST(RPCRecords, ExactBytesOfEveryRecord) {
  RPCMsgIn in;
  in.RequestID = "5f0c8a1e2b3c4d5e6f708192";
  in.ModuleVersion = "mod 1.0";
  in.ServerVersion = "srv";
  in.ServerFlavor = "native";
  in.ServerName = "example.test";
  in.Timestamp = 1700000000;
  in.NowMillis = 1700000000123;
  in.RemoteAddr = "192.0.2.1";
  in.Method = "GET";
  in.Scheme = "https";
  in.URI = "/" + std::string(31, 'u');
  in.Protocol = "HTTP/1.1";
  in.TLSProtocol = "TLSv1.3";
  in.WAFResponse = -1;
  in.ResponseCode = 200;
  in.ResponseMillis = -33;
  in.ResponseSize = 128;
  in.HeadersIn = Pairs{{"Host", "h"}};
  in.PostBody = "b";
  // 22 entries exceed the 15 that fit in a one-byte map header, hence de 00 16. Unset fields are
  // written too, as a0 for texts and 90 for lists, so the entry count does not depend on the
  // content. The order of the rows is the write order and part of what is tested.
  const std::string inWant = Entries("de 00 16", {{"RequestID", "b8 '5f0c8a1e2b3c4d5e6f708192'"},
                                                  {"AccessKeyID", "a0"},
                                                  {"ModuleVersion", "a7 'mod 1.0'"},
                                                  {"ServerVersion", "a3 'srv'"},
                                                  {"ServerFlavor", "a6 'native'"},
                                                  {"ServerName", "ac 'example.test'"},
                                                  {"Timestamp", "d2 65 53 f1 00"},
                                                  {"NowMillis", "d3 00 00 01 8b cf e5 68 7b"},
                                                  {"RemoteAddr", "a9 '192.0.2.1'"},
                                                  {"Method", "a3 'GET'"},
                                                  {"Scheme", "a5 'https'"},
                                                  {"URI", "d9 20 '/" + std::string(31, 'u') + "'"},
                                                  {"Protocol", "a8 'HTTP/1.1'"},
                                                  {"TLSProtocol", "a7 'TLSv1.3'"},
                                                  {"TLSCipher", "a0"},
                                                  {"WAFResponse", "ff"},
                                                  {"ResponseCode", "d1 00 c8"},
                                                  {"ResponseMillis", "d0 df"},
                                                  {"ResponseSize", "d1 00 80"},
                                                  {"HeadersIn", "91 92 a4 'Host' a1 'h'"},
                                                  {"HeadersOut", "90"},
                                                  {"PostBody", "a1 'b'"}});
  // 366 + the 14 texts + the one pair (15 + 4 + 1).
  const size_t inTexts = 24 + 7 + 3 + 6 + 12 + 9 + 3 + 5 + 32 + 8 + 7 + 1;

  RPCMsgInClient c;
  c.ModuleVersion = "mod 1.0";
  // A client number keeps the kind it was given. The same timestamp is written as unsigned ce here
  // but as signed d2 in the record above, and 200 as cc c8 instead of d1 00 c8.
  c.Timestamp = msgp::Number::Uint(1700000000);
  c.NowMillis = msgp::Number::Float64(1.5);
  c.ResponseCode = msgp::Number::Uint(200);
  c.ResponseMillis = msgp::Number::Int(-33);
  c.ResponseSize = msgp::Number::Float32(1.5f);
  c.HeadersOut = Pairs{{"A", "b"}, {"C", "d"}};
  // 21 entries, one fewer than the record above, since there is no RequestID here.
  const std::string cWant = Entries("de 00 15", {{"AccessKeyID", "a0"},
                                                 {"ModuleVersion", "a7 'mod 1.0'"},
                                                 {"ServerVersion", "a0"},
                                                 {"ServerFlavor", "a0"},
                                                 {"ServerName", "a0"},
                                                 {"Timestamp", "ce 65 53 f1 00"},
                                                 {"NowMillis", "cb 3f f8 00 00 00 00 00 00"},
                                                 {"RemoteAddr", "a0"},
                                                 {"Method", "a0"},
                                                 {"Scheme", "a0"},
                                                 {"URI", "a0"},
                                                 {"Protocol", "a0"},
                                                 {"TLSProtocol", "a0"},
                                                 {"TLSCipher", "a0"},
                                                 {"WAFResponse", "00"},
                                                 {"ResponseCode", "cc c8"},
                                                 {"ResponseMillis", "d0 df"},
                                                 {"ResponseSize", "ca 3f c0 00 00"},
                                                 {"HeadersIn", "90"},
                                                 {"HeadersOut", "92 92 a1 'A' a1 'b' 92 a1 'C' a1 'd'"},
                                                 {"PostBody", "a0"}});

  RPCMsgIn2 u;
  u.RequestID = "r";
  u.ResponseCode = 200;
  u.ResponseMillis = 32768;
  // -129 is the first value below the signed byte range, so it needs 16 bits and is written as d1
  // ff 7f.
  u.ResponseSize = -129;
  u.HeadersOut = Pairs{{"a", "b"}};
  const std::string uWant = Entries("85", {{"RequestID", "a1 'r'"},
                                           {"ResponseCode", "d1 00 c8"},
                                           {"ResponseMillis", "d2 00 00 80 00"},
                                           {"ResponseSize", "d1 ff 7f"},
                                           {"HeadersOut", "91 92 a1 'a' a1 'b'"}});

  RPCMsgInClient2 u2;
  // The signed 406 takes d1, while the unsigned 255 fits in cc and one byte. The number left unset
  // is written as a plain 00.
  u2.ResponseCode = msgp::Number::Int(406);
  u2.ResponseMillis = msgp::Number::Uint(255);
  u2.HeadersOut = Pairs(std::vector<Pair>{});
  const std::string u2Want = Entries("85", {{"RequestID", "a0"},
                                            {"ResponseCode", "d1 01 96"},
                                            {"ResponseMillis", "cc ff"},
                                            {"ResponseSize", "00"},
                                            {"HeadersOut", "90"}});

  // Comparing spaced hex instead of raw strings makes a failure readable byte by byte.
  EXPECT_EQ(testutil::SpacedHex(Marshal(in)), testutil::SpacedHex(inWant));
  // The 14 texts include two empty ones, which add nothing beyond their five header bytes in the
  // fixed part. The last 20 is the pair: 15 fixed bytes, 4 for "Host" and 1 for "h".
  EXPECT_EQ(in.Msgsize(), 366 + inTexts + 20);
  EXPECT_EQ(testutil::SpacedHex(Marshal(c)), testutil::SpacedHex(cWant));
  // The fixed 305 leaves out the client numbers, since their size depends on their kind: 9 for
  // integers and 64-bit floats, 5 for a 32-bit float and 1 for a zero. The unsigned 200 counts as
  // 9 although it is written in two bytes. The two pairs add 17 each.
  EXPECT_EQ(c.Msgsize(), 305 + 7 + (9 + 9 + 1 + 9 + 9 + 5) + 2 * 17);
  EXPECT_EQ(testutil::SpacedHex(Marshal(u)), testutil::SpacedHex(uWant));
  EXPECT_EQ(u.Msgsize(), 96u + 1 + 17);
  EXPECT_EQ(testutil::SpacedHex(Marshal(u2)), testutil::SpacedHex(u2Want));
  // Two integers at 9 and one zero at 1 are added to 73. The present but empty list needs nothing
  // beyond its header in the fixed part.
  EXPECT_EQ(u2.Msgsize(), 73u + 9 + 9 + 1);

  // Read back, each reader gives a record that writes the same bytes.
  RPCMsgIn inBack;
  RPCMsgInClient cBack;
  RPCMsgIn2 uBack;
  RPCMsgInClient2 u2Back;
  ASSERT_TRUE(inBack.UnmarshalMsg(inWant));
  ASSERT_TRUE(cBack.UnmarshalMsg(cWant));
  ASSERT_TRUE(uBack.UnmarshalMsg(uWant));
  ASSERT_TRUE(u2Back.UnmarshalMsg(u2Want));
  EXPECT_EQ(Marshal(inBack), inWant);
  // Equal bytes here also show that the reader keeps the numeric form: if cc c8 were read as a
  // signed number, it would be written back as d1 00 c8.
  EXPECT_EQ(Marshal(cBack), cWant);
  EXPECT_EQ(Marshal(uBack), uWant);
  EXPECT_EQ(Marshal(u2Back), u2Want);
}

TEST(RPCRecords, RoundTripAllFive) {
  RPCMsgIn in = SampleRequest();
  RoundTrip(in, 366);
  // A default record has no texts or pairs, so its estimate is exactly the fixed part. A field
  // added to the record would move this figure.
  EXPECT_EQ(RPCMsgIn{}.Msgsize(), 366u);
  // Thirteen bytes cover the three-byte map header and the first key with its length byte.
  EXPECT_EQ(testutil::SpacedHex(Marshal(RPCMsgIn{}).substr(0, 13)),
            testutil::SpacedHex(testutil::Bytes("de 00 16 a9 'RequestID'")));

  RPCMsgInClient c;
  c.AccessKeyID = in.AccessKeyID;
  c.URI = in.URI;
  c.HeadersIn = in.HeadersIn;
  c.Timestamp = msgp::Number::Int(in.Timestamp);
  c.NowMillis = msgp::Number::Uint(1700000000123);
  // A fraction in a field that Native turns into an integer must still survive the round trip,
  // because decoding keeps the float and conversion is left to Native.
  c.WAFResponse = msgp::Number::Float32(1.5f);
  c.ResponseCode = msgp::Number::Float64(404);
  RoundTrip(c, 305);
  EXPECT_EQ(RPCMsgInClient{}.Msgsize(), 305u + 6);  // six zero numbers at 1 each
  EXPECT_EQ(testutil::SpacedHex(Marshal(RPCMsgInClient{}).substr(0, 15)),
            testutil::SpacedHex(testutil::Bytes("de 00 15 ab 'AccessKeyID'")));

  RPCMsgIn2 u;
  u.RequestID = in.RequestID;
  u.ResponseCode = 500;
  u.ResponseMillis = -3;
  u.ResponseSize = 1 << 20;
  u.HeadersOut = Pairs{{"A", "b"}};
  RoundTrip(u, 96);
  EXPECT_EQ(RPCMsgIn2{}.Msgsize(), 96u);
  EXPECT_EQ(testutil::SpacedHex(Marshal(u).substr(0, 11)), testutil::SpacedHex(testutil::Bytes("85 a9 'RequestID'")));

  RPCMsgInClient2 u2;
  u2.RequestID = "r";
  u2.ResponseCode = msgp::Number::Uint(200);
  u2.HeadersOut = u.HeadersOut;
  RoundTrip(u2, 73);
  // Three numbers left at zero count one byte each on top of the fixed 73.
  EXPECT_EQ(RPCMsgInClient2{}.Msgsize(), 73u + 3);

  RPCMsgOut o;
  o.Reset();
  o.RequestHeaders = Pairs{{"X-A", "1"}, {"X-B", std::string(40, 'v')}};
  RoundTrip(o, 53);

  // A decoded record reused for the next call keeps nothing of the old lists' extra pairs.
  RPCMsgIn reuse = SampleRequest();
  // The sample holds two request headers and the input has one pair. The new list must replace the
  // old one; filling it in place without shortening it would leave the User-Agent pair behind.
  ASSERT_TRUE(reuse.UnmarshalMsg(testutil::Bytes("81 a9 'HeadersIn' 91 92 a1 'a' a1 'b'")));
  EXPECT_EQ(reuse.HeadersIn, (Pairs{{"a", "b"}}));
}

// Mutated records through both readers: an error value or a record, never a fault.
TEST(RPCMsgStress, MutatedInputNeverFaults) {
  std::string base = Marshal(SampleRequest());
  base.resize(2000);  // cut inside PostBody: ends in an error after the headers
  std::string full;
  {
    RPCMsgIn small = SampleRequest();
    small.PostBody = "body";
    // The two sample headers stay and ten more are added, while the body is cut to four bytes.
    // Most of this record is therefore structure and short texts, so a random byte often hits a
    // header or key instead of body filler.
    small.HeadersIn.Mutable().resize(12, Pair{"Header-Name", "value"});
    full = Marshal(small);
  }
  // The seed is fixed, so an input that causes a fault comes up again at the same iteration.
  std::mt19937 rng(7);
  for (int iter = 0; iter < 5000; ++iter) {
    // Odd rounds use the cut record, even rounds the complete one, so both a sure error and a
    // possibly valid record are tried.
    std::string b = iter % 2 ? base : full;
    int flips = 1 + static_cast<int>(rng() % 4);
    // One to four positions are overwritten. A position may be drawn twice or get its old byte
    // back, so some inputs stay valid.
    for (int k = 0; k < flips; ++k) b[rng() % b.size()] = static_cast<char>(rng());
    // About a third of the inputs are also shortened, to any length from zero up to one less than
    // before.
    if (rng() % 3 == 0) b.resize(rng() % b.size());
    // The results are dropped on purpose: a changed record may still decode, so neither success
    // nor failure can be expected, and the test is that the calls return.
    RPCMsgInClient c;
    (void)c.UnmarshalMsg(b);
    RPCMsgIn n;
    (void)n.UnmarshalMsg(b);
    msgp::StringSource src(b, 1 + rng() % 9);
    msgp::Reader rd(src, 64);
    // The smaller record knows just five of the keys, so the stream reader has to skip the other
    // values, which sends damaged data through the skipping code as well.
    RPCMsgInClient2 c2;
    (void)c2.DecodeMsg(rd);
  }
}

}  // namespace
}  // namespace vorsel::agent
