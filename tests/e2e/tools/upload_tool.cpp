// Drives the collector upload as the uploader service would, for the e2e
// tests: each send queues one request record and one log record on a
// scoreboard, counts into the metrics and runs one Upload; then prints:
//   send <i>: ok failures=<n>
//   send <i>: error <text> failures=<n>
//
// Usage: upload_tool --url URL --kid ID --secret SECRET [--cafile FILE]
//                    [--timeout-ms N] [--sends N] [--debug-proxy]
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "agent/scoreboard.h"
#include "agent/version.h"
#include "agentlib/meta.h"
#include "agentlib/uploader.h"
#include "core/log.h"
#include "scriptengine/metrics.h"
#include "scriptengine/site_keys.h"

using namespace vorsel;

int main(int argc, char** argv) {
  std::string url, kid, secret, caFile;
  int timeoutMs = 15000, sends = 1;
  bool debugProxy = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--url")
      url = next();
    else if (a == "--kid")
      kid = next();
    else if (a == "--secret")
      secret = next();
    else if (a == "--cafile")
      caFile = next();
    else if (a == "--timeout-ms")
      timeoutMs = std::atoi(next().c_str());
    else if (a == "--sends")
      sends = std::atoi(next().c_str());
    else if (a == "--debug-proxy")
      debugProxy = true;
    else {
      std::fprintf(stderr, "unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  auto pair = scriptengine::NewAgentSiteKeyPair(kid, secret);
  if (!pair) {
    std::fprintf(stderr, "%s\n", pair.error().What().c_str());
    return 2;
  }
  agentlib::MetaInit init;
  init.ServerHostname = "e2e-host";
  init.AgentVersion = "4.2.1";
  agentlib::Meta meta(init);
  agentlib::CollectorClientOptions opts;
  opts.timeout = std::chrono::milliseconds(timeoutMs);
  opts.caFile = caFile;
  agentlib::UploadToCollector up(kid, debugProxy, true, 0, url, pair->UploadSigningKey(), "",
                                 agent::NewVersion("4.2.1", "1", "e2e"), opts);
  scriptengine::Metrics metrics = scriptengine::Metrics::New();
  agent::Scoreboard scoreboard(100);
  for (int i = 0; i < sends; ++i) {
    metrics.Agent->IncBy("agent.e2e", i + 1);
    agent::Signal s;
    s.RequestIDStr = "0123456789abcdef01234567";
    s.URI = "/send/" + std::to_string(i);
    s.Method = "GET";
    if (auto st = scoreboard.PushRequest(s); !st) {
      std::fprintf(stderr, "%s\n", st.error().What().c_str());
      return 1;
    }
    scoreboard.AddInfo("hello " + std::to_string(i));
    auto r = up.Upload(meta, scoreboard, metrics).status;
    int64_t failures = meta.Snapshot().UploadMetadataFailures;
    if (r) {
      std::printf("send %d: ok failures=%lld\n", i, static_cast<long long>(failures));
    } else {
      std::printf("send %d: error %s failures=%lld\n", i, r.error().What().c_str(), static_cast<long long>(failures));
    }
    std::fflush(stdout);
  }
  return 0;
}
