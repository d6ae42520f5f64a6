// The processor profile: the CPU profiler of the process (gperftools), used by
// the diagnostics signal (a 90 s profile into a fixed file that the operator
// creates to ask for it) and by the `debug-profile` option (a profile of the
// whole run).
//
// Files are never followed through a link: the diagnostics file is opened
// for writing without being created and is used only when it is a regular
// file owned by the effective user; the debug profile's file is created with
// mode 0600 under the same checks. The profiler writes through
// /proc/self/fd of the descriptor we opened, so the file it fills is the one
// that was checked.
//
// Only the CPU profile exists in this build: a `debug-profile` of kind
// "mem" or "block" is logged and ignored.
//
// Thread safety: one profile runs at a time in the process; every function
// may be called from any thread. The diagnostics profile's waiting thread is
// owned here and ended (its profile completed) by EndDiagnosticsProfile or at
// exit.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/duration.h"
#include "core/error.h"

namespace vorsel::agentmain {

// A file descriptor that is closed with its owner.
class ProfileFile {
 public:
  ProfileFile() = default;
  explicit ProfileFile(int fd) : fd_(fd) {}
  ~ProfileFile();
  ProfileFile(ProfileFile&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  ProfileFile& operator=(ProfileFile&& o) noexcept;
  ProfileFile(const ProfileFile&) = delete;
  ProfileFile& operator=(const ProfileFile&) = delete;
  int Fd() const { return fd_; }
  void Close();

 private:
  int fd_ = -1;
};

// Opens path for writing only, neither creating it nor following a link,
// and keeps it only when it is a regular file owned by the effective user.
core::Result<ProfileFile> OpenProfileFile(const std::string& path);
// Creates (or truncates) path with mode 0600 under the same checks.
core::Result<ProfileFile> CreateProfileFile(const std::string& path);

// The process's CPU profiler. Error of Start while a profile runs:
// kErrProfilerBusy.
inline constexpr const char* kErrProfilerBusy = "cpu profiling already in use";
core::Status StartCpuProfile(const ProfileFile& file);
// Completes the profile in its file; nothing when none runs.
void StopCpuProfile();

// The diagnostics profile: "Profiling disabled." when path cannot be opened
// (OpenProfileFile); otherwise "Profiling for %s." with the duration, then
// either "Profiling failed: %s" (the file is closed unwritten) or a profile
// of d on clock, after which "Finished profiling." is logged. Returns at once.
void DiagnosticsProfile(const std::string& path, core::Duration d, const core::Clock& clock);
// Ends a running diagnostics profile now (completing its file) and waits for
// its thread; nothing when none runs.
void EndDiagnosticsProfile();

// The `debug-profile` option: the kind before the first "," ("cpu", "mem" or
// "block") and the directory after it (empty for the default). Error:
// "profile must be [cpu|mem|block](,path)?  got %q" with the whole value.
struct DebugProfileSpec {
  std::string kind;
  std::string dir;
};
core::Result<DebugProfileSpec> ParseDebugProfile(std::string_view value);

// A running `debug-profile`: the CPU profile goes to dir/cpu.pprof (dir a
// new temporary directory when empty), announced with "profile: cpu
// profiling enabled, %s". Stop writes it ("profile: cpu profiling disabled,
// %s"); destruction stops it too.
class DebugProfile {
 public:
  // Null when nothing runs: a kind this build lacks, a file that cannot be
  // made or a profiler already in use (each logged).
  static std::unique_ptr<DebugProfile> Start(const DebugProfileSpec& spec);
  ~DebugProfile();
  void Stop();

 private:
  DebugProfile(ProfileFile file, std::string path) : file_(std::move(file)), path_(std::move(path)) {}
  ProfileFile file_;
  std::string path_;
  bool stopped_ = false;
};

}  // namespace vorsel::agentmain
