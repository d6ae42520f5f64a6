/*
 * Asks each metadata service through one shared helper; the per-provider functions only supply the
 * URL, headers and tag. A failed exchange or another status becomes an empty string, which is what
 * tells the loop at the end to try the next provider. A 200 with a blank body still gives the bare
 * tag, such as "aws/", and ends the search.
 */
#include "agentlib/cloud_probes.h"

#include <string_view>

#include "core/utf8.h"
#include "http/client.h"

namespace vorsel::agentlib {
namespace {

std::string Probe(const CloudProbeSettings& s, const std::string& url,
                  std::vector<std::pair<std::string, std::string>> headers, bool closeConnection,
                  std::string_view tag) {
  http::ClientOptions o;
  o.timeout = s.timeout;
  o.maxRedirects = 0;
  o.maxBodyBytes = 64 << 10;
  http::Client client(o);
  http::ClientRequest req;
  req.url = url;
  req.headers = std::move(headers);
  req.closeConnection = closeConnection;
  auto r = client.Do(req);
  if (!r || r->status != 200) return {};
  return std::string(tag) + std::string(core::TrimSpace(r->body));
}

}  // namespace

std::string SniffAWSInstanceType(const CloudProbeSettings& s) {
  return Probe(s, s.awsBaseURL + "/latest/meta-data/instance-type", {}, false, "aws/");
}

std::string SniffAzureInstanceType(const CloudProbeSettings& s) {
  return Probe(s, s.azureBaseURL + "/metadata/instance/compute/vmSize?api-version=2017-04-02&format=text",
               {{"Metadata", "True"}}, true, "azure/");
}

std::string SniffGCEInstanceType(const CloudProbeSettings& s) {
  return Probe(s, s.gceBaseURL + "/computeMetadata/v1/instance/machine-type", {{"Metadata-Flavor", "Google"}}, false,
               "gce/");
}

std::string SniffInstanceType(const CloudProbeSettings& s) {
  if (!s.enabled) return {};
  // The probes run one after another, so with the default 500 ms limit three silent services hold
  // the caller for about 1.5 seconds.
  for (auto probe : {&SniffAWSInstanceType, &SniffAzureInstanceType, &SniffGCEInstanceType}) {
    std::string t = probe(s);
    if (!t.empty()) return t;
  }
  return {};
}

}  // namespace vorsel::agentlib
