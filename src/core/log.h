// The log facility.
//
// A Logger writes one entry per call: the local time as
// "YYYY/MM/DD HH:MM:SS.uuuuuu ", the text, and a line end unless the text
// already ends in one; each entry reaches its sink in one Write. Sinks:
// standard error (the default), standard output, a file that can be re-opened
// on demand (after rotation), a discarding sink, and MemoryLogSink for tests.
//
// Log/Logf write through the process-wide default logger. Fatal logs, flushes
// and ends the process with exit status 1; a test may install a hook instead.
//
// Thread safety: loggers and sinks may be used from any number of threads;
// entries never interleave. The logger formats an entry (time included)
// without holding any lock and each sink serialises its own writes, so a sink
// that blocks stalls only the threads writing to it.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/sprintf.h"

namespace vorsel::core {

class LogSink {
 public:
  virtual ~LogSink() = default;
  // Writes one complete entry (prefix, text and line end). Called from any
  // thread without the logger's lock: a sink keeps concurrent entries whole.
  virtual void Write(std::string_view entry) = 0;
  virtual void Flush() {}
  // Re-opens the underlying file, if any.
  virtual Status Reopen() { return Ok(); }
  // Closes the underlying file, if any; later entries are dropped until a
  // Reopen succeeds.
  virtual void Close() {}
};

// Standard error or standard output (write(2) on the descriptor).
class FdLogSink final : public LogSink {
 public:
  explicit FdLogSink(int fd) : fd_(fd) {}
  void Write(std::string_view entry) override;

 private:
  std::mutex mu_;  // one entry at a time
  int fd_;
};
std::shared_ptr<LogSink> StderrLogSink();
std::shared_ptr<LogSink> StdoutLogSink();

// Drops everything.
class DiscardLogSink final : public LogSink {
 public:
  void Write(std::string_view) override {}
};

// Appends to a file (created with `mode`, less the umask, when missing);
// Reopen closes and opens the path again with the same settings, so writing
// goes on in a new file of that name after the old one was moved away.
class FileLogSink final : public LogSink {
 public:
  static Result<std::shared_ptr<FileLogSink>> Open(const std::string& path, unsigned mode = 0666);
  ~FileLogSink() override;
  void Write(std::string_view entry) override;
  void Flush() override;
  Status Reopen() override;
  void Close() override;
  const std::string& Path() const { return path_; }

 private:
  FileLogSink(std::string path, unsigned mode, int fd) : path_(std::move(path)), mode_(mode), fd_(fd) {}
  std::string path_;
  unsigned mode_;
  std::mutex mu_;
  int fd_;  // guarded by mu_
};

// Keeps every entry, for tests.
class MemoryLogSink final : public LogSink {
 public:
  void Write(std::string_view entry) override;
  // All entries as written (with prefix and line end).
  std::vector<std::string> Entries() const;
  // The entries without their time prefix and line end.
  std::vector<std::string> Messages() const;
  // Everything written, concatenated.
  std::string Text() const;
  void Clear();

 private:
  mutable std::mutex mu_;
  std::vector<std::string> entries_;  // guarded by mu_
};

class Logger {
 public:
  // A logger writing to sink, with the time of clock (the real clock when null).
  explicit Logger(std::shared_ptr<LogSink> sink, const Clock* clock = nullptr);

  // Writes one entry.
  void Print(std::string_view text);
  template <typename... Args>
  void Printf(std::string_view format, const Args&... args) {
    Print(Sprintf(format, args...));
  }
  void SetSink(std::shared_ptr<LogSink> sink);
  std::shared_ptr<LogSink> Sink() const;
  void SetClock(const Clock* clock);
  void Flush();
  // Re-opens the sink's file, if it has one.
  Status Reopen();
  // Closes the sink's file, if it has one.
  void Close();
  // The prefix an entry written at t gets ("2024/01/02 03:04:05.123456 ").
  static std::string Prefix(WallTime t);

 private:
  mutable std::mutex mu_;
  std::shared_ptr<LogSink> sink_;  // guarded by mu_
  const Clock* clock_;             // guarded by mu_
};

// The process-wide logger (standard error until changed).
Logger& DefaultLogger();
// Writes one entry to the default logger.
void Log(std::string_view text);
template <typename... Args>
void Logf(std::string_view format, const Args&... args) {
  Log(Sprintf(format, args...));
}

// Logs text to the default logger, flushes it and the standard streams, and
// exits with status 1. With a hook installed the hook runs instead of the
// exit (after the logging); if the hook returns, FatalError is thrown so that
// the caller still does not continue.
[[noreturn]] void Fatal(std::string_view text);
template <typename... Args>
[[noreturn]] void Fatalf(std::string_view format, const Args&... args) {
  Fatal(Sprintf(format, args...));
}
using FatalHook = std::function<void(std::string_view text)>;
// Installs a hook (an empty one restores the exit); returns the previous one.
FatalHook SetFatalHook(FatalHook hook);

struct FatalError {
  std::string text;
};

}  // namespace vorsel::core
