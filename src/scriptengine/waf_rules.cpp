/*
 * Turns a rule set into an encrypted package and back. Pack encodes the record, compresses it and
 * encrypts the result; Unpack undoes these steps in reverse, asking the key function for the key
 * once the package header has been parsed. The zlib helpers work in bounded chunks on a growing
 * buffer, and inflation has an output limit. Decoding writes straight into the object, so a failed
 * decode can leave it partly changed.
 */
#include "scriptengine/waf_rules.h"

#include <zlib.h>

#include <algorithm>
#include <climits>

#include "crypto/jwe.h"
#include "msgp/append.h"

namespace vorsel::scriptengine {
namespace {

// zlib counts in uInt; feed and drain it in chunks that fit.
constexpr std::size_t kZChunk = std::size_t{1} << 30;
// Caps only the first output buffer; larger results are reached by doubling.
constexpr std::size_t kInitialInflateSize = std::size_t{16} << 20;

// Prefers zlib's own text, which can be absent, for instance when initialisation fails.
std::string ZlibMessage(const z_stream& s, int rc) {
  if (s.msg != nullptr) return s.msg;
  switch (rc) {
    case Z_MEM_ERROR:
      return "out of memory";
    case Z_STREAM_ERROR:
      return "invalid compression state";
    case Z_VERSION_ERROR:
      return "incompatible zlib version";
    default:
      return "zlib error " + std::to_string(rc);
  }
}

// Checks the two-byte zlib header (RFC 1950): method 8 (deflate), a window of
// at most 32 KiB, the check bits, and no preset dictionary.
core::Status CheckZlibHeader(std::string_view data) {
  if (data.empty()) return core::Err("EOF");
  if (data.size() < 2) return core::Err("unexpected EOF");
  auto cmf = static_cast<unsigned char>(data[0]);
  auto flg = static_cast<unsigned char>(data[1]);
  // For example, 78 9c passes: the low nibble of 78 is 8, its high nibble 7 means a 32 KiB window,
  // and 0x789c is 30876, which is 31 times 996.
  if ((cmf & 0x0f) != 8 || (cmf >> 4) > 7 || ((cmf << 8) | flg) % 31 != 0) return core::Err("invalid zlib header");
  if (flg & 0x20) return core::Err("zlib stream needs a preset dictionary");
  return core::Ok();
}

}  // namespace

namespace detail {

core::Result<std::string> InflateZlib(std::string_view data, std::size_t limit) {
  // Done before zlib is initialised, so this return has nothing to release.
  if (auto st = CheckZlibHeader(data); !st) return core::Err(st.error().Wrap("unable to create decompressor: "));
  z_stream s{};
  // 15 window bits accept the largest window the header check lets through, with the zlib wrapper
  // expected.
  int rc = inflateInit2(&s, 15);
  if (rc != Z_OK) return core::Err("unable to create decompressor: " + ZlibMessage(s, rc));
  // The buffer may grow to one byte over the limit, which is enough to detect oversized output
  // without inflating the rest. A 1000-byte input starts at 4096 bytes; with a limit of 10000 the
  // buffer then grows to 8192 and 10001, and filling that is an error.
  std::string out;
  // Start at four times the input (at most 16 MiB) and double from there.
  out.resize(std::min({std::max<std::size_t>(data.size() * 4, 4096), kInitialInflateSize, limit + 1}));
  std::size_t inPos = 0;
  std::size_t outPos = 0;
  core::Status status = core::Ok();
  for (;;) {
    if (outPos == out.size()) {
      if (out.size() > limit) {
        status = core::Err("unable to decompress: inflated size exceeds " + std::to_string(limit) + " bytes");
        break;
      }
      out.resize(std::min(out.size() * 2, limit + 1));
    }
    std::size_t inAvail = std::min(data.size() - inPos, kZChunk);
    std::size_t outAvail = std::min(out.size() - outPos, kZChunk);
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + inPos));
    s.avail_in = static_cast<uInt>(inAvail);
    // The pointers are set again on each pass because a resize can move the buffer.
    s.next_out = reinterpret_cast<Bytef*>(out.data() + outPos);
    s.avail_out = static_cast<uInt>(outAvail);
    rc = inflate(&s, Z_NO_FLUSH);
    // zlib lowers avail_in and avail_out as it works, so the differences are the bytes read and
    // written.
    inPos += inAvail - s.avail_in;
    outPos += outAvail - s.avail_out;
    // Reported only after the checksum at the end of the stream has matched.
    if (rc == Z_STREAM_END) break;
    if (rc == Z_OK) continue;
    if (rc == Z_BUF_ERROR && s.avail_out == 0) continue;  // output full: grow and go on
    // No progress with all input consumed means a truncated stream. The pass that takes the last
    // bytes can still return Z_OK; the next one, with nothing to read, ends here.
    if (rc == Z_BUF_ERROR && inPos == data.size()) {
      status = core::Err("unable to decompress: unexpected EOF");
    } else if (rc == Z_NEED_DICT) {
      status = core::Err("unable to decompress: zlib stream needs a preset dictionary");
    } else {
      status = core::Err("unable to decompress: " + ZlibMessage(s, rc));
    }
    break;
  }
  // A stream can end exactly as it fills the extra byte, leaving the loop before the check at its
  // top runs.
  if (status && outPos > limit) {
    status = core::Err("unable to decompress: inflated size exceeds " + std::to_string(limit) + " bytes");
  }
  // Each way out of the loop passes here, so zlib's state is always released. An earlier error
  // takes precedence over one from closing.
  rc = inflateEnd(&s);
  if (!status) return std::unexpected(status.error());
  if (rc != Z_OK) return core::Err("unable to close decompressor: " + ZlibMessage(s, rc));
  out.resize(outPos);
  return out;
}

core::Result<std::string> DeflateZlib(std::string_view data) {
  z_stream s{};
  int rc = deflateInit(&s, Z_BEST_COMPRESSION);
  if (rc != Z_OK) return core::Err("unable to write gzip 1: " + ZlibMessage(s, rc));
  std::string out;
  // uLong has 32 bits on some platforms, so the size is clamped before the cast. Should the bound
  // prove too small, the loop enlarges the buffer.
  out.resize(deflateBound(&s, static_cast<uLong>(std::min<std::size_t>(data.size(), ULONG_MAX))) + 64);
  std::size_t inPos = 0;
  std::size_t outPos = 0;
  for (;;) {
    if (outPos == out.size()) out.resize(out.size() * 2);
    std::size_t inAvail = std::min(data.size() - inPos, kZChunk);
    std::size_t outAvail = std::min(out.size() - outPos, kZChunk);
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + inPos));
    s.avail_in = static_cast<uInt>(inAvail);
    s.next_out = reinterpret_cast<Bytef*>(out.data() + outPos);
    s.avail_out = static_cast<uInt>(outAvail);
    // Z_FINISH may be given only with the final chunk and must then be repeated until the stream
    // ends; last stays true from there on. An input of 1.5 GiB sends 1 GiB with Z_NO_FLUSH and the
    // rest with Z_FINISH, while an empty input finishes at once.
    bool last = inPos + inAvail == data.size();
    rc = deflate(&s, last ? Z_FINISH : Z_NO_FLUSH);
    inPos += inAvail - s.avail_in;
    outPos += outAvail - s.avail_out;
    if (rc == Z_STREAM_END) break;
    // Z_BUF_ERROR only says that this pass made no progress, so it is not treated as a failure.
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      std::string m = ZlibMessage(s, rc);
      deflateEnd(&s);
      return core::Err("unable to write gzip 2: " + m);
    }
  }
  rc = deflateEnd(&s);
  if (rc != Z_OK) return core::Err("unable to write gzip 3: " + ZlibMessage(s, rc));
  out.resize(outPos);
  return out;
}

}  // namespace detail

// Accepts the fields in any order and skips unknown ones. A field absent from the input keeps its
// earlier value.
msgp::Status WAFRules::DecodeMsg(msgp::Reader& r) {
  auto fields = r.ReadMapHeader();
  if (!fields) return std::unexpected(fields.error());
  for (uint32_t i = 0; i < *fields; ++i) {
    bool tooLong = false;
    auto key = r.ReadKey(&tooLong);
    if (!key) return std::unexpected(key.error());
    // An overlong key matches no field, but its value must still be skipped to bring the reader to
    // the next key.
    std::string_view k = tooLong ? std::string_view() : *key;
    if (!tooLong && k == "Config") {
      auto entries = r.ReadMapHeader();
      if (!entries) return std::unexpected(entries.error());
      // An existing map is emptied and reused. A missing one is made only if entries follow, so
      // Config is present whenever the loop below dereferences it.
      if (Config) {
        Config->clear();
      } else if (*entries > 0) {
        Config.emplace();
      }
      std::string name;
      for (uint32_t j = 0; j < *entries; ++j) {
        if (auto st = r.ReadString(name); !st) return st;
        msgp::Any value;
        if (auto st = msgp::ReadAny(r, value); !st) return st;
        // When a name occurs twice, the later value wins.
        Config->insert_or_assign(name, std::move(value));
      }
    } else if (!tooLong && k == "InitRules") {
      if (auto st = r.ReadString(InitRules); !st) return st;
    } else if (!tooLong && k == "ExecRules") {
      if (auto st = r.ReadString(ExecRules); !st) return st;
    } else if (!tooLong && k == "PostRules") {
      if (auto st = r.ReadString(PostRules); !st) return st;
    } else {
      if (auto st = r.Skip(); !st) return st;
    }
  }
  return {};
}

msgp::Status WAFRules::MarshalMsg(std::string& b) const {
  msgp::Require(b, Msgsize());
  // fixmap of 4, then "Config".
  b.append(
      "\x84\xa6"
      "Config",
      8);
  // A missing Config is written as an empty map, so the record always has its four fields.
  if (Config) {
    msgp::AppendMapHeader(b, static_cast<uint32_t>(Config->size()));
    for (const auto& [name, value] : *Config) {
      msgp::AppendString(b, name);
      msgp::AppendAny(b, value);
    }
  } else {
    msgp::AppendMapHeader(b, 0);
  }
  b.append(
      "\xa9"
      "InitRules",
      10);
  msgp::AppendString(b, InitRules);
  // The literal is split because the E of ExecRules is a hexadecimal digit and would otherwise
  // join the escape. The length 10 is the header byte plus nine letters.
  b.append(
      "\xa9"
      "ExecRules",
      10);
  msgp::AppendString(b, ExecRules);
  b.append(
      "\xa9"
      "PostRules",
      10);
  msgp::AppendString(b, PostRules);
  return {};
}

msgp::Status WAFRules::EncodeMsg(msgp::Writer& w) const {
  if (auto st = MarshalMsg(w.Buffer()); !st) return st;
  return w.Commit();
}

// On success, returns what follows the record, as a view into the caller's bytes.
msgp::Result<std::string_view> WAFRules::UnmarshalMsg(std::string_view bytes) {
  msgp::Reader r(bytes);
  if (auto st = DecodeMsg(r); !st) return std::unexpected(st.error());
  return r.Remaining();
}

// An upper bound that allows 5 bytes for each map or string header. The 13 is the 8 bytes up to
// Config plus its map header; the 45 is three 10-byte field names plus three string headers.
std::size_t WAFRules::Msgsize() const {
  std::size_t n = 13;
  if (Config) {
    for (const auto& [name, value] : *Config) n += 5 + name.size() + msgp::AnySize(value);
  }
  return n + 45 + InitRules.size() + ExecRules.size() + PostRules.size();
}

core::Result<std::string> WAFRules::Unpack(std::string_view package, const GetKeyFn& getKey) {
  // Tested before parsing, so an oversized package costs no further work.
  if (package.size() > kMaxPackageSize) {
    return core::Err("unable to parse encrypted message: rules package larger than " + std::to_string(kMaxPackageSize) +
                     " bytes");
  }
  auto jwe = crypto::ParseJweCompact(package);
  if (!jwe) return core::Err(jwe.error().Wrap("unable to parse encrypted message: "));
  if (!getKey) return core::Err("unable to get key: no key function");
  auto key = getKey(KeyHeaders{{"kid", jwe->kid}});
  if (!key) return core::Err(key.error().Wrap("unable to get key: "));
  auto plain = crypto::DecryptJwe(*jwe, *key);
  if (!plain) return core::Err(plain.error().Wrap("unable to decrypt rules: "));
  auto inflated = detail::InflateZlib(*plain, kMaxInflatedSize);
  if (!inflated) return std::unexpected(inflated.error());
  // The object is first touched here, so any earlier failure leaves its rules unchanged. The
  // caller receives the inflated record itself as well.
  if (auto rest = UnmarshalMsg(*inflated); !rest) {
    return core::Err(rest.error().Wrap("problem unmarshalling data: "));
  }
  return inflated;
}

core::Result<std::string> WAFRules::Pack(std::string_view kid, std::int64_t version, const GetKeyFn& getKey) const {
  std::string encoded;
  encoded.reserve(50000);
  if (auto st = MarshalMsg(encoded); !st) return std::unexpected(core::Error(st.error()));
  // Compression has to come before encryption, because ciphertext hardly compresses.
  auto compressed = detail::DeflateZlib(encoded);
  if (!compressed) return std::unexpected(compressed.error());
  if (!getKey) return core::Err("unable to get raw key: no key function");
  // The version goes to the key function alone; the encrypter is given just the key and the kid.
  auto key = getKey(KeyHeaders{{"kid", std::string(kid)}, {"version", std::to_string(version)}});
  if (!key) return core::Err(key.error().Wrap("unable to get raw key: "));
  auto encrypter = crypto::JweEncrypter::New(*key, kid);
  if (!encrypter) return core::Err(encrypter.error().Wrap("unable to create encrypter: "));
  auto text = encrypter->EncryptCompact(*compressed);
  if (!text) return core::Err(text.error().Wrap("unable to encrypt: "));
  return text;
}

}  // namespace vorsel::scriptengine
