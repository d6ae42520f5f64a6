/*
 * Implements a pass-everything engine, an engine over one compiled rule set, and a holder that
 * forwards calls to a replaceable engine. A forwarded call loads the stored wrapper into a local,
 * picks the engine inside it or the built-in fallback, and runs there, so a swap in the meantime
 * affects only later calls. The first two have nothing to fetch, so their endpoints and update
 * results are default values.
 */
#include "agentlib/engines.h"

#include <mutex>

#include "agent/mapany.h"

namespace vorsel::agentlib {

// --- WAFNoop ---

agent::MapAny WAFNoop::Config(std::string_view) const { return agent::NewMapAny(); }
std::pair<std::string, std::string> WAFNoop::Endpoint(std::string_view) const { return {}; }
agent::NetworkUpdateResult WAFNoop::NetworkUpdate(const scriptengine::Metrics&, const agent::Version&) { return {}; }
core::Status WAFNoop::PostRequest(agent::WAFMsgIn&) { return core::Ok(); }
core::Status WAFNoop::PreRequest(agent::WAFMsgIn& req) {
  // The pre-request handler sets WAFResponse to -1 before it builds the record, so a pass has to
  // be written here; a value other than 200 counts as a block there.
  req.WAFResponse = 200;
  req.ClientRequestID.clear();
  return core::Ok();
}
bool WAFNoop::Whitelist(const agent::WAFMsgIn&) const { return false; }

// --- WAFStatic ---

agent::MapAny WAFStatic::Config(std::string_view) const { return engine_->Config(); }
std::pair<std::string, std::string> WAFStatic::Endpoint(std::string_view) const { return {}; }
agent::NetworkUpdateResult WAFStatic::NetworkUpdate(const scriptengine::Metrics&, const agent::Version&) { return {}; }
core::Status WAFStatic::PostRequest(agent::WAFMsgIn& req) { return engine_->PostRequest(req); }
core::Status WAFStatic::PreRequest(agent::WAFMsgIn& req) { return engine_->PreRequest(req); }
bool WAFStatic::Whitelist(const agent::WAFMsgIn& req) const { return engine_->Whitelist(req); }

core::Result<std::shared_ptr<WAFStatic>> NewWAFStatic(std::string_view initscript, std::string_view preRequest,
                                                      std::string_view postRequest,
                                                      const scriptengine::Metrics& metrics, const agent::Version& ver) {
  auto vm = agent::NewGoshVM(initscript, preRequest, postRequest, metrics, ver);
  // Leaving here on a compile error matters because WAFStatic dereferences its rule set without a
  // null check.
  if (!vm) return std::unexpected(vm.error());
  return std::make_shared<WAFStatic>(std::move(*vm));
}

// --- WAFSwappable ---

void WAFSwappable::SetEngine(std::shared_ptr<agent::WAFEngine> engine) {
  // A null engine is still wrapped and stored, so readers must test both the wrapper and the
  // engine inside it.
  dyneng_.Store(std::make_shared<const Wrapper>(Wrapper{std::move(engine)}));
}

// The returned reference does not own the engine. The caller must keep hold in scope until its
// call on the engine has returned, or a concurrent SetEngine could free the engine in the middle
// of it.
agent::WAFEngine& WAFSwappable::InForce(std::shared_ptr<const Wrapper>& hold) const {
  hold = dyneng_.Load();
  return hold && hold->engine ? *hold->engine : *noopeng_;
}

agent::MapAny WAFSwappable::Config(std::string_view accessKeyID) const {
  std::shared_ptr<const Wrapper> hold;
  return InForce(hold).Config(accessKeyID);
}
std::pair<std::string, std::string> WAFSwappable::Endpoint(std::string_view accessKeyID) const {
  std::shared_ptr<const Wrapper> hold;
  return InForce(hold).Endpoint(accessKeyID);
}
agent::NetworkUpdateResult WAFSwappable::NetworkUpdate(const scriptengine::Metrics& metrics,
                                                       const agent::Version& version) {
  std::shared_ptr<const Wrapper> hold;
  return InForce(hold).NetworkUpdate(metrics, version);
}
core::Status WAFSwappable::PostRequest(agent::WAFMsgIn& req) {
  std::shared_ptr<const Wrapper> hold;
  return InForce(hold).PostRequest(req);
}
core::Status WAFSwappable::PreRequest(agent::WAFMsgIn& req) {
  std::shared_ptr<const Wrapper> hold;
  return InForce(hold).PreRequest(req);
}
bool WAFSwappable::Whitelist(const agent::WAFMsgIn& req) const {
  std::shared_ptr<const Wrapper> hold;
  return InForce(hold).Whitelist(req);
}

std::shared_ptr<agent::WAFEngine> WAFSwappable::GetEngine() const {
  std::shared_ptr<const Wrapper> w = dyneng_.Load();
  // This copies the engine's own handle, so the caller may keep the engine after a later swap,
  // whereas InForce lends it only as long as hold lives.
  if (w && w->engine) return w->engine;
  return noopeng_;
}

}  // namespace vorsel::agentlib
