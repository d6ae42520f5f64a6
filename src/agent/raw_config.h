// RawConfig: the option record, one field per option, and the option table
// that describes every option once: its name, the record field that holds it,
// its kind, its default text, its usage text and its dynamic and deprecated
// marks. Defaults, the file keys, the environment variables, the command-line
// flags, IsDefault, the JSON dump and the option listings are all driven from
// this one table.
//
// Thread safety: the table is built before main and only read afterwards. A
// RawConfig is a plain value owned by one load until it becomes part of a
// Config, after which nobody changes it.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/duration.h"
#include "core/error.h"

namespace vorsel::agent {

// A signed count of nanoseconds.
using Duration = core::Duration;

// Access key id to secret access key.
using SiteKeyMap = std::map<std::string, std::string>;

struct RawConfig {
  std::string RPCAddress;
  int64_t RPCVersion = 0;
  int64_t RPCWorkers = 0;
  std::string Accesskeyid;
  std::string Secretaccesskey;
  int64_t MaxInspecting = 0;
  int64_t MaxConnections = 0;
  int64_t MaxBacklog = 0;
  int64_t MaxProcs = 0;
  int64_t MaxRecords = 0;
  int64_t SamplePercent = 0;
  Duration CleanerInterval{0};
  Duration ContextExpiration{0};
  std::string UploadURL;
  Duration UploadInterval{0};
  bool UploadSendEmpty = false;
  std::string DownloadURL;
  std::string DownloadFailoverURL;
  Duration DownloadInterval{0};
  std::string DownloadConfigCache;
  std::string ServerHostname;
  std::string ClientIPHeader;
  std::string LocalNetworks;
  std::string LogOut;
  std::string ReverseProxyAccesslog;
  Duration ReverseProxyShutdownTimeout{0};
  Duration ReverseProxyConnTimeout{0};
  Duration ReverseProxyConnKeepalive{0};
  int64_t ReverseProxyConnIdleMax = 0;
  Duration ReverseProxyConnIdleTimeout{0};
  Duration ReverseProxyExpectContinueTimeout{0};
  Duration ReverseProxyReadTimeout{0};
  Duration ReverseProxyWriteTimeout{0};
  Duration ReverseProxyIdleTimeout{0};
  Duration ReverseProxyTLSHandshakeTimeout{0};
  bool ReverseProxyTLSInsecureSkipVerify = false;
  std::string ReverseProxyTLSMinVersion;
  std::string ReverseProxyTLSCipherSuites;
  bool ReverseProxyTrustProxyHeaders = false;
  bool ReverseProxyPassHostHeader = false;
  bool ReverseProxy = false;
  std::string ReverseProxyListener;
  std::string ReverseProxyUpstream;
  bool ReverseProxyTLS = false;
  std::string ReverseProxyTLSListener;
  std::string ReverseProxyTLSUpstream;
  std::string ReverseProxyTLSKey;
  std::string ReverseProxyTLSCert;
  // Empty means not set (written as null in the JSON dump).
  std::vector<std::string> FeatureFlags;
  std::string StatsdAddress;
  std::string CustomRequestHeaders;
  std::string DebugListener;
  bool DebugRPCSerial = false;
  int64_t DebugGCPercent = 0;
  Duration DebugDelay{0};
  int64_t DebugAlwaysReply = 0;
  bool DebugRPCTestHarness = false;
  bool DebugLogBlockedRequests = false;
  int64_t DebugLogConfigUpdates = 0;
  int64_t DebugLogRuleUpdates = 0;
  int64_t DebugLogWebInputs = 0;
  int64_t DebugLogWebOutputs = 0;
  int64_t DebugLogUploads = 0;
  bool DebugLogProxyRequests = false;
  int64_t DebugLogConnectionErrors = 0;
  std::string DebugLogRPCData;
  int64_t DebugStandalone = 0;
  bool DebugLogAllTheThings = false;
  bool DebugDisableProcessing = false;
  std::string DebugProfile;
  bool Legal = false;
  bool Version = false;
  bool UsageMarkdown = false;
  std::string Config;
  SiteKeyMap SiteKeys;

  // Whether the field named fieldName (a field name such as "RPCAddress", not
  // an option name) holds the value read from its default text. False for a
  // name that is no field and for lists and maps.
  bool IsDefault(std::string_view fieldName) const;
};

// Bits of debug-standalone.
inline constexpr int64_t StandaloneNoUploads = 1;
inline constexpr int64_t StandaloneNoDownloads = 2;
inline constexpr int64_t StandaloneEmptyRules = 4;

enum class FieldKind { kText, kInt, kBool, kDuration, kList, kMap };

// The kind's name in messages ("string", "int64", "bool", "duration",
// "[]string", "map[string]string").
std::string_view FieldKindName(FieldKind k);

// Where a field lives in the record.
using FieldMember = std::variant<std::string RawConfig::*, int64_t RawConfig::*, bool RawConfig::*,
                                 Duration RawConfig::*, std::vector<std::string> RawConfig::*, SiteKeyMap RawConfig::*>;

// One row of the option table.
struct OptionInfo {
  std::string_view option;  // "rpc-address"
  std::string_view field;   // "RPCAddress"; empty for an option without a field
  FieldMember member{};     // meaningful only when field is not empty
  const char* defaultText;  // nullptr: no default text
  bool fileKey;             // may be set from the configuration file
  bool dynamic;             // may be sent by the server with the rules
  bool deprecated;
  std::string_view usage;

  bool HasField() const { return !field.empty(); }
  FieldKind Kind() const { return static_cast<FieldKind>(member.index()); }
  // "VORSEL_" and the option name upper-cased, "-" replaced by "_".
  std::string EnvName() const;
};

// Every row, the record's fields in declaration order and then the options
// without a field.
std::span<const OptionInfo> OptionTable();

// The row of an option name (exact), or nullptr.
const OptionInfo* FindOption(std::string_view option);
// The row of a record field name (exact), or nullptr.
const OptionInfo* FindField(std::string_view field);

// Reading and writing one field's value in the forms of the environment and
// the command line.
//
// Reads text into the field: text as written; a signed decimal integer; one of
// the boolean words; duration text; a list split at every ","; a map is refused.
core::Status SetFieldFromText(RawConfig& raw, const OptionInfo& opt, std::string_view text);
// The field's value in its written form: durations as "1m30s", lists "[a b]",
// maps "map[k:v]". With mask set, secret values are written as "redacted".
std::string FieldString(const RawConfig& raw, const OptionInfo& opt, bool mask);

// Sets every field that has a default text to the value read from it.
void ApplyDefaults(RawConfig& raw);

}  // namespace vorsel::agent
