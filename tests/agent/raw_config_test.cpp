/*
 * Pins the option table and the code built on it: the exact rows, the defaults put into a
 * RawConfig, setting and printing of fields, the default check, the usage text of flags and the
 * sorted list of options. OptionTable supplies the rows; FindOption picks one by flag name and
 * FindField by field name, and that row tells SetFieldFromText and FieldString which member of the
 * record to work on. A record holds the table's defaults only after ApplyDefaults has run on it,
 * and each test builds the records it needs, so the tests can run in any order. Changing a row of
 * the table means changing EveryRow too, and often the counts in Shape or the cases picked out
 * elsewhere.
 */
#include "agent/raw_config.h"

#include <gtest/gtest.h>

#include <iterator>
#include <optional>
#include <set>

#include "agent/options.h"

namespace vorsel::agent {
namespace {

// Checks totals and a few chosen rows, so an added or re-marked option shows up here as a wrong
// count, while EveryRow below tells which row differs. Of the 76 rows, 44 are dynamic, 2 are
// deprecated (debug-log-rule-updates and site-keys) and 75 have a field.
TEST(OptionTable, Shape) {
  auto table = OptionTable();
  EXPECT_EQ(table.size(), 76u);
  int dynamic = 0, deprecated = 0, fields = 0;
  std::set<std::string_view> names;
  for (const auto& o : table) {
    // The marks are bools that add as 0 or 1, so each sum is the number of rows with that mark.
    dynamic += o.dynamic;
    deprecated += o.deprecated;
    fields += o.HasField();
    // The insert reports false in its second member when the name is already in the set, so a flag
    // name used by two rows fails here and is printed.
    EXPECT_TRUE(names.insert(o.option).second) << o.option;
    // No row may carry both marks. FlagUsage shows each as a suffix, and the tests below expect
    // one suffix at most on a text.
    EXPECT_FALSE(o.deprecated && o.dynamic) << o.option;
  }
  EXPECT_EQ(dynamic, 44);
  EXPECT_EQ(deprecated, 2);
  // One less than the number of rows, because server-timeout has no field.
  EXPECT_EQ(fields, 75);
  EXPECT_EQ(table.front().field, "RPCAddress");
  // Index 74 is the row before the last; the last one, server-timeout, has an empty field name.
  // Together with the check of the first row this pins both ends of the declaration order.
  EXPECT_EQ(table[74].field, "SiteKeys");
  // The environment name is the flag name in upper case with each dash turned into an underscore,
  // behind the prefix VORSEL_.
  EXPECT_EQ(FindOption("rpc-address")->EnvName(), "VORSEL_RPC_ADDRESS");
  EXPECT_EQ(FindOption("reverse-proxy-tls-insecure-skip-verify")->EnvName(),
            "VORSEL_REVERSE_PROXY_TLS_INSECURE_SKIP_VERIFY");
  EXPECT_FALSE(FindOption("server-timeout")->HasField());
  // The lookup minds upper and lower case and gives null for a name it doesn't find. The lines
  // that dereference its result at once therefore need the exact flag name.
  EXPECT_EQ(FindOption("RPC-Address"), nullptr);
  // These four options have a field in the record but no file key, which also affects
  // AvailableConfigOptions: the cases for config and legal below expect an empty field name there.
  for (const char* noFile : {"config", "legal", "version", "usage-markdown"}) {
    EXPECT_FALSE(FindOption(noFile)->fileKey) << noFile;
  }
}

// Every row of the option table, in declaration order: name, field, kind, file
// key, default text, dynamic and deprecated marks and usage text, exactly.
TEST(OptionTable, EveryRow) {
  // The expected form of one table row. The rows are filled in by position, so the order of these
  // members matters: swapping the neighbouring bools dynamic and deprecated would still compile
  // and change the meaning of every row.
  struct Row {
    std::string_view option;
    // Empty for an option that has no field, as in the last row.
    std::string_view field;
    // Left without a value for a row that has no field; the loop then skips the comparison of
    // kinds.
    std::optional<FieldKind> kind;
    bool fileKey;
    // A plain pointer because null and "" mean different things: null is no default at all, as for
    // server-hostname, while "" is a default that happens to be empty, as for
    // download-config-cache.
    const char* defaultText;
    bool dynamic;
    bool deprecated;
    // The bare text, without the " [dynamic]" or " [DEPRECATED]" suffix that FlagUsage adds.
    std::string_view usage;
  } rows[] = {
      {"rpc-address", "RPCAddress", FieldKind::kText, true, "unix:/var/run/vorsel.sock", false, false,
       "RPC interface to listen on"},
      {"rpc-version", "RPCVersion", FieldKind::kInt, true, "0", true, false, "RPC protocol version"},
      {"rpc-workers", "RPCWorkers", FieldKind::kInt, true, "0", true, false,
       "RPC workers to use, with the default set to `max-procs`"},
      {"accesskeyid", "Accesskeyid", FieldKind::kText, true, nullptr, false, false,
       "set accesskeyid, required in most cases"},
      {"secretaccesskey", "Secretaccesskey", FieldKind::kText, true, nullptr, false, false,
       "set secretaccesskey, required along with accesskeyid in most cases"},
      {"max-inspecting", "MaxInspecting", FieldKind::kInt, true, "0", true, false,
       "maximum in-flight transactions engine can be inspecting, 0 = unlimited"},
      {"max-connections", "MaxConnections", FieldKind::kInt, true, "0", true, false,
       "maximum in-flight RPC connections, 0 = unlimited"},
      {"max-backlog", "MaxBacklog", FieldKind::kInt, true, "100", true, false, "maximum RPC requests in queue"},
      {"max-procs", "MaxProcs", FieldKind::kInt, true, "0", true, false, "number of CPUs to use"},
      {"max-records", "MaxRecords", FieldKind::kInt, true, "100000", true, false,
       "maximum number of records held while waiting to send upstream"},
      {"sample-percent", "SamplePercent", FieldKind::kInt, true, "100", true, false,
       "Sample input, 100=process everything, 0=ignore everything"},
      {"cleaner-interval", "CleanerInterval", FieldKind::kDuration, true, "10s", true, false,
       "how often to run cleanup routine"},
      {"context-expiration", "ContextExpiration", FieldKind::kDuration, true, "10s", true, false,
       "how long to keep request context to match with response before cleanup"},
      {"upload-url", "UploadURL", FieldKind::kText, true, "https://collector.vorsel.net/0/push", true, false,
       "upload url to receive request and signal information"},
      {"upload-interval", "UploadInterval", FieldKind::kDuration, true, "30s", true, false,
       "how often to upload request data"},
      {"upload-send-empty", "UploadSendEmpty", FieldKind::kBool, true, "true", true, false,
       "upload metadata even if no requests or signals were received"},
      {"download-url", "DownloadURL", FieldKind::kText, true, "https://rules.vorsel.net", true, false,
       "where to check and download new rules"},
      {"download-failover-url", "DownloadFailoverURL", FieldKind::kText, true, "https://rules-eu.vorsel.net", true,
       false, "where to check and download new rules if download-url is not available"},
      {"download-interval", "DownloadInterval", FieldKind::kDuration, true, "30s", true, false,
       "how often to check for new rules"},
      {"download-config-cache", "DownloadConfigCache", FieldKind::kText, true, "", false, false,
       "location to cache latest downloaded config"},
      {"server-hostname", "ServerHostname", FieldKind::kText, true, nullptr, false, false,
       "server hostname, default is to ask OS"},
      {"client-ip-header", "ClientIPHeader", FieldKind::kText, true, "X-Forwarded-For", true, false,
       "request header containing requesting client IP address"},
      {"local-networks", "LocalNetworks", FieldKind::kText, true, "all", true, false,
       "set local networks for determining real client IP (CSV of CIDR, 'all' or 'private')"},
      {"log-out", "LogOut", FieldKind::kText, true, nullptr, false, false,
       "log output location, 'stderr', 'stdout', or file name"},
      {"reverse-proxy-accesslog", "ReverseProxyAccesslog", FieldKind::kText, true, nullptr, false, false,
       "reverse proxy access log filename"},
      {"reverse-proxy-shutdown-timeout", "ReverseProxyShutdownTimeout", FieldKind::kDuration, true, "30s", true, false,
       "reverse proxy shutdown timeout for transactions to complete"},
      {"reverse-proxy-conn-timeout", "ReverseProxyConnTimeout", FieldKind::kDuration, true, "30s", true, false,
       "reverse proxy connection timeout"},
      {"reverse-proxy-conn-keepalive", "ReverseProxyConnKeepalive", FieldKind::kDuration, true, "30s", true, false,
       "reverse proxy connection keepalive interval"},
      {"reverse-proxy-conn-idle-max", "ReverseProxyConnIdleMax", FieldKind::kInt, true, "100", true, false,
       "reverse proxy max idle connections"},
      {"reverse-proxy-conn-idle-timeout", "ReverseProxyConnIdleTimeout", FieldKind::kDuration, true, "90s", true, false,
       "reverse proxy idle connection timeout"},
      {"reverse-proxy-expect-continue-timeout", "ReverseProxyExpectContinueTimeout", FieldKind::kDuration, true, "1s",
       true, false, "reverse proxy timeout waiting for continue after expect"},
      {"reverse-proxy-read-timeout", "ReverseProxyReadTimeout", FieldKind::kDuration, true, "0", true, false,
       "reverse proxy read timeout"},
      {"reverse-proxy-write-timeout", "ReverseProxyWriteTimeout", FieldKind::kDuration, true, "0", true, false,
       "reverse proxy write timeout"},
      {"reverse-proxy-idle-timeout", "ReverseProxyIdleTimeout", FieldKind::kDuration, true, "0", true, false,
       "reverse proxy idle timeout"},
      {"reverse-proxy-tls-handshake-timeout", "ReverseProxyTLSHandshakeTimeout", FieldKind::kDuration, true, "10s",
       true, false, "reverse proxy TLS handshake timeout"},
      {"reverse-proxy-tls-insecure-skip-verify", "ReverseProxyTLSInsecureSkipVerify", FieldKind::kBool, true, "false",
       true, false, "insecurely skip reverse proxy upstream TLS verification"},
      {"reverse-proxy-tls-min-version", "ReverseProxyTLSMinVersion", FieldKind::kText, true, "1.0", true, false,
       "reverse proxy TLS listener min version"},
      {"reverse-proxy-tls-cipher-suites", "ReverseProxyTLSCipherSuites", FieldKind::kText, true,
       "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256,TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA,TLS_RSA_WITH_AES_128_CBC_SHA", true,
       false, "reverse proxy TLS listener cipher suites (comma separated, empty to get list)"},
      {"reverse-proxy-trust-proxy-headers", "ReverseProxyTrustProxyHeaders", FieldKind::kBool, true, "true", true,
       false, "trust the incoming proxy (X-Forwarded-For*) header values"},
      {"reverse-proxy-pass-host-header", "ReverseProxyPassHostHeader", FieldKind::kBool, true, "true", true, false,
       "pass the client supplied host header"},
      {"reverse-proxy", "ReverseProxy", FieldKind::kBool, true, nullptr, true, false,
       "enable the reverse proxy, which requires setting a listener and upstream"},
      {"reverse-proxy-listener", "ReverseProxyListener", FieldKind::kText, true, nullptr, true, false,
       "reverse proxy listener address:port"},
      {"reverse-proxy-upstream", "ReverseProxyUpstream", FieldKind::kText, true, nullptr, true, false,
       "reverse proxy upstream, comma separated address:port"},
      {"reverse-proxy-tls", "ReverseProxyTLS", FieldKind::kBool, true, nullptr, true, false,
       "enable the TLS reverse proxy, which requires setting a listener and upstream"},
      {"reverse-proxy-tls-listener", "ReverseProxyTLSListener", FieldKind::kText, true, nullptr, true, false,
       "reverse proxy TLS listener address:port"},
      {"reverse-proxy-tls-upstream", "ReverseProxyTLSUpstream", FieldKind::kText, true, nullptr, true, false,
       "reverse proxy TLS upstream, comma separated address:port[:scheme] with default scheme=https"},
      {"reverse-proxy-tls-key", "ReverseProxyTLSKey", FieldKind::kText, true, nullptr, true, false,
       "reverse proxy TLS private key file (PEM format)"},
      {"reverse-proxy-tls-cert", "ReverseProxyTLSCert", FieldKind::kText, true, nullptr, true, false,
       "reverse proxy TLS certificate file (PEM format)"},
      {"feature-flags", "FeatureFlags", FieldKind::kList, true, nullptr, true, false,
       "enable (or disable by prefixing with a '-') feature flags (EX: 'feature1,-feature2')"},
      {"statsd-address", "StatsdAddress", FieldKind::kText, true, nullptr, false, false,
       "set the statsd address to send metrics"},
      {"custom-request-headers", "CustomRequestHeaders", FieldKind::kText, true, nullptr, true, false,
       "add custom headers to the RPC response, which will be added to the HTTP request by the module [format is CSV "
       "if name:val pairs with $AgentResponse, $RequestID, $TagList dynamic values]"},
      {"debug-listener", "DebugListener", FieldKind::kText, true, nullptr, false, false,
       "interface:port of debug HTTP interface"},
      {"debug-rpc-serial", "DebugRPCSerial", FieldKind::kBool, true, nullptr, false, false,
       "debugging mode for RPC where requests are processed serially"},
      {"debug-gc-percent", "DebugGCPercent", FieldKind::kInt, true, "0", false, false,
       "sets the memory manager's internal collection-target percentage, 0=keep the default"},
      {"debug-delay", "DebugDelay", FieldKind::kDuration, true, nullptr, false, false,
       "adds an artificial delay for each request"},
      {"debug-always-reply", "DebugAlwaysReply", FieldKind::kInt, true, "-1", false, false,
       "overrule agent response with value provided, -1=normal behavior"},
      {"debug-rpc-test-harness", "DebugRPCTestHarness", FieldKind::kBool, true, nullptr, false, false,
       "enable RPC test harness mode"},
      {"debug-log-blocked-requests", "DebugLogBlockedRequests", FieldKind::kBool, true, nullptr, false, false,
       "log when a request is blocked"},
      {"debug-log-config-updates", "DebugLogConfigUpdates", FieldKind::kInt, true, nullptr, false, false,
       "log when config updated or checked, 0=off, 1=updated, 2=more details"},
      {"debug-log-rule-updates", "DebugLogRuleUpdates", FieldKind::kInt, true, nullptr, false, true,
       "same as debug-log-config-updates (use debug-log-config-updates instead)"},
      {"debug-log-web-inputs", "DebugLogWebInputs", FieldKind::kInt, true, nullptr, false, false,
       "log inputs coming from the web server: 0=off, 1=json, 2=json-pretty"},
      {"debug-log-web-outputs", "DebugLogWebOutputs", FieldKind::kInt, true, nullptr, false, false,
       "log outputs going back to the web server: 0=off,1=json,2=json-pretty"},
      {"debug-log-uploads", "DebugLogUploads", FieldKind::kInt, true, nullptr, false, false,
       "log what is being sent to Quarnel Labs"},
      {"debug-log-proxy-requests", "DebugLogProxyRequests", FieldKind::kBool, true, nullptr, false, false,
       "generates debug output of proxied requests"},
      {"debug-log-connection-errors", "DebugLogConnectionErrors", FieldKind::kInt, true, nullptr, false, false,
       "log when connections are dropped due an error. 0=off,1=on"},
      {"debug-log-rpc-data", "DebugLogRPCData", FieldKind::kText, true, nullptr, false, false,
       "log (hexdump) raw RPC data to the given file"},
      {"debug-standalone", "DebugStandalone", FieldKind::kInt, true, nullptr, false, false,
       "standalone bit field: 0=normal, 1=no uploads, 2=no downloads, 3=no networking, 4=use empty rules, 7=no "
       "networking and empty rules"},
      {"debug-log-all-the-things", "DebugLogAllTheThings", FieldKind::kBool, true, nullptr, false, false,
       "log all the things"},
      {"debug-disable-processing", "DebugDisableProcessing", FieldKind::kBool, true, nullptr, false, false,
       "if true all messages from the module are ignored"},
      {"debug-profile", "DebugProfile", FieldKind::kText, true, nullptr, false, false,
       "emit a cpu, mem or block profile [, optional path]"},
      {"legal", "Legal", FieldKind::kBool, false, nullptr, false, false, "show legal information and exit"},
      {"version", "Version", FieldKind::kBool, false, nullptr, false, false, "show version information and exit"},
      {"usage-markdown", "UsageMarkdown", FieldKind::kBool, false, nullptr, false, false,
       "dump usage text in markdown format"},
      {"config", "Config", FieldKind::kText, false, "/etc/vorsel/agent.conf", false, false,
       "specify the configuration file"},
      {"site-keys", "SiteKeys", FieldKind::kMap, true, nullptr, false, true,
       "for multi-site configurations this maps sites to secret keys"},
      {"server-timeout", "", std::nullopt, false, nullptr, true, false, "http server timeout"},
  };
  auto table = OptionTable();
  // This has to stop the test on a mismatch, because the loop runs to the table's size and indexes
  // rows with the same number; a longer table would read past the end of rows.
  ASSERT_EQ(table.size(), std::size(rows));
  // Rows are compared by position, not by name. An option inserted in the middle makes all the
  // rows after it mismatch, so the first failure reported is the one that shows where the two
  // lists part.
  for (size_t i = 0; i < table.size(); ++i) {
    const OptionInfo& o = table[i];
    const Row& want = rows[i];
    // Labelled with the index because the name itself is in question here; the later checks use
    // the expected name as their label.
    EXPECT_EQ(o.option, want.option) << i;
    EXPECT_EQ(o.field, want.field) << want.option;
    if (want.kind) {
      EXPECT_EQ(o.Kind(), *want.kind) << want.option;
    }
    EXPECT_EQ(o.fileKey, want.fileKey) << want.option;
    // Tells null from empty text before the characters are compared. If just one side is null,
    // this line alone reports it and the comparison below is skipped.
    EXPECT_EQ(o.defaultText == nullptr, want.defaultText == nullptr) << want.option;
    if (o.defaultText != nullptr && want.defaultText != nullptr) {
      // Compares characters; EXPECT_EQ on two char pointers would compare addresses.
      EXPECT_STREQ(o.defaultText, want.defaultText) << want.option;
    }
    EXPECT_EQ(o.dynamic, want.dynamic) << want.option;
    EXPECT_EQ(o.deprecated, want.deprecated) << want.option;
    EXPECT_EQ(o.usage, want.usage) << want.option;
  }
}

// ApplyDefaults turns each row's default text into the type of its field: "100" becomes the
// integer 100, "10s" a duration of ten seconds, "true" a bool. At least one field of each of those
// kinds is read back, along with plain texts.
TEST(RawConfig, DefaultsByKind) {
  RawConfig r;
  ApplyDefaults(r);
  EXPECT_EQ(r.RPCAddress, "unix:/var/run/vorsel.sock");
  EXPECT_EQ(r.MaxBacklog, 100);
  EXPECT_EQ(r.MaxRecords, 100000);
  EXPECT_EQ(r.SamplePercent, 100);
  // The one negative default: the usage text gives -1 the meaning of normal behavior, so 0 can't
  // stand for "not set" in this field.
  EXPECT_EQ(r.DebugAlwaysReply, -1);
  EXPECT_EQ(r.CleanerInterval, core::kSecond * 10);
  EXPECT_EQ(r.ReverseProxyConnIdleTimeout, core::kSecond * 90);
  EXPECT_EQ(r.ReverseProxyExpectContinueTimeout, core::kSecond);
  // The default text is a bare "0" with no unit and gives a zero duration, although the text "45"
  // is refused for a missing unit in SetFieldFromText below.
  EXPECT_EQ(r.ReverseProxyReadTimeout, Duration(0));
  EXPECT_TRUE(r.UploadSendEmpty);
  EXPECT_TRUE(r.ReverseProxyTrustProxyHeaders);
  EXPECT_FALSE(r.ReverseProxyTLSInsecureSkipVerify);
  EXPECT_EQ(r.ClientIPHeader, "X-Forwarded-For");
  EXPECT_EQ(r.LocalNetworks, "all");
  EXPECT_EQ(r.Config, "/etc/vorsel/agent.conf");
  // Just the scheme and the ending of the URLs are looked at here; EveryRow holds their full text.
  EXPECT_TRUE(r.UploadURL.starts_with("https://"));
  EXPECT_TRUE(r.UploadURL.ends_with("/0/push"));
  EXPECT_TRUE(r.DownloadURL.starts_with("https://"));
  EXPECT_TRUE(r.DownloadFailoverURL.starts_with("https://"));
  // The list and the map have no default text in the table, so ApplyDefaults leaves them empty.
  EXPECT_TRUE(r.FeatureFlags.empty());
  EXPECT_TRUE(r.SiteKeys.empty());
}

// Sets one field from text and prints it again, which shows the normal form of a value: "+2" reads
// back as 2, "T" as true, "90s" as 1m30s and "1.5h" as 1h30m0s. Integers are decimal, so "0x10" is
// an error, and "yes" is no bool. Text keeps its blanks, as " x " shows, and a map can't be set
// from text at all.
TEST(RawConfig, SetFieldFromText) {
  struct Case {
    const char* option;
    const char* text;
    std::string shown;  // FieldString afterwards, or the error
    // Decides how shown is read: as the printed field when true, as the error message when false.
    bool ok;
  } cases[] = {
      {"max-procs", "+2", "2", true},
      {"max-procs", "-3", "-3", true},
      {"max-procs", "abc", "strconv.ParseInt: parsing \"abc\": invalid syntax", false},
      {"max-procs", "0x10", "strconv.ParseInt: parsing \"0x10\": invalid syntax", false},
      {"reverse-proxy", "T", "true", true},
      {"reverse-proxy", "False", "false", true},
      {"reverse-proxy", "yes", "strconv.ParseBool: parsing \"yes\": invalid syntax", false},
      {"upload-interval", "90s", "1m30s", true},
      {"upload-interval", "1.5h", "1h30m0s", true},
      {"upload-interval", "45", "time: missing unit in duration \"45\"", false},
      {"feature-flags", "a, b", "[a  b]", true},
      {"feature-flags", "", "[]", true},
      {"rpc-address", " x ", " x ", true},
      {"site-keys", "a=b", "cannot set SiteKeys of kind map[string]string from text", false},
  };
  for (const auto& c : cases) {
    // A new record for every case, so that a value set by one case can't make a later one pass.
    RawConfig r;
    const OptionInfo& opt = *FindOption(c.option);
    auto st = SetFieldFromText(r, opt, c.text);
    // Must stop the test on a mismatch, since the code below reads error() on the strength of
    // c.ok, and a result that holds a value has no error to read.
    ASSERT_EQ(st.has_value(), c.ok) << c.option << "=" << c.text;
    if (c.ok) {
      EXPECT_EQ(FieldString(r, opt, false), c.shown) << c.option;
    } else {
      // The whole message is compared. The wording is that of Go's strconv and time packages, with
      // the refused text in quotes, so rewording an error breaks these cases.
      EXPECT_EQ(st.error().What(), c.shown) << c.option;
    }
  }
  // The printed "[a  b]" alone doesn't say where the second blank belongs. Looking at the elements
  // settles it: the text is split at the comma without trimming, which gives "a" and " b", and
  // printing puts one more blank between them.
  RawConfig r;
  ASSERT_TRUE(SetFieldFromText(r, *FindOption("feature-flags"), "a, b").has_value());
  EXPECT_EQ(r.FeatureFlags, (std::vector<std::string>{"a", " b"}));
}

// The last argument of FieldString turns masking on. It applies to the secret key and to the
// values of the site map, and with false the real text comes back.
TEST(RawConfig, FieldStringMasksSecrets) {
  RawConfig r;
  r.Secretaccesskey = "s3cret";
  // Given with id1 first, yet expected with id0 first below: the map prints in order of its keys,
  // so the output doesn't depend on how it was filled.
  r.SiteKeys = {{"id1", "k1"}, {"id0", "k0"}};
  EXPECT_EQ(FieldString(r, *FindField("Secretaccesskey"), true), "redacted");
  EXPECT_EQ(FieldString(r, *FindField("Secretaccesskey"), false), "s3cret");
  // Only the values are masked; the site names stay readable.
  EXPECT_EQ(FieldString(r, *FindField("SiteKeys"), true), "map[id0:redacted id1:redacted]");
  // An empty secret prints as empty and not as "redacted", so masked output still shows whether a
  // key is set.
  r.Secretaccesskey.clear();
  r.SiteKeys.clear();
  EXPECT_EQ(FieldString(r, *FindField("Secretaccesskey"), true), "");
  EXPECT_EQ(FieldString(r, *FindField("SiteKeys"), true), "map[]");
}

// IsDefault compares a field's present value with the default text in its row. A field with no
// default text, such as DebugDelay or ReverseProxy, counts as default while it holds zero or
// false.
TEST(RawConfig, IsDefault) {
  RawConfig r;
  ApplyDefaults(r);
  EXPECT_TRUE(r.IsDefault("Config"));
  EXPECT_TRUE(r.IsDefault("RPCAddress"));
  EXPECT_TRUE(r.IsDefault("DebugDelay"));
  EXPECT_TRUE(r.IsDefault("UploadSendEmpty"));
  EXPECT_TRUE(r.IsDefault("ReverseProxy"));
  EXPECT_TRUE(r.IsDefault("DownloadConfigCache"));
  // A list or a map is not reported as default even when it is empty, as both are here, so a
  // caller can't use this answer to tell whether one was set.
  EXPECT_FALSE(r.IsDefault("FeatureFlags"));
  EXPECT_FALSE(r.IsDefault("SiteKeys"));
  // An unknown name gives false, the same answer as a changed field.
  EXPECT_FALSE(r.IsDefault("NoSuchField"));
  // The name wanted is the field's, "RPCAddress"; the flag name of the same option is treated as
  // unknown.
  EXPECT_FALSE(r.IsDefault("rpc-address"));
  // One field each of text, duration and bool is moved off its default, so the same calls that
  // were true above must now turn false.
  r.Config = "/tmp/x.conf";
  r.RPCAddress = ":9999";
  r.DebugDelay = core::kMillisecond;
  r.UploadSendEmpty = false;
  EXPECT_FALSE(r.IsDefault("Config"));
  EXPECT_FALSE(r.IsDefault("RPCAddress"));
  EXPECT_FALSE(r.IsDefault("DebugDelay"));
  EXPECT_FALSE(r.IsDefault("UploadSendEmpty"));
  // A record that never saw the defaults: an integer whose default is "100" is not default at 0.
  RawConfig zero;
  // The comparison is with the table and not with zero: MaxBacklog holds 0 while its default text
  // is "100", whereas MaxProcs below holds 0 and its default is "0".
  EXPECT_FALSE(zero.IsDefault("MaxBacklog"));
  EXPECT_TRUE(zero.IsDefault("MaxProcs"));
}

// FlagUsage is the row's usage text plus a suffix for its mark, or the bare text if it has none,
// as for rpc-address.
TEST(FlagUsage, Suffixes) {
  EXPECT_EQ(FlagUsage("rpc-version"), "RPC protocol version [dynamic]");
  // Unlike FindOption, this lookup accepts a flag name in other letter case.
  EXPECT_EQ(FlagUsage("RPC-Version"), "RPC protocol version [dynamic]");
  EXPECT_TRUE(FlagUsage("reverse-proxy").ends_with(" [dynamic]"));
  EXPECT_EQ(FlagUsage("site-keys"), "for multi-site configurations this maps sites to secret keys [DEPRECATED]");
  EXPECT_TRUE(FlagUsage("debug-log-rule-updates").ends_with(" [DEPRECATED]"));
  EXPECT_EQ(FlagUsage("rpc-address"), "RPC interface to listen on");
  // An unknown flag gets a general sentence in place of an error, with the name spelled as the
  // caller gave it.
  EXPECT_EQ(FlagUsage("No-Such"), "Change value of No-Such");
}

// AvailableConfigOptions gives one entry for every row of the table, server-timeout included, with
// defaults shown in the printed form of their kind: "90s" appears as 1m30s and "0" as 0s for a
// duration.
TEST(AvailableConfigOptions, Rows) {
  auto opts = AvailableConfigOptions();
  ASSERT_EQ(opts.size(), 76u);
  // The list is sorted by flag name, unlike the table, which keeps its declaration order. Strictly
  // less also rules out two entries with the same name.
  for (size_t i = 1; i < opts.size(); ++i) EXPECT_LT(opts[i - 1].FlagName, opts[i].FlagName);
  // Returns a reference into opts, so it stays good only as long as opts is alive and unchanged.
  auto find = [&](std::string_view name) -> const ConfigOption& {
    for (const auto& o : opts) {
      if (o.FlagName == name) return o;
    }
    ADD_FAILURE() << name;
    // A reference has to be returned even when nothing matched. The failure is already recorded,
    // and the size check above makes sure that a first entry exists.
    return opts[0];
  };
  // The cases pair each sort of default with its printed form. The row for config has a default
  // text in the table, but without a file key it is listed with no field and no default.
  struct Case {
    const char* name;
    const char* field;
    // Needed beside shown because download-config-cache has a default that prints as nothing,
    // while an option without one prints as "<nil>".
    bool hasDefault;
    const char* shown;
  } cases[] = {
      {"config", "", false, "<nil>"},
      {"legal", "", false, "<nil>"},
      {"server-timeout", "", false, "<nil>"},
      {"download-config-cache", "DownloadConfigCache", true, ""},
      {"reverse-proxy-read-timeout", "ReverseProxyReadTimeout", true, "0s"},
      {"cleaner-interval", "CleanerInterval", true, "10s"},
      {"reverse-proxy-conn-idle-timeout", "ReverseProxyConnIdleTimeout", true, "1m30s"},
      {"max-records", "MaxRecords", true, "100000"},
      {"debug-always-reply", "DebugAlwaysReply", true, "-1"},
      {"upload-send-empty", "UploadSendEmpty", true, "true"},
      {"reverse-proxy-tls-insecure-skip-verify", "ReverseProxyTLSInsecureSkipVerify", true, "false"},
      {"local-networks", "LocalNetworks", true, "all"},
      {"reverse-proxy", "ReverseProxy", false, "<nil>"},
      {"feature-flags", "FeatureFlags", false, "<nil>"},
      {"site-keys", "SiteKeys", false, "<nil>"},
  };
  for (const auto& c : cases) {
    const ConfigOption& o = find(c.name);
    EXPECT_EQ(o.FieldName, c.field) << c.name;
    EXPECT_EQ(o.DefaultValue.has_value(), c.hasDefault) << c.name;
    EXPECT_EQ(o.DefaultValueString(), c.shown) << c.name;
  }
  // The usage here is the bare text, though rpc-workers is dynamic: in this list the marks are
  // separate members, checked in the lines below, and not suffixes.
  EXPECT_EQ(find("rpc-workers").Usage, "RPC workers to use, with the default set to `max-procs`");
  EXPECT_TRUE(find("max-procs").Dynamic);
  EXPECT_TRUE(find("site-keys").Deprecated);
  EXPECT_FALSE(find("site-keys").Dynamic);
}

}  // namespace
}  // namespace vorsel::agent
