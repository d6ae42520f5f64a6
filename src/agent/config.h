// Config: the processed configuration the whole agent runs with: the option
// record (completed by ProcessConfig) plus what is derived from it: the local
// networks, the reverse-proxy listeners with their forwarding-client and TLS
// server settings, and the custom request headers.
//
// Thread safety: a Config is never changed once ProcessConfig has returned
// it; any number of threads read it through a shared_ptr<const Config>. A
// reload makes a new one.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/ssl.h>

#include "agent/networks.h"
#include "agent/raw_config.h"
#include "core/clock.h"
#include "core/error.h"
#include "http/url.h"

namespace vorsel::agent {

// Settings of the HTTP client that forwards requests to the upstreams.
struct TransportSettings {
  bool ProxyFromEnvironment = true;  // the usual proxy variables choose the proxy
  Duration ConnectTimeout;
  Duration KeepAlive;
  int64_t MaxIdleConns = 0;
  int64_t MaxIdleConnsPerHost = 0;
  Duration IdleConnTimeout;
  Duration TLSHandshakeTimeout;
  Duration ExpectContinueTimeout;
  bool InsecureSkipVerify = false;
};

// The TLS server settings of the TLS listener. Context is ready to accept
// with: minimum version, the cipher suites (TLS 1.2 and below) in order,
// server preference, the one certificate chain and key.
struct TLSServerSettings {
  uint16_t MinVersion = 0;             // 0x0301, 0x0302 or 0x0303
  std::vector<uint16_t> CipherSuites;  // IANA ids in the order given
  bool PreferServerCipherSuites = true;
  std::vector<std::string> ServerNames;  // names of the certificate, for server-name selection
  std::shared_ptr<SSL_CTX> Context;
  // The clock of the handshakes: the current time in UTC.
  std::function<core::WallTime()> Time;
};

// TLS client settings of one upstream; never set by configuration processing.
struct TLSClientSettings {};

struct ReverseProxyUpstreamConfig {
  http::ParsedURL URL;
  std::shared_ptr<const TLSClientSettings> TLSClientConfig;
};

struct ReverseProxyListenerConfig {
  http::ParsedURL URL;
  std::shared_ptr<const TransportSettings> Transport;
  std::shared_ptr<const TLSServerSettings> TLSConfig;  // none for the plain HTTP listener
  Duration ShutdownTimeout;
  Duration ReadTimeout;
  Duration WriteTimeout;
  Duration IdleTimeout;
  bool TrustProxyHeaders = false;
  bool PassHostHeader = false;
  std::vector<std::shared_ptr<const ReverseProxyUpstreamConfig>> Upstreams;
};

struct ReverseProxyConfig {
  std::string AccessLog;
  // The HTTP listener first (reverse-proxy), then the TLS one (reverse-proxy-tls).
  std::vector<std::shared_ptr<const ReverseProxyListenerConfig>> Listeners;
};

// The option record's fields and IsDefault are the Config's own. The
// record's custom-request-headers text is RawConfig::CustomRequestHeaders;
// Config::CustomRequestHeaders is the map made from it. The config-file
// option, whose field shares the class's name, reads as cfg.RawConfig::Config.
class Config : public RawConfig {
 public:
  std::shared_ptr<const IPNetworks> LocalIPNetworks;
  std::shared_ptr<const agent::ReverseProxyConfig> ReverseProxyConfig;  // always present
  // Header name to value template; absent when the option is empty or unreadable.
  std::optional<std::map<std::string, std::string>> CustomRequestHeaders;

  // The running-configuration banner, one log entry per line.
  void LogRunningConfig() const;

  // The whole configuration as indented JSON, secrets written as "redacted".
  core::Result<std::string> DumpJSON() const;
};

// The suite id of a cipher-suite name (exact), or "unknown cipher suite".
core::Result<uint16_t> CipherSuiteLookup(std::string_view suite);
// Every name of the cipher-suite table, in table order.
std::vector<std::string_view> CipherSuiteNames();
// "1.0", "1.1", "1.2" (read as a number) to the TLS version; "invalid TLS
// version" for text that is no number, "unknown TLS version" for another one.
core::Result<uint16_t> TLSVersionLookup(std::string_view ver);
// The current time in UTC.
core::WallTime TimeNowUTC();

}  // namespace vorsel::agent
