/*
 * Checks the parsers on literal text, then the Sniff functions on small proc, etc and sys trees,
 * so most expected values are fixed by the test and not by the machine it runs on. FixtureRoot
 * writes each tree below a temporary directory, and its Root() is passed in where the code would
 * otherwise start from the real root. The CPU meter test rewrites proc/stat between two readings
 * of one meter, because a percentage needs an earlier reading to compare with.
 */
#include "agentlib/host_facts.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace vorsel::agentlib {
namespace {

namespace fs = std::filesystem;

// A temporary root with the given files under it.
class FixtureRoot {
 public:
  FixtureRoot() {
    // mkdtemp replaces the six X's in place, so it needs a writable buffer; each fixture then gets
    // a directory of its own, and several can live in one test.
    std::string tmpl = (fs::temp_directory_path() / "hostfacts-XXXXXX").string();
    root_ = mkdtemp(tmpl.data());
  }
  ~FixtureRoot() { fs::remove_all(root_); }
  void Put(const std::string& rel, std::string_view text) {
    fs::path p = fs::path(root_) / rel;
    // An ofstream creates a file but not its directories; without this the open would fail
    // silently and leave no file.
    fs::create_directories(p.parent_path());
    // Opening truncates, so a second Put to the same path replaces the text; the temporary stream
    // closes at the end of the statement, so a reader called next sees it all.
    std::ofstream(p) << text;
  }
  const std::string& Root() const { return root_; }

 private:
  std::string root_;
};

// The processors differ in clock: the expected 2893 is the first one's figure without its
// fraction, not an average of about 2046.
constexpr std::string_view kCpuinfo =
    "processor\t: 0\nvendor_id\t: GenuineIntel\ncpu MHz\t\t: 2893.202\nflags\t\t: fpu vme hypervisor\n\n"
    "processor\t: 1\ncpu MHz\t\t: 1200.000\n";

TEST(HostFacts, ParsersOnFixtureText) {
  EXPECT_EQ(ParseCPUMhz(kCpuinfo), 2893);
  EXPECT_EQ(ParseCPUMhz("processor : 0\n"), 0);
  EXPECT_EQ(ParseUptimeSeconds("350735.47 234388.90\n"), 350735u);
  EXPECT_EQ(ParseUptimeSeconds(""), 0u);
  EXPECT_EQ(ParseThreads("Name:\tvorsel-agent\nThreads:\t17\nVmRSS:\t1 kB\n"), 17);

  auto rel = ParseOSRelease("PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\nVERSION_ID=\"12\"\n");
  EXPECT_EQ(rel.id, "debian");
  EXPECT_EQ(rel.versionID, "12");
  EXPECT_EQ(PlatformFamily(rel), "debian");
  // ID_LIKE may list several names: rocky gives its first, rhel, while pop gives debian although
  // ubuntu stands before it.
  EXPECT_EQ(PlatformFamily(ParseOSRelease("ID=\"rocky\"\nID_LIKE=\"rhel centos fedora\"\n")), "rhel");
  EXPECT_EQ(PlatformFamily(ParseOSRelease("ID=pop\nID_LIKE=\"ubuntu debian\"\n")), "debian");
  EXPECT_EQ(PlatformFamily(ParseOSRelease("ID=mystery\n")), "");

  CPUTimes host = ParseProcStat("cpu  100 5 50 800 20 3 2 0 0 0\ncpu0 1 2 3 4\nbtime 1700000000\n");
  EXPECT_TRUE(host.ok);
  // 100+5+50+800+20+3+2 = 980 from the "cpu" line alone; cpu0 is not added. Taking off 800 and 20
  // leaves 160.
  EXPECT_EQ(host.total, 980u);
  EXPECT_EQ(host.busy, 160u);  // all but idle and iowait
  // The command may hold blanks and parentheses: fields count from the last ")".
  CPUTimes proc = ParseProcessStat("4242 (vorsel (x) agent) S 1 4242 4242 0 -1 4194560 100 0 0 0 37 11 0 0 20 0 9");
  EXPECT_TRUE(proc.ok);
  // User and system ticks, 37 + 11.
  EXPECT_EQ(proc.busy, 48u);
  EXPECT_FALSE(ParseProcessStat("garbage").ok);
}

TEST(HostFacts, CGroupLine) {
  // The first line whose second field starts with "name=" wins, and it is returned whole;
  // controller lines and the unnamed "0::" line do not count.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"12:pids:/user.slice\n1:name=systemd:/user.slice/session-3.scope\n0::/user.slice\n",
       "1:name=systemd:/user.slice/session-3.scope"},
      {"0::/system.slice/vorsel.service\n", ""},
      {"1:name=a:/x\n2:name=b:/y\n", "1:name=a:/x"},
      {"", ""},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(CGroupNameFrom(text), want) << text;

  FixtureRoot root;
  EXPECT_EQ(SniffCGroupName(root.Root()), "");  // no file: empty
  root.Put("proc/self/cgroup", "3:cpu:/\n1:name=systemd:/docker/abc\n");
  EXPECT_EQ(SniffCGroupName(root.Root()), "1:name=systemd:/docker/abc");
}

TEST(HostFacts, HostInfoFromAFixtureTree) {
  FixtureRoot root;
  root.Put("proc/sys/kernel/hostname", "web-7\n");
  root.Put("proc/sys/kernel/osrelease", "6.1.0-13-amd64\n");
  root.Put("proc/uptime", "1234.56 99.1\n");
  root.Put("proc/stat", "cpu  1 2 3 4\nbtime 1700000000\nprocesses 5151\n");
  root.Put("proc/cpuinfo", kCpuinfo);
  root.Put("etc/os-release", "ID=ubuntu\nID_LIKE=debian\nVERSION_ID=\"22.04\"\n");
  root.Put("sys/class/dmi/id/sys_vendor", "QEMU\n");
  HostInfo h = SniffHostInfo(root.Root());
  EXPECT_EQ(h.hostname, "web-7");
  // 1234.56 is cut, not rounded to 1235.
  EXPECT_EQ(h.uptime, 1234u);
  EXPECT_EQ(h.bootTime, 1700000000u);
  // The kernel's "processes" figure counts forks since boot, not processes now running.
  EXPECT_EQ(h.procs, 5151u);
  EXPECT_EQ(h.os, "linux");
  EXPECT_EQ(h.platform, "ubuntu");
  EXPECT_EQ(h.platformFamily, "debian");
  EXPECT_EQ(h.platformVersion, "22.04");
  EXPECT_EQ(h.kernelVersion, "6.1.0-13-amd64");
  EXPECT_EQ(h.virtualizationSystem, "kvm");
  EXPECT_EQ(h.virtualizationRole, "guest");
  EXPECT_EQ(SniffCPUMhz(root.Root()), 2893);

  // A virtualization host reports no virtualization system.
  FixtureRoot kvmHost;
  kvmHost.Put("proc/modules", "kvm_intel 380928 0 - Live 0x0\nkvm 1146880 1 kvm_intel, Live 0x0\n");
  HostInfo k = SniffHostInfo(kvmHost.Root());
  EXPECT_EQ(k.virtualizationSystem, "");
  EXPECT_EQ(k.virtualizationRole, "");
  // The empty result above would also appear if the modules were never read, so a filled pair is
  // cleared directly.
  HostInfo direct;
  direct.virtualizationSystem = "xen";
  direct.virtualizationRole = "host";
  ClearHostRole(direct);
  EXPECT_EQ(direct.virtualizationSystem, "");

  // Nothing readable: empty figures, no failure.
  FixtureRoot empty;
  HostInfo e = SniffHostInfo(empty.Root());
  EXPECT_EQ(e.hostname, "");
  EXPECT_EQ(e.uptime, 0u);
  EXPECT_EQ(e.platform, "");
}

TEST(HostFacts, CPUMetersAndProcessFigures) {
  FixtureRoot root;
  root.Put("proc/stat", "cpu  100 0 100 800 0 0 0 0\n");
  CPUMeter host(CPUMeter::Source::kHost, root.Root());
  EXPECT_EQ(host.Percent(), 0);  // the first reading only sets the base
  // User and system each grow by 50 and idle by 100; the meter must use these differences, not the
  // totals since boot.
  root.Put("proc/stat", "cpu  150 0 150 900 0 0 0 0\n");
  EXPECT_DOUBLE_EQ(host.Percent(), 50.0);  // 100 busy of 200 ticks

  // These ask the running process, whose threads and zone vary, so only loose bounds are checked.
  EXPECT_GE(ThreadCount(), 1);
  TimeZone z = LocalTimeZone(1700000000);
  EXPECT_FALSE(z.name.empty());
  EXPECT_EQ(ServerArch(), "amd64");
}

}  // namespace
}  // namespace vorsel::agentlib
