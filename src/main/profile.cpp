/*
 * Opens and checks a CPU profile's output file, then runs the gperftools profiler into it, either
 * for a set time or until told to stop. Both uses go through StartCpuProfile and StopCpuProfile,
 * which share one flag under one mutex, so a start during a running profile is refused. The timed
 * run moves its file into a background thread that sleeps, stops the profiler and closes the file.
 * The whole-run profile keeps its file in a DebugProfile instead. In both, the profiler is stopped
 * before the descriptor is closed.
 */
#include "main/profile.h"

#include <fcntl.h>
#include <gperftools/profiler.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "core/log.h"
#include "core/sync.h"

namespace vorsel::agentmain {

namespace {

core::Error ErrnoError(std::string_view what, int err) {
  return core::Error(core::Sprintf("%s: %s", what, std::strerror(err)));
}

// Keeps fd when it is a regular file of the effective user.
core::Result<ProfileFile> Checked(int fd, const std::string& path) {
  // Owns fd from here on, so every early return below closes it.
  ProfileFile f(fd);
  struct stat st {};
  if (::fstat(f.Fd(), &st) != 0) return std::unexpected(ErrnoError("stat " + path, errno));
  if (!S_ISREG(st.st_mode)) return core::Err(core::Sprintf("%s is not a regular file", path));
  if (st.st_uid != ::geteuid()) return core::Err(core::Sprintf("%s is not owned by this user", path));
  return f;
}

// The process's one profile, serialised here so that a second start gets a
// reason of its own instead of the profiler's bare refusal.
std::mutex& ProfilerMutex() {
  static std::mutex mu;
  return mu;
}
// Set only by a successful StartCpuProfile, so a profiler that other code started is never stopped
// from here.
bool profiling = false;  // guarded by ProfilerMutex()

// The diagnostics profile's waiting thread.
struct DiagnosticsRun {
  std::mutex mu;
  std::jthread thread;  // guarded by mu
};
DiagnosticsRun& Diagnostics() {
  static DiagnosticsRun run;
  return run;
}

}  // namespace

ProfileFile::~ProfileFile() { Close(); }

ProfileFile& ProfileFile::operator=(ProfileFile&& o) noexcept {
  // Without this test a self-move would close the very descriptor it should keep.
  if (this != &o) {
    Close();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

// May be called repeatedly: the -1 left behind turns later calls, the destructor's included, into
// no-ops.
void ProfileFile::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

core::Result<ProfileFile> OpenProfileFile(const std::string& path) {
  // Non-blocking, so that a FIFO in the file's place fails at once instead of
  // waiting for a reader.
  int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(ErrnoError("open " + path, errno));
  return Checked(fd, path);
}

core::Result<ProfileFile> CreateProfileFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(ErrnoError("open " + path, errno));
  auto f = Checked(fd, path);
  // Emptied only now, not with O_TRUNC at the open, so that a file failing the checks keeps its
  // contents. The 0600 above applies only to a file newly created; an existing one keeps its mode.
  if (f && ::ftruncate(f->Fd(), 0) != 0) return std::unexpected(ErrnoError("truncate " + path, errno));
  return f;
}

core::Status StartCpuProfile(const ProfileFile& file) {
  std::lock_guard lock(ProfilerMutex());
  ProfilerState state{};
  ProfilerGetCurrentState(&state);
  // The flag covers profiles started here; state.enabled also catches one started elsewhere in the
  // process.
  if (profiling || state.enabled) return core::Err(kErrProfilerBusy);
  // The profiler opens a name: the descriptor's own entry names exactly the
  // file that was checked, wherever its name now points.
  const std::string name = core::Sprintf("/proc/self/fd/%d", file.Fd());
  if (ProfilerStart(name.c_str()) == 0) return core::Err("cpu profiler could not start");
  profiling = true;
  return core::Ok();
}

void StopCpuProfile() {
  std::lock_guard lock(ProfilerMutex());
  if (!profiling) return;
  ProfilerStop();
  profiling = false;
}

// A call while a profile runs fails in StartCpuProfile, before the running thread is touched, and
// its own file closes on return.
void DiagnosticsProfile(const std::string& path, core::Duration d, const core::Clock& clock) {
  auto file = OpenProfileFile(path);
  if (!file) {
    core::Log("Profiling disabled.");
    return;
  }
  core::Logf("Profiling for %s.", core::DurationString(d));
  if (auto st = StartCpuProfile(*file); !st) {
    core::Logf("Profiling failed: %s", st.error());
    return;
  }
  DiagnosticsRun& run = Diagnostics();
  std::lock_guard lock(run.mu);
  // A thread left from an earlier profile has ended its profile: the one
  // profiler was free.
  if (run.thread.joinable()) run.thread.join();
  // The clock is captured by reference and must outlive the thread; the file moves in, so the
  // descriptor stays open for the whole profile.
  run.thread = std::jthread([f = std::move(*file), d, &clock](std::stop_token token) mutable {
    core::StopSignal stopped;
    // Turns the thread's stop request into a closed StopSignal, which cuts the sleep short.
    // Declared after stopped, it is destroyed first and so never closes a dead signal. If the stop
    // was already requested, the callback runs right here.
    std::stop_callback onStop(token, [&stopped] { stopped.Close(); });
    clock.SleepFor(d, &stopped);
    StopCpuProfile();
    core::Log("Finished profiling.");
    f.Close();
  });
}

void EndDiagnosticsProfile() {
  DiagnosticsRun& run = Diagnostics();
  std::lock_guard lock(run.mu);
  // Not joinable before the first profile and after an earlier join, so a repeated call does
  // nothing. A thread whose profile has already finished is simply joined.
  if (!run.thread.joinable()) return;
  run.thread.request_stop();
  run.thread.join();
}

core::Result<DebugProfileSpec> ParseDebugProfile(std::string_view value) {
  DebugProfileSpec spec;
  const size_t comma = value.find(',');
  // Without a comma, find gives npos and the whole value is the kind. "cpu,/data/p" gives "cpu"
  // and "/data/p"; "cpu,a,b" splits at the first comma only, so dir is "a,b".
  spec.kind = std::string(value.substr(0, comma));
  if (comma != std::string_view::npos) spec.dir = std::string(value.substr(comma + 1));
  if (spec.kind != "cpu" && spec.kind != "mem" && spec.kind != "block")
    return core::Err(core::Sprintf("profile must be [cpu|mem|block](,path)?  got %q", value));
  return spec;
}

std::unique_ptr<DebugProfile> DebugProfile::Start(const DebugProfileSpec& spec) {
  if (spec.kind != "cpu") {
    core::Logf("profile: %s profiling is not available in this build; ignored", spec.kind);
    return nullptr;
  }
  std::string dir = spec.dir;
  if (dir.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp replaces the X's in place, so tmpl then holds the
    // real directory name.
    std::string tmpl = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/profile-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) {
      core::Logf("profile: could not create initial output directory: %s", std::strerror(errno));
      return nullptr;
    }
    dir = tmpl;
  }
  const std::string path = dir + "/cpu.pprof";
  auto file = CreateProfileFile(path);
  if (!file) {
    core::Logf("profile: could not create cpu profile %q: %s", path, file.error());
    return nullptr;
  }
  if (auto st = StartCpuProfile(*file); !st) {
    core::Logf("profile: could not start cpu profile: %s", st.error());
    return nullptr;
  }
  core::Logf("profile: cpu profiling enabled, %s", path);
  return std::unique_ptr<DebugProfile>(new DebugProfile(std::move(*file), path));
}

DebugProfile::~DebugProfile() { Stop(); }

void DebugProfile::Stop() {
  // Keeps the destructor, after an explicit Stop, from ending a diagnostics profile that has
  // started since.
  if (stopped_) return;
  stopped_ = true;
  StopCpuProfile();
  file_.Close();
  core::Logf("profile: cpu profiling disabled, %s", path_);
}

}  // namespace vorsel::agentmain
