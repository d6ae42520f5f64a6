/*
 * Gathers host and process figures by reading text files whole and passing their contents to
 * parsers that do no file access of their own. ReadFile turns a failed open into empty text, and
 * the parsers turn empty text into zero or empty results, so a missing file takes the same path as
 * a present one. SniffHostInfo joins the parsed pieces and must clear the host role after the
 * virtualization checks have set it. CPUMeter alone carries a reading from one call to the next,
 * because its percentage is a difference between two.
 */
#include "agentlib/host_facts.h"

#include <malloc.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/strings.h"
#include "core/utf8.h"

namespace vorsel::agentlib {
namespace {

// Reads to the end in chunks instead of asking for a size, since files under /proc report a size
// of 0. The limit is tested before each chunk, so a longer file is cut there without notice.
std::string ReadFile(const std::string& path, std::size_t limit = 1 << 20) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string out;
  char buf[4096];
  while (out.size() < limit && in.read(buf, sizeof buf).gcount() > 0) out.append(buf, in.gcount());
  return out;
}

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

using core::TrimSpace;

// Calls fn for each line without its newline until fn returns false. A final newline does not
// produce an extra empty line, and a last line without one is still delivered.
template <typename Fn>
void ForEachLine(std::string_view text, Fn fn) {
  while (!text.empty()) {
    auto nl = text.find('\n');
    if (!fn(text.substr(0, nl))) return;
    if (nl == std::string_view::npos) return;
    text.remove_prefix(nl + 1);
  }
}

// The views point into s, so its text must outlive the result. Runs of blanks and tabs count as
// one separator.
std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    std::size_t j = i;
    while (j < s.size() && s[j] != ' ' && s[j] != '\t') ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// Stops at the first character that is not a digit, which drops fractions: "2399.998" gives 2399.
// Text without a leading digit gives 0.
uint64_t ToU64(std::string_view s) {
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') break;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

// Strips one matching pair of quotes only; the length test keeps a lone quote from being taken as
// both ends. Backslash escapes inside stay as written.
std::string Unquote(std::string_view v) {
  v = TrimSpace(v);
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    v = v.substr(1, v.size() - 2);
  }
  return std::string(v);
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = core::ToLowerASCII(c);
  return out;
}

// The virtualization system and role, from what the host shows of it.
void SniffVirtualization(const std::string& root, HostInfo& info) {
  // Containers are checked before the hypervisor flag because they share the kernel and cpuinfo of
  // their machine: a container inside a virtual machine would otherwise be reported as that
  // machine's hypervisor.
  std::string cgroup = ReadFile(root + "/proc/self/cgroup");
  if (Exists(root + "/.dockerenv") || cgroup.find("docker") != std::string::npos) {
    info.virtualizationSystem = "docker";
    info.virtualizationRole = "guest";
    return;
  }
  if (cgroup.find("lxc") != std::string::npos) {
    info.virtualizationSystem = "lxc";
    info.virtualizationRole = "guest";
    return;
  }
  if (Exists(root + "/proc/xen")) {
    info.virtualizationSystem = "xen";
    info.virtualizationRole = Exists(root + "/proc/xen/capabilities") &&
                                      ReadFile(root + "/proc/xen/capabilities").find("control_d") != std::string::npos
                                  ? "host"
                                  : "guest";
    return;
  }
  std::string cpuinfo = ReadFile(root + "/proc/cpuinfo", 4 << 20);
  if (cpuinfo.find(" hypervisor") != std::string::npos) {
    std::string vendor = Lower(TrimSpace(ReadFile(root + "/sys/class/dmi/id/sys_vendor")));
    std::string product = Lower(TrimSpace(ReadFile(root + "/sys/class/dmi/id/product_name")));
    if (vendor.find("vmware") != std::string::npos) {
      info.virtualizationSystem = "vmware";
    } else if (vendor.find("microsoft") != std::string::npos) {
      info.virtualizationSystem = "hyperv";
    } else if (vendor.find("xen") != std::string::npos) {
      info.virtualizationSystem = "xen";
    } else if (product.find("virtualbox") != std::string::npos) {
      info.virtualizationSystem = "vbox";
    } else {
      info.virtualizationSystem = "kvm";
    }
    info.virtualizationRole = "guest";
    return;
  }
  std::string modules = ReadFile(root + "/proc/modules");
  // The trailing blank and the line start keep "kvm_intel" or a mention in another module's user
  // list from matching.
  if (modules.starts_with("kvm ") || modules.find("\nkvm ") != std::string::npos) {
    info.virtualizationSystem = "kvm";
    info.virtualizationRole = "host";
  }
}

}  // namespace

OSRelease ParseOSRelease(std::string_view text) {
  OSRelease r;
  ForEachLine(text, [&](std::string_view line) {
    auto eq = line.find('=');
    // Lines without "=" are skipped. Only the first "=" splits, so a value may contain more, and a
    // repeated key keeps its last value.
    if (eq == std::string_view::npos) return true;
    std::string_view key = TrimSpace(line.substr(0, eq));
    std::string value = Unquote(line.substr(eq + 1));
    if (key == "ID") r.id = value;
    if (key == "ID_LIKE") r.idLike = value;
    if (key == "VERSION_ID") r.versionID = value;
    return true;
  });
  return r;
}

std::string PlatformFamily(const OSRelease& r) {
  auto familyOf = [](std::string_view id) -> std::string {
    if (id == "debian" || id == "ubuntu" || id == "linuxmint" || id == "raspbian") return "debian";
    if (id == "rhel" || id == "centos" || id == "rocky" || id == "almalinux" || id == "ol" || id == "scientific" ||
        id == "amzn" || id == "cloudlinux") {
      return "rhel";
    }
    if (id == "fedora") return "fedora";
    if (id == "suse" || id == "sles" || id.starts_with("opensuse")) return "suse";
    if (id == "alpine") return "alpine";
    if (id == "arch" || id == "manjaro") return "arch";
    if (id == "gentoo") return "gentoo";
    return {};
  };
  // The system's own ID wins; ID_LIKE is tried in its listed order only when that ID is unknown.
  // An unlisted ID with ID_LIKE "rhel fedora" therefore gives "rhel".
  if (auto f = familyOf(r.id); !f.empty()) return f;
  for (auto like : Fields(r.idLike)) {
    if (auto f = familyOf(like); !f.empty()) return f;
  }
  return {};
}

uint64_t ParseUptimeSeconds(std::string_view procUptime) {
  auto f = Fields(TrimSpace(procUptime));
  // The first field is the uptime: "350735.47 234388.90" gives 350735.
  return f.empty() ? 0 : ToU64(f[0]);
}

int ParseCPUMhz(std::string_view procCpuinfo) {
  int mhz = 0;
  ForEachLine(procCpuinfo, [&](std::string_view line) {
    if (!line.starts_with("cpu MHz")) return true;
    auto colon = line.find(':');
    if (colon != std::string_view::npos) mhz = static_cast<int>(ToU64(TrimSpace(line.substr(colon + 1))));
    return false;
  });
  return mhz;
}

int SniffCPUMhz(const std::string& root) { return ParseCPUMhz(ReadFile(root + "/proc/cpuinfo", 4 << 20)); }

int64_t ParseThreads(std::string_view procStatus) {
  int64_t n = 0;
  ForEachLine(procStatus, [&](std::string_view line) {
    if (!line.starts_with("Threads:")) return true;
    n = static_cast<int64_t>(ToU64(TrimSpace(line.substr(8))));
    return false;
  });
  return n;
}

std::string CGroupNameFrom(std::string_view text) {
  std::string found;
  ForEachLine(text, [&](std::string_view line) {
    if (line.find(":name=") == std::string_view::npos) return true;
    found = std::string(line);
    return false;
  });
  return found;
}

std::string SniffCGroupName(const std::string& root) { return CGroupNameFrom(ReadFile(root + "/proc/self/cgroup")); }

void ClearHostRole(HostInfo& info) {
  if (info.virtualizationRole == "host") {
    info.virtualizationSystem.clear();
    info.virtualizationRole.clear();
  }
}

HostInfo SniffHostInfo(const std::string& root) {
  HostInfo info;
  info.hostname = std::string(TrimSpace(ReadFile(root + "/proc/sys/kernel/hostname")));
  // The system call is used only for the real root, so a fixture tree never picks up the name of
  // the machine running it. The zeroed buffer, passed one byte short, stays terminated even if the
  // name is truncated.
  if (info.hostname.empty() && root.empty()) {
    char buf[256] = {0};
    if (gethostname(buf, sizeof buf - 1) == 0) info.hostname = buf;
  }
  info.uptime = ParseUptimeSeconds(ReadFile(root + "/proc/uptime"));
  std::string stat = ReadFile(root + "/proc/stat", 4 << 20);
  ForEachLine(stat, [&](std::string_view line) {
    auto f = Fields(line);
    if (f.size() >= 2 && f[0] == "btime") info.bootTime = ToU64(f[1]);
    if (f.size() >= 2 && f[0] == "processes") info.procs = ToU64(f[1]);
    return true;
  });
  info.os = "linux";
  OSRelease rel = ParseOSRelease(ReadFile(root + "/etc/os-release"));
  // The second location is tried whenever the first yields no ID, and it replaces the whole
  // result, not just the ID.
  if (rel.id.empty()) rel = ParseOSRelease(ReadFile(root + "/usr/lib/os-release"));
  info.platform = rel.id;
  info.platformFamily = PlatformFamily(rel);
  info.platformVersion = rel.versionID;
  info.kernelVersion = std::string(TrimSpace(ReadFile(root + "/proc/sys/kernel/osrelease")));
  info.hostID = std::string(TrimSpace(ReadFile(root + "/sys/class/dmi/id/product_uuid")));
  // product_uuid is normally readable by root only, so an unprivileged process usually ends up
  // with the machine-id.
  if (info.hostID.empty()) info.hostID = std::string(TrimSpace(ReadFile(root + "/etc/machine-id")));
  SniffVirtualization(root, info);
  ClearHostRole(info);
  return info;
}

CPUTimes ParseProcStat(std::string_view procStat) {
  CPUTimes t;
  ForEachLine(procStat, [&](std::string_view line) {
    auto f = Fields(line);
    // The exact match skips the per-processor lines "cpu0", "cpu1" and so on.
    if (f.empty() || f[0] != "cpu") return true;
    // user nice system idle iowait irq softirq steal (guest time is in user already)
    for (std::size_t i = 1; i < f.size() && i <= 8; ++i) {
      uint64_t v = ToU64(f[i]);
      t.total += v;
      // Fields 4 and 5, idle and iowait, count towards total only. "cpu 100 0 50 800 50" gives
      // total 1000 and busy 150.
      if (i != 4 && i != 5) t.busy += v;
    }
    t.ok = f.size() >= 5;
    return false;
  });
  return t;
}

CPUTimes ParseProcessStat(std::string_view pidStat) {
  CPUTimes t;
  // The command name may itself contain blanks and parentheses, so fields are counted from the
  // last ")".
  auto close = pidStat.rfind(')');
  if (close == std::string_view::npos) return t;
  auto f = Fields(pidStat.substr(close + 1));
  // After the command: state is field 3; utime and stime are fields 14 and 15.
  if (f.size() < 13) return t;
  // f[0] is field 3, so field 14 is f[11] and field 15 is f[12].
  t.busy = ToU64(f[11]) + ToU64(f[12]);
  t.total = t.busy;
  t.ok = true;
  return t;
}

CPUMeter::CPUMeter(Source source, std::string root) : source_(source), root_(std::move(root)) {}

// Takes a new reading and compares it with the stored one. The steady clock keeps changes of the
// system time out of the process figure.
double CPUMeter::Percent() {
  int64_t nowNs =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
  CPUTimes now = source_ == Source::kHost ? ParseProcStat(ReadFile(root_ + "/proc/stat", 4 << 20))
                                          : ParseProcessStat(ReadFile(root_ + "/proc/self/stat"));
  double pct = 0;
  if (now.ok && last_.ok) {
    if (source_ == Source::kHost) {
      // Both tests guard the unsigned subtractions from wrapping, and the strict one also prevents
      // division by zero. Going from busy 150 of 1000 to 200 of 1200 gives 100 * 50 / 200 = 25.
      if (now.total > last_.total && now.busy >= last_.busy) {
        pct = 100.0 * static_cast<double>(now.busy - last_.busy) / static_cast<double>(now.total - last_.total);
      }
    } else if (nowNs > lastWallNs_ && now.busy >= last_.busy) {
      static const long ticks = sysconf(_SC_CLK_TCK);
      double cpuSeconds = static_cast<double>(now.busy - last_.busy) / static_cast<double>(ticks > 0 ? ticks : 100);
      // With 100 ticks a second, 150 more ticks over one second of wall time are 1.5 CPU seconds,
      // or 150 percent.
      pct = 100.0 * cpuSeconds / (static_cast<double>(nowNs - lastWallNs_) / 1e9);
    }
  }
  // A failed reading leaves the stored one in place, so the next good call measures over the
  // longer interval.
  if (now.ok) {
    last_ = now;
    lastWallNs_ = nowNs;
  }
  return pct;
}

int64_t ThreadCount(const std::string& root) { return ParseThreads(ReadFile(root + "/proc/self/status")); }

uint64_t HeapInUse() { return mallinfo2().uordblks; }

TimeZone LocalTimeZone(int64_t unixSeconds) {
  TimeZone z;
  time_t t = static_cast<time_t>(unixSeconds);
  struct tm tm {};
  if (localtime_r(&t, &tm) == nullptr) return z;
  z.name = tm.tm_zone != nullptr ? tm.tm_zone : "";
  // The offset includes daylight saving at the given time: Central European time gives 3600 in
  // winter and 7200 in summer.
  z.offset = static_cast<int32_t>(tm.tm_gmtoff);
  return z;
}

// Fixed when compiled, so a 32-bit x86 build reports "386" even on a 64-bit kernel.
std::string_view ServerArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#else
  return "unknown";
#endif
}

}  // namespace vorsel::agentlib
