// The engines that need no download: WAFNoop decides nothing (every request
// passes), WAFStatic serves one rule set compiled at start-up, and
// WAFSwappable is the process's engine holder, which forwards every call to
// the engine last set into it (as WAFNoop until one is set).
//
// Thread safety: every operation of every engine may run on many threads at
// once. WAFSwappable::GetEngine takes no lock that a store can hold for long:
// SetEngine publishes a new engine in one store, a call that loaded the old
// engine finishes on it (shared ownership keeps it alive), and every later
// call sees the new one.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "agent/goshvm.h"
#include "agent/waf_engine.h"
#include "core/error.h"
#include "core/snapshot.h"

namespace vorsel::agentlib {

class WAFNoop final : public agent::WAFEngine {
 public:
  // A new empty map at every call.
  agent::MapAny Config(std::string_view accessKeyID) const override;
  std::pair<std::string, std::string> Endpoint(std::string_view accessKeyID) const override;
  agent::NetworkUpdateResult NetworkUpdate(const scriptengine::Metrics& metrics,
                                           const agent::Version& version) override;
  core::Status PostRequest(agent::WAFMsgIn& req) override;
  // 200, and an empty ClientRequestID.
  core::Status PreRequest(agent::WAFMsgIn& req) override;
  bool Whitelist(const agent::WAFMsgIn& req) const override;
};

class WAFStatic final : public agent::WAFEngine {
 public:
  explicit WAFStatic(std::shared_ptr<const agent::GoshVM> vm) : engine_(std::move(vm)) {}

  // The rule set's own map, whatever the id.
  agent::MapAny Config(std::string_view accessKeyID) const override;
  std::pair<std::string, std::string> Endpoint(std::string_view accessKeyID) const override;
  agent::NetworkUpdateResult NetworkUpdate(const scriptengine::Metrics& metrics,
                                           const agent::Version& version) override;
  core::Status PostRequest(agent::WAFMsgIn& req) override;
  core::Status PreRequest(agent::WAFMsgIn& req) override;
  bool Whitelist(const agent::WAFMsgIn& req) const override;

  const agent::GoshVM& Engine() const { return *engine_; }

 private:
  // The rule set never changes: runs read it from any threads at once without a lock.
  const std::shared_ptr<const agent::GoshVM> engine_;
};

// Compiles the three scripts into a static engine; the compile error unchanged.
core::Result<std::shared_ptr<WAFStatic>> NewWAFStatic(std::string_view initscript, std::string_view preRequest,
                                                      std::string_view postRequest,
                                                      const scriptengine::Metrics& metrics, const agent::Version& ver);

class WAFSwappable final : public agent::WAFEngine {
 public:
  explicit WAFSwappable(std::shared_ptr<agent::WAFEngine> engine = nullptr) { SetEngine(std::move(engine)); }

  // Stores engine (none returns the holder to the no-op answers).
  void SetEngine(std::shared_ptr<agent::WAFEngine> engine);
  // The engine set, or the holder's own WAFNoop.
  std::shared_ptr<agent::WAFEngine> GetEngine() const;

  // Each call runs on the engine in force, kept alive by this thread's share
  // of the stored wrapper: a call moves no reference count that other
  // threads' calls move too (a copy of the engine's own handle would).
  agent::MapAny Config(std::string_view accessKeyID) const override;
  std::pair<std::string, std::string> Endpoint(std::string_view accessKeyID) const override;
  agent::NetworkUpdateResult NetworkUpdate(const scriptengine::Metrics& metrics,
                                           const agent::Version& version) override;
  core::Status PostRequest(agent::WAFMsgIn& req) override;
  core::Status PreRequest(agent::WAFMsgIn& req) override;
  bool Whitelist(const agent::WAFMsgIn& req) const override;

 private:
  // The stored engine; a new wrapper for every SetEngine, never changed once stored.
  struct Wrapper {
    std::shared_ptr<agent::WAFEngine> engine;
  };
  const std::shared_ptr<agent::WAFEngine> noopeng_ = std::make_shared<WAFNoop>();
  core::Snapshot<Wrapper> dyneng_;

  // The engine in force, alive while hold is.
  agent::WAFEngine& InForce(std::shared_ptr<const Wrapper>& hold) const;
};

}  // namespace vorsel::agentlib
