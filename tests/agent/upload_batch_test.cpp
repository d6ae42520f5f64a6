// Tests of the upload batch records: exact bytes key by key, the size
// estimate, tolerant reading with the right error kinds, round trips through
// all five codec operations, and the JSON form of the debug dump.
#include "agent/upload_batch.h"

#include <gtest/gtest.h>

#include <cmath>
#include <concepts>
#include <limits>
#include <random>
#include <string>

#include "msgp/reader.h"
#include "msgp/writer.h"
#include "testutil/hex.h"

namespace vorsel::agent {
namespace {

using testutil::Bytes;
using testutil::SpacedHex;

// Marshals into an empty buffer and checks that Msgsize is an upper bound of the bytes written.
// Tests use it in place of a bare MarshalMsg so that the bound is checked for every record shape
// they build.
template <typename R>
std::string MarshalChecked(const R& r) {
  std::string b;
  EXPECT_TRUE(r.MarshalMsg(b));
  EXPECT_LE(b.size(), r.Msgsize());
  return b;
}

template <typename R>
std::string EncodeStreamed(const R& r) {
  msgp::StringSink sink;
  msgp::Writer w(sink, 16);
  EXPECT_TRUE(r.EncodeMsg(w));
  // Bytes may still sit in the writer until Flush, so sink.out is complete only after it.
  EXPECT_TRUE(w.Flush());
  return sink.out;
}

// Both readers agree; returns the UnmarshalMsg result.
template <typename R>
msgp::Status Read(std::string_view bytes, R& out) {
  // The copy is taken before either reader runs, because reading into a record keeps what absent
  // keys held; both readers must start from the same contents for their results to be comparable.
  R viaStream = out;
  msgp::StringSource src(bytes, 7);
  msgp::Reader sr(src);
  auto ds = viaStream.DecodeMsg(sr);
  auto us = out.UnmarshalMsg(bytes);
  // The readers have to agree on success or failure. Their error kinds are not compared, and the
  // caller gets the error of UnmarshalMsg.
  EXPECT_EQ(ds.has_value(), us.has_value());
  if (!us) return std::unexpected(us.error());
  // UnmarshalMsg returns the bytes after the record; each input here is one whole record, so
  // nothing may remain.
  EXPECT_TRUE(us->empty());
  // A record type without operator== still goes through both readers, and just the comparison is
  // left out at compile time.
  if constexpr (std::equality_comparable<R>) {
    if (ds) {
      EXPECT_TRUE(viaStream == out);
    }
  }
  return {};
}

// Drops the view of the remaining bytes and keeps the error, so that results of different records
// fit one msgp::Status variable.
msgp::Status Status(const msgp::Result<std::string_view>& r) {
  if (!r) return std::unexpected(r.error());
  return {};
}

msgp::Time At(int64_t sec, int32_t nsec = 0) { return msgp::Time{sec, nsec}; }

// An extension of 12 data bytes with type 5: eight bytes of big-endian signed seconds, then four
// of nanoseconds. The seconds are those of the year 1, which the JSON test below prints as
// 0001-01-01T00:00:00Z.
constexpr std::string_view kZeroTime = "c7 0c 05 ff ff ff f1 88 6e 09 00 00 00 00 00";

TEST(UploadRecordBytes, Error) {
  Error e;
  e.LogLevel = LogLevelWarn;
  e.Message = "WARN x";
  e.Timestamp = At(1700000000, 5);
  const std::string want = Bytes(
      "84 ae 'ServerHostname' a0 a8 'LogLevel' 03 a7 'Message' a6 'WARN x' a9 'Timestamp' "
      "c7 0c 05 00 00 00 00 65 53 f1 00 00 00 00 05");
  EXPECT_EQ(SpacedHex(MarshalChecked(e)), SpacedHex(want));
  EXPECT_EQ(EncodeStreamed(e), want);
  // The estimate is a fixed 73 plus the 6 bytes of the message, 79 in all, while the record itself
  // takes 67 bytes. The fixed part allows for the widest headers.
  EXPECT_EQ(e.Msgsize(), 73u + 6);
  EXPECT_EQ(SpacedHex(MarshalChecked(Error{})),
            SpacedHex(Bytes("84 ae 'ServerHostname' a0 a8 'LogLevel' 00 a7 'Message' a0 a9 'Timestamp' ") +
                      Bytes(kZeroTime)));
}

TEST(UploadRecordBytes, SignalDataAndSummation) {
  SignalData d{"SQLI", "QueryArgs", "id=1", "SQLIDETECTOR", 3};
  EXPECT_EQ(SpacedHex(MarshalChecked(d)),
            SpacedHex(Bytes("85 a4 'Type' a4 'SQLI' a8 'Location' a9 'QueryArgs' a5 'Value' a4 'id=1' a8 'Detector' "
                            "ac 'SQLIDETECTOR' a9 'Redaction' 03")));
  // The fixed part is 69; the other terms are the lengths of the four texts in field order.
  EXPECT_EQ(d.Msgsize(), 69u + 4 + 9 + 4 + 12);

  Summation empty;
  EXPECT_EQ(SpacedHex(MarshalChecked(empty)), SpacedHex(Bytes("82 a5 'Attrs' 80 a7 'Attacks' 90")));
  EXPECT_EQ(empty.Msgsize(), 25u);
  Summation present;
  // Mutable turns an absent handle into a present but empty one.
  present.Attrs.Mutable();
  present.Attacks.Mutable();
  EXPECT_EQ(MarshalChecked(present), MarshalChecked(empty));  // absent and empty both write 80 and 90

  Summation s;
  s.Attrs = Cow<SummationAttrs>(SummationAttrs{{"k", "vv"}});
  s.Attacks = Cow<std::vector<std::string>>({"xss", "sqli"});
  EXPECT_EQ(SpacedHex(MarshalChecked(s)),
            SpacedHex(Bytes("82 a5 'Attrs' 81 a1 'k' a2 'vv' a7 'Attacks' 92 a3 'xss' a4 'sqli'")));
  // The terms are 25 for the two keys and the widest headers, 10 for the two text headers of the
  // attribute plus its 3 bytes, then a header of 5 with 3 bytes for "xss" and with 4 for "sqli".
  EXPECT_EQ(s.Msgsize(), 25u + 10 + 3 + 5 + 3 + 5 + 4);

  // The scalar types encode as their bare values.
  std::string b;
  ASSERT_TRUE(msgp::Marshal(b, SummationAttr("ab")));
  ASSERT_TRUE(msgp::Marshal(b, LogLevelError));
  EXPECT_EQ(SpacedHex(b), "a2 61 62 04");
  LogLevel l{};
  // The text "ab" takes three bytes, one header and two characters, so the level starts at offset
  // 3.
  auto rest = msgp::Unmarshal(std::string_view(b).substr(3), l);
  ASSERT_TRUE(rest);
  EXPECT_EQ(l, LogLevelError);
}

// Integer and text forms at their class boundaries, through a signed (int64),
// a 32-bit signed and an unsigned field.
TEST(UploadRecordBytes, NumberAndTextForms) {
  struct Case {
    int64_t v;
    const char* hex;
  };
  // A signed field keeps to the signed forms even for positive values: 128 is written as d1 00 80,
  // not as cc 80. Each pair of neighbours, such as 127 and 128 or -32 and -33, sits on both sides
  // of a change of form.
  for (const Case& c :
       {Case{0, "00"}, Case{127, "7f"}, Case{128, "d1 00 80"}, Case{200, "d1 00 c8"}, Case{32767, "d1 7f ff"},
        Case{32768, "d2 00 00 80 00"}, Case{-1, "ff"}, Case{-32, "e0"}, Case{-33, "d0 df"}, Case{-128, "d0 80"},
        Case{-129, "d1 ff 7f"}, Case{int64_t{1} << 31, "d3 00 00 00 00 80 00 00 00"}}) {
    SignalData d;
    d.Redaction = c.v;
    std::string b = MarshalChecked(d);
    // Redaction is the last key, so its value ends the record. A hex text of n bytes has 3n - 1
    // characters, and dividing by 3 gives n - 1: "d1 00 80" has 8 characters, 8 / 3 is 2, and the
    // tail is 2 + 1 = 3 bytes.
    std::string tail = b.substr(b.size() - std::string(c.hex).size() / 3 - 1);
    EXPECT_EQ(SpacedHex(tail), c.hex) << c.v;
  }
  MetaCore m;
  // HostUptime is unsigned and so takes the unsigned forms: 128 is cc 80 here, though the signed
  // field above writes d1 00 80.
  m.HostUptime = 128;
  EXPECT_NE(SpacedHex(MarshalChecked(m)).find("aa 48 6f 73 74 55 70 74 69 6d 65 cc 80"), std::string::npos);
  m.HostUptime = 256;
  EXPECT_NE(SpacedHex(MarshalChecked(m)).find("aa 48 6f 73 74 55 70 74 69 6d 65 cd 01 00"), std::string::npos);
  // The smallest int32 is built by subtraction because the literal 2147483648 does not fit an int.
  m.ServerNumCPU = -2147483647 - 1;
  EXPECT_NE(SpacedHex(MarshalChecked(m)).find("ac 53 65 72 76 65 72 4e 75 6d 43 50 55 d2 80 00 00 00"),
            std::string::npos);

  SignalData t;
  t.Type = std::string(31, 'a');
  // Type is the first value: one byte of map header and five of the key put its header at index 6.
  // A text of 31 bytes still has its length inside the header byte (a0 + 1f = bf), 32 needs a
  // length byte, and 256 needs two.
  EXPECT_EQ(static_cast<uint8_t>(MarshalChecked(t)[6]), 0xbf);
  t.Type = std::string(32, 'a');
  std::string b = MarshalChecked(t);
  EXPECT_EQ(SpacedHex(b.substr(6, 2)), "d9 20");
  t.Type = std::string(256, 'a');
  EXPECT_EQ(SpacedHex(MarshalChecked(t).substr(6, 3)), "da 01 00");
}

TEST(UploadRecordBytes, MetaCore) {
  MetaCore m;
  EXPECT_EQ(m.Msgsize(), 1121u);
  m.ServerHostname = "h";
  m.AgentDecisionTimes = {{"50th", 1.5}};
  // The additions are 1 for "h", 14 for the widest text header (5) with a float64 (9), and 4 for
  // "50th".
  EXPECT_EQ(m.Msgsize(), 1121u + 1 + 14 + 4);
  std::string b = MarshalChecked(m);
  // More than 15 keys need the three-byte map header; de 00 32 announces 50. With 15 bytes for the
  // key and 2 for its value the prefix is 20 bytes. Adding or removing a field changes this count.
  EXPECT_EQ(SpacedHex(b.substr(0, 20)), SpacedHex(Bytes("de 00 32 ae 'ServerHostname' a1 'h'")));
  // Both dates are the zero time before anything set them.
  std::string zero = Bytes(kZeroTime);
  EXPECT_NE(b.find(Bytes("b2 'ModuleLastInitDate'") + zero), std::string::npos);
  EXPECT_NE(b.find(Bytes("b2 'AgentWAFConfigDate'") + zero), std::string::npos);
  EXPECT_NE(b.find(Bytes("cb 3f f8 00 00 00 00 00 00")), std::string::npos);  // float64, never float32
  // AgentDecisionTimes is the last key written, so the record ends with its one entry.
  EXPECT_TRUE(b.ends_with(Bytes("b2 'AgentDecisionTimes' 81 a4 '50th' cb 3f f8 00 00 00 00 00 00")));
  EXPECT_NE(b.find(Bytes("b6 'AgentTotalGCPauseMilli' cb 00 00 00 00 00 00 00 00")), std::string::npos);
  EXPECT_EQ(EncodeStreamed(m), b);
}

// A record with nearly every field set, shared by the streaming, size, round-trip and stress
// tests. ResponseCode and ResponseSize need more than one byte, so wider integer forms are covered
// as well.
Signal SampleSignal() {
  Signal s;
  s.RequestIDStr = "5f0c8a1e2b3c4d5e6f708192";
  s.ServerHostname = "agent-host";
  s.Timestamp = 1700000000;
  s.ServerName = "shop";
  s.Scheme = "https";
  s.URI = "/login";
  s.Path = "/login";
  s.UserAgent = "curl/8";
  s.RemoteAddr = "203.0.113.7";
  s.Method = "POST";
  s.Protocol = "HTTP/1.1";
  s.TLSProtocol = "TLSv1.3";
  s.TLSCipher = "TLS_AES_128_GCM_SHA256";
  s.HeadersIn = Pairs{{"Host", "shop"}, {"Cookie", "redacted"}};
  s.WAFResponse = 406;
  s.ResponseCode = 200;
  s.ResponseSize = 1234;
  s.ResponseMillis = 7;
  s.HeadersOut = Pairs{{"Content-Type", "text/html"}};
  s.Summation.Attrs = Cow<SummationAttrs>(SummationAttrs{{"a", "b"}});
  s.Summation.Attacks = Cow<std::vector<std::string>>({"sqli"});
  s.SignalList = SignalList({SignalData{"SQLI", "PostArgs", "user=x", "injectscan", 0}});
  s.AccessKeyID = "key1";
  return s;
}

TEST(UploadRecordBytes, Signal) {
  Signal s;
  s.HeadersIn = Pairs{{"a", "b"}};
  const std::string b = MarshalChecked(s);
  // The header announces 26 keys (1a), even though this record is almost empty: empty fields are
  // written, not left out, unlike in the JSON form.
  EXPECT_EQ(SpacedHex(b.substr(0, 17)), SpacedHex(Bytes("de 00 1a ac 'RequestIDStr' a0")));
  // A header pair is an array of two texts inside the list's array, not a map entry, so repeated
  // names and their order survive.
  EXPECT_NE(b.find(Bytes("a9 'HeadersIn' 91 92 a1 'a' a1 'b' ab 'WAFResponse' 00")), std::string::npos);
  EXPECT_NE(b.find(Bytes("aa 'HeadersOut' 90 b2 'AgentLatencyMillis' 00")), std::string::npos);
  EXPECT_TRUE(
      b.ends_with(Bytes("a9 'Summation' 82 a5 'Attrs' 80 a7 'Attacks' 90 aa 'SignalList' 90 "
                        "ab 'AccessKeyID' a0")));
  // Both TLS keys are always written.
  EXPECT_NE(b.find(Bytes("ab 'TLSProtocol' a0 a9 'TLSCipher' a0")), std::string::npos);
  EXPECT_EQ(EncodeStreamed(s), b);

  Signal full = SampleSignal();
  EXPECT_EQ(EncodeStreamed(full), MarshalChecked(full));
}

TEST(UploadRecordBytes, EmptyBatch) {
  UploadBatch batch;
  const std::string b = MarshalChecked(batch);
  EXPECT_TRUE(b.starts_with(Bytes("84 a4 'Meta' de 00 32 ae 'ServerHostname'")));
  // Without a metrics object the key is still written, with nil as its value; the empty lists are
  // written as arrays of zero.
  EXPECT_TRUE(b.ends_with(Bytes("a7 'Metrics' c0 a7 'Signals' 90 a6 'Errors' 90")));
  EXPECT_EQ(EncodeStreamed(batch), b);

  // A default Metrics has neither an Agent nor a Site, and each is then nil inside a present map.
  batch.Metrics = std::make_shared<scriptengine::Metrics>();
  EXPECT_TRUE(MarshalChecked(batch).ends_with(
      Bytes("a7 'Metrics' 82 a5 'Agent' c0 a4 'Site' c0 a7 'Signals' 90 a6 'Errors' 90")));
}

// A batch of many records is written into one buffer sized once.
TEST(UploadRecordBytes, BatchSizeEstimateCoversTheWrite) {
  UploadBatch batch;
  batch.Metrics = std::make_shared<scriptengine::Metrics>(scriptengine::Metrics::New());
  batch.Metrics->Agent->IncBy("agent.requests", 300);
  batch.Metrics->Agent->SetGauge("agent.load", 0.25);
  for (int i = 0; i < 40; ++i) batch.Signals.push_back(SampleSignal());
  // Message lengths run from 0 to 380 in steps of 20, so the texts cross from the short header (0,
  // 20) to the one-byte length (40 to 240) and the two-byte length (260 and up).
  for (int i = 0; i < 20; ++i) batch.Errors.push_back(Error{"", LogLevelInfo, std::string(i * 20, 'm'), At(i)});
  std::string b;
  ASSERT_TRUE(batch.MarshalMsg(b));
  EXPECT_LE(b.size(), batch.Msgsize());
  // The buffer starts out empty, so a capacity equal to the estimate shows that it was reserved
  // once and did not grow during the write.
  EXPECT_EQ(b.capacity(), batch.Msgsize());
}

TEST(UploadRecordRoundTrip, EveryRecord) {
  MetaCore m;
  m.ServerHostname = "host";
  m.ServerOS = "linux/debian/debian/12";
  m.ServerNumCPU = 8;
  m.ServerCPUPercent = 12.5;
  // The extreme values need the full eight bytes. Below, one date has the largest nanosecond part
  // and the other lies before 1970, which needs signed seconds.
  m.HostUptime = std::numeric_limits<uint64_t>::max();
  m.AgentTimezoneOffset = -3600;
  m.ModuleLastInitDate = At(1700000000, 999999999);
  m.AgentWAFConfigDate = At(-5, 1);
  m.ConnWriteBytes = std::numeric_limits<int64_t>::min();
  m.AgentDecisionTimes = {{"50th", 0.5}, {"99th", -1}, {"latency99", 3}};

  UploadBatch batch;
  batch.Meta = m;
  batch.Metrics = std::make_shared<scriptengine::Metrics>(scriptengine::Metrics::New());
  batch.Metrics->Agent->IncBy("agent.rpc.calls", 3);
  batch.Signals = {SampleSignal(), Signal{}};
  batch.Errors = {Error{"", LogLevelError, "ERROR x", At(1, 2)}};

  MetaCore m2;
  ASSERT_TRUE(Read(MarshalChecked(m), m2));
  EXPECT_EQ(m2, m);
  Signal s2;
  ASSERT_TRUE(Read(EncodeStreamed(SampleSignal()), s2));
  EXPECT_EQ(s2, SampleSignal());
  SignalData d2;
  // A text of 40 bytes and the value -129 both need a form wider than the shortest.
  const SignalData d{"T", "L", std::string(40, 'v'), "D", -129};
  ASSERT_TRUE(Read(EncodeStreamed(d), d2));
  EXPECT_EQ(d2, d);
  Error e2;
  ASSERT_TRUE(Read(MarshalChecked(batch.Errors[0]), e2));
  EXPECT_EQ(e2, batch.Errors[0]);

  UploadBatch b2;
  ASSERT_TRUE(Read(MarshalChecked(batch), b2));
  // Metrics is held by shared_ptr, so the batches are compared part by part and the counters by
  // value; the marshalled forms are compared at the end to cover the rest.
  EXPECT_EQ(b2.Meta, m);
  EXPECT_EQ(b2.Signals, batch.Signals);
  EXPECT_EQ(b2.Errors, batch.Errors);
  ASSERT_TRUE(b2.Metrics);
  EXPECT_EQ(b2.Metrics->Agent->Counter("agent.rpc.calls"), 3);
  EXPECT_EQ(b2.Metrics->Site->Counters().size(), 0u);
  EXPECT_EQ(MarshalChecked(b2), MarshalChecked(batch));

  // Zero entries leave an absent handle absent; a present one is emptied.
  Summation sum;
  ASSERT_TRUE(Read(MarshalChecked(Summation{}), sum));
  EXPECT_TRUE(sum.Attrs.Absent());
  EXPECT_TRUE(sum.Attacks.Absent());
  sum.Attacks = Cow<std::vector<std::string>>({"x"});
  ASSERT_TRUE(Read(MarshalChecked(Summation{}), sum));
  EXPECT_FALSE(sum.Attacks.Absent());
  EXPECT_TRUE(sum.Attacks->empty());

  // Nil sets an existing metrics reference to none.
  UploadBatch none;
  // b2 still holds the metrics and signals read above. The nil and the zero-length array in the
  // new bytes have to clear them, since reading goes into the existing object.
  ASSERT_TRUE(Read(MarshalChecked(none), b2));
  EXPECT_FALSE(b2.Metrics);
  EXPECT_TRUE(b2.Signals.empty());
}

TEST(UploadRecordRead, KeysInAnyOrderUnknownAndEmptyKeysSkipped) {
  Error want{"", LogLevelInfo, "m", At(7, 8)};
  // The unknown value is nested on purpose: 'Extra' holds a map whose one entry is a list of an
  // empty map and a list with a nil. A skip that counted wrongly would take the bytes after it for
  // keys. The empty key with 'abc' is the fifth of the six entries.
  const std::string reversed = Bytes(
      "86 a9 'Timestamp' c7 0c 05 00 00 00 00 00 00 00 07 00 00 00 08 a7 'Message' a1 'm' "
      "a5 'Extra' 81 a1 'x' 92 80 91 c0 a0 a3 'abc' a8 'LogLevel' 02 ae 'ServerHostname' a0");
  Error got;
  ASSERT_TRUE(Read(reversed, got));
  EXPECT_EQ(got, want);

  // Absent keys keep what the record held; a repeated key's last value wins.
  Error kept{"h", LogLevelWarn, "old", At(1)};
  ASSERT_TRUE(Read(Bytes("82 a7 'Message' a1 'a' a7 'Message' a1 'b'"), kept));
  EXPECT_EQ(kept, (Error{"h", LogLevelWarn, "b", At(1)}));

  // A bin key is accepted like a text.
  SignalData d;
  ASSERT_TRUE(Read(Bytes("81 c4 04 'Type' a1 't'"), d));
  EXPECT_EQ(d.Type, "t");
}

TEST(UploadRecordRead, ErrorsHaveTheirKinds) {
  struct Case {
    const char* name;
    std::string bytes;
    msgp::ErrorKind kind;
  };
  // A map of one key whose value is still to come; the cases append a list to it.
  const std::string sigHead = Bytes("81 a9 'HeadersIn'");
  // Each input breaks one rule. The value 128 would fit the signed Timestamp, yet its unsigned
  // form cc 80 is a type error. The 12-byte standard timestamp has the length of the time form
  // used here but another extension type. The last list claims 2147483647 signals with one byte
  // left and has to end as short input.
  const Case cases[] = {
      {"not a map", Bytes("90"), msgp::ErrorKind::kType},
      {"nil record", Bytes("c0"), msgp::ErrorKind::kType},
      {"text as number", Bytes("81 a9 'Timestamp' a1 '1'"), msgp::ErrorKind::kType},
      {"unsigned into signed", Bytes("81 a9 'Timestamp' cc 80"), msgp::ErrorKind::kType},
      {"int32 overflow", Bytes("81 ab 'WAFResponse' d3 00 00 00 01 00 00 00 00"), msgp::ErrorKind::kOverflow},
      {"bin as text", Bytes("81 a6 'Scheme' c4 01 'x'"), msgp::ErrorKind::kType},
      {"pair of three", sigHead + Bytes("91 93 a1 'a' a1 'b' a1 'c'"), msgp::ErrorKind::kArraySize},
      {"pair of one", sigHead + Bytes("91 91 a1 'a'"), msgp::ErrorKind::kArraySize},
      {"standard timestamp 12", Bytes("81 a9 'Timestamp' c7 0c ff 00 00 00 00 00 00 00 00 00 00 00 01"),
       msgp::ErrorKind::kExtensionType},
      {"short input", Bytes("81 a4 'Path' a5 'ab'"), msgp::ErrorKind::kShortInput},
      {"list count beyond input", Bytes("81 aa 'SignalList' dd 7f ff ff ff 80"), msgp::ErrorKind::kShortInput},
  };
  for (const Case& c : cases) {
    // Timestamp of a Signal is an int64; that of an Error is a time.
    bool isTime = std::string_view(c.name).starts_with("standard");
    msgp::Status st;
    if (isTime) {
      Error e;
      st = Status(e.UnmarshalMsg(c.bytes));
    } else {
      Signal s;
      st = Status(s.UnmarshalMsg(c.bytes));
    }
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Kind(), c.kind) << c.name << ": " << st.error().Message();
  }
  // The 4- and 8-byte standard timestamps are other forms altogether: type errors.
  for (const char* ts : {"d6 ff 00 00 00 01", "d7 ff 00 00 00 00 00 00 00 01"}) {
    // Both forms give kType, whereas the 12-byte form in the table above gives kExtensionType.
    Error e;
    auto st = e.UnmarshalMsg(Bytes("81 a9 'Timestamp' ") + Bytes(ts));
    ASSERT_FALSE(st) << ts;
    EXPECT_EQ(st.error().Kind(), msgp::ErrorKind::kType) << ts;
  }
}

// Damaged batches end in an error or a record, never a fault (run under the sanitizers).
TEST(UploadRecordStress, MutatedBatchNeverFaults) {
  UploadBatch batch;
  batch.Meta.ServerHostname = "host";
  batch.Meta.AgentDecisionTimes = {{"50th", 1}};
  batch.Metrics = std::make_shared<scriptengine::Metrics>(scriptengine::Metrics::New());
  batch.Metrics->Agent->IncBy("c", 1);
  batch.Signals = {SampleSignal(), SampleSignal()};
  batch.Errors = {Error{"", LogLevelInfo, "m", At(1, 2)}};
  const std::string base = MarshalChecked(batch);
  // The fixed seed makes each run try the same damaged inputs, so a failure can be repeated.
  std::mt19937 rng(11);
  for (int iter = 0; iter < 3000; ++iter) {
    std::string b = base;
    int flips = 1 + static_cast<int>(rng() % 4);
    // Whole bytes are overwritten, one to four of them; a position can be hit twice or get its old
    // value back.
    for (int k = 0; k < flips; ++k) b[rng() % b.size()] = static_cast<char>(rng());
    // About a third of the inputs are also cut, to a length from 0 up to one byte less than
    // before.
    if (rng() % 3 == 0) b.resize(rng() % b.size());
    UploadBatch out;
    // Damaged bytes can still form a readable batch. What was read must then marshal again within
    // its own size estimate.
    if (auto r = out.UnmarshalMsg(b); r) {
      std::string again;
      EXPECT_TRUE(out.MarshalMsg(again));
      EXPECT_LE(again.size(), out.Msgsize());
    }
    msgp::StringSource src(b, 1 + rng() % 9);
    msgp::Reader rd(src, 64);
    UploadBatch viaStream;
    (void)viaStream.DecodeMsg(rd);
  }
}

TEST(UploadRecordJSON, BatchForm) {
  UploadBatch batch;
  batch.Meta.ServerHostname = "h";
  // The entries are given out of order; the JSON has them sorted by key, "50th" before "95th".
  batch.Meta.AgentDecisionTimes = {{"95th", 2}, {"50th", 1}};
  batch.Meta.AgentWAFConfigDate = At(1714564800, 500000000);
  Signal s;
  s.RequestIDStr = "r";
  s.SignalList = SignalList({SignalData{"XSS", "q", "v", "d", 0}});
  batch.Signals = {s};
  batch.Errors = {Error{"", LogLevelInfo, "hi", At(1714564800)}};

  auto json = BatchJSON(batch, false);
  ASSERT_TRUE(json) << json.error().Message();
  const std::string& j = *json;
  EXPECT_TRUE(j.starts_with(R"({"Meta":{"ServerHostname":"h","ServerOS":"","ServerNumCPU":0,)")) << j;
  EXPECT_NE(j.find(R"("HostPlatform":"","HostPlatformVersion":"","AgentAddress":"")"), std::string::npos) << j;
  EXPECT_NE(j.find(R"("ModuleLastInitDate":"0001-01-01T00:00:00Z")"), std::string::npos);
  // Trailing zeros of the fraction are dropped, so 500000000 nanoseconds print as .5.
  EXPECT_NE(j.find(R"("AgentWAFConfigDate":"2024-05-01T12:00:00.5Z")"), std::string::npos);
  EXPECT_NE(j.find(R"("AgentDecisionTimes":{"50th":1,"95th":2}},"Metrics":null,"Signals":[)"), std::string::npos) << j;
  // No TLS members and no Scheme/AccessKeyID when empty; absent lists are null.
  EXPECT_NE(j.find(R"("Signals":[{"RequestIDStr":"r","ServerHostname":"","Timestamp":0,"ServerName":"","URI":"",)"),
            std::string::npos)
      << j;
  EXPECT_EQ(j.find("TLSProtocol"), std::string::npos);
  EXPECT_EQ(j.find("TLSCipher"), std::string::npos);
  EXPECT_EQ(j.find("AccessKeyID"), std::string::npos);
  EXPECT_NE(j.find(R"("Protocol":"","HeadersIn":null,"WAFResponse":0,)"), std::string::npos) << j;
  EXPECT_NE(j.find(R"("Summation":{"Attrs":null,"Attacks":null},"SignalList":[{"Type":"XSS","Location":"q",)"
                   R"("Value":"v","Detector":"d","Redaction":0}]}])"),
            std::string::npos)
      << j;
  // An Error leaves out its empty ServerHostname and starts with LogLevel, while Meta and Signal
  // write that member even when it is empty.
  EXPECT_TRUE(j.ends_with(R"("Errors":[{"LogLevel":2,"Message":"hi","Timestamp":"2024-05-01T12:00:00Z"}]})")) << j;

  // A present but empty list or map is [] or {}, an absent one null.
  core::JsonWriter w;
  Summation present;
  present.Attrs.Mutable();
  present.Attacks.Mutable();
  WriteJson(w, present);
  EXPECT_EQ(*w.Finish(), R"({"Attrs":{},"Attacks":[]})");

  UploadBatch empty;
  empty.Metrics = std::make_shared<scriptengine::Metrics>(scriptengine::Metrics::New());
  // "b" is counted before "a", and the output still lists "a" first.
  empty.Metrics->Agent->IncBy("b", 2);
  empty.Metrics->Agent->IncBy("a", 1);
  empty.Metrics->Agent->SetGauge("g", 0.5);
  auto je = BatchJSON(empty, false);
  ASSERT_TRUE(je);
  EXPECT_TRUE(je->ends_with(R"("Metrics":{"Agent":{"GaugeMap":{"g":0.5},"CounterMap":{"a":1,"b":2}},)"
                            R"("Site":{"GaugeMap":{},"CounterMap":{}}},"Signals":null,"Errors":null})"))
      << *je;

  auto indented = BatchJSON(UploadBatch{}, true);
  ASSERT_TRUE(indented);
  EXPECT_TRUE(indented->starts_with("{\n  \"Meta\": {\n    \"ServerHostname\": \"\",\n")) << *indented;
  EXPECT_TRUE(indented->ends_with("\n  \"Metrics\": null,\n  \"Signals\": null,\n  \"Errors\": null\n}")) << *indented;

  // A value JSON cannot hold is an error, never a broken document.
  UploadBatch bad;
  // JSON has no form for NaN, so the whole dump fails.
  bad.Meta.ServerCPUPercent = std::nan("");
  EXPECT_FALSE(BatchJSON(bad, false));
  UploadBatch farFuture;
  // 31556952 seconds is an average Gregorian year, so this lies far beyond the year 9999. The
  // int64 factor keeps the product from overflowing an int.
  farFuture.Errors = {Error{"", LogLevelInfo, "x", At(int64_t{400000} * 31556952)}};
  EXPECT_FALSE(BatchJSON(farFuture, false));
}

TEST(UploadRecordJSON, RFC3339) {
  struct Case {
    int64_t sec;
    int32_t nsec;
    const char* want;
  };
  // The cases cover times before 1970, a leap day in a century year, and fractions with zeros at
  // either end: 120000000 gives .12 and 1 gives .000000001.
  for (const Case& c :
       {Case{0, 0, "1970-01-01T00:00:00Z"}, Case{-1, 0, "1969-12-31T23:59:59Z"},
        Case{951782400, 0, "2000-02-29T00:00:00Z"}, Case{1, 120000000, "1970-01-01T00:00:01.12Z"},
        Case{1, 1, "1970-01-01T00:00:01.000000001Z"}, Case{msgp::Time::kZeroUnixSeconds, 0, "0001-01-01T00:00:00Z"},
        Case{253402300799, 0, "9999-12-31T23:59:59Z"}}) {
    // AppendRFC3339 adds to its string, so each case starts with a new one.
    std::string out;
    ASSERT_TRUE(AppendRFC3339(out, At(c.sec, c.nsec))) << c.sec;
    EXPECT_EQ(out, c.want);
  }
  std::string out;
  // One second after the last accepted case the year would need five digits, which the format does
  // not allow.
  EXPECT_FALSE(AppendRFC3339(out, At(253402300800)));
}

}  // namespace
}  // namespace vorsel::agent
