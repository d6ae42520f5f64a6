// The outbound proxy chosen from the environment, for every client of the
// agent that leaves the machine (uploads, rules downloads, cloud probes, the
// reverse proxy's upstream side). The choice is ours and is handed to the
// HTTP library explicitly; the library never reads the environment itself.
//
// Variables: HTTPS_PROXY (else https_proxy) for https URLs, HTTP_PROXY (else
// http_proxy) for http URLs, NO_PROXY (else no_proxy) for exceptions; the
// upper-case name wins when both are set and not empty. A proxy value without
// a scheme means "http://"; the schemes http, https, socks5 and socks5h are
// kept as given. When REQUEST_METHOD is set (the process runs as a CGI
// program, where a client controls HTTP_PROXY through its "Proxy" header), an
// http URL whose proxy would come from HTTP_PROXY fails instead.
//
// NO_PROXY is a comma-separated list; entries are trimmed and compared in
// lower case:
//   "*"                      no proxy for any host
//   "10.0.0.0/8", "::1/128"  any IP-literal host in the network
//   "10.1.2.3", "[::1]:80"   that IP-literal host (on that port only, when given)
//   "example.com[:port]"     example.com and every name below it
//   ".example.com[:port]"    names below example.com only ("*." works the same)
// A port in an entry matches the URL's port, or the scheme's default port
// (80, 443) when the URL names none. "localhost" and loopback addresses are
// never proxied.
//
// Thread safety: ProxyEnv and ProxyChooser are immutable values; the
// process-wide chooser reads the environment once, on first use, and may then
// be used from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/ip.h"

namespace vorsel::http {

// The variables that decide the choice, as read from the environment.
struct ProxyEnv {
  std::string httpProxy;   // HTTP_PROXY or http_proxy
  std::string httpsProxy;  // HTTPS_PROXY or https_proxy
  std::string noProxy;     // NO_PROXY or no_proxy
  bool cgi = false;        // REQUEST_METHOD is set

  static ProxyEnv FromEnvironment();
};

// The parts of an absolute URL's authority that the proxy choice needs.
struct URLAuthority {
  std::string scheme;    // lower case
  std::string userinfo;  // as written, without "@"
  bool hasUserinfo = false;
  std::string host;  // without brackets, lower case
  std::string port;  // digits, or empty
};
// Splits "scheme://[userinfo@]host[:port][/...]"; fails for a URL without
// scheme or host, or with a non-numeric port.
core::Result<URLAuthority> SplitURLAuthority(std::string_view url);

// The URL with the password of its user information replaced by "xxxxx",
// for logs; any other text is returned unchanged.
std::string RedactURL(std::string_view url);

class ProxyChooser {
 public:
  explicit ProxyChooser(const ProxyEnv& env);

  // The proxy URL for a request to url ("http://proxy:3128"), none for a
  // direct connection, or an error (an unusable proxy value or request URL,
  // or HTTP_PROXY under CGI).
  core::Result<std::optional<std::string>> ProxyFor(std::string_view url) const;

 private:
  struct IPMatch {
    core::IP ip;
    std::string port;
  };
  struct DomainMatch {
    std::string suffix;  // begins with "."
    std::string port;
    bool matchHost;  // the bare name (suffix without its dot) matches too
  };
  bool UseProxy(const URLAuthority& a) const;

  // Each set holds a parsed URL or the error of an unusable value.
  std::optional<core::Result<std::string>> http_;
  std::optional<core::Result<std::string>> https_;
  bool cgi_ = false;
  bool noneProxied_ = false;  // NO_PROXY "*"
  std::vector<core::IPNet> nets_;
  std::vector<IPMatch> ips_;
  std::vector<DomainMatch> domains_;
};

// The chooser of the process's environment (read once).
const ProxyChooser& EnvironmentProxy();

}  // namespace vorsel::http
