/*
 * Holds the table that ties an option's command-line name to its RawConfig field, default text and
 * help text, and offers lookups by option name or by field name. The lookups hand out pointers
 * into this constant array, so nothing is copied and the caller frees nothing. The environment
 * variable's name is not stored: EnvName derives it from the option name. FieldKindName is
 * separate from the table and turns a field's kind into a printable type name. A new option with a
 * field needs a row at the place its field has in RawConfig, and the lookups then find it without
 * further change.
 */
#include <algorithm>
#include <cctype>

#include "agent/raw_config.h"

namespace vorsel::agent {

namespace {

// The endpoints of the collector and the rules service.
constexpr const char* kDefaultUploadURL = "https://collector.vorsel.net/0/push";
// Default text of the download-url row. It holds for any load in which no later source sets that
// option, so a change here reaches installations that leave the option unset.
constexpr const char* kDefaultDownloadURL = "https://rules.vorsel.net";
// Default text of the download-failover-url row, which by its help text is for when download-url
// is not available. It names another host than kDefaultDownloadURL; with the same host in both,
// one outage would take out the two together.
constexpr const char* kDefaultDownloadFailoverURL = "https://rules-eu.vorsel.net";

// The option table: the record's fields in declaration order, then the one
// option that has no field.
const OptionInfo kOptions[] = {
    {"rpc-address", "RPCAddress", FieldMember(static_cast<std::string RawConfig::*>(&RawConfig::RPCAddress)),
     "unix:/var/run/vorsel.sock", true, false, false, "RPC interface to listen on"},
    {"rpc-version", "RPCVersion", FieldMember(static_cast<int64_t RawConfig::*>(&RawConfig::RPCVersion)), "0", true,
     true, false, "RPC protocol version"},
    {"rpc-workers", "RPCWorkers", FieldMember(static_cast<int64_t RawConfig::*>(&RawConfig::RPCWorkers)), "0", true,
     true, false, "RPC workers to use, with the default set to `max-procs`"},
    {"accesskeyid", "Accesskeyid", FieldMember(static_cast<std::string RawConfig::*>(&RawConfig::Accesskeyid)), nullptr,
     true, false, false, "set accesskeyid, required in most cases"},
    {"secretaccesskey", "Secretaccesskey",
     FieldMember(static_cast<std::string RawConfig::*>(&RawConfig::Secretaccesskey)), nullptr, true, false, false,
     "set secretaccesskey, required along with accesskeyid in most cases"},
    {"max-inspecting", "MaxInspecting", FieldMember(static_cast<int64_t RawConfig::*>(&RawConfig::MaxInspecting)), "0",
     true, true, false, "maximum in-flight transactions engine can be inspecting, 0 = unlimited"},
    {"max-connections", "MaxConnections", FieldMember(static_cast<int64_t RawConfig::*>(&RawConfig::MaxConnections)),
     "0", true, true, false, "maximum in-flight RPC connections, 0 = unlimited"},
    {"max-backlog", "MaxBacklog", FieldMember(static_cast<int64_t RawConfig::*>(&RawConfig::MaxBacklog)), "100", true,
     true, false, "maximum RPC requests in queue"},
    {"max-procs", "MaxProcs", FieldMember(static_cast<int64_t RawConfig::*>(&RawConfig::MaxProcs)), "0", true, true,
     false, "number of CPUs to use"},
    {"max-records", "MaxRecords", FieldMember(static_cast<int64_t RawConfig::*>(&RawConfig::MaxRecords)), "100000",
     true, true, false, "maximum number of records held while waiting to send upstream"},
    {"sample-percent", "SamplePercent", FieldMember(static_cast<int64_t RawConfig::*>(&RawConfig::SamplePercent)),
     "100", true, true, false, "Sample input, 100=process everything, 0=ignore everything"},
    {"cleaner-interval", "CleanerInterval",
     FieldMember(static_cast<Duration RawConfig::*>(&RawConfig::CleanerInterval)), "10s", true, true, false,
     "how often to run cleanup routine"},
    {"context-expiration", "ContextExpiration",
     FieldMember(static_cast<Duration RawConfig::*>(&RawConfig::ContextExpiration)), "10s", true, true, false,
     "how long to keep request context to match with response before cleanup"},
    {"upload-url", "UploadURL", FieldMember(static_cast<std::string RawConfig::*>(&RawConfig::UploadURL)),
     kDefaultUploadURL, true, true, false, "upload url to receive request and signal information"},
    {"upload-interval", "UploadInterval", FieldMember(static_cast<Duration RawConfig::*>(&RawConfig::UploadInterval)),
     "30s", true, true, false, "how often to upload request data"},
    {"upload-send-empty", "UploadSendEmpty", FieldMember(static_cast<bool RawConfig::*>(&RawConfig::UploadSendEmpty)),
     "true", true, true, false, "upload metadata even if no requests or signals were received"},
    {"download-url", "DownloadURL", FieldMember(static_cast<std::string RawConfig::*>(&RawConfig::DownloadURL)),
     kDefaultDownloadURL, true, true, false, "where to check and download new rules"},
    {"download-failover-url", "DownloadFailoverURL",
     FieldMember(static_cast<std::string RawConfig::*>(&RawConfig::DownloadFailoverURL)), kDefaultDownloadFailoverURL,
     true, true, false, "where to check and download new rules if download-url is not available"},
    {"download-interval", "DownloadInterval",
     FieldMember(static_cast<Duration RawConfig::*>(&RawConfig::DownloadInterval)), "30s", true, true, false,
     "how often to check for new rules"},
    {"download-config-cache", "DownloadConfigCache",
     FieldMember(static_cast<std::string RawConfig::*>(&RawConfig::DownloadConfigCache)), "", true, false, false,
     "location to cache latest downloaded config"},
    {"server-hostname", "ServerHostname",
     FieldMember(static_cast<std::string RawConfig::*>(&RawConfig::ServerHostname)), nullptr, true, false, false,
     "server hostname, default is to ask OS"},
    {"client-ip-header", "ClientIPHeader",
     FieldMember(static_cast<std::string RawConfig::*>(&RawConfig::ClientIPHeader)), "X-Forwarded-For", true, true,
     false, "request header containing requesting client IP address"},
    {"local-networks", "LocalNetworks", FieldMember(static_cast<std::string RawConfig::*>(&RawConfig::LocalNetworks)),
     "all", true, true, false, "set local networks for determining real client IP (CSV of CIDR, 'all' or 'private')"},
    {"log-out", "LogOut", FieldMember(static_cast<std::string RawConfig::*>(&RawConfig::LogOut)), nullptr, true, false,
     false, "log output location, 'stderr', 'stdout', or file name"},
    {"reverse-proxy-accesslog", "ReverseProxyAccesslog",
     FieldMember(static_cast<std::string RawConfig::*>(&RawConfig::ReverseProxyAccesslog)), nullptr, true, false, false,
     "reverse proxy access log filename"},
    {"reverse-proxy-shutdown-timeout", "ReverseProxyShutdownTimeout",
     FieldMember(static_cast<Duration RawConfig::*>(&RawConfig::ReverseProxyShutdownTimeout)), "30s", true, true, false,
     "reverse proxy shutdown timeout for transactions to complete"},
    {"reverse-proxy-conn-timeout", "ReverseProxyConnTimeout",
     FieldMember(static_cast<Duration RawConfig::*>(&RawConfig::ReverseProxyConnTimeout)), "30s", true, true, false,
     "reverse proxy connection timeout"},
    {"reverse-proxy-conn-keepalive", "ReverseProxyConnKeepalive",
     FieldMember(static_cast<Duration RawConfig::*>(&RawConfig::ReverseProxyConnKeepalive)), "30s", true, true, false,
     "reverse proxy connection keepalive interval"},
    {"reverse-proxy-conn-idle-max", "ReverseProxyConnIdleMax",
     FieldMember(static_cast<int64_t RawConfig::*>(&RawConfig::ReverseProxyConnIdleMax)), "100", true, true, false,
     "reverse proxy max idle connections"},
    {"reverse-proxy-conn-idle-timeout", "ReverseProxyConnIdleTimeout",
     FieldMember(static_cast<Duration RawConfig::*>(&RawConfig::ReverseProxyConnIdleTimeout)), "90s", true, true, false,
     "reverse proxy idle connection timeout"},
    {"reverse-proxy-expect-continue-timeout", "ReverseProxyExpectContinueTimeout",
     FieldMember(static_cast<Duration RawConfig::*>(&RawConfig::ReverseProxyExpectContinueTimeout)), "1s", true, true,
     false, "reverse proxy timeout waiting for continue after expect"},
    {"reverse-proxy-read-timeout", "ReverseProxyReadTimeout",
     FieldMember(static_cast<Duration RawConfig::*>(&RawConfig::ReverseProxyReadTimeout)), "0", true, true, false,
     "reverse proxy read timeout"},
    {"reverse-proxy-write-timeout", "ReverseProxyWriteTimeout",
     FieldMember(static_cast<Duration RawConfig::*>(&RawConfig::ReverseProxyWriteTimeout)), "0", true, true, false,
     "reverse proxy write timeout"},
    {"reverse-proxy-idle-timeout", "ReverseProxyIdleTimeout",
     FieldMember(static_cast<Duration RawConfig::*>(&RawConfig::ReverseProxyIdleTimeout)), "0", true, true, false,
     "reverse proxy idle timeout"},
    {"reverse-proxy-tls-handshake-timeout", "ReverseProxyTLSHandshakeTimeout",
     FieldMember(static_cast<Duration RawConfig::*>(&RawConfig::ReverseProxyTLSHandshakeTimeout)), "10s", true, true,
     false, "reverse proxy TLS handshake timeout"},
    {"reverse-proxy-tls-insecure-skip-verify", "ReverseProxyTLSInsecureSkipVerify",
     FieldMember(static_cast<bool RawConfig::*>(&RawConfig::ReverseProxyTLSInsecureSkipVerify)), "false", true, true,
     false, "insecurely skip reverse proxy upstream TLS verification"},
    {"reverse-proxy-tls-min-version", "ReverseProxyTLSMinVersion",
     FieldMember(static_cast<std::string RawConfig::*>(&RawConfig::ReverseProxyTLSMinVersion)), "1.0", true, true,
     false, "reverse proxy TLS listener min version"},
    {"reverse-proxy-tls-cipher-suites", "ReverseProxyTLSCipherSuites",
     FieldMember(static_cast<std::string RawConfig::*>(&RawConfig::ReverseProxyTLSCipherSuites)),
     "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256,TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA,TLS_RSA_WITH_AES_128_CBC_SHA", true,
     true, false, "reverse proxy TLS listener cipher suites (comma separated, empty to get list)"},
    {"reverse-proxy-trust-proxy-headers", "ReverseProxyTrustProxyHeaders",
     FieldMember(static_cast<bool RawConfig::*>(&RawConfig::ReverseProxyTrustProxyHeaders)), "true", true, true, false,
     "trust the incoming proxy (X-Forwarded-For*) header values"},
    {"reverse-proxy-pass-host-header", "ReverseProxyPassHostHeader",
     FieldMember(static_cast<bool RawConfig::*>(&RawConfig::ReverseProxyPassHostHeader)), "true", true, true, false,
     "pass the client supplied host header"},
    {"reverse-proxy", "ReverseProxy", FieldMember(static_cast<bool RawConfig::*>(&RawConfig::ReverseProxy)), nullptr,
     true, true, false, "enable the reverse proxy, which requires setting a listener and upstream"},
    {"reverse-proxy-listener", "ReverseProxyListener",
     FieldMember(static_cast<std::string RawConfig::*>(&RawConfig::ReverseProxyListener)), nullptr, true, true, false,
     "reverse proxy listener address:port"},
    {"reverse-proxy-upstream", "ReverseProxyUpstream",
     FieldMember(static_cast<std::string RawConfig::*>(&RawConfig::ReverseProxyUpstream)), nullptr, true, true, false,
     "reverse proxy upstream, comma separated address:port"},
    {"reverse-proxy-tls", "ReverseProxyTLS", FieldMember(static_cast<bool RawConfig::*>(&RawConfig::ReverseProxyTLS)),
     nullptr, true, true, false, "enable the TLS reverse proxy, which requires setting a listener and upstream"},
    {"reverse-proxy-tls-listener", "ReverseProxyTLSListener",
     FieldMember(static_cast<std::string RawConfig::*>(&RawConfig::ReverseProxyTLSListener)), nullptr, true, true,
     false, "reverse proxy TLS listener address:port"},
    {"reverse-proxy-tls-upstream", "ReverseProxyTLSUpstream",
     FieldMember(static_cast<std::string RawConfig::*>(&RawConfig::ReverseProxyTLSUpstream)), nullptr, true, true,
     false, "reverse proxy TLS upstream, comma separated address:port[:scheme] with default scheme=https"},
    {"reverse-proxy-tls-key", "ReverseProxyTLSKey",
     FieldMember(static_cast<std::string RawConfig::*>(&RawConfig::ReverseProxyTLSKey)), nullptr, true, true, false,
     "reverse proxy TLS private key file (PEM format)"},
    {"reverse-proxy-tls-cert", "ReverseProxyTLSCert",
     FieldMember(static_cast<std::string RawConfig::*>(&RawConfig::ReverseProxyTLSCert)), nullptr, true, true, false,
     "reverse proxy TLS certificate file (PEM format)"},
    {"feature-flags", "FeatureFlags",
     FieldMember(static_cast<std::vector<std::string> RawConfig::*>(&RawConfig::FeatureFlags)), nullptr, true, true,
     false, "enable (or disable by prefixing with a '-') feature flags (EX: 'feature1,-feature2')"},
    {"statsd-address", "StatsdAddress", FieldMember(static_cast<std::string RawConfig::*>(&RawConfig::StatsdAddress)),
     nullptr, true, false, false, "set the statsd address to send metrics"},
    {"custom-request-headers", "CustomRequestHeaders",
     FieldMember(static_cast<std::string RawConfig::*>(&RawConfig::CustomRequestHeaders)), nullptr, true, true, false,
     "add custom headers to the RPC response, which will be added to the HTTP request by the module [format is CSV if "
     "name:val pairs with $AgentResponse, $RequestID, $TagList dynamic values]"},
    {"debug-listener", "DebugListener", FieldMember(static_cast<std::string RawConfig::*>(&RawConfig::DebugListener)),
     nullptr, true, false, false, "interface:port of debug HTTP interface"},
    {"debug-rpc-serial", "DebugRPCSerial", FieldMember(static_cast<bool RawConfig::*>(&RawConfig::DebugRPCSerial)),
     nullptr, true, false, false, "debugging mode for RPC where requests are processed serially"},
    {"debug-gc-percent", "DebugGCPercent", FieldMember(static_cast<int64_t RawConfig::*>(&RawConfig::DebugGCPercent)),
     "0", true, false, false, "sets the memory manager's internal collection-target percentage, 0=keep the default"},
    {"debug-delay", "DebugDelay", FieldMember(static_cast<Duration RawConfig::*>(&RawConfig::DebugDelay)), nullptr,
     true, false, false, "adds an artificial delay for each request"},
    {"debug-always-reply", "DebugAlwaysReply",
     FieldMember(static_cast<int64_t RawConfig::*>(&RawConfig::DebugAlwaysReply)), "-1", true, false, false,
     "overrule agent response with value provided, -1=normal behavior"},
    {"debug-rpc-test-harness", "DebugRPCTestHarness",
     FieldMember(static_cast<bool RawConfig::*>(&RawConfig::DebugRPCTestHarness)), nullptr, true, false, false,
     "enable RPC test harness mode"},
    {"debug-log-blocked-requests", "DebugLogBlockedRequests",
     FieldMember(static_cast<bool RawConfig::*>(&RawConfig::DebugLogBlockedRequests)), nullptr, true, false, false,
     "log when a request is blocked"},
    {"debug-log-config-updates", "DebugLogConfigUpdates",
     FieldMember(static_cast<int64_t RawConfig::*>(&RawConfig::DebugLogConfigUpdates)), nullptr, true, false, false,
     "log when config updated or checked, 0=off, 1=updated, 2=more details"},
    {"debug-log-rule-updates", "DebugLogRuleUpdates",
     FieldMember(static_cast<int64_t RawConfig::*>(&RawConfig::DebugLogRuleUpdates)), nullptr, true, false, true,
     "same as debug-log-config-updates (use debug-log-config-updates instead)"},
    {"debug-log-web-inputs", "DebugLogWebInputs",
     FieldMember(static_cast<int64_t RawConfig::*>(&RawConfig::DebugLogWebInputs)), nullptr, true, false, false,
     "log inputs coming from the web server: 0=off, 1=json, 2=json-pretty"},
    {"debug-log-web-outputs", "DebugLogWebOutputs",
     FieldMember(static_cast<int64_t RawConfig::*>(&RawConfig::DebugLogWebOutputs)), nullptr, true, false, false,
     "log outputs going back to the web server: 0=off,1=json,2=json-pretty"},
    {"debug-log-uploads", "DebugLogUploads",
     FieldMember(static_cast<int64_t RawConfig::*>(&RawConfig::DebugLogUploads)), nullptr, true, false, false,
     "log what is being sent to Quarnel Labs"},
    {"debug-log-proxy-requests", "DebugLogProxyRequests",
     FieldMember(static_cast<bool RawConfig::*>(&RawConfig::DebugLogProxyRequests)), nullptr, true, false, false,
     "generates debug output of proxied requests"},
    {"debug-log-connection-errors", "DebugLogConnectionErrors",
     FieldMember(static_cast<int64_t RawConfig::*>(&RawConfig::DebugLogConnectionErrors)), nullptr, true, false, false,
     "log when connections are dropped due an error. 0=off,1=on"},
    {"debug-log-rpc-data", "DebugLogRPCData",
     FieldMember(static_cast<std::string RawConfig::*>(&RawConfig::DebugLogRPCData)), nullptr, true, false, false,
     "log (hexdump) raw RPC data to the given file"},
    {"debug-standalone", "DebugStandalone", FieldMember(static_cast<int64_t RawConfig::*>(&RawConfig::DebugStandalone)),
     nullptr, true, false, false,
     "standalone bit field: 0=normal, 1=no uploads, 2=no downloads, 3=no networking, 4=use empty rules, 7=no "
     "networking and empty rules"},
    {"debug-log-all-the-things", "DebugLogAllTheThings",
     FieldMember(static_cast<bool RawConfig::*>(&RawConfig::DebugLogAllTheThings)), nullptr, true, false, false,
     "log all the things"},
    {"debug-disable-processing", "DebugDisableProcessing",
     FieldMember(static_cast<bool RawConfig::*>(&RawConfig::DebugDisableProcessing)), nullptr, true, false, false,
     "if true all messages from the module are ignored"},
    {"debug-profile", "DebugProfile", FieldMember(static_cast<std::string RawConfig::*>(&RawConfig::DebugProfile)),
     nullptr, true, false, false, "emit a cpu, mem or block profile [, optional path]"},
    {"legal", "Legal", FieldMember(static_cast<bool RawConfig::*>(&RawConfig::Legal)), nullptr, false, false, false,
     "show legal information and exit"},
    {"version", "Version", FieldMember(static_cast<bool RawConfig::*>(&RawConfig::Version)), nullptr, false, false,
     false, "show version information and exit"},
    {"usage-markdown", "UsageMarkdown", FieldMember(static_cast<bool RawConfig::*>(&RawConfig::UsageMarkdown)), nullptr,
     false, false, false, "dump usage text in markdown format"},
    {"config", "Config", FieldMember(static_cast<std::string RawConfig::*>(&RawConfig::Config)),
     "/etc/vorsel/agent.conf", false, false, false, "specify the configuration file"},
    {"site-keys", "SiteKeys", FieldMember(static_cast<SiteKeyMap RawConfig::*>(&RawConfig::SiteKeys)), nullptr, true,
     false, true, "for multi-site configurations this maps sites to secret keys"},
    {"server-timeout", "", FieldMember{}, nullptr, false, true, false, "http server timeout"},
};

}  // namespace

// The rows in table order, as a view that stays valid while the program runs. Code that walks them
// must allow for two special cases. A row whose default is nullptr has no default text, which
// differs from the empty text that download-config-cache has, so test for null before making a
// string of it. The last row, server-timeout, has an empty field name and an empty FieldMember, so
// there is no place in the record to read or write for it. The config row spells out the same path
// as kDefaultConfigFile in load_config.h, and changing one leaves the other at the old path.
std::span<const OptionInfo> OptionTable() { return kOptions; }

// Finds a row by its command-line name, written without leading dashes and in the table's lower
// case: "rpc-address" is found, "-rpc-address" and "RPC-Address" are not. Strip dashes and any
// "=value" part before calling. The pointer leads into the constant table, so it may be kept, and
// the row must not be freed. Options without a field are found too: for "server-timeout" the
// result is a row whose field name is empty, so a non-null result does not prove that the record
// has a place for the value.
const OptionInfo* FindOption(std::string_view option) {
  // A plain scan is enough for a table of fewer than a hundred rows. Rows are tried from the top,
  // so if two had the same option name the later one could never be found here; keep option names
  // unique.
  for (const OptionInfo& o : kOptions) {
    // The whole name has to match, which matters because some names begin with others:
    // "reverse-proxy" finds its own row and not "reverse-proxy-listener", and "debug-log" alone
    // finds nothing.
    if (o.option == option) return &o;
  }
  // An unknown name, the empty one included, ends here. Null is an ordinary answer and not a
  // failure, so callers have to test for it before they use the row.
  return nullptr;
}

// Finds a row by the name of its RawConfig field, such as "DownloadURL" for download-url. The
// match is exact and case-sensitive. The field name cannot be computed reliably from the option
// name: download-url gives "DownloadURL" but accesskeyid gives "Accesskeyid". That is why the
// table stores both, and why the two lookups are not interchangeable.
const OptionInfo* FindField(std::string_view field) {
  // Without this test an empty name would match the server-timeout row, whose field name is empty
  // because it has no field, and the caller would get a row with nothing behind its FieldMember.
  if (field.empty()) return nullptr;
  for (const OptionInfo& o : kOptions) {
    // As in FindOption the first match wins, so two rows must not name the same field. The text
    // compared is the one written in the row, not the member pointer beside it; a renamed field
    // needs both changed, and the compiler notices only the pointer.
    if (o.field == field) return &o;
  }
  // Reached for a name that no row carries, including an option name given by mistake:
  // "download-url" is not a field name and yields null here.
  return nullptr;
}

// Derives the environment variable that goes with the option: the prefix, then the name in upper
// case with each '-' turned into '_'. For "rpc-address" the result is "VORSEL_RPC_ADDRESS", and
// for "config" it is "VORSEL_CONFIG", the variable that DetermineConfigFile is documented to read.
// Since the name is derived, renaming an option also renames its variable, and settings made under
// the old one no longer match.
std::string OptionInfo::EnvName() const {
  // The prefix already ends in '_', so the option name is appended directly.
  std::string s = "VORSEL_";
  // The cast to unsigned char is needed because std::toupper is undefined for negative values
  // other than EOF, and a plain char may be negative. Two options that differed only in case, or
  // in '-' against '_', would end up with the same variable, so new names must differ in more than
  // that.
  for (char c : option) s.push_back(c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  return s;
}

// Gives the printable name of a field kind. The results are string literals, so the returned view
// stays valid for good and needs no copy.
std::string_view FieldKindName(FieldKind k) {
  // The switch has no default on purpose of the check it allows: compilers that warn about
  // unhandled enumerators can then point here when FieldKind gains a value without a name.
  switch (k) {
    case FieldKind::kText:
      return "string";
    case FieldKind::kInt:
      // Named with its width because the table's whole-number fields are int64_t members, so
      // values beyond 32 bits fit.
      return "int64";
    case FieldKind::kBool:
      return "bool";
    case FieldKind::kDuration:
      // Kept apart from the integers because the texts differ: the table writes duration defaults
      // with a unit, such as "10s" or "90s", or as a bare "0".
      return "duration";
    case FieldKind::kList:
      // In the table feature-flags is the row whose field is a list of texts; its help text shows
      // the form 'feature1,-feature2'.
      return "[]string";
    case FieldKind::kMap:
      // In the table site-keys is the row whose field is a map, from a site to its secret key.
      return "map[string]string";
  }
  // Reached only by a value outside the cases above, for instance one cast from a number. The
  // caller then gets an empty name instead of running off the end of the function, which would be
  // undefined.
  return "";
}

}  // namespace vorsel::agent
