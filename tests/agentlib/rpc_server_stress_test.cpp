// The RPC server under load while it is stopped and started again: many
// connections with calls in flight, random delays and faults. Every reply must
// come back paired with its own call, and no descriptor may stay open.
#include <dirent.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "agentlib/metrics_wrappers.h"
#include "agentlib/rpc_server.h"
#include "handler_fixture.h"
#include "msgp/append.h"
#include "msgp/reader.h"
#include "testutil/wait_readable.h"

namespace vorsel::agentlib {
namespace {

using namespace std::chrono_literals;

size_t OpenDescriptors() {
  size_t n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') n++;
  }
  ::closedir(d);
  return n - 1;  // the directory's own
}

int Dial(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  std::memcpy(un.sun_path, path.data(), path.size());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&un), sizeof un) == 0) return fd;
  ::close(fd);
  return -1;
}

// One request: the URI tells the fake engine what to do ("/f": a fault,
// "/d<µs>/c<code>": wait, then answer code).
std::string CallRequest(uint64_t seq, const std::string& uri) {
  std::string b{"\x94\x00", 2};
  msgp::AppendUint(b, seq);
  msgp::AppendString(b, "RPC.PreRequest");
  b.push_back(static_cast<char>(0x91));
  agent::RPCMsgInClient in;
  in.Method = "GET";
  in.URI = uri;
  (void)in.MarshalMsg(b);
  return b;
}

struct Expect {
  std::string uri;
  bool fault = false;
  int code = 0;
};

// WAFResponse of a reply record in either version's integer forms.
int32_t ReplyCode(msgp::Reader& r) {
  uint32_t n = r.ReadMapHeader().value_or(0);
  for (uint32_t i = 0; i < n; i++) {
    bool tooLong = false;
    std::string key(r.ReadKey(&tooLong).value_or(""));
    if (key != "WAFResponse") {
      (void)r.Skip();
      continue;
    }
    if (r.NextType().value_or(msgp::Type::kNil) == msgp::Type::kUint) {
      return static_cast<int32_t>(r.ReadUint64().value_or(0));
    }
    return static_cast<int32_t>(r.ReadInt64().value_or(0));
  }
  return 0;
}

// Reads replies from fd into buf until one whole item is there; false at the
// end of the stream or after 20 s of silence.
bool ReadReply(int fd, std::string& buf, uint64_t& seq, std::string& err, int32_t& code) {
  for (;;) {
    if (!buf.empty()) {
      msgp::Reader r(buf);
      if (r.Skip()) {
        size_t n = buf.size() - r.Remaining().size();
        msgp::Reader p(std::string_view(buf).substr(0, n));
        (void)p.ReadArrayHeader();
        (void)p.ReadUint64();
        seq = p.ReadUint64().value_or(~0ULL);
        err.clear();
        code = 0;
        if (!p.TryReadNil().value_or(true)) (void)p.ReadString(err);
        if (err.empty()) code = ReplyCode(p);
        buf.erase(0, n);
        return true;
      }
    }
    if (!testutil::WaitReadable(fd, std::chrono::seconds(20))) return false;
    char tmp[16384];
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
  }
}

class RpcServerStress : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vorsel-rpc-stress-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    path_ = dir_ + "/agent.sock";
    b_.cfg->RPCAddress = "unix:" + path_;
    b_.cfg->RPCWorkers = 8;
    b_.cfg->MaxBacklog = 1000;
    b_.engine->pre = [](agent::WAFMsgIn& r) {
      const std::string& u = r.URI;
      if (u == "/f") throw std::runtime_error("fault " + u);
      size_t c = u.find("/c");
      int delay = std::stoi(u.substr(2, c - 2));
      if (delay > 0) std::this_thread::sleep_for(std::chrono::microseconds(delay));
      r.WAFResponse = std::stoi(u.substr(c + 2));
      return core::Ok();
    };
  }
  void TearDown() override {
    // A test that failed part way may have left its run going: stop it, so the
    // failure is reported instead of the run's future waiting forever.
    stop_.Close();
    if (run_.valid()) (void)run_.get();
    std::filesystem::remove_all(dir_);
  }

  void StartRun() {
    stop_ = service::StopChan();
    run_ = std::async(std::launch::async, [this, stop = stop_] { return RPCServer(b_.native, stop); });
    while (!std::filesystem::exists(path_)) std::this_thread::sleep_for(1ms);
  }
  void StopRun() {
    stop_.Close();
    EXPECT_TRUE(run_.get());
  }
  // Waits until every connection has ended and no stopped run holds its
  // loops, and closes the kept listening socket: what stays open then is
  // what a run leaks.
  void WaitClosed(int64_t open) {
    for (int i = 0; i < 4000 && ConnMetricsGlobal().Open() > open; i++) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(ConnMetricsGlobal().Open(), open);
    for (int i = 0; i < 4000 && LingeringRPCRuns() > 0; i++) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(LingeringRPCRuns(), 0u);
    CloseKeptRPCListeners();
  }

  // Runs clients × calls with the server restarted now and then.
  void Load(int version, int clients, int calls, int inFlight, int callsPerConnection) {
    b_.cfg->RPCVersion = version;
    testing::LogCapture quiet;
    const int64_t open = ConnMetricsGlobal().Open();
    // Warm up once, so the loops and pool exist before descriptors are counted.
    StartRun();
    {
      // The socket's file is there from its bind, a moment before it listens.
      int fd = -1;
      for (int i = 0; i < 20000 && fd < 0; i++) {
        fd = Dial(path_);
        if (fd < 0) std::this_thread::sleep_for(1ms);
      }
      ASSERT_GE(fd, 0);
      std::string b = CallRequest(1, "/d0/c200"), buf, err;
      ::send(fd, b.data(), b.size(), MSG_NOSIGNAL);
      uint64_t seq;
      int32_t code;
      ASSERT_TRUE(ReadReply(fd, buf, seq, err, code));
      ::close(fd);
    }
    StopRun();
    WaitClosed(open);
    const size_t fds = OpenDescriptors();
    StartRun();

    std::atomic<int> failures{0}, done{0};
    std::atomic<bool> finished{false};
    std::thread restarter([&] {
      std::mt19937 rng(7);
      while (!finished.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20 + rng() % 30));
        StopRun();
        StartRun();
      }
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < clients; t++) {
      threads.emplace_back([&, t] {
        std::mt19937 rng(static_cast<uint32_t>(t));
        std::map<uint64_t, Expect> waiting;
        uint64_t nextSeq = static_cast<uint64_t>(t) << 40;
        int sent = 0, answered = 0, onConn = 0, retries = 0, repliesOnConn = 0;
        int fd = -1;
        std::string buf, last;
        bool resend = false;
        while (answered < calls) {
          if (fd < 0) {
            fd = Dial(path_);
            if (fd < 0) {  // between two runs
              std::this_thread::sleep_for(1ms);
              continue;
            }
            if (!resend) onConn = 0;
            repliesOnConn = 0;
            buf.clear();
          }
          std::string& out = last;
          if (!resend) out.clear();
          resend = false;
          while (sent < calls && static_cast<int>(waiting.size()) < inFlight && onConn < callsPerConnection) {
            uint64_t seq = nextSeq++;
            Expect e;
            std::string uri;
            if (rng() % 20 == 0) {
              e.fault = true;
              uri = "/f";
            } else {
              e.code = 200 + static_cast<int>(rng() % 300);
              uri = "/d" + std::to_string(rng() % 4 == 0 ? rng() % 2000 : 0) + "/c" + std::to_string(e.code);
            }
            e.uri = uri;
            waiting[seq & 0xffffffff] = e;
            out += CallRequest(seq, uri);
            sent++;
            onConn++;
          }
          uint64_t seq;
          std::string err;
          int32_t code;
          bool sentAll = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(out.size());
          if (!sentAll || !ReadReply(fd, buf, seq, err, code)) {
            // A connection still in the kernel's accept queue when its
            // listener closes, or a version 0 one still waiting for a worker
            // when its run stops, is closed unanswered: the module calls again.
            if ((version == 0 || repliesOnConn == 0) && retries++ < 10000) {
              ::close(fd);
              fd = -1;
              resend = true;
              last.clear();
              for (const auto& [id, e] : waiting) last += CallRequest(id, e.uri);
              continue;
            }
            ADD_FAILURE() << "connection lost after " << repliesOnConn << " replies";
            failures++;
            break;
          }
          auto it = waiting.find(seq);
          if (it == waiting.end() || it->second.fault != !err.empty() ||
              (it->second.fault ? err != "fault /f" : code != it->second.code)) {
            ADD_FAILURE() << "reply " << seq << " err " << err << " code " << code;
            failures++;
            break;
          }
          waiting.erase(it);
          answered++;
          repliesOnConn++;
          if (version == 0 || (onConn >= callsPerConnection && waiting.empty())) {
            ::close(fd);
            fd = -1;
          }
        }
        if (fd >= 0) ::close(fd);
        done++;
      });
    }
    for (auto& th : threads) th.join();
    finished = true;
    restarter.join();
    StopRun();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(done.load(), clients);
    WaitClosed(open);
    EXPECT_EQ(OpenDescriptors(), fds);
  }

  testing::Bundle b_;
  std::string dir_, path_;
  service::StopChan stop_;
  std::future<core::Status> run_;
};

TEST_F(RpcServerStress, Version1CallsInFlightAcrossRestarts) { Load(1, 64, 1000, 8, 250); }

TEST_F(RpcServerStress, Version0ConnectionPerCallAcrossRestarts) { Load(0, 32, 150, 1, 1); }

}  // namespace
}  // namespace vorsel::agentlib
