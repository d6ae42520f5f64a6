// The reverse proxy's access log: one Common Log Format line per request that
// reaches the forwarding path, written to one file all listeners share.
//
//   ::1 - bob [04/Mar/2024:09:05:03 +0100] "GET /a?b=1 HTTP/1.1" 200 12\n
//
// The host is the peer address without port (and without IPv6 brackets); the
// user comes from the userinfo of an absolute request target, else from a
// basic Authorization header ("-" when there is none); the time is when the
// wrapper took the request, in the process's local zone, written in the C
// locale (each thread formats a second once, so a change of TZ inside the
// process shows from the next second on); the status is 0 when the handler never called WriteHeader.
// The user and the request URI are escaped by AppendQuoted.
//
// AccessLogWriter buffers lines in memory and writes them out and syncs the
// file once a period (1 s) on its own thread; a buffer that reaches 256 KiB
// before then wakes the thread to write it out early (the sync still comes
// once a period). A request only appends to the buffer under a short lock;
// the full buffer is swapped for an empty one under that lock and written and
// synced outside it, so no request ever waits for the disk.
//
// Thread safety: AccessLogWriter may be used from any number of threads;
// every Write lands whole, never interleaved with another. A RevProxyLogger
// belongs to the request it was made for.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "http/server.h"

namespace vorsel::revproxy {

class AccessLogWriter {
 public:
  struct Options {
    std::chrono::nanoseconds period = std::chrono::seconds(1);
    size_t bufferSize = 256 * 1024;
  };

  // Opens path for appending (created 0644 when missing) and starts the
  // flushing thread.
  static core::Result<std::shared_ptr<AccessLogWriter>> Open(std::string path);
  static core::Result<std::shared_ptr<AccessLogWriter>> Open(std::string path, Options options);
  ~AccessLogWriter();
  AccessLogWriter(const AccessLogWriter&) = delete;
  AccessLogWriter& operator=(const AccessLogWriter&) = delete;

  // Appends one line to the buffer. After Close, or while the file is not
  // open, lines are dropped.
  void Write(std::string_view line);
  // Writes out what is buffered and syncs the file.
  core::Status Flush();
  // Flushes, closes the file and opens the same name again (for rotation).
  // On failure the writer keeps no file: lines are dropped until a later
  // Reopen succeeds.
  core::Status Reopen();
  // Stops the flushing thread, flushes and closes the file. Idempotent.
  void Close();

  const std::string& Path() const { return path_; }

 private:
  AccessLogWriter(std::string path, Options options, int fd);
  void FlushLoop(std::stop_token stop);
  // Writes out what is buffered, then syncs the file when sync (with fileMu_).
  core::Status FlushLocked(bool sync);
  std::string NewChunk() const;
  void Recycle();

  const std::string path_;
  const Options options_;

  // Serialises everything that touches the descriptor; never taken by Write.
  std::mutex fileMu_;
  int fd_ = -1;
  std::vector<std::string> writing_;  // the chunks being written out (with fileMu_)
  std::string spare_;                 // an empty chunk to put in place of cur_ (with fileMu_)

  // Guards the chunks requests append to; held only to append or swap.
  // Lines go into cur_, reserved to bufferSize; when a line does not fit,
  // cur_ moves to filled_ and an empty chunk (from free_ when there is one)
  // takes its place, so an append never moves what is already buffered.
  alignas(64) std::mutex bufMu_;  // on a cache line apart from the flusher's state
  std::condition_variable_any wake_;
  std::string cur_;
  std::vector<std::string> filled_;
  std::vector<std::string> free_;  // empty reserved chunks for reuse
  size_t pending_ = 0;             // bytes in cur_ and filled_
  bool open_ = true;               // false once closed
  bool full_ = false;              // pending_ reached bufferSize: flush early

  std::once_flag closeOnce_;
  std::jthread flusher_;
};

// Opens the access log; on failure logs "Failed to open access log, %q: %s"
// and returns null (the proxy then runs without an access log).
std::shared_ptr<AccessLogWriter> CreateOutputWriter(const std::string& path);

// Appends text escaped for a log line, without surrounding quotes: invalid
// UTF-8 bytes as \xNN, `"` and `\` after a backslash, printable characters
// (letters, marks, numbers, punctuation, symbols, the ASCII space) as they
// are, \a \b \t \n \v \f \r, other controls below 32 as \xNN, other
// characters as \uNNNN or \UNNNNNNNN.
void AppendQuoted(std::string& buf, std::string_view text);

// The facts of one line.
struct AccessLog {
  core::WallTime RequestTime;
  const http::Request* Request = nullptr;
  core::WallTime ResponseTime;
  struct {
    int Status = 0;
    int64_t Size = 0;
  } Response;
};

// Appends the line of entry (with its line feed).
void AppendLogLine(std::string& buf, const AccessLog& entry);

// The response writer the access-log wrapper hands the inner handler.
// Flush does nothing: flushing does not pass through the access log.
class RevProxyLogger final : public http::ResponseWriter {
 public:
  RevProxyLogger(AccessLogWriter* accesslog, http::ResponseWriter& w, const http::Request& r, const core::Clock& clock);

  http::Header& Headers() override { return responseWriter_.Headers(); }
  void WriteHeader(int status) override;
  core::Result<size_t> Write(std::string_view data) override;
  core::Status Flush() override { return {}; }
  std::optional<http::HijackedConn> Hijack() override { return responseWriter_.Hijack(); }
  void Abort() override { responseWriter_.Abort(); }
  core::Status Complete() override { return responseWriter_.Complete(); }

  // Writes the line when an access log is present.
  void Log();
  const AccessLog& Data() const { return data_; }

 private:
  AccessLogWriter* accesslog_;
  http::ResponseWriter& responseWriter_;
  const core::Clock& clock_;
  AccessLog data_;
};

// Wraps handler so that every request it serves is logged to accesslog
// (which may be null: then nothing is written). An exception from the handler
// passes through and leaves no line.
std::shared_ptr<http::Handler> LoggingHandlerFunc(std::shared_ptr<http::Handler> handler,
                                                  std::shared_ptr<AccessLogWriter> accesslog,
                                                  const core::Clock& clock = core::RealClock::Instance());

}  // namespace vorsel::revproxy
