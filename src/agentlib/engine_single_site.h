// EngineSingleSite: the engine of one access key and the updater of its rules.
//
// Each update fetches the site's rules package from its rules endpoint (the
// download URL's path joined with the configuration version and "<id>.conf"),
// from a directory on disk ("file" scheme, the MD5 digest of the file as its
// tag) or over HTTPS (the ETag the server sent, asked back with
// If-None-Match), falls back to the failover URL when an HTTPS download
// fails, opens the package with the site's key function, compiles it into a
// rule set and swaps it in. The raw package goes to the rules cache file
// (download-config-cache, 0660), which a new engine loads at construction so
// that it decides with the last package before any download completes.
//
// Counters (Agent container): "agent.download.error" for an update whose
// download failed, "agent.download.failover" for one saved by the failover.
//
// Thread safety: the request operations (PreRequest, PostRequest, Whitelist,
// Config, Endpoint) run on any number of threads at once. They take a
// reference to the rule set in force (one pointer copy under a short lock)
// and evaluate without a lock, so a swap never waits for evaluations and
// never stalls them; a request that began before a swap finishes on the rule
// set it started with. Updates (NetworkUpdate, processRawConfig) are run one
// at a time by the caller; the cache file is written after the swap, off the
// request path.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "agent/config.h"
#include "agent/goshvm.h"
#include "agent/version.h"
#include "agent/waf_engine.h"
#include "core/error.h"
#include "core/json.h"
#include "core/snapshot.h"
#include "core/sync.h"
#include "http/client.h"
#include "scriptengine/metrics.h"
#include "scriptengine/site_keys.h"
#include "scriptengine/waf_rules.h"

namespace vorsel::agentlib {

// The current configuration; never null.
using GetAgentConfigFn = std::function<std::shared_ptr<const agent::Config>()>;

// Go's path.Join: the non-empty elements joined with "/" and cleaned
// (repeated "/" collapse, "." drops, ".." removes the element before it);
// "" when every element is empty.
std::string PathJoin(std::initializer_list<std::string_view> elems);
// Go's path.Clean ("." for an empty result).
std::string PathClean(std::string_view p);

// The MD5 digest of data as 32 lower-case hexadecimal digits.
std::string MD5Hex(std::string_view data);

// The JSON form of a rules record: "Config", "InitRules", "ExecRules",
// "PostRules" in that order (Config null when absent).
void WriteJson(core::JsonWriter& w, const scriptengine::WAFRules& r);

class EngineSingleSite final : public agent::WAFEngine {
 public:
  // A download's outcome: a package with its tag, or no change (no package).
  struct Download {
    std::optional<std::string> package;
    std::string etag;
  };

  // The rule set's map, or a new empty one; the id is ignored.
  agent::MapAny Config(std::string_view accessKeyID) const override;
  // The primary and the failover rules endpoints; the id is ignored.
  std::pair<std::string, std::string> Endpoint(std::string_view accessKeyID) const override;
  agent::NetworkUpdateResult NetworkUpdate(const scriptengine::Metrics& metrics,
                                           const agent::Version& version) override;
  core::Status PostRequest(agent::WAFMsgIn& req) override;
  core::Status PreRequest(agent::WAFMsgIn& req) override;
  bool Whitelist(const agent::WAFMsgIn& req) const override;

  // Sets the rule set in force, keeping the tag; the id is ignored.
  void UpdateVM(std::string_view accessKeyID, std::shared_ptr<const agent::GoshVM> vm);

  // Ends a download in progress at once and makes every later update fail
  // at once ("unable to update rules: abandoned"), without a failover or a
  // count: the process is stopping. May be called from any thread.
  void Abandon();

  // One download from endpoint, asking for a package other than etag.
  core::Result<Download> get(std::string_view endpoint, std::string_view etag);
  // A download from the primary endpoint, then from the failover one when
  // the primary failed (https only); counts the outcome.
  core::Result<Download> getWithFailover(std::string_view etag);
  // Opens, compiles and swaps in a package; 1 when it is in force now. A
  // package that does not open or compile gives its error and changes nothing.
  core::Result<int64_t> processRawConfig(const agent::Config& cfg, const scriptengine::Metrics& metrics,
                                         const agent::Version& version, std::string_view etag,
                                         std::string_view package);

  const std::string& Scheme() const { return scheme_; }
  const std::string& URL() const { return url_; }
  const std::string& FailoverURL() const { return failoverURL_; }
  const std::string& AgentID() const { return agentID_; }
  int64_t WAFConfigVersion() const { return wafConfigVersion_; }
  // The tag of the package in force ("" until one is loaded from the endpoint).
  std::string ContentMD5() const;
  // The rule set in force, or none.
  std::shared_ptr<const agent::GoshVM> Engine() const;

 private:
  friend core::Result<std::shared_ptr<EngineSingleSite>> NewEngineSingleSite(
      GetAgentConfigFn getAgentConfig, std::string_view downloadURL, std::string_view failoverURL,
      std::string_view agentID, scriptengine::GetKeyFn getKey, const agent::Version& version,
      const scriptengine::Metrics& metrics);
  EngineSingleSite() = default;

  struct RuleSet {
    std::shared_ptr<const agent::GoshVM> engine;
    std::string contentMD5;
  };

  // The endpoint of a URL: its path joined with the two segments; "" when it
  // does not parse.
  std::string endpointOf(std::string_view base) const;
  core::Result<Download> getHTTPS(std::string_view endpoint, std::string_view etag);
  void loadCacheFile(const agent::Config& cfg, const agent::Version& version);
  void writeCacheFile(const std::string& path, std::string_view package);

  scriptengine::GetKeyFn getKey_;
  std::unique_ptr<http::Client> client_;  // "https" only
  scriptengine::Metrics metrics_;
  std::string scheme_;
  std::string url_;
  std::string failoverURL_;
  std::string agentID_;
  GetAgentConfigFn getAgentConfig_;
  int64_t wafConfigVersion_ = 1;
  core::Snapshot<RuleSet> current_;  // none until a package loads
  std::mutex cacheMu_;               // one writer of the cache file at a time
  core::StopSignal abandoned_;       // closed by Abandon; cancels the downloads
};

// Makes a site engine for the download URL (no scheme means "file"; "file"
// and "https" only) and loads the rules cache file when one is configured.
// Errors: the URL parser's, or "unknown URL scheme for downloading config: %s".
core::Result<std::shared_ptr<EngineSingleSite>> NewEngineSingleSite(
    GetAgentConfigFn getAgentConfig, std::string_view downloadURL, std::string_view failoverURL,
    std::string_view agentID, scriptengine::GetKeyFn getKey, const agent::Version& version,
    const scriptengine::Metrics& metrics);

}  // namespace vorsel::agentlib
