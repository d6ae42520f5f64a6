/*
 * Runs the instance type probes against local scripted HTTP servers and checks both the returned
 * string and the request heads the servers recorded. Each test points the three base URLs of one
 * settings object at its own servers, calls the sniffing functions, then reads Heads() to see what
 * was sent, or that nothing was. One test lets two probes fail so that the third is reached; the
 * other stops at the first answer, then covers a redirect and the disabled switch.
 */
#include "agentlib/cloud_probes.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "testutil/script_server.h"

namespace vorsel::agentlib {
namespace {

using testutil::Reply;
using testutil::ScriptServer;

// Three fakes that note the order in which they were asked.
struct Fakes {
  std::mutex mu;
  std::vector<std::string> order;
  void Note(const char* who) {
    std::lock_guard l(mu);
    order.push_back(who);
  }
};

TEST(CloudProbes, OrderHeadersQueriesAndFallThrough) {
  // Declared before the servers so that it outlives them: their handlers hold a reference to it.
  Fakes f;
  ScriptServer aws([&](int, const std::string&, const std::string&) {
    f.Note("aws");
    return Reply(404, "Not Found", "", "no");
  });
  ScriptServer azure([&](int, const std::string&, const std::string&) {
    f.Note("azure");
    return std::string("hang");  // cut at the probe's time limit
  });
  ScriptServer gce([&](int, const std::string&, const std::string&) {
    f.Note("gce");
    // The padding checks trimming: the space and newline in front and the tab and newline behind
    // must not reach the result.
    return Reply(200, "OK", "", " \n projects/1/machineTypes/e2-small\t\n");
  });
  CloudProbeSettings s;
  s.awsBaseURL = aws.Base();
  s.azureBaseURL = azure.Base();
  s.gceBaseURL = gce.Base();
  EXPECT_EQ(SniffInstanceType(s), "gce/projects/1/machineTypes/e2-small");
  EXPECT_EQ(f.order, (std::vector<std::string>{"aws", "azure", "gce"}));

  const std::string awsHead = aws.Heads().at(0);
  EXPECT_TRUE(awsHead.starts_with("GET /latest/meta-data/instance-type HTTP/1.1\r\n")) << awsHead;
  const std::string azureHead = azure.Heads().at(0);
  EXPECT_TRUE(
      azureHead.starts_with("GET /metadata/instance/compute/vmSize?api-version=2017-04-02&format=text HTTP/1.1\r\n"))
      << azureHead;
  // The leading line break in the searched text makes the header name match only at the start of a
  // line.
  EXPECT_NE(azureHead.find("\r\nMetadata: True\r\n"), std::string::npos) << azureHead;
  EXPECT_NE(azureHead.find("\r\nConnection: close\r\n"), std::string::npos) << azureHead;
  const std::string gceHead = gce.Heads().at(0);
  EXPECT_TRUE(gceHead.starts_with("GET /computeMetadata/v1/instance/machine-type HTTP/1.1\r\n")) << gceHead;
  EXPECT_NE(gceHead.find("\r\nMetadata-Flavor: Google\r\n"), std::string::npos) << gceHead;
}

TEST(CloudProbes, FirstAnswerWinsAndOutcomes) {
  ScriptServer aws([](int, const std::string&, const std::string&) { return Reply(200, "OK", "", "m5.large\n"); });
  ScriptServer other([](int, const std::string&, const std::string&) { return Reply(200, "OK", "", "x"); });
  CloudProbeSettings s;
  s.awsBaseURL = aws.Base();
  s.azureBaseURL = other.Base();
  s.gceBaseURL = other.Base();
  EXPECT_EQ(SniffInstanceType(s), "aws/m5.large");
  // Azure and gce share this server, so zero heads rules out both.
  EXPECT_EQ(other.Heads().size(), 0u);

  ScriptServer redirect([](int, const std::string&, const std::string&) {
    return Reply(302, "Found", "Location: https://127.0.0.1:1/\r\n", "");
  });
  s.awsBaseURL = redirect.Base();
  EXPECT_EQ(SniffAWSInstanceType(s), "");  // only 200 counts

  s.enabled = false;
  EXPECT_EQ(SniffInstanceType(s), "");
  // The single head is from the redirect call above; the disabled sniff added none.
  EXPECT_EQ(redirect.Heads().size(), 1u);
}

}  // namespace
}  // namespace vorsel::agentlib
