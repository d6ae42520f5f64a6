#include "agent/raw_config.h"

#include <gtest/gtest.h>

#include <set>

#include "agent/options.h"

namespace vorsel::agent {
namespace {

TEST(OptionTable, Shape) {
  auto table = OptionTable();
  EXPECT_EQ(table.size(), 76u);
  int dynamic = 0, deprecated = 0, fields = 0;
  std::set<std::string_view> names;
  for (const auto& o : table) {
    dynamic += o.dynamic;
    deprecated += o.deprecated;
    fields += o.HasField();
    EXPECT_TRUE(names.insert(o.option).second) << o.option;
    EXPECT_FALSE(o.deprecated && o.dynamic) << o.option;
  }
  EXPECT_EQ(dynamic, 44);
  EXPECT_EQ(deprecated, 2);
  EXPECT_EQ(fields, 75);
  EXPECT_EQ(table.front().field, "RPCAddress");
  EXPECT_EQ(table[74].field, "SiteKeys");
  EXPECT_EQ(FindOption("rpc-address")->EnvName(), "VORSEL_RPC_ADDRESS");
  EXPECT_EQ(FindOption("reverse-proxy-tls-insecure-skip-verify")->EnvName(),
            "VORSEL_REVERSE_PROXY_TLS_INSECURE_SKIP_VERIFY");
  EXPECT_FALSE(FindOption("server-timeout")->HasField());
  EXPECT_EQ(FindOption("RPC-Address"), nullptr);
  for (const char* noFile : {"config", "legal", "version", "usage-markdown"}) {
    EXPECT_FALSE(FindOption(noFile)->fileKey) << noFile;
  }
}

TEST(RawConfig, DefaultsByKind) {
  RawConfig r;
  ApplyDefaults(r);
  EXPECT_EQ(r.RPCAddress, "unix:/var/run/vorsel.sock");
  EXPECT_EQ(r.MaxBacklog, 100);
  EXPECT_EQ(r.MaxRecords, 100000);
  EXPECT_EQ(r.SamplePercent, 100);
  EXPECT_EQ(r.DebugAlwaysReply, -1);
  EXPECT_EQ(r.CleanerInterval, core::kSecond * 10);
  EXPECT_EQ(r.ReverseProxyConnIdleTimeout, core::kSecond * 90);
  EXPECT_EQ(r.ReverseProxyExpectContinueTimeout, core::kSecond);
  EXPECT_EQ(r.ReverseProxyReadTimeout, Duration(0));
  EXPECT_TRUE(r.UploadSendEmpty);
  EXPECT_TRUE(r.ReverseProxyTrustProxyHeaders);
  EXPECT_FALSE(r.ReverseProxyTLSInsecureSkipVerify);
  EXPECT_EQ(r.ClientIPHeader, "X-Forwarded-For");
  EXPECT_EQ(r.LocalNetworks, "all");
  EXPECT_EQ(r.Config, "/etc/vorsel/agent.conf");
  EXPECT_TRUE(r.UploadURL.starts_with("https://"));
  EXPECT_TRUE(r.UploadURL.ends_with("/0/push"));
  EXPECT_TRUE(r.DownloadURL.starts_with("https://"));
  EXPECT_TRUE(r.DownloadFailoverURL.starts_with("https://"));
  EXPECT_TRUE(r.FeatureFlags.empty());
  EXPECT_TRUE(r.SiteKeys.empty());
}

TEST(RawConfig, SetFieldFromText) {
  struct Case {
    const char* option;
    const char* text;
    std::string shown;  // FieldString afterwards, or the error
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
    RawConfig r;
    const OptionInfo& opt = *FindOption(c.option);
    auto st = SetFieldFromText(r, opt, c.text);
    ASSERT_EQ(st.has_value(), c.ok) << c.option << "=" << c.text;
    if (c.ok) {
      EXPECT_EQ(FieldString(r, opt, false), c.shown) << c.option;
    } else {
      EXPECT_EQ(st.error().What(), c.shown) << c.option;
    }
  }
  RawConfig r;
  ASSERT_TRUE(SetFieldFromText(r, *FindOption("feature-flags"), "a, b").has_value());
  EXPECT_EQ(r.FeatureFlags, (std::vector<std::string>{"a", " b"}));
}

TEST(RawConfig, FieldStringMasksSecrets) {
  RawConfig r;
  r.Secretaccesskey = "s3cret";
  r.SiteKeys = {{"id1", "k1"}, {"id0", "k0"}};
  EXPECT_EQ(FieldString(r, *FindField("Secretaccesskey"), true), "redacted");
  EXPECT_EQ(FieldString(r, *FindField("Secretaccesskey"), false), "s3cret");
  EXPECT_EQ(FieldString(r, *FindField("SiteKeys"), true), "map[id0:redacted id1:redacted]");
  r.Secretaccesskey.clear();
  r.SiteKeys.clear();
  EXPECT_EQ(FieldString(r, *FindField("Secretaccesskey"), true), "");
  EXPECT_EQ(FieldString(r, *FindField("SiteKeys"), true), "map[]");
}

TEST(RawConfig, IsDefault) {
  RawConfig r;
  ApplyDefaults(r);
  EXPECT_TRUE(r.IsDefault("Config"));
  EXPECT_TRUE(r.IsDefault("RPCAddress"));
  EXPECT_TRUE(r.IsDefault("DebugDelay"));
  EXPECT_TRUE(r.IsDefault("UploadSendEmpty"));
  EXPECT_TRUE(r.IsDefault("ReverseProxy"));
  EXPECT_TRUE(r.IsDefault("DownloadConfigCache"));
  EXPECT_FALSE(r.IsDefault("FeatureFlags"));
  EXPECT_FALSE(r.IsDefault("SiteKeys"));
  EXPECT_FALSE(r.IsDefault("NoSuchField"));
  EXPECT_FALSE(r.IsDefault("rpc-address"));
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
  EXPECT_FALSE(zero.IsDefault("MaxBacklog"));
  EXPECT_TRUE(zero.IsDefault("MaxProcs"));
}

TEST(FlagUsage, Suffixes) {
  EXPECT_EQ(FlagUsage("rpc-version"), "RPC protocol version [dynamic]");
  EXPECT_EQ(FlagUsage("RPC-Version"), "RPC protocol version [dynamic]");
  EXPECT_TRUE(FlagUsage("reverse-proxy").ends_with(" [dynamic]"));
  EXPECT_EQ(FlagUsage("site-keys"), "for multi-site configurations this maps sites to secret keys [DEPRECATED]");
  EXPECT_TRUE(FlagUsage("debug-log-rule-updates").ends_with(" [DEPRECATED]"));
  EXPECT_EQ(FlagUsage("rpc-address"), "RPC interface to listen on");
  EXPECT_EQ(FlagUsage("No-Such"), "Change value of No-Such");
}

TEST(AvailableConfigOptions, Rows) {
  auto opts = AvailableConfigOptions();
  ASSERT_EQ(opts.size(), 76u);
  for (size_t i = 1; i < opts.size(); ++i) EXPECT_LT(opts[i - 1].FlagName, opts[i].FlagName);
  auto find = [&](std::string_view name) -> const ConfigOption& {
    for (const auto& o : opts) {
      if (o.FlagName == name) return o;
    }
    ADD_FAILURE() << name;
    return opts[0];
  };
  struct Case {
    const char* name;
    const char* field;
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
  EXPECT_EQ(find("rpc-workers").Usage, "RPC workers to use, with the default set to `max-procs`");
  EXPECT_TRUE(find("max-procs").Dynamic);
  EXPECT_TRUE(find("site-keys").Deprecated);
  EXPECT_FALSE(find("site-keys").Dynamic);
}

}  // namespace
}  // namespace vorsel::agent
