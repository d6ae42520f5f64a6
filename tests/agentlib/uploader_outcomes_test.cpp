// Upload outcomes against a misbehaving collector on loopback: answers that
// are not HTTP (each a sending failure, counted), then a 200 whose body never
// ends (the status decides at once: the count is reset and the next upload is
// not held), then a good 200. Each upload's own snapshot carries the count
// the previous ones left.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "agentlib/uploader.h"
#include "testutil/script_server.h"
#include "upload_envelope.h"

namespace vorsel::agentlib {
namespace {

using testutil::kThenHang;
using testutil::Reply;
using testutil::ScriptServer;

constexpr auto kLimit = std::chrono::seconds(10);

TEST(UploadOutcomes, NotHTTPThenEndlessBodyThenGood) {
  ScriptServer srv([](int i, const std::string&, const std::string&) {
    if (i < 2) return std::string("\x16\x03\x01 garbage, not an answer\r\n\r\n");
    if (i == 2) return "HTTP/1.1 200 OK\r\nContent-Length: 1048576\r\n\r\nslow" + std::string(kThenHang);
    return Reply(200, "OK", "", "");
  });
  agent::Scoreboard sb(100);
  scriptengine::Metrics metrics = scriptengine::Metrics::New();
  Meta m(MetaInit{});
  CollectorClientOptions o;
  o.timeout = kLimit;
  const std::string url = srv.Base() + "/0/push";
  const std::string key(32, '\x02');
  UploadToCollector up("AK", false, false, 0, url, key, "", agent::NewVersion("4.2.1", "1", "x"), o);

  struct Step {
    int64_t failuresInSnapshot;  // what the upload's own snapshot carries
    std::string error;           // the start of its error; empty for none
    int64_t failuresAfter;
  };
  const std::vector<Step> steps = {
      {0, "upload failure: POST \"" + url + "\": exchange failed: ", 1},
      {1, "upload failure: POST \"" + url + "\": exchange failed: ", 2},
      {2, "", 0},  // the endless body: the 200 resets the count
      {0, "", 0},
  };
  std::vector<std::chrono::steady_clock::duration> took;
  for (size_t i = 0; i < steps.size(); ++i) {
    sb.AddInfo("upload " + std::to_string(i));
    const auto start = std::chrono::steady_clock::now();
    UploadResult r = up.Upload(m, sb, metrics);
    took.push_back(std::chrono::steady_clock::now() - start);
    ASSERT_TRUE(r.meta);
    EXPECT_EQ(r.meta->UploadMetadataFailures, steps[i].failuresInSnapshot) << i;
    if (steps[i].error.empty()) {
      EXPECT_TRUE(r.status.has_value()) << i << ": " << r.status.error().What();
    } else {
      ASSERT_FALSE(r.status.has_value()) << i;
      EXPECT_TRUE(r.status.error().What().starts_with(steps[i].error)) << i << ": " << r.status.error().What();
    }
    EXPECT_EQ(m.Snapshot().UploadMetadataFailures, steps[i].failuresAfter) << i;
  }
  // The endless-body upload and the one after it each took a moment, not the
  // client's time limit.
  EXPECT_LT(took[2] + took[3], kLimit / 2);
  // Every batch was posted once, in order, each with the record queued just before it.
  const std::vector<std::string> bodies = srv.Bodies();
  ASSERT_EQ(bodies.size(), steps.size());
  for (size_t i = 0; i < bodies.size(); ++i) {
    agent::UploadBatch b = uploadtest::OpenEnvelope(bodies[i], key);
    ASSERT_EQ(b.Errors.size(), 1u) << i;
    EXPECT_EQ(b.Errors[0].Message, "upload " + std::to_string(i));
    EXPECT_EQ(b.Meta.UploadMetadataFailures, steps[i].failuresInSnapshot) << i;
  }
}

}  // namespace
}  // namespace vorsel::agentlib
