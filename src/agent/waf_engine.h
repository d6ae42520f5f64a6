// WAFEngine: the interface through which the agent asks for decisions and for
// a site's rule-set configuration. Implemented by the engines of the agent
// runtime (the no-op engine, the static engine, the swappable holder, the
// single- and multi-site rules updaters).
//
// Operations, in this order:
//   Config(accessKeyID)    the configuration map (a MapAny value) of the rule
//                          set serving that key ("" is the agent's own key);
//                          an empty map, or none, when no rule set is loaded.
//                          Always usable: redaction of queued records reads it
//                          per record.
//   Endpoint(accessKeyID)  the primary and failover rules addresses for the
//                          key; two empty texts for engines that download
//                          nothing.
//   NetworkUpdate(metrics, version)
//                          fetches rule sets and swaps in those that changed;
//                          the number loaded and the error of the last failed
//                          site, if any (both may be set). 0 and no error for
//                          engines that download nothing.
//   PostRequest(req)       runs the post-request rules (nothing without rules).
//   PreRequest(req)        runs the pre-request rules; leaves the decision in
//                          req.WAFResponse (200 when no rule set is loaded);
//                          an error only when the rules failed.
//   Whitelist(req)         whether the client address lies in the rule set's
//                          "WhiteListCIDR" allow list.
//
// Thread safety: every operation may be called from many threads at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "agent/version.h"
#include "core/error.h"
#include "scriptengine/metrics.h"
#include "tmpl/value.h"

namespace vorsel::agent {

class WAFMsgIn;

// A rule set's configuration map: a rule-language value of type agent.MapAny.
using MapAny = tmpl::Value;

// What one NetworkUpdate did: the rule sets it loaded, and the error of the
// last site whose update failed (none when none failed).
struct NetworkUpdateResult {
  int64_t Count = 0;
  std::optional<core::Error> Err;
};

class WAFEngine {
 public:
  virtual ~WAFEngine() = default;

  virtual MapAny Config(std::string_view accessKeyID) const = 0;
  virtual std::pair<std::string, std::string> Endpoint(std::string_view accessKeyID) const = 0;
  virtual NetworkUpdateResult NetworkUpdate(const scriptengine::Metrics& metrics, const Version& version) = 0;
  virtual core::Status PostRequest(WAFMsgIn& req) = 0;
  virtual core::Status PreRequest(WAFMsgIn& req) = 0;
  virtual bool Whitelist(const WAFMsgIn& req) const = 0;
};

}  // namespace vorsel::agent
