/*
 * Turns cipher-suite and TLS version names into their numeric ids, and writes a finished Config
 * out for people to read, as a log banner and as JSON. DumpJSON walks the option table and picks a
 * writer by the type of each field, then adds the values derived from the options: local networks,
 * reverse-proxy listeners and custom headers. LogRunningConfig prints a chosen part of the options
 * and appends that JSON when the devmode feature is on. That switch comes from the published
 * feature snapshot, so it must be set before the banner is logged.
 */
#include "agent/config.h"

#include <type_traits>

#include "agent/features.h"
#include "core/json.h"
#include "core/log.h"
#include "core/parse.h"
#include "core/sprintf.h"
#include "crypto/base64.h"

namespace vorsel::agent {

namespace {

struct CipherSuite {
  std::string_view name;
  uint16_t id;
};

// Names as matched (exactly) in reverse-proxy-tls-cipher-suites, with their
// IANA ids.
constexpr CipherSuite kCipherSuites[] = {
    {"TLS_RSA_WITH_RC4_128_SHA", 0x0005},
    {"TLS_RSA_WITH_3DES_EDE_CBC_SHA", 0x000A},
    {"TLS_RSA_WITH_AES_128_CBC_SHA", 0x002F},
    {"TLS_RSA_WITH_AES_256_CBC_SHA", 0x0035},
    {"TLS_RSA_WITH_AES_128_CBC_SHA256", 0x003C},
    {"TLS_RSA_WITH_AES_128_GCM_SHA256", 0x009C},
    {"TLS_RSA_WITH_AES_256_GCM_SHA384", 0x009D},
    {"TLS_ECDHE_ECDSA_WITH_RC4_128_SHA", 0xC007},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA", 0xC009},
    {"TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA", 0xC00A},
    {"TLS_ECDHE_RSA_WITH_RC4_128_SHA", 0xC011},
    {"TLS_ECDHE_RSA_WITH_3DES_EDE_CBC_SHA", 0xC012},
    {"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA", 0xC013},
    {"TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA", 0xC014},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA256", 0xC023},
    {"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA256", 0xC027},
    {"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", 0xC02F},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", 0xC02B},
    {"TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", 0xC030},
    {"TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", 0xC02C},
    {"TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305", 0xCCA8},
    {"TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305", 0xCCA9},
    {"TLS_FALLBACK_SCSV", 0x5600},
};

// The mask bytes of a network (4 or 16 of them).
std::string MaskBase64(const core::IPNet& net) {
  const size_t len = net.Is4() ? 4 : 16;
  int ones = net.PrefixLength();
  // A negative prefix length counts as 0 and yields an all-zero mask.
  if (ones < 0) ones = 0;
  uint8_t mask[16] = {};
  for (size_t i = 0; i < len; ++i) {
    // Each byte takes up to 8 of the leading ones still left. For a /20 IPv4 network the bits are
    // 8, 8, 4 and 0; the third byte is 0xFF << 4 = 0xFF0, cut by the cast to 0xF0. The mask FF FF
    // F0 00 is then returned as "///wAA==".
    int bits = std::min(8, std::max(0, ones - static_cast<int>(i) * 8));
    mask[i] = static_cast<uint8_t>(bits == 0 ? 0 : 0xFF << (8 - bits));
  }
  return crypto::Base64StdEncode(std::string_view(reinterpret_cast<const char*>(mask), len));
}

// Writes the object alone, so the caller must have written its key first.
void WriteURL(core::JsonWriter& w, const http::ParsedURL& u) {
  w.BeginObject();
  w.Key("Scheme");
  w.String(u.Scheme);
  w.Key("Host");
  w.String(u.Host);
  w.Key("Path");
  w.String(u.Path);
  w.Key("RawQuery");
  w.String(u.RawQuery);
  w.Key("Fragment");
  w.String(u.Fragment);
  w.EndObject();
}

}  // namespace

core::Result<uint16_t> CipherSuiteLookup(std::string_view suite) {
  for (const CipherSuite& c : kCipherSuites) {
    if (c.name == suite) return c.id;
  }
  return core::Err("unknown cipher suite");
}

// The views point at the string literals of the table, so they stay valid after the return.
std::vector<std::string_view> CipherSuiteNames() {
  std::vector<std::string_view> out;
  for (const CipherSuite& c : kCipherSuites) out.push_back(c.name);
  return out;
}

core::Result<uint16_t> TLSVersionLookup(std::string_view ver) {
  auto v = core::ParseFloat(ver);
  if (!v) return core::Err("invalid TLS version");
  // Compared as numbers, so "1.20" gives 0x0303 just as "1.2" does, while "1.3" parses but ends as
  // unknown.
  if (*v == 1.0) return uint16_t{0x0301};
  if (*v == 1.1) return uint16_t{0x0302};
  if (*v == 1.2) return uint16_t{0x0303};
  return core::Err("unknown TLS version");
}

// system_clock counts from the Unix epoch without a time zone, so no conversion is needed.
core::WallTime TimeNowUTC() { return std::chrono::system_clock::now(); }

void Config::LogRunningConfig() const {
  const std::string rule(73, '=');
  core::Log(rule);
  core::Logf("Max Procs:          %d", MaxProcs);
  core::Logf("Max Records:        %d", MaxRecords);
  if (MaxInspecting > 0) core::Logf("Max Inspecting:     %d", MaxInspecting);
  core::Logf("Sample Percent:     %d%%", SamplePercent);
  core::Logf("Upload URL:         %s", UploadURL);
  core::Logf("Upload Interval:    %s", UploadInterval);
  core::Logf("Download URL:       %s", DownloadURL);
  if (!DownloadFailoverURL.empty()) core::Logf("Download Fail URL:  %s", DownloadFailoverURL);
  if (!DownloadConfigCache.empty()) core::Logf("Download Cache:     %s", DownloadConfigCache);
  core::Logf("Download Interval:  %s", DownloadInterval);
  core::Logf("Context Expiration: %s", ContextExpiration);
  core::Logf("Cleaner Interval:   %s", CleanerInterval);
  core::Logf("Server Hostname:    %s", ServerHostname);
  core::Logf("Client IP Header:   %s", ClientIPHeader);
  // The RPC address and workers are shown only when neither proxy is on.
  if (ReverseProxy || ReverseProxyTLS) {
    if (ReverseProxy) core::Logf("Reverse Proxy:      %s => %s", ReverseProxyListener, ReverseProxyUpstream);
    if (ReverseProxyTLS) {
      core::Logf("TLS Reverse Proxy:  %s => %s", ReverseProxyTLSListener, ReverseProxyTLSUpstream);
    }
    if (!ReverseProxyAccesslog.empty()) core::Logf("Access Log:         %s", ReverseProxyAccesslog);
  } else {
    core::Logf("RPC Address:        %s", RPCAddress);
    core::Logf("RPC Workers:        %d", RPCWorkers);
  }
  if (!StatsdAddress.empty()) core::Logf("Statsd Address:     %s", StatsdAddress);
  if (!FeatureFlags.empty()) core::Logf("Feature Flags:      %v", FeatureFlags);
  core::Log(rule);
  // Asks the published snapshot, not the FeatureFlags option printed above. A dump that fails is
  // logged as its error text.
  if (FeatureEnabled("devmode")) {
    auto json = DumpJSON();
    core::Logf("Config = %s", json ? *json : json.error().What());
  }
}

core::Result<std::string> Config::DumpJSON() const {
  core::JsonWriter w("", "  ");
  w.BeginObject();
  const RawConfig& raw = *this;
  for (const OptionInfo& opt : OptionTable()) {
    // CustomRequestHeaders is held back because the parsed map is written under the same key at
    // the end; writing the raw text here too would give the object that key twice.
    if (!opt.HasField() || opt.field == "CustomRequestHeaders") continue;
    w.Key(opt.field);
    // The branch is chosen at compile time from the type the member pointer refers to. An option
    // type that is none of those named falls into the last branch, which expects a map of id to
    // secret.
    std::visit(
        [&](auto member) {
          using T = std::remove_cvref_t<decltype(raw.*member)>;
          const T& v = raw.*member;
          if constexpr (std::is_same_v<T, std::string>) {
            // The secret is replaced even when it is empty, so the dump does not tell whether one
            // is set.
            w.String(opt.field == "Secretaccesskey" ? std::string_view("redacted") : std::string_view(v));
          } else if constexpr (std::is_same_v<T, int64_t>) {
            w.Int(v);
          } else if constexpr (std::is_same_v<T, bool>) {
            w.Bool(v);
          } else if constexpr (std::is_same_v<T, Duration>) {
            // Durations go out as whole nanoseconds: 5 seconds becomes 5000000000.
            w.Int(v.Nanoseconds());
          } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
            // An empty list is written as null, not as [].
            if (v.empty()) {
              w.Null();
            } else {
              w.BeginArray();
              for (const std::string& s : v) w.String(s);
              w.EndArray();
            }
          } else {
            w.BeginObject();
            // The ids stay readable as keys; only the secrets are replaced.
            for (const auto& [id, secret] : v) {
              w.Key(id);
              w.String("redacted");
            }
            w.EndObject();
          }
        },
        opt.member);
  }

  w.Key("LocalIPNetworks");
  // No network set at all gives null, while a set without entries gives an object whose Networks
  // is null.
  if (!LocalIPNetworks) {
    w.Null();
  } else {
    w.BeginObject();
    w.Key("Networks");
    if (LocalIPNetworks->Networks.empty()) {
      w.Null();
    } else {
      w.BeginArray();
      for (const core::IPNet& n : LocalIPNetworks->Networks) {
        w.BeginObject();
        w.Key("IP");
        w.String(n.Network().String());
        w.Key("Mask");
        w.String(MaskBase64(n));
        w.EndObject();
      }
      w.EndArray();
    }
    w.EndObject();
  }

  w.Key("ReverseProxyConfig");
  if (!ReverseProxyConfig) {
    w.Null();
  } else {
    w.BeginObject();
    w.Key("AccessLog");
    w.String(ReverseProxyConfig->AccessLog);
    w.Key("Listeners");
    if (ReverseProxyConfig->Listeners.empty()) {
      w.Null();
    } else {
      w.BeginArray();
      // A listener's Transport and TLSConfig are not written, nor is an upstream's
      // TLSClientConfig.
      for (const auto& l : ReverseProxyConfig->Listeners) {
        w.BeginObject();
        w.Key("URL");
        WriteURL(w, l->URL);
        w.Key("ShutdownTimeout");
        w.Int(l->ShutdownTimeout.Nanoseconds());
        w.Key("ReadTimeout");
        w.Int(l->ReadTimeout.Nanoseconds());
        w.Key("WriteTimeout");
        w.Int(l->WriteTimeout.Nanoseconds());
        w.Key("IdleTimeout");
        w.Int(l->IdleTimeout.Nanoseconds());
        w.Key("TrustProxyHeaders");
        w.Bool(l->TrustProxyHeaders);
        w.Key("PassHostHeader");
        w.Bool(l->PassHostHeader);
        w.Key("Upstreams");
        // Unlike Listeners, an empty list here comes out as [], not null.
        w.BeginArray();
        for (const auto& u : l->Upstreams) {
          w.BeginObject();
          w.Key("URL");
          WriteURL(w, u->URL);
          w.EndObject();
        }
        w.EndArray();
        w.EndObject();
      }
      w.EndArray();
    }
    w.EndObject();
  }

  w.Key("CustomRequestHeaders");
  // An absent map gives null, a present but empty one gives {}.
  if (!CustomRequestHeaders) {
    w.Null();
  } else {
    w.BeginObject();
    for (const auto& [name, value] : *CustomRequestHeaders) {
      w.Key(name);
      w.String(value);
    }
    w.EndObject();
  }
  w.EndObject();
  return w.Finish();
}

}  // namespace vorsel::agent
