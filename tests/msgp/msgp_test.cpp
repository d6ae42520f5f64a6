// Tests of the MessagePack layer: exact written forms, typed reads, errors of
// the buffer and stream readers, skipping, any-values and the record template.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "msgp/any.h"
#include "msgp/append.h"
#include "msgp/reader.h"
#include "msgp/record.h"
#include "msgp/writer.h"
#include "testutil/hex.h"

namespace vorsel::msgp {
namespace {

// "d1 00 c8" -> bytes.
std::string H(std::string_view hex) {
  std::string out;
  int hi = -1;
  for (char c : hex) {
    int v;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    } else {
      // Characters other than digits and a to f are skipped, so spaces are free to use but capital
      // letters would vanish without an error.
      continue;
    }
    // hi holds the first digit of a pair, or -1 between pairs. For "d1" it becomes 13, then 13 *
    // 16 + 1 gives 0xd1.
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<char>(hi * 16 + v));
      hi = -1;
    }
  }
  // A lone last digit is dropped, so a table entry with an odd number of digits comes out one
  // digit short.
  return out;
}

// A signed value keeps a signed form even when it is positive. 128 does not fit int8, whose top is
// 127, so it takes int16 as "d1 00 80" and not the shorter unsigned "cc 80". On the negative side
// one byte reaches down to -32, and -33 needs "d0 df".
TEST(MsgpAppend, SignedSmallestForms) {
  struct Case {
    int64_t v;
    const char* hex;
  };
  const Case cases[] = {
      {0, "00"},
      {127, "7f"},
      {128, "d1 00 80"},
      {200, "d1 00 c8"},
      {255, "d1 00 ff"},
      {256, "d1 01 00"},
      {32767, "d1 7f ff"},
      {32768, "d2 00 00 80 00"},
      {2147483647, "d2 7f ff ff ff"},
      {2147483648LL, "d3 00 00 00 00 80 00 00 00"},
      {-1, "ff"},
      {-32, "e0"},
      {-33, "d0 df"},
      {-128, "d0 80"},
      {-129, "d1 ff 7f"},
      {-32768, "d1 80 00"},
      {-32769, "d2 ff ff 7f ff"},
      {-2147483648LL, "d2 80 00 00 00"},
      {-2147483649LL, "d3 ff ff ff ff 7f ff ff ff"},
      {std::numeric_limits<int64_t>::min(), "d3 80 00 00 00 00 00 00 00"},
  };
  for (const auto& c : cases) {
    std::string b;
    AppendInt(b, c.v);
    EXPECT_EQ(testutil::SpacedHex(b), c.hex) << c.v;
    Reader r(b);
    auto back = r.ReadInt64();
    ASSERT_TRUE(back) << c.v;
    EXPECT_EQ(*back, c.v);
    // Nothing may be left over: a form written too long would otherwise still read back the right
    // number.
    EXPECT_TRUE(r.Remaining().empty());
  }
}

// Unsigned values step up at 255, 65535 and 4294967295, one width later than the signed forms
// above, which move on at 127, 32767 and 2147483647.
TEST(MsgpAppend, UnsignedAndRpc0Forms) {
  struct Case {
    uint64_t v;
    const char* hex;
  };
  const Case cases[] = {
      {0, "00"},
      {127, "7f"},
      {128, "cc 80"},
      {255, "cc ff"},
      {256, "cd 01 00"},
      {65535, "cd ff ff"},
      {65536, "ce 00 01 00 00"},
      {4294967295ULL, "ce ff ff ff ff"},
      {4294967296ULL, "cf 00 00 00 01 00 00 00 00"},
  };
  for (const auto& c : cases) {
    std::string b;
    AppendUint(b, c.v);
    EXPECT_EQ(testutil::SpacedHex(b), c.hex) << c.v;
    Reader r(b);
    auto back = r.ReadUint64();
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, c.v);
  }
  // The RPC version 0 dialect: non-negative unsigned, negative signed.
  struct RCase {
    int64_t v;
    const char* hex;
  };
  // This dialect picks the family by sign: 200 is "cc c8" here but "d1 00 c8" from AppendInt,
  // while -33 is "d0 df" in both. 406 is 0x0196, hence "cd 01 96".
  const RCase rcases[] = {{200, "cc c8"}, {406, "cd 01 96"}, {5, "05"}, {-1, "ff"}, {-33, "d0 df"}};
  for (const auto& c : rcases) {
    std::string b;
    AppendIntRpc0(b, c.v);
    EXPECT_EQ(testutil::SpacedHex(b), c.hex) << c.v;
  }
}

// The two writers differ for lengths 32 to 255: records use the one-byte length "d9", while the
// RPC version 0 form goes straight to "da" with two bytes. A 32-byte string starts "d9 20" in one
// and "da 00 20" in the other.
TEST(MsgpAppend, StringHeaders) {
  struct Case {
    size_t len;
    const char* records;
    const char* rpc0;
  };
  const Case cases[] = {
      {0, "a0", "a0"},
      {31, "bf", "bf"},
      {32, "d9 20", "da 00 20"},
      {255, "d9 ff", "da 00 ff"},
      {256, "da 01 00", "da 01 00"},
      {65535, "da ff ff", "da ff ff"},
      {65536, "db 00 01 00 00", "db 00 01 00 00"},
  };
  for (const auto& c : cases) {
    std::string s(c.len, 'x');
    std::string b, b0;
    AppendString(b, s);
    AppendStringRpc0(b0, s);
    // The text is c.len bytes in both encodings, so what remains in front of it is the header.
    size_t hdr = b.size() - c.len;
    EXPECT_EQ(testutil::SpacedHex(b.substr(0, hdr)), c.records) << c.len;
    EXPECT_EQ(testutil::SpacedHex(b0.substr(0, b0.size() - c.len)), c.rpc0) << c.len;
    // The reader is not told which dialect wrote the bytes and must accept both.
    for (const std::string* enc : {&b, &b0}) {
      Reader r(*enc);
      std::string back;
      ASSERT_TRUE(r.ReadString(back));
      EXPECT_EQ(back, s);
    }
  }
}

TEST(MsgpAppend, HeadersFloatsTimeExt) {
  struct Case {
    std::string bytes;
    const char* hex;
  };
  // Runs one append call on a fresh string, so the table can hold finished bytes beside the
  // expected hex.
  auto build = [](auto f) {
    std::string b;
    f(b);
    return b;
  };
  // The rows sit on the edges where a form changes, such as 15 and 16 for map and array headers. A
  // time is "c7 0c 05": 12 bytes of type 5, being eight of seconds and four of nanoseconds,
  // highest byte first. An extension of 4 bytes has a fixed form, "d6", while one of 3 bytes
  // carries its length after "c7". Type -1 is written as "ff".
  const Case cases[] = {
      {build([](std::string& b) { AppendMapHeader(b, 0); }), "80"},
      {build([](std::string& b) { AppendMapHeader(b, 15); }), "8f"},
      {build([](std::string& b) { AppendMapHeader(b, 16); }), "de 00 10"},
      {build([](std::string& b) { AppendMapHeader(b, 65536); }), "df 00 01 00 00"},
      {build([](std::string& b) { AppendArrayHeader(b, 15); }), "9f"},
      {build([](std::string& b) { AppendArrayHeader(b, 16); }), "dc 00 10"},
      {build([](std::string& b) { AppendArrayHeader(b, 65536); }), "dd 00 01 00 00"},
      {build([](std::string& b) { AppendFloat64(b, 1.5); }), "cb 3f f8 00 00 00 00 00 00"},
      {build([](std::string& b) { AppendFloat64(b, 2.0); }), "cb 40 00 00 00 00 00 00 00"},
      {build([](std::string& b) { AppendFloat32(b, 1.5f); }), "ca 3f c0 00 00"},
      {build([](std::string& b) { AppendBytes(b, "ab"); }), "c4 02 61 62"},
      {build([](std::string& b) { AppendTime(b, Time()); }), "c7 0c 05 ff ff ff f1 88 6e 09 00 00 00 00 00"},
      {build([](std::string& b) { AppendTime(b, Time::Unix(1, 5)); }), "c7 0c 05 00 00 00 00 00 00 00 01 00 00 00 05"},
      {build([](std::string& b) { AppendExt(b, 7, "abcd"); }), "d6 07 61 62 63 64"},
      {build([](std::string& b) { AppendExt(b, -1, "abc"); }), "c7 03 ff 61 62 63"},
      {build([](std::string& b) { AppendNumber(b, Number()); }), "00"},
      {build([](std::string& b) { AppendNumber(b, Number::Uint(200)); }), "cc c8"},
      {build([](std::string& b) { AppendNumber(b, Number::Int(200)); }), "d1 00 c8"},
      {build([](std::string& b) { AppendNil(b), AppendBool(b, true), AppendBool(b, false); }), "c0 c3 c2"},
  };
  for (const auto& c : cases) EXPECT_EQ(testutil::SpacedHex(c.bytes), c.hex);
}

TEST(MsgpAppend, RequireSizesLikeMarshal) {
  std::string empty;
  Require(empty, 100);
  EXPECT_GE(empty.capacity(), 100u);
  std::string b(40, 'x');
  b.shrink_to_fit();
  // Read after shrink_to_fit, which is a request the library may ignore, so the capacity is
  // measured and not assumed to be 40.
  size_t cap = b.capacity();
  Require(b, 1000);
  // Growth covers both the doubled capacity and the bytes asked for. With a capacity of 40 the
  // bounds are 80 and 1040, so the second decides.
  EXPECT_GE(b.capacity(), std::max(2 * cap, b.size() + 1000));
  EXPECT_EQ(b, std::string(40, 'x'));
}

TEST(MsgpReader, TypedReadsAcceptAndRefuse) {
  // A table of (bytes, reader, expected kind or value).
  struct Case {
    const char* hex;
    int which;  // 0 int64, 1 int32, 2 uint64, 3 float64, 4 string, 5 map header, 6 number
    bool ok;
    ErrorKind kind;
    const char* message;  // substring of the error text
  };
  // The form on the wire decides, not the value: "cc 05" is refused as an int although 5 would
  // fit. A number of the right family that is too large, such as 2^32 for int32, is an overflow
  // instead of a type error. Nil is never taken as zero or as an empty string or map.
  const Case cases[] = {
      {"d0 80", 0, true, {}, ""},
      {"cc 05", 0, false, ErrorKind::kType, "\"uint\" where \"int\" was expected"},
      {"cb 00 00 00 00 00 00 00 00", 0, false, ErrorKind::kType, "\"float64\" where \"int\" was expected"},
      {"c0", 0, false, ErrorKind::kType, "\"nil\" where \"int\" was expected"},
      {"d3 00 00 00 01 00 00 00 00", 1, false, ErrorKind::kOverflow, "4294967296 overflows int32"},
      {"d2 80 00 00 00", 1, true, {}, ""},
      {"ff", 2, false, ErrorKind::kType, "\"int\" where \"uint\" was expected"},
      {"d1 00 c8", 2, false, ErrorKind::kType, "\"int\" where \"uint\" was expected"},
      {"ca 3f c0 00 00", 3, true, {}, ""},
      {"05", 3, false, ErrorKind::kType, "\"int\" where \"float64\" was expected"},
      {"c4 01 61", 4, false, ErrorKind::kType, "\"bin\" where \"str\" was expected"},
      {"c0", 4, false, ErrorKind::kType, "\"nil\" where \"str\" was expected"},
      {"c0", 5, false, ErrorKind::kType, "\"nil\" where \"map\" was expected"},
      {"c1", 5, false, ErrorKind::kInvalidPrefix, "lead byte 0xc1"},
      {"a1 61", 6, false, ErrorKind::kType, "\"str\" where \"int\" was expected"},
      {"cf ff ff ff ff ff ff ff ff", 6, true, {}, ""},
      {"d9", 4, false, ErrorKind::kShortInput, "input ends inside a value"},
      {"d9 05 61", 4, false, ErrorKind::kShortInput, "input ends inside a value"},
  };
  for (const auto& c : cases) {
    std::string b = H(c.hex);
    Reader r(b);
    Status st;
    std::string s;
    // The reads return different types, so each error is moved into one status and the checks
    // below serve them all. A row marked ok leaves st at its default, which is success.
    switch (c.which) {
      case 0:
        if (auto v = r.ReadInt64(); !v) st = std::unexpected(v.error());
        break;
      case 1:
        if (auto v = r.ReadInt32(); !v) st = std::unexpected(v.error());
        break;
      case 2:
        if (auto v = r.ReadUint64(); !v) st = std::unexpected(v.error());
        break;
      case 3:
        if (auto v = r.ReadFloat64(); !v) st = std::unexpected(v.error());
        break;
      case 4:
        st = r.ReadString(s);
        break;
      case 5:
        if (auto v = r.ReadMapHeader(); !v) st = std::unexpected(v.error());
        break;
      case 6:
        if (auto v = r.ReadNumber(); !v) st = std::unexpected(v.error());
        break;
    }
    EXPECT_EQ(st.has_value(), c.ok) << c.hex;
    if (!st) {
      EXPECT_EQ(st.error().Kind(), c.kind) << c.hex;
      EXPECT_NE(st.error().What().find(c.message), std::string::npos) << c.hex << ": " << st.error().What();
    }
  }
}

TEST(MsgpReader, IntegersOfEveryWidthIntoInt64) {
  struct Case {
    const char* hex;
    int64_t v;
  };
  // ReadInt64 takes each signed width, from the one-byte forms "05" and "e0" to the eight-byte
  // "d3", and extends the sign: "d2 ff ff ff fe" is -2.
  const Case cases[] = {{"05", 5},
                        {"e0", -32},
                        {"d0 ff", -1},
                        {"d1 00 c8", 200},
                        {"d2 ff ff ff fe", -2},
                        {"d3 7f ff ff ff ff ff ff ff", std::numeric_limits<int64_t>::max()}};
  for (const auto& c : cases) {
    std::string b = H(c.hex);
    Reader r(b);
    auto v = r.ReadInt64();
    ASSERT_TRUE(v) << c.hex;
    EXPECT_EQ(*v, c.v);
  }
}

TEST(MsgpReader, NumberKinds) {
  struct Case {
    const char* hex;
    Number::Kind kind;
    int64_t asInt64;
    int32_t asInt32;
    const char* written;
  };
  // Integers wrap when narrowed: 4294967496 is 2^32 + 200 and becomes 200 as int32. Floats drop
  // the fraction, so -200.4 becomes -200, and they stop at the limits, so 10000000000 becomes
  // INT32_MAX. NaN becomes 0. Reading remembers the kind but not the width, so "cd 00 c8" is
  // written back as "cc c8".
  const Case cases[] = {
      {"00", Number::Kind::kZero, 0, 0, "00"},
      {"cc 00", Number::Kind::kUint, 0, 0, "00"},
      {"cc c8", Number::Kind::kUint, 200, 200, "cc c8"},
      {"cd 00 c8", Number::Kind::kUint, 200, 200, "cc c8"},
      {"d1 00 c8", Number::Kind::kInt, 200, 200, "d1 00 c8"},
      {"cf ff ff ff ff ff ff ff ff", Number::Kind::kUint, -1, -1, "cf ff ff ff ff ff ff ff ff"},
      {"cf 00 00 00 01 00 00 00 c8", Number::Kind::kUint, 4294967496LL, 200, "cf 00 00 00 01 00 00 00 c8"},
      {"ce ff ff ff ff", Number::Kind::kUint, 4294967295LL, -1, "ce ff ff ff ff"},
      {"cb 40 69 00 00 00 00 00 00", Number::Kind::kFloat64, 200, 200, "cb 40 69 00 00 00 00 00 00"},    // 200.0
      {"cb c0 69 0c cc cc cc cc cd", Number::Kind::kFloat64, -200, -200, "cb c0 69 0c cc cc cc cc cd"},  // -200.4
      {"cb 7f f8 00 00 00 00 00 00", Number::Kind::kFloat64, 0, 0, "cb 7f f8 00 00 00 00 00 00"},        // NaN
      {"cb 7f f0 00 00 00 00 00 00", Number::Kind::kFloat64, INT64_MAX, INT32_MAX,
       "cb 7f f0 00 00 00 00 00 00"},  // +Inf
      {"cb 42 02 a0 5f 20 00 00 00", Number::Kind::kFloat64, 10000000000LL, INT32_MAX, "cb 42 02 a0 5f 20 00 00 00"},
      {"cb c3 e0 00 00 00 00 00 00", Number::Kind::kFloat64, INT64_MIN, INT32_MIN,
       "cb c3 e0 00 00 00 00 00 00"},  // -2^63
      {"cb 43 e0 00 00 00 00 00 00", Number::Kind::kFloat64, INT64_MAX, INT32_MAX,
       "cb 43 e0 00 00 00 00 00 00"},  // 2^63
      {"ca 43 48 00 00", Number::Kind::kFloat32, 200, 200, "ca 43 48 00 00"},
  };
  for (const auto& c : cases) {
    std::string b = H(c.hex);
    Reader r(b);
    auto n = r.ReadNumber();
    ASSERT_TRUE(n) << c.hex;
    EXPECT_EQ(n->GetKind(), c.kind) << c.hex;
    EXPECT_EQ(n->ToInt64(), c.asInt64) << c.hex;
    EXPECT_EQ(n->ToInt32(), c.asInt32) << c.hex;
    // Written back in the form of its kind (a zero of the signed kind as 00).
    std::string back;
    AppendNumber(back, *n);
    EXPECT_EQ(testutil::SpacedHex(back), c.written);
    // NumberSize is an upper bound used for reserving room, so it may exceed the bytes written but
    // must not fall below them.
    EXPECT_GE(NumberSize(*n), back.size());
  }
}

TEST(MsgpReader, TimeRules) {
  struct Case {
    const char* hex;
    NanosRule rule;
    bool ok;
    ErrorKind kind;
    int64_t sec;
    int32_t nsec;
  };
  // Nanoseconds outside one second carry into the seconds. 0x3b9aca00 is 1000000000, so 10 s
  // becomes 11 s and 0 ns. The bytes "ff ff ff ff" are 4294967295 when unsigned, giving 14 s and
  // 294967295 ns, but -1 when signed, giving 9 s and 999999999 ns. Twelve bytes of another type
  // give kExtensionType; a wrong length gives kType whatever the type is.
  const Case cases[] = {
      {"c7 0c 05 00 00 00 00 00 00 00 0a 3b 9a ca 00", NanosRule::kUnsigned, true, {}, 11, 0},
      {"c7 0c 05 00 00 00 00 00 00 00 0a 3b 9a ca 01", NanosRule::kSigned, true, {}, 11, 1},
      {"c7 0c 05 00 00 00 00 00 00 00 0a ff ff ff ff", NanosRule::kUnsigned, true, {}, 14, 294967295},
      {"c7 0c 05 00 00 00 00 00 00 00 0a ff ff ff ff", NanosRule::kSigned, true, {}, 9, 999999999},
      {"c7 0c 05 ff ff ff f1 88 6e 09 00 00 00 00 00", NanosRule::kSigned, true, {}, Time::kZeroUnixSeconds, 0},
      {"c7 0c ff 00 00 00 00 00 00 00 0a 00 00 00 00", NanosRule::kUnsigned, false, ErrorKind::kExtensionType, 0, 0},
      {"d6 ff 00 00 00 01", NanosRule::kUnsigned, false, ErrorKind::kType, 0, 0},
      {"d7 ff 00 00 00 00 00 00 00 01", NanosRule::kUnsigned, false, ErrorKind::kType, 0, 0},
      {"c7 08 05 00 00 00 00 00 00 00 01", NanosRule::kUnsigned, false, ErrorKind::kType, 0, 0},
      {"05", NanosRule::kUnsigned, false, ErrorKind::kType, 0, 0},
      {"c7 0c 05 00 00", NanosRule::kUnsigned, false, ErrorKind::kShortInput, 0, 0},
  };
  for (const auto& c : cases) {
    std::string b = H(c.hex);
    Reader r(b);
    auto t = r.ReadTime(c.rule);
    ASSERT_EQ(t.has_value(), c.ok) << c.hex;
    if (t) {
      EXPECT_EQ(t->Sec, c.sec) << c.hex;
      EXPECT_EQ(t->Nsec, c.nsec) << c.hex;
    } else {
      EXPECT_EQ(t.error().Kind(), c.kind) << c.hex << " " << t.error().What();
    }
  }
  std::string b = H("c7 0c ff 00 00 00 00 00 00 00 0a 00 00 00 00");
  Reader r(b);
  // The type byte is signed, so "ff" has to appear as -1 in the message.
  EXPECT_EQ(r.ReadTime(NanosRule::kUnsigned).error().What(), "msgp: extension type -1 where type 5 was wanted");
}

// A nested value with every kind of item, for truncation tests.
std::string Sample() {
  // Header counts are promises the later appends must keep: 3 pairs here, whose keys are "list",
  // forty k's and "m", then 4 items in the array and 1 pair in the inner map. The 40-byte key is
  // longer than the 32 given to the stream readers below, so it cannot be handled in a single
  // piece of that size.
  std::string b;
  AppendMapHeader(b, 3);
  AppendString(b, "list");
  AppendArrayHeader(b, 4);
  AppendInt(b, -300);
  AppendUint(b, 70000);
  AppendFloat32(b, 1.0f);
  AppendBytes(b, "xyz");
  AppendString(b, std::string(40, 'k'));
  AppendTime(b, Time::Unix(5, 6));
  AppendString(b, "m");
  AppendMapHeader(b, 1);
  AppendString(b, "e");
  AppendExt(b, 9, "12345678");
  return b;
}

TEST(MsgpReader, TruncatedInputBufferAndStream) {
  const std::string full = Sample();
  // Each proper prefix is tried, the empty one included, so the input ends once at every possible
  // byte: inside headers, lengths, keys and payloads.
  for (size_t n = 0; n < full.size(); ++n) {
    std::string_view cut(full.data(), n);
    {
      Reader r(cut);
      auto st = r.Skip();
      ASSERT_FALSE(st) << n;
      EXPECT_EQ(st.error().Kind(), ErrorKind::kShortInput) << n;
      // A second reader is needed because the skip has already moved the first one forward.
      Reader r2(cut);
      Any a;
      auto st2 = ReadAny(r2, a);
      ASSERT_FALSE(st2) << n;
      EXPECT_EQ(st2.error().Kind(), ErrorKind::kShortInput) << n;
    }
    // The source hands out at most this many bytes at a time; SIZE_MAX gives all it has at once.
    for (size_t chunk : {size_t{1}, size_t{7}, SIZE_MAX}) {
      StringSource src(cut, chunk);
      Reader r(src, 32);
      auto st = r.Skip();
      ASSERT_FALSE(st) << n;
      // A stream that ends before the first byte is a clean end, which lets a caller stop reading
      // between values. An end after at least one byte means a value was cut off. The buffer
      // reader makes no such difference and reports kShortInput for both.
      EXPECT_EQ(st.error().Kind(), n == 0 ? ErrorKind::kEOF : ErrorKind::kUnexpectedEOF) << n;
      EXPECT_EQ(st.error().What(), n == 0 ? "EOF" : "unexpected EOF");
    }
  }
  // The whole value reads the same from a buffer and from a stream cut into pieces.
  Reader rb(full);
  Any a;
  ASSERT_TRUE(ReadAny(rb, a));
  for (size_t chunk : {size_t{1}, size_t{3}, SIZE_MAX}) {
    StringSource src(full, chunk);
    Reader rs(src, 32);
    Any b;
    ASSERT_TRUE(ReadAny(rs, b));
    EXPECT_EQ(a, b);
    // With the value fully read, the stream must stand exactly at its end. A reader that took too
    // few bytes would find a type here instead of the clean end.
    auto next = rs.NextType();
    ASSERT_FALSE(next);
    EXPECT_EQ(next.error().Kind(), ErrorKind::kEOF);
  }
}

TEST(MsgpReader, HugeDeclarationsNeverPreallocate) {
  // Each declares far more than it holds; each must fail with an error value.
  const char* cases[] = {
      "dd ff ff ff ff 01 02",     // array32 of 2^32-1
      "df ff ff ff ff a1 61 01",  // map32
      "db ff ff ff ff 61 62",     // str32
      "c6 ff ff ff ff 00",        // bin32
      "c9 ff ff ff ff 05 00",     // ext32
      "dc ff ff 90 90 90",        // array16 of arrays
  };
  for (const char* hex : cases) {
    std::string b = H(hex);
    Reader r(b);
    Any a;
    auto st = ReadAny(r, a);
    ASSERT_FALSE(st) << hex;
    // The declared counts cannot be refused as such, since they are valid forms; the error has to
    // come from running out of input.
    EXPECT_EQ(st.error().Kind(), ErrorKind::kShortInput) << hex;
    Reader r2(b);
    EXPECT_EQ(r2.Skip().error().Kind(), ErrorKind::kShortInput) << hex;
    StringSource src(b);
    Reader rs(src);
    Any c;
    EXPECT_EQ(ReadAny(rs, c).error().Kind(), ErrorKind::kUnexpectedEOF) << hex;
  }
  std::string b = H("db ff ff ff ff 61 62");
  Reader r(b);
  std::string s;
  EXPECT_EQ(r.ReadString(s).error().Kind(), ErrorKind::kShortInput);
  // The header claims 2^32 - 1 bytes and two follow, so storage must grow with the bytes present
  // and not with the claim.
  EXPECT_LT(s.capacity(), 1024u);
}

TEST(MsgpReader, DeepNesting) {
  const size_t depth = 200000;
  // 0x91 is an array of one element, so this is 200000 arrays inside one another with the number 1
  // in the middle.
  std::string b(depth, static_cast<char>(0x91));
  b.push_back(0x01);
  Reader r(b);
  ASSERT_TRUE(r.Skip());  // iterative: any depth
  EXPECT_TRUE(r.Remaining().empty());
  Reader r2(b);
  Any a;
  auto st = ReadAny(r2, a);
  ASSERT_FALSE(st);
  // ReadAny builds nested values and stops at a depth limit with an error, where unlimited
  // recursion would exhaust the stack.
  EXPECT_EQ(st.error().Kind(), ErrorKind::kTooDeep);
  // Maps nest the same way.
  std::string m;
  // "81 a1 6b" is a map of one pair with the key "k", whose value is the next map. A thousand
  // levels already pass the limit of ReadAny, while Skip below still takes them.
  for (int i = 0; i < 1000; ++i) m += H("81 a1 6b");
  m.push_back(0x00);
  Reader r3(m);
  EXPECT_EQ(ReadAny(r3, a).error().Kind(), ErrorKind::kTooDeep);
  Reader r4(m);
  EXPECT_TRUE(r4.Skip());
}

TEST(MsgpReader, StreamSourceFailure) {
  // A source that fails on its first read. Its failure must come through with its own text under
  // kStream, so that callers can tell it from the end of the input.
  struct Failing : Source {
    core::Result<size_t> Read(char*, size_t) override { return core::Err("connection reset"); }
  } src;
  Reader r(src);
  auto st = r.ReadMapHeader();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Kind(), ErrorKind::kStream);
  EXPECT_EQ(st.error().What(), "connection reset");
}

TEST(MsgpAny, ReadAndWriteEveryKind) {
  // The keys are added out of order, but the expected bytes list them sorted: a, b, e, f32, f64,
  // i, m, nil, s, t, tm, u. The result is therefore the same whatever the order of insertion. "8c"
  // is the header for these 12 pairs.
  AnyMap m;
  m["nil"] = Any();
  m["t"] = Any(true);
  m["i"] = Any(-5);
  m["u"] = Any(uint64_t{300});
  m["f32"] = Any(1.5f);
  m["f64"] = Any(2.5);
  m["s"] = Any("text");
  m["b"] = Any(Bin{"\x01\x02"});
  m["a"] = Any(AnyArray{Any(1), Any("x")});
  m["m"] = Any(AnyMap{{"k", Any("v")}});
  m["e"] = Any(Ext{9, "abcd"});
  m["tm"] = Any(Time::Unix(1, 2));
  std::string b;
  AppendAnyMap(b, m);
  EXPECT_LE(b.size(), AnyMapSize(m));
  EXPECT_EQ(testutil::SpacedHex(b),
            "8c a1 61 92 01 a1 78 a1 62 c4 02 01 02 a1 65 d6 09 61 62 63 64 a3 66 33 32 ca 3f c0 00 00 "
            "a3 66 36 34 cb 40 04 00 00 00 00 00 00 a1 69 fb a1 6d 81 a1 6b a1 76 a3 6e 69 6c c0 "
            "a1 73 a4 74 65 78 74 a1 74 c3 a2 74 6d c7 0c 05 00 00 00 00 00 00 00 01 00 00 00 02 "
            "a1 75 cd 01 2c");
  Reader r(b);
  AnyMap back;
  ASSERT_TRUE(ReadAnyMap(r, back));
  // Equality also covers the kinds: 300 must return as unsigned and 1.5 as a 32-bit float, which
  // the written forms "cd" and "ca" preserve.
  EXPECT_EQ(back, m);

  // Unsigned forms read as uint64, signed as int64; bin keys read as text; last duplicate wins.
  std::string in = H("83 a1 78 cc 05 c4 01 79 05 a1 78 d0 fb");
  Reader r2(in);
  AnyMap got;
  ASSERT_TRUE(ReadAnyMap(r2, got));
  // Three pairs are declared but "x" comes twice, first as unsigned 5 and then as -5, so two
  // entries remain. The key "y" arrives in binary form.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got["x"], Any(int64_t{-5}));
  EXPECT_EQ(got["y"], Any(int64_t{5}));

  // A map whose key is not text is a type error.
  std::string bad = H("81 01 02");
  Reader r3(bad);
  auto st = ReadAnyMap(r3, got);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Kind(), ErrorKind::kType);
  EXPECT_NE(st.error().What().find("\"int\" where \"str\" was expected"), std::string::npos);
}

TEST(MsgpWriter, BuffersAndKeepsTheFirstFailure) {
  StringSink sink;
  // The second argument is the amount at which buffered bytes go to the sink. "abc" takes 4 bytes
  // with its header and waits; "defgh" adds 6, and all 10 are then passed on, not just the first
  // 8.
  Writer w(sink, 8);
  ASSERT_TRUE(w.WriteString("abc"));
  EXPECT_EQ(sink.out, "");
  ASSERT_TRUE(w.WriteString("defgh"));  // reaches 8 bytes: handed over
  EXPECT_EQ(testutil::SpacedHex(sink.out), "a3 61 62 63 a5 64 65 66 67 68");
  ASSERT_TRUE(w.WriteInt(200));
  // The three bytes of 200 stay under the threshold, so they reach the sink only through this
  // flush. A caller that leaves it out loses the tail of its output.
  ASSERT_TRUE(w.Flush());
  EXPECT_EQ(testutil::SpacedHex(sink.out), "a3 61 62 63 a5 64 65 66 67 68 d1 00 c8");

  // Counts its calls so the test can show that the writer stops using a sink once it has failed.
  struct Broken : Sink {
    int calls = 0;
    core::Status Write(std::string_view) override {
      ++calls;
      return core::Err("broken pipe");
    }
  } broken;
  Writer w2(broken, 4);
  // One byte stays in the buffer, so this succeeds although the sink is broken; the failure shows
  // up at a later write.
  ASSERT_TRUE(w2.WriteNil());
  auto st = w2.WriteString("abcd");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "broken pipe");
  EXPECT_EQ(st.error().Kind(), ErrorKind::kStream);
  EXPECT_FALSE(w2.WriteNil());
  EXPECT_FALSE(w2.Flush());
  // After the first failure the writer answers from the kept error. Trying the sink again could
  // put later bytes after a gap.
  EXPECT_EQ(broken.calls, 1);
}

// Two small records exercising the template: nesting, references, maps,
// lists, fixed arrays and the two reading rules.
struct Inner {
  std::string Name;
  // An absent map is written as an empty one, "80", not as nil, and an empty map read into an
  // absent one leaves it absent.
  std::optional<std::unordered_map<std::string, double>> Gauges;
  // This list drives writing, reading and sizing: its order is the order on the wire, and its
  // strings are the keys, compared by exact case.
  static constexpr auto MsgpFields() { return std::tuple{F("Name", &Inner::Name), F("Gauges", &Inner::Gauges)}; }
  VORSEL_MSGP_CODEC()
};

struct Outer {
  int32_t Code = 0;
  int64_t Big = 0;
  uint64_t U = 0;
  Time When;
  std::vector<std::array<std::string, 2>> Pairs;
  Inner ByValue;
  // A null reference is written as nil, and nil read back clears it. ByValue is written as a map
  // even when it holds nothing.
  std::shared_ptr<Inner> ByRef;
  static constexpr auto MsgpFields() {
    return std::tuple{F("Code", &Outer::Code),  F("Big", &Outer::Big),     F("U", &Outer::U),
                      F("When", &Outer::When),  F("Pairs", &Outer::Pairs), F("ByValue", &Outer::ByValue),
                      F("ByRef", &Outer::ByRef)};
  }
  VORSEL_MSGP_CODEC()
};

// The same shape read by the other rules (empty key skipped, signed nanoseconds).
struct Lenient {
  Time When;
  // Replaces the default rules for this record alone. Outer declares none, and for it an empty key
  // is an error.
  static constexpr RecordRules kMsgpRules{EmptyKey::kSkip, NanosRule::kSigned};
  static constexpr auto MsgpFields() { return std::tuple{F("When", &Lenient::When)}; }
  VORSEL_MSGP_CODEC()
};

TEST(MsgpRecord, WritesEveryFieldInOrder) {
  Outer o;
  std::string b;
  ASSERT_TRUE(o.MarshalMsg(b));
  // "87" is the header for seven fields: a record at its defaults still writes each of them, zeros
  // and empty lists included. The time is the zero time, whose seconds are negative.
  EXPECT_EQ(testutil::SpacedHex(b),
            "87 a4 43 6f 64 65 00 a3 42 69 67 00 a1 55 00 a4 57 68 65 6e c7 0c 05 ff ff ff f1 88 6e 09 00 00 00 00 00 "
            "a5 50 61 69 72 73 90 a7 42 79 56 61 6c 75 65 82 a4 4e 61 6d 65 a0 a6 47 61 75 67 65 73 80 "
            "a5 42 79 52 65 66 c0");
  // Msgsize is an upper bound, so one reservation of that size is enough for MarshalMsg.
  EXPECT_LE(b.size(), o.Msgsize());

  o.Code = 200;
  o.Big = -33;
  o.U = 200;
  o.When = Time::Unix(1, 0);
  o.Pairs = {{"a", "b"}};
  o.ByRef = std::make_shared<Inner>();
  o.ByRef->Gauges.emplace();
  (*o.ByRef->Gauges)["g"] = 1.5;
  std::string m;
  ASSERT_TRUE(o.MarshalMsg(m));
  EXPECT_LE(m.size(), o.Msgsize());
  StringSink sink;
  Writer w(sink);
  ASSERT_TRUE(o.EncodeMsg(w));
  ASSERT_TRUE(w.Flush());
  // The buffer path and the stream path must agree byte for byte.
  EXPECT_EQ(sink.out, m);

  // Round trip through both readers; the bytes after the record are returned.
  Outer back;
  std::string twice = m + "\x01";
  auto rest = back.UnmarshalMsg(twice);
  ASSERT_TRUE(rest);
  EXPECT_EQ(*rest, "\x01");
  // The record is compared by writing it again. That works because the map holds a single gauge;
  // with two, the unordered map could write them in another order and the bytes would differ.
  std::string again;
  ASSERT_TRUE(back.MarshalMsg(again));
  EXPECT_EQ(again, m);
  // One byte per read makes each header and key arrive in pieces.
  StringSource src(m, 1);
  Reader rs(src, 32);
  Outer back2;
  ASSERT_TRUE(back2.DecodeMsg(rs));
  std::string again2;
  ASSERT_TRUE(back2.MarshalMsg(again2));
  EXPECT_EQ(again2, m);
}

TEST(MsgpRecord, ReadingRules) {
  struct Case {
    const char* name;
    std::string hex;
    bool ok;
    ErrorKind kind;
  };
  // Keys that match no field are skipped with their whole value, however nested, and a binary key
  // matches like text. The empty key is reported as kShortInput although its bytes are complete.
  // The long key declares 0x0100, that is 256 bytes, and 512 hex digits supply them. The truncated
  // row promises two pairs and holds one.
  const Case cases[] = {
      {"unknown key with nested value skipped", "82 a3 78 78 78 81 a1 61 92 01 02 a4 43 6f 64 65 05", true, {}},
      {"empty key", "81 a0 05", false, ErrorKind::kShortInput},
      {"nil record", "c0", false, ErrorKind::kType},
      {"uint into signed", "81 a4 43 6f 64 65 cc 05", false, ErrorKind::kType},
      {"int32 overflow", "81 a4 43 6f 64 65 d3 00 00 00 01 00 00 00 00", false, ErrorKind::kOverflow},
      {"pair of three", "81 a5 50 61 69 72 73 91 93 a1 61 a1 62 a1 63", false, ErrorKind::kArraySize},
      {"nil list", "81 a5 50 61 69 72 73 c0", false, ErrorKind::kType},
      {"float32 gauge accepted",
       "81 a7 42 79 56 61 6c 75 65 81 a6 47 61 75 67 65 73 81 a1 67 ca 3f c0 00 00",
       true,
       {}},
      {"int gauge refused", "81 a7 42 79 56 61 6c 75 65 81 a6 47 61 75 67 65 73 81 a1 67 01", false, ErrorKind::kType},
      {"case-sensitive key skipped", "81 a4 63 6f 64 65 05", true, {}},
      {"bin key", "81 c4 04 43 6f 64 65 05", true, {}},
      {"long unknown key", "81 da 01 00" + std::string(512, '6') + " 05", true, {}},
      {"truncated", "82 a4 43 6f 64 65 05", false, ErrorKind::kShortInput},
  };
  for (const auto& c : cases) {
    Outer o;
    o.Big = 7;  // absent keys keep values
    auto rest = o.UnmarshalMsg(H(c.hex));
    EXPECT_EQ(rest.has_value(), c.ok) << c.name << (rest ? "" : rest.error().What());
    if (!rest) {
      EXPECT_EQ(rest.error().Kind(), c.kind) << c.name;
    } else {
      // Reading changes just the fields named in the input, so a reused record keeps older values
      // for the rest. Use a fresh record where that is not wanted.
      EXPECT_EQ(o.Big, 7) << c.name;
    }
  }
  Outer o;
  ASSERT_TRUE(o.UnmarshalMsg(H("81 a4 43 6f 64 65 05")));
  EXPECT_EQ(o.Code, 5);
  ASSERT_TRUE(o.UnmarshalMsg(H("81 c4 04 43 6f 64 65 06")));
  EXPECT_EQ(o.Code, 6);

  // The lenient rules: the empty key is skipped, nanoseconds read as signed.
  Lenient l;
  ASSERT_TRUE(l.UnmarshalMsg(H("82 a0 81 a1 61 01 a4 57 68 65 6e c7 0c 05 00 00 00 00 00 00 00 0a ff ff ff ff")));
  // Ten seconds with "ff ff ff ff" read as -1 ns gives 9 s and 999999999 ns. The empty key before
  // it carries a map, which has to be skipped whole for "When" to be found.
  EXPECT_EQ(l.When, Time::Unix(9, 999999999));
  // And the stream reader gives the same verdict on an empty key.
  const std::string emptyKey = H("81 a0 05");
  StringSource src(emptyKey);
  Reader rs(src);
  EXPECT_EQ(o.DecodeMsg(rs).error().Kind(), ErrorKind::kShortInput);
}

TEST(MsgpRecord, RepeatedKeysAndReferences) {
  Outer o;
  // ByRef given twice: the second map wins whole; then nil clears the reference.
  std::string first =
      H("82 a5 42 79 52 65 66 81 a6 47 61 75 67 65 73 81 a1 61 cb 3f f0 00 00 00 00 00 00"
        " a5 42 79 52 65 66 81 a6 47 61 75 67 65 73 81 a1 62 cb 40 00 00 00 00 00 00 00");
  ASSERT_TRUE(o.UnmarshalMsg(first));
  ASSERT_TRUE(o.ByRef);
  ASSERT_TRUE(o.ByRef->Gauges);
  // The two maps hold different keys, a and then b, so merging them would give a size of 2.
  EXPECT_EQ(o.ByRef->Gauges->size(), 1u);
  EXPECT_EQ(o.ByRef->Gauges->at("b"), 2.0);
  ASSERT_TRUE(o.UnmarshalMsg(H("81 a5 42 79 52 65 66 c0")));
  EXPECT_FALSE(o.ByRef);
  // An empty map read into an absent map leaves it absent.
  ASSERT_TRUE(o.UnmarshalMsg(H("81 a7 42 79 56 61 6c 75 65 81 a6 47 61 75 67 65 73 80")));
  // This keeps a round trip stable: an absent map goes out as "80" and comes back absent.
  EXPECT_FALSE(o.ByValue.Gauges);
}

TEST(MsgpRecord, ListsReserveOnlyWhatTheInputBacks) {
  // 2^32-1 records declared, two bytes of input: an error, and little storage.
  std::vector<Inner> v;
  const std::string in = H("dd ff ff ff ff 80 80");
  Reader r(in);
  // The codec is called directly with default rules, without a record around the list. The two
  // "80" bytes are two empty records, so reading fails at the third element.
  auto st = Codec<std::vector<Inner>>::Read(r, v, RecordRules{});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Kind(), ErrorKind::kShortInput);
  // What may be reserved ahead is limited in bytes, not in elements, so the limit holds for large
  // element types too.
  EXPECT_LE(v.capacity() * sizeof(Inner), Reader::kMaxReserveBytes);
  // A long list still reads whole.
  std::string big;
  AppendArrayHeader(big, 100000);
  // The values 0 to 99 take one byte each, so the elements need about 100000 bytes. The last one
  // is 99999 % 100, which is 99.
  for (int i = 0; i < 100000; ++i) AppendInt(big, i % 100);
  std::vector<int64_t> ints;
  Reader r2(big);
  ASSERT_TRUE(Codec<std::vector<int64_t>>::Read(r2, ints, RecordRules{}));
  EXPECT_EQ(ints.size(), 100000u);
  EXPECT_EQ(ints[99999], 99);
}

// A named scalar type declared as an enumeration travels as its bare value.
enum class Level : int32_t { kDebug = 0, kError = 300 };

TEST(MsgpRecord, NamedScalarOnItsOwn) {
  std::string b;
  ASSERT_TRUE(Marshal(b, Level::kError));
  EXPECT_EQ(testutil::SpacedHex(b), "d1 01 2c");
  // The size is the worst case for the underlying int32, a lead byte and four more, although 300
  // is written in three bytes.
  EXPECT_EQ(Msgsize(Level::kError), 5u);
  Level l = Level::kDebug;
  auto rest = Unmarshal(b, l);
  ASSERT_TRUE(rest);
  EXPECT_EQ(l, Level::kError);
  StringSink sink;
  Writer w(sink);
  ASSERT_TRUE(Encode(w, std::string("x")));
  ASSERT_TRUE(w.Flush());
  EXPECT_EQ(testutil::SpacedHex(sink.out), "a1 78");
  std::string big = H("d3 00 00 00 01 00 00 00 00");
  // 2^32 does not fit the int32 below the enumeration, so it is refused and not cut down to 0.
  EXPECT_EQ(Unmarshal(big, l).error().Kind(), ErrorKind::kOverflow);
}

// Random and mutated inputs through every reader: each read ends in a value
// or an error value, never a fault (run under the sanitizers).
TEST(MsgpStress, RandomInputNeverFaults) {
  // The seed is fixed, so an input that fails once comes up again at the same iteration.
  std::mt19937 rng(12345);
  std::string base;
  {
    Outer o;
    o.Pairs = {{"a", "b"}, {"c", std::string(40, 'd')}};
    o.ByRef = std::make_shared<Inner>();
    o.ByRef->Gauges.emplace();
    (*o.ByRef->Gauges)["x"] = 1;
    ASSERT_TRUE(o.MarshalMsg(base));
  }
  const std::string sample = Sample();
  for (int iter = 0; iter < 20000; ++iter) {
    std::string b;
    switch (iter % 3) {
      case 0: {
        // Pure noise of 0 to 63 bytes, mostly useful for odd lead bytes; the two cases below start
        // from valid data and so get deeper into the readers.
        size_t n = rng() % 64;
        for (size_t i = 0; i < n; ++i) b.push_back(static_cast<char>(rng()));
        break;
      }
      case 1:
        b = base;
        // Up to three bytes of a valid record are overwritten, which tends to hit lengths and
        // types while the structure around them stays believable.
        for (int k = 0; k < 3; ++k) b[rng() % b.size()] = static_cast<char>(rng());
        // The new size is between 0 and the old one, so this only cuts and never pads with zero
        // bytes.
        b.resize(rng() % (b.size() + 1));
        break;
      default:
        b = sample;
        // The sample keeps its full length here, so errors come from changed bytes and not from a
        // cut.
        for (int k = 0; k < 2; ++k) b[rng() % b.size()] = static_cast<char>(rng());
        break;
    }
    {
      Outer o;
      (void)o.UnmarshalMsg(b);
      // Pieces of 1 to 5 bytes vary where the stream reader must wait for more, even for the same
      // input.
      StringSource src(b, 1 + rng() % 5);
      Reader rs(src, 32);
      Outer o2;
      (void)o2.DecodeMsg(rs);
    }
    {
      Reader r(b);
      Any a;
      // Whatever damaged input still reads as a value must also be writable within the size
      // announced for it, a check the hand-made values above cannot cover as widely.
      if (ReadAny(r, a)) {
        std::string out;
        AppendAny(out, a);
        EXPECT_LE(out.size(), AnySize(a));
      }
      Reader r2(b);
      (void)r2.Skip();
    }
  }
}

}  // namespace
}  // namespace vorsel::msgp
