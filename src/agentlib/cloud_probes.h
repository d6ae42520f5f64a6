// The cloud instance type, from the instance-metadata services of three
// providers, asked in this order until one answers: AWS, Azure, GCE.
//
// Each probe is one plain-HTTP GET with a 500 ms limit on the whole exchange
// and the environment's proxy choice; only status 200 with a readable body
// counts, and the body, trimmed of white space, is returned after the
// provider's tag ("aws/", "azure/", "gce/"). Anything else gives "".
//
// The services' base URLs are settings; their defaults are the providers'
// own (a link-local address and an internal host name). Tests point them at
// loopback fakes or turn probing off, so that nothing leaves the machine.
//
// Thread safety: the functions may run on any thread; each makes its own client.
#pragma once

#include <chrono>
#include <string>

namespace vorsel::agentlib {

struct CloudProbeSettings {
  bool enabled = true;
  std::string awsBaseURL = "http://169.254.169.254";
  std::string azureBaseURL = "http://169.254.169.254";
  std::string gceBaseURL = "http://metadata.google.internal";
  std::chrono::milliseconds timeout{500};
};

std::string SniffAWSInstanceType(const CloudProbeSettings& s);
std::string SniffAzureInstanceType(const CloudProbeSettings& s);
std::string SniffGCEInstanceType(const CloudProbeSettings& s);
// The first non-empty answer of the three, or "" (at once when disabled).
std::string SniffInstanceType(const CloudProbeSettings& s);

}  // namespace vorsel::agentlib
