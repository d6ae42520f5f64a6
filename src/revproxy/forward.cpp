#include "revproxy/forward.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <string_view>

#include "core/log.h"
#include "core/strings.h"
#include "http/thread_spare.h"

namespace vorsel::revproxy {

using namespace std::string_view_literals;

namespace {

constexpr std::string_view kXForwardedFor = "X-Forwarded-For";
constexpr std::string_view kXForwardedProto = "X-Forwarded-Proto";
constexpr std::string_view kXForwardedHost = "X-Forwarded-Host";
constexpr std::string_view kXForwardedServer = "X-Forwarded-Server";

std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Whether any comma-separated element of the values equals token (any case).
bool HasToken(const std::vector<std::string>& values, std::string_view token) {
  for (const auto& v : values) {
    for (auto part : core::Split(v, ',')) {
      if (core::EqualFoldASCII(TrimOWS(part), token)) return true;
    }
  }
  return false;
}

// The host of "host:port" or "[v6]:port"; none when there is no port to
// split off or the brackets do not match.
std::optional<std::string_view> RemoteHost(std::string_view addr) {
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = addr.substr(0, colon);
  if (!host.empty() && host.front() == '[') {
    if (host.size() < 2 || host.back() != ']') return std::nullopt;
    host = host.substr(1, host.size() - 2);
    if (host.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  } else if (host.find_first_of(":[]") != std::string_view::npos) {
    return std::nullopt;
  }
  return host;
}

const std::vector<std::string> kNoValues;

// Whether Connection's and Upgrade's values ask for a WebSocket upgrade.
bool AsksForWebSocket(const std::vector<std::string>& connection, const std::vector<std::string>& upgrade) {
  return HasToken(connection, "upgrade") && !upgrade.empty() &&
         core::EqualFoldASCII(TrimOWS(upgrade.front()), "websocket");
}

// What a canonical header name is to the rewrite.
enum class NameKind : uint8_t {
  kOther,
  kHost,
  kContentLength,
  kTransferEncoding,
  kExpect,
  kConnection,
  kUpgrade,
  kHop,  // the other hop-by-hop names
  kForwardedFor,
  kForwardedHost,
  kForwardedProto,
  kForwardedServer,
};

// One comparison a name at most: the names the rewrite knows, by length.
NameKind Classify(std::string_view name) {
  auto is = [&](std::string_view known) { return std::memcmp(name.data(), known.data(), known.size()) == 0; };
  switch (name.size()) {
    case 2:
      return is("Te") ? NameKind::kHop : NameKind::kOther;
    case 4:
      return is("Host") ? NameKind::kHost : NameKind::kOther;
    case 6:
      return is("Expect") ? NameKind::kExpect : NameKind::kOther;
    case 7:
      if (is("Upgrade")) return NameKind::kUpgrade;
      return is("Trailer") ? NameKind::kHop : NameKind::kOther;
    case 10:
      if (is("Connection")) return NameKind::kConnection;
      return is("Keep-Alive") ? NameKind::kHop : NameKind::kOther;
    case 14:
      return is("Content-Length") ? NameKind::kContentLength : NameKind::kOther;
    case 15:
      return is(kXForwardedFor) ? NameKind::kForwardedFor : NameKind::kOther;
    case 16:
      if (is(kXForwardedHost)) return NameKind::kForwardedHost;
      return is("Proxy-Connection") ? NameKind::kHop : NameKind::kOther;
    case 17:
      if (is(kXForwardedProto)) return NameKind::kForwardedProto;
      return is("Transfer-Encoding") ? NameKind::kTransferEncoding : NameKind::kOther;
    case 18:
      if (is(kXForwardedServer)) return NameKind::kForwardedServer;
      return is("Proxy-Authenticate") ? NameKind::kHop : NameKind::kOther;
    case 19:
      return is("Proxy-Authorization") ? NameKind::kHop : NameKind::kOther;
    default:
      return NameKind::kOther;
  }
}

// The texts of the thread's last requests sent upstream (see
// KeepRewriteTexts); a text whose storage grew beyond kKeptTextBytes is
// freed instead.
constexpr size_t kKeptTextBytes = 16384;
struct RewriteTexts {
  std::string target;
  std::string lines;
};
using SpareTexts = http::ThreadSpare<RewriteTexts, RewriteTexts, http::kRequestSpares>;

void KeepTexts(std::string& target, std::string& lines) {
  RewriteTexts kept;
  if (target.capacity() <= kKeptTextBytes) kept.target = std::move(target);
  if (lines.capacity() <= kKeptTextBytes) kept.lines = std::move(lines);
  std::string().swap(target);  // a swap frees what an assignment would keep
  std::string().swap(lines);
  SpareTexts::Keep(std::move(kept));
}

}  // namespace

void KeepRewriteTexts(UpstreamRequest& sent) { KeepTexts(sent.RequestURI, sent.HeaderLines); }

ForwardRewriter newForwardRewriter(const agent::ReverseProxyListenerConfig& lc) {
  ForwardRewriter rw;
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf - 1) == 0 && buf[0] != '\0') {
    rw.Hostname = buf;
  } else {
    rw.Hostname = "localhost";
  }
  rw.TrustForwardHeader = lc.TrustProxyHeaders;
  return rw;
}

bool IsWebSocketUpgrade(const http::Header& h) { return AsksForWebSocket(h.Values("Connection"), h.Values("Upgrade")); }

UpstreamRequest RewriteRequest(const http::Request& in, const http::ParsedURL& target, bool passHostHeader,
                               const ForwardRewriter& rw) {
  UpstreamRequest out;
  RewriteTexts kept = SpareTexts::Take();
  out.Method = in.method;
  out.Scheme = target.Scheme;
  out.Address = target.Host;
  // An absolute-form target goes on in origin form: the authority is this
  // proxy's, and user information in it is the client's secret.
  if (auto abs = http::SplitAbsoluteTarget(in.target)) {
    out.RequestURI = std::move(abs->origin);
  } else {
    out.RequestURI = std::move(kept.target);
    core::AssignText(out.RequestURI, in.target);
  }
  out.ContentLength = in.contentLength;
  const bool trust = rw.TrustForwardHeader;

  // One walk over the client's headers finds the fields the rewrite reads
  // and the room their lines take.
  const std::vector<std::string>* connection = &kNoValues;
  const std::vector<std::string>* upgrade = &kNoValues;
  const std::vector<std::string>* priorFor = &kNoValues;
  const std::vector<std::string>* priorHost = &kNoValues;
  const std::vector<std::string>* priorProto = &kNoValues;
  size_t room = 160 + rw.Hostname.size() + 2 * in.host.size();
  // The kinds of the first fields, for the second walk.
  constexpr size_t kNoted = 64;
  NameKind noted[kNoted];
  size_t field = 0;
  for (const auto& [name, values] : in.header.All()) {
    for (const auto& v : values) room += name.size() + v.size() + 4;
    const NameKind kind = Classify(name);
    if (field < kNoted) noted[field] = kind;
    field++;
    switch (kind) {
      case NameKind::kConnection:
        connection = &values;
        break;
      case NameKind::kUpgrade:
        upgrade = &values;
        break;
      case NameKind::kForwardedFor:
        priorFor = &values;
        break;
      case NameKind::kForwardedHost:
        priorHost = &values;
        break;
      case NameKind::kForwardedProto:
        priorProto = &values;
        break;
      default:
        break;
    }
  }
  out.Upgrade = AsksForWebSocket(*connection, *upgrade);

  // The headers the Connection header names, dropped with the hop-by-hop ones.
  std::vector<std::string> connectionNamed;
  if (!out.Upgrade) {
    for (const auto& v : *connection) {
      for (auto part : core::Split(v, ',')) {
        auto name = TrimOWS(part);
        if (!name.empty()) connectionNamed.push_back(http::CanonicalHeaderKey(name));
      }
    }
  }
  auto namedByConnection = [&](const std::string& name) {
    return std::find(connectionNamed.begin(), connectionNamed.end(), name) != connectionNamed.end();
  };

  // The client's headers go straight into the upstream's head, checked once
  // here, and the forwarding headers after them: no map is made for them.
  std::string& lines = out.HeaderLines;
  lines = std::move(kept.lines);
  lines.clear();
  lines.reserve(room);
  auto line = [&lines](std::string_view name, std::string_view value) { http::AppendFieldLine(lines, name, value); };
  // A map as the parser filled it holds nothing to drop; one a handler added
  // to is checked field by field.
  const bool check = !in.header.AllValid();
  field = 0;
  for (const auto& [name, values] : in.header.All()) {
    const NameKind kind = field < kNoted ? noted[field] : Classify(name);
    field++;
    if (check && !http::ValidHeaderName(name)) continue;
    switch (kind) {
      case NameKind::kHost:
      case NameKind::kContentLength:
      case NameKind::kTransferEncoding:
        continue;
      case NameKind::kForwardedFor:  // written below from the client's values when trusted
      case NameKind::kForwardedHost:
      case NameKind::kForwardedProto:
      case NameKind::kForwardedServer:
        continue;
      case NameKind::kConnection:  // hop by hop, but for a protocol switch
      case NameKind::kUpgrade:
      case NameKind::kHop:
        if (!out.Upgrade) continue;
        break;
      default:
        break;
    }
    if (!out.Upgrade && !connectionNamed.empty() && namedByConnection(name)) continue;
    // Expect stays in the map, where the upstream client looks for
    // "100-continue"; it is written after the lines.
    const bool expect = kind == NameKind::kExpect;
    for (const auto& v : values) {
      if (check && !http::ValidHeaderValue(v)) continue;
      if (expect) {
        out.Header.Add(name, v);
      } else {
        line(name, v);
      }
    }
  }

  const bool clientHostOk = !in.host.empty() && http::ValidHeaderValue(in.host);
  out.Host = passHostHeader && clientHostOk ? in.host : target.Host;

  // X-Forwarded-For: the values received (when trusted), then the client's
  // address.
  auto clientIP = RemoteHost(in.remoteAddr);
  if (clientIP) {
    const size_t at = lines.size();
    lines.append(kXForwardedFor).append(": "sv);
    if (trust) {
      for (const auto& v : *priorFor) {
        if (check && !http::ValidHeaderValue(v)) continue;
        lines.append(v).append(", "sv);
      }
    }
    lines.append(*clientIP);
    if (http::ValidHeaderValue(std::string_view(lines).substr(at))) {
      lines.append("\r\n"sv);
    } else {
      lines.resize(at);
    }
  } else if (trust) {
    for (const auto& v : *priorFor) {
      if (http::ValidHeaderValue(v)) line(kXForwardedFor, v);
    }
  }

  // X-Forwarded-Host.
  std::string_view fwdHost;
  if (trust && !priorHost->empty()) fwdHost = priorHost->front();
  if (fwdHost.empty() || !http::ValidHeaderValue(fwdHost)) fwdHost = clientHostOk ? std::string_view(in.host) : "";
  if (!fwdHost.empty()) line(kXForwardedHost, fwdHost);

  // X-Forwarded-Proto.
  std::string_view proto;
  if (trust && !priorProto->empty()) proto = priorProto->front();
  if (proto.empty() || !http::ValidHeaderValue(proto)) proto = in.tls ? "https" : "http";
  if (out.Upgrade) proto = proto == "https"sv ? "wss"sv : "ws"sv;
  line(kXForwardedProto, proto);

  // X-Forwarded-Server.
  if (http::ValidHeaderValue(rw.Hostname)) line(kXForwardedServer, rw.Hostname);
  return out;
}

core::Result<std::unique_ptr<RoundRobin>> RoundRobin::Make(std::vector<http::ParsedURL> urls) {
  std::vector<http::ParsedURL> members;
  for (auto& u : urls) {
    if (std::find(members.begin(), members.end(), u) == members.end()) members.push_back(std::move(u));
  }
  if (members.empty()) return std::unexpected(core::Error("no upstream servers"));
  return std::unique_ptr<RoundRobin>(new RoundRobin(std::move(members)));
}

const http::ParsedURL& RoundRobin::Next() {
  // One upstream (the usual listener) is chosen without the shared count,
  // which every request thread would otherwise write.
  if (members_.size() == 1) return members_.front();
  uint64_t n = next_.fetch_add(1, std::memory_order_relaxed);
  return members_[n % members_.size()];
}

UpstreamRequest Config::Route(const http::Request& in) const {
  return RewriteRequest(in, Balancer->Next(), ListenerConfig->PassHostHeader, Rewriter);
}

namespace {

// Items 4 and 5 of a listener's chain: the downstream transaction counting
// around the forwarder, fed by the route.
class ForwardingHandler final : public http::Handler {
 public:
  ForwardingHandler(Config route, std::shared_ptr<Metrics> m, Forwarder fwd)
      : route_(std::move(route)), m_(std::move(m)), fwd_(std::move(fwd)) {}

  void ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    agentlib::MetricsResponseWriter mw(w, m_->downstream.Tx);
    fwd_(mw, r, route_.Route(r));
  }

 private:
  const Config route_;  // the routing fields only
  const std::shared_ptr<Metrics> m_;
  const Forwarder fwd_;
};

}  // namespace

std::optional<Config> ForwardConfig(std::shared_ptr<const agent::ReverseProxyListenerConfig> lc,
                                    std::shared_ptr<Metrics> m, std::shared_ptr<AccessLogWriter> accessLog,
                                    Forwarder forwarder) {
  if (!lc || !m) return std::nullopt;
  std::function<void()> closeUpstreams;
  if (!forwarder) {
    auto made = NewUpstreamForwarder(*lc, m);
    if (!made) {
      core::Logf("Could not create reverse proxy forwarder: %s", made.error().Message());
      return std::nullopt;
    }
    forwarder = std::move(made->Forward);
    closeUpstreams = std::move(made->CloseAll);
  }
  std::vector<http::ParsedURL> urls;
  for (const auto& u : lc->Upstreams) {
    if (u) urls.push_back(u->URL);
  }
  auto rr = RoundRobin::Make(std::move(urls));
  if (!rr) {
    core::Logf("Could not create reverse proxy load balancer: %s", rr.error().Message());
    return std::nullopt;
  }
  Config c;
  c.Rewriter = newForwardRewriter(*lc);
  c.ListenerConfig = std::move(lc);
  c.Balancer = std::move(*rr);
  c.HandlerFunc =
      LoggingHandlerFunc(std::make_shared<ForwardingHandler>(c, m, std::move(forwarder)), std::move(accessLog));
  c.MaintFunc = [m](scriptengine::MetricContainer& agent) { ReportMetrics(*m, agent); };
  c.CloseUpstreams = std::move(closeUpstreams);
  return c;
}

}  // namespace vorsel::revproxy
