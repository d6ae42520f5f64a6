/*
 * Turns what the agent has queued into one signed POST. Upload takes the snapshots and drains the
 * scoreboard through TakeBatch, then gives the encoded batch to Send, which wraps it with MakeJWS
 * and posts it through the client built in the constructor. The live Meta travels beside its
 * snapshot because Send moves the failure count on it, after the snapshot was taken.
 */
#include "agentlib/uploader.h"

#include "core/json.h"
#include "core/log.h"
#include "core/sprintf.h"
#include "crypto/jws.h"
#include "http/proxy_env.h"

namespace vorsel::agentlib {

core::Result<std::optional<std::string>> ProxyLog(std::string_view url) {
  auto p = http::EnvironmentProxy().ProxyFor(url);
  std::string via = "direct";
  // A failed lookup and a successful one that names no proxy both log as "direct"; p is returned
  // unchanged, so the caller still gets the error.
  if (p && p->has_value()) via = http::RedactURL(**p);
  core::Logf("DEBUG: proxying request %s via %s", http::RedactURL(url), via);
  return p;
}

UploadToCollector::UploadToCollector(std::string_view accessKeyID, bool debugProxyReq, bool debugSendEmpty,
                                     int debugLogCollectorMessages, std::string uploadURL, std::string uploadSigningKey,
                                     std::string downloadEncryptionKey, const agent::Version& agentVer,
                                     const CollectorClientOptions& options)
    : DebugSendEmpty(debugSendEmpty),
      DebugLogCollectorMessages(debugLogCollectorMessages),
      UploadURL(std::move(uploadURL)),
      UploadSigningKey(std::move(uploadSigningKey)),
      DownloadEncryptionKey(std::move(downloadEncryptionKey)),
      AgentVer(agentVer.String()) {
  // These are fields of the JWS protected header that MakeJWS builds, not HTTP headers; Send sets
  // those itself.
  Headers = {{"vorsel-marshal", "msgp"}, {"vorsel-compress", "snappy"}, {"kid", std::string(accessKeyID)}};
  http::ClientOptions o;
  o.timeout = options.timeout;
  o.maxRedirects = 10;
  o.caFile = options.caFile;
  o.proxy = debugProxyReq ? http::ProxyFunc(&ProxyLog) : http::EnvironmentProxyFunc();
  client_ = std::make_unique<http::Client>(std::move(o));
}

namespace {

// Steps shared by both uploaders: the two snapshots, then the batch.
UploadResult TakeBatch(Meta& m, agent::Scoreboard& scoreboard, scriptengine::Metrics& metrics, int debugLevel,
                       agent::Scoreboard::Events& events) {
  UploadResult r;
  r.meta = std::make_shared<agent::MetaCore>(m.Snapshot());
  r.metrics = std::make_shared<scriptengine::Metrics>(metrics.Snapshot());
  // The batch is built from the same two snapshots that the caller gets back, so they must be
  // taken first.
  events = scoreboard.GetEvents(*r.meta, r.metrics, debugLevel);
  return r;
}

}  // namespace

UploadResult UploadThrowaway::Upload(Meta& m, agent::Scoreboard& scoreboard, scriptengine::Metrics& metrics) {
  agent::Scoreboard::Events events;
  UploadResult r = TakeBatch(m, scoreboard, metrics, 0, events);
  if (events.Err) r.status = core::Err(*events.Err);
  return r;
}

UploadResult UploadToCollector::Upload(Meta& m, agent::Scoreboard& scoreboard, scriptengine::Metrics& metrics) {
  agent::Scoreboard::Events events;
  UploadResult r = TakeBatch(m, scoreboard, metrics, DebugLogCollectorMessages, events);
  // The snapshots still go back with the error. Send is not reached, so the failure count stays as
  // it was.
  if (events.Err) {
    r.status = core::Err(core::Sprintf("unable to get events: %s", events.Err->What()));
    return r;
  }
  if (!events.Debug.empty()) core::Logf("uploading to %s: %s", http::RedactURL(UploadURL), events.Debug);
  r.status = Send(m, events.Batch);
  return r;
}

core::Result<std::string> UploadToCollector::MakeJWS(std::string_view body) const {
  // Working on a copy keeps "alg" out of Headers. Setting it after the copy replaces an entry of
  // that name, so the header matches the HS256 signing below.
  std::map<std::string, std::string> h = Headers;
  if (!h.contains("kid")) return core::Err("no kid found");
  h["alg"] = "HS256";
  std::string json = "{";
  for (const auto& [k, v] : h) {
    // The opening brace makes the size 1, so the first pair gets no comma; after {"alg":"HS256"
    // the size is 14 and the next pair gets one.
    if (json.size() > 1) json += ',';
    core::AppendJsonString(json, k);
    json += ':';
    core::AppendJsonString(json, v);
  }
  json += '}';
  return crypto::SignJwsCompactHS256(json, body, UploadSigningKey);
}

core::Status UploadToCollector::Send(Meta& m, std::string_view encodedBatch) {
  auto jws = MakeJWS(encodedBatch);
  if (!jws) return core::Err(core::Sprintf("internal signing error: %v", jws.error().What()));

  // Only checks that the URL splits; the request carries UploadURL itself.
  auto target = http::SplitURLAuthority(UploadURL);
  if (!target) return core::Err(core::Sprintf("internal error creating upload request: %s", target.error().What()));
  http::ClientRequest req;
  req.method = "POST";
  req.url = UploadURL;
  req.headers = {{"Content-Type", "text/plain"}, {"User-Agent", "Vorsel Agent " + AgentVer}};
  req.body = std::move(*jws);
  req.skipBody = true;  // the status decides; a body that never ends cannot hold the upload
  auto resp = client_->Do(req);
  if (!resp) {
    // This kind returns before the count moves; each other error kind counts as an upload failure.
    if (resp.error().kind == http::ClientErrorKind::kBadRequest) {
      return core::Err(core::Sprintf("internal error creating upload request: %s", resp.error().What()));
    }
    m.IncUploadMetadataFailures();
    return core::Err(core::Sprintf("upload failure: %s", resp.error().What()));
  }
  // Both branches end in Ok: a 204 resets the count and a 503 raises it, so a caller cannot tell a
  // refusal from the returned status.
  if (resp->status < 300) {
    m.ResetUploadMetadataFailures();
  } else {
    m.IncUploadMetadataFailures();
    core::Logf("[WARN] upload to %s refused with status %d", http::RedactURL(UploadURL), resp->status);
  }
  return core::Ok();
}

}  // namespace vorsel::agentlib
