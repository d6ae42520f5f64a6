/*
 * Decides which proxy, if there is one, a request URL should go through, from the proxy
 * environment variables. The settings are read into a ProxyEnv, and ProxyChooser's constructor
 * parses them once into proxy values and NO_PROXY match lists. ProxyFor then splits the URL, picks
 * the value for its scheme and asks UseProxy whether the host is exempt. A malformed proxy value
 * does not fail construction: its error is kept and returned by the lookups that would have used
 * that proxy.
 */
#include "http/proxy_env.h"

#include <cstdlib>

#include "core/sprintf.h"
#include "core/strings.h"

namespace vorsel::http {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = core::ToLowerASCII(c);
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The upper-case name wins when both are set. A variable set to an empty string counts as unset,
// so the lower-case one is still tried.
std::string GetEnvAny(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return v;
  }
  return {};
}

// True for an empty string, which lets SplitHostPort accept "host:" as a host with no port.
bool AllDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Splits "host", "host:port", "[v6]" or "[v6]:port"; false when malformed.
bool SplitHostPort(std::string_view hp, std::string& host, std::string& port) {
  port.clear();
  if (!hp.empty() && hp.front() == '[') {
    auto close = hp.find(']');
    if (close == std::string_view::npos) return false;
    host = std::string(hp.substr(1, close - 1));
    std::string_view rest = hp.substr(close + 1);
    if (rest.empty()) return true;
    if (rest.front() != ':') return false;
    port = std::string(rest.substr(1));
  } else {
    // One colon separates a port; two or more mean the whole text is an address, so "::1" gives
    // host "::1" and no port. An IPv6 address with a port needs brackets.
    auto colon = hp.find(':');
    if (colon != std::string_view::npos && hp.find(':', colon + 1) != std::string_view::npos) {
      host = std::string(hp);  // a bare IPv6 literal
      return true;
    }
    host = std::string(hp.substr(0, colon));
    if (colon != std::string_view::npos) port = std::string(hp.substr(colon + 1));
  }
  return AllDigits(port);
}

std::string DefaultPort(std::string_view scheme) {
  if (scheme == "https") return "443";
  if (scheme == "http") return "80";
  if (scheme == "socks5" || scheme == "socks5h") return "1080";
  return {};
}

core::Result<std::string> ParseProxyValue(std::string_view value) {
  std::string text(value);
  auto sep = text.find("://");
  if (sep == std::string::npos) {
    text = "http://" + text;
  } else {
    std::string scheme = Lower(text.substr(0, sep));
    if (scheme != "http" && scheme != "https" && scheme != "socks5" && scheme != "socks5h") {
      return core::Err(core::Sprintf("invalid proxy address %q: unsupported proxy scheme %q", value, scheme));
    }
  }
  auto a = SplitURLAuthority(text);
  if (!a) return core::Err(core::Sprintf("invalid proxy address %q: %s", RedactURL(value), a.error().What()));
  return text;
}

}  // namespace

ProxyEnv ProxyEnv::FromEnvironment() {
  ProxyEnv e;
  e.httpProxy = GetEnvAny("HTTP_PROXY", "http_proxy");
  e.httpsProxy = GetEnvAny("HTTPS_PROXY", "https_proxy");
  e.noProxy = GetEnvAny("NO_PROXY", "no_proxy");
  e.cgi = std::getenv("REQUEST_METHOD") != nullptr && *std::getenv("REQUEST_METHOD") != '\0';
  return e;
}

core::Result<URLAuthority> SplitURLAuthority(std::string_view url) {
  URLAuthority a;
  auto sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return core::Err("missing scheme in url");
  a.scheme = Lower(url.substr(0, sep));
  for (char c : a.scheme) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!ok) return core::Err("invalid scheme in url");
  }
  std::string_view rest = url.substr(sep + 3);
  // The authority is cut off before looking for '@', so one in the path or query is not taken for
  // the end of the userinfo.
  std::string_view auth = rest.substr(0, rest.find_first_of("/?#"));
  // The last '@' ends the userinfo: "u:p@q@h" gives userinfo "u:p@q" and host "h".
  if (auto at = auth.rfind('@'); at != std::string_view::npos) {
    a.userinfo = std::string(auth.substr(0, at));
    a.hasUserinfo = true;
    auth.remove_prefix(at + 1);
  }
  std::string host;
  if (!SplitHostPort(auth, host, a.port)) return core::Err("invalid port or host in url");
  if (host.empty()) return core::Err("missing host in url");
  for (unsigned char c : host) {
    if (c <= ' ' || c == 0x7f) return core::Err("invalid character in url host");
  }
  a.host = Lower(host);
  return a;
}

std::string RedactURL(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::string(url);
  std::size_t start = sep + 3;
  std::size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  std::string_view auth = url.substr(start, end - start);
  auto at = auth.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  auto colon = auth.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start + colon + 1));
  out += "xxxxx";
  out += url.substr(start + at);
  return out;
}

ProxyChooser::ProxyChooser(const ProxyEnv& env) : cgi_(env.cgi) {
  if (!env.httpProxy.empty()) http_ = ParseProxyValue(env.httpProxy);
  if (!env.httpsProxy.empty()) https_ = ParseProxyValue(env.httpsProxy);
  std::string_view list = env.noProxy;
  while (!list.empty()) {
    auto comma = list.find(',');
    std::string entry = Lower(Trim(list.substr(0, comma)));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") {
      noneProxied_ = true;
      continue;
    }
    if (entry.find('/') != std::string::npos) {
      if (auto c = core::ParseCIDR(entry)) nets_.push_back(c->net);
      continue;
    }
    std::string host, port;
    // Unusable entries are skipped without an error. The empty-host test also protects
    // host.front() below.
    if (!SplitHostPort(entry, host, port) || host.empty()) continue;
    if (auto ip = core::ParseIP(host)) {
      ips_.push_back(IPMatch{*ip, port});
      continue;
    }
    // "*.example.com" and ".example.com" both give suffix ".example.com" and match subdomains
    // only; "example.com" gives the same suffix but sets matchHost, so the bare name matches too.
    if (host.starts_with("*.")) host.erase(0, 1);
    DomainMatch d;
    d.matchHost = host.front() != '.';
    d.suffix = d.matchHost ? "." + host : host;
    d.port = port;
    domains_.push_back(std::move(d));
  }
}

bool ProxyChooser::UseProxy(const URLAuthority& a) const {
  if (noneProxied_) return false;
  if (a.host == "localhost") return false;
  std::string port = a.port.empty() ? DefaultPort(a.scheme) : a.port;
  auto ip = core::ParseIP(a.host);
  if (ip) {
    if (ip->IsLoopback()) return false;
    for (const auto& n : nets_) {
      if (n.Contains(*ip)) return false;
    }
    for (const auto& m : ips_) {
      if (m.ip == *ip && (m.port.empty() || m.port == port)) return false;
    }
  }
  for (const auto& d : domains_) {
    // The suffix keeps its leading dot, so "notexample.com" does not match an entry for
    // "example.com".
    bool hit =
        a.host.ends_with(d.suffix) || (d.matchHost && std::string_view(a.host) == std::string_view(d.suffix).substr(1));
    if (hit && (d.port.empty() || d.port == port)) return false;
  }
  return true;
}

core::Result<std::optional<std::string>> ProxyChooser::ProxyFor(std::string_view url) const {
  auto a = SplitURLAuthority(url);
  if (!a) return core::Err(a.error());
  const std::optional<core::Result<std::string>>* chosen = nullptr;
  if (a->scheme == "https") {
    chosen = &https_;
  } else if (a->scheme == "http") {
    chosen = &http_;
    // Under CGI, request headers arrive as HTTP_* variables, so a client's Proxy header could set
    // HTTP_PROXY. This comes before the exemptions, so even localhost gets the error.
    if (chosen->has_value() && cgi_) {
      return core::Err("refusing to use HTTP_PROXY value in CGI environment");
    }
  }
  if (chosen == nullptr || !chosen->has_value()) return std::optional<std::string>();
  // Exemptions are tested before the stored value is opened, so a malformed proxy setting does not
  // fail requests to exempt hosts.
  if (!UseProxy(*a)) return std::optional<std::string>();
  const core::Result<std::string>& p = **chosen;
  if (!p) return core::Err(p.error());
  return std::optional<std::string>(*p);
}

// The environment is read on the first call only; later changes to it are not seen. Initialization
// of the static is thread-safe.
const ProxyChooser& EnvironmentProxy() {
  static const ProxyChooser chooser(ProxyEnv::FromEnvironment());
  return chooser;
}

}  // namespace vorsel::http
