/*
 * Exercises profiling from the file on disk up to the two features that write it. The first test
 * covers which paths may be opened or created. The diagnostics tests run RunDiagnostics against a
 * built configuration and a fake clock, and read its results from captured log messages and file
 * sizes. The debug profile tests cover parsing the option and running a profile. Both features
 * share one CPU profiler in the process, so a running profile has to be ended before the next can
 * start.
 */
#include "main/profile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "agent/features.h"
#include "agent/process_config.h"
#include "main/diagnostics.h"
#include "main/jobs.h"
#include "testutil/log_capture.h"

namespace vorsel::agentmain {
namespace {

namespace fs = std::filesystem;
using testutil::LogCapture;

// The process id keeps test runs side by side from sharing a directory, and leftovers under the
// same name are removed first, so the caller gets an existing, empty directory. It is not deleted
// afterwards.
fs::path TempDir(const std::string& name) {
  fs::path d = fs::path(::testing::TempDir()) / (name + "-" + std::to_string(::getpid()));
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

// Opening for output truncates, so the file exists with size 0; the size checks below tell a
// written profile from an untouched file by that.
void Touch(const fs::path& p) { std::ofstream(p) << ""; }

TEST(ProfileFile, OnlyAnExistingRegularFileOfOursIsOpened) {
  const fs::path d = TempDir("profile-open");
  Touch(d / "regular");
  fs::create_symlink(d / "regular", d / "link");
  // No process holds the other end of the FIFO, so a plain blocking open for writing would hang
  // the test here instead of failing it.
  ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0600), 0);
  fs::create_directory(d / "dir");
  Touch(d / "theirs");
  // Giving a file to another user takes root, so the ownership case is checked just then; for
  // other users "theirs" stays their own file.
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown((d / "theirs").c_str(), 65534, 65534), 0);
  }

  EXPECT_TRUE(OpenProfileFile((d / "regular").string()).has_value());
  for (const char* name : {"missing", "link", "fifo", "dir"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(OpenProfileFile((d / name).string()).has_value());
  }
  EXPECT_FALSE(fs::exists(d / "missing"));  // never created
  if (root) {
    auto r = OpenProfileFile((d / "theirs").string());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().What(), (d / "theirs").string() + " is not owned by this user");
  }
  // The debug profile's file is made with mode 0600, and a link is not
  // followed there either.
  auto made = CreateProfileFile((d / "new.pprof").string());
  ASSERT_TRUE(made.has_value());
  // The mask keeps the nine read, write and execute bits, which must come to exactly 0600.
  EXPECT_EQ(fs::status(d / "new.pprof").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(CreateProfileFile((d / "link").string()).has_value());
}

// Holds what RunDiagnostics needs: a processed default configuration with two sample keys, an
// empty scoreboard and a version. Tests fill in deps.ProfilePath themselves.
struct DiagnosticsFixture {
  DiagnosticsFixture() {
    agent::RawConfig r;
    agent::ApplyDefaults(r);
    r.Accesskeyid = "AKID1";
    r.Secretaccesskey = "topsecret1";
    auto c = agent::ProcessConfig(std::move(r), false);
    EXPECT_TRUE(c.has_value());
    cfg = *c;
    auto n = std::make_shared<agentlib::RPCNative>();
    n->Context = std::make_shared<agentlib::Context>();
    n->Scoreboard = std::make_shared<agent::Scoreboard>(10);
    // The lambda holds this, so deps must not be used after the fixture is gone.
    deps.GetConfig = [this] { return cfg; };
    deps.Native = n;
    deps.Version = agent::NewVersion("4.2.1", "17", "abc");
  }
  ~DiagnosticsFixture() {
    // Frees the shared profiler even when a test stops at a failed assertion, so the next test can
    // start a profile. It also runs after tests that started none.
    EndDiagnosticsProfile();
    agent::ResetFeaturesForTesting();
  }
  std::shared_ptr<const agent::Config> cfg;
  JobDeps deps;
};

TEST(Diagnostics, WithoutTheProfileFileProfilingIsDisabled) {
  LogCapture log;
  DiagnosticsFixture f;
  // The directory exists but the file does not: the presence of the file is what turns profiling
  // on.
  f.deps.ProfilePath = (TempDir("diag-none") / "vorsel-agent-diag.pprof").string();
  RunDiagnostics(f.deps);
  const auto m = log.Messages();
  ASSERT_GE(m.size(), 4u);
  EXPECT_EQ(m.front(), core::Sprintf("Quarnel Labs Agent 4.2.1 running as user %s with PID %d", CurrentUserName(),
                                     static_cast<int>(::getpid())));
  EXPECT_EQ(m[1], "Current configuration:");
  EXPECT_EQ(m[m.size() - 2], "Tracked Contexts: 0");
  EXPECT_EQ(m.back(), "Profiling disabled.");
  EXPECT_FALSE(fs::exists(f.deps.ProfilePath));
}

TEST(Diagnostics, ProfilesNinetySecondsOnceAtATime) {
  LogCapture log;
  DiagnosticsFixture f;
  core::FakeClock clock;
  const fs::path d = TempDir("diag-profile");
  Touch(d / "first.pprof");
  Touch(d / "second.pprof");
  f.deps.ProfilePath = (d / "first.pprof").string();
  RunDiagnostics(f.deps, clock);
  EXPECT_EQ(log.Messages().back(), "Profiling for 1m30s.");
  // Profiling waits on the fake clock. Without this step the test could look at the clock, or
  // advance it, before that wait has begun.
  clock.BlockUntilSleepers(1);
  EXPECT_EQ(clock.SleepsLeft(), std::vector<core::Duration>{90 * core::kSecond});

  // A second signal within the 90 s: the profiler is taken, nothing is written.
  log.Clear();
  f.deps.ProfilePath = (d / "second.pprof").string();
  RunDiagnostics(f.deps, clock);
  auto m = log.Messages();
  ASSERT_GE(m.size(), 2u);
  // The start is announced before the profiler is claimed, so a refused run logs both lines.
  EXPECT_EQ(m[m.size() - 2], "Profiling for 1m30s.");
  EXPECT_EQ(m.back(), "Profiling failed: cpu profiling already in use");
  EXPECT_EQ(fs::file_size(d / "second.pprof"), 0u);
  // So does the debug profile, which shares the profiler.
  EXPECT_EQ(DebugProfile::Start({"cpu", d.string()}), nullptr);
  EXPECT_TRUE(log.Has("profile: could not start cpu profile: cpu profiling already in use"));

  clock.Advance(90 * core::kSecond);
  // The log and the file size are read straight after this call, so the profile must be complete
  // by the time it returns.
  EndDiagnosticsProfile();
  EXPECT_TRUE(log.Has("Finished profiling."));
  EXPECT_GT(fs::file_size(d / "first.pprof"), 0u);

  // The profiler is free again.
  log.Clear();
  f.deps.ProfilePath = (d / "second.pprof").string();
  RunDiagnostics(f.deps, clock);
  EXPECT_EQ(log.Messages().back(), "Profiling for 1m30s.");
  EndDiagnosticsProfile();  // ends it early; the profile is completed all the same
  EXPECT_TRUE(log.Has("Finished profiling."));
  EXPECT_GT(fs::file_size(d / "second.pprof"), 0u);
}

TEST(DebugProfile, ParseKindsAndDirectory) {
  struct Case {
    std::string value, kind, dir, error;
  };
  // The split is at the first comma, so "block,a,b" gives the directory "a,b". Kinds are matched
  // by case, and an error quotes the whole value with its inner quotes escaped.
  const std::vector<Case> cases = {
      {"cpu", "cpu", "", ""},
      {"mem,/var/tmp/p", "mem", "/var/tmp/p", ""},
      {"block,a,b", "block", "a,b", ""},
      {"CPU", "", "", "profile must be [cpu|mem|block](,path)?  got \"CPU\""},
      {"heap,\"x\"", "", "", "profile must be [cpu|mem|block](,path)?  got \"heap,\\\"x\\\"\""},
      {",dir", "", "", "profile must be [cpu|mem|block](,path)?  got \",dir\""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.value);
    auto r = ParseDebugProfile(tc.value);
    if (!tc.error.empty()) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().What(), tc.error);
      continue;
    }
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->kind, tc.kind);
    EXPECT_EQ(r->dir, tc.dir);
  }
}

TEST(DebugProfile, CpuProfileOfTheRunAndKindsThisBuildLacks) {
  LogCapture log;
  const fs::path d = TempDir("debug-profile");
  EXPECT_EQ(DebugProfile::Start({"mem", d.string()}), nullptr);
  EXPECT_EQ(DebugProfile::Start({"block", ""}), nullptr);
  EXPECT_TRUE(log.Has("profile: mem profiling is not available in this build; ignored"));
  EXPECT_TRUE(log.Has("profile: block profiling is not available in this build; ignored"));
  // A refused kind must leave no file behind in the directory it was given.
  EXPECT_TRUE(fs::is_empty(d));

  auto p = DebugProfile::Start({"cpu", d.string()});
  ASSERT_NE(p, nullptr);
  const std::string path = (d / "cpu.pprof").string();
  EXPECT_TRUE(log.Has("profile: cpu profiling enabled, " + path));
  p->Stop();
  EXPECT_TRUE(log.Has("profile: cpu profiling disabled, " + path));
  EXPECT_GT(fs::file_size(path), 0u);
  // A missing directory is not created; the start yields null.
  EXPECT_EQ(DebugProfile::Start({"cpu", (d / "no-such-dir").string()}), nullptr);
}

}  // namespace
}  // namespace vorsel::agentmain
