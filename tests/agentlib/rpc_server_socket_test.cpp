// The RPC server over real sockets: a Unix-domain socket in a temporary
// directory or TCP on 127.0.0.1, driven by a plain blocking client.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "agent/state.h"
#include "agentlib/metrics_wrappers.h"
#include "agentlib/rpc_codec_v0.h"
#include "agentlib/rpc_codec_v1.h"
#include "agentlib/rpc_server.h"
#include "agentlib/rpc_wire_log.h"
#include "handler_fixture.h"
#include "http/loop.h"
#include "msgp/append.h"
#include "msgp/reader.h"
#include "testutil/wait_readable.h"

namespace vorsel::agentlib {
namespace {

using namespace std::string_literals;
using namespace std::chrono_literals;

std::string ByteString(std::initializer_list<int> bs) {
  std::string s;
  for (int b : bs) s.push_back(static_cast<char>(b));
  return s;
}

// 94 00 <seq> <method> 91 <record>
std::string Frame(uint64_t seq, std::string_view method, std::string_view record) {
  std::string b = ByteString({0x94, 0x00});
  msgp::AppendUint(b, seq);
  msgp::AppendString(b, method);
  b.push_back(static_cast<char>(0x91));
  b.append(record);
  return b;
}

std::string PreRecord(std::string_view uri) {
  agent::RPCMsgInClient in;
  in.Method = "GET";
  in.URI = std::string(uri);
  in.Protocol = "HTTP/1.1";
  in.RemoteAddr = "192.0.2.1";
  std::string b;
  (void)in.MarshalMsg(b);
  return b;
}

std::string UpdateRecord(std::string_view id) {
  agent::RPCMsgInClient2 in;
  in.RequestID = std::string(id);
  std::string b;
  (void)in.MarshalMsg(b);
  return b;
}

// A blocking client with a 10 s bound on every wait.
class Client {
 public:
  static Client Unix(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    std::memcpy(un.sun_path, path.data(), path.size());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&un), sizeof un) != 0) {
      ::close(fd);
      fd = -1;
    }
    return Client(fd);
  }
  static Client Tcp(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(static_cast<uint16_t>(port));
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0) {
      ::close(fd);
      fd = -1;
    }
    return Client(fd);
  }
  explicit Client(int fd) : fd_(fd) {}
  Client(Client&& o) noexcept : fd_(std::exchange(o.fd_, -1)), buf_(std::move(o.buf_)) {}
  ~Client() { Close(); }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool Ok() const { return fd_ >= 0; }
  void Send(std::string_view b) {
    while (!b.empty()) {
      ssize_t n = ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      b.remove_prefix(static_cast<size_t>(n));
    }
  }
  void ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }
  // One whole MessagePack item, or nothing when the stream ends first.
  std::optional<std::string> Reply() {
    for (;;) {
      if (!buf_.empty()) {
        msgp::Reader r(buf_);
        if (r.Skip()) {
          size_t n = buf_.size() - r.Remaining().size();
          std::string item = buf_.substr(0, n);
          buf_.erase(0, n);
          return item;
        }
      }
      if (!Fill()) return std::nullopt;
    }
  }
  // True when the peer ends the stream with nothing more sent (not when the
  // wait for it runs out).
  bool Ended() { return buf_.empty() && !Fill() && buf_.empty() && !timedOut_; }

 private:
  bool Fill() {
    timedOut_ = !testutil::WaitReadable(fd_, std::chrono::seconds(10));
    if (timedOut_) return false;
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }
  int fd_;
  std::string buf_;
  bool timedOut_ = false;
};

// The reply's message id and error text (empty when none).
struct Parsed {
  uint64_t seq = 0;
  std::string err;
  int32_t code = 0;  // WAFResponse of a record result
};
Parsed Parse(const std::string& reply) {
  Parsed p;
  msgp::Reader r(reply);
  EXPECT_EQ(*r.ReadArrayHeader(), 4u);
  EXPECT_EQ(*r.ReadUint64(), 1u);
  p.seq = *r.ReadUint64();
  if (!*r.TryReadNil()) (void)r.ReadString(p.err);
  if (*r.NextType() == msgp::Type::kMap) {
    agent::RPCMsgOut out;
    EXPECT_TRUE(out.DecodeMsg(r));
    p.code = out.WAFResponse;
  }
  return p;
}

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof in);
  socklen_t len = sizeof in;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&in), &len);
  ::close(fd);
  return ntohs(in.sin_port);
}

// A gate the fake engine waits on for chosen requests.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void Open() {
    std::lock_guard l(mu);
    open = true;
    cv.notify_all();
  }
  void Wait() {
    std::unique_lock l(mu);
    cv.wait_for(l, 10s, [&] { return open; });
  }
};

class RpcServerSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vorsel-rpc-test-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    path_ = dir_ + "/agent.sock";
    b_.cfg->RPCAddress = "unix:" + path_;
    b_.cfg->RPCVersion = 1;
    b_.cfg->RPCWorkers = 4;
    b_.cfg->MaxBacklog = 100;
    openBefore_ = ConnMetricsGlobal().Open();
    oldFatal_ = core::SetFatalHook([](std::string_view) {});
    oldKeep_ = KeepRPCListenersFor(core::Duration(0));  // a stop closes the listener, unless a test keeps it
  }
  void TearDown() override {
    Stop();
    // Served connections outlive the run; the bundle must outlive them.
    for (int i = 0; i < 1000 && ConnMetricsGlobal().Open() > openBefore_; i++) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(ConnMetricsGlobal().Open(), openBefore_);
    core::SetFatalHook(oldFatal_);
    KeepRPCListenersFor(oldKeep_);
    std::filesystem::remove_all(dir_);
  }

  // The listener starts logged so far.
  size_t Starts() const {
    size_t n = 0;
    for (const auto& m : logs_.Messages()) n += m.rfind("Started RPC listener", 0) == 0;
    return n;
  }
  // Starts the server and waits until it listens (or has returned).
  void Start() {
    const size_t before = Starts();
    done_ = std::async(std::launch::async, [this] { return RPCServer(b_.native, stop_); });
    for (int i = 0; i < 2000; i++) {
      if (Starts() > before) return;
      if (done_.wait_for(0s) == std::future_status::ready) return;
      std::this_thread::sleep_for(5ms);
    }
  }
  core::Status Stop() {
    stop_.Close();
    if (!done_.valid()) return core::Ok();
    return done_.get();
  }
  Client Connect() { return Client::Unix(path_); }
  // Connects and waits until the server has taken the connection, so that
  // connections are admitted in the order they were made.
  // Connects once the server has counted the connection; the loop that
  // counted it decides its admission right after, so a moment more lets that
  // finish before the next connection (maybe on another loop) can overtake it.
  Client ConnectInOrder() {
    int64_t before = ConnMetricsGlobal().Total();
    Client c = Connect();
    for (int i = 0; i < 2000 && ConnMetricsGlobal().Total() == before; i++) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(5ms);
    return c;
  }

  // A call cut inside its header and inside its record is read once its
  // last piece is there (its reply carries answer, the version's form of
  // WAFResponse 200); a record that is bad and cut short is answered with its
  // error (beginning with bad) only then.
  void CallsInPieces(const std::string& answer, const std::string& bad) {
    Start();
    const std::string frames[] = {Frame(7, "RPC.PreRequest", PreRecord("/in/pieces")),
                                  Frame(8, "RPC.PreRequest", "\x82\xa6Method\xa3GET\xa3URI\x01"s)};
    for (const std::string& frame : frames) {
      Client c = Connect();
      size_t from = 0;
      for (size_t to : {size_t{3}, size_t{20}, frame.size() - 1, frame.size()}) {
        c.Send(frame.substr(from, to - from));
        from = to;
        std::this_thread::sleep_for(10ms);  // so that the pieces are most likely read apart
      }
      auto r = c.Reply();
      ASSERT_TRUE(r);
      if (&frame == &frames[0]) {
        EXPECT_EQ(r->substr(0, 4), ByteString({0x94, 0x01, 0x07, 0xc0}));
        EXPECT_NE(r->find(answer), std::string::npos) << HexDump(*r);
      } else {
        EXPECT_EQ(r->substr(0, 3), ByteString({0x94, 0x01, 0x08}));
        EXPECT_EQ(Parse(*r).err.rfind(bad, 0), 0u) << Parse(*r).err;
      }
    }
  }

  testing::LogCapture logs_;
  testing::Bundle b_;
  std::string dir_, path_;
  service::StopChan stop_;
  std::future<core::Status> done_;
  int64_t openBefore_ = 0;
  core::FatalHook oldFatal_;
  core::Duration oldKeep_;
};

TEST_F(RpcServerSocket, Version1RepliesExactAndKeepsTheConnection) {
  Start();
  Client c = Connect();
  ASSERT_TRUE(c.Ok());
  // A miss: 94 01 07 C0 01.
  c.Send(Frame(7, "RPC.UpdateRequest", UpdateRecord("nope")));
  EXPECT_EQ(c.Reply(), ByteString({0x94, 0x01, 0x07, 0xc0, 0x01}));
  // An unknown method: its record is skipped and the next call is served.
  c.Send(Frame(300, "RPC.Nope", PreRecord("/")) + Frame(1ULL << 32, "RPC.PostRequest", PreRecord("/")));
  std::string err = "rpc: can't find method RPC.Nope";  // 31 bytes: fixstr
  std::string want = ByteString({0x94, 0x01, 0xcd, 0x01, 0x2c, 0xa0 | 31}) + err + ByteString({0xc0});
  EXPECT_EQ(c.Reply(), want);
  EXPECT_EQ(c.Reply(), ByteString({0x94, 0x01, 0x00, 0xc0, 0x00}));  // msgid 2^32 wraps to 0
  c.Send(Frame(9, "RPC.PreRequest", PreRecord("/index")));
  auto r = c.Reply();
  ASSERT_TRUE(r);
  Parsed p = Parse(*r);
  EXPECT_EQ(p.seq, 9u);
  EXPECT_EQ(p.err, "");
  EXPECT_EQ(p.code, 200);
  // A record error is answered with the codec's text (str8 from 32 bytes).
  c.Send(Frame(5, "RPC.PreRequest", "\x81\xa6Method\x01"s));
  r = c.Reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(static_cast<uint8_t>((*r)[3]), 0xd9);
  EXPECT_EQ(Parse(*r).err.rfind("failed ReadRequestBody for *agent.RPCMsgInClient: ", 0), 0u) << Parse(*r).err;
}

TEST_F(RpcServerSocket, Version1CallsThatComeInPiecesAreReadWhenWhole) {
  CallsInPieces("\xabWAFResponse\xd1\x00\xc8"s, "failed ReadRequestBody for *agent.RPCMsgInClient: ");
}

TEST_F(RpcServerSocket, Version0CallsThatComeInPiecesAreReadWhenWhole) {
  b_.cfg->RPCVersion = 0;
  CallsInPieces("\xabWAFResponse\xcc\xc8"s, "failed to read RPCMsgIn: ");
}

TEST_F(RpcServerSocket, Version1RefusedHeadersCloseWithoutAReply) {
  Start();
  for (std::string bad : {"\x93\x00\x01\xa7RPC.Foo"s, "\x94\xd0\x00\x01\xaeRPC.PreRequest\x91\x80"s,
                          "\x94\x00\x01\xc4\x0eRPC.PreRequest\x91\x80"s}) {
    Client c = Connect();
    // A good call first: its reply still comes, then the stream ends.
    c.Send(Frame(1, "RPC.PostRequest", "\x80"s) + bad + Frame(2, "RPC.PostRequest", "\x80"s));
    EXPECT_EQ(c.Reply(), ByteString({0x94, 0x01, 0x01, 0xc0, 0x00}));
    EXPECT_TRUE(c.Ended());
  }
}

// An error reply of version 1 whose text takes the str8 form (32 to 255 bytes).
std::string ErrorReply1(int seq, const std::string& text) {
  return ByteString({0x94, 0x01, seq, 0xd9, static_cast<int>(text.size())}) + text + ByteString({0xc0});
}

TEST_F(RpcServerSocket, Version1CallCutShortByTheEndOfTheStreamIsAnsweredThenClosed) {
  Start();
  const std::string pre = Frame(3, "RPC.PreRequest", PreRecord("/cut"));
  const std::string upd = Frame(4, "RPC.UpdateRequest", UpdateRecord("0123456789abcdef01234567"));
  struct Case {
    std::string cut;                  // sent after a whole call, then the module ends its side
    std::optional<std::string> want;  // the reply it gets before the end, if any
  } cases[] = {
      {pre.substr(0, pre.size() - 1),
       ErrorReply1(3, "failed ReadRequestBody for *agent.RPCMsgInClient: unexpected EOF")},
      {pre.substr(0, 20), ErrorReply1(3, "failed ReadRequestBody for *agent.RPCMsgInClient: unexpected EOF")},
      {upd.substr(0, upd.size() - 3),
       ErrorReply1(4, "failed ReadRequestBody for *agent.RPCMsgInClient2: unexpected EOF")},
      // A string whose bytes never came, and a parameter array's header with
      // nothing after it: the parameter is cut.
      {Frame(5, "RPC.PostRequest", "\x81\xa3URI\xdb\x00\x01\x00\x00/"s),
       ErrorReply1(5, "failed ReadRequestBody for *agent.RPCMsgInClient: unexpected EOF")},
      {Frame(6, "RPC.PreRequest", ""),
       ErrorReply1(6, "failed ReadRequestBody for *agent.RPCMsgInClient: unexpected EOF")},
      // An operation that does not exist: the routing error, as when whole.
      {Frame(7, "RPC.Nope", "\x81"s),
       ByteString({0x94, 0x01, 0x07, 0xa0 | 31}) + "rpc: can't find method RPC.Nope" + ByteString({0xc0})},
      // A header cut short cannot be answered.
      {pre.substr(0, 10), std::nullopt},
      {"\x94"s, std::nullopt},
  };
  for (const auto& c : cases) {
    Client cl = Connect();
    cl.Send(Frame(1, "RPC.PostRequest", "\x80"s));
    EXPECT_EQ(cl.Reply(), ByteString({0x94, 0x01, 0x01, 0xc0, 0x00}));
    cl.Send(c.cut);
    cl.ShutdownWrite();
    if (c.want) {
      EXPECT_EQ(cl.Reply(), *c.want) << HexDump(c.cut);
    }
    EXPECT_TRUE(cl.Ended()) << HexDump(c.cut);
  }
}

TEST_F(RpcServerSocket, Version1LengthsPastTheFrameLimitAreAnsweredAtOnce) {
  // The module never ends its side: the answer comes from the declared
  // length alone, before the bytes would be held. Reading then goes on where
  // the reader stopped, inside the parameter: those bytes are no header, so
  // the connection closes.
  Start();
  const std::string limit = "msgp: declared lengths run past the frame limit of 33554432 bytes";
  struct Case {
    std::string frame, want;
  } cases[] = {
      {Frame(1, "RPC.PreRequest",
             "\x81\xa3URI\xdb\x7f\xff\xff\xff"
             "abc"s),
       "failed ReadRequestBody for *agent.RPCMsgInClient: " + limit},
      {Frame(2, "RPC.UpdateRequest", "\x81\xaaHeadersOut\xdd\x10\x00\x00\x00\x01"s),
       "failed ReadRequestBody for *agent.RPCMsgInClient2: " + limit},
      {Frame(3, "RPC.PostRequest", "\x81\xa8PostBody\xc6\x02\x00\x00\x01"s),
       "failed ReadRequestBody for *agent.RPCMsgInClient: " + limit},
  };
  for (const auto& c : cases) {
    Client cl = Connect();
    cl.Send(c.frame);
    auto r = cl.Reply();
    ASSERT_TRUE(r) << HexDump(c.frame);
    EXPECT_EQ(r->substr(0, 3), ByteString({0x94, 0x01, c.frame[2]}));  // the call's own message id
    EXPECT_EQ(Parse(*r).err, c.want);
    EXPECT_TRUE(cl.Ended());
  }
  // A method name that could never arrive whole is a header that cannot be
  // read: the connection closes at once, without a reply.
  Client cl = Connect();
  cl.Send("\x94\x00\x01\xdb\x7f\xff\xff\xffRPC."s);
  EXPECT_TRUE(cl.Ended());
}

TEST_F(RpcServerSocket, Version1RepliesInTheOrderCallsFinishAndFaultsAreContained) {
  Gate gate;
  b_.engine->pre = [&](agent::WAFMsgIn& r) {
    if (r.URI == "/slow") gate.Wait();
    if (r.URI == "/fault") throw std::runtime_error("boom in the rules");
    r.WAFResponse = 200;
    return core::Ok();
  };
  Start();
  Client c = Connect();
  c.Send(Frame(1, "RPC.PreRequest", PreRecord("/slow")) + Frame(2, "RPC.PreRequest", PreRecord("/fast")) +
         Frame(3, "RPC.PreRequest", PreRecord("/fault")));
  std::set<uint64_t> first;
  for (int i = 0; i < 2; i++) {
    auto r = c.Reply();
    ASSERT_TRUE(r);
    Parsed p = Parse(*r);
    first.insert(p.seq);
    if (p.seq == 3) {
      EXPECT_EQ(p.err, "boom in the rules");
    } else {
      EXPECT_EQ(p.code, 200);
    }
  }
  EXPECT_EQ(first, (std::set<uint64_t>{2, 3}));
  gate.Open();
  auto r = c.Reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(Parse(*r).seq, 1u);
  // The end of the stream waits for the running calls, then closes.
  gate.open = false;
  c.Send(Frame(4, "RPC.PreRequest", PreRecord("/slow")));
  int64_t ends = ConnMetricsGlobal().ReadErrors();
  c.ShutdownWrite();
  // The server has seen the end of the stream (one read error) with the call still running.
  for (int i = 0; i < 2000 && ConnMetricsGlobal().ReadErrors() == ends; i++) std::this_thread::sleep_for(1ms);
  EXPECT_GT(ConnMetricsGlobal().ReadErrors(), ends);
  gate.Open();
  r = c.Reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(Parse(*r).seq, 4u);
  EXPECT_TRUE(c.Ended());
}

TEST_F(RpcServerSocket, Version1RepliesOfOneReadArriveWholeEachWithItsOwnId) {
  // Calls that one read brings and that run back to back leave together; the
  // module must still get every reply whole, with its own message id, once,
  // and then the end of the stream it asked for. (Which call finishes first is
  // up to the call pool, so the order is not checked.)
  std::atomic<int> ran{0};
  b_.engine->post = [&](agent::WAFMsgIn&) {
    ran++;
    return core::Ok();
  };
  Start();
  Client c = Connect();
  std::string calls;
  for (int i = 1; i <= 40; i++) calls += Frame(i, "RPC.PostRequest", PreRecord(std::to_string(i)));
  c.Send(calls);
  c.ShutdownWrite();
  std::set<int> ids;
  for (int i = 0; i < 40; i++) {
    auto r = c.Reply();
    ASSERT_TRUE(r) << "after " << i << " replies";
    ASSERT_EQ(r->size(), 5u) << "reply " << i;
    int id = static_cast<uint8_t>((*r)[2]);
    EXPECT_EQ(*r, ByteString({0x94, 0x01, id, 0xc0, 0x00})) << "reply " << i;
    EXPECT_TRUE(ids.insert(id).second) << "message id " << id << " answered twice";
  }
  EXPECT_TRUE(c.Ended());
  EXPECT_EQ(ran.load(), 40);
  EXPECT_EQ(ids.size(), 40u);
  EXPECT_EQ(*ids.begin(), 1);
  EXPECT_EQ(*ids.rbegin(), 40);
}

TEST_F(RpcServerSocket, Version1ReplyBatchedBeforeASlowCallLeavesWhileItRuns) {
  // The fast calls read with slow ones: their replies reach the module while
  // the slow calls still run, whether a slow call is the read's last, or fast
  // or slow calls follow it.
  struct Case {
    std::vector<std::string> uris;  // message id i+1 for uris[i]
    std::set<uint64_t> before;      // answered while the slow call runs
  };
  const std::vector<Case> cases = {
      {{"/fast", "/slow"}, {1}},
      {{"/fast", "/slow", "/fast"}, {1, 3}},
      {{"/fast", "/fast", "/slow", "/fast", "/fast"}, {1, 2, 4, 5}},
      {{"/fast", "/slow", "/slow"}, {1}},
  };
  std::vector<Gate> gates(cases.size());
  b_.engine->pre = [&](agent::WAFMsgIn& r) {
    if (r.URI.starts_with("/slow")) gates[std::stoul(r.URI.substr(5))].Wait();
    r.WAFResponse = 200;
    return core::Ok();
  };
  Start();
  for (size_t k = 0; k < cases.size(); k++) {
    const Case& tc = cases[k];
    Client c = Connect();
    std::string calls;
    for (size_t i = 0; i < tc.uris.size(); i++) {
      std::string uri = tc.uris[i] == "/slow" ? "/slow" + std::to_string(k) : tc.uris[i];
      calls += Frame(i + 1, "RPC.PreRequest", PreRecord(uri));
    }
    c.Send(calls);  // one write: the server reads the calls together
    std::set<uint64_t> before;
    for (size_t i = 0; i < tc.before.size(); i++) {
      auto r = c.Reply();
      ASSERT_TRUE(r) << "case " << k;
      before.insert(Parse(*r).seq);
    }
    EXPECT_EQ(before, tc.before) << "case " << k;
    gates[k].Open();
    for (size_t i = tc.before.size(); i < tc.uris.size(); i++) {
      auto r = c.Reply();
      ASSERT_TRUE(r) << "case " << k;
      EXPECT_EQ(tc.before.count(Parse(*r).seq), 0u) << "case " << k;
      EXPECT_EQ(Parse(*r).code, 200);
    }
  }
}

TEST_F(RpcServerSocket, Version1SlowCallsHoldUpNoOtherConnection) {
  // A call held on every loop, and one connection more: whichever loop it
  // shares, its call is answered while the others still wait.
  Gate gate;
  b_.engine->pre = [&](agent::WAFMsgIn& r) {
    if (r.URI == "/slow") gate.Wait();
    r.WAFResponse = 200;
    return core::Ok();
  };
  Start();
  const size_t loops = http::Loops::Default()->Count();
  std::vector<Client> slow;
  for (size_t i = 0; i < loops; i++) {
    slow.push_back(ConnectInOrder());
    slow.back().Send(Frame(100 + i, "RPC.PreRequest", PreRecord("/slow")));
  }
  Client fast = ConnectInOrder();
  fast.Send(Frame(1, "RPC.PreRequest", PreRecord("/fast")));
  auto r = fast.Reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(Parse(*r).seq, 1u);
  EXPECT_EQ(Parse(*r).code, 200);
  gate.Open();
  for (size_t i = 0; i < loops; i++) {
    r = slow[i].Reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(Parse(*r).seq, 100 + i);
  }
}

TEST_F(RpcServerSocket, Version0OverTcpOneCallPerConnection) {
  int port = FreePort();
  b_.cfg->RPCAddress = "127.0.0.1:" + std::to_string(port);
  b_.cfg->RPCVersion = 0;
  Start();
  Client c = Client::Tcp(port);
  ASSERT_TRUE(c.Ok());
  c.Send(Frame(300, "RPC.PostRequest", "\x80"s) + Frame(301, "RPC.PostRequest", "\x80"s));
  EXPECT_EQ(c.Reply(), ByteString({0x94, 0x01, 0xcd, 0x01, 0x2c, 0xc0, 0x00}));
  EXPECT_TRUE(c.Ended());
  // Errors in the version 0 forms: str16 for a text of 32 bytes or more.
  Client d = Client::Tcp(port);
  d.Send(Frame(1, "RPC.NotAnOperationAtAll", "\x80"s));
  std::string err = "rpc: can't find method RPC.NotAnOperationAtAll";
  EXPECT_EQ(d.Reply(),
            ByteString({0x94, 0x01, 0x01, 0xda, 0x00, static_cast<int>(err.size())}) + err + ByteString({0xc0}));
  EXPECT_TRUE(d.Ended());
  EXPECT_TRUE(logs_.Has("Async RPC Failure: " + err));
  // A method name with a line feed: the module gets its bytes back, the log
  // one line with the line feed escaped.
  Client f = Client::Tcp(port);
  f.Send(Frame(2, "RPC.Pre\n2026/01/01 00:00:00 forged", "\x80"s));
  err = "rpc: can't find method RPC.Pre\n2026/01/01 00:00:00 forged";
  EXPECT_EQ(f.Reply(),
            ByteString({0x94, 0x01, 0x02, 0xda, 0x00, static_cast<int>(err.size())}) + err + ByteString({0xc0}));
  EXPECT_TRUE(f.Ended());
  EXPECT_TRUE(logs_.Has("Async RPC Failure: rpc: can't find method RPC.Pre\\n2026/01/01 00:00:00 forged"));
  EXPECT_FALSE(logs_.Has("Async RPC Failure: " + err));
}

// An error reply of version 0: fixstr below 32 bytes, str16 from there.
std::string ErrorReply0(int seq, const std::string& text) {
  std::string head = text.size() < 32 ? ByteString({0x94, 0x01, seq, 0xa0 | static_cast<int>(text.size())})
                                      : ByteString({0x94, 0x01, seq, 0xda, 0x00, static_cast<int>(text.size())});
  return head + text + ByteString({0xc0});
}

TEST_F(RpcServerSocket, Version0CallCutShortByTheEndOfTheStreamIsAnsweredThenClosed) {
  b_.cfg->RPCVersion = 0;
  Start();
  const std::string pre = Frame(3, "RPC.PreRequest", PreRecord("/cut"));
  const std::string upd = Frame(4, "RPC.UpdateRequest", UpdateRecord("0123456789abcdef01234567"));
  struct Case {
    std::string cut;   // the module's one call, then it ends its side
    std::string text;  // the error replied and logged ("" for none replied)
  } cases[] = {
      {pre.substr(0, pre.size() - 1), "failed to read RPCMsgIn: unexpected EOF"},
      {pre.substr(0, 20), "failed to read RPCMsgIn: unexpected EOF"},
      {upd.substr(0, upd.size() - 3), "failed to read RPCMsgIn2: unexpected EOF"},
      // A string whose bytes never came, and a parameter array's header with
      // nothing after it: the parameter is cut.
      {Frame(5, "RPC.PostRequest", "\x81\xa3URI\xdb\x00\x01\x00\x00/"s), "failed to read RPCMsgIn: unexpected EOF"},
      {Frame(6, "RPC.PreRequest", ""), "failed to read RPCMsgIn: unexpected EOF"},
      // An operation that does not exist: the routing error, as when whole.
      {Frame(7, "RPC.Nope", "\x81"s), "rpc: can't find method RPC.Nope"},
      // A header cut short cannot be answered.
      {pre.substr(0, 10), ""},
      {"\x94"s, ""},
  };
  auto logged = [&](const std::string& m) {
    size_t n = 0;
    for (const auto& e : logs_.Messages()) n += e == m;
    return n;
  };
  for (const auto& c : cases) {
    const std::string line = "Async RPC Failure: " + (c.text.empty() ? "unexpected EOF" : c.text);
    const size_t before = logged(line);
    Client cl = Connect();
    cl.Send(c.cut);
    cl.ShutdownWrite();
    if (!c.text.empty()) {
      EXPECT_EQ(cl.Reply(), ErrorReply0(static_cast<uint8_t>(c.cut[2]), c.text)) << HexDump(c.cut);
    }
    EXPECT_TRUE(cl.Ended()) << HexDump(c.cut);
    for (int i = 0; i < 2000 && logged(line) == before; i++) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(logged(line), before + 1) << HexDump(c.cut);
  }
  // None of them kept the one worker: the next call is served.
  Client next = Connect();
  next.Send(Frame(9, "RPC.PostRequest", "\x80"s));
  EXPECT_EQ(next.Reply(), ByteString({0x94, 0x01, 0x09, 0xc0, 0x00}));
}

TEST_F(RpcServerSocket, Version0AnswersACallWhoseModuleEndedItsSide) {
  // The module sends its call and shuts its side down; the end of the stream
  // is seen while the call still runs, and its reply must still come.
  b_.cfg->RPCVersion = 0;
  Gate gate;
  b_.engine->pre = [&](agent::WAFMsgIn& r) {
    gate.Wait();
    r.WAFResponse = 200;
    return core::Ok();
  };
  Start();
  Client c = Connect();
  int64_t ends = ConnMetricsGlobal().ReadErrors();
  c.Send(Frame(7, "RPC.PreRequest", PreRecord("/slow")));
  c.ShutdownWrite();
  for (int i = 0; i < 2000 && ConnMetricsGlobal().ReadErrors() == ends; i++) std::this_thread::sleep_for(1ms);
  EXPECT_GT(ConnMetricsGlobal().ReadErrors(), ends);
  gate.Open();
  auto r = c.Reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->substr(0, 4), ByteString({0x94, 0x01, 0x07, 0xc0}));
  EXPECT_NE(r->find("\xabWAFResponse\xcc\xc8"s), std::string::npos);  // 200 in the version 0 form
  EXPECT_TRUE(c.Ended());
  EXPECT_FALSE(logs_.Has("Async RPC Failure: unexpected EOF"));
}

// Version 0 with every worker held by a call that waits at the gate (its URI
// "/hold"): the fixture's helpers.
class RpcServerV0Busy : public RpcServerSocket {
 protected:
  void SetUp() override {
    RpcServerSocket::SetUp();
    b_.cfg->RPCVersion = 0;
    b_.cfg->DebugLogConnectionErrors = 1;
    b_.engine->pre = [this](agent::WAFMsgIn& r) {
      if (r.URI == "/hold") {
        held_.fetch_add(1);
        gate_.Wait();
      }
      r.WAFResponse = 200;
      return core::Ok();
    };
  }
  // Takes every worker with a held call; the clients are returned.
  std::vector<Client> HoldWorkers() {
    std::vector<Client> holders;
    for (int64_t i = 0; i < b_.cfg->RPCWorkers; i++) {
      holders.push_back(Connect());
      holders.back().Send(Frame(100 + i, "RPC.PreRequest", PreRecord("/hold")));
    }
    for (int i = 0; i < 2000 && held_.load() < b_.cfg->RPCWorkers; i++) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(held_.load(), b_.cfg->RPCWorkers);
    return holders;
  }
  // Sends bytes and waits until the server has read them (and so queued or
  // dropped the call they complete).
  void SendRead(Client& c, const std::string& bytes) {
    const int64_t before = ConnMetricsGlobal().ReadBytes();
    c.Send(bytes);
    for (int i = 0; i < 2000 && ConnMetricsGlobal().ReadBytes() < before + static_cast<int64_t>(bytes.size()); i++) {
      std::this_thread::sleep_for(1ms);
    }
    std::this_thread::sleep_for(5ms);  // the read that counted them goes on to queue the call
  }
  static std::string Post(uint64_t seq) { return Frame(seq, "RPC.PostRequest", "\x80"s); }
  static std::string PostReply(int seq) { return ByteString({0x94, 0x01, seq, 0xc0, 0x00}); }

  Gate gate_;
  std::atomic<int64_t> held_{0};
};

TEST_F(RpcServerV0Busy, BacklogZeroAdmitsOnlyToAWaitingWorker) {
  b_.cfg->RPCWorkers = 1;
  b_.cfg->MaxBacklog = 0;
  Start();
  int64_t dropped = ConnMetricsGlobal().Dropped();
  Client idle = ConnectInOrder();  // says nothing: holds no worker
  std::vector<Client> holders = HoldWorkers();
  Client busy = ConnectInOrder();
  SendRead(busy, Post(2));
  EXPECT_TRUE(busy.Ended());
  EXPECT_EQ(ConnMetricsGlobal().Dropped(), dropped + 1);
  EXPECT_EQ(b_.metrics->Agent->Counter("agent.tx.bypass"), 1);
  EXPECT_TRUE(logs_.Has("connection dropped, exceeded 0 maximum backlog"));
  gate_.Open();
  auto r = holders[0].Reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->substr(0, 4), ByteString({0x94, 0x01, 100, 0xc0}));
  EXPECT_TRUE(holders[0].Ended());
  // The worker is free again once its reply is out: a call made right after
  // it is served, and so is the connection that was idle all along.
  Client next = Connect();
  next.Send(Post(3));
  EXPECT_EQ(next.Reply(), PostReply(3));
  idle.Send(Post(1));
  EXPECT_EQ(idle.Reply(), PostReply(1));
  EXPECT_TRUE(idle.Ended());
}

TEST_F(RpcServerV0Busy, BacklogWaitsForAWorkerInOrder) {
  b_.cfg->RPCWorkers = 1;
  b_.cfg->MaxBacklog = 2;
  Start();
  std::vector<Client> holders = HoldWorkers();
  Client q1 = Connect();
  Client q2 = Connect();
  Client over = Connect();
  SendRead(q1, Post(11));
  SendRead(q2, Post(12));
  SendRead(over, Post(13));
  EXPECT_TRUE(over.Ended());  // the backlog is full
  EXPECT_TRUE(logs_.Has("connection dropped, exceeded 2 maximum backlog"));
  gate_.Open();
  ASSERT_TRUE(holders[0].Reply());
  EXPECT_EQ(q1.Reply(), PostReply(11));
  EXPECT_EQ(q2.Reply(), PostReply(12));
}

TEST_F(RpcServerV0Busy, IdleConnectionsHoldNoWorker) {
  // More silent connections than workers and backlog together: the calls of
  // the connections that speak are all answered at once.
  b_.cfg->RPCWorkers = 3;
  b_.cfg->MaxBacklog = 2;
  Start();
  const int64_t dropped = ConnMetricsGlobal().Dropped();
  std::vector<Client> idle;
  for (int i = 0; i < 20; i++) idle.push_back(ConnectInOrder());
  for (int i = 0; i < 10; i++) {
    Client c = Connect();
    c.Send(Post(static_cast<uint64_t>(i)));
    EXPECT_EQ(c.Reply(), PostReply(i)) << i;
    EXPECT_TRUE(c.Ended());
  }
  EXPECT_EQ(ConnMetricsGlobal().Dropped(), dropped);
  // A silent connection may still make its call later.
  idle[7].Send(Post(77));
  EXPECT_EQ(idle[7].Reply(), PostReply(77));
}

TEST_F(RpcServerV0Busy, AQueuedCallWhoseModuleEndedItsSideIsAnswered) {
  // Every worker busy; each module sends its whole call, shuts its side down
  // and waits in the backlog: every one of them gets its reply.
  b_.cfg->RPCWorkers = 3;
  b_.cfg->MaxBacklog = 100;
  Start();
  std::vector<Client> holders = HoldWorkers();
  const int64_t ends = ConnMetricsGlobal().ReadErrors();
  std::vector<Client> waiting;
  for (int i = 0; i < 20; i++) {
    waiting.push_back(Connect());
    waiting.back().Send(Post(static_cast<uint64_t>(i)));
    waiting.back().ShutdownWrite();
  }
  // Every end of the stream is seen while the calls still wait.
  for (int i = 0; i < 2000 && ConnMetricsGlobal().ReadErrors() < ends + 20; i++) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(ConnMetricsGlobal().ReadErrors(), ends + 20);
  gate_.Open();
  for (int i = 0; i < 20; i++) {
    EXPECT_EQ(waiting[static_cast<size_t>(i)].Reply(), PostReply(i)) << i;
    EXPECT_TRUE(waiting[static_cast<size_t>(i)].Ended());
  }
  for (auto& h : holders) EXPECT_TRUE(h.Reply());
  EXPECT_FALSE(logs_.Has("Async RPC Failure: unexpected EOF"));
  // A call cut short by the end is no call: it is answered with its error,
  // logged and closed, and takes no worker.
  Client cut = Connect();
  std::string frame = Post(50);
  cut.Send(frame.substr(0, frame.size() - 1));
  cut.ShutdownWrite();
  EXPECT_EQ(cut.Reply(), ErrorReply0(50, "failed to read RPCMsgIn: unexpected EOF"));
  EXPECT_TRUE(cut.Ended());
  EXPECT_TRUE(logs_.Has("Async RPC Failure: failed to read RPCMsgIn: unexpected EOF"));
}

TEST_F(RpcServerSocket, MaxConnectionsDropsTheConnectionOverTheLimit) {
  b_.cfg->MaxConnections = 1;
  b_.cfg->DebugLogConnectionErrors = 1;
  Start();
  Client a = Connect();
  a.Send(Frame(1, "RPC.PostRequest", "\x80"s));
  ASSERT_TRUE(a.Reply());
  Client b = Connect();
  EXPECT_TRUE(b.Ended());
  EXPECT_TRUE(logs_.Has("connection dropped, exceeded 1 maximum connections"));
}

TEST_F(RpcServerSocket, InspectionOffCountsADropAndServes) {
  b_.cfg->SamplePercent = 0;
  Start();
  Client a = Connect();
  a.Send(Frame(1, "RPC.PostRequest", "\x80"s));
  EXPECT_EQ(a.Reply(), ByteString({0x94, 0x01, 0x01, 0xc0, 0x00}));
  EXPECT_EQ(b_.metrics->Agent->Counter("agent.tx.bypass"), 1);
}

TEST_F(RpcServerSocket, StopRefusesNewConnectionsAndServesOpenOnes) {
  Start();
  Client a = Connect();
  a.Send(Frame(1, "RPC.PostRequest", "\x80"s));
  ASSERT_TRUE(a.Reply());
  ASSERT_TRUE(Stop());
  EXPECT_TRUE(logs_.Has("RPC server shutting down"));
  EXPECT_FALSE(std::filesystem::exists(path_));
  EXPECT_FALSE(Connect().Ok());
  a.Send(Frame(2, "RPC.PostRequest", "\x80"s));
  EXPECT_EQ(a.Reply(), ByteString({0x94, 0x01, 0x02, 0xc0, 0x00}));
}

TEST_F(RpcServerSocket, ARestartKeepsTheListeningSocketAndServesWhatWaitedOnIt) {
  for (int64_t version : {0, 1}) {
    b_.cfg->RPCVersion = version;
    KeepRPCListenersFor(core::Duration(10 * core::kSecond.Nanoseconds()));
    stop_ = service::StopChan();
    Start();
    Client before = Connect();
    before.Send(Frame(1, "RPC.PostRequest", "\x80"s));
    EXPECT_EQ(before.Reply(), ByteString({0x94, 0x01, 0x01, 0xc0, 0x00}));
    ASSERT_TRUE(Stop());
    // Between two runs a module still connects; its call waits for the next run.
    EXPECT_TRUE(std::filesystem::exists(path_));
    Client between = Connect();
    ASSERT_TRUE(between.Ok()) << version;
    between.Send(Frame(2, "RPC.PostRequest", "\x80"s));
    stop_ = service::StopChan();
    Start();
    EXPECT_TRUE(logs_.Has("Started RPC listener on \"unix:" + path_ + "\""));
    EXPECT_EQ(between.Reply(), ByteString({0x94, 0x01, 0x02, 0xc0, 0x00})) << version;
    Client after = Connect();
    after.Send(Frame(3, "RPC.PostRequest", "\x80"s));
    EXPECT_EQ(after.Reply(), ByteString({0x94, 0x01, 0x03, 0xc0, 0x00})) << version;
    // The version 1 connection made before the first stop is still served.
    if (version == 1) {
      before.Send(Frame(4, "RPC.PostRequest", "\x80"s));
      EXPECT_EQ(before.Reply(), ByteString({0x94, 0x01, 0x04, 0xc0, 0x00}));
    }
    // No run takes the socket within the keep time: it is closed, its file removed.
    KeepRPCListenersFor(core::Duration(20 * core::kMillisecond.Nanoseconds()));
    ASSERT_TRUE(Stop());
    for (int i = 0; i < 2000 && std::filesystem::exists(path_); i++) std::this_thread::sleep_for(1ms);
    EXPECT_FALSE(std::filesystem::exists(path_));
    EXPECT_FALSE(Connect().Ok());
  }
}

TEST_F(RpcServerSocket, StaleSocketRemovedLiveSocketAndOtherFilesLeftAlone) {
  // A stale socket: bound, then its server gone.
  {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    std::memcpy(un.sun_path, path_.data(), path_.size());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&un), sizeof un), 0);
    ::close(fd);
  }
  Start();
  Client a = Connect();
  a.Send(Frame(1, "RPC.PostRequest", "\x80"s));
  ASSERT_TRUE(a.Reply());
  struct stat sb {};
  ASSERT_EQ(::stat(path_.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0777u);
  a.Close();

  // A live socket (this run's) makes a second server fail to listen.
  testing::Bundle other;
  other.cfg->RPCAddress = b_.cfg->RPCAddress;
  other.cfg->RPCVersion = 1;
  service::StopChan stop2;
  auto st = RPCServer(other.native, stop2);
  ASSERT_FALSE(st);
  std::string want =
      "Failed to start RPC listener on \"unix:" + path_ + "\": listen unix " + path_ + ": bind: address already in use";
  EXPECT_EQ(st.error().What(), want);
  EXPECT_TRUE(logs_.Has(want));
  ASSERT_TRUE(Stop());

  // A file that is no socket is never removed.
  std::ofstream(path_) << "keep";
  testing::Bundle third;
  third.cfg->RPCAddress = b_.cfg->RPCAddress;
  service::StopChan stop3;
  EXPECT_FALSE(RPCServer(third.native, stop3));
  std::ifstream in(path_);
  std::string text;
  in >> text;
  EXPECT_EQ(text, "keep");
}

TEST_F(RpcServerSocket, WireLogRecordsEveryTransfer) {
  std::string logPath = dir_ + "/wire.log";
  std::ofstream(logPath) << "old content";
  ::chmod(logPath.c_str(), 0644);
  b_.cfg->DebugLogRPCData = logPath;
  Start();
  {
    Client a = Connect();
    a.Send(Frame(1, "RPC.UpdateRequest", "\x80"s));
    ASSERT_TRUE(a.Reply());
  }
  ASSERT_TRUE(Stop());
  for (int i = 0; i < 1000 && ConnMetricsGlobal().Open() > openBefore_; i++) std::this_thread::sleep_for(5ms);
  struct stat sb {};
  ASSERT_EQ(::stat(logPath.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  std::ifstream in(logPath);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // Each record: a 27-byte time prefix, then the record itself.
  std::vector<std::string> records;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find("\n\n", at);
    ASSERT_NE(end, std::string::npos);
    records.push_back(text.substr(at + 27, end + 2 - at - 27));
    at = end + 2;
  }
  ASSERT_EQ(records.size(), 3u) << text;
  EXPECT_EQ(records[0],
            "RECV < @ [23]:\n"
            "00000000  94 00 01 b1 52 50 43 2e  55 70 64 61 74 65 52 65  |....RPC.UpdateRe|\n"
            "00000010  71 75 65 73 74 91 80                              |quest..|\n\n");
  // The reply's record and the end of the stream's come from different
  // threads (the client closes once it has the reply): either order.
  EXPECT_EQ(std::set<std::string>(records.begin() + 1, records.end()),
            (std::set<std::string>{"SEND > @ [5]:\n"
                                   "00000000  94 01 01 c0 01                                    |.....|\n\n",
                                   "RECV < @ [0]:\n\n"}));
}

TEST(RpcWireLog, HexDumpLines) {
  EXPECT_EQ(HexDump(""), "");
  EXPECT_EQ(HexDump("0123456789abcdef"),
            "00000000  30 31 32 33 34 35 36 37  38 39 61 62 63 64 65 66  |0123456789abcdef|\n");
  EXPECT_EQ(HexDump("0123456789abcdef\x7f~ \x1f"s),
            "00000000  30 31 32 33 34 35 36 37  38 39 61 62 63 64 65 66  |0123456789abcdef|\n"
            "00000010  7f 7e 20 1f                                       |.~ .|\n");
  EXPECT_EQ(HexDump("01234567"), "00000000  30 31 32 33 34 35 36 37                           |01234567|\n");
}

TEST_F(RpcServerSocket, FatalConfigurations) {
  std::string fatal;
  core::SetFatalHook([&](std::string_view t) { fatal = std::string(t); });
  b_.cfg->RPCVersion = 2;
  EXPECT_THROW((void)RPCServer(b_.native, stop_), core::FatalError);
  EXPECT_EQ(fatal, "Unable to start rpc: unknown RPC version: 2");
  b_.cfg->RPCVersion = 1;
  b_.cfg->RPCAddress = "localhost";
  EXPECT_THROW((void)RPCServer(b_.native, stop_), core::FatalError);
  EXPECT_EQ(fatal,
            "bad input for rpc-address \"localhost\", must be in form of [hostname-or-ip]:[port] or unix:[file]");
}

}  // namespace
}  // namespace vorsel::agentlib
