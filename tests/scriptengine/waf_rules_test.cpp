/*
 * Covers the rules record and the package built around it. Pack serialises the record as
 * MessagePack, compresses it with zlib and encrypts it as a compact JWE under a key from a
 * callback; Unpack undoes these steps in reverse and hands back the inflated bytes. The helpers
 * build packages around arbitrary plaintext, so a failure can be placed in one chosen layer. Most
 * error tests compare whole messages, since the prefix tells which step failed.
 */
#include "scriptengine/waf_rules.h"

#include <gtest/gtest.h>

#include <string>

#include "crypto/jwe.h"
#include "msgp/append.h"

namespace vorsel::scriptengine {
namespace {

using namespace std::string_literals;

// 16 bytes is the size A128GCM takes; the error tests pass other lengths on purpose.
std::string Key(char fill) { return std::string(16, fill); }

GetKeyFn FixedKey(std::string key) {
  return [key](const KeyHeaders&) -> core::Result<std::string> { return key; };
}

// A package around arbitrary plaintext, for the inner layers' failures.
std::string Seal(std::string_view plain, std::string_view key = Key('k'), std::string_view kid = "site") {
  // value() throws when sealing fails, so a broken fixture fails the test instead of passing on a
  // bad package.
  return crypto::JweEncrypter::New(key, kid).value().EncryptCompact(plain).value();
}

// Values are picked for their encodings: 200 needs the int16 form, and 32 characters is the first
// length past the 31 of the short string form.
WAFRules Example() {
  WAFRules r;
  r.Config.emplace();
  r.Config->emplace("mode", "block");
  r.Config->emplace("n", int64_t{200});
  r.InitRules = "init";
  r.ExecRules = "exec";
  r.PostRules = std::string(32, 'p');
  return r;
}

TEST(WAFRulesTest, WriterExactBytes) {
  // 84 is a map of four, d1 00 c8 is 200 as int16, and d9 20 announces 32 bytes. Escapes stand in
  // pieces of their own because a hex escape would swallow a following letter such as the C of
  // Config. The s suffix keeps the zero byte, at which a plain literal would end when turned into
  // a string.
  const std::string want =
      "\x84"
      "\xa6"
      "Config"
      "\x82"
      "\xa4"
      "mode"
      "\xa5"
      "block"
      "\xa1"
      "n"
      "\xd1\x00\xc8"
      "\xa9"
      "InitRules"
      "\xa4"
      "init"
      "\xa9"
      "ExecRules"
      "\xa4"
      "exec"
      "\xa9"
      "PostRules"
      "\xd9\x20"s +
      std::string(32, 'p');
  WAFRules r = Example();
  std::string got;
  ASSERT_TRUE(r.MarshalMsg(got));
  EXPECT_EQ(got, want);
  EXPECT_GE(r.Msgsize(), got.size());
  // The 13 is one byte for the outer header, seven for the key Config and five for its map header.
  // 45 is three times a ten-byte field name plus five for a string header; the script lengths 4, 4
  // and 32 follow.
  EXPECT_EQ(r.Msgsize(), 13u + (5 + 4 + msgp::AnySize(msgp::Any("block"))) + (5 + 1 + msgp::AnySize(msgp::Any(200))) +
                             45 + 4 + 4 + 32);

  msgp::StringSink sink;
  msgp::Writer w(sink);
  ASSERT_TRUE(r.EncodeMsg(w));
  ASSERT_TRUE(w.Flush());
  EXPECT_EQ(sink.out, want);

  // The stream reader, fed one byte at a time, reads the same record.
  msgp::StringSource src(want, 1);
  msgp::Reader reader(src);
  WAFRules back;
  ASSERT_TRUE(back.DecodeMsg(reader));
  EXPECT_EQ(back.Config, r.Config);
  EXPECT_EQ(back.PostRules, r.PostRules);
  EXPECT_EQ(back.ExecRules, "exec");

  // An absent map is written as an empty one; MarshalMsg appends.
  WAFRules empty;
  std::string b = "x";
  // The buffer starts with "x" and must keep it, since callers may put several records into one
  // buffer.
  ASSERT_TRUE(empty.MarshalMsg(b));
  EXPECT_EQ(b,
            "x\x84\xa6"
            "Config\x80\xa9InitRules\xa0\xa9"
            "ExecRules\xa0\xa9PostRules\xa0"s);
}

TEST(WAFRulesTest, ReaderKeysAndDefaults) {
  // bin keys, unknown and empty keys skipped, no "Config", no "PostRules", and
  // bytes behind the map left over.
  std::string b;
  // Four pairs follow: InitRules, the empty key, Other and ExecRules.
  msgp::AppendMapHeader(b, 4);
  // Field names are accepted as bin as well as str.
  msgp::AppendBytes(b, "InitRules");
  msgp::AppendString(b, "i");
  msgp::AppendString(b, "");
  msgp::AppendArrayHeader(b, 1);
  msgp::AppendInt(b, 5);
  msgp::AppendString(b, "Other");
  msgp::AppendMapHeader(b, 1);
  msgp::AppendString(b, "k");
  msgp::AppendNil(b);
  msgp::AppendString(b, "ExecRules");
  msgp::AppendString(b, "e");
  // c0 is itself a valid value, nil, yet it must come back unread: the reader stops after the four
  // pairs that the header announced.
  b += "\xc0tail";
  WAFRules r;
  // Set beforehand to show that a field missing from the input keeps its value rather than being
  // cleared.
  r.PostRules = "kept";
  auto rest = r.UnmarshalMsg(b);
  ASSERT_TRUE(rest) << rest.error().What();
  EXPECT_EQ(*rest, "\xc0tail");
  EXPECT_FALSE(r.Config.has_value());
  EXPECT_EQ(r.InitRules, "i");
  EXPECT_EQ(r.ExecRules, "e");
  EXPECT_EQ(r.PostRules, "kept");
}

TEST(WAFRulesTest, ReaderConfigMap) {
  // Builds a record with a Config of n entries, k0, k1 and so on, each holding the array [true,
  // 1.5].
  auto encode = [](uint32_t n) {
    std::string b;
    msgp::AppendMapHeader(b, 1);
    msgp::AppendString(b, "Config");
    msgp::AppendMapHeader(b, n);
    for (uint32_t i = 0; i < n; ++i) {
      msgp::AppendString(b, "k" + std::to_string(i));
      msgp::AppendArrayHeader(b, 2);
      msgp::AppendBool(b, true);
      msgp::AppendFloat64(b, 1.5);
    }
    return b;
  };
  // An empty map leaves an absent map absent ...
  WAFRules fresh;
  ASSERT_TRUE(fresh.UnmarshalMsg(encode(0)));
  EXPECT_FALSE(fresh.Config.has_value());
  // ... and empties a present one.
  WAFRules had = Example();
  ASSERT_TRUE(had.UnmarshalMsg(encode(0)));
  ASSERT_TRUE(had.Config.has_value());
  EXPECT_TRUE(had.Config->empty());
  // Existing entries are replaced, not merged.
  WAFRules merged = Example();
  ASSERT_TRUE(merged.UnmarshalMsg(encode(2)));
  // Merging would have given four entries: mode, n, k0 and k1.
  ASSERT_EQ(merged.Config->size(), 2u);
  EXPECT_EQ(merged.Config->at("k1"), msgp::Any(msgp::AnyArray{true, 1.5}));
  EXPECT_FALSE(merged.Config->contains("mode"));
}

TEST(WAFRulesTest, ReaderErrors) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string message;
  };
  std::string binScript;
  msgp::AppendMapHeader(binScript, 1);
  msgp::AppendString(binScript, "ExecRules");
  // A script has to be str; the bin form is refused here although it is fine for a field name.
  msgp::AppendBytes(binScript, "{{ . }}");
  std::string intKey;
  msgp::AppendMapHeader(intKey, 1);
  msgp::AppendInt(intKey, 1);
  std::string configKeyBin;
  msgp::AppendMapHeader(configKeyBin, 1);
  msgp::AppendString(configKeyBin, "Config");
  msgp::AppendMapHeader(configKeyBin, 1);
  // Keys inside Config are stricter than the field names of the record: bin is not taken.
  msgp::AppendBytes(configKeyBin, "k");
  msgp::AppendNil(configKeyBin);
  const Case cases[] = {
      {"not a map", "\x93\x01\x02\x03", "msgp: found type \"array\" where \"map\" was expected"},
      {"script as bin", binScript, "msgp: found type \"bin\" where \"str\" was expected"},
      {"integer key", intKey, "msgp: found type \"int\" where \"str\" was expected"},
      {"config key as bin", configKeyBin, "msgp: found type \"bin\" where \"str\" was expected"},
      {"short",
       "\x84\xa6"
       "Conf",
       "msgp: input ends inside a value"},
      {"empty", "", "msgp: input ends inside a value"},
  };
  for (const auto& c : cases) {
    WAFRules r;
    auto rest = r.UnmarshalMsg(c.bytes);
    ASSERT_FALSE(rest) << c.name;
    EXPECT_EQ(rest.error().What(), c.message) << c.name;
  }
}

TEST(WAFRulesTest, PackThenUnpack) {
  WAFRules in = Example();
  in.Config->emplace("nested",
                     msgp::AnyMap{{"list", msgp::AnyArray{1, "two", nullptr}}, {"bin", msgp::Bin{"\x00\x01"s}}});
  KeyHeaders packHeaders;
  // Captures the headers handed to the key callback so that they can be compared after the call.
  GetKeyFn packKey = [&](const KeyHeaders& h) -> core::Result<std::string> {
    packHeaders = h;
    return Key('k');
  };
  auto package = in.Pack("site-7", 42, packKey);
  ASSERT_TRUE(package) << package.error().What();
  // Packing passes the key ID and the version, the latter as text.
  EXPECT_EQ(packHeaders, (KeyHeaders{{"kid", "site-7"}, {"version", "42"}}));
  EXPECT_EQ(
      package->substr(0, package->find('.')),
      "eyJhbGciOiJkaXIiLCJlbmMiOiJBMTI4R0NNIiwia2lkIjoic2l0ZS03In0");  // {"alg":"dir","enc":"A128GCM","kid":"site-7"}

  KeyHeaders unpackHeaders;
  GetKeyFn unpackKey = [&](const KeyHeaders& h) -> core::Result<std::string> {
    unpackHeaders = h;
    return Key('k');
  };
  WAFRules out;
  auto inflated = out.Unpack(*package, unpackKey);
  ASSERT_TRUE(inflated) << inflated.error().What();
  // Unpacking can pass on just the key ID, because the JWE header checked above carries no
  // version.
  EXPECT_EQ(unpackHeaders, (KeyHeaders{{"kid", "site-7"}}));
  std::string marshalled;
  ASSERT_TRUE(in.MarshalMsg(marshalled));
  // Unpack returns the inflated MessagePack bytes, so they equal a direct marshalling of the same
  // record.
  EXPECT_EQ(*inflated, marshalled);
  EXPECT_EQ(out.Config, in.Config);
  EXPECT_EQ(out.InitRules, in.InitRules);
  EXPECT_EQ(out.ExecRules, in.ExecRules);
  EXPECT_EQ(out.PostRules, in.PostRules);

  // Two packages of one record differ (fresh IV) and both open.
  auto again = in.Pack("site-7", 42, FixedKey(Key('k')));
  ASSERT_TRUE(again);
  EXPECT_NE(*again, *package);
  WAFRules out2;
  EXPECT_TRUE(out2.Unpack(*again, FixedKey(Key('k'))));
}

TEST(WAFRulesTest, UnpackErrorsInStepOrder) {
  std::string good = Example().Pack("site", 1, FixedKey(Key('k'))).value();
  // A map of one pair, InitRules with "x", is the smallest useful record for damaging the
  // compressed layer.
  std::string compressed = detail::DeflateZlib("\x81\xa9InitRules\xa1x"s).value();
  std::string badChecksum = compressed;
  // The last byte belongs to the four-byte checksum behind the data, so the data itself inflates
  // and just the comparison fails.
  badChecksum.back() ^= 0x01;
  // Cuts three of the four checksum bytes: the stream starts properly and ends too soon.
  std::string truncated = compressed.substr(0, compressed.size() - 3);
  std::string binScript;
  msgp::AppendMapHeader(binScript, 1);
  msgp::AppendString(binScript, "PostRules");
  msgp::AppendBytes(binScript, "x");
  GetKeyFn failing = [](const KeyHeaders&) -> core::Result<std::string> { return core::Err("no such site"); };

  struct Case {
    std::string name;
    std::string package;
    GetKeyFn key;
    std::string message;
  };
  // Rows follow the steps of Unpack: parse, key, decrypt, zlib header, inflate, unmarshal. Each
  // row is valid up to the step it targets, so moving a step or changing its prefix shows up here.
  const Case cases[] = {
      {"empty file", "", FixedKey(Key('k')), "unable to parse encrypted message: compact JWE must have five parts"},
      {"plain text", "InitRules: {{ x }}", FixedKey(Key('k')),
       "unable to parse encrypted message: compact JWE must have five parts"},
      {"key function fails", good, failing, "unable to get key: no such site"},
      {"other site's key", good, FixedKey(Key('o')), "unable to decrypt rules: message authentication failed"},
      {"key of wrong size", good, FixedKey("short"), "unable to decrypt rules: A128GCM key must be 16 bytes"},
      {"not zlib", Seal("\x81\xa9InitRules\xa1x"s), FixedKey(Key('k')),
       "unable to create decompressor: invalid zlib header"},
      {"empty plaintext", Seal(""), FixedKey(Key('k')), "unable to create decompressor: EOF"},
      {"bad checksum", Seal(badChecksum), FixedKey(Key('k')), "unable to decompress: incorrect data check"},
      {"truncated stream", Seal(truncated), FixedKey(Key('k')), "unable to decompress: unexpected EOF"},
      {"not the record", Seal(detail::DeflateZlib("\x93\x01\x02\x03").value()), FixedKey(Key('k')),
       "problem unmarshalling data: msgp: found type \"array\" where \"map\" was expected"},
      {"script sent as bin", Seal(detail::DeflateZlib(binScript).value()), FixedKey(Key('k')),
       "problem unmarshalling data: msgp: found type \"bin\" where \"str\" was expected"},
  };
  for (const auto& c : cases) {
    WAFRules r;
    auto got = r.Unpack(c.package, c.key);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().What(), c.message) << c.name;
  }
}

TEST(WAFRulesTest, UnpackLimits) {
  WAFRules r;
  // One byte past the limit. The text has no dots and would otherwise fail for its missing parts,
  // so this message shows that the size is checked first.
  auto big = r.Unpack(std::string(kMaxPackageSize + 1, 'a'), FixedKey(Key('k')));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().What(), "unable to parse encrypted message: rules package larger than 67108864 bytes");
}

TEST(WAFRulesTest, InflateLimit) {
  std::string zeros = detail::DeflateZlib(std::string(100000, '\0')).value();
  // The limit is inclusive: exactly 100000 bytes pass, and 99999 is refused for the same stream.
  // It applies to the output, because a run of zeros compresses to a small fraction of its size.
  EXPECT_EQ(detail::InflateZlib(zeros, 100000).value().size(), 100000u);
  auto over = detail::InflateZlib(zeros, 99999);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().What(), "unable to decompress: inflated size exceeds 99999 bytes");
}

TEST(WAFRulesTest, ZlibLayer) {
  struct Case {
    std::string name;
    std::string data;
    std::string message;
  };
  // A zlib header read as a big-endian number must be divisible by 31: 78 9c is 30876 = 31 * 996,
  // so 78 9d fails. 88 98 passes that test but asks for a window above 32 KiB, and 78 bb passes it
  // with the dictionary bit set. The last row has a good header, then 07, whose low three bits
  // mean a final block of the reserved type 3.
  const Case cases[] = {
      {"one byte", "\x78", "unable to create decompressor: unexpected EOF"},
      {"gzip header", "\x1f\x8b\x08\x00", "unable to create decompressor: invalid zlib header"},
      {"check bits", "\x78\x9d", "unable to create decompressor: invalid zlib header"},
      {"window too large", "\x88\x98", "unable to create decompressor: invalid zlib header"},
      {"preset dictionary", "\x78\xbb\x00\x00\x00\x01",
       "unable to create decompressor: zlib stream needs a preset dictionary"},
      {"bad block type", "\x78\x9c\x07", "unable to decompress: invalid block type"},
  };
  for (const auto& c : cases) {
    auto got = detail::InflateZlib(c.data, kMaxInflatedSize);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().What(), c.message) << c.name;
  }
  // Level 9 stream header, and bytes behind the stream are ignored.
  std::string z = detail::DeflateZlib("hello hello hello").value();
  // 78 da is the header zlib writes for its highest compression level.
  EXPECT_EQ(z.substr(0, 2), "\x78\xda");
  EXPECT_EQ(detail::InflateZlib(z + "trailing", kMaxInflatedSize).value(), "hello hello hello");
  // Empty input still makes a complete stream with header and checksum, unlike the zero bytes that
  // Unpack reports as EOF.
  EXPECT_EQ(detail::InflateZlib(detail::DeflateZlib("").value(), kMaxInflatedSize).value(), "");
}

TEST(WAFRulesTest, PackErrors) {
  WAFRules r = Example();
  GetKeyFn failing = [](const KeyHeaders&) -> core::Result<std::string> { return core::Err("vault closed"); };
  auto a = r.Pack("k", 1, failing);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().What(), "unable to get raw key: vault closed");
  // A longer key is not cut down to size. The callback succeeded here, so the message comes from
  // creating the encrypter.
  auto b = r.Pack("k", 1, FixedKey(std::string(32, 'k')));
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().What(), "unable to create encrypter: A128GCM key must be 16 bytes");
}

}  // namespace
}  // namespace vorsel::scriptengine
