/*
 * Picks the site engine for an access key id and hands the call on to it, keeping no rules of its
 * own. Request operations and Config look up through route, which puts the default id in place of
 * an empty one; Site and UpdateVM match the id exactly as given. NetworkUpdate and Abandon instead
 * walk the whole map.
 */
#include "agentlib/engine_multi_site.h"

#include "agent/mapany.h"
#include "agent/wafmsg.h"
#include "core/sprintf.h"

namespace vorsel::agentlib {

// The first pair that fails discards the engines already made. The default pair gets no engine of
// its own, so requests without an id find one only if its id is also among the keys.
core::Result<std::shared_ptr<EngineMultiSite>> NewEngineMultiSite(
    GetAgentConfigFn getAgentConfig, std::string_view downloadURL, std::string_view failoverURL,
    const scriptengine::AgentSiteKeyPair& defaultKeypair, const std::vector<scriptengine::AgentSiteKeyPair>& keys,
    const agent::Version& version, const scriptengine::Metrics& metrics) {
  if (keys.empty()) return core::Err("no keys passed into EngineMultiSite");
  std::shared_ptr<EngineMultiSite> e(new EngineMultiSite());
  for (size_t i = 0; i < keys.size(); ++i) {
    const scriptengine::AgentSiteKeyPair& kp = keys[i];
    auto site = NewEngineSingleSite(getAgentConfig, downloadURL, failoverURL, kp.AccessKeyID(),
                                    kp.DownloadEncryptionKeyFn(), version, metrics);
    if (!site) return core::Err(core::Sprintf("problem with keypair %d: %s", i, site.error().What()));
    e->sitemap_.insert_or_assign(kp.AccessKeyID(), std::move(*site));
  }
  e->defaultKeypair_ = defaultKeypair;
  e->endpointBase_ = std::string(downloadURL);
  e->failoverURL_ = std::string(failoverURL);
  return e;
}

// Writes the default id back through the reference, so a caller's error text names the id that was
// really looked up. The raw pointer stays good because the map keeps its shared owner.
EngineSingleSite* EngineMultiSite::route(std::string_view& accessKeyID) const {
  if (accessKeyID.empty()) accessKeyID = defaultKeypair_.AccessKeyID();
  auto it = sitemap_.find(accessKeyID);
  return it == sitemap_.end() ? nullptr : it->second.get();
}

std::shared_ptr<EngineSingleSite> EngineMultiSite::Site(std::string_view accessKeyID) const {
  auto it = sitemap_.find(accessKeyID);
  return it == sitemap_.end() ? nullptr : it->second;
}

agent::MapAny EngineMultiSite::Config(std::string_view accessKeyID) const {
  EngineSingleSite* site = route(accessKeyID);
  if (site == nullptr) return agent::NewMapAny();
  return site->Config(accessKeyID);
}

std::pair<std::string, std::string> EngineMultiSite::Endpoint(std::string_view accessKeyID) const {
  if (accessKeyID.empty()) return {endpointBase_, failoverURL_};
  auto it = sitemap_.find(accessKeyID);
  if (it == sitemap_.end()) return {};
  return it->second->Endpoint(accessKeyID);
}

// A failing site does not stop the ones after it, so both fields may be set: if a loads, b fails
// and c is unchanged, the answer is Count 1 with b's error.
agent::NetworkUpdateResult EngineMultiSite::NetworkUpdate(const scriptengine::Metrics& metrics,
                                                          const agent::Version& version) {
  agent::NetworkUpdateResult total;
  for (const auto& [id, site] : sitemap_) {
    agent::NetworkUpdateResult r = site->NetworkUpdate(metrics, version);
    total.Count += r.Count;
    if (r.Err) total.Err = std::move(r.Err);
  }
  return total;
}

void EngineMultiSite::Abandon() {
  for (const auto& [id, site] : sitemap_) site->Abandon();
}

core::Status EngineMultiSite::PreRequest(agent::WAFMsgIn& req) {
  // A local view, so that route can replace an empty id without changing the request.
  std::string_view id = req.AccessKeyID;
  EngineSingleSite* site = route(id);
  if (site == nullptr) return core::Err(core::Sprintf("PreRequest unable to find engine for site id %q", id));
  return site->PreRequest(req);
}

core::Status EngineMultiSite::PostRequest(agent::WAFMsgIn& req) {
  std::string_view id = req.AccessKeyID;
  EngineSingleSite* site = route(id);
  if (site == nullptr) return core::Err(core::Sprintf("PostRequest unable to find engine for site id %q", id));
  return site->PostRequest(req);
}

bool EngineMultiSite::Whitelist(const agent::WAFMsgIn& req) const {
  std::string_view id = req.AccessKeyID;
  EngineSingleSite* site = route(id);
  return site != nullptr && site->Whitelist(req);
}

void EngineMultiSite::UpdateVM(std::string_view accessKeyID, std::shared_ptr<const agent::GoshVM> vm) {
  auto it = sitemap_.find(accessKeyID);
  if (it != sitemap_.end()) it->second->UpdateVM(accessKeyID, std::move(vm));
}

}  // namespace vorsel::agentlib
