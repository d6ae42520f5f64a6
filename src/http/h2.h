// HTTP/2 serving for the HTTP server (nghttp2 underneath).
//
// A TLS connection whose handshake chose "h2" by ALPN is handed by the
// server to an H2Conn, which then reads, writes and times the connection on
// its event loop. Each stream's request reaches the server's handler like an
// HTTP/1.1 request (protocol "HTTP/2.0"), as a call of the loop: a handler
// that waits has its loop handed to another thread, so the connection's other
// streams and the loop's other connections go on (http/loop.h).
//
// The handler reads the request body as it arrives and writes the response
// in pieces. Both directions are flow controlled per stream: a stream's
// unread body is bounded by its window (what a handler does not read holds
// back only its own stream, never the connection), and a handler that writes
// faster than the client reads waits for room, at most until its write
// deadline. The server's limits hold per stream: header bytes and fields
// (431), the body limit (413 when Content-Length exceeds it, a read error
// past it), the read and write time-outs; the connection has the header,
// idle and connection limits of the server. Streams run at most
// kMaxConcurrentStreams handlers at a time per connection; a client that
// keeps opening streams past twice that (resetting the ones it opened) is
// sent GOAWAY and closed.
//
// Thread safety: the session and every stream's state are guarded by one
// mutex per connection; any thread holding it may write to the socket (never
// waiting), so a handler's response leaves without a thread switch. Reading,
// deadlines and closing happen on the loop only. OnEvents, OnDeadline, Start,
// Shutdown and Detach are called on the connection's loop.
#pragma once

#include <openssl/types.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "http/loop.h"
#include "http/server.h"

struct nghttp2_session;

namespace vorsel::http::detail {

class Socket;
class TLSStream;

// The Date header's value now; a Host value's form check. Shared with the
// HTTP/1.1 side.
const std::string& HttpDate();
bool ValidHost(std::string_view h);

// Whether a response of the status may carry a body.
inline bool BodyAllowed(int status) { return !(status >= 100 && status < 200) && status != 204 && status != 304; }

// What the HTTP/1.1 and HTTP/2 response writers keep alike: the status, the
// headers, the body bytes held until Derived's Send(final) takes them (once
// 4 KiB wait, on Flush, and at the end), the declared length and the first
// failure, after which every write fails. Send commits the head when it has
// not gone yet (committed_), and clears buf_.
template <class Derived>
class BufferedWriter : public ResponseWriter {
 public:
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
    if (finished_) return core::Err("http: response already complete");
    if (head_ || !BodyAllowed(status_)) {
      if (data.empty()) return size_t{0};
      return core::Err("http: request method or response status code does not allow body");
    }
    if (declared_ >= 0 && written_ + static_cast<int64_t>(data.size()) > declared_) {
      return core::Err("http: wrote more than the declared Content-Length");
    }
    buf_.append(data);
    written_ += static_cast<int64_t>(data.size());
    if (buf_.size() >= kBuffer) {
      auto st = static_cast<Derived*>(this)->Send(false);
      if (!st) return std::unexpected(st.error());
    }
    return data.size();
  }

  core::Status Flush() override {
    if (!wroteHeader_) WriteHeader(200);
    if (failed_) return core::Err(failure_);
    if (finished_) return core::Ok();
    return static_cast<Derived*>(this)->Send(false);
  }

  bool Committed() const { return committed_; }

 protected:
  explicit BufferedWriter(bool head) : head_(head) {}

  std::unexpected<core::Error> Fail(std::string text) {
    failed_ = true;
    failure_ = std::move(text);
    return core::Err(failure_);
  }

  static constexpr size_t kBuffer = 4096;
  Header header_;
  const bool head_;  // the answer to HEAD: no body bytes go out
  int status_ = 200;
  bool wroteHeader_ = false;
  bool committed_ = false;
  bool failed_ = false;
  bool finished_ = false;
  std::string failure_;
  int64_t declared_ = -1;  // Content-Length once committed, or -1
  int64_t written_ = 0;
  std::string buf_;
};

// Makes the context's handshakes choose "h2" by ALPN for a session marked
// with MarkHTTP2 whose function returns true (TLS 1.2 or later), "http/1.1"
// otherwise when the client offers it.
void InstallALPN(SSL_CTX* ctx);
void MarkHTTP2(SSL* ssl, const std::function<bool()>* enabled);

inline constexpr uint32_t kMaxConcurrentStreams = 100;

// What the server connection gives the session that takes it over.
struct H2Link {
  const ServerOptions* options = nullptr;
  EventLoop* loop = nullptr;
  Pollable* pollable = nullptr;  // the connection on the loop; its deadline is the session's
  Socket* sock = nullptr;
  TLSStream* tls = nullptr;
  std::string remote;
  std::string local;
  TLSState tlsState;
  // Whether responses may keep the connection: false once keep-alives are
  // off or a shutdown began (the session then says GOAWAY).
  std::function<bool()> keepAlive;
  // On the loop: closes the connection, lingering (it calls Detach first).
  std::function<void()> close;
  // Once the session is detached and every handler of it has returned; from
  // any thread, last.
  std::function<void()> gone;
};

class H2Conn : public std::enable_shared_from_this<H2Conn> {
 public:
  explicit H2Conn(H2Link link);
  ~H2Conn();
  H2Conn(const H2Conn&) = delete;
  H2Conn& operator=(const H2Conn&) = delete;

  // Sends the server's settings and serves what has arrived. Each of these
  // returns whether the thread still runs the loop.
  bool Start();
  bool OnEvents(uint32_t events);
  bool OnDeadline();
  // Graceful stop: GOAWAY with the last stream taken; the connection closes
  // once the streams in progress are answered.
  void Shutdown();
  // The connection is closing: from now on nothing touches the socket, and
  // waiting handlers fail.
  void Detach();

  struct Stream;

 private:
  friend struct H2Callbacks;
  friend class H2Body;
  friend class H2Writer;

  // Feeds what the socket holds to the session; false when the connection
  // must close. mu_ held.
  bool ReadLocked();
  // Lets the session write what it has, as far as the socket takes it now.
  // mu_ held.
  void SendLocked();
  // After I/O on the loop: dispatches ready streams, closes when done,
  // sets the deadline.
  bool AfterIO();
  bool Resume();
  void RunStream(const std::shared_ptr<Stream>& s);
  bool IdleLocked() const;
  void Log(std::string_view text) const;
  void Wake();  // mu_ held: wakes every stream's waiter

  H2Link link_;
  const bool verbose_;
  mutable std::mutex mu_;
  nghttp2_session* session_ = nullptr;                  // guarded by mu_
  std::map<int32_t, std::shared_ptr<Stream>> streams_;  // open streams; guarded by mu_
  std::deque<std::shared_ptr<Stream>> ready_;           // headers complete, handler not run; guarded by mu_
  size_t running_ = 0;                                  // handlers in progress; guarded by mu_
  std::string plain_;                                   // frames not yet sealed; guarded by mu_
  bool detached_ = false;                               // guarded by mu_
  bool broken_ = false;                                 // the socket failed; guarded by mu_
  bool goingAway_ = false;                              // GOAWAY sent; guarded by mu_
  bool served_ = false;                                 // a stream began (header time-out after); guarded by mu_
  std::set<Stream*> serving_;                           // streams whose handler runs; guarded by mu_
  std::optional<SteadyTime> headersSince_;              // a header block is in progress; guarded by mu_
  int32_t headersStream_ = 0;                           // its stream; guarded by mu_
  bool dispatchPosted_ = false;                         // a dispatch continuation waits on the loop; guarded by mu_
  bool idleArmed_ = false;                              // the idle deadline is set; guarded by mu_
  SteadyTime idleAt_{};                                 // guarded by mu_
};

}  // namespace vorsel::http::detail
