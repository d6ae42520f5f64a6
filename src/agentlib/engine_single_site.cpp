/*
 * Keeps one site's rules current and answers requests with them. Construction chooses file or
 * HTTPS transport and may load a cached package; NetworkUpdate then downloads with the current
 * tag, opens the package, builds a VM and publishes it with its tag as one immutable RuleSet in
 * current_. Each request method loads that snapshot once and holds it for the call, so an update
 * can swap the rules while requests run. Abandon closes abandoned_, which the HTTP exchange and
 * the update path both watch.
 */
#include "agentlib/engine_single_site.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <vector>

#include <openssl/evp.h>

#include "agent/features.h"
#include "agent/mapany.h"
#include "agentlib/handlers.h"
#include "agentlib/uploader.h"
#include "core/hex.h"
#include "core/json.h"
#include "core/log.h"
#include "core/percent.h"
#include "core/sprintf.h"
#include "core/strings.h"
#include "crypto/base64.h"
#include "http/url.h"

namespace vorsel::agentlib {

namespace {

constexpr std::string_view kCounterDownloadError = "agent.download.error";
constexpr std::string_view kCounterDownloadFailover = "agent.download.failover";

// The whole exchange of one download, redirects and body included.
constexpr std::chrono::milliseconds kDownloadTimeout{20000};
constexpr int kMaxRedirects = 10;

core::Result<std::string> ReadFileBytes(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return core::Err(core::PathError("open", path, errno));
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, since close may overwrite errno.
      int e = errno;
      ::close(fd);
      return core::Err(core::PathError("read", path, e));
    }
    if (n == 0) break;
    // Counts the bytes really read, so a file that grows during the read is caught too. A file of
    // exactly the maximum size passes.
    if (out.size() + static_cast<size_t>(n) > scriptengine::kMaxPackageSize) {
      // A package this large is refused when opened; do not hold more of it.
      ::close(fd);
      return core::Err(core::ErrorCode::kResourceExceeded,
                       core::Sprintf("read %s: file larger than %d bytes", path, scriptengine::kMaxPackageSize));
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

core::Status WriteFileBytes(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0660);
  if (fd < 0) return core::Err(core::PathError("open", path, errno));
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return core::Err(core::PathError("write", path, e));
    }
    // write may take fewer bytes than offered; the loop goes on with the rest.
    data.remove_prefix(static_cast<size_t>(n));
  }
  // Some file systems report a failed write only at close, so success is not claimed before it.
  if (::close(fd) != 0) return core::Err(core::PathError("close", path, errno));
  return core::Ok();
}

void WriteAnyJson(core::JsonWriter& w, const msgp::Any& v);

void WriteTimeJson(core::JsonWriter& w, const msgp::Time& t) {
  std::time_t sec = static_cast<std::time_t>(t.Sec);
  std::tm tm{};
  // Seconds whose year does not fit in tm cannot be written as a date and become null.
  if (::gmtime_r(&sec, &tm) == nullptr) {
    w.Null();
    return;
  }
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string s(buf, n);
  // Nine padded digits keep the place value before trailing zeros go: 500000000 gives ".5" and
  // 1000 gives ".000001". As Nsec is not zero here, at least one digit remains.
  if (t.Nsec != 0) {
    std::string frac = core::Sprintf("%09d", t.Nsec);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    s += "." + frac;
  }
  s += "Z";
  w.String(s);
}

// Calls itself for array elements and map values, so the output nests as deeply as the value.
// Binary data becomes base64 text because JSON has no byte type, and extension values become null.
// The last branch takes whatever type is left as a time, so a type newly added to the variant
// needs a branch of its own.
void WriteAnyJson(core::JsonWriter& w, const msgp::Any& v) {
  std::visit(
      [&w](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          w.Null();
        } else if constexpr (std::is_same_v<T, bool>) {
          w.Bool(x);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          w.Int(x);
        } else if constexpr (std::is_same_v<T, uint64_t>) {
          w.Uint(x);
        } else if constexpr (std::is_same_v<T, float>) {
          w.Float(x, 32);
        } else if constexpr (std::is_same_v<T, double>) {
          w.Float(x, 64);
        } else if constexpr (std::is_same_v<T, std::string>) {
          w.String(x);
        } else if constexpr (std::is_same_v<T, msgp::Bin>) {
          w.String(crypto::Base64StdEncode(x.data));
        } else if constexpr (std::is_same_v<T, msgp::AnyArray>) {
          w.BeginArray();
          for (const auto& e : x) WriteAnyJson(w, e);
          w.EndArray();
        } else if constexpr (std::is_same_v<T, msgp::AnyMap>) {
          w.BeginObject();
          for (const auto& [k, e] : x) {
            w.Key(k);
            WriteAnyJson(w, e);
          }
          w.EndObject();
        } else if constexpr (std::is_same_v<T, msgp::Ext>) {
          w.Null();
        } else {
          WriteTimeJson(w, x);
        }
      },
      v.value());
}

// The path that joining base with the endpoint segments gives.
std::string JoinEndpointPath(std::string_view base, int64_t version, std::string_view agentID) {
  // Base "/rules/", version 3 and id "abc" give "/rules/3/abc.conf"; an empty base gives the
  // relative "3/abc.conf".
  std::string ver = std::to_string(version);
  std::string file = std::string(agentID) + ".conf";
  return PathJoin({base, ver, file});
}

}  // namespace

// --- path helpers ---

std::string PathClean(std::string_view p) {
  // Works on the text alone, without looking at the file system or its symbolic links. For example
  // "/a/./b/../c//" keeps a, drops ".", adds and removes b, keeps c and skips the empty segments,
  // giving "/a/c".
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    i = j + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // A kept ".." must not be cancelled by the next one: "../.." stays as it is. Above the root
      // there is nowhere to go, so "/../x" becomes "/x".
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(seg);
      }
      continue;
    }
    out.push_back(seg);
  }
  std::string r = rooted ? "/" : "";
  for (size_t k = 0; k < out.size(); ++k) {
    if (k > 0) r += '/';
    r += out[k];
  }
  return r.empty() ? "." : r;
}

std::string PathJoin(std::initializer_list<std::string_view> elems) {
  std::string joined;
  bool any = false;
  for (std::string_view e : elems) {
    // Skipping empty elements keeps an empty first one from turning a relative path into a rooted
    // one. With nothing left to join the result is "", not the "." that PathClean would give.
    if (e.empty()) continue;
    if (any) joined += '/';
    joined += e;
    any = true;
  }
  if (!any) return "";
  return PathClean(joined);
}

std::string MD5Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_md5(), nullptr);
  std::string out;
  // Two digits per byte, high half first, so MD5's 16 bytes make 32 characters. get uses this text
  // as the tag of a rules file.
  out.reserve(2 * n);
  for (unsigned int i = 0; i < n; ++i) {
    out += core::kHexLower[md[i] >> 4];
    out += core::kHexLower[md[i] & 0xf];
  }
  return out;
}

void WriteJson(core::JsonWriter& w, const scriptengine::WAFRules& r) {
  w.BeginObject();
  w.Key("Config");
  // An absent Config is written as null, which keeps it distinct from an empty map.
  if (r.Config) {
    WriteAnyJson(w, msgp::Any(*r.Config));
  } else {
    w.Null();
  }
  w.Key("InitRules");
  w.String(r.InitRules);
  w.Key("ExecRules");
  w.String(r.ExecRules);
  w.Key("PostRules");
  w.String(r.PostRules);
  w.EndObject();
}

// --- construction ---

core::Result<std::shared_ptr<EngineSingleSite>> NewEngineSingleSite(
    GetAgentConfigFn getAgentConfig, std::string_view downloadURL, std::string_view failoverURL,
    std::string_view agentID, scriptengine::GetKeyFn getKey, const agent::Version& version,
    const scriptengine::Metrics& metrics) {
  auto u = http::ParseURL(downloadURL);
  if (!u) return core::Err(u.error());
  std::string scheme = u->Scheme;
  for (char& c : scheme) c = core::ToLowerASCII(c);
  // A bare path such as "/var/rules" has no scheme and is read as a local directory.
  if (scheme.empty()) scheme = "file";

  std::shared_ptr<EngineSingleSite> e(new EngineSingleSite());
  e->getKey_ = std::move(getKey);
  e->metrics_ = metrics;
  e->scheme_ = scheme;
  e->url_ = u->String();
  e->failoverURL_ = std::string(failoverURL);
  e->agentID_ = std::string(agentID);
  e->getAgentConfig_ = std::move(getAgentConfig);
  // Fixed here as the version segment of the endpoints. The version later passed to NetworkUpdate
  // reaches the VM but does not change the URL.
  e->wafConfigVersion_ = version.ConfigVersion;

  std::shared_ptr<const agent::Config> cfg = e->getAgentConfig_();
  if (scheme == "file") {
    e->url_ = u->Path;
  } else if (scheme == "https") {
    http::ClientOptions opts;
    opts.timeout = kDownloadTimeout;
    opts.maxRedirects = kMaxRedirects;
    opts.maxBodyBytes = scriptengine::kMaxPackageSize;
    if (const char* f = std::getenv("SSL_CERT_FILE"); f != nullptr && *f != '\0') opts.caFile = f;
    if (const char* d = std::getenv("SSL_CERT_DIR"); d != nullptr && *d != '\0') opts.caPath = d;
    if (cfg->DebugLogProxyRequests) opts.proxy = [](std::string_view url) { return ProxyLog(url); };
    e->client_ = std::make_unique<http::Client>(std::move(opts));
  } else {
    // Plain "http" ends here as well; only file and https are accepted.
    return core::Err(core::Sprintf("unknown URL scheme for downloading config: %s", downloadURL));
  }

  // Must come last: opening the cached package uses getKey_ and metrics_ set above. A cache that
  // cannot be used is logged and does not fail construction.
  if (!cfg->DownloadConfigCache.empty()) e->loadCacheFile(*cfg, version);
  return e;
}

void EngineSingleSite::loadCacheFile(const agent::Config& cfg, const agent::Version& version) {
  const std::string& path = cfg.DownloadConfigCache;
  struct stat st {};
  // No cache file yet is the normal state of a first start, so it is not logged.
  if (::stat(path.c_str(), &st) != 0) return;
  auto bytes = ReadFileBytes(path);
  if (!bytes) {
    core::Logf("[WARN] Ignoring cached config from %s: %s", path, bytes.error().What());
    return;
  }
  // The cache holds no tag, so the rules get an empty one. The first NetworkUpdate then sends no
  // If-None-Match and asks for the full package. On success this call also writes the same bytes
  // back to the cache.
  auto n = processRawConfig(cfg, metrics_, version, "", *bytes);
  if (!n) {
    core::Logf("[WARN] Ignoring cached config from %s: %s", path, n.error().What());
    return;
  }
  core::Logf("[INFO] Loaded cached config from %s", path);
}

// --- endpoints ---

std::string EngineSingleSite::endpointOf(std::string_view base) const {
  auto u = http::ParseURL(base);
  // For the failover, an empty result reads as none configured, and getWithFailover does not try
  // it.
  if (!u) return "";
  // Joined on the path as written, so escapes such as %2F stay what they are.
  std::string raw = JoinEndpointPath(u->EscapedPath(), wafConfigVersion_, agentID_);
  if (!u->Host.empty() && !raw.starts_with('/')) raw.insert(raw.begin(), '/');
  u->Path = core::PercentDecoded(raw, false);
  u->RawPath = raw;
  return u->String();
}

std::pair<std::string, std::string> EngineSingleSite::Endpoint(std::string_view) const {
  // A "file" engine's URL is a path; its failover (never tried) is a URL like any other.
  std::string primary = scheme_ == "file" ? JoinEndpointPath(url_, wafConfigVersion_, agentID_) : endpointOf(url_);
  std::string failover = failoverURL_.empty() ? std::string() : endpointOf(failoverURL_);
  return {std::move(primary), std::move(failover)};
}

// --- downloads ---

core::Result<EngineSingleSite::Download> EngineSingleSite::get(std::string_view endpoint, std::string_view etag) {
  // Three outcomes are possible: an error, a Download without a package (nothing changed), or a
  // package with its tag. A file has no server to name its version, so it is read in full every
  // time and the MD5 of its bytes is compared with the tag.
  if (scheme_ == "file") {
    auto bytes = ReadFileBytes(std::string(endpoint));
    if (!bytes) return core::Err(bytes.error());
    std::string sum = MD5Hex(*bytes);
    if (sum == etag) return Download{};
    return Download{std::move(*bytes), std::move(sum)};
  }
  return getHTTPS(endpoint, etag);
}

core::Result<EngineSingleSite::Download> EngineSingleSite::getHTTPS(std::string_view endpoint, std::string_view etag) {
  if (client_ == nullptr) return core::Err("unable to create request: no HTTPS client");
  // Only a request that cannot be formed fails here; the client's own
  // refusals (bad-request kinds included) come back from the exchange.
  if (auto u = http::ParseURL(endpoint); !u) return core::Err(u.error().Wrap("unable to create request: "));
  http::ClientRequest req;
  req.method = "GET";
  req.url = std::string(endpoint);
  if (!etag.empty()) req.headers.emplace_back("If-None-Match", std::string(etag));
  // Lets Abandon, called on another thread, end an exchange that is already running.
  req.cancel = &abandoned_;
  auto resp = client_->Do(req);
  if (!resp) {
    const http::ClientError& ce = resp.error();
    switch (ce.kind) {
      case http::ClientErrorKind::kBodyTooLarge:
        // Refused from its Content-Length, before any of the body is read.
        return core::Err(ce.error.Wrap("unable to process content length: "));
      case http::ClientErrorKind::kProtocol:
        // The library reports a body cut before its Content-Length this way.
        if (ce.What().find("transfer closed with") != std::string::npos)
          return core::Err(ce.error.Wrap("possible short read: "));
        return core::Err(ce.error.Wrap("unable to process request: "));
      default:
        return core::Err(ce.error.Wrap("unable to process request: "));
    }
  }
  if (resp->status == 200) {
    // The declared length is what shows a body to be complete, so a reply without one, such as a
    // chunked one, is refused.
    if (!resp->headers.Has("Content-Length"))
      return core::Err("unable to process content length: no Content-Length in the response");
    std::string cl = resp->headers.Get("Content-Length");
    uint64_t length = 0;
    auto [p, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), length);
    // from_chars stops at the first non-digit and still reports success: "12abc" gives 12. Only an
    // end pointer at the end of the text proves the whole value was a number.
    if (ec != std::errc() || p != cl.data() + cl.size())
      return core::Err(core::Sprintf("unable to process request: invalid Content-Length %q", cl));
    if (resp->body.size() < length)
      return core::Err(core::Sprintf("possible short read: read %d of %d bytes", resp->body.size(), length));
    // The body has at least this many bytes here, so this can only cut off a surplus, never pad.
    resp->body.resize(length);
    std::string tag = resp->headers.Get("ETag");
    // The tag becomes the identity of the installed rules; without it the next update could not
    // ask whether they changed.
    if (tag.empty()) return core::Err("new rules did not include an ETag header");
    return Download{std::move(resp->body), std::move(tag)};
  }
  if (resp->status == 304) return Download{};
  return core::Err(core::Sprintf("got HTTP error for %q: %d", endpoint, resp->status));
}

core::Result<EngineSingleSite::Download> EngineSingleSite::getWithFailover(std::string_view etag) {
  auto [primary, failover] = Endpoint("");
  auto res = get(primary, etag);
  // A download the stop cut short is no failure of the rules server.
  if (!res && abandoned_.IsClosed()) return res;
  // Whatever made the primary fail leads here, an HTTP error status or a missing ETag included.
  // The failover gets one try with the same tag, so it too may answer that nothing changed.
  if (!res && !failover.empty() && scheme_ == "https") {
    if (agent::FeatureEnabled("devmode")) core::Log("[WARN] Failed to download, trying failover");
    res = get(failover, etag);
    if (res) metrics_.Agent->Inc(kCounterDownloadFailover);
  }
  // Counted once per update, and only if no source answered. Primary 503 and failover 200 add one
  // to the failover counter alone; 503 from both adds one to the error counter alone.
  if (!res) metrics_.Agent->Inc(kCounterDownloadError);
  return res;
}

// --- updates ---

agent::NetworkUpdateResult EngineSingleSite::NetworkUpdate(const scriptengine::Metrics& metrics,
                                                           const agent::Version& version) {
  if (abandoned_.IsClosed()) return {0, core::Error(core::ErrorCode::kCanceled, "unable to update rules: abandoned")};
  std::string tag = ContentMD5();
  auto dl = getWithFailover(tag);
  // The stop may come during the download, whose own error would then mislead; both moments give
  // the same kCanceled answer. A download that finished in spite of the stop is still installed.
  if (!dl && abandoned_.IsClosed())
    return {0, core::Error(core::ErrorCode::kCanceled, "unable to update rules: abandoned")};
  if (!dl) return {0, dl.error().Wrap("unable to update rules: ")};
  if (!dl->package) return {};
  // Covers a server that ignores If-None-Match and sends the same package with 200; the VM is not
  // rebuilt.
  if (dl->etag == tag) return {};
  // Fetched anew for each update, so changed debug or cache settings apply without a new engine.
  std::shared_ptr<const agent::Config> cfg = getAgentConfig_();
  auto n = processRawConfig(*cfg, metrics, version, dl->etag, *dl->package);
  // The rules in use and their tag stay as they were, so the next update downloads the package
  // again.
  if (!n) return {};
  return {*n, std::nullopt};
}

// Nothing is stored until the package has opened and its scripts have made a VM, so a bad package
// cannot displace working rules. The result on success is 1, the number of packages loaded.
core::Result<int64_t> EngineSingleSite::processRawConfig(const agent::Config& cfg, const scriptengine::Metrics& metrics,
                                                         const agent::Version& version, std::string_view etag,
                                                         std::string_view package) {
  scriptengine::WAFRules rules;
  auto opened = rules.Unpack(package, getKey_);
  if (!opened) {
    if (cfg.DebugLogConfigUpdates != 0) core::Logf("[INFO] Could not parse config format: %s", opened.error().What());
    return core::Err(opened.error());
  }
  auto vm = agent::NewGoshVM(rules.InitRules, rules.ExecRules, rules.PostRules, metrics, version);
  if (!vm) return core::Err(vm.error());
  if (agent::FeatureEnabled("devmode") && cfg.DebugLogConfigUpdates == 2) Dump(rules, "Updated WAFRules: %s", true);

  // VM and tag go out in a single store, so no reader sees new rules with the old tag.
  current_.Store(std::make_shared<const RuleSet>(RuleSet{std::move(*vm), std::string(etag)}));
  // Only a package that has just been put to use reaches the cache, so the next start does not
  // begin with one that failed to open here.
  if (!cfg.DownloadConfigCache.empty()) writeCacheFile(cfg.DownloadConfigCache, package);
  return 1;
}

void EngineSingleSite::writeCacheFile(const std::string& path, std::string_view package) {
  // Held for the whole write, so that writers sharing this mutex cannot mix one's truncation with
  // another's data.
  std::lock_guard lock(cacheMu_);
  if (auto st = WriteFileBytes(path, package); !st)
    core::Logf("[WARN] Failed to cache config to %s: %s", path, st.error().What());
}

// Once closed, NetworkUpdate answers kCanceled, while the installed rules go on answering
// requests.
void EngineSingleSite::Abandon() { abandoned_.Close(); }

void EngineSingleSite::UpdateVM(std::string_view, std::shared_ptr<const agent::GoshVM> vm) {
  std::shared_ptr<const RuleSet> cur = current_.Load();
  // Keeps the old tag, so this VM stays until the server offers a package with a different one.
  // Load and store are two steps, which relies on updates running one at a time. A null vm is
  // accepted and acts as having no rules.
  current_.Store(std::make_shared<const RuleSet>(RuleSet{std::move(vm), cur ? cur->contentMD5 : std::string()}));
}

std::string EngineSingleSite::ContentMD5() const {
  std::shared_ptr<const RuleSet> cur = current_.Load();
  // Empty also for rules that came from the cache, not only when none are loaded.
  return cur ? cur->contentMD5 : std::string();
}

std::shared_ptr<const agent::GoshVM> EngineSingleSite::Engine() const {
  std::shared_ptr<const RuleSet> cur = current_.Load();
  return cur ? cur->engine : nullptr;
}

// --- requests ---

agent::MapAny EngineSingleSite::Config(std::string_view) const {
  std::shared_ptr<const RuleSet> cur = current_.Load();
  // Both tests are needed, because UpdateVM can store a rule set whose engine is null.
  if (!cur || !cur->engine) return agent::NewMapAny();
  return cur->engine->Config();
}

core::Status EngineSingleSite::PreRequest(agent::WAFMsgIn& req) {
  // The local pointer keeps this rule set alive if an update replaces it during the call.
  // PostRequest loads its own, so the two halves of one request may run under different rules.
  std::shared_ptr<const RuleSet> cur = current_.Load();
  if (!cur || !cur->engine) {
    // Until rules are loaded, requests are let through with 200 instead of being held up.
    req.WAFResponse = 200;
    return core::Ok();
  }
  return cur->engine->PreRequest(req);
}

core::Status EngineSingleSite::PostRequest(agent::WAFMsgIn& req) {
  std::shared_ptr<const RuleSet> cur = current_.Load();
  if (!cur || !cur->engine) {
    req.WAFResponse = 200;
    return core::Ok();
  }
  return cur->engine->PostRequest(req);
}

bool EngineSingleSite::Whitelist(const agent::WAFMsgIn& req) const {
  std::shared_ptr<const RuleSet> cur = current_.Load();
  // Without rules no request counts as whitelisted.
  if (!cur || !cur->engine) return false;
  return cur->engine->Whitelist(req);
}

}  // namespace vorsel::agentlib
