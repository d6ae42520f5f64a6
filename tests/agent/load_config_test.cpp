/*
 * Runs the agent's configuration loading with replaced surroundings: arguments, environment,
 * output streams, machine facts and log come from the fixture. A load combines defaults, values
 * sent by a server, the file, the environment and the command line, with later sources winning in
 * that order. File text first passes a migration that quotes bare values and turns duration
 * strings into nanoseconds, and then the TOML decoder. Tests set the sources through helpers that
 * reinstall them, load, and compare the resulting fields, the error text or the collected log
 * lines.
 */
#include "agent/load_config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "agent/process_config.h"
#include "core/log.h"

namespace vorsel::agent {
namespace {

namespace fs = std::filesystem;

// The replaced sink, hook, machine facts and sources are process-wide, so TearDown has to restore
// or reset each of them. Without that, later tests in the same binary would go on using this
// test's sink and arguments.
class LoadConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sink_ = std::make_shared<core::MemoryLogSink>();
    oldSink_ = core::DefaultLogger().Sink();
    core::DefaultLogger().SetSink(sink_);
    oldHook_ = core::SetFatalHook([](std::string_view) {});
    // Fixed facts keep the computed defaults stable: with two processors max-procs defaults to 1,
    // and the host name becomes testhost.
    SetMachineInfo({[] { return 2; }, [] { return core::Result<std::string>("testhost"); }});
    // The process id and the test name keep parallel runs and neighbouring tests out of each
    // other's directories.
    dir_ = fs::path(::testing::TempDir()) / ("vorsel-load-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    Apply();
  }
  void TearDown() override {
    core::DefaultLogger().SetSink(oldSink_);
    core::SetFatalHook(oldHook_);
    SetMachineInfo({});
    // The installed output callbacks capture this fixture, so they have to go before it is
    // destroyed.
    SetLoadSources({});
    fs::remove_all(dir_);
  }
  // Installs the current args and environment (a missing config file by default).
  void Apply() {
    LoadSources s;
    s.Args = {"/usr/bin/vorsel-agent"};
    s.Args.insert(s.Args.end(), args_.begin(), args_.end());
    // Getenv works on a copy, so a later change to env_ is invisible until Apply runs again. The
    // two output callbacks instead append straight to the members, so clearing err_ or out_ needs
    // no reinstall.
    auto env = env_;
    s.Getenv = [env](const std::string& name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    s.Stderr = [this](std::string_view t) { err_ += t; };
    s.Stdout = [this](std::string_view t) { out_ += t; };
    SetLoadSources(std::move(s));
  }
  void Args(std::vector<std::string> a) {
    args_ = std::move(a);
    Apply();
  }
  void Env(std::string name, std::string value) {
    env_[std::move(name)] = std::move(value);
    Apply();
  }
  // The file has one fixed name per test, so each call replaces the earlier content. It is found
  // through VORSEL_CONFIG, so clearing env_ detaches it again although it stays on disk.
  std::string WriteFile(std::string_view content) {
    fs::path p = dir_ / "agent.conf";
    std::ofstream(p) << content;
    Env("VORSEL_CONFIG", p.string());
    return p.string();
  }
  std::shared_ptr<const Config> MustLoad(const RawConfig* base = nullptr) {
    auto c = LoadConfig(base, true);
    // EXPECT is used because a function that returns a value cannot contain a fatal ASSERT. After
    // a failure the result is null, which an ASSERT_TRUE in the caller can catch.
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().What());
    return c ? *c : nullptr;
  }
  std::string LoadError(const RawConfig* base = nullptr) {
    auto c = LoadConfig(base, true);
    EXPECT_FALSE(c.has_value());
    return c ? "" : c.error().What();
  }
  std::vector<std::string> Log() { return sink_->Messages(); }

  std::shared_ptr<core::MemoryLogSink> sink_;
  std::shared_ptr<core::LogSink> oldSink_;
  core::FatalHook oldHook_;
  fs::path dir_;
  std::vector<std::string> args_;
  std::map<std::string, std::string> env_;
  std::string err_, out_;
};

TEST_F(LoadConfigTest, MigrateBareValues) {
  // Bare values of these string options gain double quotes, also inside comments and when the
  // value sits on the next line. Single quotes do not count as quoting: 'abc' ends up as a value
  // that includes its own quotes. The bare log-out line stays as it is, and the decoder later
  // rejects it.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"rpc-address = 9999\n", "rpc-address = \"9999\"\n"},
      {"server-hostname=web01\n", "server-hostname = \"web01\"\n"},
      {"log-out = stderr\n", "log-out = stderr\n"},
      {"accesskeyid = 'abc'\n", "accesskeyid = \"'abc'\"\n"},
      {"accesskeyid = \"abc\"\n", "accesskeyid = \"abc\"\n"},
      {"upload-url =\n  https://x/0/push # c\n", "upload-url = \"https://x/0/push\" # c\n"},
      {"# old-rpc-address = 1\n", "# old-rpc-address = \"1\"\n"},
      {"client-ip-header = X-Real-IP\nrpc-address=unix:/s\n",
       "client-ip-header = \"X-Real-IP\"\nrpc-address = \"unix:/s\"\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(MigrateConfigFormat(c.in), c.want) << c.in;
  EXPECT_TRUE(Log().empty());
}

TEST_F(LoadConfigTest, MigrateQuotedDurations) {
  // Durations become integer nanoseconds: 1.5s turns into 1500000000, and a plain 0 needs no unit.
  // A duration that cannot be parsed leaves the line unchanged and logs one message, so the
  // decoder reports the final error. The proxy read timeout is not covered by the migration and
  // passes through without a message.
  struct Case {
    const char* in;
    const char* want;
    std::vector<std::string> log;
  } cases[] = {
      {"upload-interval = \"1m\"\n", "upload-interval = 60000000000\n", {}},
      {"cleaner-interval='1.5s'\n", "cleaner-interval = 1500000000\n", {}},
      {"debug-delay = \"0\"", "debug-delay = 0", {}},
      {"reverse-proxy-read-timeout = \"5s\"\n", "reverse-proxy-read-timeout = \"5s\"\n", {}},
      {"upload-interval = \"soon\"\n",
       "upload-interval = \"soon\"\n",
       {"Invalid time duration: upload-interval = \"soon\""}},
      {"upload-interval = '1m'\nrpc-address = \"x\"\n",
       "upload-interval = '1m'\nrpc-address = \"x\"\n",
       {"Invalid time duration: upload-interval = '1m'\nrpc-address = \""}},
      {"download-interval = \"30s\"\ncontext-expiration = \"2s\"\n",
       "download-interval = 30000000000\ncontext-expiration = 2000000000\n",
       {}},
  };
  for (const auto& c : cases) {
    sink_->Clear();
    EXPECT_EQ(MigrateConfigFormat(c.in), c.want) << c.in;
    EXPECT_EQ(Log(), c.log) << c.in;
  }
}

TEST_F(LoadConfigTest, FileValues) {
  WriteFile(
      "RPC-Address = \"9999\"\n"
      "no-such-option = 1\n"
      "max-procs = 2\n"
      "upload-interval = \"1m\"\n"
      "download-interval = 60000000000\n"
      "reverse-proxy-tls-insecure-skip-verify = true\n"
      "feature-flags = [\"a\", \"b\"]\n"
      "accesskeyid = 'AK'\n"
      "config = \"/ignored\"\n"
      "[site-keys]\n"
      "id1 = \"k1\"\n"
      "id2 = \"k2\"\n");
  auto cfg = MustLoad();
  ASSERT_TRUE(cfg);
  // A port alone gets a leading colon; the option name matched although the file wrote it in mixed
  // case.
  EXPECT_EQ(cfg->RPCAddress, ":9999");
  EXPECT_EQ(cfg->MaxProcs, 2);
  EXPECT_EQ(cfg->UploadInterval, core::kMinute);
  EXPECT_EQ(cfg->DownloadInterval, core::kMinute);
  EXPECT_TRUE(cfg->ReverseProxyTLSInsecureSkipVerify);
  EXPECT_EQ(cfg->FeatureFlags, (std::vector<std::string>{"a", "b"}));
  // The migration wrapped the single quotes into the value, and the same text then enters the site
  // keys with an empty secret.
  EXPECT_EQ(cfg->Accesskeyid, "'AK'");
  EXPECT_EQ(cfg->SiteKeys, (SiteKeyMap{{"'AK'", ""}, {"id1", "k1"}, {"id2", "k2"}}));
  EXPECT_EQ(cfg->RawConfig::Config, env_["VORSEL_CONFIG"]);
  EXPECT_EQ(Log(),
            (std::vector<std::string>{
                "Reading configuration file \"" + env_["VORSEL_CONFIG"] + "\"",
                "[WARN] Ignoring unknown option \"no-such-option\" in configuration file " + env_["VORSEL_CONFIG"],
            }));
}

TEST_F(LoadConfigTest, UnknownFileKeysAreWarnedOnEveryLoad) {
  const std::string path = WriteFile(
      "server-hostnme = \"x\"\n"
      "maxprocs = 2\n"
      "Sample-Percent = 50\n"         // an option in another letter case
      "debug-log-rule-updates = 1\n"  // deprecated, still an option
      "version = true\n"              // an option the file may not set
      "server-timeout = 5\n"          // an option without a field
      "\"odd\\nkey\" = 1\n"           // quoted in the warning, never a line of its own
      "download-url = rules\n"        // rewritten by the migration, known
      "[site-keyz]\n"
      "id1 = \"k1\"\n");
  // Loading twice shows that a warning is not remembered between loads, so each load repeats it.
  for (int load = 0; load < 2; ++load) {
    sink_->Clear();
    auto cfg = MustLoad();
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->MaxProcs, 1);  // the default on two processors
    EXPECT_EQ(cfg->ServerHostname, "testhost");
    EXPECT_EQ(cfg->SamplePercent, 50);
    EXPECT_EQ(cfg->DebugLogConfigUpdates, 1);
    EXPECT_EQ(cfg->DownloadURL, "rules");
    EXPECT_FALSE(cfg->Version);
    std::vector<std::string> warned;
    for (const std::string& line : Log()) {
      if (line.starts_with("[WARN] ")) warned.push_back(line);
    }
    // Sorting makes the check independent of the order in which unknown keys are reported; the
    // expected list is alphabetical.
    std::sort(warned.begin(), warned.end());
    const std::string in = " in configuration file " + path;
    EXPECT_EQ(warned, (std::vector<std::string>{
                          "[WARN] Ignoring unknown option \"maxprocs\"" + in,
                          "[WARN] Ignoring unknown option \"odd\\nkey\"" + in,
                          "[WARN] Ignoring unknown option \"server-hostnme\"" + in,
                          "[WARN] Ignoring unknown option \"site-keyz\"" + in,
                      }))
        << "load " << load;
  }
}

TEST_F(LoadConfigTest, FileFailures) {
  struct Case {
    const char* content;
    const char* prefix;
  } cases[] = {
      {"log-out = stderr\n", "toml: line 1: "},
      {"reverse-proxy-read-timeout = \"5s\"\n", "toml: line 1: cannot decode string \"reverse-proxy-read-timeout\""},
      {"upload-interval = \"soon\"\n", "toml: line 1: cannot decode string \"upload-interval\" into duration"},
      {"max-procs = \"2\"\n", "toml: line 1: cannot decode string \"max-procs\" into int64 field MaxProcs"},
      {"\n\nreverse-proxy = 1\n", "toml: line 3: cannot decode integer \"reverse-proxy\" into bool field ReverseProxy"},
      {"feature-flags = [1]\n", "toml: line 1: cannot decode integer \"feature-flags\" into []string"},
      {"site-keys = \"x\"\n", "toml: line 1: cannot decode string \"site-keys\" into map[string]string"},
  };
  for (const auto& c : cases) {
    WriteFile(c.content);
    std::string err = LoadError();
    EXPECT_TRUE(err.starts_with(c.prefix)) << c.content << " -> " << err;
  }
}

TEST_F(LoadConfigTest, MissingFiles) {
  // The default path, missing here: silent.
  ASSERT_FALSE(fs::exists(kDefaultConfigFile));
  auto cfg = MustLoad();
  EXPECT_EQ(cfg->RawConfig::Config, "/etc/vorsel/agent.conf");
  EXPECT_TRUE(Log().empty());
  const std::string missing = (dir_ / "missing.conf").string();
  // Naming the path explicitly turns a missing file from silence into a warning, but the load
  // still succeeds.
  Args({"-config", missing});
  cfg = MustLoad();
  MustLoad();
  const std::string warn = "[WARN] Specified config file does not exist: " + missing;
  EXPECT_EQ(Log(), (std::vector<std::string>{warn, warn}));
  // The second member tells whether the path is the default one, which matches the silent and the
  // warned case above.
  EXPECT_EQ(*DetermineConfigFile(), std::make_pair(missing, false));
  Args({});
  EXPECT_EQ(*DetermineConfigFile(), std::make_pair(std::string(kDefaultConfigFile), true));
}

TEST_F(LoadConfigTest, Environment) {
  Env("VORSEL_FEATURE_FLAGS", "a, b");
  Env("VORSEL_UPLOAD_URL", "");
  Env("VORSEL_REVERSE_PROXY_CONN_IDLE_TIMEOUT", "2m");
  Env("VORSEL_DEBUG_LOG_PROXY_REQUESTS", "T");
  auto cfg = MustLoad();
  // Lists split at the comma and keep surrounding blanks, so the second entry starts with a space.
  EXPECT_EQ(cfg->FeatureFlags, (std::vector<std::string>{"a", " b"}));
  // An empty variable counts as not set, so the built-in URL remains.
  EXPECT_TRUE(cfg->UploadURL.starts_with("https://"));
  EXPECT_EQ(cfg->ReverseProxyConnIdleTimeout, core::kMinute * 2);
  EXPECT_TRUE(cfg->DebugLogProxyRequests);

  struct Bad {
    const char* name;
    const char* value;
    const char* err;
  } bads[] = {
      {"VORSEL_MAX_PROCS", "abc", "strconv.ParseInt: parsing \"abc\": invalid syntax"},
      {"VORSEL_UPLOAD_INTERVAL", "45", "time: missing unit in duration \"45\""},
      {"VORSEL_REVERSE_PROXY", "yes", "strconv.ParseBool: parsing \"yes\": invalid syntax"},
      {"VORSEL_SITE_KEYS", "a:b", "cannot set SiteKeys of kind map[string]string from text"},
  };
  for (const auto& b : bads) {
    // Each bad variable must be the sole one set; otherwise the failure of an earlier case could
    // be reported instead.
    env_.clear();
    Env(b.name, b.value);
    EXPECT_EQ(LoadError(), b.err) << b.name;
  }
}

TEST_F(LoadConfigTest, CommandLineForms) {
  // A repeated flag takes its last value, and a lone -- ends the flags. A boolean flag does not
  // take the next argument: in -reverse-proxy false the word false is left over and stops the
  // parsing, so the proxy is on. A flag that needs a value takes what follows, even -1x. An
  // expected maxProcs of 0 marks the case whose load must fail.
  struct Case {
    std::vector<std::string> args;
    bool reverseProxy;
    int64_t maxProcs;
  } cases[] = {
      {{"-reverse-proxy-listener=:1", "-reverse-proxy-upstream=b:1", "-reverse-proxy"}, true, 2},
      // Parsing stops at "false", so max-procs keeps its processed default.
      {{"-reverse-proxy-listener=:1", "--reverse-proxy-upstream", "b:1", "-reverse-proxy", "false", "-max-procs", "3"},
       true,
       2},
      {{"-max-procs=1", "-max-procs=3"}, false, 3},
      {{"--max-procs", "1", "--", "-max-procs=3"}, false, 1},
      {{"-reverse-proxy=false", "-max-procs", "-1x"}, false, 0},  // a value that looks like a flag is still a value
  };
  // Four processors give a default of 2, which differs from the 1 and 3 passed on the command
  // line, so the result shows which source was used.
  SetMachineInfo({[] { return 4; }, [] { return core::Result<std::string>("h"); }});
  for (const auto& c : cases) {
    Args(c.args);
    if (c.maxProcs == 0) {
      EXPECT_EQ(LoadError(),
                "invalid value \"-1x\" for flag -max-procs: strconv.ParseInt: parsing \"-1x\": invalid syntax");
      continue;
    }
    auto cfg = MustLoad();
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->ReverseProxy, c.reverseProxy) << c.args[0];
    EXPECT_EQ(cfg->MaxProcs, c.maxProcs) << c.args[0];
    EXPECT_TRUE(err_.empty()) << err_;
  }
}

TEST_F(LoadConfigTest, CommandLineFailuresWriteTheUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
    std::string line;
  } cases[] = {
      {{"-h"}, "flag: help requested", ""},
      {{"-help"}, "flag: help requested", ""},
      {{"-nosuch"}, "flag provided but not defined: -nosuch", "flag provided but not defined: -nosuch\n"},
      {{"-max-procs=x"},
       "invalid value \"x\" for flag -max-procs: strconv.ParseInt: parsing \"x\": invalid syntax",
       "invalid value \"x\" for flag -max-procs: strconv.ParseInt: parsing \"x\": invalid syntax\n"},
      {{"-reverse-proxy=maybe"},
       "invalid boolean value \"maybe\" for -reverse-proxy: strconv.ParseBool: parsing \"maybe\": invalid syntax",
       "invalid boolean value \"maybe\" for -reverse-proxy: strconv.ParseBool: parsing \"maybe\": invalid syntax\n"},
      {{"-max-procs"}, "flag needs an argument: -max-procs", "flag needs an argument: -max-procs\n"},
      {{"---x"}, "bad flag syntax: ---x", "bad flag syntax: ---x\n"},
      {{"-site-keys=a"},
       "invalid value \"a\" for flag -site-keys: cannot set SiteKeys of kind map[string]string from text",
       "invalid value \"a\" for flag -site-keys: cannot set SiteKeys of kind map[string]string from text\n"},
  };
  for (const auto& c : cases) {
    err_.clear();
    out_.clear();
    Args(c.args);
    EXPECT_EQ(LoadError(), c.err);
    ASSERT_TRUE(err_.starts_with(c.line + "Usage of /usr/bin/vorsel-agent:\n  -accesskeyid\n")) << err_;
    // Written once, although the command line is read twice per load.
    EXPECT_EQ(err_.find("Usage of", err_.find("Usage of") + 1), std::string::npos);
    // The listing uses both streams: flags and this heading go to stderr, the variable names to
    // stdout.
    EXPECT_TRUE(err_.ends_with("\nGenerated environment variables:\n"));
    EXPECT_TRUE(out_.starts_with("   VORSEL_ACCESSKEYID\n   VORSEL_CLEANER_INTERVAL\n")) << out_;
    EXPECT_TRUE(out_.ends_with("   VORSEL_USAGE_MARKDOWN\n   VORSEL_VERSION\n\n")) << out_;
    // The names are not in plain alphabetical order, where REVERSE would come before RPC. The
    // newline in the second search finds the option itself and not a longer name that begins the
    // same way.
    EXPECT_LT(out_.find("VORSEL_RPC_ADDRESS"), out_.find("VORSEL_REVERSE_PROXY\n"));
  }
}

TEST_F(LoadConfigTest, UsageListingLines) {
  // The secret is set so that the listing has a value to hide; it must show redacted, and the text
  // must not occur anywhere on stderr.
  Env("VORSEL_SECRETACCESSKEY", "hunter2");
  Args({"-h"});
  (void)LoadError();
  // Lists, maps and durations print a default even when empty or zero, as [] and 0s show, while a
  // false switch and max-procs print none. The expected texts include the line end, so an added or
  // missing default fails the search.
  for (const char* want : {
           "  -rpc-workers max-procs\n    \tRPC workers to use, with the default set to max-procs [dynamic]\n",
           "  -rpc-address\n    \tRPC interface to listen on (default unix:/var/run/vorsel.sock)\n",
           "  -max-procs\n    \tnumber of CPUs to use [dynamic]\n",
           "  -reverse-proxy-read-timeout\n    \treverse proxy read timeout [dynamic] (default 0s)\n",
           "  -cleaner-interval\n    \thow often to run cleanup routine [dynamic] (default 10s)\n",
           "  -reverse-proxy-conn-idle-timeout\n    \treverse proxy idle connection timeout [dynamic] (default "
           "1m30s)\n",
           "  -feature-flags\n    \tenable (or disable by prefixing with a '-') feature flags (EX: "
           "'feature1,-feature2') [dynamic] (default [])\n",
           "  -site-keys\n    \tfor multi-site configurations this maps sites to secret keys [DEPRECATED] (default "
           "map[])\n",
           "  -debug-always-reply\n    \toverrule agent response with value provided, -1=normal behavior (default "
           "-1)\n",
           "  -upload-send-empty\n    \tupload metadata even if no requests or signals were received [dynamic] "
           "(default true)\n",
           "  -reverse-proxy\n    \tenable the reverse proxy, which requires setting a listener and upstream "
           "[dynamic]\n",
           "  -secretaccesskey\n    \tset secretaccesskey, required along with accesskeyid in most cases (default "
           "redacted)\n",
           "  -config\n    \tspecify the configuration file (default /etc/vorsel/agent.conf)\n",
       }) {
    EXPECT_NE(err_.find(want), std::string::npos) << want;
  }
  EXPECT_EQ(err_.find("hunter2"), std::string::npos);
  EXPECT_EQ(err_.find("server-timeout"), std::string::npos);
}

TEST_F(LoadConfigTest, Precedence) {
  SetMachineInfo({[] { return 64; }, [] { return core::Result<std::string>("h"); }});
  RawConfig base;
  ApplyDefaults(base);
  base.MaxProcs = 5;
  // Each source brings its own number: file 2, environment 3, flag 4, server 5. The strongest
  // source present wins, so file and environment together give 3. In the last case no source is
  // set, and 64 processors give a default of 4.
  struct Case {
    bool file, env, flag, server;
    int64_t want;
  } cases[] = {
      {true, true, true, true, 4},     {true, true, false, true, 3},  {true, false, false, true, 2},
      {false, false, false, true, 5},  {false, true, false, true, 3}, {false, false, true, true, 4},
      {false, false, false, false, 4},  // the processed default on 64 processors
  };
  for (const auto& c : cases) {
    // Clearing also drops VORSEL_CONFIG, so a case without a file does not read the one an earlier
    // case left on disk.
    env_.clear();
    if (c.file) WriteFile("max-procs = 2\n");
    if (c.env) Env("VORSEL_MAX_PROCS", "3");
    Args(c.flag ? std::vector<std::string>{"-max-procs=4"} : std::vector<std::string>{});
    Apply();
    auto cfg = MustLoad(c.server ? &base : nullptr);
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->MaxProcs, c.want) << c.file << c.env << c.flag << c.server;
  }
}

tmpl::Value ServerOptions(std::vector<std::pair<std::string, tmpl::Value>> entries) {
  tmpl::Value m = tmpl::Value::NewMap();
  for (auto& [k, v] : entries) EXPECT_TRUE(m.Map()->Set(k, v).has_value());
  return m;
}

TEST_F(LoadConfigTest, BaseRawConfig) {
  // Text is parsed as on the command line and Int is accepted, while the Float64, Int64 and null
  // entries are passed over and leave the defaults. An option that is not dynamic or not known is
  // logged and skipped, so the call still succeeds; server-timeout is known and stays silent.
  auto base = BaseRawConfig(ServerOptions({
      {"max-procs", tmpl::Value::Int(5)},
      {"upload-interval", tmpl::Value::String("45s")},
      {"accesskeyid", tmpl::Value::String("x")},
      {"foo", tmpl::Value::Int(1)},
      {"sample-percent", tmpl::Value::Float64(50.0)},
      {"max-backlog", tmpl::Value::Int64(7)},
      {"upload-send-empty", tmpl::Value::Bool(false)},
      {"feature-flags", tmpl::Value::String("a,-b")},
      {"max-records", tmpl::Value()},
      {"server-timeout", tmpl::Value::String("30s")},
  }));
  ASSERT_TRUE(base.has_value()) << base.error().What();
  const RawConfig& r = **base;
  EXPECT_EQ(r.MaxProcs, 5);
  EXPECT_EQ(r.UploadInterval, core::kSecond * 45);
  EXPECT_EQ(r.Accesskeyid, "");
  EXPECT_EQ(r.SamplePercent, 100);
  EXPECT_EQ(r.MaxBacklog, 100);
  EXPECT_EQ(r.MaxRecords, 100000);
  EXPECT_FALSE(r.UploadSendEmpty);
  EXPECT_EQ(r.FeatureFlags, (std::vector<std::string>{"a", "-b"}));
  EXPECT_EQ(Log(),
            (std::vector<std::string>{"Ignoring non-dynamic option: accesskeyid", "Ignoring unknown option: foo"}));
  EXPECT_TRUE(err_.empty());

  // The server-sent value loses to every local source and wins over the default.
  SetMachineInfo({[] { return 64; }, [] { return core::Result<std::string>("h"); }});
  auto cfg = MustLoad(base->get());
  EXPECT_EQ(cfg->MaxProcs, 5);
  EXPECT_EQ(cfg->UploadInterval, core::kSecond * 45);
}

TEST_F(LoadConfigTest, BaseRawConfigFailures) {
  sink_->Clear();
  // The integer is turned into the text 45, which has no unit and fails where 45s passed before.
  // One bad value fails the whole result, unlike an unknown option, which is skipped.
  auto base = BaseRawConfig(ServerOptions({{"upload-interval", tmpl::Value::Int(45)}}));
  ASSERT_FALSE(base.has_value());
  EXPECT_EQ(base.error().What(),
            "invalid value \"45\" for flag -upload-interval: time: missing unit in duration \"45\"");
  EXPECT_EQ(Log(), (std::vector<std::string>{"ERROR loading dynamic config: invalid value \"45\" for flag "
                                             "-upload-interval: time: missing unit in duration \"45\""}));
  // Only the error line: no usage listing on the daemon's stderr.
  EXPECT_EQ(err_, "invalid value \"45\" for flag -upload-interval: time: missing unit in duration \"45\"\n");
  EXPECT_TRUE(out_.empty());
}

}  // namespace
}  // namespace vorsel::agent
