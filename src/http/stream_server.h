// Stream servers: byte-stream connections of a protocol of our own (the RPC
// server's) on the same event loops as the HTTP server, TCP or Unix-domain.
//
// The loop accepts, reads into the connection's input buffer and hands the
// unconsumed bytes to the handler's OnData, which takes what it can decode
// and says how much; the rest comes back with the next bytes. OnData runs on
// the loop and must not wait: work that may wait is deferred to the loop to
// run under EventLoop::Call (StreamConn::Loop), or goes to core::CallPool,
// and its reply comes back through StreamConn::Write from whichever thread.
//
// Write sends at once from the calling thread when nothing is queued before
// it (one system call where the socket takes it all); what the socket does
// not take is queued and written by the loop as the socket drains. Replies
// leave in the order their Write calls happened.
//
// Closing is safe against late replies: Close shuts the socket down at once,
// so no byte can reach the peer afterwards, and the descriptor itself is
// closed only when the last reference to the StreamConn is gone, so a reply
// still holding one can never write into another connection that reused the
// descriptor number.
//
// A connection lives on the loop that accepted it, or, with spread, on the
// loop that carries the fewest of the server's connections: the kernel wakes
// the first idle loop for each new connection, so connections opened while
// the loops are idle would otherwise pile up on the first ones, and with
// them all the work their calls run on their loop. Handing a connection to
// another loop costs one post there, so spread suits long-lived connections.
//
// Limits: maxConnections (past it an accepted connection is closed at once),
// maxBuffered unconsumed input bytes and maxQueued unsent bytes per connection
// (past them the connection closes), an idle time-out (no bytes in or out)
// and a write time-out (queued bytes not drained). Out of descriptors,
// accepting backs off (see Acceptor in http/loop.h).
//
// Thread safety: StreamConn's methods from any thread. The handler's methods
// run on the connection's loop, one at a time per connection. StreamServer's
// methods from any thread but the loops'.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "http/loop.h"
#include "http/server.h"

namespace vorsel::http {

class StreamServer;

class StreamConn : public std::enable_shared_from_this<StreamConn> {
 public:
  ~StreamConn();
  StreamConn(const StreamConn&) = delete;
  StreamConn& operator=(const StreamConn&) = delete;

  // Sends the bytes (see the file comment). Errors: "use of closed network
  // connection" once the connection is closed or closing, or the socket's
  // error (the connection is then closed).
  core::Status Write(std::string_view bytes);
  // Shuts the connection down now; queued bytes are dropped. Idempotent.
  void Close();
  // Closes once every queued byte is written: the peer reads them all, then
  // the end of the stream.
  void CloseAfterWrites();
  // CloseAfterWrites from the thread that runs the connection's loop, outside
  // a Call and outside this connection's OnData and OnEnd (in posted or
  // deferred work, or once a Call returned true): the closing starts now
  // rather than on the loop's next round.
  void CloseAfterWritesOnLoop();
  bool Closed() const;

  // The peer ("ip:port", or "@" on a Unix-domain socket) and the local end.
  const std::string& RemoteAddr() const { return remote_; }
  const std::string& LocalAddr() const { return local_; }
  // Bytes queued and not yet written.
  size_t Queued() const;
  // The loop that carries the connection: the handler's methods run there,
  // and they may Defer work to it (http/loop.h).
  EventLoop& Loop() const { return *loop_; }

  // For the protocol's own state of this connection (set in OnOpen).
  std::shared_ptr<void> user;

 private:
  friend class StreamServer;
  struct Entry;
  StreamConn(int fd, EventLoop* loop, std::string remote, std::string local, size_t maxQueued);
  // Writes queued bytes (on the loop); true when the queue is empty.
  bool Flush();

  const int fd_;
  EventLoop* const loop_;
  const std::string remote_;
  const std::string local_;
  const size_t maxQueued_;
  mutable std::mutex mu_;
  std::string queue_;              // bytes not yet written; guarded by mu_
  bool closed_ = false;            // guarded by mu_
  bool closeAfterWrites_ = false;  // guarded by mu_
  bool armed_ = false;             // the loop was told of a non-empty queue; guarded by mu_
  Entry* entry_ = nullptr;         // the loop's side; touched only on the loop
};

class StreamHandler {
 public:
  virtual ~StreamHandler() = default;
  // A connection was accepted.
  virtual void OnOpen(const std::shared_ptr<StreamConn>&) {}
  // Input arrived: data is every byte not consumed yet. Returns how many of
  // them were consumed.
  virtual size_t OnData(const std::shared_ptr<StreamConn>& c, std::string_view data) = 0;
  // The peer ended its side of the stream; rest is what OnData left
  // unconsumed (a message cut short by the end). By default the connection
  // closes after its queued bytes, and later writes are refused: a protocol
  // with replies still to come calls CloseAfterWrites after the last one
  // instead.
  virtual void OnEnd(const std::shared_ptr<StreamConn>& c, std::string_view /*rest*/) { c->CloseAfterWrites(); }
  // The connection is gone; why tells the reason ("closed", "EOF", "i/o
  // timeout", a socket error, a limit).
  virtual void OnClose(const std::shared_ptr<StreamConn>&, const core::Error&) {}
};

struct StreamServerOptions {
  std::shared_ptr<StreamHandler> handler;
  // The loops that carry the connections; the process-wide group when null.
  std::shared_ptr<Loops> loops;
  // 0 means 16,384.
  size_t maxConnections = 0;
  size_t maxBuffered = 1 << 20;
  size_t maxQueued = 64 << 20;
  // 0 means none.
  std::chrono::nanoseconds idleTimeout{0};
  std::chrono::nanoseconds writeTimeout{0};
  std::function<void(std::string_view)> errorLog;
  // Place each connection on the loop with the fewest of the server's
  // connections (see the file comment).
  bool spread = false;
};

class StreamServer {
 public:
  explicit StreamServer(StreamServerOptions options);
  // Closes and waits until every connection left its loop.
  ~StreamServer();
  StreamServer(const StreamServer&) = delete;
  StreamServer& operator=(const StreamServer&) = delete;

  // Accepts on the listener (TCP or Unix-domain) until the server is shut
  // down or closed (ErrServerClosed) or accepting fails (that error). The
  // listener stays the caller's and open: a later Serve, of this server or
  // another, may accept on it again.
  core::Status Serve(const Listener& listener);
  // Stops accepting and waits until the connections have ended, at most for
  // the time-out; then closes them and fails with "stream: shutdown timed out".
  core::Status Shutdown(std::chrono::nanoseconds timeout);
  // Stops accepting and closes every connection now.
  void Close();
  // Stops accepting (Serve returns ErrServerClosed, later Serve calls are
  // refused) and leaves the connections alone: they go on until they end.
  void StopAccepting();
  size_t OpenConnections() const { return open_.load(); }

 private:
  friend class StreamConn;
  bool OnAccept(EventLoop& loop, Accepted a);
  // The loop a new connection goes to, counted there.
  EventLoop& Home(EventLoop& accepting);
  // Serves an accepted connection on its loop (from the loop).
  void Open(EventLoop& loop, int fd, std::string remote);
  void Unlist(StreamConn::Entry* e);
  void Forget();

  const StreamServerOptions options_;
  const std::shared_ptr<Loops> loops_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  // Each loop's connections; the loop adds and removes them under mu. count
  // also holds the connections on their way to the loop.
  struct PerLoop {
    std::mutex mu;
    std::list<StreamConn::Entry*> entries;  // guarded by mu
    std::atomic<size_t> count{0};
  };
  std::unique_ptr<PerLoop[]> perLoop_;
  int serving_ = 0;  // guarded by mu_
  std::atomic<size_t> open_{0};
  std::atomic<bool> refusing_{false};
  std::atomic<bool> closed_{false};
  std::atomic<bool> stopAccepting_{false};
};

}  // namespace vorsel::http
