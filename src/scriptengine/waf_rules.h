// WAFRules: the decoded content of a rules package, its MessagePack codec, and
// the package form itself.
//
// A rules package has three layers, outermost first: a JWE compact text with
// "alg" "dir" and "enc" "A128GCM" whose content key comes from a GetKeyFn;
// inside it a zlib stream (header and Adler-32 checksum checked); inflated, the
// MessagePack map of one WAFRules record. Unpack opens a package, Pack makes
// one (the producing side; the agent itself only opens them).
//
// Limits on hostile input: a package above kMaxPackageSize bytes is refused
// before it is parsed, and inflation stops with an error once the output
// would pass kMaxInflatedSize bytes.
//
// Thread safety: a WAFRules record belongs to the one caller that fills it;
// const operations may run concurrently.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "msgp/any.h"
#include "msgp/error.h"
#include "msgp/reader.h"
#include "msgp/writer.h"
#include "scriptengine/site_keys.h"

namespace vorsel::scriptengine {

inline constexpr std::size_t kMaxPackageSize = std::size_t{64} << 20;    // 64 MiB
inline constexpr std::size_t kMaxInflatedSize = std::size_t{256} << 20;  // 256 MiB

struct WAFRules {
  // Configuration that travels with the package; absent unless the package
  // carries a non-empty one. Not used to build the rule set.
  std::optional<msgp::AnyMap> Config;
  std::string InitRules;
  std::string ExecRules;
  std::string PostRules;

  // The codec: a map of "Config", "InitRules", "ExecRules", "PostRules" in
  // that order when written; keys in any order (str or bin) when read, unknown
  // ones skipped, absent ones leaving their members as they were.
  msgp::Status DecodeMsg(msgp::Reader& r);
  msgp::Status EncodeMsg(msgp::Writer& w) const;
  // Appends the encoding to b.
  msgp::Status MarshalMsg(std::string& b) const;
  // Reads one record from the front of bytes; returns the bytes behind it.
  msgp::Result<std::string_view> UnmarshalMsg(std::string_view bytes);
  // An upper bound of the encoded size.
  std::size_t Msgsize() const;

  // Fills this record from a rules package and returns the inflated
  // MessagePack bytes. On failure the record may hold part of the data.
  core::Result<std::string> Unpack(std::string_view package, const GetKeyFn& getKey);
  // Makes a rules package of this record under key id kid.
  core::Result<std::string> Pack(std::string_view kid, std::int64_t version, const GetKeyFn& getKey) const;
};

namespace detail {
// The zlib layer: inflates one stream (RFC 1950) of at most limit bytes, with
// the error prefixes of Unpack ("unable to create decompressor: ", "unable to
// decompress: ", "unable to close decompressor: "); bytes behind the end of
// the stream are ignored. DeflateZlib compresses at level 9 with the prefixes
// of Pack ("unable to write gzip 1/2/3: ").
core::Result<std::string> InflateZlib(std::string_view data, std::size_t limit);
core::Result<std::string> DeflateZlib(std::string_view data);
}  // namespace detail

}  // namespace vorsel::scriptengine
