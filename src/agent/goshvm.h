// GoshVM: one compiled rule set (an init, a pre-request and a post-request
// script) and the record bindings that its templates reach.
//
// NewGoshVM parses the init script with the function tables of the version's
// engine level, runs it once over a new configuration map (which starts with
// "SemVer", "ImportNewIntervalSet", "randFloat", "NewWhiteListParam",
// "Metrics" and "AgentConfig"), applies the map's "EnabledState" to the
// process-wide processing switch, parses the two request scripts and freezes
// the map with everything reachable from it. Request runs then share the map
// without a lock: a write to it (or to an object stored in it) ends that run
// with an error.
//
// A request run sees a view (`*agent.WAFTmplIn`): the request record with its
// fields and operations promoted, and the metrics container. Template output
// is discarded. A run that fails, for any reason (an error of a function, a
// fault inside one, a budget reached), ends with an error: PreRequest then
// answers 200, keeping the signals and attributes added before the failure.
//
// The agent's own function tables (AgentFuncs) add the detector bindings
// (injectscan, IsCmdExeV0, IsCodeInjectionPhpV0, IsInjectScan, IsCmdExe,
// IsCodeInjectionPhp), NewWhiteListParam and the request setters (SetPath,
// SetClientIP, SetProtocol, SetTLSProtocol, SetTLSCipher) to the library's.
//
// Thread safety: a GoshVM is immutable after NewGoshVM; PreRequest,
// PostRequest, Whitelist and Config may run on any number of threads at once,
// each on its own record.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "agent/mapany.h"
#include "agent/state.h"
#include "agent/version.h"
#include "agent/wafmsg.h"
#include "core/clock.h"
#include "core/duration.h"
#include "core/error.h"
#include "core/report_limit.h"
#include "scriptengine/metrics.h"
#include "tmpl/template.h"
#include "tmpl/value.h"

namespace vorsel::agent {

// The answer of the level-3 detector functions. All zero when nothing is found.
struct Detection {
  bool Match = false;
  std::string Type;  // "XSS", "SQLI", "SQLILOWQ", "CMDEXE" or "CODEINJECTION"
  std::string Reason;
};

// The detector decisions behind the bindings.
std::string InjectScan(std::string_view s);  // "XSS", "SQLI", "SQLILOWQ" or ""
Detection IsInjectScanV3(std::string_view s);
std::string IsCmdExeV0(std::string_view s);
Detection IsCmdExeV3(std::string_view s);
std::string IsCodeInjectionPhpV0(std::string_view s, int64_t prefix);
Detection IsCodeInjectionPhpV3(std::string_view s, int64_t prefix);

// The request setters of the rule language.
void SetRequestPath(WAFMsgIn& r, std::string_view val);
void SetRequestClientIP(WAFMsgIn& r, std::string_view ip);

// Rule-language types of the records.
const tmpl::Type* WAFTmplInType();   // *agent.WAFTmplIn
const tmpl::Type* WAFMsgInType();    // *agent.WAFMsgIn
const tmpl::Type* SignalDataType();  // agent.SignalData
const tmpl::Type* SummationType();   // agent.Summation
const tmpl::Type* DetectionType();   // agent.Detection
const tmpl::Type* VersionType();     // agent.Version
const tmpl::Type* MetricsType();     // *scriptengine.Metrics

tmpl::Value VersionValue(const Version& v);
tmpl::Value MetricsValue(const scriptengine::Metrics& m);  // shares m's containers
tmpl::Value DetectionValue(Detection d);

// The agent's function table of one level (0..3; empty outside).
std::span<const tmpl::Callable* const> AgentFuncs(int level);

// The budgets of a request run over r. They grow with the record: a base, plus a charge per pair (query and body
// arguments, request and response headers) and per byte of its texts, so rules whose work is linear in the request
// finish on the largest request the agent accepts (the built-in rules use under a tenth of it); what still ends on
// them is work that grows faster than the request (loops over the request inside loops over it, values that keep
// growing). The per-value cap covers any small multiple of the record's own texts (escaping, case mapping,
// "%s=%s" of an argument).
inline constexpr uint64_t kRunBaseSteps = 1000000;
inline constexpr uint64_t kRunStepsPerItem = 1000;  // per pair or header
inline constexpr uint64_t kRunStepsPerByte = 2;
inline constexpr uint64_t kRunBaseBytes = tmpl::kDefaultRunBytes;
inline constexpr uint64_t kRunBytesPerItem = 512;
inline constexpr uint64_t kRunBytesPerByte = 64;
inline constexpr size_t kRunBaseValueBytes = tmpl::kDefaultValueBytes;
inline constexpr size_t kRunValueBytesPerByte = 8;
tmpl::RunBudget RunBudgetFor(const WAFMsgIn& r);

// A request run that still ends on a budget (steps, bytes, or a value past the per-value cap) is counted under
// kRunBudgetMetric in the agent's metrics and logged, with the script's name and the run's error, at most once per
// kRunBudgetLogInterval per rule set (the line says how many more ended so since the last one).
inline constexpr std::string_view kRunBudgetMetric = "agent.rules_budget_exceeded";
inline constexpr core::Duration kRunBudgetLogInterval = core::kMinute;

// A template named name with the library's tables of levels 0..version, then
// the agent's tables of the same levels, parsed from script.
core::Result<std::shared_ptr<const tmpl::Template>> NewGoshTemplate(std::string_view name, std::string_view script,
                                                                    int64_t version);

class GoshVM {
 public:
  GoshVM(const GoshVM&) = delete;
  GoshVM& operator=(const GoshVM&) = delete;
  ~GoshVM();

  // Runs the pre-request rules on body; the decision is left in body.WAFResponse. usage, when given, receives what
  // the run used of its budgets (RunBudgetFor).
  core::Status PreRequest(WAFMsgIn& body, tmpl::RunUsage* usage = nullptr) const;
  core::Status PostRequest(WAFMsgIn& body, tmpl::RunUsage* usage = nullptr) const;
  // Whether body.ClientIP lies in the interval set under "WhiteListCIDR".
  bool Whitelist(const WAFMsgIn& body) const;
  // False when the rule set's state is off.
  bool Enabled() const { return enabled_ != EnabledOff; }
  EnabledState State() const { return enabled_; }
  // The configuration map the init script filled (frozen).
  const MapAny& Config() const { return config_; }

 private:
  friend core::Result<std::shared_ptr<GoshVM>> NewGoshVM(std::string_view, std::string_view, std::string_view,
                                                         const scriptengine::Metrics&, const Version&,
                                                         const core::Clock&);
  GoshVM() = default;
  // fill: the fields of the record the view gives t's run from its start (FieldsNamed of t's text).
  core::Status Run(const tmpl::Template& t, uint32_t fill, WAFMsgIn& body, tmpl::RunUsage* usage) const;
  // Counts and (at most once per interval) logs a run that ended on a budget.
  void ReportBudget(const tmpl::Template& t, const core::Error& err) const;

  std::shared_ptr<const tmpl::Template> preRequest_;   // none when off
  std::shared_ptr<const tmpl::Template> postRequest_;  // none when off
  uint32_t preFill_ = 0, postFill_ = 0;                // their Run's fill
  const tmpl::Type* viewType_ = nullptr;               // WAFTmplInType(), without its call on every run
  MapAny config_;
  tmpl::Value metrics_;  // the metrics container as rules see it
  std::shared_ptr<scriptengine::MetricContainer> agentMetrics_;
  EnabledState enabled_ = EnabledUnknown;
  const core::Clock* clock_ = nullptr;
  // The log lines of runs that ended on a budget.
  mutable core::ReportLimit budgetReports_{kRunBudgetLogInterval};
};

// Compiles a rule set. Errors: "Error parsing initscript: %s", "Failure
// executing initscript: %s", "Failure parsing prerequest script: %s",
// "Failure parsing postrequest script: %s". An init script that sets the state
// off gives a rule set without request scripts, even when it failed.
core::Result<std::shared_ptr<GoshVM>> NewGoshVM(std::string_view initscript, std::string_view preRequest,
                                                std::string_view postRequest, const scriptengine::Metrics& metrics,
                                                const Version& ver,
                                                const core::Clock& clock = core::RealClock::Instance());

}  // namespace vorsel::agent
