/*
 * Runs the uploaders against scripted servers on loopback and checks the signed envelope, the
 * failure count and the log lines. Make builds an uploader with a fixed key and version; Send
 * signs and posts one batch, while Upload first takes what the scoreboard and metrics hold and
 * then sends it. The failure count lives in the Meta passed to Send and Upload, not in the
 * uploader, so different uploaders given the same Meta continue one count. Posted bodies are read
 * back through Open, which has to use the key that Make signs with.
 */
#include "agentlib/uploader.h"

#include <gtest/gtest.h>

#include "core/log.h"
#include "crypto/base64.h"
#include "crypto/jws.h"
#include "testutil/log_capture.h"
#include "testutil/script_server.h"
#include "upload_envelope.h"

namespace vorsel::agentlib {
namespace {

using testutil::LogCapture;
using testutil::Reply;
using testutil::ScriptServer;

// The signature in the literal of EnvelopeBytes was made under these 32 bytes, so changing the key
// means changing that literal too.
const std::string kKey(32, '\x01');

UploadToCollector Make(std::string url, bool debugProxy = false) {
  agent::Version v = agent::NewVersion("4.2.1", "17", "abc");
  CollectorClientOptions o;
  o.timeout = std::chrono::seconds(10);
  return UploadToCollector("AK<&>", debugProxy, true, 0, std::move(url), kKey, "", v, o);
}

// No server is needed here: MakeJWS works locally, and the one Send in this test fails while
// signing, before it would connect.
TEST(UploadToCollector, EnvelopeBytes) {
  UploadToCollector u = Make("https://127.0.0.1:1/0/push");
  EXPECT_EQ(u.Headers, (std::map<std::string, std::string>{
                           {"kid", "AK<&>"}, {"vorsel-compress", "snappy"}, {"vorsel-marshal", "msgp"}}));
  EXPECT_EQ(u.AgentVer, "4.2.1");
  // The length is given because the text holds a zero byte, at which a plain C string would end.
  // The 7 bytes become the 10 characters YmF0Y2gA_w in the middle part: base64url without padding,
  // where the final 0xff shows as "_w".
  auto jws = u.MakeJWS(std::string("batch\0\xff", 7));
  ASSERT_TRUE(jws.has_value());
  EXPECT_EQ(*jws,
            "eyJhbGciOiJIUzI1NiIsImtpZCI6IkFLXHUwMDNjXHUwMDI2XHUwMDNlIiwidm9yc2VsLWNvbXByZXNzIjoic25hcHB5Iiwidm9y"
            "c2VsLW1hcnNoYWwiOiJtc2dwIn0.YmF0Y2gA_w.X3t6NBNKKdvXWfFaWtlc8DfGGRDjAYmtPlxeb8XlNx8");
  auto v = crypto::VerifyJwsCompactHS256(*jws, kKey);
  ASSERT_TRUE(v.has_value());
  // The alg entry comes first and the entries of Headers follow in key order, without spaces. The
  // signature covers these exact bytes, so a change in order or escaping changes the whole
  // envelope.
  EXPECT_EQ(v->header,
            R"({"alg":"HS256","kid":"AK\u003c\u0026\u003e","vorsel-compress":"snappy","vorsel-marshal":"msgp"})");

  u.Headers["kid"] = "";  // present but empty still counts
  EXPECT_TRUE(u.MakeJWS("x").has_value());
  u.Headers.erase("kid");
  auto none = u.MakeJWS("x");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().What(), "no kid found");
  Meta m(MetaInit{});
  // Send passes the signing error on under its own prefix.
  auto s = u.Send(m, "x");
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().What(), "internal signing error: no kid found");
}

// The count goes 1, 2, 3 over the three 500s, back to 0 on the 204 and to 1 on the refused
// redirect. Send still returns success for a 500, because the collector did answer; only the count
// and a warning tell of it.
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
  // Five sends gave five requests, so no 500 was retried and /elsewhere was not asked for.
  ASSERT_EQ(heads.size(), 5u);
  EXPECT_TRUE(heads[0].starts_with("POST /0/push HTTP/1.1\r\n"));
  EXPECT_NE(heads[0].find("\r\nContent-Type: text/plain\r\n"), std::string::npos);
  EXPECT_NE(heads[0].find("\r\nUser-Agent: Vorsel Agent 4.2.1\r\n"), std::string::npos);
  // Signing the same batch with the same headers and key gives the same bytes, so a second
  // envelope can stand as the expected body.
  EXPECT_EQ(srv.Bodies()[0], *u.MakeJWS("batch"));

  const std::string warn = "[WARN] upload to " + srv.Base() + "/0/push refused with status 500";
  auto msgs = logs.Messages();
  // Whole messages are compared, so this finds one warning for each 500 and tolerates other log
  // lines.
  EXPECT_EQ(std::count(msgs.begin(), msgs.end(), warn), 3);
}

TEST(UploadToCollector, NoResponseAndUnusableURL) {
  int port;
  {
    // The server lives only for this block. Its port number outlives it, and connecting there
    // afterwards is expected to fail.
    ScriptServer gone([](int, const std::string&, const std::string&) { return std::string(); });
    port = gone.Port();
  }
  Meta m(MetaInit{});
  UploadToCollector u = Make("http://127.0.0.1:" + std::to_string(port) + "/0/push");
  auto r = u.Send(m, "b");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().What().starts_with("upload failure: POST \"http://127.0.0.1:")) << r.error().What();
  EXPECT_EQ(m.Snapshot().UploadMetadataFailures, 1);

  // A URL that cannot be used fails before anything is sent. That is an internal error rather than
  // a collector failure, so the count stays at the 1 left by the previous send.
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
  // One message in all: the proxy line is there, and the 200 adds none of its own.
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0], "DEBUG: proxying request " + srv.Base() + "/0/push via direct");
}

agent::UploadBatch Open(const std::string& envelope) { return uploadtest::OpenEnvelope(envelope, kKey); }

// Three uploaders share one scoreboard, one metrics object and one Meta. The snapshots carry 0 for
// the throwaway, 0 for the unreachable collector, 1 for the first good upload and 0 for the
// second, each being the count before that upload's own outcome.
TEST(Upload, EveryIntervalTakesTheBatch) {
  int port;
  {
    ScriptServer gone([](int, const std::string&, const std::string&) { return std::string(); });
    port = gone.Port();
  }
  agent::Scoreboard sb(100);
  scriptengine::Metrics metrics = scriptengine::Metrics::New();
  Meta m(MetaInit{});
  agent::Signal s;
  s.RequestIDStr = "000000000000000000000001";

  // Nothing is sent, but both queues and the metrics are emptied.
  UploadThrowaway throwaway;
  sb.AddInfo("first");
  ASSERT_TRUE(sb.PushRequest(s).has_value());
  metrics.Agent->Inc("agent.x");
  UploadResult t = throwaway.Upload(m, sb, metrics);
  EXPECT_TRUE(t.status.has_value());
  ASSERT_TRUE(t.meta && t.metrics);
  EXPECT_EQ(t.metrics->Agent->Counters().at("agent.x"), 1);

  // An unreachable collector: the error, one failure, and the batch is gone.
  UploadToCollector down = Make("http://127.0.0.1:" + std::to_string(port) + "/0/push");
  sb.AddInfo("lost");
  UploadResult d = down.Upload(m, sb, metrics);
  ASSERT_FALSE(d.status.has_value());
  EXPECT_TRUE(d.status.error().What().starts_with("upload failure: ")) << d.status.error().What();
  EXPECT_EQ(d.meta->UploadMetadataFailures, 0);  // the snapshot was taken before the send

  ScriptServer srv([](int, const std::string&, const std::string&) { return Reply(200, "OK", "", ""); });
  // Capturing starts after the failed upload, so the message counts below cover only the uploads
  // to the live server.
  LogCapture logs;
  UploadToCollector up = Make(srv.Base() + "/0/push");
  up.DebugLogCollectorMessages = 2;
  UploadResult ok = up.Upload(m, sb, metrics);
  ASSERT_TRUE(ok.status.has_value()) << ok.status.error().What();
  EXPECT_EQ(ok.meta->UploadMetadataFailures, 1);
  // Index 0 is the first good upload, since the earlier batches never reached this server.
  agent::UploadBatch b = Open(srv.Bodies().at(0));
  EXPECT_TRUE(b.Signals.empty());  // an empty batch is posted all the same
  EXPECT_TRUE(b.Errors.empty());   // "first" and "lost" went with earlier batches
  EXPECT_EQ(b.Meta.UploadMetadataFailures, 1);
  auto msgs = logs.Messages();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_TRUE(msgs[0].starts_with("uploading to " + srv.Base() + "/0/push: {\n  \"Meta\": {")) << msgs[0];

  up.DebugLogCollectorMessages = 3;
  sb.AddInfo("kept");
  ASSERT_TRUE(up.Upload(m, sb, metrics).status.has_value());
  // The capture still holds the one message from the upload at level 2, so an unchanged size means
  // nothing was added.
  EXPECT_EQ(logs.Messages().size(), 1u);  // no debug text at level 3
  agent::UploadBatch b2 = Open(srv.Bodies().at(1));
  ASSERT_EQ(b2.Errors.size(), 1u);
  EXPECT_EQ(b2.Errors[0].Message, "kept");
  EXPECT_EQ(b2.Meta.UploadMetadataFailures, 0);
}

}  // namespace
}  // namespace vorsel::agentlib
