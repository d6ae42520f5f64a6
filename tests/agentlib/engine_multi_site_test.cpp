// The multi-site engine: construction errors, routing by access key id (the
// default key for a request that names none), the endpoints, the summed
// update with the last failing site's error, and the shared cache file.
#include "agentlib/engine_multi_site.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "agent/mapany.h"
#include "agent/state.h"
#include "agentlib/engine_fixture.h"
#include "agentlib/handler_fixture.h"

namespace vorsel::agentlib {
namespace {

using testing::ConfigWith;
using testing::Decide;
using testing::KeyPair;
using testing::LogCapture;
using testing::Package;
using testing::Request;
using testing::TempDir;
using testing::TestVersion;
using testing::WriteFile;

// Site A reuses the shared id and secret, which makes it the site that Package and KeyPair callers
// get by default.
const std::string kIDA = testing::kID;
const std::string kIDB = "bbbbbbbb-0000-0000-0000-00000000000b";
const std::string kIDC = "cccccccc-0000-0000-0000-00000000000c";
const std::string kSecretA = testing::kSecret;
const std::string kSecretB = testing::kOtherSecret;
const std::string kSecretC = "AAJRKeIADukTKGeYSM4MMaVMEnALDSSEULxiThyhTf1";

class MultiSite : public ::testing::Test {
 protected:
  // Set before and after each test, so that no test starts with, or leaves behind, a changed flag.
  void SetUp() override { agent::SetProcessingRequests(true); }
  void TearDown() override { agent::SetProcessingRequests(true); }

  // A() is passed as the default key whatever keys holds, so a request without an id is expected
  // to land on site A.
  core::Result<std::shared_ptr<EngineMultiSite>> Make(const std::vector<scriptengine::AgentSiteKeyPair>& keys,
                                                      const std::string& cache = "", std::string url = "") {
    // The engine gets a lambda that reads cfg_ through this at call time. It must therefore not
    // outlive the fixture, and a second Make also changes the configuration seen by engines made
    // earlier in the same test.
    cfg_ = ConfigWith(cache, 1);
    // A plain directory path serves as the download URL, so updates read package files from disk
    // and no server is needed.
    if (url.empty()) url = dir_.path() + "/rules/";
    return NewEngineMultiSite([this] { return cfg_; }, url, "https://failover.invalid/", A(), keys, TestVersion(),
                              metrics_);
  }
  std::shared_ptr<EngineMultiSite> MakeABC(const std::string& cache = "") {
    auto e = Make({A(), B(), C()}, cache);
    EXPECT_TRUE(e.has_value()) << (e ? "" : e.error().What());
    return e ? *e : nullptr;
  }
  static scriptengine::AgentSiteKeyPair A() { return KeyPair(kIDA, kSecretA); }
  static scriptengine::AgentSiteKeyPair B() { return KeyPair(kIDB, kSecretB); }
  static scriptengine::AgentSiteKeyPair C() { return KeyPair(kIDC, kSecretC); }
  // Must match the path the engine derives from its base URL and the site id; ConfigAndEndpoints
  // checks the same layout through Endpoint.
  std::string PackagePath(const std::string& id) const { return dir_.path() + "/rules/1/" + id + ".conf"; }
  // The code ends up in the script, so 402 yields a rule that answers 402. Giving each site its
  // own code lets Decide show which site handled a request.
  void Publish(const std::string& id, const std::string& secret, int code) {
    WriteFile(PackagePath(id), Package("{{ $.SetResponse " + std::to_string(code) + " }}", secret, id));
  }

  TempDir dir_;
  scriptengine::Metrics metrics_ = scriptengine::Metrics::New();
  std::shared_ptr<const agent::Config> cfg_;
};

TEST_F(MultiSite, ConstructionErrors) {
  auto none = Make({});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().What(), "no keys passed into EngineMultiSite");

  auto bad = Make({A(), B()}, "", "http://rules.example/");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().What(),
            "problem with keypair 0: unknown URL scheme for downloading config: http://rules.example/");

  // A later pair with the same id replaces the earlier one.
  auto dup = Make({A(), KeyPair(kIDA, kSecretB)});
  ASSERT_TRUE(dup.has_value());
  EXPECT_EQ((*dup)->SiteCount(), 1u);
  // Packed under the second pair's secret. Had the first pair been kept, this package would not
  // load and the count below would be 0.
  Publish(kIDA, kSecretB, 403);
  EXPECT_EQ((*dup)->NetworkUpdate(metrics_, TestVersion()).Count, 1);
  EXPECT_EQ(Decide(**dup, kIDA), 403);
}

TEST_F(MultiSite, RoutingByAccessKeyID) {
  auto e = MakeABC();
  Publish(kIDA, kSecretA, 401);
  Publish(kIDB, kSecretB, 402);
  Publish(kIDC, kSecretC, 403);
  auto r = e->NetworkUpdate(metrics_, TestVersion());
  EXPECT_EQ(r.Count, 3);
  EXPECT_FALSE(r.Err.has_value());

  EXPECT_EQ(Decide(*e, ""), 401);  // no id: the default key's site
  EXPECT_EQ(Decide(*e, kIDA), 401);
  EXPECT_EQ(Decide(*e, kIDB), 402);
  EXPECT_EQ(Decide(*e, kIDC), 403);

  auto stranger = Request("nobody");
  // No script here sets 7, so finding it afterwards shows that the failed PreRequest did not touch
  // the response.
  stranger->WAFResponse = 7;
  auto pre = e->PreRequest(*stranger);
  ASSERT_FALSE(pre.has_value());
  EXPECT_EQ(pre.error().What(), "PreRequest unable to find engine for site id \"nobody\"");
  EXPECT_EQ(stranger->WAFResponse, 7);  // left as it was
  auto post = e->PostRequest(*stranger);
  ASSERT_FALSE(post.has_value());
  EXPECT_EQ(post.error().What(), "PostRequest unable to find engine for site id \"nobody\"");
  EXPECT_FALSE(e->Whitelist(*stranger));
  EXPECT_TRUE(e->PostRequest(*Request(kIDB)).has_value());

  // UpdateVM goes to the named site only.
  auto vm = agent::NewGoshVM("", "{{ $.SetResponse 499 }}", "", metrics_, TestVersion());
  ASSERT_TRUE(vm.has_value());
  // Site B answered 402 before this call, so the 499 below can only come from the new VM.
  e->UpdateVM(kIDB, *vm);
  e->UpdateVM("nobody", *vm);
  EXPECT_EQ(Decide(*e, kIDB), 499);
  EXPECT_EQ(Decide(*e, kIDC), 403);
}

TEST_F(MultiSite, ConfigAndEndpoints) {
  auto e = MakeABC();
  // The value is set by the init script while the pre-request script stays empty, so Config can be
  // checked without handling a request. C gets no package, hence the count of 2 for three sites.
  WriteFile(PackagePath(kIDB), Package("", kSecretB, kIDB, "{{ $.Set \"site\" \"b\" }}"));
  WriteFile(PackagePath(kIDA), Package("", kSecretA, kIDA, "{{ $.Set \"site\" \"a\" }}"));
  EXPECT_EQ(e->NetworkUpdate(metrics_, TestVersion()).Count, 2);

  auto site = [&](std::string_view id) {
    agent::MapAny m = e->Config(id);
    // The text is copied out before returning because m, in which v was looked up, is local to the
    // lambda.
    const tmpl::Value* v = agent::MapAnyGet(m, "site");
    return v ? std::string(v->AsString()) : std::string("<none>");
  };
  EXPECT_EQ(site(""), "a");
  EXPECT_EQ(site(kIDA), "a");
  EXPECT_EQ(site(kIDB), "b");
  EXPECT_EQ(site(kIDC), "<none>");  // no rule set yet: an empty map
  EXPECT_EQ(site("nobody"), "<none>");

  const std::string base = dir_.path() + "/rules/";
  // Unlike Config and PreRequest, which treat an empty id as site A, Endpoint answers it with the
  // bare base URL and the failover. A known id gives the full package path, an unknown one two
  // empty strings.
  EXPECT_EQ(e->Endpoint(""), std::make_pair(base, std::string("https://failover.invalid/")));
  EXPECT_EQ(e->Endpoint(kIDB).first, dir_.path() + "/rules/1/" + kIDB + ".conf");
  EXPECT_EQ(e->Endpoint("nobody"), std::make_pair(std::string(), std::string()));
}

TEST_F(MultiSite, UpdateSumsCountsAndKeepsLastError) {
  auto e = MakeABC();
  Publish(kIDA, kSecretA, 401);
  Publish(kIDC, kSecretC, 403);  // B has no package: its download fails
  auto r = e->NetworkUpdate(metrics_, TestVersion());
  // A and C both count although B failed: one site's error does not keep the others from loading,
  // and it is reported beside the sum.
  EXPECT_EQ(r.Count, 2);
  ASSERT_TRUE(r.Err.has_value());
  EXPECT_EQ(r.Err->What(), "unable to update rules: open " + PackagePath(kIDB) + ": no such file or directory");
  EXPECT_EQ(metrics_.Agent->Counter("agent.download.error"), 1);

  // Nothing changed: 0 and no error; B's package under A's key loads nowhere.
  WriteFile(PackagePath(kIDB), Package("{{ $.SetResponse 402 }}", kSecretA, kIDB));
  // A and C have unchanged files and add 0. B's file can now be read, so there is no download
  // error, but it does not open under B's key and adds 0 as well.
  r = e->NetworkUpdate(metrics_, TestVersion());
  EXPECT_EQ(r.Count, 0);
  EXPECT_FALSE(r.Err.has_value());
  // B still has no rules, so the request keeps the plain 200.
  EXPECT_EQ(Decide(*e, kIDB), 200);
}

TEST_F(MultiSite, SitesShareTheCacheFile) {
  const std::string cache = dir_.path() + "/cache.bin";
  {
    // The scope ends the first engine, leaving the cache file as the only thing handed on to the
    // second. Just B has a package, so the update counts 1 and the cache holds B's rules.
    auto e = MakeABC(cache);
    Publish(kIDB, kSecretB, 402);
    EXPECT_EQ(e->NetworkUpdate(metrics_, TestVersion()).Count, 1);
  }
  // Created before the second engine so that messages logged during its construction are captured
  // too.
  LogCapture logs;
  auto e = MakeABC(cache);
  // B's key opens the cached package; A and C log their failure.
  EXPECT_EQ(Decide(*e, kIDB), 402);
  EXPECT_EQ(Decide(*e, kIDA), 200);
  int ignored = 0, loaded = 0;
  for (const auto& m : logs.Messages()) {
    if (m.starts_with("[WARN] Ignoring cached config from " + cache + ": ")) ++ignored;
    if (m == "[INFO] Loaded cached config from " + cache) ++loaded;
  }
  // Three sites try the same file: two cannot open it and warn, one loads it. A failed attempt
  // must leave the file usable for the others.
  EXPECT_EQ(ignored, 2);
  EXPECT_EQ(loaded, 1);
}

}  // namespace
}  // namespace vorsel::agentlib
