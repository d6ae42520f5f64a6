// Byte streams under the HTTP server: a TCP socket with read and write
// deadlines that another thread can interrupt, and a TLS session over it.
// The blocking operations (ReadSome, WriteAll) wait for their deadlines and
// serve a handler: inside a loop's call they leave the loop while they wait
// (EventLoop::WaitFd), elsewhere they block the thread with poll. The Try
// operations never wait and serve the event loop.
//
// Thread safety: one thread at a time reads and writes a stream; Interrupt
// may be called from any other thread while the descriptor is open.
#pragma once

#include <openssl/types.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "http/loop.h"
#include "http/server.h"

namespace vorsel::http::detail {

using http::SteadyTime;

// errno, read through a call the compiler may not fold. glibc declares its
// errno accessor const, so in a function that may go on on another thread
// after a fiber switch (any function that waits), a plain errno could be read
// at the address of the thread it began on.
int Errno();

// How an operation on a stream ended.
enum class IoStatus { kOk, kEof, kTimeout, kInterrupted, kFailed, kWouldBlock };

struct IoResult {
  size_t n = 0;
  IoStatus status = IoStatus::kOk;
  int err = 0;  // errno for kFailed
};

class Stream {
 public:
  virtual ~Stream() = default;
  // Reads up to len bytes; 0 bytes only with a status other than kOk.
  virtual IoResult ReadSome(char* buf, size_t len) = 0;
  // Writes all bytes unless it fails.
  virtual IoResult WriteAll(const char* buf, size_t len) = 0;
  // Writes the pieces in order, as WriteAll of them joined does.
  virtual IoResult WriteAllV(std::span<const std::string_view> parts);
  // Whether bytes are ready to read without waiting on the socket.
  virtual bool Buffered() const = 0;
  // Reads what can be read now: kWouldBlock when nothing can.
  virtual IoResult TryRead(char* buf, size_t len) = 0;
};

class Socket : public Stream {
 public:
  Socket(int fd, std::unique_ptr<ConnObserver> observer);
  ~Socket() override;

  IoResult ReadSome(char* buf, size_t len) override;
  IoResult WriteAll(const char* buf, size_t len) override;
  // One system call for all the pieces where the socket takes them.
  IoResult WriteAllV(std::span<const std::string_view> parts) override;
  bool Buffered() const override { return false; }
  IoResult TryRead(char* buf, size_t len) override;
  // Sends what the socket takes now: kWouldBlock when it took less than all.
  IoResult TrySend(const char* buf, size_t len);

  // Waits until bytes can be read (true) or the deadline, an interrupt or the
  // end comes (false).
  bool WaitReadable(const std::optional<SteadyTime>& deadline);

  // The Pollable that has this descriptor registered on its loop (a
  // server's connection), so that a call waiting on it is woken through it.
  void SetLoopOwner(Pollable* p) { owner_ = p; }

  void SetReadDeadline(std::optional<SteadyTime> t) { readDeadline_ = t; }
  void SetWriteDeadline(std::optional<SteadyTime> t) { writeDeadline_ = t; }

  // Makes every pending and later operation end at once. Interrupt and
  // CloseFd must not run at the same time (the server calls both under its
  // lock), so a descriptor number is never touched after it was closed.
  void Interrupt();
  // Closes the descriptor now (the destructor does it otherwise).
  void CloseFd();
  bool Interrupted() const { return interrupted_.load(); }
  int Fd() const { return fd_; }

 private:
  // Waits for the events until the deadline; false on time-out or interrupt.
  IoStatus Wait(short events, const std::optional<SteadyTime>& deadline);

  int fd_;
  std::unique_ptr<ConnObserver> observer_;
  Pollable* owner_ = nullptr;
  std::optional<SteadyTime> readDeadline_;
  std::optional<SteadyTime> writeDeadline_;
  std::atomic<bool> interrupted_{false};
};

// Appends up to want bytes that read(char* at, size_t want) places at the
// end of s, without clearing the room first; returns read's result.
template <class Read>
IoResult AppendRead(std::string& s, size_t want, Read&& read) {
  IoResult r;
  std::exception_ptr fault;
  const size_t old = s.size();
  s.resize_and_overwrite(old + want, [&](char* p, size_t) noexcept {
    try {
      r = read(p + old, want);
    } catch (...) {
      fault = std::current_exception();
      r = IoResult{};
    }
    return old + std::min(r.n, want);
  });
  if (fault) std::rethrow_exception(fault);
  return r;
}

// Waits until fd is ready for events (POLLIN, POLLOUT), the deadline passes
// (kTimeout) or interrupted, when given, is set (kInterrupted; checked before
// each wait and after it). owner: as Socket::SetLoopOwner.
IoStatus WaitFd(int fd, short events, const std::optional<SteadyTime>& deadline,
                const std::atomic<bool>* interrupted = nullptr, Pollable* owner = nullptr);

// A server-side TLS session on a socket, with the record layer fed through
// memory buffers so that every byte goes through the socket's deadlines.
class TLSStream : public Stream {
 public:
  // A server session, or with client a client session (whose name checks
  // the caller sets on Native() before the handshake). The records travel
  // over transport when given (a TLS session to a proxy that tunnels this
  // one), else over the socket itself; the socket's deadlines hold either way.
  TLSStream(Socket& sock, SSL_CTX* ctx, bool client = false, Stream* transport = nullptr);
  ~TLSStream() override;

  // Runs the handshake; the error text on failure.
  core::Status Handshake();
  // Runs the handshake as far as the bytes at hand allow: true when it is
  // done, false when it waits for the peer.
  core::Result<bool> TryHandshake();
  IoResult TryRead(char* buf, size_t len) override;
  IoResult ReadSome(char* buf, size_t len) override;
  IoResult WriteAll(const char* buf, size_t len) override;
  bool Buffered() const override;
  // Sends the closing alert, best effort.
  void Shutdown();
  TLSState State() const;

  // For a caller that never waits on the socket (HTTP/2): Seal encrypts the
  // bytes into the outgoing buffer, TryFlush sends of it what the socket
  // takes now (kWouldBlock when bytes remain), Unsent counts what waits.
  bool Seal(const char* buf, size_t len);
  IoResult TryFlush();
  size_t Unsent() const;
  SSL* Native() const { return ssl_; }

 private:
  // Moves the record layer's output into unsent_ when unsent_ is empty;
  // false when there is none.
  bool TakeOut();
  IoResult FlushOut();
  IoResult FillIn();
  IoResult TryFillIn();

  Socket& sock_;
  Stream& transport_;  // sock_ unless the records go through another stream
  SSL* ssl_ = nullptr;
  BIO* in_ = nullptr;   // bytes from the peer, owned by ssl_
  BIO* out_ = nullptr;  // bytes to the peer, owned by ssl_
  // Encrypted bytes taken from out_ that the socket has not taken yet, from
  // unsentPos_ on; they leave before anything else.
  std::string unsent_;
  size_t unsentPos_ = 0;
};

}  // namespace vorsel::http::detail
