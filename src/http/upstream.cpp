#include "http/upstream.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <cassert>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "core/strings.h"
#include "core/sync.h"
#include "crypto/base64.h"
#include "http/body_sink.h"
#include "http/field_names.h"
#include "http/head_scan.h"
#include "http/proxy_env.h"
#include "http/response_parse.h"
#include "http/stream.h"
#include "http/thread_spare.h"

namespace vorsel::http {

using namespace std::string_view_literals;

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace net = boost::asio;
using detail::IoResult;
using detail::IoStatus;
using detail::Socket;
using detail::Stream;
using detail::TLSStream;

namespace {

constexpr size_t kChunk = 32 * 1024;
constexpr size_t kMaxResponseHead = 1 << 20;
constexpr size_t kParseSlack = 4096;
constexpr size_t kMaxFields = 1000;
// How a watched connection is registered on its loop.
constexpr uint32_t kWatchEvents = EPOLLIN | EPOLLRDHUP | EPOLLET;

core::Error NetErr(std::string m) { return core::Error(core::ErrorCode::kNetwork, std::move(m)); }
core::Error TimeoutErr(std::string m) { return core::Error(core::ErrorCode::kTimeout, std::move(m)); }

// Calls fn with each trimmed, non-empty comma-separated token of the values.
template <class Values, class F>
void ForEachToken(const Values& values, F&& fn) {
  for (std::string_view rest : values) {
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      std::string_view part = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
      while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
      if (!part.empty()) fn(part);
    }
  }
}

template <class Values>
bool HasToken(const Values& values, std::string_view token) {
  bool found = false;
  ForEachToken(values, [&](std::string_view t) { found = found || core::EqualFoldASCII(t, token); });
  return found;
}

std::optional<SteadyTime> After(core::Duration d) {
  if (d.Nanoseconds() <= 0) return std::nullopt;
  return std::chrono::steady_clock::now() +
         std::chrono::duration_cast<std::chrono::steady_clock::duration>(d.ToChrono());
}

std::optional<SteadyTime> Earlier(std::optional<SteadyTime> a, std::optional<SteadyTime> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

// The text and class of a failed read or write on an upstream connection.
core::Error IoError(std::string_view op, const IoResult& r) {
  std::string m(op);
  switch (r.status) {
    case IoStatus::kTimeout:
      return TimeoutErr(m + ": i/o timeout");
    case IoStatus::kEof:
      return NetErr(m + ": unexpected EOF");
    case IoStatus::kInterrupted:
      return NetErr(m + ": use of closed network connection");
    case IoStatus::kFailed:
      return NetErr(m + ": " + (r.err != 0 ? core::ErrnoText(r.err) : std::string("connection failed")));
    case IoStatus::kOk:
    case IoStatus::kWouldBlock:
      break;
  }
  return NetErr(m + ": failed");
}

// A response parser that stores the status line and each field once and
// hands body bytes to the buffer a read gives it.
class ResponseParser final : public detail::PlainParser<false>, public ThreadBlocks<ResponseParser> {
 public:
  int status = 0;
  int version = 11;
  Header header;
  // The first Content-Length field's value when it is all digits (fewer
  // than 19); -1 otherwise.
  int64_t contentLength = -1;
  bool skipBody = false;  // the answer to a HEAD request: no body, whatever the head says (Beast's skip)

 private:
  // A head that is whole in the first input and plain (see http/head_scan.h)
  // is read by the quick scan. Where the response has no body or one of its
  // Content-Length, Beast's parser is left out of it (the body is taken as
  // Beast would, and is_done, keep_alive and the rest answer from the head);
  // for a chunked body, or one that runs to the end of the stream, Beast's
  // parser is given a framing head of the same version and status and the
  // Transfer-Encoding, and reads the body. Any other head is left to the
  // parser whole (0 is returned).
  size_t PutPlainHead(const char* data, size_t n, boost::system::error_code& ec) override {
    constexpr size_t kMaxScanned = 64;
    detail::ScannedField fields[kMaxScanned];
    bhttp::field kinds[kMaxScanned];
    std::string_view reason;
    int ver = 0, code = 0;
    size_t count = 0;
    const char* end = data + n;
    const char* p = detail::ScanStatusLine(data, end, ver, code, reason);
    if (p != nullptr) p = detail::ScanFieldLines(p, end, fields, kMaxScanned, count);
    if (p == nullptr || static_cast<size_t>(p - data) >= kMaxResponseHead) return 0;
    // "HTTP/1.x NNN \r\n": no longer than the status line it stands for.
    char line[] = "HTTP/1.1 000 \r\n";
    line[7] = ver == 11 ? '1' : '0';
    line[9] = static_cast<char>('0' + code / 100);
    line[10] = static_cast<char>('0' + code / 10 % 10);
    line[11] = static_cast<char>('0' + code % 10);
    detail::FramingHead framing(std::string_view(line, sizeof line - 1), true);
    for (size_t i = 0; i < count; i++) {
      kinds[i] = bhttp::string_to_field(fields[i].name);
      if (!framing.Field(kinds[i], fields[i].value)) return 0;
    }
    if (!framing.End()) return 0;
    status = code;
    version = ver;
    fields_ = count;
    for (size_t i = 0; i < count; i++) TakeField(kinds[i], fields[i].name, fields[i].value);
    const bool bodiless = skipBody || code / 100 == 1 || code == 204 || code == 304;
    if (bodiless || framing.HasLength()) {
      Own(framing, ver == 11, bodiless);  // no body, or one of its Content-Length: Beast's parser is left out
    } else {
      Framed(framing, ver == 11, ec);  // a chunked body, or one that runs to the end of the stream
    }
    return static_cast<size_t>(p - data);
  }

  void on_request_impl(bhttp::verb, beast::string_view, beast::string_view, int,
                       boost::system::error_code& ec) override {
    ec = bhttp::error::bad_version;
  }
  void on_response_impl(int code, beast::string_view, int ver, boost::system::error_code&) override {
    if (Framing()) return;
    status = code;
    version = ver;
  }
  void on_field_impl(bhttp::field f, beast::string_view name, beast::string_view value,
                     boost::system::error_code& ec) override {
    if (Framing()) return;
    if (++fields_ > kMaxFields) {
      ec = bhttp::error::header_limit;
      return;
    }
    TakeField(f, std::string_view(name.data(), name.size()), std::string_view(value.data(), value.size()));
  }
  void TakeField(bhttp::field f, std::string_view name, std::string_view v) {
    if (f == bhttp::field::content_length && !sawLength_) {
      sawLength_ = true;
      if (!v.empty() && v.size() < 19 &&
          std::all_of(v.begin(), v.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
        contentLength = 0;
        for (char ch : v) contentLength = contentLength * 10 + (ch - '0');
      }
    }
    if (auto known = detail::CanonicalFieldName(f); !known.empty()) {
      header.AddParsedCanonical(known, v);
    } else {
      header.AddParsed(name, v);
    }
  }
  void on_header_impl(boost::system::error_code&) override {}
  size_t fields_ = 0;
  bool sawLength_ = false;
};

// A parser for the response to a request of the method.
std::unique_ptr<ResponseParser> NewParser(std::string_view method) {
  auto p = std::make_unique<ResponseParser>();
  p->header_limit(static_cast<uint32_t>(kMaxResponseHead));
  p->body_limit(boost::none);  // bodies are streamed, never held
  if (method == "HEAD") {
    p->skip(true);
    p->skipBody = true;
  }
  return p;
}

}  // namespace

ParsedResponse ParseResponseBytes(std::string_view bytes, size_t chunk, bool head) {
  ParsedResponse out;
  std::unique_ptr<ResponseParser> p = NewParser(head ? "HEAD" : "GET");
  chunk = std::max<size_t>(chunk, 1);
  size_t fed = std::min(chunk, bytes.size());
  char scratch[4096];
  while (!p->is_done()) {
    p->Aim(scratch);
    boost::system::error_code ec;
    size_t used = p->Put(bytes.data() + out.consumed, fed - out.consumed, ec);
    out.consumed += used;
    out.body.append(scratch, p->produced);
    if (ec == bhttp::error::need_buffer) continue;
    if (ec && ec != bhttp::error::need_more) {
      out.error = ec.message();
      break;
    }
    if (used > 0 || p->produced > 0) continue;
    if (fed < bytes.size()) {
      fed = std::min(bytes.size(), fed + chunk);
      continue;
    }
    if (p->is_header_done()) {  // the stream ends here
      p->put_eof(ec);
      if (ec) out.error = ec.message();
    }
    break;
  }
  out.headerDone = out.error.empty() && p->is_header_done();
  out.complete = out.error.empty() && p->is_done();
  out.status = p->status;
  out.version = p->version;
  out.header = std::move(p->header);
  out.contentLength = p->contentLength;
  out.keepAlive = out.complete && p->keep_alive();
  out.plainHead = p->plainHead;
  return out;
}

namespace {

// host and port of "host[:port]" ("[v6]:port" too); the scheme's port when
// none is given.
core::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view addr, std::string_view scheme) {
  std::string host, port;
  if (!addr.empty() && addr.front() == '[') {
    size_t close = addr.find(']');
    if (close == std::string_view::npos) return core::Err("address " + std::string(addr) + ": missing ']'");
    host = addr.substr(1, close - 1);
    std::string_view rest = addr.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return core::Err("address " + std::string(addr) + ": bad port");
      port = rest.substr(1);
    }
  } else {
    size_t colon = addr.rfind(':');
    if (colon != std::string_view::npos && addr.find(':') == colon) {
      host = addr.substr(0, colon);
      port = addr.substr(colon + 1);
    } else {
      host = addr;
    }
  }
  if (port.empty()) port = scheme == "https" ? "443" : "80";
  if (host.empty()) return core::Err("address " + std::string(addr) + ": missing host");
  if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return core::Err("address " + std::string(addr) + ": bad port");
  }
  return std::pair{host, port};
}

bool IsIPLiteral(const std::string& host) {
  in6_addr a6;
  in_addr a4;
  return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

std::string JoinHostPort(const std::string& host, const std::string& port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

// Connects to host:port within the deadline, every address in turn. With a
// loop, each socket is registered there for watch before it connects (the
// wait for the connection is then woken through it); watched tells whether
// the socket returned is.
core::Result<int> Dial(const std::string& host, const std::string& port, const UpstreamOptions& opt, EventLoop* loop,
                       Pollable* watch, bool& watched) {
  std::string where = JoinHostPort(host, port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  if (IsIPLiteral(host)) hints.ai_flags = AI_NUMERICHOST;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) {
    return std::unexpected(NetErr("dial tcp: lookup " + host + ": " + ::gai_strerror(rc)));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> hold(res, &::freeaddrinfo);
  auto deadline = After(opt.dialTimeout);
  core::Error last = NetErr("dial tcp " + where + ": no address");
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = NetErr("dial tcp " + where + ": socket: " + core::ErrnoText(detail::Errno()));
      continue;
    }
    Pollable* owner = loop != nullptr && loop->Add(fd, watch, kWatchEvents) ? watch : nullptr;
    int err = 0;
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) < 0) err = detail::Errno();
    if (err == EINPROGRESS) {
      err = 0;
      switch (detail::WaitFd(fd, POLLOUT, deadline, nullptr, owner)) {
        case IoStatus::kOk: {
          socklen_t len = sizeof err;
          if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0) err = detail::Errno();
          break;
        }
        case IoStatus::kTimeout:
          err = ETIMEDOUT;
          break;
        default:
          err = detail::Errno() != 0 ? detail::Errno() : EIO;
          break;
      }
    }
    if (err == 0) {
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      int64_t secs = opt.tcpKeepAlive.Nanoseconds() / 1'000'000'000;
      if (opt.tcpKeepAlive.Nanoseconds() > 0) {
        int period = static_cast<int>(std::clamp<int64_t>(secs, 1, 32767));
        ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &period, sizeof period);
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &period, sizeof period);
      }
      watched = owner != nullptr;
      return fd;
    }
    ::close(fd);
    if (err == ETIMEDOUT) return std::unexpected(TimeoutErr("dial tcp " + where + ": i/o timeout"));
    last = NetErr("dial tcp " + where + ": connect: " + core::ErrnoText(err));
  }
  return std::unexpected(last);
}

// The loop the caller runs when it is one of the process's loops (which are
// never destroyed, so a connection may stay registered there for as long as
// it lives), or null.
EventLoop* WatchLoop() {
  EventLoop* l = EventLoop::Current();
  if (l == nullptr) return nullptr;
  static Loops* const loops = Loops::Default().get();
  return l->Index() < loops->Count() && &loops->At(l->Index()) == l ? l : nullptr;
}

std::shared_ptr<SSL_CTX> DefaultTLSContext() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) return nullptr;
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_default_verify_paths(ctx);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  return std::shared_ptr<SSL_CTX>(ctx, &SSL_CTX_free);
}

}  // namespace

// ---------------------------------------------------------------------------
// A connection to an upstream server (or to a proxy in front of it).

struct UpConn;

// The connections of the exchanges in progress, so that a stop can end their
// waits. A connection leaves the set before its descriptor closes.
// An intrusive list, so that adding and removing take no allocation; one a
// shard of loops, so that exchanges on different loops take different locks.
struct alignas(64) ActiveSet {
  std::mutex mu;
  UpConn* head = nullptr;  // guarded by mu

  void Add(UpConn* c);
  void Remove(UpConn* c);
  void InterruptAll();
};

// What the loop tells a connection registered on it (edge-triggered, for
// bytes and hang-ups), from the loop's thread: stirred says that something
// came since the connection last cleared it; while the connection is idle in
// the pool, the client is asked to look at it (UpstreamClient::Impl::Looked).
// It lives until its loop has no event for it left: the connection that owns
// it closes its descriptor and then has the loop retire it.
struct UpWatch final : Pollable {
  std::atomic<bool> stirred{false};
  // The peer's end (or an error) was told: a read that emptied the socket
  // has not seen it yet, and no later word will come for it.
  std::atomic<bool> hungUp{false};
  std::atomic<bool> idle{false};  // a hint that conn is in the pool (its lists tell for sure)
  std::weak_ptr<UpstreamClient::Impl> client;
  UpConn* conn = nullptr;  // the owner; compared, not followed, by the pool
  size_t shard = 0;        // the pool's shard of its loop
  bool OnEvents(uint32_t events) override;
};

struct UpConn {
  ~UpConn() {
    if (active != nullptr) active->Remove(this);
    if (watch != nullptr) {
      watch->idle.store(false);
      // The descriptor closes first, so that the loop gets no more events for
      // the watch; those it has already taken are handled before the retire.
      tls.reset();
      proxyTLS.reset();
      sock.reset();
      EventLoop* l = loop;
      UpWatch* w = watch;
      try {
        l->Post([l, w] { l->Retire(std::unique_ptr<Pollable>(w)); });
      } catch (...) {
        // Out of memory: the watch is left behind rather than freed under the loop.
      }
    }
  }
  ActiveSet* active = nullptr;   // set while an exchange uses the connection
  UpConn* activePrev = nullptr;  // its neighbours in active's list; guarded by active->mu
  UpConn* activeNext = nullptr;
  bool listed = false;  // guarded by active->mu
  std::unique_ptr<Socket> sock;
  std::unique_ptr<TLSStream> proxyTLS;  // the session with an https proxy, under tls when both are
  std::unique_ptr<TLSStream> tls;
  Stream* stream = nullptr;
  std::string key;
  std::atomic<int64_t>* keyIdle = nullptr;  // the pool's idle count of the key
  bool absoluteForm = false;                // an http upstream behind an http or https proxy
  std::string proxyAuth;                    // its Proxy-Authorization value, or empty
  bool reused = false;
  core::MonoTime idleSince{};
  // The loop the descriptor is registered on, with its watch; none for a
  // connection made off the process's loops. While an exchange runs on that
  // loop (onLoop), its waits are woken through the watch, and a read waits
  // for the watch's word first when the last read emptied the socket
  // (drained) and nothing has stirred since.
  EventLoop* loop = nullptr;
  UpWatch* watch = nullptr;
  bool onLoop = false;
  bool drained = true;
  // The request head being written; kept for the next exchange's.
  std::string out;
  // Bytes read and not parsed yet: in[inPos, end).
  std::string in;
  size_t inPos = 0;

  size_t Unparsed() const { return in.size() - inPos; }
  void Compact() {
    if (inPos == in.size()) {
      in.clear();
      inPos = 0;
    } else if (inPos > 0 && inPos >= in.size() / 2) {
      in.erase(0, inPos);
      inPos = 0;
    }
  }
  // Whether bytes (or the end) wait to be read, without waiting.
  bool Readable() const {
    if (Unparsed() > 0 || (tls && tls->Buffered())) return true;
    pollfd p{sock->Fd(), POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }
  // Waits until bytes can be read or the deadline passes.
  bool WaitReadable(std::optional<SteadyTime> deadline) {
    if (Unparsed() > 0 || (tls && tls->Buffered())) return true;
    // Through the watch, the wait ends only for what comes after it began.
    if (onLoop && Readable()) return true;
    return sock->WaitReadable(deadline);
  }
  // Reads more bytes into the buffer.
  IoResult Fill(std::optional<SteadyTime> deadline) {
    Compact();
    sock->SetReadDeadline(deadline);
    if (onLoop) {
      // Waiting first spares a read that would only find the socket empty.
      // Cleared before the read: whatever comes after it stirs the watch again.
      if (stream == sock.get() && drained && !watch->stirred.load() && !watch->hungUp.load()) {
        (void)sock->WaitReadable(deadline);
      }
      watch->stirred.store(false);
    }
    IoResult r = detail::AppendRead(in, kChunk, [&](char* at, size_t n) { return stream->ReadSome(at, n); });
    drained = r.status == IoStatus::kOk && r.n < kChunk;
    return r;
  }
  IoResult Write(std::string_view data, std::optional<SteadyTime> deadline) {
    sock->SetWriteDeadline(deadline);
    return stream->WriteAll(data.data(), data.size());
  }
};

void ActiveSet::Add(UpConn* c) {
  std::lock_guard lock(mu);
  if (c->listed) return;
  c->activePrev = nullptr;
  c->activeNext = head;
  if (head != nullptr) head->activePrev = c;
  head = c;
  c->listed = true;
}

void ActiveSet::Remove(UpConn* c) {
  std::lock_guard lock(mu);
  if (!c->listed) return;
  if (c->activePrev != nullptr) {
    c->activePrev->activeNext = c->activeNext;
  } else {
    head = c->activeNext;
  }
  if (c->activeNext != nullptr) c->activeNext->activePrev = c->activePrev;
  c->activePrev = c->activeNext = nullptr;
  c->listed = false;
}

void ActiveSet::InterruptAll() {
  std::lock_guard lock(mu);
  for (UpConn* c = head; c != nullptr; c = c->activeNext) c->sock->Interrupt();
}

// Where the exchanges with one upstream (scheme and address) go: its host
// and port, the outbound proxy chosen for it and the pool key of its
// connections. Decided on the first exchange with the upstream and kept, so
// that an exchange neither splits the address nor asks for the proxy again.
struct Route {
  std::string scheme;
  std::string address;
  std::string host;
  std::string port;
  std::optional<URLAuthority> proxy;
  std::string key;
  std::atomic<int64_t>* idleOfKey = nullptr;  // the pool's idle count of the key
};

struct UpstreamClient::Impl : std::enable_shared_from_this<UpstreamClient::Impl> {
  explicit Impl(UpstreamOptions o)
      : opt(std::move(o)), clock(opt.clock != nullptr ? *opt.clock : core::RealClock::Instance()) {
    tls = opt.tlsContext ? opt.tlsContext : DefaultTLSContext();
  }

  const UpstreamOptions opt;
  const core::Clock& clock;
  std::shared_ptr<SSL_CTX> tls;

  // The idle connections, in shards by the loop they are watched on (those
  // off the loops in the first), so that exchanges on different loops take
  // different locks. The limits hold for all shards together: the counts of
  // all and of each key are kept beside them.
  struct alignas(64) IdleShard {
    std::mutex mu;
    std::map<std::string, std::vector<std::unique_ptr<UpConn>>, std::less<>> idle;  // guarded by mu; newest last
  };
  static constexpr size_t kShards = 8;
  std::array<IdleShard, kShards> pool;
  alignas(64) std::atomic<int64_t> idleTotal{0};
  // The idle count of each key, made with the key's first route and kept
  // for the client's life.
  std::mutex keysMu;
  std::map<std::string, std::unique_ptr<std::atomic<int64_t>>, std::less<>> keyIdle;  // guarded by keysMu

  std::atomic<int64_t>* IdleOfKey(const std::string& key) {
    std::lock_guard lock(keysMu);
    auto& n = keyIdle[key];
    if (!n) n = std::make_unique<std::atomic<int64_t>>(0);
    return n.get();
  }
  static size_t ShardOf(const EventLoop* loop) { return loop != nullptr ? loop->Index() % kShards : 0; }
  // A connection leaves its shard's list (under the shard's lock).
  void Unlisted(UpConn& c) {
    idleTotal.fetch_sub(1, std::memory_order_relaxed);
    c.keyIdle->fetch_sub(1, std::memory_order_relaxed);
    if (c.watch != nullptr) c.watch->idle.store(false);
  }
  core::StopSignal stop;
  std::jthread sweeper;
  // The exchanges in progress, by the loop they began on (off the loops:
  // the first set).
  std::array<ActiveSet, 8> active;

  void Use(UpConn& c) {
    if (c.active == nullptr) {  // listed once: a connection's exchange may go on on another thread
      EventLoop* here = WatchLoop();
      c.active = &active[here != nullptr ? here->Index() % active.size() : 0];
      c.active->Add(&c);
    }
    c.onLoop = c.watch != nullptr && c.loop == WatchLoop();
    c.sock->SetLoopOwner(c.onLoop ? c.watch : nullptr);
  }

  bool Expired(const UpConn& c, core::MonoTime now) const {
    return opt.idleConnTimeout.Nanoseconds() > 0 && now - c.idleSince >= opt.idleConnTimeout.ToChrono();
  }

  // A pooled connection for the key that is still open, or null: the newest
  // of those watched on the caller's loop, else the newest of its shard,
  // else of another shard. A watched one that nothing has stirred is known to
  // be open (its loop would have told of a close or of bytes); any other is
  // asked, outside the lock (a system call).
  std::unique_ptr<UpConn> Take(const std::string& key, const std::atomic<int64_t>& idleOfKey) {
    const auto now = clock.MonotonicNow();
    EventLoop* here = WatchLoop();
    const size_t mine = ShardOf(here);
    for (;;) {
      if (idleOfKey.load(std::memory_order_relaxed) <= 0) return nullptr;  // no shard has one: none is locked
      std::unique_ptr<UpConn> c;
      for (size_t i = 0; i < kShards && !c; i++) c = TakeFrom(pool[(mine + i) % kShards], key, here);
      if (!c) return nullptr;
      if (Expired(*c, now) || !Clean(*c)) continue;  // closes here, outside the lock; the next is tried
      if (c->watch != nullptr && !c->watch->stirred.load() && !c->watch->hungUp.load()) return c;
      if (StillOpen(*c)) return c;
    }
  }

  std::unique_ptr<UpConn> TakeFrom(IdleShard& shard, const std::string& key, const EventLoop* here) {
    std::lock_guard lock(shard.mu);
    auto it = shard.idle.find(key);
    if (it == shard.idle.end()) return nullptr;
    auto& list = it->second;
    if (list.empty()) return nullptr;  // the key's entry stays for the connection's return
    auto pick = std::prev(list.end());
    if (here != nullptr) {
      auto mine = std::find_if(list.rbegin(), list.rend(), [&](const auto& p) { return p->loop == here; });
      if (mine != list.rend()) pick = std::prev(mine.base());
    }
    std::unique_ptr<UpConn> c = std::move(*pick);
    list.erase(pick);
    Unlisted(*c);
    return c;
  }

  // Whether a connection holds no bytes beyond its last response.
  static bool Clean(const UpConn& c) { return c.Unparsed() == 0 && !c.stream->Buffered(); }

  // Whether the upstream has neither closed an idle connection nor written to
  // it; clears the watch's word first, so that whatever comes later stirs it
  // again.
  static bool StillOpen(UpConn& c) {
    if (c.watch != nullptr) c.watch->stirred.store(false);
    char b;
    ssize_t n = ::recv(c.sock->Fd(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
    const bool open = n < 0 && (detail::Errno() == EAGAIN || detail::Errno() == EWOULDBLOCK);
    if (open) c.drained = true;
    return open;
  }

  // The loop stirred an idle connection's watch: a connection the upstream
  // closed or wrote to leaves the pool and closes now (nothing is done when
  // the word had nothing behind it, or the connection has left the pool).
  void Looked(const UpWatch* w) {
    std::unique_ptr<UpConn> dead;  // closed after the lock
    IdleShard& shard = pool[w->shard];
    std::lock_guard lock(shard.mu);
    for (auto& [key, list] : shard.idle) {
      auto it = std::find_if(list.begin(), list.end(), [&](const auto& p) { return p.get() == w->conn; });
      if (it == list.end()) continue;
      if (Clean(**it) && StillOpen(**it)) return;
      dead = std::move(*it);
      list.erase(it);
      Unlisted(*dead);
      break;
    }
  }

  void Put(std::unique_ptr<UpConn> c) {
    if (c->active != nullptr) c->active->Remove(c.get());
    c->active = nullptr;
    if (c->sock->Interrupted()) return;
    if (c->Unparsed() > 0) return;                               // bytes past the response: not a clean connection
    if (c->watch != nullptr && c->watch->hungUp.load()) return;  // the upstream has ended it
    c->idleSince = clock.MonotonicNow();
    c->reused = true;
    c->in.clear();
    if (c->in.capacity() > 2 * kChunk) c->in.shrink_to_fit();  // the usual buffer stays for the next exchange
    c->inPos = 0;
    std::unique_ptr<UpConn> evicted, dead;  // closed after the lock
    IdleShard& shard = pool[ShardOf(c->loop)];
    std::lock_guard lock(shard.mu);
    if (stop.IsClosed()) return;
    if (opt.maxIdleConnsPerHost <= 0 || opt.maxIdleConns <= 0) return;
    auto& list = shard.idle[c->key];
    // Counted first, so that Puts on other shards see it; past a limit the
    // oldest of the shard's own (of the key, else of its longest list) makes
    // room, and when the shard has none this one is not kept.
    const bool keyFull = c->keyIdle->fetch_add(1, std::memory_order_relaxed) >= opt.maxIdleConnsPerHost;
    const bool allFull = idleTotal.fetch_add(1, std::memory_order_relaxed) >= opt.maxIdleConns;
    if (keyFull || allFull) {
      auto from = shard.idle.end();
      if (keyFull) {
        if (!list.empty()) from = shard.idle.find(c->key);
      } else {
        from = std::max_element(shard.idle.begin(), shard.idle.end(),
                                [](const auto& x, const auto& y) { return x.second.size() < y.second.size(); });
        if (from != shard.idle.end() && from->second.empty()) from = shard.idle.end();
      }
      if (from == shard.idle.end()) {
        Unlisted(*c);  // not kept: the counts are as they were
        return;
      }
      evicted = std::move(from->second.front());
      from->second.erase(from->second.begin());
      Unlisted(*evicted);
      if (from->second.empty() && from->first != c->key) shard.idle.erase(from);
    }
    UpWatch* w = c->watch;
    if (w != nullptr) w->idle.store(true);
    list.push_back(std::move(c));
    // A word the loop gave before the connection was marked idle did not
    // reach Looked: it is looked at here (one after it does).
    if (w != nullptr && w->stirred.load() && !StillOpen(*list.back())) {
      dead = std::move(list.back());
      list.pop_back();
      Unlisted(*dead);
    }
  }

  void Sweep() {
    std::vector<std::unique_ptr<UpConn>> drop;  // closed after the locks
    const auto now = clock.MonotonicNow();
    for (auto& shard : pool) {
      std::lock_guard lock(shard.mu);
      for (auto it = shard.idle.begin(); it != shard.idle.end();) {
        auto& list = it->second;
        for (auto c = list.begin(); c != list.end();) {
          if (Expired(**c, now)) {
            Unlisted(**c);
            drop.push_back(std::move(*c));
            c = list.erase(c);
          } else {
            ++c;
          }
        }
        it = list.empty() ? shard.idle.erase(it) : std::next(it);
      }
    }
  }

  void CloseIdle() {
    for (auto& shard : pool) {
      std::map<std::string, std::vector<std::unique_ptr<UpConn>>, std::less<>> drop;  // closed after the lock
      std::lock_guard lock(shard.mu);
      drop.swap(shard.idle);
      for (auto& [key, list] : drop) {
        for (auto& c : list) Unlisted(*c);
      }
    }
  }

  core::Result<std::unique_ptr<UpConn>> Connect(const UpstreamRequest& req, const std::string& key,
                                                const std::optional<URLAuthority>& proxy, const std::string& host,
                                                const std::string& port);
  // A client TLS session with host over the connection's socket (or over
  // transport), handshaken within the TLS handshake time-out.
  core::Result<std::unique_ptr<TLSStream>> StartTLS(UpConn& c, const std::string& host, bool skipVerify,
                                                    Stream* transport);
  // Asks a SOCKS5 proxy on the connection for a tunnel to host:port.
  core::Status SocksConnect(UpConn& c, const URLAuthority& proxy, const std::string& host, const std::string& port);
  core::Result<std::unique_ptr<UpstreamResponse>> Exchange(const UpstreamRequest& req, Body* body,
                                                           std::unique_ptr<UpConn>& conn, bool& bodyTouched,
                                                           bool& responseBegan);
  core::Result<std::unique_ptr<UpstreamResponse>> RoundTrip(const UpstreamRequest& req, Body* body);

  // The routes of the upstreams exchanged with, each decided once (see
  // Route): read without a lock; a slot once set keeps its route until the
  // client goes. Past the last slot a route is made for each exchange.
  std::array<std::atomic<Route*>, 16> routes{};
  core::Result<std::unique_ptr<Route>> MakeRoute(std::string_view scheme, std::string_view address);
  // The request's route: a listed one, or one made and listed now (kept in
  // unlisted when no slot is free). A failure is not kept: the next exchange
  // tries again.
  core::Result<const Route*> RouteFor(const UpstreamRequest& req, std::unique_ptr<Route>& unlisted);

  ~Impl() {
    for (auto& slot : routes) delete slot.load(std::memory_order_acquire);
  }
};

namespace {

// The proxy's user information with its percent escapes decoded.
std::string ProxyUserinfo(const URLAuthority& p) {
  std::string plain;
  for (size_t i = 0; i < p.userinfo.size(); i++) {
    char ch = p.userinfo[i];
    auto hex = [](char h) -> int {
      if (h >= '0' && h <= '9') return h - '0';
      if (h >= 'a' && h <= 'f') return h - 'a' + 10;
      if (h >= 'A' && h <= 'F') return h - 'A' + 10;
      return -1;
    };
    if (ch == '%' && i + 2 < p.userinfo.size() && hex(p.userinfo[i + 1]) >= 0 && hex(p.userinfo[i + 2]) >= 0) {
      plain += static_cast<char>(hex(p.userinfo[i + 1]) * 16 + hex(p.userinfo[i + 2]));
      i += 2;
    } else {
      plain += ch;
    }
  }
  return plain;
}

std::string ProxyAuthorization(const URLAuthority& p) {
  if (!p.hasUserinfo) return "";
  std::string plain = ProxyUserinfo(p);
  if (plain.find(':') == std::string::npos) plain += ':';
  return "Basic " + crypto::Base64StdEncode(plain);
}

bool IsSocks(const URLAuthority& p) { return p.scheme == "socks5" || p.scheme == "socks5h"; }

// The port a proxy URL without one is reached on.
std::string ProxyPort(const URLAuthority& p) {
  if (!p.port.empty()) return p.port;
  if (p.scheme == "https") return "443";
  if (IsSocks(p)) return "1080";
  return "80";
}

// The pool key of connections to an upstream: "scheme|host:port|proxy".
std::string MakeKey(std::string_view scheme, std::string_view hostPort, std::string_view proxy) {
  std::string key;
  key.reserve(scheme.size() + hostPort.size() + proxy.size() + 2);
  key.append(scheme).append("|").append(hostPort).append("|").append(proxy);
  return key;
}

// Reads a response head (an informational one too) into parser.
core::Status ReadHead(UpConn& c, ResponseParser& p, std::optional<SteadyTime> deadline, bool& began) {
  for (;;) {
    if (c.Unparsed() > 0) {
      began = true;
      boost::system::error_code ec;
      size_t used = p.Put(c.in.data() + c.inPos, c.Unparsed(), ec);
      c.inPos += used;
      if (!ec && p.is_header_done()) return core::Ok();
      if (ec && ec != bhttp::error::need_more) {
        return std::unexpected(NetErr("malformed HTTP response: " + ec.message()));
      }
      if (!ec && used > 0) continue;
      if (c.Unparsed() >= kMaxResponseHead + kParseSlack) {
        return std::unexpected(NetErr("malformed HTTP response: header too long"));
      }
    }
    IoResult r = c.Fill(deadline);
    if (r.status == IoStatus::kTimeout) return std::unexpected(TimeoutErr("timeout awaiting response headers"));
    if (r.status == IoStatus::kEof) {
      return std::unexpected(NetErr(began ? "unexpected EOF reading response headers"
                                          : "upstream closed the connection before responding"));
    }
    if (r.status != IoStatus::kOk) return std::unexpected(IoError("read response", r));
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// The response: its body reader and its tunnel.

class UpResponse final : public UpstreamResponse, public Body, public ThreadBlocks<UpResponse> {
 public:
  UpResponse(std::shared_ptr<UpstreamClient::Impl> client, std::unique_ptr<UpConn> conn,
             std::unique_ptr<ResponseParser> parser, bool reusable)
      : client_(std::move(client)), conn_(std::move(conn)), parser_(std::move(parser)), reusable_(reusable) {
    status = parser_->status;
    protocol = parser_->version == 11
                   ? "HTTP/1.1"
                   : "HTTP/" + std::to_string(parser_->version / 10) + "." + std::to_string(parser_->version % 10);
    header = std::move(parser_->header);
    contentLength = parser_->contentLength;
    if (parser_->is_done()) Finish();
  }

  Body& body() override { return *this; }

  core::Result<size_t> Read(std::span<char> out) override {
    if (failed_) return std::unexpected(failure_);
    if (!conn_ || out.empty()) return size_t{0};
    ResponseParser& p = *parser_;
    for (;;) {
      if (conn_->Unparsed() > 0) {
        p.Aim(out);
        boost::system::error_code ec;
        size_t used = p.Put(conn_->in.data() + conn_->inPos, conn_->Unparsed(), ec);
        conn_->inPos += used;
        size_t n = p.Release();
        if (ec == bhttp::error::need_buffer) ec = {};
        if (ec && ec != bhttp::error::need_more) {
          Fail(NetErr("malformed response body: " + ec.message()));
          if (n > 0) return n;
          return std::unexpected(failure_);
        }
        if (p.is_done()) Finish();
        if (n > 0) return n;
        if (!conn_) return size_t{0};
        if (!ec && used > 0) continue;
        if (conn_->Unparsed() >= kParseSlack + kChunk) {
          Fail(NetErr("malformed response body: chunk line too long"));
          return std::unexpected(failure_);
        }
      }
      IoResult r = conn_->Fill(After(client_->opt.responseTimeout));
      if (r.status == IoStatus::kEof) {
        boost::system::error_code ec;
        p.put_eof(ec);
        if (ec) {
          Fail(NetErr("unexpected EOF reading response body"));
          return std::unexpected(failure_);
        }
        reusable_ = false;
        Finish();
        return size_t{0};
      }
      if (r.status == IoStatus::kTimeout) {
        Fail(TimeoutErr("timeout reading response body"));
        return std::unexpected(failure_);
      }
      if (r.status != IoStatus::kOk) {
        Fail(IoError("read response body", r));
        return std::unexpected(failure_);
      }
    }
  }

  core::Status Tunnel(HijackedConn& client) override {
    if (!conn_) return core::Err("no connection to tunnel");
    UpConn& up = *conn_;
    reusable_ = false;
    // Bytes both sides sent ahead of the switch go first.
    if (!client.buffered.empty()) {
      IoResult w = up.Write(client.buffered, After(client_->opt.responseTimeout));
      if (w.status != IoStatus::kOk) return std::unexpected(IoError("tunnel write", w));
      client.buffered.clear();
    }
    if (up.Unparsed() > 0) {
      client.socket->SetWriteDeadline(After(client_->opt.responseTimeout));
      IoResult w = client.stream->WriteAll(up.in.data() + up.inPos, up.Unparsed());
      if (w.status != IoStatus::kOk) return std::unexpected(IoError("tunnel write", w));
      up.inPos = up.in.size();
      up.Compact();
    }
    struct Side {
      Stream* stream;
      Socket* sock;
      bool readDone = false;
    };
    Side sides[2] = {{client.stream, client.socket}, {up.stream, up.sock.get()}};
    std::vector<char> buf(kChunk);
    for (;;) {
      if (sides[0].readDone && sides[1].readDone) return core::Ok();
      pollfd pf[2];
      for (int i = 0; i < 2; i++) {
        // A side that has ended is left out, so its hang-up cannot spin the loop.
        pf[i] = {sides[i].readDone ? -1 : sides[i].sock->Fd(), POLLIN, 0};
      }
      bool buffered =
          (!sides[0].readDone && sides[0].stream->Buffered()) || (!sides[1].readDone && sides[1].stream->Buffered());
      if (!buffered) {
        int n = ::poll(pf, 2, -1);
        if (n < 0 && detail::Errno() == EINTR) continue;
        if (n < 0) return std::unexpected(NetErr("tunnel: poll: " + core::ErrnoText(detail::Errno())));
        if (sides[0].sock->Interrupted()) return core::Ok();  // the server closes the connection
      }
      for (int i = 0; i < 2; i++) {
        Side& from = sides[i];
        Side& to = sides[1 - i];
        if (from.readDone) continue;
        if (!from.stream->Buffered() && (pf[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        for (;;) {
          IoResult r = from.stream->TryRead(buf.data(), buf.size());
          if (r.status == IoStatus::kWouldBlock) break;
          if (r.status != IoStatus::kOk) {
            from.readDone = true;
            if (r.status != IoStatus::kEof) return core::Ok();  // a side failed: both end
            if (to.sock->Fd() >= 0) ::shutdown(to.sock->Fd(), SHUT_WR);
            break;
          }
          to.sock->SetWriteDeadline(After(client_->opt.responseTimeout));
          IoResult w = to.stream->WriteAll(buf.data(), r.n);
          if (w.status != IoStatus::kOk) return core::Ok();
          if (!from.stream->Buffered() && r.n < buf.size()) break;
        }
      }
    }
  }

 private:
  void Fail(core::Error e) {
    failed_ = true;
    failure_ = std::move(e);
    conn_.reset();
  }
  // The message has ended: the connection goes back to the pool when it may.
  void Finish() {
    if (!conn_) return;
    if (status == 101) return;  // the tunnel keeps it
    if (reusable_ && parser_->keep_alive()) client_->Put(std::move(conn_));
    conn_.reset();
  }

  std::shared_ptr<UpstreamClient::Impl> client_;
  std::unique_ptr<UpConn> conn_;
  std::unique_ptr<ResponseParser> parser_;
  bool reusable_;
  bool failed_ = false;
  core::Error failure_;
};

bool UpWatch::OnEvents(uint32_t events) {
  if ((events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) == 0) return true;
  if ((events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) hungUp.store(true);
  stirred.store(true);
  if (idle.load()) {
    if (auto c = client.lock()) c->Looked(this);
  }
  return true;
}

// ---------------------------------------------------------------------------

core::Result<std::unique_ptr<UpConn>> UpstreamClient::Impl::Connect(const UpstreamRequest& req, const std::string& key,
                                                                    const std::optional<URLAuthority>& proxy,
                                                                    const std::string& host, const std::string& port) {
  std::string dialHost = proxy ? proxy->host : host;
  std::string dialPort = proxy ? ProxyPort(*proxy) : port;
  // On one of the process's loops, the connection is watched there.
  EventLoop* here = WatchLoop();
  UpWatch* watch = nullptr;
  if (here != nullptr) {
    watch = new UpWatch();
    watch->client = weak_from_this();
    watch->shard = ShardOf(here);
  }
  bool watched = false;
  auto fd = Dial(dialHost, dialPort, opt, here, watch, watched);
  if (watch != nullptr && (!fd || !watched)) {
    // An attempt may have registered it: the loop retires it.
    here->Post([here, watch] { here->Retire(std::unique_ptr<Pollable>(watch)); });
    watch = nullptr;
  }
  if (!fd) return std::unexpected(fd.error());
  auto c = std::make_unique<UpConn>();
  c->key = key;
  c->sock = std::make_unique<Socket>(*fd, opt.onDial ? opt.onDial() : nullptr);
  c->stream = c->sock.get();
  if (watch != nullptr) {
    c->loop = here;
    c->watch = watch;
    watch->conn = c.get();
  }
  Use(*c);  // a stop can end the proxy and TLS exchanges too
  bool https = req.Scheme == "https";
  if (proxy && proxy->scheme == "https") {
    // TLS with the proxy itself, its certificate checked against its name.
    auto t = StartTLS(*c, proxy->host, false, nullptr);
    if (!t) return std::unexpected(t.error().Wrap("proxy: "));
    c->proxyTLS = std::move(*t);
    c->stream = c->proxyTLS.get();
  }
  if (proxy && IsSocks(*proxy)) {
    auto st = SocksConnect(*c, *proxy, host, port);
    if (!st) return std::unexpected(st.error());
  }
  c->absoluteForm = proxy.has_value() && !IsSocks(*proxy) && !https;
  if (c->absoluteForm) c->proxyAuth = ProxyAuthorization(*proxy);
  if (proxy && !IsSocks(*proxy) && https) {
    // A tunnel through the proxy first.
    std::string target = JoinHostPort(host, port);
    std::string head = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
    std::string auth = ProxyAuthorization(*proxy);
    if (!auth.empty()) head += "Proxy-Authorization: " + auth + "\r\n";
    head += "\r\n";
    auto deadline = Earlier(After(opt.dialTimeout), After(opt.responseTimeout));
    IoResult w = c->Write(head, deadline);
    if (w.status != IoStatus::kOk) return std::unexpected(IoError("proxy connect", w));
    auto p = NewParser("HEAD");  // an answer to CONNECT has no body
    bool began = false;
    auto st = ReadHead(*c, *p, deadline, began);
    if (!st) return std::unexpected(st.error().Wrap("proxy connect: "));
    if (p->status != 200) {
      return std::unexpected(
          NetErr("proxy connect: " + std::to_string(p->status) + " " + std::string(StatusText(p->status))));
    }
  }
  if (https) {
    auto t = StartTLS(*c, host, opt.insecureSkipVerify, c->stream);
    if (!t) return std::unexpected(t.error());
    c->tls = std::move(*t);
    c->stream = c->tls.get();
  }
  return c;
}

core::Result<std::unique_ptr<TLSStream>> UpstreamClient::Impl::StartTLS(UpConn& c, const std::string& host,
                                                                        bool skipVerify, Stream* transport) {
  if (!tls) return core::Err("tls: no client context");
  auto t = std::make_unique<TLSStream>(*c.sock, tls.get(), true, transport);
  SSL* ssl = t->Native();
  if (ssl == nullptr) return core::Err("tls: cannot make a session");
  if (!IsIPLiteral(host)) SSL_set_tlsext_host_name(ssl, host.c_str());
  if (skipVerify) {
    SSL_set_verify(ssl, SSL_VERIFY_NONE, nullptr);
  } else {
    SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    if (IsIPLiteral(host)) {
      X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
    } else {
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
    }
  }
  static const unsigned char kALPN[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  SSL_set_alpn_protos(ssl, kALPN, sizeof kALPN);
  auto deadline = After(opt.tlsHandshakeTimeout);
  c.sock->SetReadDeadline(deadline);
  c.sock->SetWriteDeadline(deadline);
  auto hs = t->Handshake();
  if (!hs) {
    if (deadline && std::chrono::steady_clock::now() >= *deadline) {
      return std::unexpected(TimeoutErr("tls: handshake timeout"));
    }
    std::string m = hs.error().What();
    long vr = SSL_get_verify_result(ssl);
    if (vr != X509_V_OK) m += ": " + std::string(X509_verify_cert_error_string(vr));
    return std::unexpected(NetErr(m));
  }
  return t;
}

namespace {

// The text of a SOCKS5 reply code.
std::string SocksReplyText(uint8_t rep) {
  static constexpr std::string_view kTexts[] = {"succeeded",
                                                "general SOCKS server failure",
                                                "connection not allowed by ruleset",
                                                "network unreachable",
                                                "host unreachable",
                                                "connection refused",
                                                "TTL expired",
                                                "command not supported",
                                                "address type not supported"};
  if (rep < std::size(kTexts)) return std::string(kTexts[rep]);
  return "unknown reply " + std::to_string(rep);
}

}  // namespace

core::Status UpstreamClient::Impl::SocksConnect(UpConn& c, const URLAuthority& proxy, const std::string& host,
                                                const std::string& port) {
  auto deadline = Earlier(After(opt.dialTimeout), After(opt.responseTimeout));
  c.sock->SetReadDeadline(deadline);
  c.sock->SetWriteDeadline(deadline);
  auto fail = [](std::string m) { return core::Err(NetErr("socks connect: " + std::move(m))); };
  auto send = [&](const std::string& bytes) -> core::Status {
    IoResult w = c.stream->WriteAll(bytes.data(), bytes.size());
    if (w.status != IoStatus::kOk) return core::Err(IoError("socks connect", w));
    return core::Ok();
  };
  // Exactly n bytes: nothing past the proxy's answer is taken.
  auto recv = [&](size_t n) -> core::Result<std::string> {
    std::string out(n, '\0');
    size_t got = 0;
    while (got < n) {
      IoResult r = c.stream->ReadSome(out.data() + got, n - got);
      if (r.status != IoStatus::kOk) return std::unexpected(IoError("socks connect", r));
      got += r.n;
    }
    return out;
  };

  std::string user, pass;
  if (proxy.hasUserinfo) {
    std::string plain = ProxyUserinfo(proxy);
    size_t colon = plain.find(':');
    user = plain.substr(0, colon);
    if (colon != std::string::npos) pass = plain.substr(colon + 1);
    if (user.empty() || user.size() > 255 || pass.size() > 255) return fail("user name or password unusable");
  }
  // The address: a name the proxy resolves (socks5h), or the address we
  // resolve here (socks5).
  std::string addr;
  in6_addr a6{};
  in_addr a4{};
  std::string ip = host;
  if (!IsIPLiteral(host) && proxy.scheme == "socks5") {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
    if (rc != 0 || res == nullptr) return core::Err(NetErr("dial tcp: lookup " + host + ": " + ::gai_strerror(rc)));
    char text[INET6_ADDRSTRLEN] = {};
    if (res->ai_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr, text, sizeof text);
    } else {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(res->ai_addr)->sin6_addr, text, sizeof text);
    }
    ::freeaddrinfo(res);
    ip = text;
  }
  if (inet_pton(AF_INET, ip.c_str(), &a4) == 1) {
    addr = '\x01' + std::string(reinterpret_cast<const char*>(&a4), 4);
  } else if (inet_pton(AF_INET6, ip.c_str(), &a6) == 1) {
    addr = '\x04' + std::string(reinterpret_cast<const char*>(&a6), 16);
  } else {
    if (host.size() > 255) return fail("host name too long");
    addr = '\x03' + std::string(1, static_cast<char>(host.size())) + host;
  }
  const unsigned portNum = static_cast<unsigned>(std::stoul(port));
  addr += static_cast<char>(portNum >> 8);
  addr += static_cast<char>(portNum & 0xff);

  auto st = send(proxy.hasUserinfo ? std::string("\x05\x01\x02", 3) : std::string("\x05\x01\x00", 3));
  if (!st) return st;
  auto method = recv(2);
  if (!method) return std::unexpected(method.error());
  if ((*method)[0] != '\x05') return fail("not a SOCKS5 proxy");
  if ((*method)[1] == '\x02' && proxy.hasUserinfo) {
    st = send(std::string("\x01") + static_cast<char>(user.size()) + user + static_cast<char>(pass.size()) + pass);
    if (!st) return st;
    auto auth = recv(2);
    if (!auth) return std::unexpected(auth.error());
    if ((*auth)[1] != '\x00') return fail("user name and password refused");
  } else if ((*method)[1] != '\x00') {
    return fail("no acceptable authentication method");
  }
  st = send(std::string("\x05\x01\x00", 3) + addr);
  if (!st) return st;
  auto reply = recv(4);
  if (!reply) return std::unexpected(reply.error());
  if ((*reply)[0] != '\x05') return fail("not a SOCKS5 proxy");
  if ((*reply)[1] != '\x00') return fail(SocksReplyText(static_cast<uint8_t>((*reply)[1])));
  size_t rest = 0;
  switch ((*reply)[3]) {
    case '\x01':
      rest = 4 + 2;
      break;
    case '\x04':
      rest = 16 + 2;
      break;
    case '\x03': {
      auto len = recv(1);
      if (!len) return std::unexpected(len.error());
      rest = static_cast<uint8_t>((*len)[0]) + size_t{2};
      break;
    }
    default:
      return fail("bad address type in reply");
  }
  auto bound = recv(rest);
  if (!bound) return std::unexpected(bound.error());
  return core::Ok();
}

core::Result<std::unique_ptr<UpstreamResponse>> UpstreamClient::Impl::Exchange(const UpstreamRequest& req, Body* body,
                                                                               std::unique_ptr<UpConn>& conn,
                                                                               bool& bodyTouched, bool& responseBegan) {
  UpConn& c = *conn;
  // The head, in the connection's buffer (a head far beyond the usual is
  // not kept).
  std::string& head = c.out;
  if (head.capacity() > 64 * 1024) head = std::string();
  head.clear();
  head.reserve(512 + req.HeaderLines.size());
  head += req.Method;
  head += ' ';
  if (c.absoluteForm && !req.RequestURI.empty() && req.RequestURI.front() == '/') {
    head += req.Scheme + "://" + req.Address;
  }
  head += req.RequestURI;
  head += " HTTP/1.1\r\nHost: "sv;
  head += req.Host.empty() ? req.Address : req.Host;
  head += "\r\n"sv;
  if (!c.proxyAuth.empty()) head += "Proxy-Authorization: " + c.proxyAuth + "\r\n";
  head += req.HeaderLines;
  for (const auto& [name, values] : req.Header.All()) {
    if (!ValidHeaderName(name) || name == "Host"sv || name == "Content-Length"sv || name == "Transfer-Encoding"sv) {
      continue;
    }
    for (const auto& v : values) {
      if (ValidHeaderValue(v)) AppendFieldLine(head, name, v);
    }
  }
  const bool hasBody = body != nullptr && req.ContentLength != 0;
  const bool chunked = hasBody && req.ContentLength < 0;
  if (hasBody && !chunked) {
    head += "Content-Length: " + std::to_string(req.ContentLength) + "\r\n";
  } else if (chunked) {
    head += "Transfer-Encoding: chunked\r\n"sv;
  } else if (req.Method == "POST"sv || req.Method == "PUT"sv || req.Method == "PATCH"sv) {
    head += "Content-Length: 0\r\n"sv;
  }
  head += "\r\n"sv;

  bool reusable = !req.Upgrade;
  auto writeDeadline = [&] { return After(opt.responseTimeout); };
  IoResult w = c.Write(head, writeDeadline());
  if (w.status != IoStatus::kOk) return std::unexpected(IoError("write request", w));

  auto parser = NewParser(req.Method);
  bool headRead = false;

  // With "Expect: 100-continue" the body waits for the upstream's go-ahead.
  if (hasBody && HasToken(req.Header.Values("Expect"), "100-continue")) {
    // A time-out of 0 sends the body at once.
    auto deadline = After(opt.expectContinueTimeout);
    if (deadline && c.WaitReadable(deadline)) {
      auto st = ReadHead(c, *parser, Earlier(After(opt.responseTimeout), std::nullopt), responseBegan);
      if (!st) return std::unexpected(st.error());
      if (parser->status == 100) {
        parser = NewParser(req.Method);
      } else if (parser->status >= 200 || parser->status == 101) {
        headRead = true;  // a final answer: the body is not sent
        reusable = false;
      } else {
        parser = NewParser(req.Method);  // another informational answer: send the body
      }
    }
  }

  // The body, unless the upstream has answered already.
  if (hasBody && !headRead) {
    char buf[kChunk + 32];          // not cleared: only what is read is sent
    constexpr size_t kPrefix = 16;  // room for a chunk-size line in front
    int64_t left = req.ContentLength;
    bool ended = false;
    while (!ended) {
      size_t want = kChunk;
      if (!chunked) want = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(kChunk)));
      if (!chunked && want == 0) break;
      if (c.Readable()) {
        // An early answer: stop sending; the connection cannot be reused.
        reusable = false;
        break;
      }
      bodyTouched = true;
      auto n = body->Read(std::span<char>(buf + kPrefix, want));
      if (!n) return std::unexpected(n.error().Wrap("reading the request body: "));
      std::string_view piece(buf + kPrefix, *n);
      if (*n == 0) {
        if (!chunked) return core::Err("request body ended before its Content-Length");
        ended = true;
        IoResult e = c.Write("0\r\n\r\n", writeDeadline());
        if (e.status != IoStatus::kOk) {
          reusable = false;
          if (!c.Readable()) return std::unexpected(IoError("write request body", e));
        }
        break;
      }
      if (chunked) {
        char size[kPrefix];
        int len = std::snprintf(size, sizeof size, "%zx\r\n", *n);
        std::memcpy(buf + kPrefix - len, size, static_cast<size_t>(len));
        buf[kPrefix + *n] = '\r';
        buf[kPrefix + *n + 1] = '\n';
        piece = std::string_view(buf + kPrefix - len, *n + static_cast<size_t>(len) + 2);
      } else {
        left -= static_cast<int64_t>(*n);
      }
      IoResult e = c.Write(piece, writeDeadline());
      if (e.status != IoStatus::kOk) {
        // The upstream may have answered and closed; its answer counts.
        reusable = false;
        if (!c.Readable()) return std::unexpected(IoError("write request body", e));
        break;
      }
    }
  }

  // The response head, past informational answers.
  while (!headRead) {
    auto st = ReadHead(c, *parser, After(opt.responseTimeout), responseBegan);
    if (!st) return std::unexpected(st.error());
    if (parser->status >= 200 || parser->status == 101) break;
    parser = NewParser(req.Method);
  }
  if (parser->status == 101 && !req.Upgrade) {
    return std::unexpected(NetErr("upstream switched protocols on a request that asked for none"));
  }
  auto resp = std::make_unique<UpResponse>(shared_from_this(), std::move(conn), std::move(parser), reusable);
  return resp;
}

core::Result<std::unique_ptr<Route>> UpstreamClient::Impl::MakeRoute(std::string_view scheme,
                                                                     std::string_view address) {
  auto hp = SplitHostPort(address, scheme);
  if (!hp) return std::unexpected(hp.error());
  auto r = std::make_unique<Route>();
  r->scheme = scheme;
  r->address = address;
  r->host = std::move(hp->first);
  r->port = std::move(hp->second);
  const std::string hostPort = JoinHostPort(r->host, r->port);
  std::string proxyText;
  if (opt.proxy) {
    std::string url;
    url.reserve(scheme.size() + hostPort.size() + 4);
    url.append(scheme).append("://").append(hostPort).append("/");
    auto chosen = opt.proxy(url);
    if (!chosen) return std::unexpected(chosen.error().Wrap("proxy: "));
    if (*chosen) {
      auto a = SplitURLAuthority(**chosen);
      if (!a) return std::unexpected(a.error().Wrap("proxy: "));
      if (a->scheme != "http" && a->scheme != "https" && !IsSocks(*a)) {
        return core::Err("proxy: unsupported proxy scheme \"" + a->scheme + "\"");
      }
      r->proxy = std::move(*a);
      proxyText = **chosen;
    }
  }
  // Connections through an http or https proxy to http upstreams can serve
  // any of them; a SOCKS tunnel is to one upstream.
  r->key =
      r->proxy && !IsSocks(*r->proxy) && scheme == "http" ? "proxy|" + proxyText : MakeKey(scheme, hostPort, proxyText);
  r->idleOfKey = IdleOfKey(r->key);
  return r;
}

core::Result<const Route*> UpstreamClient::Impl::RouteFor(const UpstreamRequest& req,
                                                          std::unique_ptr<Route>& unlisted) {
  auto same = [&](const Route* r) { return r->address == req.Address && r->scheme == req.Scheme; };
  for (auto& slot : routes) {
    const Route* r = slot.load(std::memory_order_acquire);
    if (r == nullptr) break;
    if (same(r)) return r;
  }
  auto made = MakeRoute(req.Scheme, req.Address);
  if (!made) return std::unexpected(made.error());
  // Listed in the first free slot; one another thread listed first for the
  // same upstream is used instead.
  Route* mine = made->get();
  for (auto& slot : routes) {
    Route* seen = nullptr;
    if (slot.compare_exchange_strong(seen, mine, std::memory_order_acq_rel, std::memory_order_acquire)) {
      made->release();
      return mine;
    }
    if (same(seen)) return seen;
  }
  unlisted = std::move(*made);  // every slot taken: this exchange's own
  return mine;
}

core::Result<std::unique_ptr<UpstreamResponse>> UpstreamClient::Impl::RoundTrip(const UpstreamRequest& req,
                                                                                Body* body) {
  if (req.Scheme != "http"sv && req.Scheme != "https"sv) {
    return core::Err("unsupported protocol scheme \"" + req.Scheme + "\"");
  }
  if (req.Method.empty() || !ValidHeaderName(req.Method)) return core::Err("invalid method \"" + req.Method + "\"");
  const char* const uriEnd = req.RequestURI.data() + req.RequestURI.size();
  if (req.RequestURI.empty() || detail::TargetEnd(req.RequestURI.data(), uriEnd) != uriEnd) {
    return core::Err("invalid request target");
  }
  if (!ValidHeaderValue(req.Host)) return core::Err("invalid Host header");
  std::unique_ptr<Route> unlisted;
  auto found = RouteFor(req, unlisted);
  if (!found) return std::unexpected(found.error());
  const Route& route = **found;

  for (int attempt = 0;; attempt++) {
    std::unique_ptr<UpConn> conn = attempt == 0 ? Take(route.key, *route.idleOfKey) : nullptr;
    if (!conn) {
      auto made = Connect(req, route.key, route.proxy, route.host, route.port);
      if (!made) return std::unexpected(made.error());
      conn = std::move(*made);
      conn->keyIdle = route.idleOfKey;
    }
    Use(*conn);
    bool reused = conn->reused;
    bool bodyTouched = false;
    bool responseBegan = false;
    auto r = Exchange(req, body, conn, bodyTouched, responseBegan);
    if (r) return r;
    // A kept connection the upstream closed just as the request went out:
    // once more on a new one, when nothing of the body was consumed.
    bool bodyless = body == nullptr || req.ContentLength == 0;
    if (attempt == 0 && reused && !responseBegan && !bodyTouched && bodyless && r.error().IsNetwork()) continue;
    return r;
  }
}

// ---------------------------------------------------------------------------

UpstreamClient::UpstreamClient(UpstreamOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {
  if (impl_->opt.idleConnTimeout.Nanoseconds() > 0 && impl_->opt.maxIdleConns > 0) {
    Impl* impl = impl_.get();
    // One sweeper per client closes connections past their idle time-out.
    core::Duration period = std::max(impl->opt.idleConnTimeout / 2, core::kMillisecond * 10);
    impl_->sweeper = std::jthread([impl, period] {
      while (impl->clock.SleepFor(period, &impl->stop)) impl->Sweep();
    });
  }
}

UpstreamClient::~UpstreamClient() {
  impl_->stop.Close();
  if (impl_->sweeper.joinable()) impl_->sweeper.join();
  impl_->CloseIdle();
}

core::Result<std::unique_ptr<UpstreamResponse>> UpstreamClient::RoundTrip(const UpstreamRequest& req, Body* body) {
  return impl_->RoundTrip(req, body);
}

void UpstreamClient::CloseIdle() { impl_->CloseIdle(); }

void UpstreamClient::CloseAll() {
  for (auto& set : impl_->active) set.InterruptAll();
  impl_->CloseIdle();
}

size_t UpstreamClient::IdleCount() const {
  return static_cast<size_t>(std::max<int64_t>(0, impl_->idleTotal.load(std::memory_order_relaxed)));
}

const UpstreamOptions& UpstreamClient::Options() const { return impl_->opt; }

int UpstreamErrorStatus(const core::Error& e) {
  if (e.IsTimeout()) return 504;
  if (e.IsNetwork()) return 502;
  return 500;
}

// ---------------------------------------------------------------------------
// The forwarder's hop.

namespace {

bool HopByHop(std::string_view name) {
  static constexpr std::string_view kNames[] = {"Connection",
                                                "Keep-Alive",
                                                "Proxy-Authenticate",
                                                "Proxy-Authorization",
                                                "Proxy-Connection",
                                                "Te",
                                                "Trailer",
                                                "Transfer-Encoding",
                                                "Upgrade"};
  return std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames);
}

std::string HeadOf101(const UpstreamResponse& resp) {
  std::string out = "HTTP/1.1 101 Switching Protocols\r\n";
  for (const auto& [name, values] : resp.header.All()) {
    if (!ValidHeaderName(name)) continue;
    for (const auto& v : values) {
      if (!ValidHeaderValue(v)) continue;
      out += name + ": " + v + "\r\n";
    }
  }
  out += "\r\n";
  return out;
}

}  // namespace

core::Status Forward(ResponseWriter& w, Request& in, const UpstreamRequest& out, const RoundTripFn& roundTrip) {
  auto r = roundTrip(out, in.body.get());
  if (!r) {
    int status = UpstreamErrorStatus(r.error());
    Error(w, StatusText(status), status);
    return std::unexpected(r.error());
  }
  UpstreamResponse& resp = **r;
  if (resp.status == 101) {
    auto h = w.Hijack();
    if (!h) {
      Error(w, StatusText(500), 500);
      return core::Err("the client's connection cannot be taken over");
    }
    std::string head = HeadOf101(resp);
    IoResult wr = h->stream->WriteAll(head.data(), head.size());
    if (wr.status != IoStatus::kOk) return std::unexpected(IoError("tunnel write", wr));
    return resp.Tunnel(*h);
  }

  // Headers named in Connection are hop-by-hop as well (names in the map
  // are tokens, so a name matches a token of any case). The values are
  // joined aside: the map goes on without them.
  std::string connection;
  for (const auto& v : resp.header.Values("Connection")) {
    if (!connection.empty()) connection += ',';
    connection += v;
  }
  const std::string_view named[] = {connection};
  auto drop = [&](std::string_view name) { return HopByHop(name) || HasToken(named, name); };
  Header& dst = w.Headers();
  if (dst.Empty()) {
    // The usual case: the upstream's headers become the response's as they are.
    dst = std::move(resp.header);
    dst.DelIf(drop);
  } else {
    for (const auto& [name, values] : resp.header.All()) {
      if (drop(name)) continue;
      for (const auto& v : values) dst.Add(name, v);
    }
  }
  w.WriteHeader(resp.status);
  const bool streaming = resp.contentLength < 0;
  char buf[kChunk];  // not cleared: only what is read is written
  for (;;) {
    auto n = resp.body().Read(std::span<char>(buf, sizeof buf));
    if (!n) {
      // What arrived goes out; the client must not take the cut body for a
      // whole one, so its connection ends.
      (void)w.Flush();
      w.Abort();
      return std::unexpected(n.error());
    }
    if (*n == 0) break;
    auto wrote = w.Write(std::string_view(buf, *n));
    if (!wrote) return std::unexpected(wrote.error());
    if (streaming) {
      auto f = w.Flush();
      if (!f) return f;
    }
  }
  return core::Ok();
}

}  // namespace vorsel::http
