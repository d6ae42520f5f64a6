// EngineMultiSite: the engine of several access keys, one site engine each.
//
// Every configured key pair gets its own EngineSingleSite (its own rules
// endpoint "<base>/<version>/<id>.conf", its own key function, the shared
// rules cache file). A request goes to the site engine of its AccessKeyID,
// or of the default key pair's id when it names none; an id without a site
// engine is an error for PreRequest and PostRequest, false for Whitelist and
// an empty map for Config. NetworkUpdate updates every site and answers the
// number of sites that loaded a new package and the error of the last site
// whose update failed.
//
// Thread safety: the site map is complete at construction and only read
// afterwards, so routing takes no lock; the site engines' own contract holds
// for the rest (request operations on any thread, updates one at a time).
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/goshvm.h"
#include "agent/version.h"
#include "agent/waf_engine.h"
#include "agentlib/engine_single_site.h"
#include "core/error.h"
#include "scriptengine/metrics.h"
#include "scriptengine/site_keys.h"

namespace vorsel::agentlib {

class EngineMultiSite final : public agent::WAFEngine {
 public:
  // The map of the id's site engine ("" is the default id), or a new empty one.
  agent::MapAny Config(std::string_view accessKeyID) const override;
  // The id's site endpoints, two empty texts for an unknown id; for "" the
  // download and failover URLs as given, without the endpoint segments.
  std::pair<std::string, std::string> Endpoint(std::string_view accessKeyID) const override;
  agent::NetworkUpdateResult NetworkUpdate(const scriptengine::Metrics& metrics,
                                           const agent::Version& version) override;
  core::Status PostRequest(agent::WAFMsgIn& req) override;
  core::Status PreRequest(agent::WAFMsgIn& req) override;
  bool Whitelist(const agent::WAFMsgIn& req) const override;

  // Sets the rule set of the named site; nothing for an unknown id.
  void UpdateVM(std::string_view accessKeyID, std::shared_ptr<const agent::GoshVM> vm);
  // Abandons the downloads of every site (EngineSingleSite::Abandon).
  void Abandon();

  const scriptengine::AgentSiteKeyPair& DefaultKeypair() const { return defaultKeypair_; }
  // The site engine of an id, or null.
  std::shared_ptr<EngineSingleSite> Site(std::string_view accessKeyID) const;
  std::size_t SiteCount() const { return sitemap_.size(); }

 private:
  friend core::Result<std::shared_ptr<EngineMultiSite>> NewEngineMultiSite(
      GetAgentConfigFn getAgentConfig, std::string_view downloadURL, std::string_view failoverURL,
      const scriptengine::AgentSiteKeyPair& defaultKeypair, const std::vector<scriptengine::AgentSiteKeyPair>& keys,
      const agent::Version& version, const scriptengine::Metrics& metrics);
  EngineMultiSite() = default;

  // The site engine that decides a request naming accessKeyID, or null;
  // an empty id becomes the default key pair's id.
  EngineSingleSite* route(std::string_view& accessKeyID) const;

  scriptengine::AgentSiteKeyPair defaultKeypair_;
  std::map<std::string, std::shared_ptr<EngineSingleSite>, std::less<>> sitemap_;  // fixed after construction
  std::string endpointBase_;
  std::string failoverURL_;
};

// Makes one site engine per key pair, in order (a later pair with the same id
// replaces the earlier one). Errors: "no keys passed into EngineMultiSite",
// "problem with keypair %d: %s" (the pair's position from 0, the site error).
core::Result<std::shared_ptr<EngineMultiSite>> NewEngineMultiSite(
    GetAgentConfigFn getAgentConfig, std::string_view downloadURL, std::string_view failoverURL,
    const scriptengine::AgentSiteKeyPair& defaultKeypair, const std::vector<scriptengine::AgentSiteKeyPair>& keys,
    const agent::Version& version, const scriptengine::Metrics& metrics);

}  // namespace vorsel::agentlib
