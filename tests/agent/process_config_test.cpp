/*
 * Checks how raw option values become a finished configuration: defaults, limits, derived values,
 * the log lines written on the way, and the errors for values that are refused. A test takes the
 * defaults, changes a few fields and sends them through ProcessConfig, either as a start, where
 * some conditions are fatal, or as a reload, where the same conditions come back as errors. The
 * log sink, fatal hook, machine facts, features and garbage collection target belong to the whole
 * process, so the fixture replaces or resets the first four around each test. Many tests compare
 * the complete log, so a new message during processing can break them.
 */
#include "agent/process_config.h"

#include <gtest/gtest.h>

#include "agent/features.h"
#include "core/log.h"

namespace vorsel::agent {
namespace {

// Captures the log, turns Fatal into a FatalError and fixes the machine facts.
class ProcessConfigTest : public ::testing::Test {
 protected:
  // The previous sink and hook are remembered before they are replaced, so that TearDown can put
  // them back for other tests in the same process.
  void SetUp() override {
    sink_ = std::make_shared<core::MemoryLogSink>();
    oldSink_ = core::DefaultLogger().Sink();
    core::DefaultLogger().SetSink(sink_);
    oldHook_ = core::SetFatalHook([](std::string_view) {});
    // Two processors give a default max-procs of 1, for which no "Using max-procs" line is logged.
    // Tests that compare the whole log rely on this.
    SetCPUs(2);
    ResetFeaturesForTesting();
  }
  // The garbage collection target is not restored here, so a value set by one test is still in
  // force when the next one begins.
  void TearDown() override {
    core::DefaultLogger().SetSink(oldSink_);
    core::SetFatalHook(oldHook_);
    SetMachineInfo({});
    ResetFeaturesForTesting();
  }
  // Both lambdas capture by value because they are called after this function has returned.
  // Passing an error as host imitates a system that cannot tell its name.
  void SetCPUs(int n, core::Result<std::string> host = std::string("testhost")) {
    SetMachineInfo({[n] { return n; }, [host] { return host; }});
  }
  static RawConfig Defaults() {
    RawConfig r;
    ApplyDefaults(r);
    return r;
  }
  // The config is taken by value, so a test can go on changing its own copy and process it again.
  // A refusal is recorded as a failure but does not stop the test, and null is returned, so check
  // the pointer before using it where a refusal is possible.
  std::shared_ptr<const Config> MustProcess(RawConfig r, bool starting = true) {
    auto c = ProcessConfig(std::move(r), starting);
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().What());
    return c ? *c : nullptr;
  }
  // Runs as a start, so the conditions that are fatal there throw out of this helper; use
  // FatalText for those. An accepted config gives "" as well as a failed expectation.
  std::string Error(RawConfig r) {
    auto c = ProcessConfig(std::move(r), true);
    EXPECT_FALSE(c.has_value());
    return c ? "" : c.error().What();
  }
  // The fatal text, or "" when the load did not end the process.
  std::string FatalText(RawConfig r) {
    // An error that is returned in the result also ends in "", so an empty answer says only that
    // nothing was thrown.
    try {
      (void)ProcessConfig(std::move(r), true);
    } catch (const core::FatalError& e) {
      return e.text;
    }
    return "";
  }
  std::vector<std::string> Log() { return sink_->Messages(); }
  // Compares whole lines, not parts of them, so the expected text must be complete.
  bool Logged(std::string_view line) {
    for (const auto& m : Log()) {
      if (m == line) return true;
    }
    return false;
  }

  std::shared_ptr<core::MemoryLogSink> sink_;
  std::shared_ptr<core::LogSink> oldSink_;
  core::FatalHook oldHook_;
};

// Keeps order and duplicates, which the expectations on local networks depend on.
std::vector<std::string> Nets(const Config& c) {
  std::vector<std::string> out;
  for (const auto& n : c.LocalIPNetworks->Networks) out.push_back(n.String());
  return out;
}

TEST_F(ProcessConfigTest, EmptyCipherSuitesListsEveryName) {
  RawConfig r = Defaults();
  r.ReverseProxyTLSCipherSuites = "";
  std::string err = Error(r);
  EXPECT_TRUE(err.starts_with("No reverse-proxy-tls-cipher-suites given.\nAvailable TLS Cipher Suites:\n")) << err;
  size_t lines = 0;
  // Each listed name follows a line break and two spaces. The next search starts one character
  // after the last hit, so the break that ends one name can also open the next.
  for (size_t p = err.find("\n  "); p != std::string::npos; p = err.find("\n  ", p + 1)) ++lines;
  EXPECT_EQ(lines, 23u);
  EXPECT_NE(err.find("\n  TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305\n"), std::string::npos);
  EXPECT_TRUE(err.ends_with("\n"));
}

TEST_F(ProcessConfigTest, LocalNetworks) {
  struct Case {
    const char* text;
    std::vector<std::string> want;
  } cases[] = {
      {"private,all", {"0.0.0.0/0", "::/0"}},
      {"all,10.0.0.0/8", {"0.0.0.0/0", "::/0"}},
      {"ALL", {"0.0.0.0/0", "::/0"}},
      {"10.0.0.0/8,private",
       {"10.0.0.0/8", "127.0.0.0/8", "10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "fc00::/7"}},
      {" 192.168.0.0/16 , ,2001:DB8::/32", {"192.168.0.0/16", "2001:db8::/32"}},
      {"", {}},
      {",", {}},
  };
  for (const auto& c : cases) {
    RawConfig r = Defaults();
    r.LocalNetworks = c.text;
    auto cfg = MustProcess(r);
    ASSERT_TRUE(cfg) << c.text;
    EXPECT_EQ(Nets(*cfg), c.want) << c.text;
  }
  RawConfig r = Defaults();
  // The error quotes the entry after trimming and lower-casing, so " Bogus " is reported as
  // "bogus".
  r.LocalNetworks = "private, Bogus ";
  EXPECT_EQ(Error(r), "failed to parse \"bogus\" as CIDR value: invalid CIDR address: bogus");
}

TEST_F(ProcessConfigTest, MaxProcsDefaultsByProcessorCount) {
  // The default rises in steps with the processor count: 1 up to three processors, 2 from four, 3
  // from six to sixteen, and 4 at seventeen. The rows sit on both sides of the steps, so a shifted
  // limit shows up.
  struct Case {
    int cpus;
    int64_t want;
  } cases[] = {{1, 1}, {2, 1}, {3, 1}, {4, 2}, {5, 2}, {6, 3}, {8, 3}, {16, 3}, {17, 4}, {32, 4}};
  for (const auto& c : cases) {
    sink_->Clear();
    SetCPUs(c.cpus);
    auto cfg = MustProcess(Defaults(), true);
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->MaxProcs, c.want) << c.cpus;
    // RPCWorkers was left at its default and so takes the value worked out for MaxProcs.
    EXPECT_EQ(cfg->RPCWorkers, c.want) << c.cpus;
    const std::string line = core::Sprintf("Using max-procs=%d with %d available CPU cores", c.want, c.cpus);
    // The line is expected only when more than one processor is used, so the first three rows must
    // not log it.
    EXPECT_EQ(Logged(line), c.want > 1) << c.cpus;
  }
  sink_->Clear();
  SetCPUs(32);
  // A reload works out the same value, 4 for 32 processors, but does not announce it.
  auto cfg = MustProcess(Defaults(), false);
  EXPECT_EQ(cfg->MaxProcs, 4);
  EXPECT_FALSE(Logged("Using max-procs=4 with 32 available CPU cores"));
}

TEST_F(ProcessConfigTest, MaxProcsClampedAndWorkersFollow) {
  SetCPUs(4);
  RawConfig r = Defaults();
  // Asking for 8 on a machine with 4 lowers the value to 4 with a warning. RPCWorkers must follow
  // the lowered value, not the 8 that was asked for.
  r.MaxProcs = 8;
  auto cfg = MustProcess(r);
  EXPECT_EQ(cfg->MaxProcs, 4);
  EXPECT_EQ(cfg->RPCWorkers, 4);
  EXPECT_TRUE(Logged("WARNING: max-procs=8, but only have 4 CPUs"));
  // An explicit worker count is kept as given, even a negative one, and is not tied to MaxProcs.
  r.RPCWorkers = -2;
  cfg = MustProcess(r);
  EXPECT_EQ(cfg->RPCWorkers, -2);
}

TEST_F(ProcessConfigTest, FatalConditions) {
  RawConfig r = Defaults();
  r.MaxProcs = -1;
  EXPECT_EQ(FatalText(r), "max-procs < 1, aborting");
  // The range includes both ends, so the nearest refused values are -1 and 101, while 0 and 100
  // pass in the next loop.
  for (int64_t bad : {-1, 101}) {
    r = Defaults();
    r.SamplePercent = bad;
    EXPECT_EQ(FatalText(r), "-sample-percent must be within [0,100]") << bad;
  }
  for (int64_t ok : {0, 100}) {
    r = Defaults();
    r.SamplePercent = ok;
    EXPECT_EQ(FatalText(r), "") << ok;
  }
  SetCPUs(2, core::Err("no name"));
  EXPECT_EQ(FatalText(Defaults()), "Unable to get hostname from OS: no name");
  r = Defaults();
  // The failing host lookup is still in place here; a configured name must be enough to keep it
  // from being fatal.
  r.ServerHostname = "given";
  EXPECT_EQ(FatalText(r), "");
}

// A reload never ends the process: the same conditions come back as errors and
// the caller keeps its current configuration.
TEST_F(ProcessConfigTest, ReloadRefusesWhatStartupFindsFatal) {
  // Each condition is tried with starting set to false. If one still took the fatal path, the
  // exception would leave the test body and fail the test.
  RawConfig r = Defaults();
  r.MaxProcs = -1;
  auto c = ProcessConfig(r, false);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().What(), "max-procs < 1, aborting");
  r = Defaults();
  r.SamplePercent = 101;
  c = ProcessConfig(r, false);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().What(), "-sample-percent must be within [0,100]");
  SetCPUs(2, core::Err("no name"));
  c = ProcessConfig(Defaults(), false);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().What(), "Unable to get hostname from OS: no name");
}

TEST_F(ProcessConfigTest, HostnameAndRPCAddress) {
  // Text that reads as a whole number, with or without a sign, is taken as a port and gets a colon
  // in front. The text itself is not tidied: "+8080" becomes ":+8080". Anything else, including
  // empty text, passes unchanged.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"8080", ":8080"},
      {"+8080", ":+8080"},
      {"-1", ":-1"},
      {"localhost:8080", "localhost:8080"},
      {"unix:/var/run/vorsel.sock", "unix:/var/run/vorsel.sock"},
      {"", ""},
  };
  for (const auto& c : cases) {
    RawConfig r = Defaults();
    r.RPCAddress = c.in;
    auto cfg = MustProcess(r);
    EXPECT_EQ(cfg->RPCAddress, c.want) << c.in;
    EXPECT_EQ(cfg->ServerHostname, "testhost");
  }
}

// Only an agent that polls for rules needs an interval it can poll on.
TEST_F(ProcessConfigTest, DownloadIntervalAboveZeroWhileRulesArePolled) {
  // Standalone levels 0 and 1 still need a positive interval, and one nanosecond is the smallest
  // that passes. At levels 2 and 6 the interval is not checked, so zero and even minus one second
  // are accepted.
  struct Case {
    int64_t standalone;
    Duration interval;
    std::string fatal;  // "" when the configuration is accepted
  } cases[] = {
      {0, Duration(0), "-download-interval must be above 0s, got 0s"},
      {0, -5 * core::kSecond, "-download-interval must be above 0s, got -5s"},
      {1, Duration(-1), "-download-interval must be above 0s, got -1ns"},
      {0, Duration(1), ""},
      {2, Duration(0), ""},
      {6, -core::kSecond, ""},
  };
  for (const auto& c : cases) {
    RawConfig r = Defaults();
    r.DebugStandalone = c.standalone;
    r.DownloadInterval = c.interval;
    EXPECT_EQ(FatalText(r), c.fatal) << c.standalone << " " << c.interval.Nanoseconds();
    // A reload refuses the same value with the same text and ends nothing.
    auto reloaded = ProcessConfig(r, false);
    EXPECT_EQ(reloaded ? std::string() : reloaded.error().What(), c.fatal);
  }
}

TEST_F(ProcessConfigTest, TestHarnessAndStandalone) {
  RawConfig r = Defaults();
  // The harness switch forces standalone level 3, which in turn clears the upload URL and sets the
  // download interval to zero. The log is compared in order, so the level must be set before the
  // standalone rules are applied.
  r.DebugRPCTestHarness = true;
  auto cfg = MustProcess(r);
  EXPECT_EQ(cfg->DebugStandalone, 3);
  EXPECT_EQ(cfg->UploadURL, "");
  EXPECT_EQ(cfg->DownloadInterval, Duration(0));
  EXPECT_EQ(Log(), (std::vector<std::string>{"Setting debug-standalone=3 for RPC Test Harness mode",
                                             "Using standalone mode - no uploads",
                                             "Using standalone mode - no downloads, using canned rules"}));
  sink_->Clear();
  r = Defaults();
  // Level 6 also stops downloads but starts from empty rules instead of canned ones, and it leaves
  // uploads on.
  r.DebugStandalone = 6;
  cfg = MustProcess(r);
  EXPECT_NE(cfg->UploadURL, "");
  EXPECT_EQ(Log(), (std::vector<std::string>{"Using standalone mode - no downloads, using empty rules"}));
}

TEST_F(ProcessConfigTest, LogAllTheThingsAndDeprecatedOption) {
  RawConfig r = Defaults();
  r.DebugLogAllTheThings = true;
  // The deprecated option is set to 1 here, yet the result is 2 and no notice appears: switching
  // everything on has already given the newer option a value.
  r.DebugLogRuleUpdates = 1;
  auto cfg = MustProcess(r);
  EXPECT_TRUE(cfg->DebugLogProxyRequests);
  EXPECT_TRUE(cfg->DebugLogBlockedRequests);
  EXPECT_EQ(cfg->DebugLogConnectionErrors, 1);
  EXPECT_EQ(cfg->DebugLogUploads, 2);
  EXPECT_EQ(cfg->DebugLogConfigUpdates, 2);
  EXPECT_EQ(cfg->DebugLogWebInputs, 2);
  EXPECT_EQ(cfg->DebugLogWebOutputs, 2);
  EXPECT_TRUE(Log().empty());

  const std::string notice = "[NOTICE] debug-log-rule-update is deprecated, use debug-log-config-update instead!";
  r = Defaults();
  // Alone, the old option passes its value on to the new one and logs the notice. Once the new
  // option is set as well, its 1 wins over the old 2 and the notice is gone.
  r.DebugLogRuleUpdates = 2;
  cfg = MustProcess(r);
  EXPECT_EQ(cfg->DebugLogConfigUpdates, 2);
  EXPECT_TRUE(Logged(notice));
  sink_->Clear();
  r.DebugLogConfigUpdates = 1;
  cfg = MustProcess(r);
  EXPECT_EQ(cfg->DebugLogConfigUpdates, 1);
  EXPECT_FALSE(Logged(notice));
}

TEST_F(ProcessConfigTest, GCPercent) {
  RawConfig r = Defaults();
  // The first message says "from 100", so the target must still be 100 when this test begins. The
  // second run shows that the old value in the message is the one currently in force, not the
  // default.
  r.DebugGCPercent = 50;
  MustProcess(r);
  r.DebugGCPercent = 75;
  MustProcess(r);
  EXPECT_EQ(GCPercent(), 75);
  EXPECT_EQ(Log(),
            (std::vector<std::string>{"Changing GC Percent from 100 to 50", "Changing GC Percent from 50 to 75"}));
}

// A refused configuration changes nothing outside itself: the collection
// target stays, and no change is logged.
TEST_F(ProcessConfigTest, RefusedReloadKeepsProcessState) {
  RawConfig r = Defaults();
  // Sets a known starting target of 40, so that the later check does not depend on what earlier
  // tests left behind.
  r.DebugGCPercent = 40;
  MustProcess(r);
  sink_->Clear();
  r.DebugGCPercent = 90;
  r.ReverseProxy = true;  // without listener and upstream: refused
  // The new target of 90 is valid in itself; the proxy settings cause the refusal. This holds only
  // if the target is applied after every check that can fail.
  auto c = ProcessConfig(r, false);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(GCPercent(), 40);
  EXPECT_FALSE(Logged("Changing GC Percent from 40 to 90"));
}

TEST_F(ProcessConfigTest, CustomRequestHeaders) {
  using Map = std::map<std::string, std::string>;
  // The text is read as one comma-separated record with quoting, and a second line is ignored.
  // Values are trimmed but names are not, so "X-A: 1, X-B: 2" gives the name " X-B". A repeated
  // name keeps its last value. An entry without a colon is logged and dropped while the others
  // stay.
  struct Case {
    // A std::string with an explicit length can carry a NUL. "X-A: a\0b" has 8 bytes; built from a
    // plain C string it would end after 6.
    std::string text;
    // No value means the text could not be read at all, as with a stray quote. An empty map means
    // it was read but no usable header was left.
    std::optional<Map> want;
    // Compared as the complete log. The row with a quoted trailing line break expects no message,
    // because trimming the value removes that break before the check for forbidden characters.
    std::vector<std::string> log;
  } cases[] = {
      {"X-A: 1,X-B:2", Map{{"X-A", "1"}, {"X-B", "2"}}, {}},
      {"X-A: 1, X-B: 2", Map{{"X-A", "1"}, {" X-B", "2"}}, {}},
      {"X-A=1,X-B:2", Map{{"X-B", "2"}}, {"Unable to parse custom request header \"X-A=1\": must be name:value pair"}},
      {"X-A:", Map{{"X-A", ""}}, {}},
      {"X-A: 1,X-A: 2", Map{{"X-A", "2"}}, {}},
      {"\"X-A: a,b\",X-B: c", Map{{"X-A", "a,b"}, {"X-B", "c"}}, {}},
      {"X-A: 1\nX-B: 2", Map{{"X-A", "1"}}, {}},
      {"X-Id: $RequestID,X-Tags: $TagList", Map{{"X-Id", "$RequestID"}, {"X-Tags", "$TagList"}}, {}},
      {"\n", Map{}, {}},
      {"X-A: a\"b",
       std::nullopt,
       {"Unable to parse custom request headers: parse error on line 1, column 7: bare \" in non-quoted-field"}},
      // Line breaks and NUL would split the request the header is added to.
      {"\"X-A: a\r\nX-Evil: 1\",X-B: 2",
       Map{{"X-B", "2"}},
       {"Unable to parse custom request header \"X-A: a\\nX-Evil: 1\": must not contain CR, LF or NUL"}},
      {"\"X-\nA: 1\"", Map{}, {"Unable to parse custom request header \"X-\\nA: 1\": must not contain CR, LF or NUL"}},
      {std::string("X-A: a\0b", 8),
       Map{},
       {"Unable to parse custom request header \"X-A: a\\x00b\": must not contain CR, LF or NUL"}},
      {"\"X-A: v\n\"", Map{{"X-A", "v"}}, {}},
  };
  for (const auto& c : cases) {
    sink_->Clear();
    RawConfig r = Defaults();
    r.CustomRequestHeaders = c.text;
    auto cfg = MustProcess(r);
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->CustomRequestHeaders, c.want) << c.text;
    EXPECT_EQ(Log(), c.log) << c.text;
    // Config has a map with the same name as the option text in its RawConfig base, so the base
    // must be named to reach the text, which stays as it was given.
    EXPECT_EQ(cfg->RawConfig::CustomRequestHeaders, c.text);
  }
  auto cfg = MustProcess(Defaults());
  EXPECT_FALSE(cfg->CustomRequestHeaders.has_value());
}

TEST_F(ProcessConfigTest, SiteKeys) {
  RawConfig r = Defaults();
  r.Accesskeyid = "id1";
  r.Secretaccesskey = "new";
  // The single key pair is merged into the map and wins over an entry with the same id: "id1"
  // changes from "old" to "new", and "id2" is untouched.
  r.SiteKeys = {{"id1", "old"}, {"id2", "k2"}};
  auto cfg = MustProcess(r);
  EXPECT_EQ(cfg->SiteKeys, (SiteKeyMap{{"id1", "new"}, {"id2", "k2"}}));
  cfg = MustProcess(Defaults());
  EXPECT_TRUE(cfg->SiteKeys.empty());
}

TEST_F(ProcessConfigTest, HTTPReverseProxy) {
  RawConfig r = Defaults();
  r.ReverseProxy = true;
  EXPECT_EQ(Error(r), "enabling the reverse proxy requires setting reverse-proxy-listener AND reverse-proxy-upstream");
  r.ReverseProxyListener = "127.0.0.1:8080";
  r.ReverseProxyUpstream = " 127.0.0.1:9000 ,, backend:80 ,";
  r.ReverseProxyAccesslog = "/tmp/access.log";
  r.ReverseProxyReadTimeout = core::kSecond * 5;
  auto cfg = MustProcess(r);
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->ReverseProxyConfig->AccessLog, "/tmp/access.log");
  ASSERT_EQ(cfg->ReverseProxyConfig->Listeners.size(), 1u);
  // Refers to an object owned by cfg, so cfg must not be assigned again while this name is in use.
  const auto& l = *cfg->ReverseProxyConfig->Listeners[0];
  EXPECT_EQ(l.URL.String(), "http://127.0.0.1:8080");
  EXPECT_EQ(l.URL.Hostname(), "127.0.0.1");
  EXPECT_EQ(l.URL.Port(), "8080");
  EXPECT_EQ(l.TLSConfig, nullptr);
  ASSERT_EQ(l.Upstreams.size(), 2u);
  EXPECT_EQ(l.Upstreams[0]->URL.String(), "http://127.0.0.1:9000");
  EXPECT_EQ(l.Upstreams[1]->URL.String(), "http://backend:80");
  EXPECT_EQ(l.ShutdownTimeout, core::kSecond * 30);
  EXPECT_EQ(l.ReadTimeout, core::kSecond * 5);
  EXPECT_TRUE(l.TrustProxyHeaders);
  EXPECT_TRUE(l.PassHostHeader);
  ASSERT_TRUE(l.Transport);
  // These transport limits are not set by the test; a change to a default that affects connections
  // to upstreams will show here.
  EXPECT_EQ(l.Transport->ConnectTimeout, core::kSecond * 30);
  EXPECT_EQ(l.Transport->KeepAlive, core::kSecond * 30);
  EXPECT_EQ(l.Transport->MaxIdleConns, 100);
  EXPECT_EQ(l.Transport->MaxIdleConnsPerHost, 100);
  EXPECT_EQ(l.Transport->IdleConnTimeout, core::kSecond * 90);
  EXPECT_EQ(l.Transport->TLSHandshakeTimeout, core::kSecond * 10);
  EXPECT_EQ(l.Transport->ExpectContinueTimeout, core::kSecond);
  EXPECT_FALSE(l.Transport->InsecureSkipVerify);

  // One bad upstream refuses the whole configuration, even after a good one, as in "b:1,b:x". A
  // list of only blanks and commas counts as not set and gives the same error as a missing
  // upstream.
  struct Bad {
    const char* listener;
    const char* upstream;
    const char* err;
  } bads[] = {
      {"127.0.0.1:8x", "b:1",
       "failed to parse listener URL \"http://127.0.0.1:8x\": parse \"http://127.0.0.1:8x\": invalid port "
       "\":8x\" after host"},
      {"a b:1", "b:1",
       "failed to parse listener URL \"http://a b:1\": parse \"http://a b:1\": invalid character \" \" in host "
       "name"},
      {"l:1", "b:1,b:x",
       "failed to parse upstream URL \"http://b:x\": parse \"http://b:x\": invalid port \":x\" after host"},
      {"l:1", " , ,", "enabling the reverse proxy requires setting reverse-proxy-listener AND reverse-proxy-upstream"},
  };
  for (const auto& b : bads) {
    r.ReverseProxyListener = b.listener;
    r.ReverseProxyUpstream = b.upstream;
    EXPECT_EQ(Error(r), b.err) << b.listener << " " << b.upstream;
  }
}

TEST_F(ProcessConfigTest, TLSReverseProxy) {
  RawConfig r = Defaults();
  r.ReverseProxyTLS = true;
  EXPECT_EQ(Error(r),
            "enabling the reverse proxy requires setting reverse-proxy-tls-listener AND reverse-proxy-tls-upstream");
  r.ReverseProxyTLSListener = "127.0.0.1:8443";
  r.ReverseProxyTLSUpstream = "backend:8443, backend:80:http,backend:443:https,";
  EXPECT_EQ(Error(r), "enabling the reverse proxy requires setting reverse-proxy-tls-key AND reverse-proxy-tls-cert");
  r.ReverseProxyTLSCert = VORSEL_TESTDATA "/cert.pem";
  r.ReverseProxyTLSKey = VORSEL_TESTDATA "/key.pem";
  auto cfg = MustProcess(r);
  ASSERT_TRUE(cfg);
  // The default cipher list already holds the mandatory suite, so nothing is added and nothing is
  // logged.
  EXPECT_TRUE(Log().empty());
  ASSERT_EQ(cfg->ReverseProxyConfig->Listeners.size(), 1u);
  // Points into the current config. The assignment to cfg further down may release that object, so
  // this name must not be used after it.
  const auto& l = *cfg->ReverseProxyConfig->Listeners[0];
  EXPECT_EQ(l.URL.String(), "https://127.0.0.1:8443");
  ASSERT_EQ(l.Upstreams.size(), 3u);
  EXPECT_EQ(l.Upstreams[0]->URL.String(), "https://backend:8443");
  EXPECT_EQ(l.Upstreams[1]->URL.String(), "http://backend:80");
  EXPECT_EQ(l.Upstreams[2]->URL.String(), "https://backend:443");
  ASSERT_TRUE(l.TLSConfig);
  // 0x0301 is the protocol number of TLS 1.0; the versions below count up from it, so 1.2 is
  // 0x0303.
  EXPECT_EQ(l.TLSConfig->MinVersion, 0x0301);
  EXPECT_EQ(l.TLSConfig->CipherSuites, (std::vector<uint16_t>{0xC02F, 0xC013, 0x002F}));
  EXPECT_TRUE(l.TLSConfig->PreferServerCipherSuites);
  // Repeated names are kept, so "proxy.test" is expected twice.
  EXPECT_EQ(l.TLSConfig->ServerNames, (std::vector<std::string>{"proxy.test", "proxy.test", "www.proxy.test"}));
  ASSERT_TRUE(l.TLSConfig->Context);
  // Asks the OpenSSL context itself, since correct values in the struct would not prove that they
  // were applied to it.
  EXPECT_EQ(SSL_CTX_get_min_proto_version(l.TLSConfig->Context.get()), TLS1_VERSION);
  EXPECT_TRUE(SSL_CTX_get_options(l.TLSConfig->Context.get()) & SSL_OP_CIPHER_SERVER_PREFERENCE);

  sink_->Clear();
  // The unknown name is logged and skipped, the blank one is skipped silently, and the mandatory
  // suite is appended last. The result is therefore 0x002F followed by 0xC02F.
  r.ReverseProxyTLSCipherSuites = "FOO, ,TLS_RSA_WITH_AES_128_CBC_SHA";
  cfg = MustProcess(r);
  EXPECT_EQ(cfg->ReverseProxyConfig->Listeners[0]->TLSConfig->CipherSuites, (std::vector<uint16_t>{0x002F, 0xC02F}));
  EXPECT_EQ(Log(),
            (std::vector<std::string>{"Ignoring cipher suite \"FOO\": unknown cipher suite",
                                      "Adding mandatory TLS cipher suite: TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256"}));

  // The version is read as a decimal number, so "1.00" equals 1.0 and "1.10" equals 1.1. "1.3" is
  // a number without a matching version, whereas "TLS1.2" is not a number, and the two get
  // different errors.
  struct Version {
    const char* text;
    uint16_t want;
    // Null marks an accepted version; when text is given, the want field is not looked at.
    const char* err;
  } versions[] = {
      {"1", 0x0301, nullptr},
      {"1.00", 0x0301, nullptr},
      {"1.10", 0x0302, nullptr},
      {"1.2", 0x0303, nullptr},
      {"1.3", 0, "failed to set TLS min version, \"1.3\": unknown TLS version"},
      {"TLS1.2", 0, "failed to set TLS min version, \"TLS1.2\": invalid TLS version"},
  };
  // Brings back the default suites, so the runs below no longer use the list with the unknown
  // name.
  r.ReverseProxyTLSCipherSuites = FindOption("reverse-proxy-tls-cipher-suites")->defaultText;
  for (const auto& v : versions) {
    r.ReverseProxyTLSMinVersion = v.text;
    if (v.err) {
      EXPECT_EQ(Error(r), v.err);
    } else {
      cfg = MustProcess(r);
      EXPECT_EQ(cfg->ReverseProxyConfig->Listeners[0]->TLSConfig->MinVersion, v.want) << v.text;
    }
  }
  // The loop ends on a refused version. A valid one is put back so that the following cases can
  // fail for their own reason.
  r.ReverseProxyTLSMinVersion = "1.2";

  // A key that does not belong to the certificate and a missing key file share the same opening
  // words. Only that prefix is compared, leaving the detail after it free to differ.
  r.ReverseProxyTLSKey = VORSEL_TESTDATA "/other_key.pem";
  EXPECT_TRUE(Error(r).starts_with("failed to load TLS cert/key data: "));
  r.ReverseProxyTLSKey = VORSEL_TESTDATA "/missing.pem";
  EXPECT_TRUE(Error(r).starts_with("failed to load TLS cert/key data: "));

  r.ReverseProxyTLSKey = VORSEL_TESTDATA "/key.pem";
  // "ftp" is not accepted as a scheme ending, so it stays in the address and is then refused as
  // part of the port.
  r.ReverseProxyTLSUpstream = "b:1:ftp";
  EXPECT_EQ(Error(r),
            "failed to parse TLS upstream URL \"https://b:1:ftp\": parse \"https://b:1:ftp\": invalid port \":ftp\" "
            "after host");
  r.ReverseProxyTLSUpstream = "b:1";
  r.ReverseProxyTLSListener = "x:y";
  EXPECT_EQ(Error(r),
            "failed to parse TLS listener URL \"https://x:y\": parse \"https://x:y\": invalid port \":y\" after host");
}

TEST_F(ProcessConfigTest, BothListenersHTTPFirst) {
  // The TLS fields are filled in first on purpose of the check: the listener order must not depend
  // on it, and HTTP has to come out ahead of HTTPS.
  RawConfig r = Defaults();
  r.ReverseProxyTLS = true;
  r.ReverseProxyTLSListener = ":8443";
  r.ReverseProxyTLSUpstream = "b:1";
  r.ReverseProxyTLSCert = VORSEL_TESTDATA "/cert.pem";
  r.ReverseProxyTLSKey = VORSEL_TESTDATA "/key.pem";
  r.ReverseProxy = true;
  r.ReverseProxyListener = ":8080";
  r.ReverseProxyUpstream = "b:2";
  auto cfg = MustProcess(r);
  ASSERT_EQ(cfg->ReverseProxyConfig->Listeners.size(), 2u);
  EXPECT_EQ(cfg->ReverseProxyConfig->Listeners[0]->URL.Scheme, "http");
  EXPECT_EQ(cfg->ReverseProxyConfig->Listeners[1]->URL.Scheme, "https");
  cfg = MustProcess(Defaults());
  // Without a proxy the config object still exists and just has no listeners, so it can be read
  // without a null check.
  EXPECT_TRUE(cfg->ReverseProxyConfig->Listeners.empty());
}

TEST_F(ProcessConfigTest, RunningConfigBanner) {
  RawConfig r = Defaults();
  r.UploadURL = "https://collector.test/0/push";
  r.DownloadURL = "https://rules.test";
  // With a blank failover address the banner leaves out its line; the second banner keeps the
  // default and shows it.
  r.DownloadFailoverURL = "";
  r.UploadInterval = core::kSecond * 90;
  r.FeatureFlags = {"a", "-b"};
  r.StatsdAddress = "127.0.0.1:8125";
  auto cfg = MustProcess(r);
  // Drops the messages written during processing, so that only the banner is compared.
  sink_->Clear();
  cfg->LogRunningConfig();
  const std::string rule(73, '=');
  EXPECT_EQ(Log(), (std::vector<std::string>{
                       rule,
                       "Max Procs:          1",
                       "Max Records:        100000",
                       "Sample Percent:     100%",
                       "Upload URL:         https://collector.test/0/push",
                       "Upload Interval:    1m30s",
                       "Download URL:       https://rules.test",
                       "Download Interval:  30s",
                       "Context Expiration: 10s",
                       "Cleaner Interval:   10s",
                       "Server Hostname:    testhost",
                       "Client IP Header:   X-Forwarded-For",
                       "RPC Address:        unix:/var/run/vorsel.sock",
                       "RPC Workers:        1",
                       "Statsd Address:     127.0.0.1:8125",
                       "Feature Flags:      [a -b]",
                       rule,
                   }));

  r = Defaults();
  r.MaxInspecting = 7;
  r.DownloadConfigCache = "/tmp/cache";
  r.ReverseProxy = true;
  r.ReverseProxyListener = ":80";
  r.ReverseProxyUpstream = "b:1";
  r.ReverseProxyAccesslog = "/tmp/a.log";
  cfg = MustProcess(r);
  sink_->Clear();
  cfg->LogRunningConfig();
  auto log = Log();
  // The positions checked below depend on this count. Max-inspecting, failover, cache and proxy
  // lines appear only when they have something to show, so adding a line to the banner shifts the
  // indexes after it.
  ASSERT_EQ(log.size(), 18u);
  EXPECT_EQ(log[3], "Max Inspecting:     7");
  EXPECT_TRUE(log[8].starts_with("Download Fail URL:  https://"));
  EXPECT_EQ(log[9], "Download Cache:     /tmp/cache");
  EXPECT_EQ(log[15], "Reverse Proxy:      :80 => b:1");
  EXPECT_EQ(log[16], "Access Log:         /tmp/a.log");
}

TEST_F(ProcessConfigTest, DevmodeDumpNeverShowsSecrets) {
  RawConfig r = Defaults();
  r.Accesskeyid = "AKID1";
  r.Secretaccesskey = "topsecret1";
  r.SiteKeys = {{"AKID2", "topsecret2"}};
  r.LocalNetworks = "10.0.0.0/8,::1/128";
  r.CustomRequestHeaders = "X-A: 1";
  auto cfg = MustProcess(r);
  // The dump is written only with this feature on, so it is set before the config is logged;
  // TearDown resets it.
  SetFeatures({}, {"devmode"});
  sink_->Clear();
  cfg->LogRunningConfig();
  auto log = Log();
  ASSERT_FALSE(log.empty());
  // The dump is the last message, after the banner. The reference stays valid because the local
  // log vector lives until the end of the test.
  const std::string& dump = log.back();
  ASSERT_TRUE(dump.starts_with("Config = {\n  \"RPCAddress\": \"unix:/var/run/vorsel.sock\",\n")) << dump;
  // Both secrets begin with the same word, so one search covers the single key and the key map,
  // wherever they might appear in the text.
  EXPECT_EQ(dump.find("topsecret"), std::string::npos) << dump;
  EXPECT_NE(dump.find("\"Secretaccesskey\": \"redacted\""), std::string::npos);
  // AKID1 appears here because the single key pair was merged into the map. The ids stay readable
  // and only the secrets are replaced.
  EXPECT_NE(dump.find("\"SiteKeys\": {\n    \"AKID1\": \"redacted\",\n    \"AKID2\": \"redacted\"\n  }"),
            std::string::npos)
      << dump;
  // Durations are dumped as whole nanoseconds: 10 s is 10000000000.
  EXPECT_NE(dump.find("\"CleanerInterval\": 10000000000,"), std::string::npos);
  EXPECT_NE(dump.find("\"FeatureFlags\": null,"), std::string::npos);
  // Masks are dumped as base64 of their raw bytes, four for IPv4 and sixteen for IPv6, while
  // addresses stay readable.
  EXPECT_NE(dump.find("\"IP\": \"10.0.0.0\",\n        \"Mask\": \"/wAAAA==\""), std::string::npos) << dump;
  EXPECT_NE(dump.find("\"IP\": \"::1\",\n        \"Mask\": \"/////////////////////w==\""), std::string::npos);
  // A list without entries is dumped as null, not as empty brackets.
  EXPECT_NE(dump.find("\"ReverseProxyConfig\": {\n    \"AccessLog\": \"\",\n    \"Listeners\": null\n  },"),
            std::string::npos);
  // The header map has to be the last field, since the check includes the closing brace of the
  // whole dump.
  EXPECT_TRUE(dump.ends_with("\"CustomRequestHeaders\": {\n    \"X-A\": \"1\"\n  }\n}")) << dump;
  // The option text is not dumped; the map takes its name.
  EXPECT_EQ(dump.find("\"CustomRequestHeaders\": \"X-A: 1\""), std::string::npos);
}

}  // namespace
}  // namespace vorsel::agent
