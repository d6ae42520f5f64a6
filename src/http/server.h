// HTTP/1.1 server: listeners, requests with streamed bodies, response writers,
// graceful shutdown with a deadline, forced close, and TLS from an OpenSSL
// context.
//
// Connections live on the event loops of a Loops group (http/loop.h): the
// loops accept, read and parse request headers, keep idle connections and run
// every deadline, so no thread is made per connection. A handler runs as a
// call of its connection's loop: it may block, read the request body piece by
// piece and write the response in pieces. A handler that waits for a socket
// (its client's, or an upstream's through the upstream client) leaves the loop
// on its fiber while it waits, so the loop's other connections go on without
// a thread switch; one that waits otherwise, or computes for long, has its
// loop handed to another pool thread.
//
// Limits hold whatever the options say: request headers must arrive within
// the header time-out (10 s unless set) even when the read time-out is 0, at
// most 1,000 header fields (431 past it), the bytes buffered for parsing are
// capped near the header limit, Content-Length beyond the int64 range is 400,
// a transfer coding other than one final "chunked" is 501, a Host that is not
// host[:port] is 400, a body over the body limit is 413, and connections
// beyond maxConnections are refused with 503. The server's own error answers
// never wait for a client that does not read. Out of descriptors, accepting
// backs off instead of spinning.
//
// Thread safety: Server's Serve, Shutdown, Close, SetKeepAlivesEnabled and the
// accessors may be called from any thread at the same time. A Request and its
// ResponseWriter belong to the handler call they were given to.
#pragma once

#include <openssl/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"
#include "http/header.h"
#include "http/loop.h"

namespace vorsel::http {

// The standard text of a status code ("Internal Server Error" for 500); the
// empty text for a code that has none.
std::string_view StatusText(int code);

// The error that Serve returns once the server was shut down or closed
// (ErrorCode::kServerClosed). IsServerClosed is e.IsServerClosed().
core::Error ErrServerClosed();
bool IsServerClosed(const core::Error& e);

// ---------------------------------------------------------------------------
// Listening sockets.

// A listening TCP socket; owns its descriptor.
class Listener {
 public:
  Listener() = default;
  ~Listener();
  Listener(Listener&& other) noexcept;
  Listener& operator=(Listener&& other) noexcept;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  bool Valid() const { return fd_ >= 0; }
  int Fd() const { return fd_; }
  // The bound address as "host:port" ("127.0.0.1:8080", "[::1]:8080").
  const std::string& Addr() const { return addr_; }
  void Close();

 private:
  friend core::Result<Listener> Listen(std::string_view, bool, int*);
  friend core::Result<Listener> ListenUnix(std::string_view, int*);
  int fd_ = -1;
  std::string addr_;
};

// Opens a TCP listener on "host:port" (an empty host means every interface,
// IPv6 and IPv4 where the machine has IPv6; port 0 picks a free port). With reuseAddr the socket gets SO_REUSEADDR.
// On failure errnum, when given, receives the operating system's error number
// (0 when the failure is not one, such as an address without a port).
core::Result<Listener> Listen(std::string_view address, bool reuseAddr, int* errnum = nullptr);

// Opens a listener with address reuse and, when that fails, plainly; the error
// is the plain attempt's.
core::Result<Listener> ListenReuseThenPlain(std::string_view address, int* errnum = nullptr);

// Opens a listener on a Unix-domain socket path (which must not exist; the
// caller removes a stale one). Addr() is the path.
core::Result<Listener> ListenUnix(std::string_view path, int* errnum = nullptr);

namespace detail {

// The accepting part of a server's Serve, shared by the HTTP and the stream
// servers. While it runs it counts in `serving` (under mu), so a shutdown that
// waits under mu for no Serve running knows nothing is accepted after it. It
// accepts on the listener from every loop, handing each connection to
// onAccept, until stopped() holds (asked under mu whenever cv is notified) or
// accepting fails for good. The listener stays the caller's, open. Returns
// that failure, or ErrServerClosed once stopped (at once when it already was).
core::Status ServeListener(const std::shared_ptr<Loops>& loops, const Listener& listener, Acceptor::AcceptFn onAccept,
                           const std::function<void(std::string_view)>& errorLog, std::mutex& mu,
                           std::condition_variable& cv, int& serving, const std::function<bool()>& stopped);

// The loop a server's new connection lives on, by index: the accepting loop,
// unless another has at least `margin` fewer connections (then the one with
// the fewest). The choice is counted at once in its `count`, so the loops
// accepting next see it. PerLoop has a std::atomic<size_t> count.
template <class PerLoop>
size_t PickHome(PerLoop* perLoop, size_t loops, size_t accepting, size_t margin) {
  size_t best = accepting;
  const size_t mine = perLoop[accepting].count.load(std::memory_order_relaxed);
  size_t fewest = mine;
  for (size_t i = 0; i < loops && fewest > 0; i++) {
    const size_t n = perLoop[i].count.load(std::memory_order_relaxed);
    if (n < fewest) {
      best = i;
      fewest = n;
    }
  }
  if (mine - fewest < margin) best = accepting;
  perLoop[best].count.fetch_add(1, std::memory_order_relaxed);
  return best;
}

// The waiting part of a server's graceful shutdown: true once no Serve runs
// and no connection is open (asked under mu whenever cv is notified), false
// when the timeout passed first.
bool AwaitDrained(std::mutex& mu, std::condition_variable& cv, const int& serving, const std::atomic<size_t>& open,
                  std::chrono::nanoseconds timeout);

}  // namespace detail

// ---------------------------------------------------------------------------
// Requests and responses.

// A request body, read piece by piece. Read returns the number of bytes
// placed in the buffer; 0 means the body has ended.
class Body {
 public:
  virtual ~Body() = default;
  virtual core::Result<size_t> Read(std::span<char> buf) = 0;
};

// Reads the rest of a body; more than limit bytes is an error.
core::Result<std::string> ReadAll(Body& body, size_t limit);

// A body held in memory.
class StringBody : public Body {
 public:
  explicit StringBody(std::string data) : data_(std::move(data)) {}
  core::Result<size_t> Read(std::span<char> buf) override;

 private:
  std::string data_;
  size_t pos_ = 0;
};

// TLS facts of a connection.
struct TLSState {
  uint16_t version = 0;      // protocol version number (0x0304 for TLS 1.3)
  uint16_t cipherSuite = 0;  // IANA cipher-suite number
  std::string serverName;    // the SNI name the client sent, or empty
  std::string alpn;          // the negotiated application protocol, or empty
};

struct Request {
  std::string method;
  std::string target;    // the request target exactly as on the request line
  std::string protocol;  // "HTTP/1.1"
  int protoMajor = 1;
  int protoMinor = 1;
  std::string host;  // the Host header (or the authority of an absolute target)
  Header header;
  int64_t contentLength = -1;  // -1 when unknown (chunked)
  std::string remoteAddr;      // the peer as "ip:port"
  std::string localAddr;       // the local end as "ip:port"
  std::optional<TLSState> tls;
  // Set when the request asked for the connection to close after it.
  bool close = false;

  // The body; never null while a handler runs (an empty body reads 0 at once).
  std::unique_ptr<Body> body;
};

namespace detail {
class Stream;
class Socket;
}  // namespace detail

// A connection a handler took over for a protocol switch: the handler reads
// and writes its bytes itself until it returns; the connection closes then.
struct HijackedConn {
  detail::Stream* stream = nullptr;  // the byte stream (TLS when the connection is)
  detail::Socket* socket = nullptr;  // the descriptor under it: deadlines, waits
  std::string buffered;              // bytes the client sent after the request, read already
};

// How a handler answers. Header changes after the first Write or WriteHeader
// are not sent. Write without WriteHeader sends status 200.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Header& Headers() = 0;
  // Sends the status line and headers; only the first call counts.
  virtual void WriteHeader(int status) = 0;
  virtual core::Result<size_t> Write(std::string_view data) = 0;
  // Sends what is buffered so far.
  virtual core::Status Flush() = 0;
  // Takes the connection over (see HijackedConn); the server writes nothing
  // more for this request. None when the response has begun or the
  // connection cannot be taken over. A wrapper passes it through.
  virtual std::optional<HijackedConn> Hijack() { return std::nullopt; }
  // Ends the connection once the handler returns without completing the
  // response (a body that cannot be finished must not look complete).
  virtual void Abort() {}
  // Ends the response now, as the server does once the handler returns (what
  // is buffered goes out, and the end of a chunked body): for a handler that
  // has answered but cannot return yet. Later writes fail. A wrapper passes
  // it through; by default it does nothing.
  virtual core::Status Complete() { return core::Ok(); }
  // Ends the response as Complete does and gives the connection back before
  // the handler returns, for a handler whose thread is held by other work (a
  // call that overran its time): the connection goes on to its next request
  // at once, as if the handler had returned. From a thread that is not the
  // handler's; after it, nothing may touch the request or the writer but
  // the handler's own thread, which must then return without writing.
  // False when the writer cannot let go early (the handler returns as usual
  // then, with the response completed). A wrapper passes it through.
  virtual bool Release() {
    (void)Complete();
    return false;
  }
};

class Handler {
 public:
  virtual ~Handler() = default;
  virtual void ServeHTTP(ResponseWriter& w, Request& r) = 0;
};

// A handler made from a function.
class HandlerFunc : public Handler {
 public:
  using Fn = std::function<void(ResponseWriter&, Request&)>;
  explicit HandlerFunc(Fn fn) : fn_(std::move(fn)) {}
  void ServeHTTP(ResponseWriter& w, Request& r) override { fn_(w, r); }

 private:
  Fn fn_;
};

std::shared_ptr<Handler> MakeHandler(HandlerFunc::Fn fn);

// Answers with the status, "text/plain; charset=utf-8" and the text followed
// by a line end.
void Error(ResponseWriter& w, std::string_view text, int status);

// ---------------------------------------------------------------------------
// The server.

// Counting hooks of one connection; made when a connection is accepted.
// Bytes are those on the wire (encrypted bytes on a TLS connection).
class ConnObserver {
 public:
  virtual ~ConnObserver() = default;
  virtual void OnRead(size_t bytes, bool failed) = 0;
  virtual void OnWrite(size_t bytes, bool failed) = 0;
  virtual void OnClose() = 0;
};

struct ServerOptions {
  std::string address;  // "host:port"
  std::shared_ptr<Handler> handler;
  // TLS serving when set: every connection makes its session from this context.
  std::shared_ptr<SSL_CTX> tls;
  // Limit of the request line and headers together.
  size_t maxHeaderBytes = 1 << 20;
  // Limit of a request body; none when unset.
  std::optional<uint64_t> maxBodyBytes;
  // 0 means none. The read time-out covers a request's headers and body, the
  // write time-out its response, the idle time-out the wait for the next
  // request on a kept-alive connection (the read time-out when 0).
  std::chrono::nanoseconds readTimeout{0};
  std::chrono::nanoseconds writeTimeout{0};
  std::chrono::nanoseconds idleTimeout{0};
  // TCP keep-alive period of accepted connections; 0 leaves it off.
  std::chrono::nanoseconds tcpKeepAlive{0};
  // How long a request's line and headers may take to arrive (from the
  // accept for a new connection, from the first byte on a kept-alive one);
  // 0 means 10 s. The read time-out, when shorter, bounds it too. A kept-alive
  // connection with neither an idle nor a read time-out waits 2 minutes.
  std::chrono::nanoseconds headerTimeout{0};
  // Header fields per request at most; 0 means 1,000.
  size_t maxHeaderFields = 0;
  // Open connections at most; past it a connection is answered 503 and
  // closed. 0 means 16,384.
  size_t maxConnections = 0;
  // The loops that carry the connections; the process-wide group when null.
  std::shared_ptr<Loops> loops;
  // Called once per accepted connection; may return null.
  std::function<std::unique_ptr<ConnObserver>()> onConnection;
  // Where the server reports connection failures (TLS handshakes, faults in
  // handlers); none when unset.
  std::function<void(std::string_view)> errorLog;
  // HTTP/2 on a TLS server (http/h2.h). While this returns true, handshakes
  // offer "h2" by ALPN, and connections that choose it are served as HTTP/2
  // (protocol "HTTP/2.0") with the same handler, limits and shutdown.
  // Unset: HTTP/1.1 only, no ALPN answer.
  std::function<bool()> http2;
  // While this returns true as a connection begins HTTP/2, it logs every
  // frame it reads and writes to errorLog.
  std::function<bool()> http2Verbose;
};

class Server {
 public:
  explicit Server(ServerOptions options);
  // Closes the server and waits until its connections are gone (handlers
  // in progress return first).
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  const ServerOptions& Options() const { return options_; }
  // The configured address; changes only before serving.
  std::string Address() const;
  void SetAddress(std::string address);

  // Accepts connections on the listener until the server is shut down or
  // closed (ErrServerClosed) or accepting fails (that error). Takes ownership
  // of the listener; a server that was shut down or closed serves no more.
  core::Status Serve(Listener listener);

  // Stops accepting, closes idle connections and waits until the active ones
  // have finished their requests, at most for the timeout; then closes every
  // connection at once and fails with a time-out error.
  core::Status Shutdown(std::chrono::nanoseconds timeout);
  // Closes the listeners and every connection at once.
  void Close();
  bool Closed() const { return closed_.load(); }

  // With keep-alives off, every response asks the client to close.
  void SetKeepAlivesEnabled(bool on) { keepAlives_.store(on); }
  bool KeepAlivesEnabled() const { return keepAlives_.load(); }

  // Connections currently open (for tests and reports).
  size_t OpenConnections() const;

  struct Conn;  // one accepted connection

 private:
  bool OnAccept(EventLoop& loop, Accepted a);
  // The loop a new connection lives on: the accepting one, unless another has at least two fewer connections (a
  // burst of connects taken by one loop's accepts would otherwise leave the other loops idle for as long as those
  // connections are kept alive). Counted at once, so the loops accepting next see it.
  EventLoop& Home(EventLoop& accepting);
  // Serves an accepted connection (counted in open_) on its loop, on that loop's thread.
  bool Adopt(EventLoop& loop, Accepted a);
  // Runs fn on every loop (with the loop's index) and counts it as pending
  // until it ran, so the destructor waits for it.
  void OnEveryLoop(std::function<void(size_t)> fn);
  // Takes the connection off its loop's list (before its descriptor closes),
  // then counts it gone (the last thing a closing connection does here).
  void Unlist(Conn* c);
  void Forget();

  const ServerOptions options_;
  const std::shared_ptr<Loops> loops_;
  mutable std::mutex mu_;
  std::condition_variable cv_;  // a connection, a serve loop or a posted task ended
  std::string address_;
  // Each loop's connections of this server. The loop adds and removes them
  // under mu; Close interrupts them under mu, so it never touches a
  // descriptor that was closed.
  struct PerLoop {
    std::mutex mu;
    std::list<Conn*> conns;        // guarded by mu
    std::atomic<size_t> count{0};  // connections that live on the loop, or were posted to it
  };
  std::unique_ptr<PerLoop[]> perLoop_;
  size_t pending_ = 0;                 // posted tasks not yet run; guarded by mu_
  int serving_ = 0;                    // Serve calls running; guarded by mu_
  std::atomic<size_t> open_{0};        // open connections
  std::atomic<bool> refusing_{false};  // the connection limit was logged
  std::atomic<bool> closed_{false};
  std::atomic<bool> shuttingDown_{false};
  std::atomic<bool> keepAlives_{true};
};

}  // namespace vorsel::http
