// An RPC connection as a module makes it: bytes of version 0 or version 1 frames sent to the real server over a
// Unix-domain socket in pieces of sizes the input chooses, then the module's end of the stream. Every input must
// get its replies (each a whole reply of the version's form) and then the end of the stream; once it has, no
// connection of it may stay open, and (version 0) its worker must be free again: a well-formed call on a new
// connection is answered. All of it within one bound for the input.
//
// libFuzzer's -timeout arms a periodic SIGALRM whose handler interrupts the blocking calls of this (the fuzzing)
// thread: every wait and system call here goes on after an interruption, with the time left, so only a server that
// does not answer within the bound fails an input.
#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "agent/config.h"
#include "agent/scoreboard.h"
#include "agentlib/engines.h"
#include "agentlib/handlers.h"
#include "agentlib/meta.h"
#include "agentlib/metrics_wrappers.h"
#include "agentlib/rpc_server.h"
#include "core/clock.h"
#include "core/log.h"
#include "fuzz_input.h"
#include "http/stream.h"
#include "msgp/reader.h"
#include "scriptengine/metrics.h"
#include "service/service.h"

using namespace vorsel;

namespace {

constexpr int kWaitMillis = 8000;  // an input's bound for all its waits: below the 10 s a fuzz run allows one
using Deadline = std::chrono::steady_clock::time_point;

// One server of each version, serving for the whole run (never stopped: the process ends with them).
struct Server {
  std::shared_ptr<agent::Config> cfg = std::make_shared<agent::Config>();
  agentlib::RPCNative native;
  std::string path;
  service::StopChan stop;
  std::thread* serving = nullptr;  // for the whole run

  Server(const std::string& dir, int version) {
    path = dir + "/v" + std::to_string(version) + ".sock";
    cfg->RPCAddress = "unix:" + path;
    cfg->RPCVersion = version;
    cfg->RPCWorkers = 1;  // one worker: one left behind starves the next call at once
    cfg->MaxBacklog = 1;  // a worker left behind shows as a probe that waits, not one that is dropped
    cfg->SamplePercent = 100;
    cfg->DebugAlwaysReply = -1;
    cfg->MaxRecords = 100;
    native.GetConfig = [c = cfg] { return std::shared_ptr<const agent::Config>(c); };
    native.Context = std::make_shared<agentlib::Context>();
    native.Meta = std::make_shared<agentlib::Meta>(agentlib::MetaInit{});
    native.Scoreboard = std::make_shared<agent::Scoreboard>(100, core::RealClock::Instance());
    native.Metrics = std::make_shared<scriptengine::Metrics>(scriptengine::Metrics::New());
    native.Engine = std::make_shared<agentlib::WAFNoop>();
    serving = new std::thread([this] { (void)agentlib::RPCServer(native, stop); });
  }
};

struct Servers {
  Server* v[2];
  Servers() {
    core::DefaultLogger().SetSink(std::make_shared<core::DiscardLogSink>());
    char tmpl[] = "/tmp/vorsel-rpc-fuzz-XXXXXX";
    std::string dir = ::mkdtemp(tmpl);
    v[0] = new Server(dir, 0);
    v[1] = new Server(dir, 1);
    for (Server* s : v) {
      for (int i = 0; i < kWaitMillis && ::access(s->path.c_str(), F_OK) != 0; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
  }
};

Servers& Shared() {
  static Servers* s = new Servers();
  return *s;
}

int Dial(const std::string& path, Deadline deadline) {
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  std::memcpy(un.sun_path, path.data(), path.size());
  for (;;) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) fuzz::Fail("no socket for a connection");
    if (::connect(fd, reinterpret_cast<sockaddr*>(&un), sizeof un) == 0) return fd;
    const int e = errno;
    ::close(fd);
    if (e != EINTR || std::chrono::steady_clock::now() >= deadline) fuzz::Fail("the server refused a connection");
  }
}

// Everything the server sends up to the end of the stream; fails when it neither answers nor closes in time.
std::string ReadToEnd(int fd, Deadline deadline, const char* stuck) {
  std::string out;
  for (;;) {
    if (http::detail::WaitFd(fd, POLLIN, deadline) != http::detail::IoStatus::kOk) fuzz::Fail(stuck);
    char buf[16384];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == ECONNRESET) return out;
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// Each reply whole and of the reply's form: [1, id, error text or nil, result or nil].
size_t CheckReplies(std::string_view bytes) {
  size_t n = 0;
  msgp::Reader r(bytes);
  while (!r.Remaining().empty()) {
    auto size = r.ReadArrayHeader();
    fuzz::Check(size && *size == 4, "a reply is not an array of 4");
    auto type = r.ReadUint64();
    fuzz::Check(type && *type == 1, "a reply's type is not 1");
    auto id = r.ReadUint64();
    fuzz::Check(id && *id <= 0xffffffffu, "a reply's id is not its call's low 32 bits");
    auto nil = r.TryReadNil();
    fuzz::Check(nil.has_value(), "a reply is cut short");
    if (*nil) {
      fuzz::Check(r.Skip().has_value(), "a reply's result is cut short");
    } else {
      std::string err;
      fuzz::Check(r.ReadString(err).has_value() && !err.empty(), "a reply's error is no text");
      fuzz::Check(r.ReadNil().has_value(), "an error reply carries a result");
    }
    n++;
  }
  return n;
}

void SendInPieces(int fd, std::string_view bytes, uint8_t seed) {
  uint32_t rng = seed * 2654435761u + 1;
  while (!bytes.empty()) {
    rng = rng * 1103515245u + 12345u;
    size_t piece = seed == 0 ? bytes.size() : 1 + (rng >> 16) % (seed % 64 + 1);
    piece = std::min(piece, bytes.size());
    ssize_t sent = ::send(fd, bytes.data(), piece, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return;  // the server closed: what it sent is still read
    bytes.remove_prefix(static_cast<size_t>(sent));
    if ((rng >> 8) % 4 == 0) std::this_thread::yield();  // lets the server read a piece on its own
  }
}

void WaitClosed(int64_t open, Deadline deadline) {
  while (agentlib::ConnMetricsGlobal().Open() > open && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  fuzz::Check(agentlib::ConnMetricsGlobal().Open() <= open, "a connection was left open");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Servers& servers = Shared();
  fuzz::Input in(data, size);
  const int version = in.Byte() & 1;
  const uint8_t seed = in.Byte();
  const Server& server = *servers.v[version];
  const int64_t open = agentlib::ConnMetricsGlobal().Open();
  const Deadline deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMillis);

  int fd = Dial(server.path, deadline);
  SendInPieces(fd, in.Rest(), seed);
  ::shutdown(fd, SHUT_WR);
  std::string got = ReadToEnd(fd, deadline, "the connection was neither answered nor closed");
  ::close(fd);
  const size_t replies = CheckReplies(got);
  if (version == 0) fuzz::Check(replies <= 1, "a version 0 connection answered more than one call");
  WaitClosed(open, deadline);

  if (version == 0) {
    // The one worker is free again: a well-formed call is answered.
    fd = Dial(server.path, deadline);
    const std::string probe = std::string("\x94\x00\x01", 3) +
                              "\xaf"
                              "RPC.PostRequest"
                              "\x91\x80";
    SendInPieces(fd, probe, 0);
    const std::string reply = ReadToEnd(fd, deadline, "a worker was left behind: the next call waits for it");
    ::close(fd);
    fuzz::Check(reply == std::string("\x94\x01\x01\xc0\x00", 5), "a worker was left behind");
    WaitClosed(open, deadline);
  }
  return 0;
}
