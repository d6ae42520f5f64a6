#include "revproxy/access_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <optional>

#include "agentlib/native_handler.h"
#include "core/hex.h"
#include "core/log.h"
#include "core/percent.h"
#include "core/quote.h"
#include "core/utf8.h"
#include "crypto/base64.h"
#include "http/url.h"

namespace vorsel::revproxy {
namespace {

// Past this much unwritten text (the disk stalled for a long time), lines are
// dropped rather than letting the buffer grow without bound.
constexpr size_t kMaxPendingFactor = 64;
// Lines are buffered in chunks of at most this size, small enough to stay in
// a core's cache between being filled and written out.
constexpr size_t kChunkSize = 32 * 1024;
// Written-out chunks kept for reuse, so a steady load allocates none.
constexpr size_t kFreeChunks = 16;
// A thread's line buffer that grew past this (one huge line) is let go.
constexpr size_t kMaxLineBuffer = 64 * 1024;

core::Result<int> OpenAppend(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return core::Err(core::PathError("open", path, errno));
  return fd;
}

core::Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::Err(core::Error("write: " + core::ErrnoText(errno)));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// The user name of a request: from the userinfo of an absolute target, else
// from basic authorization; empty when there is none.
std::string UserName(const http::Request& r) {
  std::string_view target = r.target;
  if (!target.starts_with('/') && target.find("://") != std::string_view::npos) {
    if (auto u = http::ParseURL(target); u && u->HasUser) {
      std::string_view info = u->User;
      info = info.substr(0, info.find(':'));
      return std::string(core::TrimSpace(core::PercentDecoded(info, false)));
    }
  }
  const auto& values = r.header.Values("Authorization");
  if (values.empty()) return {};
  std::string_view auth = values.front();
  constexpr std::string_view kBasic = "basic ";
  if (auth.size() < kBasic.size()) return {};
  for (size_t i = 0; i < kBasic.size(); ++i) {
    char c = auth[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kBasic[i]) return {};
  }
  auto decoded = crypto::Base64StdDecode(auth.substr(kBasic.size()));
  if (!decoded) return {};
  size_t colon = decoded->find(':');
  if (colon == std::string::npos) return {};
  return std::string(core::TrimSpace(std::string_view(*decoded).substr(0, colon)));
}

void AppendDigits(std::string& buf, long v, int width) {
  char tmp[20];
  int n = 0;
  do {
    tmp[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0 || n < width);
  while (n > 0) buf.push_back(tmp[--n]);
}

// "04/Mar/2024:09:05:03 +0100" of the second tt, in the local zone.
void FormatTime(std::string& buf, std::time_t tt) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
  localtime_r(&tt, &tm);
  AppendDigits(buf, tm.tm_mday, 2);
  buf.push_back('/');
  buf.append(kMonths[tm.tm_mon]);
  buf.push_back('/');
  AppendDigits(buf, tm.tm_year + 1900L, 4);
  buf.push_back(':');
  AppendDigits(buf, tm.tm_hour, 2);
  buf.push_back(':');
  AppendDigits(buf, tm.tm_min, 2);
  buf.push_back(':');
  AppendDigits(buf, tm.tm_sec, 2);
  buf.push_back(' ');
  long off = tm.tm_gmtoff / 60;
  buf.push_back(off < 0 ? '-' : '+');
  if (off < 0) off = -off;
  AppendDigits(buf, off / 60, 2);
  AppendDigits(buf, off % 60, 2);
}

// localtime_r takes the C library's zone lock: each thread keeps the text of
// the last second it formatted, as requests come many to a second. The view
// holds until the thread formats another second.
std::string_view TimeText(core::WallTime t) {
  struct Cache {
    std::time_t second = -1;
    std::string text;
  };
  thread_local Cache cache;
  auto tt = static_cast<std::time_t>(std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count());
  if (tt != cache.second) {
    cache.text.clear();
    FormatTime(cache.text, tt);
    cache.second = tt;
  }
  return cache.text;
}

}  // namespace

// ---------------------------------------------------------------------------
// The file writer.

AccessLogWriter::AccessLogWriter(std::string path, Options options, int fd)
    : path_(std::move(path)), options_(options), fd_(fd) {
  cur_ = NewChunk();
  spare_ = NewChunk();
  flusher_ = std::jthread([this](std::stop_token stop) { FlushLoop(stop); });
}

core::Result<std::shared_ptr<AccessLogWriter>> AccessLogWriter::Open(std::string path) {
  return Open(std::move(path), Options{});
}

core::Result<std::shared_ptr<AccessLogWriter>> AccessLogWriter::Open(std::string path, Options options) {
  auto fd = OpenAppend(path);
  if (!fd) return core::Err(fd.error());
  return std::shared_ptr<AccessLogWriter>(new AccessLogWriter(std::move(path), options, *fd));
}

AccessLogWriter::~AccessLogWriter() { Close(); }

std::string AccessLogWriter::NewChunk() const {
  std::string chunk;
  chunk.reserve(std::min(options_.bufferSize, kChunkSize));
  return chunk;
}

void AccessLogWriter::Write(std::string_view line) {
  bool wake = false;
  {
    std::lock_guard lock(bufMu_);
    if (!open_ || pending_ + line.size() > options_.bufferSize * kMaxPendingFactor) return;
    if (!cur_.empty() && cur_.size() + line.size() > cur_.capacity()) {
      // The flusher is behind: start another chunk rather than moving this one.
      filled_.push_back(std::move(cur_));
      if (free_.empty()) {
        cur_ = NewChunk();
      } else {
        cur_ = std::move(free_.back());
        free_.pop_back();
      }
    }
    cur_.append(line);
    pending_ += line.size();
    if (!full_ && pending_ >= options_.bufferSize) wake = full_ = true;
  }
  if (wake) wake_.notify_one();
}

core::Status AccessLogWriter::FlushLocked(bool sync) {
  if (spare_.capacity() < std::min(options_.bufferSize, kChunkSize)) spare_ = NewChunk();
  {
    std::lock_guard lock(bufMu_);
    writing_.swap(filled_);
    if (!cur_.empty()) {
      writing_.push_back(std::move(cur_));
      cur_ = std::move(spare_);
      spare_ = std::string();
    }
    pending_ = 0;
    full_ = false;
  }
  core::Status st;
  if (fd_ < 0) {
    st = core::Err("access log " + path_ + " is not open");
  } else {
    for (const std::string& chunk : writing_) {
      st = WriteAll(fd_, chunk);
      if (!st) break;
    }
  }
  Recycle();
  if (!st || !sync) return st;
  if (::fsync(fd_) != 0) return core::Err(core::Error("fsync: " + core::ErrnoText(errno)));
  return {};
}

// Empties the written chunks and keeps a few of them for reuse (with fileMu_).
void AccessLogWriter::Recycle() {
  std::erase_if(writing_, [](const std::string& c) { return c.capacity() > kChunkSize * 2; });
  for (std::string& c : writing_) c.clear();
  if (spare_.capacity() < std::min(options_.bufferSize, kChunkSize) && !writing_.empty()) {
    spare_ = std::move(writing_.back());
    writing_.pop_back();
  }
  if (!writing_.empty()) {
    std::lock_guard lock(bufMu_);
    while (!writing_.empty() && free_.size() < kFreeChunks) {
      free_.push_back(std::move(writing_.back()));
      writing_.pop_back();
    }
  }
  writing_.clear();
}

core::Status AccessLogWriter::Flush() {
  std::lock_guard lock(fileMu_);
  return FlushLocked(true);
}

core::Status AccessLogWriter::Reopen() {
  std::lock_guard lock(fileMu_);
  {
    std::lock_guard b(bufMu_);
    if (!open_) return core::Err("access log " + path_ + " is closed");
  }
  if (fd_ >= 0) {
    (void)FlushLocked(true);
    ::close(fd_);
    fd_ = -1;
  }
  auto fd = OpenAppend(path_);
  if (!fd) return core::Err(fd.error());
  fd_ = *fd;
  return {};
}

void AccessLogWriter::Close() {
  std::call_once(closeOnce_, [this] {
    {
      std::lock_guard lock(bufMu_);
      open_ = false;  // later lines are dropped; what is buffered is written below
    }
    flusher_.request_stop();
    flusher_.join();
    std::lock_guard lock(fileMu_);
    if (fd_ >= 0) {
      (void)FlushLocked(true);
      ::close(fd_);
      fd_ = -1;
    }
  });
}

void AccessLogWriter::FlushLoop(std::stop_token stop) {
  auto lastSync = std::chrono::steady_clock::now();
  while (!stop.stop_requested()) {
    {
      std::unique_lock lock(bufMu_);
      wake_.wait_for(lock, stop, options_.period, [this] { return full_; });
    }
    if (stop.stop_requested()) return;
    // A full buffer is written out at once; the file is synced once a period,
    // however often the buffer fills in between.
    const auto now = std::chrono::steady_clock::now();
    const bool sync = now - lastSync >= options_.period;
    std::lock_guard lock(fileMu_);
    (void)FlushLocked(sync);
    if (sync) lastSync = now;
  }
}

std::shared_ptr<AccessLogWriter> CreateOutputWriter(const std::string& path) {
  auto w = AccessLogWriter::Open(path);
  if (!w) {
    core::Logf("Failed to open access log, %q: %s", path, w.error());
    return nullptr;
  }
  return *w;
}

// ---------------------------------------------------------------------------
// The line.

namespace {

// The line is written through a pointer into room reserved up front: one
// growth of the buffer per line instead of a check per piece.
char* Put(char* out, std::string_view text) {
  if (!text.empty()) std::memcpy(out, text.data(), text.size());
  return out + text.size();
}

char* PutHex(char* out, uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) *out++ = core::kHexLower[(v >> shift) & 0xF];
  return out;
}

char* PutInt(char* out, int64_t v) { return std::to_chars(out, out + 20, v).ptr; }

// The most one input byte becomes: DEL is "\u007f".
constexpr size_t kQuotedPerByte = 6;

char* QuoteTo(char* out, std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    // A run of printable ASCII that needs no escape is copied in one go.
    size_t run = i;
    while (run < text.size()) {
      unsigned char b = static_cast<unsigned char>(text[run]);
      if (b < 0x20 || b >= 0x7F || b == '"' || b == '\\') break;
      ++run;
    }
    if (run > i) {
      out = Put(out, text.substr(i, run - i));
      i = run;
      if (i == text.size()) break;
    }
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      char esc = 0;
      switch (c) {
        case '"':
          esc = '"';
          break;
        case '\\':
          esc = '\\';
          break;
        case '\a':
          esc = 'a';
          break;
        case '\b':
          esc = 'b';
          break;
        case '\t':
          esc = 't';
          break;
        case '\n':
          esc = 'n';
          break;
        case '\v':
          esc = 'v';
          break;
        case '\f':
          esc = 'f';
          break;
        case '\r':
          esc = 'r';
          break;
        default:
          break;
      }
      *out++ = '\\';
      if (esc != 0) {
        *out++ = esc;
      } else if (c < 0x20) {
        *out++ = 'x';
        out = PutHex(out, c, 2);
      } else {
        *out++ = 'u';
        out = PutHex(out, c, 4);
      }
      continue;
    }
    core::DecodedRune d = core::DecodeRune(text.substr(i));
    if (d.rune == core::kRuneError && d.width == 1) {
      out = Put(out, "\\x");
      out = PutHex(out, c, 2);
    } else if (core::IsPrint(d.rune)) {
      out = Put(out, text.substr(i, d.width));
    } else if (d.rune <= 0xFFFF) {
      out = Put(out, "\\u");
      out = PutHex(out, d.rune, 4);
    } else {
      out = Put(out, "\\U");
      out = PutHex(out, d.rune, 8);
    }
    i += d.width;
  }
  return out;
}

}  // namespace

void AppendQuoted(std::string& buf, std::string_view text) {
  size_t old = buf.size();
  buf.resize_and_overwrite(old + kQuotedPerByte * text.size(),
                           [&](char* p, size_t) { return static_cast<size_t>(QuoteTo(p + old, text) - p); });
}

void AppendLogLine(std::string& buf, const AccessLog& entry) {
  const http::Request& r = *entry.Request;
  std::string_view host = agentlib::StripPort(r.remoteAddr);
  std::string user = UserName(r);
  std::string_view uri = r.target;
  if (r.protoMajor == 2 && r.method == "CONNECT" && !r.host.empty()) uri = r.host;
  std::string_view time = TimeText(entry.RequestTime);

  // Fixed text, two numbers of at most 20 characters and the time.
  constexpr size_t kFixed = 16 + 2 * 20;
  size_t room = host.size() + kQuotedPerByte * (user.size() + uri.size()) + r.method.size() + r.protocol.size() +
                time.size() + kFixed;
  size_t old = buf.size();
  buf.resize_and_overwrite(old + room, [&](char* p, size_t) {
    char* out = Put(p + old, host);
    out = Put(out, " - ");
    if (user.empty()) {
      *out++ = '-';
    } else {
      out = QuoteTo(out, user);
    }
    out = Put(out, " [");
    out = Put(out, time);
    out = Put(out, "] \"");
    out = Put(out, r.method);
    *out++ = ' ';
    out = QuoteTo(out, uri);
    *out++ = ' ';
    out = Put(out, r.protocol);
    out = Put(out, "\" ");
    out = PutInt(out, entry.Response.Status);
    *out++ = ' ';
    out = PutInt(out, entry.Response.Size);
    *out++ = '\n';
    return static_cast<size_t>(out - p);
  });
}

// ---------------------------------------------------------------------------
// The recording writer and the wrapper.

RevProxyLogger::RevProxyLogger(AccessLogWriter* accesslog, http::ResponseWriter& w, const http::Request& r,
                               const core::Clock& clock)
    : accesslog_(accesslog), responseWriter_(w), clock_(clock) {
  data_.RequestTime = clock_.Now();
  data_.Request = &r;
}

void RevProxyLogger::WriteHeader(int status) {
  data_.ResponseTime = clock_.Now();
  data_.Response.Status = status;
  responseWriter_.WriteHeader(status);
}

core::Result<size_t> RevProxyLogger::Write(std::string_view data) {
  auto n = responseWriter_.Write(data);
  if (n) data_.Response.Size += static_cast<int64_t>(*n);
  return n;
}

void RevProxyLogger::Log() {
  if (accesslog_ == nullptr) return;
  // Formatted into a buffer each thread keeps, then appended in one go.
  thread_local std::string line;
  line.clear();
  AppendLogLine(line, data_);
  accesslog_->Write(line);
  if (line.capacity() > kMaxLineBuffer) line = std::string();
}

namespace {

class LoggingHandler final : public http::Handler {
 public:
  LoggingHandler(std::shared_ptr<http::Handler> inner, std::shared_ptr<AccessLogWriter> log, const core::Clock& clock)
      : inner_(std::move(inner)), log_(std::move(log)), clock_(clock) {}

  void ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    RevProxyLogger logger(log_.get(), w, r, clock_);
    inner_->ServeHTTP(logger, r);
    logger.Log();
  }

 private:
  std::shared_ptr<http::Handler> inner_;
  std::shared_ptr<AccessLogWriter> log_;
  const core::Clock& clock_;
};

}  // namespace

std::shared_ptr<http::Handler> LoggingHandlerFunc(std::shared_ptr<http::Handler> handler,
                                                  std::shared_ptr<AccessLogWriter> accesslog,
                                                  const core::Clock& clock) {
  return std::make_shared<LoggingHandler>(std::move(handler), std::move(accesslog), clock);
}

}  // namespace vorsel::revproxy
