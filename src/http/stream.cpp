/*
 * Moves a connection's bytes in two layers: Socket makes the system calls on a descriptor, and
 * TLSStream encrypts above it through two OpenSSL memory buffers, so OpenSSL never touches the
 * descriptor itself. Calls that may wait try the system call first and turn to WaitFd only when it
 * would block. Received records go from the transport into in_ and leave SSL_read_ex as plain
 * text; sent data goes from SSL_write_ex into out_, then unsent_, then the transport. An interrupt
 * sets a flag that every wait checks and shuts the socket down, so a blocked call returns soon.
 */
#include "http/stream.h"

#include <errno.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "http/fiber.h"

namespace vorsel::http::detail {

namespace {

// The largest plain text one TLS record holds, so each full chunk fills one record.
constexpr size_t kTLSChunk = 16 * 1024;

// Takes the oldest error of this thread's OpenSSL queue and drops the rest, so that a later call
// is not blamed for them. An empty queue gives the general text.
std::string OpenSSLErrorText() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "tls: handshake failed";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return std::string("tls: ") + buf;
}

}  // namespace

VORSEL_FIBER_TLS int Errno() { return errno; }

Socket::Socket(int fd, std::unique_ptr<ConnObserver> observer) : fd_(fd), observer_(std::move(observer)) {}

Socket::~Socket() { CloseFd(); }

// May be called again, as the destructor does: fd_ is -1 after the first time, so the descriptor
// is closed once and OnClose is reported once.
void Socket::CloseFd() {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
  // Later reads and writes then stop at the flag instead of using descriptor -1.
  interrupted_.store(true);
  if (observer_) observer_->OnClose();
}

// Must not run at the same time as CloseFd: the descriptor's number could already belong to
// another file when shutdown is called.
void Socket::Interrupt() {
  // Set before the shutdown, so a call that the shutdown wakes finds the flag and reports
  // kInterrupted, not the peer's end.
  interrupted_.store(true);
  // Wakes every poll on the socket; the descriptor stays open until CloseFd.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

// Waits through the event loop where that is possible and with poll when the loop answers
// kBlocking. The deadline is a point in time, so going round the loop never lengthens the wait.
IoStatus WaitFd(int fd, short events, const std::optional<SteadyTime>& deadline, const std::atomic<bool>* interrupted,
                Pollable* owner) {
  const uint32_t loopEvents =
      ((events & POLLIN) != 0 ? uint32_t{EPOLLIN} : 0u) | ((events & POLLOUT) != 0 ? uint32_t{EPOLLOUT} : 0u);
  for (;;) {
    if (interrupted != nullptr && interrupted->load()) return IoStatus::kInterrupted;
    int timeoutMs = -1;
    if (deadline) {
      auto left = *deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) return IoStatus::kTimeout;
      // Rounded up, since 0.3 ms left would otherwise become 0 and poll would spin until the
      // deadline; here it waits 1 ms.
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      // The cap keeps the value within int. A deadline five minutes away is waited for in slices
      // of 60,000 ms, with the flag checked between them.
      timeoutMs = static_cast<int>(std::min<int64_t>(ms, 60'000));
    }
    switch (EventLoop::WaitFd(fd, loopEvents, deadline, owner)) {
      case FdWait::kReady:
        // A shutdown makes the descriptor ready too, so readiness alone does not mean there is
        // work to do.
        if (interrupted != nullptr && interrupted->load()) return IoStatus::kInterrupted;
        return IoStatus::kOk;
      case FdWait::kTimedOut:
        continue;  // the loop head checks the deadline
      case FdWait::kBlocking:
        break;
    }
    pollfd p{fd, events, 0};
    int rc = ::poll(&p, 1, timeoutMs);
    if (rc < 0) {
      if (Errno() == EINTR) continue;
      return IoStatus::kFailed;
    }
    if (rc == 0) continue;  // the loop head checks the deadline
    if (interrupted != nullptr && interrupted->load()) return IoStatus::kInterrupted;
    // An error or hang-up also counts as ready; the caller's next recv or send then reports it.
    return IoStatus::kOk;
  }
}

IoStatus Socket::Wait(short events, const std::optional<SteadyTime>& deadline) {
  return WaitFd(fd_, events, deadline, &interrupted_, owner_);
}

bool Socket::WaitReadable(const std::optional<SteadyTime>& deadline) { return Wait(POLLIN, deadline) == IoStatus::kOk; }

// Returns as soon as some bytes are there, which may be fewer than len. len must not be 0, because
// recv would return 0 and that is taken for the end.
IoResult Socket::ReadSome(char* buf, size_t len) {
  for (;;) {
    if (interrupted_.load()) {
      if (observer_) observer_->OnRead(0, true);
      return {0, IoStatus::kInterrupted, 0};
    }
    ssize_t n = ::recv(fd_, buf, len, 0);
    if (n > 0) {
      if (observer_) observer_->OnRead(static_cast<size_t>(n), false);
      return {static_cast<size_t>(n), IoStatus::kOk, 0};
    }
    if (n == 0) {
      if (observer_) observer_->OnRead(0, true);
      // After an interrupt recv returns 0 as it does when the peer ends, and only the flag tells
      // the two apart.
      return {0, interrupted_.load() ? IoStatus::kInterrupted : IoStatus::kEof, 0};
    }
    int e = Errno();
    if (e == EINTR) continue;
    if (e == EAGAIN || e == EWOULDBLOCK) {
      IoStatus st = Wait(POLLIN, readDeadline_);
      if (st == IoStatus::kOk) continue;
      if (observer_) observer_->OnRead(0, true);
      return {0, st, 0};
    }
    if (observer_) observer_->OnRead(0, true);
    return {0, interrupted_.load() ? IoStatus::kInterrupted : IoStatus::kFailed, e};
  }
}

IoResult Socket::TryRead(char* buf, size_t len) {
  for (;;) {
    if (interrupted_.load()) {
      if (observer_) observer_->OnRead(0, true);
      return {0, IoStatus::kInterrupted, 0};
    }
    ssize_t n = ::recv(fd_, buf, len, 0);
    if (n > 0) {
      if (observer_) observer_->OnRead(static_cast<size_t>(n), false);
      return {static_cast<size_t>(n), IoStatus::kOk, 0};
    }
    if (n == 0) {
      if (observer_) observer_->OnRead(0, true);
      return {0, IoStatus::kEof, 0};
    }
    int e = Errno();
    if (e == EINTR) continue;
    // Nothing failed, so the observer hears nothing.
    if (e == EAGAIN || e == EWOULDBLOCK) return {0, IoStatus::kWouldBlock, 0};
    if (observer_) observer_->OnRead(0, true);
    return {0, interrupted_.load() ? IoStatus::kInterrupted : IoStatus::kFailed, e};
  }
}

// Sends what the socket takes now. The count is valid with every status, so after kWouldBlock the
// caller goes on from buf + n.
IoResult Socket::TrySend(const char* buf, size_t len) {
  size_t done = 0;
  while (done < len) {
    if (interrupted_.load()) {
      if (observer_) observer_->OnWrite(0, true);
      return {done, IoStatus::kInterrupted, 0};
    }
    // MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE; otherwise SIGPIPE would end the
    // process by default.
    ssize_t n = ::send(fd_, buf + done, len - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      if (observer_) observer_->OnWrite(static_cast<size_t>(n), false);
      done += static_cast<size_t>(n);
      continue;
    }
    int e = n < 0 ? Errno() : EPIPE;
    if (e == EINTR) continue;
    if (e == EAGAIN || e == EWOULDBLOCK) return {done, IoStatus::kWouldBlock, 0};
    if (observer_) observer_->OnWrite(0, true);
    return {done, interrupted_.load() ? IoStatus::kInterrupted : IoStatus::kFailed, e};
  }
  return {done, IoStatus::kOk, 0};
}

IoResult Socket::WriteAll(const char* buf, size_t len) {
  const std::string_view whole(buf, len);
  return Socket::WriteAllV(std::span(&whole, 1));
}

// Joins the pieces so that a small header and body go out in one write: through TLSStream, 200 and
// 1,000 bytes make one record, not two.
IoResult Stream::WriteAllV(std::span<const std::string_view> parts) {
  std::string joined;
  for (std::string_view p : parts) joined += p;
  return WriteAll(joined.data(), joined.size());
}

IoResult Socket::WriteAllV(std::span<const std::string_view> parts) {
  constexpr size_t kMaxParts = 8;
  // This cannot recurse without end: the joined text comes back through WriteAll as a single
  // piece.
  if (parts.size() > kMaxParts) return Stream::WriteAllV(parts);
  iovec iov[kMaxParts];
  size_t count = 0;
  for (std::string_view p : parts) {
    if (!p.empty()) iov[count++] = {const_cast<char*>(p.data()), p.size()};
  }
  size_t done = 0;
  size_t first = 0;  // the first piece not wholly sent
  while (first < count) {
    if (interrupted_.load()) {
      if (observer_) observer_->OnWrite(0, true);
      return {done, IoStatus::kInterrupted, 0};
    }
    msghdr m{};
    m.msg_iov = iov + first;
    m.msg_iovlen = count - first;
    ssize_t n = ::sendmsg(fd_, &m, MSG_NOSIGNAL);
    if (n > 0) {
      if (observer_) observer_->OnWrite(static_cast<size_t>(n), false);
      done += static_cast<size_t>(n);
      // Moves past what was sent. With pieces of 100 and 50 bytes and n = 120, the first is done,
      // and the second starts 20 bytes further on with 30 left.
      for (size_t left = static_cast<size_t>(n); left > 0;) {
        if (left >= iov[first].iov_len) {
          left -= iov[first].iov_len;
          first++;
        } else {
          iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
          iov[first].iov_len -= left;
          left = 0;
        }
      }
      continue;
    }
    int e = n < 0 ? Errno() : EPIPE;
    if (e == EINTR) continue;
    if (e == EAGAIN || e == EWOULDBLOCK) {
      IoStatus st = Wait(POLLOUT, writeDeadline_);
      if (st == IoStatus::kOk) continue;
      if (observer_) observer_->OnWrite(0, true);
      return {done, st, 0};
    }
    if (observer_) observer_->OnWrite(0, true);
    return {done, interrupted_.load() ? IoStatus::kInterrupted : IoStatus::kFailed, e};
  }
  return {done, IoStatus::kOk, 0};
}

// When OpenSSL cannot allocate, ssl_ stays null and both handshake calls report it; reads and
// writes need a session. The socket and the transport are only referred to and must outlive this
// object.
TLSStream::TLSStream(Socket& sock, SSL_CTX* ctx, bool client, Stream* transport)
    : sock_(sock), transport_(transport != nullptr ? *transport : sock) {
  ssl_ = SSL_new(ctx);
  if (ssl_ == nullptr) return;
  in_ = BIO_new(BIO_s_mem());
  out_ = BIO_new(BIO_s_mem());
  if (in_ == nullptr || out_ == nullptr) {
    BIO_free(in_);
    BIO_free(out_);
    in_ = out_ = nullptr;
    SSL_free(ssl_);
    ssl_ = nullptr;
    return;
  }
  // The session owns both buffers from here on, so the destructor frees only ssl_.
  SSL_set_bio(ssl_, in_, out_);
  if (client) {
    SSL_set_connect_state(ssl_);
  } else {
    SSL_set_accept_state(ssl_);
  }
}

TLSStream::~TLSStream() {
  if (ssl_ != nullptr) SSL_free(ssl_);
}

// Makes sure unsent_ holds bytes to send, and returns false when there are none. It refills only
// once the earlier bytes are all gone; doing so sooner would lose part of a record and break the
// stream.
bool TLSStream::TakeOut() {
  if (unsentPos_ < unsent_.size()) return true;
  unsent_.clear();
  unsentPos_ = 0;
  size_t pending = BIO_ctrl_pending(out_);
  if (pending == 0) return false;
  unsent_.resize(pending);
  int n = BIO_read(out_, unsent_.data(), static_cast<int>(std::min<size_t>(pending, INT_MAX)));
  unsent_.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return n > 0;
}

IoResult TLSStream::FlushOut() {
  // What a write left unsent goes first, so records never leave out of order.
  while (TakeOut()) {
    IoResult r = transport_.WriteAll(unsent_.data() + unsentPos_, unsent_.size() - unsentPos_);
    // Counted even when the write failed, so the next flush resumes at the exact byte.
    unsentPos_ += r.n;
    if (r.status != IoStatus::kOk) return r;
  }
  return {};
}

// Encrypts without sending: the records gather in out_ until a flush. 40,000 bytes are sealed as
// 16,384, 16,384 and 7,232.
bool TLSStream::Seal(const char* buf, size_t len) {
  size_t done = 0;
  while (done < len) {
    size_t wrote = 0;
    ERR_clear_error();
    if (SSL_write_ex(ssl_, buf + done, std::min(len - done, kTLSChunk), &wrote) != 1) return false;
    done += wrote;
  }
  return true;
}

IoResult TLSStream::TryFlush() {
  while (TakeOut()) {
    IoResult r = sock_.TrySend(unsent_.data() + unsentPos_, unsent_.size() - unsentPos_);
    unsentPos_ += r.n;
    if (r.status != IoStatus::kOk) return r;
  }
  return {};
}

// Encrypted bytes in both places: with 1,000 taken, 400 of them sent and 300 more in out_, it is
// 900.
size_t TLSStream::Unsent() const { return unsent_.size() - unsentPos_ + BIO_ctrl_pending(out_); }

// Success means that encrypted bytes arrived, not that a whole record did, so callers ask OpenSSL
// again in a loop.
IoResult TLSStream::FillIn() {
  char buf[kTLSChunk];
  IoResult r = transport_.ReadSome(buf, sizeof buf);
  if (r.status != IoStatus::kOk) return r;
  BIO_write(in_, buf, static_cast<int>(r.n));
  return r;
}

IoResult TLSStream::TryFillIn() {
  char buf[kTLSChunk];
  IoResult r = transport_.TryRead(buf, sizeof buf);
  if (r.status != IoStatus::kOk) return r;
  BIO_write(in_, buf, static_cast<int>(r.n));
  return r;
}

// Returns true when the handshake is done and false when it needs more bytes from the peer; call
// it again once the socket is readable, as ssl_ keeps the progress. Only reading never waits: the
// flush may.
core::Result<bool> TLSStream::TryHandshake() {
  if (ssl_ == nullptr) return core::Err("tls: cannot make a session");
  ERR_clear_error();
  for (;;) {
    int rc = SSL_do_handshake(ssl_);
    // Sent before rc is looked at, since a failed handshake may have left an alert for the peer in
    // out_.
    IoResult f = FlushOut();
    if (f.status != IoStatus::kOk) return core::Err("tls: handshake write failed");
    if (rc == 1) return true;
    int e = SSL_get_error(ssl_, rc);
    if (e != SSL_ERROR_WANT_READ) return core::Err(OpenSSLErrorText());
    IoResult in = TryFillIn();
    switch (in.status) {
      case IoStatus::kOk:
        break;
      case IoStatus::kWouldBlock:
        return false;
      case IoStatus::kEof:
        return core::Err("EOF");
      case IoStatus::kTimeout:
        return core::Err("i/o timeout");
      case IoStatus::kInterrupted:
        return core::Err("use of closed network connection");
      case IoStatus::kFailed:
        return core::Err("read: " + core::ErrnoText(in.err));
    }
  }
}

IoResult TLSStream::TryRead(char* buf, size_t len) {
  for (;;) {
    size_t got = 0;
    ERR_clear_error();
    if (SSL_read_ex(ssl_, buf, len, &got) == 1) return {got, IoStatus::kOk, 0};
    int e = SSL_get_error(ssl_, 0);
    if (e == SSL_ERROR_ZERO_RETURN) return {0, IoStatus::kEof, 0};
    // OpenSSL's failures carry no errno, so EPROTO stands for them all.
    if (e != SSL_ERROR_WANT_READ) return {0, IoStatus::kFailed, EPROTO};
    IoResult f = TryFlush();  // what is left goes with the next write
    // A full socket does not stop the reading; the bytes stay queued.
    if (f.status != IoStatus::kOk && f.status != IoStatus::kWouldBlock) return {0, f.status, f.err};
    IoResult in = TryFillIn();
    if (in.status != IoStatus::kOk) return {0, in.status, in.err};
  }
}

core::Status TLSStream::Handshake() {
  if (ssl_ == nullptr) return core::Err("tls: cannot make a session");
  ERR_clear_error();
  for (;;) {
    int rc = SSL_do_handshake(ssl_);
    IoResult f = FlushOut();
    if (rc == 1) {
      if (f.status != IoStatus::kOk) return core::Err("tls: handshake write failed");
      return core::Ok();
    }
    int e = SSL_get_error(ssl_, rc);
    // OpenSSL's own error is reported ahead of a failed flush, as it says more about the cause.
    if (e != SSL_ERROR_WANT_READ) return core::Err(OpenSSLErrorText());
    if (f.status != IoStatus::kOk) return core::Err("tls: handshake write failed");
    IoResult in = FillIn();
    switch (in.status) {
      case IoStatus::kOk:
        break;
      case IoStatus::kEof:
        return core::Err("EOF");
      case IoStatus::kTimeout:
        return core::Err("i/o timeout");
      case IoStatus::kInterrupted:
        return core::Err("use of closed network connection");
      case IoStatus::kFailed:
      case IoStatus::kWouldBlock:
        return core::Err("read: " + core::ErrnoText(in.err));
    }
  }
}

IoResult TLSStream::ReadSome(char* buf, size_t len) {
  for (;;) {
    size_t got = 0;
    ERR_clear_error();
    if (SSL_read_ex(ssl_, buf, len, &got) == 1) return {got, IoStatus::kOk, 0};
    int e = SSL_get_error(ssl_, 0);
    if (e == SSL_ERROR_ZERO_RETURN) return {0, IoStatus::kEof, 0};
    if (e != SSL_ERROR_WANT_READ) return {0, IoStatus::kFailed, EPROTO};
    // Flushed before waiting, because the peer may itself be waiting for these bytes before it
    // sends anything.
    IoResult f = FlushOut();
    if (f.status != IoStatus::kOk) return {0, f.status, f.err};
    IoResult in = FillIn();
    if (in.status != IoStatus::kOk) return {0, in.status, in.err};
  }
}

IoResult TLSStream::WriteAll(const char* buf, size_t len) {
  size_t done = 0;
  while (done < len) {
    size_t n = std::min(len - done, kTLSChunk);
    size_t wrote = 0;
    ERR_clear_error();
    if (SSL_write_ex(ssl_, buf + done, n, &wrote) != 1) return {done, IoStatus::kFailed, EPROTO};
    // Counts plain text already sealed, even if its flush then fails: with 40,000 bytes and a
    // failure in the second flush, n is 32,768. Those bytes must not be written again, as their
    // records are still queued.
    done += wrote;
    IoResult f = FlushOut();
    if (f.status != IoStatus::kOk) return {done, f.status, f.err};
  }
  return {done, IoStatus::kOk, 0};
}

// Ask this before waiting on the descriptor: bytes already read from it no longer make it
// readable. True may mean just part of a record, so a read can still have to wait.
bool TLSStream::Buffered() const {
  return SSL_pending(ssl_) > 0 || BIO_ctrl_pending(in_) > 0 || (&transport_ != &sock_ && transport_.Buffered());
}

// Sends the closing alert without waiting for the peer's. The result is ignored, as the connection
// is ending anyway.
void TLSStream::Shutdown() {
  if (ssl_ == nullptr || sock_.Interrupted()) return;
  ERR_clear_error();
  SSL_shutdown(ssl_);
  FlushOut();
}

TLSState TLSStream::State() const {
  TLSState st;
  if (ssl_ == nullptr) return st;
  st.version = static_cast<uint16_t>(SSL_version(ssl_));
  if (const SSL_CIPHER* c = SSL_get_current_cipher(ssl_)) st.cipherSuite = SSL_CIPHER_get_protocol_id(c);
  if (const char* sni = SSL_get_servername(ssl_, TLSEXT_NAMETYPE_host_name)) st.serverName = sni;
  const unsigned char* alpn = nullptr;
  unsigned int alpnLen = 0;
  SSL_get0_alpn_selected(ssl_, &alpn, &alpnLen);
  // The name has no ending zero byte, so its length is needed; the copy outlives the session.
  if (alpn != nullptr) st.alpn.assign(reinterpret_cast<const char*>(alpn), alpnLen);
  return st;
}

}  // namespace vorsel::http::detail
