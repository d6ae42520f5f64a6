// Rules downloads over real TLS: a test CA made here (trusted through
// SSL_CERT_FILE, as a deployment with its own roots would be), loopback HTTPS
// servers signed by it, and the site engine's ETag exchange, failover and
// counters against them; a server the CA did not sign and a redirect to
// plain http are refused.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/state.h"
#include "agentlib/engine_fixture.h"
#include "agentlib/engine_single_site.h"
#include "http/test_client.h"

namespace vorsel::agentlib {
namespace {

using testing::ConfigWith;
using testing::Decide;
using testing::KeyFn;
using testing::kID;
using testing::kSecret;
using testing::Package;
using testing::TempDir;
using testing::TestVersion;

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  ASSERT_NE(ext, nullptr) << value;
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for subject cn with the given key, signed by issuer (itself
// when null); a CA certificate or a server one for 127.0.0.1.
CertPtr MakeCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuerKey, long serial) {
  CertPtr cert(X509_new(), X509_free);
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (issuer == nullptr) {
    AddExt(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExt(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    AddExt(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    AddExt(cert.get(), signer, NID_ext_key_usage, "serverAuth");
  }
  X509_sign(cert.get(), issuerKey != nullptr ? issuerKey : key, EVP_sha256());
  return cert;
}

// The test CA, written to a PEM file, and server contexts signed by it.
class TestCA {
 public:
  explicit TestCA(const std::string& dir)
      : key_(EVP_RSA_gen(2048), EVP_PKEY_free), cert_(MakeCert(key_.get(), "Vorsel Test CA", nullptr, nullptr, 1)) {
    path_ = dir + "/ca.pem";
    FILE* f = std::fopen(path_.c_str(), "w");
    PEM_write_X509(f, cert_.get());
    std::fclose(f);
  }
  const std::string& Path() const { return path_; }

  // A server context whose certificate this CA signed (or, untrusted, one
  // that signed itself). RSA keys, as the TLS 1.2 suites of the client need.
  std::shared_ptr<SSL_CTX> ServerContext(bool trusted = true) const {
    KeyPtr key(EVP_RSA_gen(2048), EVP_PKEY_free);
    CertPtr cert = trusted ? MakeCert(key.get(), "127.0.0.1", cert_.get(), key_.get(), 2)
                           : MakeCert(key.get(), "127.0.0.1", nullptr, nullptr, 3);
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx, cert.get());
    SSL_CTX_use_PrivateKey(ctx, key.get());
    return std::shared_ptr<SSL_CTX>(ctx, SSL_CTX_free);
  }

 private:
  KeyPtr key_;
  CertPtr cert_;
  std::string path_;
};

// An HTTPS server answering each request with the next canned answer; it
// keeps the If-None-Match of every request it saw.
class RulesServer {
 public:
  struct Answer {
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
  };

  explicit RulesServer(std::shared_ptr<SSL_CTX> tls) {
    http::ServerOptions o = http::testing::With([this](http::ResponseWriter& w, http::Request& r) {
      Answer a;
      {
        std::lock_guard l(mu_);
        seen_.push_back(r.header.Has("If-None-Match") ? std::optional(r.header.Get("If-None-Match")) : std::nullopt);
        paths_.push_back(r.target);
        if (!answers_.empty()) {
          a = std::move(answers_.front());
          answers_.pop_front();
        } else {
          a.status = 599;
        }
      }
      for (const auto& [k, v] : a.headers) w.Headers().Set(k, v);
      w.WriteHeader(a.status);
      if (!a.body.empty()) (void)w.Write(a.body);
    });
    o.tls = std::move(tls);
    running_ = std::make_unique<http::testing::Running>(std::move(o));
  }
  std::string URL() const { return "https://127.0.0.1:" + std::to_string(running_->port) + "/rules/"; }
  void Push(Answer a) {
    std::lock_guard l(mu_);
    answers_.push_back(std::move(a));
  }
  std::vector<std::optional<std::string>> Seen() const {
    std::lock_guard l(mu_);
    return seen_;
  }
  std::vector<std::string> Paths() const {
    std::lock_guard l(mu_);
    return paths_;
  }

 private:
  mutable std::mutex mu_;
  std::deque<Answer> answers_;
  std::vector<std::optional<std::string>> seen_;
  std::vector<std::string> paths_;
  std::unique_ptr<http::testing::Running> running_;
};

RulesServer::Answer Rules(std::string_view pre, std::string etag) {
  return {200, Package(pre), {{"ETag", std::move(etag)}}};
}

// Points the process's trusted roots at the test CA for the test's length.
class TLSDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    agent::SetProcessingRequests(true);
    for (const char* v : {"SSL_CERT_FILE", "SSL_CERT_DIR"}) {
      const char* old = ::getenv(v);
      saved_.emplace_back(v, old ? std::optional<std::string>(old) : std::nullopt);
    }
    ::setenv("SSL_CERT_FILE", ca_.Path().c_str(), 1);
    ::unsetenv("SSL_CERT_DIR");
  }
  void TearDown() override {
    for (const auto& [k, v] : saved_) {
      if (v) {
        ::setenv(k.c_str(), v->c_str(), 1);
      } else {
        ::unsetenv(k.c_str());
      }
    }
  }
  std::shared_ptr<EngineSingleSite> Make(const std::string& url, const std::string& failover) {
    auto e =
        NewEngineSingleSite([] { return ConfigWith(""); }, url, failover, kID, KeyFn(kSecret), TestVersion(), metrics_);
    EXPECT_TRUE(e.has_value()) << (e ? "" : e.error().What());
    return e ? *e : nullptr;
  }
  int64_t Counter(std::string_view name) const { return metrics_.Agent->Counter(name); }

  TempDir dir_;
  TestCA ca_{dir_.path()};
  scriptengine::Metrics metrics_ = scriptengine::Metrics::New();
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(TLSDownload, ETagsFailoverAndCounters) {
  auto ctx = ca_.ServerContext();
  RulesServer primary(ctx), failover(ctx);
  auto e = Make(primary.URL(), failover.URL());
  const std::string failoverEndpoint = failover.URL() + "1/" + kID + ".conf";

  // A package from the primary, asked for without If-None-Match.
  primary.Push(Rules("{{ $.SetResponse 401 }}", "\"v1\""));
  auto r = e->NetworkUpdate(metrics_, TestVersion());
  ASSERT_FALSE(r.Err.has_value()) << r.Err->What();
  EXPECT_EQ(r.Count, 1);
  EXPECT_EQ(e->ContentMD5(), "\"v1\"");
  EXPECT_EQ(Decide(*e), 401);

  // Unchanged: 304 with the tag sent back exactly.
  primary.Push({304, "", {}});
  r = e->NetworkUpdate(metrics_, TestVersion());
  EXPECT_EQ(r.Count, 0);
  EXPECT_FALSE(r.Err.has_value());

  // The primary fails; the failover answers 304: counted as a failover, no error.
  primary.Push({500, "", {}});
  failover.Push({304, "", {}});
  r = e->NetworkUpdate(metrics_, TestVersion());
  EXPECT_EQ(r.Count, 0);
  EXPECT_FALSE(r.Err.has_value());
  EXPECT_EQ(Counter("agent.download.failover"), 1);
  EXPECT_EQ(Counter("agent.download.error"), 0);

  // The primary fails; the failover has a new package.
  primary.Push({503, "", {}});
  failover.Push(Rules("{{ $.SetResponse 402 }}", "W/\"v2\""));
  r = e->NetworkUpdate(metrics_, TestVersion());
  EXPECT_EQ(r.Count, 1);
  EXPECT_FALSE(r.Err.has_value());
  EXPECT_EQ(e->ContentMD5(), "W/\"v2\"");
  EXPECT_EQ(Decide(*e), 402);
  EXPECT_EQ(Counter("agent.download.failover"), 2);

  // Both fail: the failover's error, one download error, the rules stay.
  primary.Push({500, "", {}});
  failover.Push({502, "", {}});
  r = e->NetworkUpdate(metrics_, TestVersion());
  EXPECT_EQ(r.Count, 0);
  ASSERT_TRUE(r.Err.has_value());
  EXPECT_EQ(r.Err->What(), "unable to update rules: got HTTP error for \"" + failoverEndpoint + "\": 502");
  EXPECT_EQ(Counter("agent.download.failover"), 2);
  EXPECT_EQ(Counter("agent.download.error"), 1);
  EXPECT_EQ(Decide(*e), 402);

  using Tag = std::optional<std::string>;
  EXPECT_EQ(primary.Seen(), (std::vector<Tag>{std::nullopt, "\"v1\"", "\"v1\"", "\"v1\"", "W/\"v2\""}));
  EXPECT_EQ(failover.Seen(), (std::vector<Tag>{"\"v1\"", "\"v1\"", "W/\"v2\""}));
  EXPECT_EQ(primary.Paths().front(), "/rules/1/" + kID + ".conf");
}

TEST_F(TLSDownload, UntrustedServerAndPlainRedirectAreRefused) {
  RulesServer untrusted(ca_.ServerContext(false));
  auto e = Make(untrusted.URL(), "");
  auto r = e->NetworkUpdate(metrics_, TestVersion());
  ASSERT_TRUE(r.Err.has_value());
  EXPECT_TRUE(r.Err->What().starts_with("unable to update rules: unable to process request: ")) << r.Err->What();
  EXPECT_TRUE(untrusted.Seen().empty());  // no request went out
  EXPECT_EQ(Counter("agent.download.error"), 1);

  RulesServer trusted(ca_.ServerContext());
  auto f = Make(trusted.URL(), "");
  trusted.Push({302, "", {{"Location", "http://127.0.0.1:1/rules.conf"}}});
  r = f->NetworkUpdate(metrics_, TestVersion());
  ASSERT_TRUE(r.Err.has_value());
  EXPECT_TRUE(r.Err->What().starts_with("unable to update rules: unable to process request: ")) << r.Err->What();
  EXPECT_EQ(Counter("agent.download.error"), 2);
  EXPECT_EQ(Decide(*f), 200);  // still no rule set
}

}  // namespace
}  // namespace vorsel::agentlib
