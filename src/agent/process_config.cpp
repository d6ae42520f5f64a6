/*
 * Checks a loaded option record, completes it and builds the Config the agent runs with.
 * ProcessConfig moves the record into a new Config and works through numbered steps, whose order
 * matters because later steps read values that earlier ones filled in or overrode. The helpers
 * before it supply the processor count and host name, read the custom headers and build listeners
 * with their OpenSSL context. A failure returns an error, though some unusable values end the
 * process at start-up. The collection target is changed last, so a refused reload leaves it alone.
 */
#include "agent/process_config.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include "core/csv.h"
#include "core/log.h"
#include "core/parse.h"
#include "core/quote.h"
#include "core/sprintf.h"
#include "core/strings.h"
#include "core/utf8.h"

namespace vorsel::agent {

namespace {

// ---- machine facts ----

int RealNumCPU() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The affinity mask counts the processors this process may run on, which can be fewer than the
  // machine has. The call can fail, and then the hardware count below is used.
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  unsigned n = std::thread::hardware_concurrency();
  // hardware_concurrency may return 0 when the count is unknown; 1 keeps the result positive for
  // the max-procs steps.
  return n > 0 ? static_cast<int>(n) : 1;
}

core::Result<std::string> RealHostname() {
  char buf[256];
  if (gethostname(buf, sizeof(buf)) != 0) return core::Err("gethostname: " + core::ErrnoText(errno));
  // gethostname need not terminate a name it had to cut short, so the last byte is forced to NUL
  // before the buffer is read as a string.
  buf[sizeof(buf) - 1] = '\0';
  return std::string(buf);
}

std::mutex machineMu;
MachineInfo machine;  // guarded by machineMu

int NumCPU() {
  std::function<int()> f;
  {
    std::lock_guard lock(machineMu);
    // The function is copied under the lock and called after it is released, so a replacement that
    // is slow, or that itself calls SetMachineInfo, cannot block on machineMu. Hostname works the
    // same way.
    f = machine.NumCPU;
  }
  return f ? f() : RealNumCPU();
}

core::Result<std::string> Hostname() {
  std::function<core::Result<std::string>()> f;
  {
    std::lock_guard lock(machineMu);
    f = machine.Hostname;
  }
  return f ? f() : RealHostname();
}

std::atomic<int64_t> gcPercent{100};

// ---- helpers ----

bool HasCtlByte(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; }

std::string OpenSSLErrors() {
  std::string out;
  unsigned long e;
  // ERR_get_error removes the oldest entry of this thread's queue, so the loop empties it and the
  // text lists errors in the order they arose. A second call straight after would give "unknown
  // error".
  while ((e = ERR_get_error()) != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof(buf));
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? "unknown error" : out;
}

// The DNS names and the common name of a certificate.
std::vector<std::string> CertificateNames(X509* cert) {
  std::vector<std::string> names;
  if (cert == nullptr) return names;
  X509_NAME* subject = X509_get_subject_name(cert);
  if (subject != nullptr) {
    // Starting after index -1 searches from the beginning, so the first common name is taken and
    // further ones are ignored.
    int idx = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
    if (idx >= 0) {
      ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, idx));
      if (data != nullptr) {
        // ASN.1 strings carry their own length, so it is passed along instead of relying on a
        // terminating NUL.
        names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)),
                           static_cast<size_t>(ASN1_STRING_length(data)));
      }
    }
  }
  // The call returns a newly allocated list, or null when the certificate has no such extension;
  // the list must be freed below, after the names have been copied out.
  auto* sans = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (sans != nullptr) {
    for (int i = 0; i < sk_GENERAL_NAME_num(sans); ++i) {
      const GENERAL_NAME* gn = sk_GENERAL_NAME_value(sans, i);
      if (gn->type == GEN_DNS) {
        const ASN1_STRING* s = gn->d.dNSName;
        names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                           static_cast<size_t>(ASN1_STRING_length(s)));
      }
    }
    GENERAL_NAMES_free(sans);
  }
  return names;
}

// Builds the TLS server context: one certificate chain with its key, the
// minimum version, the suites in order and the server's preference.
core::Result<std::shared_ptr<TLSServerSettings>> BuildTLSServer(const std::string& certFile, const std::string& keyFile,
                                                                uint16_t minVersion, std::vector<uint16_t> suites) {
  // The OpenSSL error queue outlives single calls. Clearing it first keeps leftovers of earlier
  // work on this thread out of the messages built here.
  ERR_clear_error();
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (!ctx) return core::Err("failed to load TLS cert/key data: " + OpenSSLErrors());
  // The order counts: the key check compares the private key with the certificate, so both must be
  // loaded before it. The first failing call stops the chain, and its errors go into the message.
  if (SSL_CTX_use_certificate_chain_file(ctx.get(), certFile.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx.get(), keyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(ctx.get()) != 1) {
    return core::Err("failed to load TLS cert/key data: " + OpenSSLErrors());
  }
  SSL_CTX_set_min_proto_version(ctx.get(), minVersion);
  SSL_CTX_set_options(ctx.get(), SSL_OP_CIPHER_SERVER_PREFERENCE);

  // Turn the suite ids into the library's names; ids it does not offer (and
  // the fallback signal, which is no suite) are left out of its list.
  std::string list;
  {
    // SSL_CIPHER_find needs a connection object, so a temporary one is made from the context and
    // freed at the end of this block. If it cannot be made, the list stays empty and the function
    // fails below.
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
    if (ssl) {
      for (uint16_t id : suites) {
        // A suite id goes to OpenSSL as two bytes, high byte first: 0xC02F becomes C0 2F.
        const unsigned char bytes[2] = {static_cast<unsigned char>(id >> 8), static_cast<unsigned char>(id)};
        const SSL_CIPHER* c = SSL_CIPHER_find(ssl.get(), bytes);
        if (c == nullptr) continue;
        if (!list.empty()) list += ":";
        list += SSL_CIPHER_get_name(c);
      }
    }
  }
  // An empty list means that none of the requested ids is known to the library, which is refused
  // here instead of falling back to the library's default suites.
  if (list.empty() || SSL_CTX_set_cipher_list(ctx.get(), list.c_str()) != 1) {
    return core::Err("failed to set TLS cipher suites: " + OpenSSLErrors());
  }
  auto tls = std::make_shared<TLSServerSettings>();
  tls->MinVersion = minVersion;
  // The settings keep the full id list as requested, including ids that were left out of the
  // OpenSSL list above.
  tls->CipherSuites = std::move(suites);
  tls->PreferServerCipherSuites = true;
  // The certificate pointer is borrowed from the context, so the names must be read before ctx is
  // moved away on the next line.
  tls->ServerNames = CertificateNames(SSL_CTX_get0_certificate(ctx.get()));
  tls->Context = std::move(ctx);
  tls->Time = &TimeNowUTC;
  return tls;
}

std::shared_ptr<TransportSettings> NewTransport(const RawConfig& r) {
  auto t = std::make_shared<TransportSettings>();
  t->ProxyFromEnvironment = true;
  t->ConnectTimeout = r.ReverseProxyConnTimeout;
  t->KeepAlive = r.ReverseProxyConnKeepalive;
  // The same limit serves for the total and for each host, so a single upstream may take up the
  // whole idle pool.
  t->MaxIdleConns = r.ReverseProxyConnIdleMax;
  t->MaxIdleConnsPerHost = r.ReverseProxyConnIdleMax;
  t->IdleConnTimeout = r.ReverseProxyConnIdleTimeout;
  t->TLSHandshakeTimeout = r.ReverseProxyTLSHandshakeTimeout;
  t->ExpectContinueTimeout = r.ReverseProxyExpectContinueTimeout;
  t->InsecureSkipVerify = r.ReverseProxyTLSInsecureSkipVerify;
  return t;
}

std::shared_ptr<ReverseProxyListenerConfig> NewListener(const RawConfig& r, http::ParsedURL url) {
  auto l = std::make_shared<ReverseProxyListenerConfig>();
  l->URL = std::move(url);
  l->Transport = NewTransport(r);
  l->ShutdownTimeout = r.ReverseProxyShutdownTimeout;
  l->ReadTimeout = r.ReverseProxyReadTimeout;
  l->WriteTimeout = r.ReverseProxyWriteTimeout;
  l->IdleTimeout = r.ReverseProxyIdleTimeout;
  l->TrustProxyHeaders = r.ReverseProxyTrustProxyHeaders;
  l->PassHostHeader = r.ReverseProxyPassHostHeader;
  return l;
}

// Step 16: the custom request headers, or none when the text does not read.
std::optional<std::map<std::string, std::string>> ParseCustomHeaders(std::string_view text) {
  // Only the first CSV record is read. A text that does not read gives no map at all, whereas a
  // text without a record gives an empty map.
  core::CsvReader reader(text);
  auto rec = reader.Read();
  if (!rec) {
    core::Logf("Unable to parse custom request headers: %s", rec.error().What());
    return std::nullopt;
  }
  std::map<std::string, std::string> headers;
  if (!rec->has_value()) return headers;
  for (const std::string& field : **rec) {
    // The split is at the first colon, so a value may contain more of them: "X-Link:a:b" gives the
    // name "X-Link" and the value "a:b". Only the value is trimmed.
    size_t colon = field.find(':');
    if (colon == std::string::npos) {
      core::Logf("Unable to parse custom request header %q: must be name:value pair", field);
      continue;
    }
    std::string name = field.substr(0, colon);
    std::string value(core::TrimSpace(std::string_view(field).substr(colon + 1)));
    // A line break or NUL would let the header split the request it is added to.
    if (HasCtlByte(name) || HasCtlByte(value)) {
      core::Logf("Unable to parse custom request header %q: must not contain CR, LF or NUL", field);
      continue;
    }
    // A name given twice keeps its last value. Bad fields were skipped one by one, so they do not
    // cost the good ones.
    headers.insert_or_assign(std::move(name), std::move(value));
  }
  return headers;
}

}  // namespace

void SetMachineInfo(MachineInfo info) {
  std::lock_guard lock(machineMu);
  machine = std::move(info);
}

int64_t GCPercent() { return gcPercent.load(); }

// The record is taken by value because the steps rewrite it; the caller's own copy stays as
// loaded. The result is handed out as const, so all changes must happen in here.
core::Result<std::shared_ptr<const Config>> ProcessConfig(RawConfig raw, bool starting) {
  // 1. Cipher suites given.
  if (raw.ReverseProxyTLSCipherSuites.empty()) {
    std::string msg = "No reverse-proxy-tls-cipher-suites given.\nAvailable TLS Cipher Suites:\n";
    for (std::string_view name : CipherSuiteNames()) core::AppendSprintf(msg, "  %s\n", name);
    return core::Err(std::move(msg));
  }

  // 2. Local networks.
  std::vector<core::IPNet> local = NoNetworks();
  for (std::string_view chunk : core::Split(raw.LocalNetworks, ',')) {
    std::string item = core::ToLower(core::TrimSpace(chunk));
    if (item.empty()) continue;
    if (item == "all") {
      // "all" replaces whatever was gathered and ends the loop, so items after it are not even
      // parsed. Items before it were parsed already and may have failed the load.
      local = AllNetworks();
      break;
    }
    if (item == "private") {
      local.insert(local.end(), PrivateNetworks().begin(), PrivateNetworks().end());
      continue;
    }
    // ParseCIDR takes a list, so the item is wrapped in an array of one; that way the error can
    // name the exact item.
    const std::string one[] = {item};
    ParsedCIDRs parsed = ParseCIDR(one);
    if (parsed.error) return core::Err(core::Sprintf("failed to parse %q as CIDR value: %s", item, *parsed.error));
    local.insert(local.end(), parsed.networks.begin(), parsed.networks.end());
  }

  // 3. The Config.
  auto cfg = std::make_shared<Config>();
  // From here on raw is moved from and must not be read. r refers to the record part of cfg, so
  // every change made through r lands in the Config that is returned.
  static_cast<RawConfig&>(*cfg) = std::move(raw);
  RawConfig& r = *cfg;
  cfg->LocalIPNetworks = std::make_shared<IPNetworks>(std::move(local));
  auto proxy = std::make_shared<ReverseProxyConfig>();
  proxy->AccessLog = r.ReverseProxyAccesslog;
  // The Config and the local pointer share one object, so listeners added through proxy in steps
  // 18 and 19 show up in the Config.
  cfg->ReverseProxyConfig = proxy;

  // 4. Test-harness mode.
  if (r.DebugRPCTestHarness && r.DebugStandalone != 3) {
    core::Logf("Setting debug-standalone=%d for RPC Test Harness mode", 3);
    r.DebugStandalone = 3;
  }

  // 5-7. Processor count.
  const int n = NumCPU();
  if (r.MaxProcs == 0) {
    // A value of 0 asks for a default by processor count: up to 3 gives 1, 4 or 5 gives 2, 6 to 16
    // gives 3, and 17 or more gives 4.
    int64_t def = n < 4 ? 1 : n <= 5 ? 2 : n <= 16 ? 3 : 4;
    if (starting && def > 1) core::Logf("Using max-procs=%d with %d available CPU cores", def, n);
    r.MaxProcs = def;
  }
  // An unusable value ends the process at start-up only; a reload refuses it
  // and the agent keeps running on its current configuration.
  auto unusable = [starting](std::string text) -> core::Error {
    if (starting) core::Fatal(text);
    return core::Error(std::move(text));
  };
  // Zero was replaced above, so what is refused here is a negative setting. A setting above the
  // processor count is lowered with a warning instead.
  if (r.MaxProcs < 1) return core::Err(unusable("max-procs < 1, aborting"));
  if (r.MaxProcs > n) {
    core::Logf("WARNING: max-procs=%d, but only have %d CPUs", r.MaxProcs, n);
    r.MaxProcs = n;
  }

  // 8. RPC workers.
  if (r.RPCWorkers == 0) r.RPCWorkers = r.MaxProcs;

  // 9. Sample percent, compared as an unsigned number.
  if (static_cast<uint64_t>(r.SamplePercent) > 100)
    return core::Err(unusable("-sample-percent must be within [0,100]"));

  // 10. The collection target is process-wide: it is set below, once the
  // whole configuration has been accepted.

  // 11. Log all the things.
  if (r.DebugLogAllTheThings) {
    r.DebugLogProxyRequests = true;
    r.DebugLogBlockedRequests = true;
    r.DebugLogConnectionErrors = 1;
    r.DebugLogUploads = 2;
    r.DebugLogConfigUpdates = 2;
    r.DebugLogWebInputs = 2;
    r.DebugLogWebOutputs = 2;
  }

  // 12. Host name.
  if (r.ServerHostname.empty()) {
    auto h = Hostname();
    if (!h) return core::Err(unusable(core::Sprintf("Unable to get hostname from OS: %v", h.error())));
    r.ServerHostname = *h;
  }

  // 13. A bare port number listens on every interface.
  if (core::Atoi(r.RPCAddress).has_value()) r.RPCAddress = ":" + r.RPCAddress;

  // 14-15. Standalone bits.
  if (r.DebugStandalone & StandaloneNoUploads) {
    core::Log("Using standalone mode - no uploads");
    r.UploadURL.clear();
  }
  // The interval is checked only while downloads are on; with them off it is forced to 0 just
  // below, whatever was configured.
  if ((r.DebugStandalone & StandaloneNoDownloads) == 0 && r.DownloadInterval <= Duration(0)) {
    // The downloader could never start on it, and no rules would be polled.
    return core::Err(unusable(
        core::Sprintf("-download-interval must be above 0s, got %s", core::DurationString(r.DownloadInterval))));
  }
  if (r.DebugStandalone & StandaloneNoDownloads) {
    r.DownloadInterval = Duration(0);
    if (r.DebugStandalone & StandaloneEmptyRules) {
      core::Log("Using standalone mode - no downloads, using empty rules");
    } else {
      core::Log("Using standalone mode - no downloads, using canned rules");
    }
  }

  // 16. Custom request headers.
  if (!r.CustomRequestHeaders.empty()) cfg->CustomRequestHeaders = ParseCustomHeaders(r.CustomRequestHeaders);

  // 17. Site keys.
  if (!r.Accesskeyid.empty()) r.SiteKeys.insert_or_assign(r.Accesskeyid, r.Secretaccesskey);

  // 18. HTTP reverse proxy.
  if (r.ReverseProxy) {
    if (r.ReverseProxyListener.empty() || r.ReverseProxyUpstream.empty()) {
      return core::Err("enabling the reverse proxy requires setting reverse-proxy-listener AND reverse-proxy-upstream");
    }
    const std::string listenerText = "http://" + r.ReverseProxyListener;
    auto url = http::ParseURL(listenerText);
    if (!url) return core::Err(core::Sprintf("failed to parse listener URL %q: %s", listenerText, url.error()));
    auto listener = NewListener(r, std::move(*url));
    for (std::string_view chunk : core::Split(r.ReverseProxyUpstream, ',')) {
      std::string_view item = core::TrimSpace(chunk);
      if (item.empty()) continue;  // an empty item names no upstream
      const std::string text = "http://" + std::string(item);
      auto up = http::ParseURL(text);
      if (!up) return core::Err(core::Sprintf("failed to parse upstream URL %q: %s", text, up.error()));
      auto upstream = std::make_shared<ReverseProxyUpstreamConfig>();
      upstream->URL = std::move(*up);
      listener->Upstreams.push_back(std::move(upstream));
    }
    // The check on the raw text lets through a value such as " , ", which names no upstream once
    // its empty items are skipped, so the result is checked again.
    if (listener->Upstreams.empty()) {
      return core::Err("enabling the reverse proxy requires setting reverse-proxy-listener AND reverse-proxy-upstream");
    }
    proxy->Listeners.push_back(std::move(listener));
  }

  // 19. TLS reverse proxy.
  if (r.ReverseProxyTLS) {
    if (r.ReverseProxyTLSListener.empty() || r.ReverseProxyTLSUpstream.empty()) {
      return core::Err(
          "enabling the reverse proxy requires setting reverse-proxy-tls-listener AND reverse-proxy-tls-upstream");
    }
    if (r.ReverseProxyTLSKey.empty() || r.ReverseProxyTLSCert.empty()) {
      return core::Err("enabling the reverse proxy requires setting reverse-proxy-tls-key AND reverse-proxy-tls-cert");
    }
    const std::string listenerText = "https://" + r.ReverseProxyTLSListener;
    auto url = http::ParseURL(listenerText);
    if (!url) return core::Err(core::Sprintf("failed to parse TLS listener URL %q: %s", listenerText, url.error()));
    auto listener = NewListener(r, std::move(*url));
    for (std::string_view chunk : core::Split(r.ReverseProxyTLSUpstream, ',')) {
      std::string_view item = core::TrimSpace(chunk);
      if (item.empty()) continue;  // an empty item names no upstream
      std::string scheme = "https";
      if (item.ends_with(":https")) {
        item.remove_suffix(6);
      } else if (item.ends_with(":http")) {
        scheme = "http";
        item.remove_suffix(5);
      }
      const std::string text = scheme + "://" + std::string(item);
      auto up = http::ParseURL(text);
      if (!up) return core::Err(core::Sprintf("failed to parse TLS upstream URL %q: %s", text, up.error()));
      auto upstream = std::make_shared<ReverseProxyUpstreamConfig>();
      upstream->URL = std::move(*up);
      listener->Upstreams.push_back(std::move(upstream));
    }
    if (listener->Upstreams.empty()) {
      return core::Err(
          "enabling the reverse proxy requires setting reverse-proxy-tls-listener AND reverse-proxy-tls-upstream");
    }
    auto minVersion = TLSVersionLookup(r.ReverseProxyTLSMinVersion);
    if (!minVersion) {
      return core::Err(
          core::Sprintf("failed to set TLS min version, %q: %s", r.ReverseProxyTLSMinVersion, minVersion.error()));
    }
    std::vector<uint16_t> suites;
    for (std::string_view chunk : core::Split(r.ReverseProxyTLSCipherSuites, ',')) {
      std::string_view name = core::TrimSpace(chunk);
      if (name.empty()) continue;
      auto id = CipherSuiteLookup(name);
      if (!id) {
        // An unknown suite name is logged and skipped, unlike an unknown minimum version, which
        // refuses the configuration.
        core::Logf("Ignoring cipher suite %q: %s", name, id.error());
        continue;
      }
      suites.push_back(*id);
    }
    if (std::find(suites.begin(), suites.end(), uint16_t{0xC02F}) == suites.end()) {
      core::Log("Adding mandatory TLS cipher suite: TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256");
      // Appended at the end, so suites the user listed keep their place ahead of it in the
      // server's order of preference.
      suites.push_back(0xC02F);
    }
    auto tls = BuildTLSServer(r.ReverseProxyTLSCert, r.ReverseProxyTLSKey, *minVersion, std::move(suites));
    if (!tls) return std::unexpected(tls.error());
    listener->TLSConfig = std::move(*tls);
    proxy->Listeners.push_back(std::move(listener));
  }

  // 20. Deprecated option.
  if (r.IsDefault("DebugLogConfigUpdates") && !r.IsDefault("DebugLogRuleUpdates")) {
    core::Log("[NOTICE] debug-log-rule-update is deprecated, use debug-log-config-update instead!");
    r.DebugLogConfigUpdates = r.DebugLogRuleUpdates;
  }

  // Accepted: publish what is process-wide. Nothing before this point changes
  // state outside the new Config, so a refused reload leaves all as it was.
  if (r.DebugGCPercent != 0) {
    // exchange stores the new target and returns the old one in a single atomic step, so the log
    // line shows the value really replaced. A setting of 0 leaves the target as it was.
    int64_t prev = gcPercent.exchange(r.DebugGCPercent);
    core::Logf("Changing GC Percent from %d to %d", prev, r.DebugGCPercent);
  }
  return std::shared_ptr<const Config>(std::move(cfg));
}

}  // namespace vorsel::agent
