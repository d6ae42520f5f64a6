#include "http/stream_server.h"

#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <new>

#include "core/sync.h"
#include "http/sockaddr.h"

namespace vorsel::http {

namespace {

constexpr size_t kDefaultMaxConnections = 16384;
constexpr size_t kReadChunk = 16 * 1024;
constexpr auto kLingerTime = std::chrono::seconds(2);
// A connection's events: the socket's write space is asked for only while
// bytes wait for it. Otherwise every read of the peer that frees the space of
// a reply would wake the loop for nothing.
constexpr uint32_t kReadEvents = EPOLLIN | EPOLLRDHUP | EPOLLET;
constexpr uint32_t kReadWriteEvents = kReadEvents | EPOLLOUT;

core::Error ErrClosedConn() { return core::Error("use of closed network connection"); }

}  // namespace

// The loop's side of a connection: its registration, input buffer and
// deadline.
struct StreamConn::Entry final : Pollable {
  StreamServer* srv = nullptr;
  EventLoop* loop = nullptr;
  std::shared_ptr<StreamConn> conn;
  std::list<Entry*>::iterator pos;
  std::string in;
  bool dropped = false;
  bool lingering = false;
  bool peerEnded = false;  // the peer shut its side (or the socket failed)
  bool opened = false;     // the handler was told (OnOpen), so it is told of the close
  bool wantOut = false;    // registered for EPOLLOUT (bytes are queued)
  bool reading = false;    // in Read (the handler's OnData or OnEnd may run)
  SteadyTime lastActivity{};
  std::optional<SteadyTime> writeSince;  // the queue is not empty since

  const StreamServerOptions& Opt() const { return srv->options_; }

  bool OnEvents(uint32_t events) override {
    if (dropped) return true;
    if (conn->Closed()) {
      Drop(core::Error("closed"));  // Close shut it down; its posted drop finds it gone
      return true;
    }
    if ((events & EPOLLOUT) != 0 && !lingering) Drained(conn->Flush());
    if ((events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) peerEnded = true;
    if (!dropped && (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) Read();
    return true;
  }

  bool OnDeadline() override {
    if (dropped) return true;
    auto now = std::chrono::steady_clock::now();
    if (lingering) {
      Drop(core::Error("closed"));
      return true;
    }
    std::optional<SteadyTime> due = Due();
    if (due && *due <= now) {
      Drop(core::Error("i/o timeout"));
      return true;
    }
    loop->SetDeadline(this, due);
    return true;
  }

  // The earliest time the connection runs out of time, if any.
  std::optional<SteadyTime> Due() const {
    std::optional<SteadyTime> due;
    if (Opt().idleTimeout.count() > 0) {
      due = lastActivity + std::chrono::duration_cast<SteadyTime::duration>(Opt().idleTimeout);
    }
    if (writeSince && Opt().writeTimeout.count() > 0) {
      auto w = *writeSince + std::chrono::duration_cast<SteadyTime::duration>(Opt().writeTimeout);
      if (!due || w < *due) due = w;
    }
    return due;
  }

  void Touch() {
    lastActivity = std::chrono::steady_clock::now();
    loop->SetDeadline(this, Due());
  }

  // After a flush on the loop: empty tells whether the queue is empty now.
  void Drained(bool empty) {
    bool closed, finish;
    {
      std::lock_guard lock(conn->mu_);
      closed = conn->closed_;
      finish = conn->closeAfterWrites_;
    }
    if (closed) return;  // the posted drop follows
    if (!empty) {
      if (!wantOut && !WantOut(true)) return;
      if (!writeSince) {
        writeSince = std::chrono::steady_clock::now();
        loop->SetDeadline(this, Due());
      }
      return;
    }
    if (wantOut && !WantOut(false)) return;
    writeSince.reset();
    Touch();
    if (finish) StartLinger();
  }

  // Asks for the socket's write space, or stops asking; false when the
  // registration could not be changed (the connection is then dropped). A
  // socket already writable when asked reports at once.
  bool WantOut(bool want) {
    if (!loop->Modify(conn->fd_, this, want ? kReadWriteEvents : kReadEvents)) {
      conn->Close();
      Drop(core::Error("epoll: cannot register"));
      return false;
    }
    wantOut = want;
    return true;
  }

  void StartLinger() {
    if (lingering) return;
    lingering = true;
    ::shutdown(conn->fd_, SHUT_WR);
    in.clear();
    loop->SetDeadline(this, std::chrono::steady_clock::now() + kLingerTime);
    Read();
  }

  void Read() {
    struct Reading {
      bool& flag;
      const bool was;
      ~Reading() { flag = was; }
    } r{reading, reading};
    reading = true;
    ReadAll();
  }

  void ReadAll() {
    for (;;) {
      if (dropped) return;
      size_t want;
      ssize_t n = -1;
      if (lingering) {
        char discard[4096];
        want = sizeof discard;
        n = ::recv(conn->fd_, discard, want, 0);
      } else {
        if (in.size() >= Opt().maxBuffered) {
          conn->Close();
          Drop(core::Error("stream: input buffer full"));
          return;
        }
        want = std::min(kReadChunk, Opt().maxBuffered - in.size());
        // Received straight into the buffer's new room, which is not cleared
        // first; the buffer keeps what came.
        const size_t had = in.size();
        in.resize_and_overwrite(had + want, [&](char* p, size_t) {
          n = ::recv(conn->fd_, p + had, want, 0);
          return had + static_cast<size_t>(std::max<ssize_t>(n, 0));
        });
      }
      if (n > 0) {
        if (lingering) continue;
        Touch();
        size_t used = Opt().handler->OnData(conn, in);
        in.erase(0, std::min(used, in.size()));
        if (in.empty() && in.capacity() > kReadChunk) std::string().swap(in);
        // Drained: the next bytes bring an edge. The end of the stream that
        // came with these bytes brings none, so it is read now.
        if (static_cast<size_t>(n) < want && !peerEnded) return;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n == 0) {
        if (lingering) {
          Drop(core::Error("closed"));
        } else {
          Opt().handler->OnEnd(conn, in);
        }
        return;
      }
      core::Error why(core::ErrnoText(errno));
      conn->Close();
      Drop(why);
      return;
    }
  }

  // Leaves the loop; the descriptor closes with the last reference.
  void Drop(const core::Error& why) {
    if (dropped) return;
    dropped = true;
    srv->Unlist(this);
    {
      std::lock_guard lock(conn->mu_);
      conn->closed_ = true;
      conn->queue_.clear();
    }
    ::shutdown(conn->fd_, SHUT_RDWR);
    loop->Remove(conn->fd_);
    conn->entry_ = nullptr;
    if (opened) Opt().handler->OnClose(conn, why);
    conn.reset();
    StreamServer* s = srv;
    loop->Retire(std::unique_ptr<Pollable>(this));
    s->Forget();  // last: the server may go once it is told
  }
};

// ---------------------------------------------------------------------------
// StreamConn

StreamConn::StreamConn(int fd, EventLoop* loop, std::string remote, std::string local, size_t maxQueued)
    : fd_(fd), loop_(loop), remote_(std::move(remote)), local_(std::move(local)), maxQueued_(maxQueued) {}

StreamConn::~StreamConn() { ::close(fd_); }

bool StreamConn::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

size_t StreamConn::Queued() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

core::Status StreamConn::Write(std::string_view bytes) {
  std::unique_lock lock(mu_);
  if (closed_ || closeAfterWrites_) return std::unexpected(ErrClosedConn());
  if (queue_.empty()) {
    ssize_t n;
    do {
      n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n >= 0 && static_cast<size_t>(n) == bytes.size()) return core::Ok();
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      core::Error e(core::ErrnoText(errno));
      lock.unlock();
      Close();
      return std::unexpected(e);
    }
    bytes.remove_prefix(static_cast<size_t>(std::max<ssize_t>(n, 0)));
  }
  if (queue_.size() + bytes.size() > maxQueued_) {
    lock.unlock();
    Close();
    return core::Err("stream: write queue full");
  }
  queue_.append(bytes);
  bool arm = !armed_;
  armed_ = true;
  lock.unlock();
  if (arm) {
    // The loop writes the rest as the socket drains, under the write time-out.
    loop_->Post([self = shared_from_this()] {
      if (self->entry_ != nullptr) self->entry_->Drained(self->Flush());
    });
  }
  return core::Ok();
}

bool StreamConn::Flush() {
  std::lock_guard lock(mu_);
  size_t done = 0;
  while (done < queue_.size() && !closed_) {
    ssize_t n = ::send(fd_, queue_.data() + done, queue_.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    // The peer is gone: nothing queued can reach it.
    closed_ = true;
    queue_.clear();
    ::shutdown(fd_, SHUT_RDWR);
    loop_->Post([self = shared_from_this()] {
      if (self->entry_ != nullptr) self->entry_->Drop(core::Error("broken pipe"));
    });
    return true;
  }
  queue_.erase(0, done);
  if (queue_.empty()) armed_ = false;
  return queue_.empty();
}

void StreamConn::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    closeAfterWrites_ = false;
    queue_.clear();
    ::shutdown(fd_, SHUT_RDWR);  // nothing more reaches the peer, whoever writes late
  }
  loop_->Post([self = shared_from_this()] {
    if (self->entry_ != nullptr) self->entry_->Drop(core::Error("closed"));
  });
}

void StreamConn::CloseAfterWrites() {
  {
    std::lock_guard lock(mu_);
    if (closed_ || closeAfterWrites_) return;
    closeAfterWrites_ = true;
  }
  loop_->Post([self = shared_from_this()] {
    if (self->entry_ != nullptr) self->entry_->Drained(self->Flush());
  });
}

void StreamConn::CloseAfterWritesOnLoop() {
  if (entry_ == nullptr || entry_->reading) {
    CloseAfterWrites();  // already gone, or inside the read (the loop comes back to it)
    return;
  }
  {
    std::lock_guard lock(mu_);
    if (closed_ || closeAfterWrites_) return;
    closeAfterWrites_ = true;
  }
  entry_->Drained(Flush());
}

// ---------------------------------------------------------------------------
// StreamServer

StreamServer::StreamServer(StreamServerOptions options)
    : options_(std::move(options)),
      loops_(options_.loops ? options_.loops : Loops::Default()),
      perLoop_(std::make_unique<PerLoop[]>(loops_->Count())) {}

StreamServer::~StreamServer() {
  Close();
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return serving_ == 0 && open_.load() == 0; });
}

void StreamServer::Unlist(StreamConn::Entry* e) {
  PerLoop& pl = perLoop_[e->loop->Index()];
  std::lock_guard lock(pl.mu);
  pl.entries.erase(e->pos);
  pl.count.fetch_sub(1, std::memory_order_relaxed);
}

void StreamServer::Forget() {
  size_t n = open_.load(std::memory_order_relaxed);
  while (n > 1) {
    if (open_.compare_exchange_weak(n, n - 1)) return;  // not the last: the server is not touched again
  }
  // Perhaps the last: it leaves under the lock, which whoever saw none left
  // takes before the server can go (the destructor's Close does), so this
  // thread is done with the server by then. Only a closing server waits for
  // its last connection (both waits close it first, and the lock makes this
  // thread see that): otherwise a server whose only connection ends would
  // wake the thread in Serve for nothing, once per connection.
  std::lock_guard lock(mu_);
  if (open_.fetch_sub(1) == 1 && closed_.load()) cv_.notify_all();
}

bool StreamServer::OnAccept(EventLoop& loop, Accepted a) {
  const size_t limit = options_.maxConnections > 0 ? options_.maxConnections : kDefaultMaxConnections;
  // A connection accepted while accepting stops (the acceptor's last round)
  // is served like any other: its peer's bytes may already be on their way,
  // and closing it would lose them.
  if (closed_.load() || open_.load() >= limit) {
    if (!closed_.load() && !refusing_.exchange(true) && options_.errorLog) {
      options_.errorLog("stream: " + std::to_string(limit) + " connections open; refusing connections");
    }
    ::close(a.fd);
    return true;
  }
  if (refusing_.load(std::memory_order_relaxed)) refusing_.store(false);
  int one = 1;
  setsockopt(a.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // fails harmlessly on a Unix-domain socket
  open_++;
  EventLoop& home = Home(loop);
  if (&home != &loop) {
    try {
      home.Post([this, &home, fd = a.fd, remote = a.remote]() mutable { Open(home, fd, std::move(remote)); });
      return true;
    } catch (const std::bad_alloc&) {  // served where it was accepted
      perLoop_[home.Index()].count.fetch_sub(1, std::memory_order_relaxed);
      perLoop_[loop.Index()].count.fetch_add(1, std::memory_order_relaxed);
    }
  }
  Open(loop, a.fd, std::move(a.remote));
  return true;
}

EventLoop& StreamServer::Home(EventLoop& accepting) {
  const size_t margin = options_.spread ? 1 : std::numeric_limits<size_t>::max();
  return loops_->At(detail::PickHome(perLoop_.get(), loops_->Count(), accepting.Index(), margin));
}

void StreamServer::Open(EventLoop& loop, int fd, std::string remote) {
  std::shared_ptr<StreamConn> conn(new StreamConn(fd, &loop, std::move(remote), LocalAddrOf(fd), options_.maxQueued));
  auto* e = new StreamConn::Entry();
  e->srv = this;
  e->loop = &loop;
  e->conn = conn;
  conn->entry_ = e;
  {
    PerLoop& pl = perLoop_[loop.Index()];
    std::lock_guard lock(pl.mu);
    pl.entries.push_front(e);
    e->pos = pl.entries.begin();
  }
  // Listed first: a Close from now on finds it, and one that came before is
  // seen here (on its way from another loop, the server may have closed).
  if (closed_.load()) {
    e->Drop(core::Error("closed"));
    return;
  }
  if (!loop.Add(fd, e, kReadEvents)) {
    e->Drop(core::Error("epoll: cannot register"));
    return;
  }
  e->opened = true;
  options_.handler->OnOpen(conn);
  if (e->dropped) return;
  e->Touch();
  e->Read();
}

void StreamServer::Close() {
  closed_.store(true);
  {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  }
  // Shut every connection down now (their loops drop them next).
  for (size_t i = 0; i < loops_->Count(); i++) {
    std::lock_guard lock(perLoop_[i].mu);
    for (auto* e : perLoop_[i].entries) e->conn->Close();
  }
}

void StreamServer::StopAccepting() {
  stopAccepting_.store(true);
  std::lock_guard lock(mu_);
  cv_.notify_all();
}

core::Status StreamServer::Shutdown(std::chrono::nanoseconds timeout) {
  closed_.store(true);
  {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  }
  if (detail::AwaitDrained(mu_, cv_, serving_, open_, timeout)) return core::Ok();
  Close();
  return core::Err(core::Error(core::ErrorCode::kTimeout, "stream: shutdown timed out"));
}

core::Status StreamServer::Serve(const Listener& listener) {
  return detail::ServeListener(
      loops_, listener, [this](EventLoop& l, Accepted a) { return OnAccept(l, std::move(a)); }, options_.errorLog, mu_,
      cv_, serving_, [this] { return closed_.load() || stopAccepting_.load(); });
}

}  // namespace vorsel::http
