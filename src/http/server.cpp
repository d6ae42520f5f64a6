#include "http/server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <system_error>
#include <thread>
#include <vector>

#include "http/stream.h"

namespace vorsel::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace net = boost::asio;
using detail::IoResult;
using detail::IoStatus;
using detail::SteadyTime;

namespace {

constexpr size_t kResponseBuffer = 4096;
constexpr size_t kMaxDrain = 256 * 1024;

std::string ErrnoText(int e) {
  std::string s = std::strerror(e);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

std::string FormatAddr(const sockaddr* sa) {
  char host[INET6_ADDRSTRLEN] = {0};
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(in6->sin6_port));
  }
  return "";
}

std::string LocalAddr(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return FormatAddr(reinterpret_cast<sockaddr*>(&ss));
}

std::string IoText(const IoResult& r) {
  switch (r.status) {
    case IoStatus::kOk:
      return "";
    case IoStatus::kEof:
      return "EOF";
    case IoStatus::kTimeout:
      return "i/o timeout";
    case IoStatus::kInterrupted:
      return "use of closed network connection";
    case IoStatus::kFailed:
      return ErrnoText(r.err);
  }
  return "";
}

// The beast parser reads through this adapter from our stream.
struct SyncReader {
  detail::Stream* s;

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec) {
    ec = {};
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers); ++it) {
      net::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      IoResult r = s->ReadSome(static_cast<char*>(b.data()), b.size());
      switch (r.status) {
        case IoStatus::kOk:
          break;
        case IoStatus::kEof:
          ec = net::error::eof;
          break;
        case IoStatus::kTimeout:
          ec = beast::error::timeout;
          break;
        case IoStatus::kInterrupted:
          ec = net::error::operation_aborted;
          break;
        case IoStatus::kFailed:
          ec = boost::system::error_code(r.err, boost::system::system_category());
          break;
      }
      return r.n;
    }
    return 0;
  }

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers) {
    boost::system::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
};

using Parser = bhttp::request_parser<bhttp::buffer_body>;

std::string HttpDate() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

bool BodyAllowed(int status) { return !(status >= 100 && status < 200) && status != 204 && status != 304; }

bool HasToken(const std::vector<std::string>& values, std::string_view token) {
  for (const auto& v : values) {
    size_t i = 0;
    while (i <= v.size()) {
      size_t j = v.find(',', i);
      if (j == std::string::npos) j = v.size();
      std::string_view part(v.data() + i, j - i);
      while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
      while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
      if (part.size() == token.size() && strncasecmp(part.data(), token.data(), token.size()) == 0) return true;
      i = j + 1;
    }
  }
  return false;
}

}  // namespace

// ---------------------------------------------------------------------------

std::string_view StatusText(int code) {
  if (code < 100 || code > 999) return "";
  auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(code));
  if (reason == "<unknown-status>") return "";
  return std::string_view(reason.data(), reason.size());
}

core::Error ErrServerClosed() { return core::Error("http: Server closed"); }
bool IsServerClosed(const core::Error& e) { return e.Message() == "http: Server closed"; }

core::Result<size_t> StringBody::Read(std::span<char> buf) {
  size_t n = std::min(buf.size(), data_.size() - pos_);
  std::memcpy(buf.data(), data_.data() + pos_, n);
  pos_ += n;
  return n;
}

core::Result<std::string> ReadAll(Body& body, size_t limit) {
  std::string out;
  char buf[8192];
  for (;;) {
    auto n = body.Read(buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return out;
    if (out.size() + *n > limit) return core::Err("http: request body too large");
    out.append(buf, *n);
  }
}

std::shared_ptr<Handler> MakeHandler(HandlerFunc::Fn fn) { return std::make_shared<HandlerFunc>(std::move(fn)); }

void Error(ResponseWriter& w, std::string_view text, int status) {
  w.Headers().Set("Content-Type", "text/plain; charset=utf-8");
  w.Headers().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(text);
  body += '\n';
  (void)w.Write(body);
}

// ---------------------------------------------------------------------------
// Listener.

Listener::~Listener() { Close(); }

Listener::Listener(Listener&& other) noexcept : fd_(other.fd_), addr_(std::move(other.addr_)) { other.fd_ = -1; }

Listener& Listener::operator=(Listener&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = other.fd_;
    addr_ = std::move(other.addr_);
    other.fd_ = -1;
  }
  return *this;
}

void Listener::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

core::Result<Listener> Listen(std::string_view address, bool reuseAddr, int* errnum) {
  if (errnum != nullptr) *errnum = 0;
  std::string addr(address);
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos)
    return core::Err("listen tcp " + addr + ": address " + addr + ": missing port in address");
  std::string host = addr.substr(0, colon);
  std::string port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return core::Err("listen tcp " + addr + ": address " + addr + ": too many colons in address");
  }
  if (port.empty()) port = "0";

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  int gai = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (gai != 0) {
    return core::Err("listen tcp " + addr + ": lookup " + (host.empty() ? port : host) + ": " + gai_strerror(gai));
  }
  // An empty host listens on every interface: prefer the IPv4 wildcard, which
  // every machine has.
  addrinfo* pick = res;
  if (host.empty()) {
    for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
      if (a->ai_family == AF_INET) {
        pick = a;
        break;
      }
    }
  }
  int fd = ::socket(pick->ai_family, pick->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, pick->ai_protocol);
  if (fd < 0) {
    int e = errno;
    freeaddrinfo(res);
    if (errnum != nullptr) *errnum = e;
    return core::Err("listen tcp " + addr + ": socket: " + ErrnoText(e));
  }
  if (reuseAddr) {
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  }
  if (::bind(fd, pick->ai_addr, pick->ai_addrlen) != 0) {
    int e = errno;
    freeaddrinfo(res);
    ::close(fd);
    if (errnum != nullptr) *errnum = e;
    return core::Err("listen tcp " + addr + ": bind: " + ErrnoText(e));
  }
  freeaddrinfo(res);
  if (::listen(fd, SOMAXCONN) != 0) {
    int e = errno;
    ::close(fd);
    if (errnum != nullptr) *errnum = e;
    return core::Err("listen tcp " + addr + ": listen: " + ErrnoText(e));
  }
  Listener l;
  l.fd_ = fd;
  l.addr_ = LocalAddr(fd);
  return l;
}

core::Result<Listener> ListenReuseThenPlain(std::string_view address, int* errnum) {
  auto l = Listen(address, true, errnum);
  if (l) return l;
  return Listen(address, false, errnum);
}

// ---------------------------------------------------------------------------
// One connection.

struct Server::Conn {
  enum State { kIdle, kActive, kClosing };
  std::unique_ptr<detail::Socket> sock;
  std::atomic<int> state{kIdle};
  bool done = false;  // guarded by the server's mutex
  std::jthread thread;
};

namespace {

// The body of a request, read from the connection as the handler asks.
class ParserBody : public Body {
 public:
  ParserBody(Parser& p, beast::flat_buffer& buf, detail::Stream& s, bool expectContinue)
      : p_(p), buf_(buf), s_(s), expectContinue_(expectContinue) {}

  core::Result<size_t> Read(std::span<char> out) override {
    if (failed_) return core::Err(failure_);
    if (p_.is_done() || out.empty()) return size_t{0};
    if (expectContinue_ && !sentContinue_) {
      sentContinue_ = true;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      IoResult w = s_.WriteAll(kContinue.data(), kContinue.size());
      if (w.status != IoStatus::kOk) return Fail(IoText(w));
    }
    SyncReader reader{&s_};
    while (!p_.is_done()) {
      p_.get().body().data = out.data();
      p_.get().body().size = out.size();
      boost::system::error_code ec;
      bhttp::read_some(reader, buf_, p_, ec);
      size_t n = out.size() - p_.get().body().size;
      p_.get().body().data = nullptr;
      p_.get().body().size = 0;
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) {
        if (ec == bhttp::error::body_limit) return Fail("http: request body too large");
        if (ec == net::error::eof || ec == bhttp::error::partial_message) return Fail("unexpected EOF");
        if (ec == beast::error::timeout) return Fail("i/o timeout");
        if (ec == net::error::operation_aborted) return Fail("use of closed network connection");
        return Fail("http: invalid request body: " + ec.message());
      }
      if (n > 0) return n;
    }
    return size_t{0};
  }

  bool Done() const { return p_.is_done(); }
  bool Failed() const { return failed_; }
  // Whether the client waits for a "100 Continue" that was never sent.
  bool ContinuePending() const { return expectContinue_ && !sentContinue_; }

 private:
  std::unexpected<core::Error> Fail(std::string text) {
    failed_ = true;
    failure_ = std::move(text);
    return core::Err(failure_);
  }

  Parser& p_;
  beast::flat_buffer& buf_;
  detail::Stream& s_;
  bool expectContinue_;
  bool sentContinue_ = false;
  bool failed_ = false;
  std::string failure_;
};

// What a handler holds: a view of the connection's body reader.
class BodyRef : public Body {
 public:
  explicit BodyRef(Body& b) : b_(b) {}
  core::Result<size_t> Read(std::span<char> buf) override { return b_.Read(buf); }

 private:
  Body& b_;
};

class ConnResponseWriter : public ResponseWriter {
 public:
  // keepAlive is asked when the headers go out: a shutdown that began while
  // the handler ran makes the response ask the client to close.
  ConnResponseWriter(detail::Stream& s, const Request& r, std::function<bool()> keepAlive)
      : s_(s),
        head_(r.method == "HEAD"),
        http11_(r.protoMajor == 1 && r.protoMinor >= 1),
        keepAlive_(std::move(keepAlive)) {}

  Header& Headers() override { return header_; }

  void WriteHeader(int status) override {
    if (wroteHeader_) return;
    if (status < 100 || status > 999) status = 500;
    if (status < 200) return;  // informational answers are not sent
    wroteHeader_ = true;
    status_ = status;
  }

  core::Result<size_t> Write(std::string_view data) override {
    if (!wroteHeader_) WriteHeader(200);
    if (failed_) return core::Err(failure_);
    if (head_ || !BodyAllowed(status_)) {
      if (data.empty()) return size_t{0};
      return core::Err("http: request method or response status code does not allow body");
    }
    if (declared_ >= 0 && written_ + static_cast<int64_t>(data.size()) > declared_) {
      return core::Err("http: wrote more than the declared Content-Length");
    }
    buf_.append(data);
    written_ += static_cast<int64_t>(data.size());
    if (buf_.size() >= kResponseBuffer) {
      auto st = Send(false);
      if (!st) return std::unexpected(st.error());
    }
    return data.size();
  }

  core::Status Flush() override {
    if (!wroteHeader_) WriteHeader(200);
    if (failed_) return core::Err(failure_);
    return Send(false);
  }

  // Completes the response after the handler returned.
  core::Status Finish() {
    if (!wroteHeader_) WriteHeader(200);
    if (failed_) return core::Err(failure_);
    auto st = Send(true);
    if (!st) return st;
    if (chunked_) {
      static constexpr std::string_view kLast = "0\r\n\r\n";
      IoResult r = s_.WriteAll(kLast.data(), kLast.size());
      if (r.status != IoStatus::kOk) return Fail(IoText(r));
    }
    if (declared_ >= 0 && written_ < declared_) closeAfter_ = true;
    return core::Ok();
  }

  bool Committed() const { return committed_; }
  // Whether the connection must close after this response.
  bool CloseAfter() const { return closeAfter_ || failed_; }

 private:
  std::unexpected<core::Error> Fail(std::string text) {
    failed_ = true;
    failure_ = std::move(text);
    return core::Err(failure_);
  }

  void Commit(bool final) {
    committed_ = true;
    std::string cl = header_.Get("Content-Length");
    declared_ = -1;
    if (!cl.empty()) {
      char* end = nullptr;
      errno = 0;
      long long v = std::strtoll(cl.c_str(), &end, 10);
      if (errno == 0 && end != nullptr && *end == '\0' && v >= 0 && cl[0] != '+' && cl[0] != '-') {
        declared_ = v;
      } else {
        header_.Del("Content-Length");
      }
    }
    bool bodyAllowed = BodyAllowed(status_);
    if (!bodyAllowed) header_.Del("Content-Length");
    header_.Del("Transfer-Encoding");
    if (HasToken(header_.Values("Connection"), "close")) closeAfter_ = true;
    if (!keepAlive_()) closeAfter_ = true;

    if (bodyAllowed && declared_ < 0) {
      if (final && !head_) {
        declared_ = static_cast<int64_t>(buf_.size());
        header_.Set("Content-Length", std::to_string(declared_));
      } else if (!final && http11_ && !head_) {
        chunked_ = true;
      } else if (!head_) {
        closeAfter_ = true;  // the body ends with the connection
      }
    }
    if (declared_ >= 0 && written_ > declared_) closeAfter_ = true;

    std::string out;
    out.reserve(256 + buf_.size());
    out += "HTTP/1.1 ";
    out += std::to_string(status_);
    out += ' ';
    std::string_view reason = StatusText(status_);
    if (reason.empty()) {
      out += "status code " + std::to_string(status_);
    } else {
      out += reason;
    }
    out += "\r\n";
    bool hasDate = false;
    for (const auto& [name, values] : header_.All()) {
      if (name == "Connection" && closeAfter_) continue;
      // Names or values that could split the response are never sent.
      if (!ValidHeaderName(name)) continue;
      if (name == "Date") hasDate = true;
      for (const auto& v : values) {
        if (!ValidHeaderValue(v)) continue;
        out += name;
        out += ": ";
        out += v;
        out += "\r\n";
      }
    }
    if (!hasDate) out += "Date: " + HttpDate() + "\r\n";
    if (chunked_) out += "Transfer-Encoding: chunked\r\n";
    if (closeAfter_) out += "Connection: close\r\n";
    out += "\r\n";
    pending_ = std::move(out);
  }

  core::Status Send(bool final) {
    if (!committed_) Commit(final);
    std::string out = std::move(pending_);
    pending_.clear();
    if (!buf_.empty() && !head_) {
      if (chunked_) {
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", buf_.size());
        out += size;
        out += buf_;
        out += "\r\n";
      } else {
        out += buf_;
      }
    }
    buf_.clear();
    if (out.empty()) return core::Ok();
    IoResult r = s_.WriteAll(out.data(), out.size());
    if (r.status != IoStatus::kOk) return Fail(IoText(r));
    return core::Ok();
  }

  detail::Stream& s_;
  Header header_;
  const bool head_;
  const bool http11_;
  const std::function<bool()> keepAlive_;
  int status_ = 200;
  bool wroteHeader_ = false;
  bool committed_ = false;
  bool chunked_ = false;
  bool closeAfter_ = false;
  bool failed_ = false;
  std::string failure_;
  int64_t declared_ = -1;
  int64_t written_ = 0;
  std::string buf_;
  std::string pending_;
};

// Writes a complete error answer of the server's own and asks to close.
void WriteSimple(detail::Stream& s, int status, std::string_view text) {
  std::string body(text);
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(StatusText(status)) +
                    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body;
  (void)s.WriteAll(out.data(), out.size());
}

std::string HostOfTarget(std::string_view target) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.size() > scheme.size() && strncasecmp(target.data(), scheme.data(), scheme.size()) == 0) {
      std::string_view rest = target.substr(scheme.size());
      size_t end = rest.find_first_of("/?#");
      return std::string(rest.substr(0, end));
    }
  }
  return "";
}

}  // namespace

// ---------------------------------------------------------------------------
// Server.

namespace {
ServerOptions WithHandler(ServerOptions o) {
  // A server made without a handler answers every request with 500.
  if (!o.handler) o.handler = MakeHandler([](ResponseWriter& w, Request&) { Error(w, StatusText(500), 500); });
  return o;
}
}  // namespace

Server::Server(ServerOptions options) : options_(WithHandler(std::move(options))), address_(options_.address) {
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

Server::~Server() {
  Close();
  Reap(true);
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

std::string Server::Address() const {
  std::lock_guard lock(mu_);
  return address_;
}

void Server::SetAddress(std::string address) {
  std::lock_guard lock(mu_);
  address_ = std::move(address);
}

size_t Server::OpenConnections() const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& c : conns_) n += c->done ? 0 : 1;
  return n;
}

void Server::Wake() {
  uint64_t one = 1;
  if (wakeFd_ >= 0) (void)!::write(wakeFd_, &one, sizeof one);
}

void Server::Reap(bool all) {
  std::list<std::shared_ptr<Conn>> finished;
  {
    std::unique_lock lock(mu_);
    for (auto it = conns_.begin(); it != conns_.end();) {
      if (all || (*it)->done) {
        finished.push_back(*it);
        it = conns_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& c : finished) {
    if (c->thread.joinable()) c->thread.join();
  }
}

void Server::CloseIdle() {
  std::lock_guard lock(mu_);
  for (auto& c : conns_) {
    int idle = Conn::kIdle;
    if (!c->done && c->state.compare_exchange_strong(idle, Conn::kClosing)) c->sock->Interrupt();
  }
}

void Server::Close() {
  closed_.store(true);
  shuttingDown_.store(true);
  Wake();
  std::lock_guard lock(mu_);
  for (auto& c : conns_) {
    if (!c->done) c->sock->Interrupt();
  }
  cv_.notify_all();
}

core::Status Server::Shutdown(std::chrono::nanoseconds timeout) {
  shuttingDown_.store(true);
  Wake();
  CloseIdle();
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(mu_);
  for (;;) {
    bool active = serving_ > 0;
    for (auto& c : conns_) {
      if (c->done) continue;
      active = true;
      int idle = Conn::kIdle;
      if (c->state.compare_exchange_strong(idle, Conn::kClosing)) c->sock->Interrupt();
    }
    if (!active) return core::Ok();
    if (std::chrono::steady_clock::now() >= deadline) break;
    cv_.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(50)));
  }
  lock.unlock();
  Close();
  return core::Err("http: graceful shutdown timed out");
}

core::Status Server::Serve(Listener listener) {
  {
    std::lock_guard lock(mu_);
    if (shuttingDown_.load()) return core::Err(ErrServerClosed());
    serving_++;
  }
  // A shutdown waits until every accept loop has ended, so no connection is
  // accepted after it counted the open ones.
  struct Leave {
    Server* s;
    ~Leave() {
      std::lock_guard lock(s->mu_);
      s->serving_--;
      s->cv_.notify_all();
    }
  } leave{this};
  const std::string laddr = listener.Addr();
  auto backoff = std::chrono::milliseconds(0);
  for (;;) {
    if (shuttingDown_.load()) return core::Err(ErrServerClosed());
    pollfd fds[2] = {{listener.Fd(), POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    int rc = ::poll(fds, 2, backoff.count() > 0 ? static_cast<int>(backoff.count()) : -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return core::Err("accept tcp " + laddr + ": poll: " + ErrnoText(errno));
    }
    if (shuttingDown_.load() || (fds[1].revents & POLLIN) != 0) return core::Err(ErrServerClosed());
    if (rc == 0) {
      backoff = std::chrono::milliseconds(0);
      continue;
    }
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int fd = ::accept4(listener.Fd(), reinterpret_cast<sockaddr*>(&ss), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      int e = errno;
      if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR || e == ECONNABORTED || e == EPROTO) continue;
      if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
        // Out of resources for now: try again a little later.
        backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                       : std::min(backoff * 2, std::chrono::milliseconds(1000));
        if (options_.errorLog) options_.errorLog("http: Accept error: " + ErrnoText(e) + "; retrying");
        continue;
      }
      return core::Err("accept tcp " + laddr + ": " + ErrnoText(e));
    }
    backoff = std::chrono::milliseconds(0);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (options_.tcpKeepAlive.count() > 0) {
      int secs = static_cast<int>(
          std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(options_.tcpKeepAlive).count()));
      setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
      setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
      setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
    }
    Reap(false);
    auto c = std::make_shared<Conn>();
    c->sock = std::make_unique<detail::Socket>(fd, options_.onConnection ? options_.onConnection() : nullptr);
    {
      std::lock_guard lock(mu_);
      if (shuttingDown_.load()) c->sock->Interrupt();
      conns_.push_back(c);
      try {
        c->thread = std::jthread([this, c] {
          try {
            ServeConn(c);
          } catch (...) {
            // A fault in the connection's own code ends that connection only.
          }
          std::lock_guard lock(mu_);
          c->sock->CloseFd();
          c->done = true;
          cv_.notify_all();
        });
      } catch (const std::system_error&) {
        // No thread to be had: drop this connection and go on accepting.
        c->sock->CloseFd();
        c->done = true;
        if (options_.errorLog) options_.errorLog("http: cannot serve connection: out of threads");
      }
    }
  }
}

void Server::ServeConn(std::shared_ptr<Conn> c) {
  detail::Socket& sock = *c->sock;
  const auto now = [] { return std::chrono::steady_clock::now(); };
  auto after = [&](std::chrono::nanoseconds d) -> std::optional<SteadyTime> {
    if (d.count() <= 0) return std::nullopt;
    return now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
  };

  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  std::string remote;
  if (getpeername(sock.Fd(), reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
    remote = FormatAddr(reinterpret_cast<sockaddr*>(&ss));
  }
  std::string local = LocalAddr(sock.Fd());

  std::unique_ptr<detail::TLSStream> tls;
  detail::Stream* stream = &sock;
  std::optional<TLSState> tlsState;
  if (options_.tls) {
    tls = std::make_unique<detail::TLSStream>(sock, options_.tls.get());
    sock.SetReadDeadline(after(options_.readTimeout));
    sock.SetWriteDeadline(after(options_.writeTimeout));
    auto hs = tls->Handshake();
    if (!hs) {
      if (options_.errorLog && !sock.Interrupted()) {
        options_.errorLog("http: TLS handshake error from " + remote + ": " + hs.error().Message());
      }
      return;
    }
    tlsState = tls->State();
    stream = tls.get();
  }
  // Every way out of a TLS connection sends the closing alert, best effort.
  struct TLSCloser {
    detail::TLSStream* t;
    ~TLSCloser() {
      if (t != nullptr) t->Shutdown();
    }
  } closer{tls.get()};

  beast::flat_buffer buffer;
  bool first = true;
  for (;;) {
    // Wait for the next request as an idle connection: a shutdown closes it.
    c->state.store(Conn::kIdle);
    if (shuttingDown_.load()) return;
    if (buffer.size() == 0 && !stream->Buffered()) {
      auto wait = first ? options_.readTimeout
                        : (options_.idleTimeout.count() > 0 ? options_.idleTimeout : options_.readTimeout);
      if (!sock.WaitReadable(after(wait))) return;
    }
    int idle = Conn::kIdle;
    if (!c->state.compare_exchange_strong(idle, Conn::kActive)) return;
    first = false;

    sock.SetReadDeadline(after(options_.readTimeout));
    sock.SetWriteDeadline(std::nullopt);
    Parser parser;
    parser.header_limit(static_cast<uint32_t>(std::min<size_t>(options_.maxHeaderBytes, UINT32_MAX)));
    if (options_.maxBodyBytes) {
      parser.body_limit(*options_.maxBodyBytes);
    } else {
      parser.body_limit(boost::none);
    }
    SyncReader reader{stream};
    boost::system::error_code ec;
    bhttp::read_header(reader, buffer, parser, ec);
    if (ec) {
      if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
        WriteSimple(*stream, 431, "431 Request Header Fields Too Large");
      } else if (ec.category() == bhttp::make_error_code(bhttp::error::header_limit).category()) {
        if (ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
          WriteSimple(*stream, 400, "400 Bad Request");
        }
      }
      return;
    }
    sock.SetWriteDeadline(after(options_.writeTimeout));

    auto& msg = parser.get();
    Request req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    req.protoMajor = static_cast<int>(msg.version() / 10);
    req.protoMinor = static_cast<int>(msg.version() % 10);
    req.protocol = "HTTP/" + std::to_string(req.protoMajor) + "." + std::to_string(req.protoMinor);
    for (const auto& f : msg)
      req.header.Add(std::string_view(f.name_string().data(), f.name_string().size()),
                     std::string_view(f.value().data(), f.value().size()));
    const auto& hosts = req.header.Values("Host");
    if (hosts.size() > 1 || (hosts.empty() && req.protoMajor == 1 && req.protoMinor >= 1)) {
      WriteSimple(
          *stream, 400,
          hosts.empty() ? "400 Bad Request: missing required Host header" : "400 Bad Request: too many Host headers");
      return;
    }
    // A transfer coding other than a final "chunked" leaves the body's end
    // unknown: refuse it rather than read the body as the next request.
    if (req.header.Has("Transfer-Encoding") && !parser.chunked()) {
      WriteSimple(*stream, 501, "Unsupported transfer encoding");
      return;
    }
    req.host = HostOfTarget(req.target);
    if (req.host.empty() && !hosts.empty()) req.host = hosts.front();
    req.header.Del("Host");
    if (auto cl = parser.content_length()) {
      req.contentLength = static_cast<int64_t>(*cl);
    } else {
      req.contentLength = parser.chunked() ? -1 : 0;
    }
    req.remoteAddr = remote;
    req.localAddr = local;
    req.tls = tlsState;
    req.close = !parser.keep_alive();
    bool expectContinue = req.protoMajor == 1 && req.protoMinor >= 1 && !parser.is_done() &&
                          HasToken(req.header.Values("Expect"), "100-continue");
    // The connection keeps its body reader: a handler may replace the body it
    // sees, and the rest of the request must still be read off the wire.
    ParserBody connBody(parser, buffer, *stream, expectContinue);
    ParserBody* bodyPtr = &connBody;
    req.body = std::make_unique<BodyRef>(connBody);

    const bool reqClose = req.close;
    ConnResponseWriter w(*stream, req,
                         [this, reqClose] { return !reqClose && keepAlives_.load() && !shuttingDown_.load(); });
    bool faulted = false;
    try {
      options_.handler->ServeHTTP(w, req);
    } catch (const std::exception& e) {
      faulted = true;
      if (options_.errorLog) options_.errorLog("http: panic serving " + remote + ": " + e.what());
    } catch (...) {
      faulted = true;
      if (options_.errorLog) options_.errorLog("http: panic serving " + remote + ": unknown fault");
    }
    if (faulted) return;
    req.body.reset();
    if (!w.Finish()) return;
    if (w.CloseAfter()) return;
    if (!bodyPtr->Done()) {
      if (bodyPtr->ContinuePending() || bodyPtr->Failed()) return;
      // Discard what the handler left unread, up to a limit.
      size_t drained = 0;
      char scratch[8192];
      while (!bodyPtr->Done()) {
        auto n = bodyPtr->Read(scratch);
        if (!n || *n == 0) break;
        drained += *n;
        if (drained > kMaxDrain) return;
      }
      if (!bodyPtr->Done()) return;
    }
  }
}

}  // namespace vorsel::http
