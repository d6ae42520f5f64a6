#include "agentlib/uploader.h"

#include <gtest/gtest.h>

#include "core/log.h"
#include "crypto/base64.h"
#include "crypto/jws.h"
#include "testutil/script_server.h"

namespace vorsel::agentlib {
namespace {

using testutil::Reply;
using testutil::ScriptServer;

const std::string kKey(32, '\x01');

UploadToCollector Make(std::string url, bool debugProxy = false) {
  agent::Version v = agent::NewVersion("4.2.1", "17", "abc");
  CollectorClientOptions o;
  o.timeout = std::chrono::seconds(10);
  return UploadToCollector("AK<&>", debugProxy, true, 0, std::move(url), kKey, "", v, o);
}

class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<core::MemoryLogSink>()), old_(core::DefaultLogger().Sink()) {
    core::DefaultLogger().SetSink(sink_);
  }
  ~LogCapture() { core::DefaultLogger().SetSink(old_); }
  std::vector<std::string> Messages() const { return sink_->Messages(); }

 private:
  std::shared_ptr<core::MemoryLogSink> sink_;
  std::shared_ptr<core::LogSink> old_;
};

TEST(UploadToCollector, EnvelopeBytes) {
  UploadToCollector u = Make("https://127.0.0.1:1/0/push");
  EXPECT_EQ(u.Headers, (std::map<std::string, std::string>{
                           {"kid", "AK<&>"}, {"vorsel-compress", "snappy"}, {"vorsel-marshal", "msgp"}}));
  EXPECT_EQ(u.AgentVer, "4.2.1");
  auto jws = u.MakeJWS(std::string("batch\0\xff", 7));
  ASSERT_TRUE(jws.has_value());
  EXPECT_EQ(*jws,
            "eyJhbGciOiJIUzI1NiIsImtpZCI6IkFLXHUwMDNjXHUwMDI2XHUwMDNlIiwidm9yc2VsLWNvbXByZXNzIjoic25hcHB5Iiwidm9y"
            "c2VsLW1hcnNoYWwiOiJtc2dwIn0.YmF0Y2gA_w.X3t6NBNKKdvXWfFaWtlc8DfGGRDjAYmtPlxeb8XlNx8");
  auto v = crypto::VerifyJwsCompactHS256(*jws, kKey);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->header, R"({"alg":"HS256","kid":"AK\u003c\u0026\u003e","vorsel-compress":"snappy","vorsel-marshal":"msgp"})");

  u.Headers["kid"] = "";  // present but empty still counts
  EXPECT_TRUE(u.MakeJWS("x").has_value());
  u.Headers.erase("kid");
  auto none = u.MakeJWS("x");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().What(), "no kid found");
  Meta m(MetaInit{});
  auto s = u.Send(m, "x");
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().What(), "internal signing error: no kid found");
}

TEST(UploadToCollector, FailureCountFollowsTheOutcomes) {
  std::vector<int> statuses = {500, 500, 500, 204, 302};
  ScriptServer srv([&](int i, const std::string&, const std::string&) {
    int st = statuses.at(i);
    return Reply(st, "X", st == 302 ? "Location: /elsewhere\r\n" : "", "body not read");
  });
  LogCapture logs;
  Meta m(MetaInit{});
  UploadToCollector u = Make(srv.Base() + "/0/push");
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(u.Send(m, "batch").has_value());
  EXPECT_EQ(m.Snapshot().UploadMetadataFailures, 3);
  EXPECT_TRUE(u.Send(m, "batch").has_value());
  EXPECT_EQ(m.Snapshot().UploadMetadataFailures, 0);
  // A redirect to plain http is not followed: no response, so a failure.
  auto r = u.Send(m, "batch");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().What().starts_with("upload failure: POST \"" + srv.Base() + "/0/push\": redirect refused"))
      << r.error().What();
  EXPECT_EQ(m.Snapshot().UploadMetadataFailures, 1);

  auto heads = srv.Heads();
  ASSERT_EQ(heads.size(), 5u);
  EXPECT_TRUE(heads[0].starts_with("POST /0/push HTTP/1.1\r\n"));
  EXPECT_NE(heads[0].find("\r\nContent-Type: text/plain\r\n"), std::string::npos);
  EXPECT_NE(heads[0].find("\r\nUser-Agent: Vorsel Agent 4.2.1\r\n"), std::string::npos);
  EXPECT_EQ(srv.Bodies()[0], *u.MakeJWS("batch"));

  const std::string warn = "[WARN] upload to " + srv.Base() + "/0/push refused with status 500";
  auto msgs = logs.Messages();
  EXPECT_EQ(std::count(msgs.begin(), msgs.end(), warn), 3);
}

TEST(UploadToCollector, NoResponseAndUnusableURL) {
  int port;
  {
    ScriptServer gone([](int, const std::string&, const std::string&) { return std::string(); });
    port = gone.Port();
  }
  Meta m(MetaInit{});
  UploadToCollector u = Make("http://127.0.0.1:" + std::to_string(port) + "/0/push");
  auto r = u.Send(m, "b");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().What().starts_with("upload failure: POST \"http://127.0.0.1:")) << r.error().What();
  EXPECT_EQ(m.Snapshot().UploadMetadataFailures, 1);

  UploadToCollector bad = Make("::not a url");
  auto b = bad.Send(m, "b");
  ASSERT_FALSE(b.has_value());
  EXPECT_TRUE(b.error().What().starts_with("internal error creating upload request: ")) << b.error().What();
  EXPECT_EQ(m.Snapshot().UploadMetadataFailures, 1);
}

TEST(UploadToCollector, ProxyLogLine) {
  ScriptServer srv([](int, const std::string&, const std::string&) { return Reply(200, "OK", "", ""); });
  LogCapture logs;
  Meta m(MetaInit{});
  UploadToCollector u = Make(srv.Base() + "/0/push", true);
  ASSERT_TRUE(u.Send(m, "b").has_value());
  auto msgs = logs.Messages();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0], "DEBUG: proxying request " + srv.Base() + "/0/push via direct");
}

}  // namespace
}  // namespace vorsel::agentlib
