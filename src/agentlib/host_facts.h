// Facts about the host and the agent's own process, from Linux: the host
// description, CPU figures, memory figures, the time zone and the control
// group. Nothing here fails: a file that cannot be read gives zero or empty
// figures.
//
// Every reader takes a root directory (empty for "/") under which it finds
// /proc, /sys and /etc, so tests point them at fixture trees.
//
// Figures named after another runtime's, as the metadata record carries them:
//  - "goroutines" is the number of threads of this process (/proc/self/status);
//  - the garbage-collection count and pause are always 0 (memory is freed as
//    it goes, not collected);
//  - heap in use is mallinfo2().uordblks, the bytes allocated and not freed;
//  - "max procs" is the processed `max-procs` of the configuration, which
//    the caller passes in (see Meta).
//
// Thread safety: the free functions are reentrant; a CPUMeter belongs to one
// caller (Meta reads its meters under its own lock).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vorsel::agentlib {

struct HostInfo {
  std::string hostname;
  uint64_t uptime = 0;    // seconds
  uint64_t bootTime = 0;  // Unix seconds
  uint64_t procs = 0;
  std::string os;               // "linux"
  std::string platform;         // os-release ID ("debian")
  std::string platformFamily;   // "debian", "rhel", "fedora", "suse", ...
  std::string platformVersion;  // os-release VERSION_ID ("12")
  std::string kernelVersion;
  std::string virtualizationSystem;  // "docker", "kvm", "xen", ... or empty
  std::string virtualizationRole;    // "guest", "host" or empty
  std::string hostID;
};

// The host description; when the virtualization role is "host", system and
// role are cleared (a virtualization host reports no virtualization system).
HostInfo SniffHostInfo(const std::string& root = "");
// The clearing step alone.
void ClearHostRole(HostInfo& info);

// Parsers of the files' contents.
struct OSRelease {
  std::string id, idLike, versionID;
};
OSRelease ParseOSRelease(std::string_view text);
std::string PlatformFamily(const OSRelease& r);
uint64_t ParseUptimeSeconds(std::string_view procUptime);
// The "cpu MHz" of the first processor, fraction dropped; 0 when absent.
int ParseCPUMhz(std::string_view procCpuinfo);
// The clock rate of this host's first processor (/proc/cpuinfo).
int SniffCPUMhz(const std::string& root = "");
// The "Threads:" figure of /proc/self/status; 0 when absent.
int64_t ParseThreads(std::string_view procStatus);
// The first line containing ":name=", or empty.
std::string CGroupNameFrom(std::string_view procSelfCgroup);

// The control-group line of this process ("/proc/self/cgroup").
std::string SniffCGroupName(const std::string& root = "");

// Counts of CPU time in clock ticks.
struct CPUTimes {
  uint64_t busy = 0;
  uint64_t total = 0;
  bool ok = false;
};
// The "cpu" line of /proc/stat (all CPUs together).
CPUTimes ParseProcStat(std::string_view procStat);
// User plus system ticks of a /proc/<pid>/stat line.
CPUTimes ParseProcessStat(std::string_view pidStat);

// CPU use in percent between two readings: the host's (busy ticks over all
// ticks) or this process's (its CPU time over the wall time, so a process
// busy on two processors reports 200). The first reading gives 0.
class CPUMeter {
 public:
  enum class Source { kHost, kProcess };
  explicit CPUMeter(Source source, std::string root = "");
  double Percent();

 private:
  Source source_;
  std::string root_;
  CPUTimes last_;
  int64_t lastWallNs_ = 0;
};

// This process's thread count.
int64_t ThreadCount(const std::string& root = "");
// Bytes allocated and not yet freed.
uint64_t HeapInUse();

struct TimeZone {
  std::string name;    // abbreviation ("UTC", "CET")
  int32_t offset = 0;  // seconds east of UTC
};
// The local zone at the given Unix time.
TimeZone LocalTimeZone(int64_t unixSeconds);

// The build's processor architecture ("amd64" on x86-64).
std::string_view ServerArch();

}  // namespace vorsel::agentlib
