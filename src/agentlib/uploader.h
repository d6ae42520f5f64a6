// The collector upload: the agent's metadata, metrics and queued records,
// signed and posted over HTTPS every upload interval.
//
// An Uploader's Upload takes the metadata snapshot and the metrics snapshot,
// takes the whole batch out of the scoreboard (its queues are empty from then
// on, whatever happens next) and returns both snapshots with the outcome.
// UploadThrowaway (no `upload-url`) sends nothing; UploadToCollector:
// UploadToCollector signs the encoded batch (a Snappy block of the
// MessagePack batch) as a compact JWS: the protected header
//   {"alg":"HS256","kid":"<access key id>","vorsel-compress":"snappy","vorsel-marshal":"msgp"}
// (keys in byte order, no white space), the batch as payload, HMAC-SHA256
// under the upload signing key; every part unpadded URL-safe Base64. It posts
// the envelope with "Content-Type: text/plain" and "User-Agent: Vorsel Agent
// <version>" through the outbound client (http/client.h: TLS 1.2 at least,
// 15 s for the whole exchange, redirects only to https).
//
// The answer's body is never read: its status decides as soon as its header
// fields have ended, and the connection is then closed.
//
// Outcomes and the upload-failure count of Meta:
//   no response (connection, TLS, time limit,  count + 1, "upload failure: <error>"
//     an answer that is not HTTP)
//   status 300 or above                        count + 1, no error; logged as a warning
//   status below 300                           count reset to 0, no error
//   unusable URL                               count kept, "internal error creating upload request: <error>"
//   no "kid" in Headers                        count kept, "internal signing error: no kid found"
// A batch is never sent twice: whatever happens, it is gone.
//
// ProxyLog is the environment's proxy choice with a debug line per request
// ("DEBUG: proxying request <url> via <proxy or direct>"; passwords masked),
// used when `debug-log-proxy-requests` is set.
//
// Thread safety: Send and Upload run one at a time per UploadToCollector
// (the uploader service's thread); Headers is not changed after creation.
// ProxyLog may run on any thread.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/scoreboard.h"
#include "agent/version.h"
#include "agentlib/meta.h"
#include "core/error.h"
#include "http/client.h"
#include "scriptengine/metrics.h"

namespace vorsel::agentlib {

core::Result<std::optional<std::string>> ProxyLog(std::string_view url);

struct UploadResult {
  std::shared_ptr<agent::MetaCore> meta;
  std::shared_ptr<scriptengine::Metrics> metrics;
  core::Status status;
};

class Uploader {
 public:
  virtual ~Uploader() = default;
  virtual UploadResult Upload(Meta& m, agent::Scoreboard& scoreboard, scriptengine::Metrics& metrics) = 0;
};

// Takes the snapshots and empties the batch; sends nothing.
class UploadThrowaway final : public Uploader {
 public:
  UploadResult Upload(Meta& m, agent::Scoreboard& scoreboard, scriptengine::Metrics& metrics) override;
};

// Test seams of the collector client; the defaults are the production ones.
struct CollectorClientOptions {
  std::chrono::milliseconds timeout{15000};
  std::string caFile;  // the system's roots when empty
};

class UploadToCollector final : public Uploader {
 public:
  UploadToCollector(std::string_view accessKeyID, bool debugProxyReq, bool debugSendEmpty,
                    int debugLogCollectorMessages, std::string uploadURL, std::string uploadSigningKey,
                    std::string downloadEncryptionKey, const agent::Version& agentVer,
                    const CollectorClientOptions& options = {});

  UploadResult Upload(Meta& m, agent::Scoreboard& scoreboard, scriptengine::Metrics& metrics) override;

  // The envelope of body.
  core::Result<std::string> MakeJWS(std::string_view body) const;
  // Signs and posts one encoded batch, moving m's upload-failure count.
  core::Status Send(Meta& m, std::string_view encodedBatch);

  std::map<std::string, std::string> Headers;
  bool Log = false;             // not read
  bool DebugSendEmpty = false;  // kept, not read: every batch is sent
  int DebugLogCollectorMessages = 0;
  std::string UploadURL;
  std::string UploadSigningKey;
  std::string DownloadEncryptionKey;  // kept, not read
  std::string AgentVer;

 private:
  std::unique_ptr<http::Client> client_;
};

}  // namespace vorsel::agentlib
