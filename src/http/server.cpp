#include "http/server.h"

#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/detail/rfc7230.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>
#include <cassert>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <limits>
#include <optional>
#include <vector>

#include "core/strings.h"
#include "core/sync.h"
#include "http/body_sink.h"
#include "http/field_names.h"
#include "http/h2.h"
#include "http/head_scan.h"
#include "http/request_parse.h"
#include "http/sockaddr.h"
#include "http/stream.h"
#include "http/thread_spare.h"
#include "http/url.h"

namespace vorsel::http {

using namespace std::string_view_literals;

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace net = boost::asio;
using detail::HttpDate;
using detail::IoResult;
using detail::IoStatus;
using detail::ValidHost;

namespace {

const std::vector<std::string> kNoValues;
constexpr size_t kMaxDrain = 256 * 1024;
// What the parse buffer may hold beyond the header limit (a chunk line, a
// trailer, the start of the next request).
constexpr size_t kParseSlack = 4096;
constexpr size_t kReadChunk = 16 * 1024;

// The storage of a connection's read buffer once its bytes are all taken,
// and of a request's target once its handling is over: the thread's next
// connection to read, and its next request, write theirs into it.
using SpareInput = ThreadSpare<std::string, struct SpareInputTag, kRequestSpares>;
using SpareTarget = ThreadSpare<std::string, struct SpareTargetTag, kRequestSpares>;
constexpr size_t kKeptTargetBytes = 4096;

// Leaves text's storage as the spare of its kind (emptied; not one that grew
// beyond limit, nor a text with no storage of its own, which would stand in
// the place of one that has).
template <class Spare>
void KeepSpareText(std::string& text, size_t limit) {
  std::string kept = std::move(text);
  if (kept.capacity() > limit || kept.capacity() <= std::string().capacity()) return;
  kept.clear();
  Spare::Keep(std::move(kept));
}
constexpr size_t kDefaultMaxFields = 1000;
constexpr size_t kDefaultMaxConnections = 16384;
constexpr auto kDefaultHeaderTimeout = std::chrono::seconds(10);
constexpr auto kDefaultIdleTimeout = std::chrono::minutes(2);
// How long the server's own error answers may take to leave, and how long a
// closing connection's input is drained so that the answer is not lost to a
// reset.
constexpr auto kErrorWriteTimeout = std::chrono::seconds(5);
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr size_t kLingerBytes = 64 * 1024;

std::string IoText(const IoResult& r) {
  switch (r.status) {
    case IoStatus::kOk:
      return "";
    case IoStatus::kEof:
      return "EOF";
    case IoStatus::kTimeout:
    case IoStatus::kWouldBlock:
      return "i/o timeout";
    case IoStatus::kInterrupted:
      return "use of closed network connection";
    case IoStatus::kFailed:
      return core::ErrnoText(r.err);
  }
  return "";
}

}  // namespace

// The Date header's value, made once a second per thread.
const std::string& detail::HttpDate() {
  thread_local std::time_t cached = 0;
  thread_local std::string text;
  std::time_t t = std::time(nullptr);
  if (t != cached || text.empty()) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    text = buf;
    cached = t;
  }
  return text;
}

namespace {

// Calls fn with each comma-separated, blank-trimmed element of the values.
template <class F>
void ForEachToken(const std::vector<std::string>& values, F&& fn) {
  for (const auto& v : values) {
    size_t i = 0;
    while (i <= v.size()) {
      size_t j = v.find(',', i);
      if (j == std::string::npos) j = v.size();
      std::string_view part(v.data() + i, j - i);
      while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
      while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
      fn(part);
      i = j + 1;
    }
  }
}

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool HasToken(const std::vector<std::string>& values, std::string_view token) {
  bool found = false;
  ForEachToken(values, [&](std::string_view part) { found = found || EqualFold(part, token); });
  return found;
}

}  // namespace

// Whether the text is a valid Host value: empty, or host[:port] with host a
// registered name (unreserved, percent-encoded and sub-delimiter bytes) or a
// bracketed IPv6 literal, and port digits.
bool detail::ValidHost(std::string_view h) {
  if (h.empty()) return true;
  std::string_view port;
  if (h.front() == '[') {
    size_t close = h.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    for (char c : h.substr(1, close - 1)) {
      if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.')) return false;
    }
    std::string_view rest = h.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
    }
  } else {
    size_t colon = h.find(':');
    std::string_view name = h.substr(0, colon);
    if (colon != std::string_view::npos) port = h.substr(colon + 1);
    for (char c : name) {
      unsigned char u = static_cast<unsigned char>(c);
      if (std::isalnum(u)) continue;
      if (std::strchr("-._~%!$&'()*+,;=", c) != nullptr && c != '\0') continue;
      return false;
    }
  }
  for (char c : port) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

namespace {

// The host of an absolute-form target ("http://user@host:8080/p" gives
// "host:8080"); empty for other forms.
std::string HostOfTarget(std::string_view target) {
  auto t = SplitAbsoluteTarget(target);
  if (!t || !(core::EqualFoldASCII(t->scheme, "http") || core::EqualFoldASCII(t->scheme, "https"))) return "";
  return std::string(t->host);
}

// "HTTP/1.1" for version 11.
std::string ProtocolText(int version) {
  if (version == 11) return std::string("HTTP/1.1"sv);
  if (version == 10) return std::string("HTTP/1.0"sv);
  return "HTTP/" + std::to_string(version / 10) + "." + std::to_string(version % 10);
}

// A request parser that stores the request line and each header field once,
// straight into the request's own record, and hands body bytes to the
// buffer a handler's read gives it.
class RequestParser final : public detail::PlainParser<true> {
 public:
  explicit RequestParser(size_t maxFields) : maxFields_(maxFields) {}

  std::string method;
  std::string target;
  int version = 11;
  Header header;  // every field but Host
  // The Host fields' values, which never reach the handler's header: the
  // first (a request has one) and any after it.
  size_t hostCount = 0;
  std::string host;
  std::vector<std::string> moreHosts;
  bool tooManyFields = false;   // the field count passed the limit
  bool badCoding = false;       // a transfer coding other than one final "chunked"
  bool contentTooLong = false;  // Content-Length beyond int64

  // header_limit and body_limit, remembered for the plain head's scan.
  void HeadLimit(uint32_t bytes) {
    header_limit(bytes);
    headLimit_ = bytes;
  }
  void BodyLimit(boost::optional<uint64_t> bytes) {
    body_limit(bytes);
    bodyLimit_ = bytes;
  }

 private:
  // A head that is whole in the first input and plain (see http/head_scan.h)
  // is read by the quick scan, and Beast's parser is then left out of the
  // request: its body (of the Content-Length, or none) is taken as Beast
  // would, and is_done, keep_alive and the rest answer from the head. The
  // fields reach the request as Beast's callbacks would have put them. A
  // head with a field that asks for the parser's judgement (a
  // Transfer-Encoding, more than one Content-Length, a list not in its plain
  // form) is left to the parser whole. Returns the bytes taken, 0 when the
  // head is left to the parser.
  size_t PutPlainHead(const char* data, size_t n, boost::system::error_code& ec) override {
    constexpr size_t kMaxScanned = 64;
    detail::ScannedField fields[kMaxScanned];
    bhttp::field kinds[kMaxScanned];
    std::string_view methodStr, tgt;
    int ver = 0;
    size_t count = 0;
    const char* end = data + n;
    const char* p = detail::ScanRequestLine(data, end, methodStr, tgt, ver);
    if (p != nullptr) p = detail::ScanFieldLines(p, end, fields, std::min(kMaxScanned, maxFields_), count);
    if (p == nullptr || static_cast<size_t>(p - data) >= headLimit_) return 0;
    detail::FramingHead framing(ver == 11 ? "X / HTTP/1.1\r\n" : "X / HTTP/1.0\r\n", false);
    for (size_t i = 0; i < count; i++) {
      kinds[i] = bhttp::string_to_field(fields[i].name);
      if (!framing.Field(kinds[i], fields[i].value)) return 0;
    }
    if (!framing.End()) return 0;
    StartLine(methodStr, tgt, ver);
    fields_ = count;
    for (size_t i = 0; i < count; i++) {
      TakeField(kinds[i], fields[i].name, fields[i].value);
    }
    // Beast's parser is left out: a request's body is of its Content-Length or none.
    Own(framing, ver == 11, false);
    if (framing.HasLength() && bodyLimit_ && framing.Length() > *bodyLimit_) Refuse(ec);
    return static_cast<size_t>(p - data);
  }

  void StartLine(std::string_view methodStr, std::string_view tgt, int ver) {
    method.assign(methodStr.data(), methodStr.size());
    if (target.capacity() < tgt.size()) target = SpareTarget::Take();
    target.assign(tgt.data(), tgt.size());
    version = ver;
  }

  void on_request_impl(bhttp::verb, beast::string_view methodStr, beast::string_view tgt, int ver,
                       boost::system::error_code&) override {
    StartLine(std::string_view(methodStr.data(), methodStr.size()), std::string_view(tgt.data(), tgt.size()), ver);
  }

  void on_response_impl(int, beast::string_view, int, boost::system::error_code& ec) override {
    ec = bhttp::error::bad_version;
  }

  void on_field_impl(bhttp::field name, beast::string_view nameStr, beast::string_view value,
                     boost::system::error_code& ec) override {
    if (++fields_ > maxFields_) {
      tooManyFields = true;
      ec = bhttp::error::header_limit;
      return;
    }
    if (name == bhttp::field::content_length && !FitsInt64(value)) {
      contentTooLong = true;
      ec = bhttp::error::bad_content_length;
      return;
    }
    TakeField(name, std::string_view(nameStr.data(), nameStr.size()), std::string_view(value.data(), value.size()));
  }

  void TakeField(bhttp::field name, std::string_view nameStr, std::string_view value) {
    if (name == bhttp::field::host) {
      if (hostCount++ == 0) {
        host.assign(value.data(), value.size());
      } else {
        moreHosts.emplace_back(value.data(), value.size());
      }
      return;
    }
    if (name == bhttp::field::transfer_encoding) sawTransferEncoding_ = true;
    if (auto known = detail::CanonicalFieldName(name); !known.empty()) {
      header.AddParsedCanonical(known, value);
    } else {
      header.AddParsed(nameStr, value);
    }
  }

  void on_header_impl(boost::system::error_code& ec) override {
    if (!sawTransferEncoding_) return;
    const auto& te = header.Values("Transfer-Encoding");
    int codings = 0;
    bool chunkedOnly = true;
    ForEachToken(te, [&](std::string_view part) {
      if (part.empty()) return;
      codings++;
      if (!EqualFold(part, "chunked")) chunkedOnly = false;
    });
    if (codings != 1 || !chunkedOnly) {
      badCoding = true;
      ec = bhttp::error::bad_transfer_encoding;
    }
  }

  static bool FitsInt64(beast::string_view v) {
    uint64_t n = 0;
    for (char c : v) {
      if (c < '0' || c > '9') continue;  // the parser checked the form
      if (n > (static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) - static_cast<uint64_t>(c - '0')) / 10)
        return false;
      n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    return true;
  }

  const size_t maxFields_;
  size_t headLimit_ = 8192;  // Beast's own default
  size_t fields_ = 0;
  boost::optional<uint64_t> bodyLimit_;
  bool sawTransferEncoding_ = false;  // the only way a Transfer-Encoding field enters the map
};

}  // namespace

ParsedRequest ParseRequestBytes(std::string_view bytes, size_t chunk, const ParseLimits& limits) {
  ParsedRequest out;
  RequestParser p(limits.maxFields);
  p.HeadLimit(static_cast<uint32_t>(std::min<size_t>(limits.maxHeaderBytes, UINT32_MAX)));
  p.BodyLimit(limits.maxBodyBytes);
  chunk = std::max<size_t>(chunk, 1);
  size_t fed = std::min(chunk, bytes.size());
  char scratch[4096];
  while (!p.is_done()) {
    p.Aim(scratch);
    boost::system::error_code ec;
    size_t used = p.Put(bytes.data() + out.consumed, fed - out.consumed, ec);
    out.consumed += used;
    out.body.append(scratch, p.produced);
    if (ec == bhttp::error::need_buffer) continue;
    if (ec && ec != bhttp::error::need_more) {
      out.error = ec.message();
      break;
    }
    if (used > 0 || p.produced > 0) continue;
    if (fed == bytes.size()) break;  // the input ended inside the request
    fed = std::min(bytes.size(), fed + chunk);
  }
  // After a refusal the parser's state says nothing about the request.
  out.headerDone = out.error.empty() && p.is_header_done();
  out.complete = out.error.empty() && p.is_done();
  out.method = std::move(p.method);
  out.target = std::move(p.target);
  out.version = p.version;
  out.keepAlive = out.headerDone && p.keep_alive();
  out.plainHead = p.plainHead;
  out.header = std::move(p.header);
  if (p.hostCount > 0) out.header.Add("Host", p.host);
  for (const auto& h : p.moreHosts) out.header.Add("Host", h);
  return out;
}

// ---------------------------------------------------------------------------

std::string_view StatusText(int code) {
  if (code < 100 || code > 999) return "";
  auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(code));
  if (reason == "<unknown-status>") return "";
  return std::string_view(reason.data(), reason.size());
}

core::Error ErrServerClosed() { return core::Error(core::ErrorCode::kServerClosed, "http: Server closed"); }
bool IsServerClosed(const core::Error& e) { return e.IsServerClosed(); }

core::Result<size_t> StringBody::Read(std::span<char> buf) {
  size_t n = std::min(buf.size(), data_.size() - pos_);
  std::memcpy(buf.data(), data_.data() + pos_, n);
  pos_ += n;
  return n;
}

core::Result<std::string> ReadAll(Body& body, size_t limit) {
  std::string out;
  char buf[8192];
  for (;;) {
    auto n = body.Read(buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return out;
    if (out.size() + *n > limit) {
      return core::Err(core::Error(core::ErrorCode::kResourceExceeded, "http: request body too large"));
    }
    out.append(buf, *n);
  }
}

std::shared_ptr<Handler> MakeHandler(HandlerFunc::Fn fn) { return std::make_shared<HandlerFunc>(std::move(fn)); }

void Error(ResponseWriter& w, std::string_view text, int status) {
  w.Headers().Set("Content-Type", "text/plain; charset=utf-8");
  w.Headers().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(text);
  body += '\n';
  (void)w.Write(body);
}

// ---------------------------------------------------------------------------
// Listener.

Listener::~Listener() { Close(); }

Listener::Listener(Listener&& other) noexcept : fd_(other.fd_), addr_(std::move(other.addr_)) { other.fd_ = -1; }

Listener& Listener::operator=(Listener&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = other.fd_;
    addr_ = std::move(other.addr_);
    other.fd_ = -1;
  }
  return *this;
}

void Listener::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

namespace {

// Makes, binds and listens a socket; on failure the stage ("socket", "bind",
// "listen") and errno.
int BindListen(const sockaddr* sa, socklen_t len, bool reuseAddr, bool dualStack, const char** stage, int* err) {
  int fd = ::socket(sa->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    *stage = "socket";
    *err = errno;
    return -1;
  }
  int one = 1;
  if (reuseAddr) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (dualStack) {
    int zero = 0;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  }
  if (::bind(fd, sa, len) != 0) {
    *stage = "bind";
    *err = errno;
    ::close(fd);
    return -1;
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    *stage = "listen";
    *err = errno;
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

core::Result<Listener> Listen(std::string_view address, bool reuseAddr, int* errnum) {
  if (errnum != nullptr) *errnum = 0;
  std::string addr(address);
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos)
    return core::Err("listen tcp " + addr + ": address " + addr + ": missing port in address");
  std::string host = addr.substr(0, colon);
  std::string port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return core::Err("listen tcp " + addr + ": address " + addr + ": too many colons in address");
  }
  if (port.empty()) port = "0";

  const char* stage = "socket";
  int err = 0;
  int fd = -1;
  if (host.empty()) {
    // Every interface: the IPv6 wildcard taking IPv4 too, or the IPv4
    // wildcard on a machine without IPv6.
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* res = nullptr;
    int gai = getaddrinfo(nullptr, port.c_str(), &hints, &res);
    if (gai != 0) return core::Err("listen tcp " + addr + ": lookup " + port + ": " + gai_strerror(gai));
    sockaddr_in6 any6{};
    any6.sin6_family = AF_INET6;
    any6.sin6_addr = in6addr_any;
    any6.sin6_port = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_port;
    fd = BindListen(reinterpret_cast<sockaddr*>(&any6), sizeof any6, reuseAddr, true, &stage, &err);
    if (fd < 0 && (err == EAFNOSUPPORT || err == EADDRNOTAVAIL)) {
      fd = BindListen(res->ai_addr, res->ai_addrlen, reuseAddr, false, &stage, &err);
    }
    freeaddrinfo(res);
  } else {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* res = nullptr;
    int gai = getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
    if (gai != 0) return core::Err("listen tcp " + addr + ": lookup " + host + ": " + gai_strerror(gai));
    fd = BindListen(res->ai_addr, res->ai_addrlen, reuseAddr, false, &stage, &err);
    freeaddrinfo(res);
  }
  if (fd < 0) {
    if (errnum != nullptr) *errnum = err;
    return core::Err("listen tcp " + addr + ": " + stage + ": " + core::ErrnoText(err));
  }
  Listener l;
  l.fd_ = fd;
  l.addr_ = LocalAddrOf(fd);
  return l;
}

core::Result<Listener> ListenReuseThenPlain(std::string_view address, int* errnum) {
  auto l = Listen(address, true, errnum);
  if (l) return l;
  return Listen(address, false, errnum);
}

core::Result<Listener> ListenUnix(std::string_view path, int* errnum) {
  if (errnum != nullptr) *errnum = 0;
  std::string p(path);
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  if (p.empty() || p.size() >= sizeof un.sun_path) return core::Err("listen unix " + p + ": invalid socket path");
  std::memcpy(un.sun_path, p.data(), p.size());
  const char* stage = "socket";
  int err = 0;
  int fd =
      BindListen(reinterpret_cast<sockaddr*>(&un),
                 static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + p.size() + 1), false, false, &stage, &err);
  if (fd < 0) {
    if (errnum != nullptr) *errnum = err;
    return core::Err("listen unix " + p + ": " + stage + ": " + core::ErrnoText(err));
  }
  Listener l;
  l.fd_ = fd;
  l.addr_ = p;
  return l;
}

namespace {

// The body buffer of the thread's last response, once its writer is gone
// (which may be on another thread than the one that made it): the next
// response on the thread buffers its body in that storage. A buffer that
// grew beyond kKeptBodyBytes is freed instead.
constexpr size_t kKeptBodyBytes = 16384;
using SpareBody = ThreadSpare<std::string, struct SpareBodyTag, kRequestSpares>;

void KeepSpareBody(std::string& buf) { KeepSpareText<SpareBody>(buf, kKeptBodyBytes); }

// The value of a text of one to eighteen decimal digits (no sign, no blank),
// which no int64 overflows; none for any other text.
std::optional<int64_t> PlainDigits(std::string_view s) {
  if (s.empty() || s.size() > 18) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

class ConnResponseWriter : public detail::BufferedWriter<ConnResponseWriter> {
 public:
  // keepAlive is asked when the headers go out: a shutdown that began while
  // the handler ran makes the response ask the client to close.
  // head is the connection's buffer for the response head.
  ConnResponseWriter(detail::Stream& s, std::string& head, const Request& r, std::function<bool()> keepAlive)
      : BufferedWriter(r.method == "HEAD"),
        s_(s),
        pending_(head),
        http11_(r.protoMajor == 1 && r.protoMinor >= 1),
        keepAlive_(std::move(keepAlive)) {
    buf_ = SpareBody::Take();
  }
  ~ConnResponseWriter() override { KeepSpareBody(buf_); }
  ConnResponseWriter(const ConnResponseWriter&) = delete;
  ConnResponseWriter& operator=(const ConnResponseWriter&) = delete;

  std::optional<HijackedConn> Hijack() override {
    if (committed_ || hijacked_ || !hijack_) return std::nullopt;
    hijacked_ = true;
    return hijack_();
  }
  void Abort() override {
    if (!failed_) Fail("http: response aborted by the handler");
  }
  void SetHijack(std::function<HijackedConn()> fn) { hijack_ = std::move(fn); }
  bool Hijacked() const { return hijacked_; }

  core::Status Complete() override { return Finish(); }

  // release runs on the releasing thread: it completes the request and
  // hands the connection back to its loop.
  void SetRelease(std::function<void()> fn) { release_ = std::move(fn); }
  bool Release() override {
    if (!release_ || hijacked_) return ResponseWriter::Release();
    release_();
    released_.store(true, std::memory_order_release);
    return true;
  }
  bool Released() const { return released_.load(std::memory_order_acquire); }

  // Completes the response after the handler returned (or when it asked
  // to, with Complete); once only.
  core::Status Finish() {
    if (hijacked_) return core::Ok();
    if (finished_) return failed_ ? core::Err(failure_) : core::Ok();
    finished_ = true;
    if (!wroteHeader_) WriteHeader(200);
    if (failed_) return core::Err(failure_);
    auto st = Send(true);
    if (!st) return st;
    if (declared_ >= 0 && written_ < declared_) closeAfter_ = true;
    return core::Ok();
  }

  bool Committed() const { return committed_ || hijacked_; }
  // Whether the connection must close after this response.
  bool CloseAfter() const { return closeAfter_ || failed_ || hijacked_; }

 private:
  friend class detail::BufferedWriter<ConnResponseWriter>;

  void Commit(bool final) {
    committed_ = true;
    // The fields the framing depends on, found in one walk (an entry's
    // values stay where they are while other names come and go).
    const std::vector<std::string>* lengths = nullptr;
    const std::vector<std::string>* connection = &kNoValues;
    bool codings = false;
    for (const auto& [name, values] : header_.All()) {
      if (name == "Content-Length"sv) {
        lengths = &values;
      } else if (name == "Connection"sv) {
        connection = &values;
      } else if (name == "Transfer-Encoding"sv) {
        codings = true;
      }
    }
    declared_ = -1;
    bool dropLength = false;
    if (lengths != nullptr && !lengths->empty() && !lengths->front().empty()) {
      const std::string& cl = lengths->front();
      if (const auto plain = PlainDigits(cl)) {
        declared_ = *plain;  // what strtoll reads of such a text, without the call
      } else {
        char* end = nullptr;
        errno = 0;
        long long v = std::strtoll(cl.c_str(), &end, 10);
        if (errno == 0 && end != nullptr && *end == '\0' && v >= 0 && cl[0] != '+' && cl[0] != '-') {
          declared_ = v;
        } else {
          dropLength = true;
        }
      }
    }
    bool bodyAllowed = detail::BodyAllowed(status_);
    if (lengths != nullptr && (dropLength || !bodyAllowed)) header_.Del("Content-Length");
    if (codings) header_.Del("Transfer-Encoding");
    if (HasToken(*connection, "close")) closeAfter_ = true;
    if (!keepAlive_()) closeAfter_ = true;

    if (bodyAllowed && declared_ < 0) {
      if (final && !head_) {
        declared_ = static_cast<int64_t>(buf_.size());
        header_.Set("Content-Length", std::to_string(declared_));
      } else if (!final && http11_ && !head_) {
        chunked_ = true;
      } else if (!head_) {
        closeAfter_ = true;  // the body ends with the connection
      }
    }
    if (declared_ >= 0 && written_ > declared_) closeAfter_ = true;

    std::string& out = pending_;
    if (out.capacity() > 64 * 1024) out = std::string();  // a head far beyond the usual is not kept
    out.clear();
    out.reserve(256);
    out += "HTTP/1.1 "sv;
    out += std::to_string(status_);
    out += ' ';
    std::string_view reason = StatusText(status_);
    if (reason.empty()) {
      out += "status code " + std::to_string(status_);
    } else {
      out += reason;
    }
    out += "\r\n"sv;
    bool hasDate = false;
    // Names or values that could split the response are never sent (a map
    // known to hold none, an upstream's answer, is not checked again).
    const bool check = !header_.AllValid();
    for (const auto& [name, values] : header_.All()) {
      if (closeAfter_ && name == "Connection"sv) continue;
      if (check && !ValidHeaderName(name)) continue;
      if (name == "Date"sv) hasDate = true;
      for (const auto& v : values) {
        if (!check || ValidHeaderValue(v)) AppendFieldLine(out, name, v);
      }
    }
    if (!hasDate) AppendFieldLine(out, "Date"sv, HttpDate());
    if (chunked_) out += "Transfer-Encoding: chunked\r\n"sv;
    if (closeAfter_) {
      out += "Connection: close\r\n"sv;
    } else if (!http11_ && !HasToken(*connection, "keep-alive")) {
      // An HTTP/1.0 client keeps the connection only when told so.
      out += "Connection: keep-alive\r\n"sv;
    }
    out += "\r\n"sv;
  }

  // Sends the head when it has not gone yet, the buffered body bytes (as a
  // chunk when chunked) and, at the end of a chunked body, its last chunk:
  // one write for all of them, with the body bytes not copied.
  core::Status Send(bool final) {
    if (!committed_) Commit(final);
    const std::string_view head = pending_;
    std::string_view parts[5];
    size_t n = 0;
    if (!head.empty()) parts[n++] = head;
    char size[32];
    if (!buf_.empty() && !head_) {
      if (chunked_) {
        int len = std::snprintf(size, sizeof size, "%zx\r\n", buf_.size());
        parts[n++] = std::string_view(size, static_cast<size_t>(len));
        parts[n++] = buf_;
        parts[n++] = "\r\n";
      } else {
        parts[n++] = buf_;
      }
    }
    if (final && chunked_) parts[n++] = "0\r\n\r\n";
    IoResult r;
    if (n > 0) r = s_.WriteAllV(std::span<const std::string_view>(parts, n));
    buf_.clear();
    pending_.clear();
    if (r.status != IoStatus::kOk) return Fail(IoText(r));
    return core::Ok();
  }

  detail::Stream& s_;
  std::string& pending_;  // the head not sent yet: the connection's buffer
  const bool http11_;
  const std::function<bool()> keepAlive_;
  std::function<HijackedConn()> hijack_;
  std::function<void()> release_;
  std::atomic<bool> released_{false};
  bool hijacked_ = false;
  bool chunked_ = false;
  bool closeAfter_ = false;
};

}  // namespace

// ---------------------------------------------------------------------------
// One connection: a state machine on its loop while it waits for a request,
// a call while a handler runs.

struct Server::Conn final : Pollable {
  enum State { kHandshake, kWaiting, kReading, kInCall, kLinger, kH2, kClosed };
  // What a request's call leaves the connection to do.
  // kReleased: the handler gave the connection back before it returned
  // (ResponseWriter::Release), which goes on without this call.
  enum Next { kNext, kClose, kLingerClose, kReleased };

  Server* srv = nullptr;
  EventLoop* loop = nullptr;
  std::unique_ptr<detail::Socket> sock;
  std::unique_ptr<detail::TLSStream> tls;
  detail::Stream* stream = nullptr;
  std::string remote;
  std::string local;  // looked up on the first request
  std::optional<TLSState> tlsState;
  State state = kWaiting;
  bool first = true;
  bool pendingRead = false;  // input arrived while a call ran
  // The peer shut its side down: once what it sent is served, the next read
  // finds the end, however the events that told of it came.
  bool peerDone = false;
  SteadyTime requestStart{};
  // Unparsed input is in_[inPos_, end); its size is capped near the header limit.
  std::string in;
  // The response head being written; kept for the next response's.
  std::string headOut;
  size_t inPos = 0;
  size_t cap = 0;
  std::optional<RequestParser> parser;  // the request being read; made in place for each
  std::list<Conn*>::iterator pos;
  size_t lingered = 0;
  std::shared_ptr<detail::H2Conn> h2;  // the HTTP/2 session once ALPN chose "h2"

  size_t Unparsed() const { return in.size() - inPos; }
  void Compact() {
    if (inPos == in.size()) {
      KeepSpareText<SpareInput>(in, kReadChunk);  // an idle connection keeps no buffer
      inPos = 0;
    } else if (inPos > in.size() / 2) {
      in.erase(0, inPos);
      inPos = 0;
    }
  }

  const ServerOptions& Opt() const { return srv->options_; }

  std::optional<SteadyTime> After(std::chrono::nanoseconds d) const {
    if (d.count() <= 0) return std::nullopt;
    return std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
  }
  std::chrono::nanoseconds HeaderTime() const {
    std::chrono::nanoseconds h = Opt().headerTimeout.count() > 0 ? Opt().headerTimeout : kDefaultHeaderTimeout;
    if (Opt().readTimeout.count() > 0) h = std::min(h, Opt().readTimeout);
    return h;
  }
  std::chrono::nanoseconds IdleTime() const {
    if (Opt().idleTimeout.count() > 0) return Opt().idleTimeout;
    if (Opt().readTimeout.count() > 0) return Opt().readTimeout;
    return kDefaultIdleTimeout;
  }

  bool OnEvents(uint32_t events) override {
    if ((events & EPOLLRDHUP) != 0) peerDone = true;
    switch (state) {
      case kClosed:
        return true;
      case kInCall:
        pendingRead = true;
        return true;
      case kLinger:
        DrainLinger();
        return true;
      case kH2:
        return std::shared_ptr<detail::H2Conn>(h2)->OnEvents(events);
      default:
        pendingRead = true;
        return Drive();
    }
  }

  bool OnDeadline() override {
    if (state == kH2) return std::shared_ptr<detail::H2Conn>(h2)->OnDeadline();
    if (state == kInCall || state == kClosed) return true;
    Destroy();  // the handshake, the headers, the idle wait or the lingering close ran out of time
    return true;
  }

  // Reads and parses until a request's headers are complete, then serves
  // it; repeats while input is at hand. Returns whether this thread still
  // runs the loop.
  bool Drive() {
    for (;;) {
      if (state == kHandshake) {
        auto done = tls->TryHandshake();
        if (!done) {
          if (Opt().errorLog && !sock->Interrupted()) {
            Opt().errorLog("http: TLS handshake error from " + remote + ": " + done.error().Message());
          }
          Destroy();
          return true;
        }
        if (!*done) return true;
        tlsState = tls->State();
        if (tlsState->alpn == "h2" && Opt().http2) return StartH2();
        state = kWaiting;
        pendingRead = true;
        continue;
      }
      if (state != kWaiting && state != kReading) return true;
      if (Unparsed() > 0) {
        if (!parser) NewParser();
        boost::system::error_code ec;
        size_t used = parser->Put(in.data() + inPos, Unparsed(), ec);
        inPos += used;
        if (!ec && parser->is_header_done()) {
          bool owned = true;
          if (!Serve(owned)) return owned;
          continue;
        }
        if (ec && ec != bhttp::error::need_more) {
          ParseError(ec);
          return true;
        }
        if (!ec && used > 0) continue;
        if (Unparsed() >= cap) {  // the parser's own limit comes first; this is the backstop
          Answer(431, "431 Request Header Fields Too Large");
          return true;
        }
      }
      // Edge-triggered: read only when an event (or a full last read, or
      // TLS bytes held in memory) says there may be input.
      if (!pendingRead && !peerDone && !(tls && tls->Buffered())) return true;
      Compact();
      size_t want = std::min(kReadChunk, cap - Unparsed());
      IoResult r;
      if (in.empty()) {
        // Read into the thread's buffer and keep only what arrived, so a
        // connection holds no read buffer of its own between requests.
        thread_local char scratch[kReadChunk];
        r = stream->TryRead(scratch, want);
        if (in.capacity() < r.n) in = SpareInput::Take();
        in.assign(scratch, r.n);
      } else {
        r = detail::AppendRead(in, want, [&](char* at, size_t n) { return stream->TryRead(at, n); });
      }
      if (r.status == IoStatus::kWouldBlock) {
        pendingRead = false;
        return true;
      }
      if (r.status != IoStatus::kOk) {
        Destroy();  // the peer went away (a partial request gets no answer)
        return true;
      }
      pendingRead = tls != nullptr || r.n == want;
      if (state == kWaiting) {
        state = kReading;
        if (!first) {
          requestStart = std::chrono::steady_clock::now();
          loop->SetDeadline(this, After(HeaderTime()));
        }
      }
    }
  }

  void NewParser() {
    size_t maxFields = Opt().maxHeaderFields > 0 ? Opt().maxHeaderFields : kDefaultMaxFields;
    parser.emplace(maxFields);
    parser->HeadLimit(static_cast<uint32_t>(std::min<size_t>(Opt().maxHeaderBytes, UINT32_MAX)));
    if (Opt().maxBodyBytes) {
      parser->BodyLimit(*Opt().maxBodyBytes);
    } else {
      parser->BodyLimit(boost::none);
    }
  }

  void ParseError(const boost::system::error_code& ec) {
    // A coding the parser refused is 501 too, unless it clashed with a
    // Content-Length (a smuggling attempt: 400).
    if ((parser && parser->badCoding) ||
        (ec == bhttp::error::bad_transfer_encoding && parser && !parser->header.Has("Content-Length"))) {
      return Answer(501, "Unsupported transfer encoding");
    }
    if (parser && parser->contentTooLong) return Answer(400, "400 Bad Request: invalid Content-Length");
    if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
      return Answer(431, "431 Request Header Fields Too Large");
    }
    if (ec == bhttp::error::body_limit) return Answer(413, "413 Request Entity Too Large");
    Answer(400, "400 Bad Request");
  }

  // The server's own error answer, sent from the loop without waiting for
  // the client, then a lingering close.
  void Answer(int status, std::string_view text) {
    sock->SetWriteDeadline(std::chrono::steady_clock::now());
    WriteSimple(status, text);
    Linger();
  }

  void WriteSimple(int status, std::string_view text) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(StatusText(status)) +
                      "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: " +
                      std::to_string(text.size()) + "\r\n\r\n" + std::string(text);
    (void)stream->WriteAll(out.data(), out.size());
  }

  // Half-closes and discards input for a while, so that the peer reads the
  // answer rather than a reset.
  void Linger() {
    sock->SetWriteDeadline(std::chrono::steady_clock::now());
    if (tls) tls->Shutdown();
    if (sock->Fd() < 0 || sock->Interrupted()) return Destroy();
    ::shutdown(sock->Fd(), SHUT_WR);
    state = kLinger;
    parser.reset();
    in.clear();
    inPos = 0;
    loop->SetDeadline(this, std::chrono::steady_clock::now() + kLingerTime);
    DrainLinger();
  }

  void DrainLinger() {
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(sock->Fd(), buf, sizeof buf, 0);
      if (n > 0) {
        lingered += static_cast<size_t>(n);
        if (lingered > kLingerBytes) return Destroy();
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      return Destroy();  // the peer closed too
    }
  }

  // Serves the request whose headers the parser holds, as a call. Returns
  // false when the connection is done or the thread lost the loop (owned
  // tells which).
  bool Serve(bool& owned) {
    state = kInCall;
    loop->SetDeadline(this, std::nullopt);
    Next next = kClose;
    owned = loop->Call([&] { next = Handle(); });
    if (next == kReleased) return false;  // nothing here is this thread's any more
    if (!owned) {
      loop->PostResume([this, next] {
        if (!EndCall(next)) return true;
        return Drive();
      });
      return false;
    }
    return EndCall(next);
  }

  // Back on the loop after a request: false when the connection closed.
  bool EndCall(Next next) {
    parser.reset();
    state = kWaiting;
    first = false;
    if (srv->closed_.load()) next = kClose;
    if (next == kLingerClose && !srv->closed_.load()) {
      Linger();
      return false;
    }
    if (next == kClose || srv->shuttingDown_.load()) {
      Close();
      return false;
    }
    Compact();
    loop->SetDeadline(this, After(IdleTime()));
    requestStart = std::chrono::steady_clock::now();
    sock->SetWriteDeadline(requestStart);  // on the loop, TLS writes never wait
    return true;
  }

  // Handles one request on the calling thread; may block.
  Next Handle();

  // Hands the connection to an HTTP/2 session, which reads, writes and
  // times it from now on.
  bool StartH2() {
    state = kH2;
    if (local.empty()) local = LocalAddrOf(sock->Fd());
    Server* s = srv;
    detail::H2Link link;
    link.options = &Opt();
    link.loop = loop;
    link.pollable = this;
    link.sock = sock.get();
    link.tls = tls.get();
    link.remote = remote;
    link.local = local;
    link.tlsState = *tlsState;
    link.keepAlive = [s] { return s->keepAlives_.load() && !s->shuttingDown_.load(); };
    // A lingering close, so that a GOAWAY just sent is read rather than lost
    // to a reset.
    link.close = [this] {
      if (h2) h2->Detach();
      Linger();
    };
    link.gone = [s] { s->Forget(); };
    h2 = std::make_shared<detail::H2Conn>(std::move(link));
    if (!loop->Modify(sock->Fd(), this, EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET)) {
      Destroy();
      return true;
    }
    return std::shared_ptr<detail::H2Conn>(h2)->Start();
  }

  // Closes after a TLS closing alert (best effort, never waiting).
  void Close() {
    if (h2) h2->Detach();  // no handler touches the session's TLS from now on
    if (tls && state != kHandshake) {
      sock->SetWriteDeadline(std::chrono::steady_clock::now());
      tls->Shutdown();
    }
    Destroy();
  }

  void Destroy() {
    if (state == kClosed) return;
    state = kClosed;
    parser.reset();
    Server* s = srv;
    std::shared_ptr<detail::H2Conn> session = std::move(h2);
    if (session) session->Detach();
    s->Unlist(this);
    sock->CloseFd();
    loop->Retire(std::unique_ptr<Pollable>(this));
    // Last: the server may go once it is told. An HTTP/2 connection is told
    // by its session once the session's handlers have returned.
    if (!session) s->Forget();
  }
};

namespace {

// The body of a request, read from the connection as the handler asks.
class ParserBody : public Body {
 public:
  ParserBody(Server::Conn& c, const ConnResponseWriter& w, bool expectContinue)
      : c_(c), w_(w), expectContinue_(expectContinue) {}

  core::Result<size_t> Read(std::span<char> out) override {
    if (failed_) return core::Err(failure_);
    RequestParser& p = *c_.parser;
    if (p.is_done() || out.empty()) return size_t{0};
    if (expectContinue_ && !sentContinue_) {
      // Once the final answer has begun, a 100 Continue would land inside it.
      if (w_.Committed()) return Fail("http: request body read after the response began");
      sentContinue_ = true;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      IoResult w = c_.stream->WriteAll(kContinue.data(), kContinue.size());
      if (w.status != IoStatus::kOk) return Fail(IoText(w));
    }
    for (;;) {
      size_t avail = c_.Unparsed();
      if (avail > 0) {
        p.Aim(out);
        boost::system::error_code ec;
        size_t used = p.Put(c_.in.data() + c_.inPos, avail, ec);
        c_.inPos += used;
        size_t n = p.Release();
        if (ec == bhttp::error::need_buffer) ec = {};
        if (ec && ec != bhttp::error::need_more) {
          auto fail = Fail(ErrorText(ec));
          if (n > 0) return n;  // the failure comes with the next read
          return fail;
        }
        if (n > 0) return n;
        if (p.is_done()) return size_t{0};
        if (!ec && used > 0) continue;
      }
      if (p.is_done()) return size_t{0};
      if (c_.Unparsed() >= c_.cap) return Fail("http: chunk line or trailer too long");
      c_.Compact();
      size_t want = std::min(kReadChunk, c_.cap - c_.Unparsed());
      IoResult r = detail::AppendRead(c_.in, want, [&](char* at, size_t n) { return c_.stream->ReadSome(at, n); });
      if (r.status == IoStatus::kEof) {
        boost::system::error_code ec;
        p.put_eof(ec);
        if (ec) return Fail("unexpected EOF");
        continue;
      }
      if (r.status != IoStatus::kOk) return Fail(IoText(r));
    }
  }

  bool Done() const { return c_.parser->is_done(); }
  bool Failed() const { return failed_; }
  // Whether the client waits for a "100 Continue" that was never sent.
  bool ContinuePending() const { return expectContinue_ && !sentContinue_; }

 private:
  static std::string ErrorText(const boost::system::error_code& ec) {
    if (ec == bhttp::error::body_limit) return "http: request body too large";
    if (ec == bhttp::error::partial_message) return "unexpected EOF";
    return "http: invalid request body: " + ec.message();
  }
  std::unexpected<core::Error> Fail(std::string text) {
    failed_ = true;
    failure_ = std::move(text);
    return core::Err(failure_);
  }

  Server::Conn& c_;
  const ConnResponseWriter& w_;
  const bool expectContinue_;
  bool sentContinue_ = false;
  bool failed_ = false;
  std::string failure_;
};

// What a handler holds: a view of the connection's body reader.
class BodyRef final : public Body, public ThreadBlocks<BodyRef> {
 public:
  explicit BodyRef(Body& b) : b_(b) {}
  core::Result<size_t> Read(std::span<char> buf) override { return b_.Read(buf); }

 private:
  Body& b_;
};

}  // namespace

Server::Conn::Next Server::Conn::Handle() {
  RequestParser& p = *parser;
  auto after = [&](std::chrono::nanoseconds d) -> std::optional<SteadyTime> {
    if (d.count() <= 0) return std::nullopt;
    return requestStart + std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
  };
  sock->SetReadDeadline(after(Opt().readTimeout));
  sock->SetWriteDeadline(After(Opt().writeTimeout));
  auto refuse = [&](int status, std::string_view text) {
    auto limit = std::chrono::steady_clock::now() + kErrorWriteTimeout;
    auto wd = After(Opt().writeTimeout);
    sock->SetWriteDeadline(wd && *wd < limit ? *wd : limit);
    WriteSimple(status, text);
    return kLingerClose;
  };

  Request req;
  // Once the handling is over (the handler has returned, whatever the path
  // out), the target's storage is the thread's next request's.
  struct KeepTarget {
    Request& r;
    ~KeepTarget() { KeepSpareText<SpareTarget>(r.target, kKeptTargetBytes); }
  } keepTarget{req};
  req.method = std::move(p.method);
  req.target = std::move(p.target);
  req.protoMajor = p.version / 10;
  req.protoMinor = p.version % 10;
  req.protocol = ProtocolText(p.version);
  req.header = std::move(p.header);
  if (p.hostCount > 1 || (p.hostCount == 0 && req.protoMajor == 1 && req.protoMinor >= 1)) {
    return refuse(400, p.hostCount == 0 ? "400 Bad Request: missing required Host header"
                                        : "400 Bad Request: too many Host headers");
  }
  if (p.hostCount > 0 && !ValidHost(p.host)) return refuse(400, "400 Bad Request: malformed Host header");
  req.host = HostOfTarget(req.target);
  if (!ValidHost(req.host)) return refuse(400, "400 Bad Request: malformed Host header");
  if (req.host.empty() && p.hostCount > 0) req.host = p.host;
  if (auto cl = p.content_length()) {
    req.contentLength = static_cast<int64_t>(*cl);
  } else {
    req.contentLength = p.chunked() ? -1 : 0;
  }
  if (local.empty()) local = LocalAddrOf(sock->Fd());
  req.remoteAddr = remote;
  req.localAddr = local;
  req.tls = tlsState;
  req.close = !p.keep_alive();
  bool expectContinue = req.protoMajor == 1 && req.protoMinor >= 1 && !p.is_done() &&
                        HasToken(req.header.Values("Expect"), "100-continue");

  const bool reqClose = req.close;
  Server* s = srv;
  ConnResponseWriter w(*stream, headOut, req,
                       [s, reqClose] { return !reqClose && s->keepAlives_.load() && !s->shuttingDown_.load(); });
  // The connection keeps its body reader: a handler may replace the body it
  // sees, and the rest of the request must still be read off the wire.
  ParserBody body(*this, w, expectContinue);
  req.body = std::make_unique<BodyRef>(body);
  w.SetHijack([this] {
    HijackedConn h{stream, sock.get(), in.substr(inPos)};
    in.clear();
    inPos = 0;
    return h;
  });
  // Completes the response and reads off what the handler left of the body.
  auto complete = [&]() -> Next {
    req.body.reset();
    if (!w.Finish()) return kClose;
    if (w.CloseAfter()) return kClose;
    if (!body.Done()) {
      if (body.ContinuePending() || body.Failed()) return kClose;
      // Discard what the handler left unread, up to a limit.
      size_t drained = 0;
      char scratch[8192];
      while (!body.Done()) {
        auto n = body.Read(scratch);
        if (!n || *n == 0) break;
        drained += *n;
        if (drained > kMaxDrain) return kClose;
      }
      if (!body.Done()) return kClose;
    }
    return kNext;
  };
  // The handler, kept for its thread's return after a release: the server
  // may be gone by then.
  std::shared_ptr<Handler> keep;
  struct ReleaseState {
    std::shared_ptr<Handler>* keep;
    decltype(complete)* finish;
  } released{&keep, &complete};
  w.SetRelease([this, st = &released] {
    *st->keep = Opt().handler;
    Next next = (*st->finish)();
    loop->PostResume([this, next] {
      if (!EndCall(next)) return true;
      return Drive();
    });
  });
  std::optional<std::string> fault;
  try {
    Opt().handler->ServeHTTP(w, req);
  } catch (const std::exception& e) {
    fault = e.what();
  } catch (...) {
    fault = "unknown exception";
  }
  if (w.Released()) return kReleased;
  if (fault) {
    if (Opt().errorLog) Opt().errorLog("http: panic serving " + remote + ": " + *fault);
    return kClose;
  }
  return complete();
}

// ---------------------------------------------------------------------------
// Server.

namespace {
ServerOptions WithHandler(ServerOptions o) {
  // A server made without a handler answers every request with 500.
  if (!o.handler) o.handler = MakeHandler([](ResponseWriter& w, Request&) { Error(w, StatusText(500), 500); });
  return o;
}
}  // namespace

Server::Server(ServerOptions options)
    : options_(WithHandler(std::move(options))),
      loops_(options_.loops ? options_.loops : Loops::Default()),
      address_(options_.address),
      perLoop_(std::make_unique<PerLoop[]>(loops_->Count())) {
  if (options_.tls && options_.http2) detail::InstallALPN(options_.tls.get());
}

Server::~Server() {
  Close();
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return serving_ == 0 && pending_ == 0 && open_.load() == 0; });
}

std::string Server::Address() const {
  std::lock_guard lock(mu_);
  return address_;
}

void Server::SetAddress(std::string address) {
  std::lock_guard lock(mu_);
  address_ = std::move(address);
}

size_t Server::OpenConnections() const { return open_.load(); }

void Server::OnEveryLoop(std::function<void(size_t)> fn) {
  {
    std::lock_guard lock(mu_);
    pending_ += loops_->Count();
  }
  for (size_t i = 0; i < loops_->Count(); i++) {
    loops_->At(i).Post([this, fn, i] {
      fn(i);
      std::lock_guard lock(mu_);
      pending_--;
      cv_.notify_all();
    });
  }
}

void Server::Unlist(Conn* c) {
  PerLoop& pl = perLoop_[c->loop->Index()];
  pl.count.fetch_sub(1, std::memory_order_relaxed);
  std::lock_guard lock(pl.mu);
  pl.conns.erase(c->pos);
}

void Server::Forget() {
  if (open_.fetch_sub(1) == 1) {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  }
}

bool Server::OnAccept(EventLoop& loop, Accepted a) {
  if (shuttingDown_.load()) {
    ::close(a.fd);
    return true;
  }
  const size_t limit = options_.maxConnections > 0 ? options_.maxConnections : kDefaultMaxConnections;
  if (open_.load() >= limit) {
    if (!options_.tls) {
      static constexpr std::string_view kRefusal =
          "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
          "Content-Length: 23\r\n\r\n503 Service Unavailable";
      (void)!::send(a.fd, kRefusal.data(), kRefusal.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    }
    if (!refusing_.exchange(true) && options_.errorLog) {
      options_.errorLog("http: " + std::to_string(limit) + " connections open; refusing connections");
    }
    ::close(a.fd);
    return true;
  }
  if (refusing_.load(std::memory_order_relaxed)) refusing_.store(false);
  int one = 1;
  setsockopt(a.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (options_.tcpKeepAlive.count() > 0) {
    int secs = static_cast<int>(
        std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(options_.tcpKeepAlive).count()));
    setsockopt(a.fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    setsockopt(a.fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
    setsockopt(a.fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
  }
  open_++;
  EventLoop& home = Home(loop);
  if (&home != &loop) {
    try {
      // Adopting may start the first request's handler (a Call): it runs as resumable work, which tells the loop
      // whether its thread still runs it.
      home.PostResume([this, &home, a = std::move(a)]() mutable {
        if (shuttingDown_.load()) {  // the close of every connection has gone by: this one is closed here
          ::close(a.fd);
          perLoop_[home.Index()].count.fetch_sub(1, std::memory_order_relaxed);
          Forget();
          return true;
        }
        return Adopt(home, std::move(a));
      });
      return true;
    } catch (const std::bad_alloc&) {  // served where it was accepted
      perLoop_[home.Index()].count.fetch_sub(1, std::memory_order_relaxed);
      perLoop_[loop.Index()].count.fetch_add(1, std::memory_order_relaxed);
    }
  }
  return Adopt(loop, std::move(a));
}

EventLoop& Server::Home(EventLoop& accepting) {
  // Moved only for a difference of two: one more is the accepting loop's own.
  return loops_->At(detail::PickHome(perLoop_.get(), loops_->Count(), accepting.Index(), 2));
}

bool Server::Adopt(EventLoop& loop, Accepted a) {
  auto* c = new Conn();
  c->srv = this;
  c->loop = &loop;
  c->sock = std::make_unique<detail::Socket>(a.fd, options_.onConnection ? options_.onConnection() : nullptr);
  c->remote = std::move(a.remote);
  c->cap = options_.maxHeaderBytes + kParseSlack;
  c->requestStart = std::chrono::steady_clock::now();
  if (options_.tls) {
    c->tls = std::make_unique<detail::TLSStream>(*c->sock, options_.tls.get());
    if (options_.http2 && c->tls->Native() != nullptr) detail::MarkHTTP2(c->tls->Native(), &options_.http2);
    c->sock->SetWriteDeadline(c->requestStart);  // the handshake's writes never wait on the loop
    c->stream = c->tls.get();
    c->state = Conn::kHandshake;
  } else {
    c->stream = c->sock.get();
    c->state = Conn::kWaiting;
  }
  {
    PerLoop& pl = perLoop_[loop.Index()];
    std::lock_guard lock(pl.mu);
    pl.conns.push_front(c);
    c->pos = pl.conns.begin();
  }
  if (!loop.Add(a.fd, c, EPOLLIN | EPOLLRDHUP | EPOLLET)) {
    c->Destroy();
    return true;
  }
  c->sock->SetLoopOwner(c);  // a handler that waits on the socket is woken through the connection
  loop.SetDeadline(c, c->After(c->HeaderTime()));
  c->pendingRead = true;
  return c->Drive();
}

void Server::Close() {
  closed_.store(true);
  shuttingDown_.store(true);
  {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  }
  // Every connection stops at once: a handler still running finds its
  // reads and writes failing from now on, whatever its loop is doing.
  for (size_t i = 0; i < loops_->Count(); i++) {
    std::lock_guard lock(perLoop_[i].mu);
    for (Conn* c : perLoop_[i].conns) c->sock->Interrupt();
  }
  // Then each loop lets go of the connections that are not in a call; those
  // in one go when their call returns.
  OnEveryLoop([this](size_t i) {
    std::vector<Conn*> conns;
    {
      std::lock_guard lock(perLoop_[i].mu);
      conns.assign(perLoop_[i].conns.begin(), perLoop_[i].conns.end());
    }
    for (Conn* c : conns) {
      if (c->state != Conn::kInCall) c->Destroy();
    }
  });
}

core::Status Server::Shutdown(std::chrono::nanoseconds timeout) {
  shuttingDown_.store(true);
  {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  }
  // Idle connections go now; busy ones close after their response.
  OnEveryLoop([this](size_t i) {
    std::vector<Conn*> conns;
    {
      std::lock_guard lock(perLoop_[i].mu);
      conns.assign(perLoop_[i].conns.begin(), perLoop_[i].conns.end());
    }
    for (Conn* c : conns) {
      if (c->state == Conn::kH2) {
        std::shared_ptr<detail::H2Conn>(c->h2)->Shutdown();  // GOAWAY; closes once its streams are answered
      } else if ((c->state == Conn::kWaiting && c->Unparsed() == 0) || c->state == Conn::kHandshake) {
        c->Destroy();
      }
    }
  });
  if (detail::AwaitDrained(mu_, cv_, serving_, open_, timeout)) return core::Ok();
  Close();
  return core::Err(core::Error(core::ErrorCode::kTimeout, "http: graceful shutdown timed out"));
}

core::Status Server::Serve(Listener listener) {
  return detail::ServeListener(
      loops_, listener, [this](EventLoop& l, Accepted a) { return OnAccept(l, std::move(a)); }, options_.errorLog, mu_,
      cv_, serving_, [this] { return shuttingDown_.load(); });
}

namespace detail {

bool AwaitDrained(std::mutex& mu, std::condition_variable& cv, const int& serving, const std::atomic<size_t>& open,
                  std::chrono::nanoseconds timeout) {
  auto deadline = core::DeadlineAfter(std::chrono::steady_clock::now(), core::Duration(timeout));
  std::unique_lock lock(mu);
  return cv.wait_until(lock, deadline, [&] { return serving == 0 && open.load() == 0; });
}

core::Status ServeListener(const std::shared_ptr<Loops>& loops, const Listener& listener, Acceptor::AcceptFn onAccept,
                           const std::function<void(std::string_view)>& errorLog, std::mutex& mu,
                           std::condition_variable& cv, int& serving, const std::function<bool()>& stopped) {
  {
    std::lock_guard lock(mu);
    if (stopped()) return core::Err(ErrServerClosed());
    serving++;
  }
  struct Leave {
    std::mutex& mu;
    std::condition_variable& cv;
    int& serving;
    ~Leave() {
      std::lock_guard lock(mu);
      serving--;
      cv.notify_all();
    }
  } leave{mu, cv, serving};
  std::optional<core::Error> fatal;
  {
    Acceptor acceptor(
        loops, listener.Fd(), listener.Addr(), std::move(onAccept),
        [&](core::Error e) {
          std::lock_guard lock(mu);
          fatal = std::move(e);
          cv.notify_all();
        },
        errorLog);
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return stopped() || fatal.has_value(); });
    lock.unlock();
    acceptor.Stop();
  }
  if (fatal) return core::Err(*fatal);
  return core::Err(ErrServerClosed());
}

}  // namespace detail

}  // namespace vorsel::http
