#include "revproxy/access_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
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
  const std::string& auth = r.header.Get("Authorization");
  constexpr std::string_view kBasic = "basic ";
  if (auth.size() < kBasic.size()) return {};
  for (size_t i = 0; i < kBasic.size(); ++i) {
    char c = auth[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kBasic[i]) return {};
  }
  auto decoded = crypto::Base64StdDecode(std::string_view(auth).substr(kBasic.size()));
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
// the last second it formatted, as requests come many to a second.
void AppendTime(std::string& buf, core::WallTime t) {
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
  buf.append(cache.text);
}

void AppendInt(std::string& buf, int64_t v) {
  char tmp[24];
  auto res = std::to_chars(tmp, tmp + sizeof tmp, v);
  buf.append(tmp, res.ptr);
}

void AppendHex(std::string& buf, uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) buf.push_back(core::kHexLower[(v >> shift) & 0xF]);
}

}  // namespace

// ---------------------------------------------------------------------------
// The file writer.

AccessLogWriter::AccessLogWriter(std::string path, Options options, int fd)
    : path_(std::move(path)), options_(options), fd_(fd) {
  buf_.reserve(options_.bufferSize);
  spare_.reserve(options_.bufferSize);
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

void AccessLogWriter::Write(std::string_view line) {
  bool wake = false;
  {
    std::lock_guard lock(bufMu_);
    if (!open_ || buf_.size() + line.size() > options_.bufferSize * kMaxPendingFactor) return;
    buf_.append(line);
    if (!full_ && buf_.size() >= options_.bufferSize) wake = full_ = true;
  }
  if (wake) wake_.notify_one();
}

core::Status AccessLogWriter::FlushLocked() {
  spare_.clear();
  {
    std::lock_guard lock(bufMu_);
    buf_.swap(spare_);
    full_ = false;
  }
  if (fd_ < 0) {
    spare_.clear();
    return core::Err("access log " + path_ + " is not open");
  }
  auto st = WriteAll(fd_, spare_);
  spare_.clear();
  if (spare_.capacity() > options_.bufferSize * 2) spare_.shrink_to_fit();
  if (!st) return st;
  if (::fsync(fd_) != 0) return core::Err(core::Error("fsync: " + core::ErrnoText(errno)));
  return {};
}

core::Status AccessLogWriter::Flush() {
  std::lock_guard lock(fileMu_);
  return FlushLocked();
}

core::Status AccessLogWriter::Reopen() {
  std::lock_guard lock(fileMu_);
  {
    std::lock_guard b(bufMu_);
    if (!open_) return core::Err("access log " + path_ + " is closed");
  }
  if (fd_ >= 0) {
    (void)FlushLocked();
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
      (void)FlushLocked();
      ::close(fd_);
      fd_ = -1;
    }
  });
}

void AccessLogWriter::FlushLoop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    {
      std::unique_lock lock(bufMu_);
      wake_.wait_for(lock, stop, options_.period, [this] { return full_; });
    }
    if (stop.stop_requested()) return;
    std::lock_guard lock(fileMu_);
    (void)FlushLocked();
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

void AppendQuoted(std::string& buf, std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      switch (c) {
        case '"':
          buf.append("\\\"");
          continue;
        case '\\':
          buf.append("\\\\");
          continue;
        case '\a':
          buf.append("\\a");
          continue;
        case '\b':
          buf.append("\\b");
          continue;
        case '\t':
          buf.append("\\t");
          continue;
        case '\n':
          buf.append("\\n");
          continue;
        case '\v':
          buf.append("\\v");
          continue;
        case '\f':
          buf.append("\\f");
          continue;
        case '\r':
          buf.append("\\r");
          continue;
        default:
          break;
      }
      if (c >= 0x20 && c < 0x7F) {
        buf.push_back(static_cast<char>(c));
      } else if (c < 0x20) {
        buf.append("\\x");
        AppendHex(buf, c, 2);
      } else {
        buf.append("\\u");
        AppendHex(buf, c, 4);
      }
      continue;
    }
    core::DecodedRune d = core::DecodeRune(text.substr(i));
    if (d.rune == core::kRuneError && d.width == 1) {
      buf.append("\\x");
      AppendHex(buf, c, 2);
    } else if (core::IsPrint(d.rune)) {
      buf.append(text.substr(i, d.width));
    } else if (d.rune <= 0xFFFF) {
      buf.append("\\u");
      AppendHex(buf, d.rune, 4);
    } else {
      buf.append("\\U");
      AppendHex(buf, d.rune, 8);
    }
    i += d.width;
  }
}

void AppendLogLine(std::string& buf, const AccessLog& entry) {
  const http::Request& r = *entry.Request;
  std::string_view host = agentlib::StripPort(r.remoteAddr);
  std::string user = UserName(r);
  std::string_view uri = r.target;
  if (r.protoMajor == 2 && r.method == "CONNECT" && !r.host.empty()) uri = r.host;

  buf.reserve(buf.size() + 3 * (user.size() + host.size() + uri.size() + r.method.size() + r.protocol.size() + 50) / 2);
  buf.append(host);
  buf.append(" - ");
  if (user.empty()) {
    buf.push_back('-');
  } else {
    AppendQuoted(buf, user);
  }
  buf.append(" [");
  AppendTime(buf, entry.RequestTime);
  buf.append("] \"");
  buf.append(r.method);
  buf.push_back(' ');
  AppendQuoted(buf, uri);
  buf.push_back(' ');
  buf.append(r.protocol);
  buf.append("\" ");
  AppendInt(buf, entry.Response.Status);
  buf.push_back(' ');
  AppendInt(buf, entry.Response.Size);
  buf.push_back('\n');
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
  std::string line;
  AppendLogLine(line, data_);
  accesslog_->Write(line);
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
