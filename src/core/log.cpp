/*
 * Writes timestamped log entries to a replaceable sink and ends the process on fatal errors.
 * Logger builds each entry as one string and passes it to the sink in a single call, and the
 * sink's own mutex keeps entries from mixing. The logger's mutex guards just the choice of sink
 * and clock; work on a sink uses a shared_ptr copy, so a sink replaced meanwhile lives until the
 * call ends. Log and Fatal go through one process-wide logger.
 */
#include "core/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace vorsel::core {

namespace {

// Writes all of data to fd, retrying short writes and interruptions.
void WriteAll(int fd, std::string_view data) {
  const char* p = data.data();
  size_t n = data.size();
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      // An interrupted call has written nothing, so the same bytes are tried again.
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing log
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
}

// A static inside a function is built on first use, so the hook can be set even while other
// globals are being initialized.
std::mutex& FatalMu() {
  static std::mutex mu;
  return mu;
}

FatalHook& FatalHookRef() {
  static FatalHook hook;
  return hook;
}

}  // namespace

void FdLogSink::Write(std::string_view entry) {
  std::lock_guard<std::mutex> lock(mu_);  // a short write is finished before the next entry
  WriteAll(fd_, entry);
}

// All callers share one sink and therefore one mutex, which keeps entries from different loggers
// whole.
std::shared_ptr<LogSink> StderrLogSink() {
  static auto sink = std::make_shared<FdLogSink>(STDERR_FILENO);
  return sink;
}

std::shared_ptr<LogSink> StdoutLogSink() {
  static auto sink = std::make_shared<FdLogSink>(STDOUT_FILENO);
  return sink;
}

Result<std::shared_ptr<FileLogSink>> FileLogSink::Open(const std::string& path, unsigned mode) {
  // O_APPEND puts each write at the current end of the file, even when another process appends
  // too. O_CLOEXEC keeps the descriptor out of programs started by exec.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return Err(PathError("open", path, errno));
  return std::shared_ptr<FileLogSink>(new FileLogSink(path, mode, fd));
}

FileLogSink::~FileLogSink() {
  if (fd_ >= 0) ::close(fd_);
}

void FileLogSink::Write(std::string_view entry) {
  std::lock_guard<std::mutex> lock(mu_);
  if (fd_ >= 0) WriteAll(fd_, entry);
}

void FileLogSink::Flush() {
  std::lock_guard<std::mutex> lock(mu_);
  if (fd_ >= 0) ::fsync(fd_);
}

Status FileLogSink::Reopen() {
  // The new file is opened before the old one is closed, so a failure leaves logging on the old
  // descriptor. After a rename by log rotation, this moves output to a fresh file at the path.
  int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, static_cast<mode_t>(mode_));
  if (fd < 0) return Err(PathError("open", path_, errno));
  std::lock_guard<std::mutex> lock(mu_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  return Ok();
}

void FileLogSink::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  if (fd_ >= 0) ::close(fd_);
  // With -1 stored, Write and Flush do nothing and a second Close is harmless; Reopen can start
  // output again.
  fd_ = -1;
}

void MemoryLogSink::Write(std::string_view entry) {
  std::lock_guard<std::mutex> lock(mu_);
  entries_.emplace_back(entry);
}

std::vector<std::string> MemoryLogSink::Entries() const {
  std::lock_guard<std::mutex> lock(mu_);
  return entries_;
}

std::vector<std::string> MemoryLogSink::Messages() const {
  std::vector<std::string> out;
  std::lock_guard<std::mutex> lock(mu_);
  // Length of the timestamp that Logger::Prefix writes: 27 characters, with the terminating zero
  // taken off. The two layouts must stay in step.
  constexpr size_t kPrefix = sizeof("2006/01/02 15:04:05.000000 ") - 1;
  for (const auto& e : entries_) {
    std::string m = e.size() >= kPrefix ? e.substr(kPrefix) : e;
    if (!m.empty() && m.back() == '\n') m.pop_back();
    out.push_back(std::move(m));
  }
  return out;
}

std::string MemoryLogSink::Text() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::string out;
  for (const auto& e : entries_) out += e;
  return out;
}

void MemoryLogSink::Clear() {
  std::lock_guard<std::mutex> lock(mu_);
  entries_.clear();
}

// A null sink means stderr and a null clock means the real one. The clock is held as a plain
// pointer, so it must outlive its use here.
Logger::Logger(std::shared_ptr<LogSink> sink, const Clock* clock)
    : sink_(sink ? std::move(sink) : StderrLogSink()), clock_(clock ? clock : &RealClock::Instance()) {}

std::string Logger::Prefix(WallTime t) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  int64_t secs = us / 1000000;
  int64_t frac = us % 1000000;
  // Division truncates toward zero, so times before 1970 need a borrow: -1 microsecond gives 0 and
  // -1, corrected to second -1 and fraction 999999.
  if (frac < 0) {
    frac += 1000000;
    secs -= 1;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%04d/%02d/%02d %02d:%02d:%02d.%06d ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(frac));
  return buf;
}

void Logger::Print(std::string_view text) {
  // The logger's lock covers only picking the sink and clock: the time is
  // read and formatted (localtime_r) outside it, and the sink, which keeps
  // its entries whole itself, writes outside it too. A sink that blocks (a
  // stalled stderr) holds up the threads writing to it, never a change of
  // sink or anything else the logger does.
  std::shared_ptr<LogSink> sink;
  const Clock* clock;
  {
    std::lock_guard<std::mutex> lock(mu_);
    sink = sink_;
    clock = clock_;
  }
  // As the time is read outside any lock, entries from two threads can reach the sink slightly out
  // of time order.
  std::string entry = Prefix(clock->Now());
  entry.reserve(entry.size() + text.size() + 1);
  entry += text;
  if (text.empty() || text.back() != '\n') entry.push_back('\n');
  sink->Write(entry);
}

void Logger::SetSink(std::shared_ptr<LogSink> sink) {
  std::lock_guard<std::mutex> lock(mu_);
  sink_ = sink ? std::move(sink) : StderrLogSink();
}

std::shared_ptr<LogSink> Logger::Sink() const {
  std::lock_guard<std::mutex> lock(mu_);
  return sink_;
}

void Logger::SetClock(const Clock* clock) {
  std::lock_guard<std::mutex> lock(mu_);
  clock_ = clock ? clock : &RealClock::Instance();
}

void Logger::Flush() {
  // Sink() releases the logger's lock before returning, so a slow fsync does not block Print.
  std::shared_ptr<LogSink> sink = Sink();
  sink->Flush();
}

Status Logger::Reopen() {
  std::shared_ptr<LogSink> sink = Sink();
  return sink->Reopen();
}

void Logger::Close() {
  std::shared_ptr<LogSink> sink = Sink();
  sink->Close();
}

Logger& DefaultLogger() {
  static Logger* logger = new Logger(StderrLogSink());  // never destroyed: usable until exit
  return *logger;
}

void Log(std::string_view text) { DefaultLogger().Print(text); }

FatalHook SetFatalHook(FatalHook hook) {
  std::lock_guard<std::mutex> lock(FatalMu());
  // The previous hook goes back to the caller, who can restore it later.
  FatalHook old = std::move(FatalHookRef());
  FatalHookRef() = std::move(hook);
  return old;
}

void Fatal(std::string_view text) {
  DefaultLogger().Print(text);
  // Flushing must come before the exit below, because _Exit runs no destructors or atexit
  // handlers.
  DefaultLogger().Flush();
  FatalHook hook;
  {
    std::lock_guard<std::mutex> lock(FatalMu());
    // The hook is copied and called after the lock is released, so it may itself call SetFatalHook
    // without deadlock.
    hook = FatalHookRef();
  }
  if (hook) {
    hook(text);
    // Even if the hook returns, the throw keeps control from going back to the code that called
    // Fatal.
    throw FatalError{std::string(text)};
  }
  // Writes out buffered stdio output, which _Exit is not required to do.
  std::fflush(nullptr);
  std::_Exit(1);
}

}  // namespace vorsel::core
