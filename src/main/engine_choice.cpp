/*
 * Builds the rule engine at start-up, keeps it supplied with rules and cuts its work short at
 * shutdown. InitWAF installs either a static engine with built-in rules or a downloading one, for
 * which it derives keys, resolves the address and runs a first UpdateWAF. UpdateWAF fetches
 * through the holder under MainMutex, passes the options found in the rules to the configuration
 * holder and spawns a reload that waits for the start-up gate. keyMu_ guards the signing key and
 * the stop closure; the atomic abandoned_ flag ends later updates and reloads early.
 */
#include "main/engine_choice.h"

#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "agent/builtin_rules.h"
#include "agent/mapany.h"
#include "agent/raw_config.h"
#include "agent/state.h"
#include "agentlib/engine_multi_site.h"
#include "agentlib/engine_single_site.h"
#include "core/duration.h"
#include "core/log.h"
#include "core/sprintf.h"
#include "http/url.h"
#include "scriptengine/site_keys.h"

namespace vorsel::agentmain {

EngineChoice::EngineChoice(EngineDeps deps) : deps_(std::move(deps)) {}

const core::Clock& EngineChoice::Clock() const {
  return deps_.clock != nullptr ? *deps_.clock : core::RealClock::Instance();
}

// Returns a copy taken under the lock. It is empty until InitWAF has derived the keys, and stays
// empty with the static engine.
std::string EngineChoice::UploadSigningKey() const {
  std::lock_guard lock(keyMu_);
  return uploadSigningKey_;
}

core::Result<std::string> RulesAddress(std::string_view downloadURL, std::string_view workDir) {
  std::string_view text = downloadURL;
  // One trailing "/0" is dropped before parsing: "rules/0" with the working folder /srv becomes
  // the path /srv/rules with the scheme "file".
  if (text.ends_with("/0")) text.remove_suffix(2);
  auto u = http::ParseURL(text);
  if (!u) return std::unexpected(u.error());
  if (u->Scheme.empty()) {
    // A relative folder means one beside the working folder of the start,
    // whatever the process's folder is when a download reads it.
    if (u->Host.empty() && !u->Path.starts_with('/')) {
      if (!workDir.starts_with('/')) return core::Err("no working folder to resolve a relative path against");
      u->Path = agentlib::PathJoin({workDir, u->Path});
      // RawPath still belongs to the path before the join, so it must not survive it.
      u->RawPath.clear();
    }
    u->Scheme = "file";
  }
  return u->String();
}

void EngineChoice::InitWAF() {
  const std::shared_ptr<const agent::Config> cfg = deps_.config->Current();
  const int64_t standalone = cfg->DebugStandalone;
  constexpr int64_t kNoTraffic = agent::StandaloneNoUploads | agent::StandaloneNoDownloads;

  // Both bits must be set; with only one of them the downloading engine is still built.
  if ((standalone & kNoTraffic) == kNoTraffic) {
    const agent::RuleTexts rules =
        (standalone & agent::StandaloneEmptyRules) != 0 ? agent::BuiltinAnswerOnlyRules() : agent::BuiltinRules();
    auto engine =
        agentlib::NewWAFStatic(rules.Init, rules.PreRequest, rules.PostRequest, *deps_.metrics, deps_.version);
    // The result is dereferenced next, so this and the later checks rely on Fatalf not returning.
    if (!engine) core::Fatalf("Internal error with standalone rules: %s", engine.error());
    deps_.holder->SetEngine(*engine);
    return;
  }

  auto own = scriptengine::NewAgentSiteKeyPair(cfg->Accesskeyid, cfg->Secretaccesskey);
  if (!own) core::Fatalf("Unable to start: %s", own.error());
  {
    std::lock_guard lock(keyMu_);
    uploadSigningKey_ = own->UploadSigningKey();
  }

  std::vector<scriptengine::AgentSiteKeyPair> sites;
  // One unusable site key ends the start, rather than leaving that site out.
  for (const auto& [id, secret] : cfg->SiteKeys) {
    auto pair = scriptengine::NewAgentSiteKeyPair(id, secret);
    if (!pair) core::Fatalf("- failed to generate keypair for access key %s: %s", id, pair.error());
    sites.push_back(std::move(*pair));
  }
  core::Log("configured access keys:");
  for (const auto& p : sites) core::Logf("  - %s", p.AccessKeyID());
  if (sites.size() > 1)
    core::Log("WARN Using multiple site keys per agent is deprecated!!! Use only one site per agent.");

  std::string primary = cfg->DownloadURL;
  std::error_code cwdError;
  // On failure the error_code form gives an empty path, which RulesAddress refuses for a relative
  // address.
  const std::string workDir = std::filesystem::current_path(cwdError).string();
  if (auto addr = RulesAddress(cfg->DownloadURL, workDir); addr) {
    primary = std::move(*addr);
  } else {
    // Not fatal: primary keeps the configured text and the start goes on.
    core::Logf("Invalid download-url, %s: %v", cfg->DownloadURL, addr.error());
  }

  deps_.meta->InitMeta(deps_.hostFacts);

  // Reads the current configuration at each call, so the engine sees reloaded values without being
  // rebuilt.
  agentlib::GetAgentConfigFn getConfig = [holder = deps_.config] { return holder->Current(); };
  std::shared_ptr<agent::WAFEngine> engine;
  // Exactly one site key selects the single-site engine; none, or two and more, select the
  // multi-site one.
  if (sites.size() == 1) {
    auto single = agentlib::NewEngineSingleSite(getConfig, primary, cfg->DownloadFailoverURL, own->AccessKeyID(),
                                                own->DownloadEncryptionKeyFn(), deps_.version, *deps_.metrics);
    if (!single) core::Fatalf("Unable to initialize WAF engine: %s", single.error());
    engine = *single;
    std::lock_guard lock(keyMu_);
    // The closure hides which engine type was built, so Abandon can stop either.
    abandonEngine_ = [site = *single] { site->Abandon(); };
  } else {
    auto multi = agentlib::NewEngineMultiSite(getConfig, primary, cfg->DownloadFailoverURL, *own, sites, deps_.version,
                                              *deps_.metrics);
    if (!multi) core::Fatalf("Unable to initialize WAF engine: %s", multi.error());
    engine = *multi;
    std::lock_guard lock(keyMu_);
    abandonEngine_ = [sites = *multi] { sites->Abandon(); };
  }
  // Must come before the first update, which reaches the engine through the holder.
  deps_.holder->SetEngine(engine);

  (void)UpdateWAF(deps_.version);

  const std::string text =
      core::Sprintf("WAF engine enabled in %s", core::DurationString(Clock().Since(deps_.baseTime)));
  core::Log(text);
  deps_.scoreboard->AddInfo(text);
}

void EngineChoice::Abandon() {
  // The flag is raised before the engine is stopped, so an update whose fetch is cut short finds
  // it set and drops the result.
  abandoned_.store(true);
  std::function<void()> abandon;
  {
    std::lock_guard lock(keyMu_);
    abandon = abandonEngine_;
  }
  // Called on a copy, outside keyMu_, so a slow stop does not block readers of the signing key.
  if (abandon) abandon();
}

bool EngineChoice::UpdateWAF(const agent::Version& version) {
  // Held through the download too, so a configuration load waits until the update ends.
  std::lock_guard lock(deps_.config->MainMutex());
  if (abandoned_.load()) return false;
  const std::shared_ptr<const agent::Config> cfg = deps_.config->Current();
  // Sampled before the fetch and compared at the end, to report a switch that happened during the
  // update.
  const bool wasProcessing = agent::ProcessingRequests();
  agent::Scoreboard& board = *deps_.scoreboard;

  if (cfg->DebugLogConfigUpdates != 0) {
    const auto [primary, failover] = deps_.holder->Endpoint("");
    const std::string text = core::Sprintf("Checking for new agent config: primary=%s failover=%s", primary, failover);
    core::Log(text);
    if (cfg->DebugLogConfigUpdates >= 2) board.AddDebug(text);
  }

  const agent::NetworkUpdateResult res = deps_.holder->NetworkUpdate(*deps_.metrics, version);
  // The stop cut this update short: whatever it got is left for no one.
  if (abandoned_.load()) return false;
  if (res.Err) {
    // k counts earlier failures in a row: tries 1 and 2 are only logged, tries 3 to 21 also give a
    // warning, and from try 22 on an error.
    const int32_t k = downloadErrCount_.load();
    const std::string text = core::Sprintf("Config update failed try %d: %s", k + 1, *res.Err);
    if (k >= 2 && k <= 20) {
      board.AddWarn(text);
    } else if (k >= 21) {
      board.AddError(text);
    }
    downloadErrCount_.fetch_add(1);
    core::Log(text);
    return false;
  }
  // A fetch that brings nothing new also counts as a success and restarts the failure count.
  downloadErrCount_.exchange(0);

  if (res.Count == 0) {
    if (cfg->DebugLogConfigUpdates >= 2) {
      core::Log("No agent config updated");
      board.AddDebug("No agent config updated");
    }
    return false;
  }

  // Stored before the reload is spawned, so that Load builds its base configuration from these
  // options.
  deps_.config->SetRemoteConfigLocked(agent::MapAnyGetSubMap(deps_.holder->Config(""), "AgentConfig"));
  board.UpdateEngine(deps_.holder);
  deps_.meta->UpdateRules(res.Count);
  const std::string text = core::Sprintf("%d config updated", res.Count);
  board.AddInfo(text);
  core::Log(text);

  // The reload needs MainMutex: it runs once this update has returned.
  if (deps_.spawn) deps_.spawn([this](const core::StopSignal& closing) { ReloadAfterNewRules(closing); });

  const bool processing = agent::ProcessingRequests();
  if (processing != wasProcessing) {
    const char* change = processing ? "Enabling request processing" : "Disabling request processing";
    board.AddInfo(change);
    core::Log(change);
  }
  return true;
}

void EngineChoice::ReloadAfterNewRules(const core::StopSignal& closing) {
  if (deps_.gate != nullptr) {
    // Whichever comes first: start-up has registered its services, or the
    // process ends.
    core::StopSignal either;
    // Both callbacks refer to the local signal, so they are removed before it goes out of scope.
    const uint64_t a = deps_.gate->AddCallback([&either] { either.Close(); });
    const uint64_t b = closing.AddCallback([&either] { either.Close(); });
    either.Wait();
    deps_.gate->RemoveCallback(a);
    closing.RemoveCallback(b);
    // The wait ended because the process is closing, not because start-up finished, so nothing is
    // loaded.
    if (!deps_.gate->IsClosed()) return;
  }
  // Checked again because the stop may have come during the wait.
  if (abandoned_.load()) return;
  auto cfg = deps_.config->Load();
  if (!cfg) {
    const std::string text = core::Sprintf("ERROR Config update failed: %s", cfg.error());
    deps_.scoreboard->AddError(text);
    core::Log(text);
    return;
  }
  deps_.config->ResetServiceEnabledStates();
}

}  // namespace vorsel::agentmain
