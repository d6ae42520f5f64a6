#include "http/proxy_env.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace vorsel::http {
namespace {

struct ProxyCase {
  const char* name;
  ProxyEnv env;
  const char* url;
  const char* want;  // nullptr: direct
};

TEST(ProxyChooser, Table) {
  const ProxyEnv both{"http://hp:1", "https://sp:2", "", false};
  const ProxyCase cases[] = {
      {"https uses the https proxy", both, "https://collector.example/0/push", "https://sp:2"},
      {"http uses the http proxy", both, "http://169.254.1.1/latest", "http://hp:1"},
      {"no https proxy means direct", {"http://hp:1", "", "", false}, "https://a.example/", nullptr},
      {"no http proxy means direct", {"", "https://sp:2", "", false}, "http://a.example/", nullptr},
      {"a value without scheme is http",
       {"", "proxy.local:3128", "", false},
       "https://a.example/",
       "http://proxy.local:3128"},
      {"socks5 kept", {"", "socks5://s:1080", "", false}, "https://a.example/", "socks5://s:1080"},
      {"localhost never", both, "https://localhost:8443/", nullptr},
      {"loopback v4 never", both, "https://127.0.0.1:8443/", nullptr},
      {"loopback v4 range never", both, "https://127.9.9.9/", nullptr},
      {"loopback v6 never", both, "https://[::1]:8443/", nullptr},
      {"star", {"http://hp:1", "https://sp:2", "*", false}, "https://a.example/", nullptr},
      {"domain matches itself", {"", "https://sp:2", "example.com", false}, "https://example.com/", nullptr},
      {"domain matches below", {"", "https://sp:2", "example.com", false}, "https://a.b.example.com/", nullptr},
      {"domain is not a plain suffix",
       {"", "https://sp:2", "example.com", false},
       "https://badexample.com/",
       "https://sp:2"},
      {"dot domain not itself", {"", "https://sp:2", ".example.com", false}, "https://example.com/", "https://sp:2"},
      {"dot domain below", {"", "https://sp:2", ".example.com", false}, "https://x.example.com/", nullptr},
      {"star dot domain", {"", "https://sp:2", "*.example.com", false}, "https://x.example.com/", nullptr},
      {"case and blanks", {"", "https://sp:2", " a.test , EXAMPLE.COM ", false}, "https://WWW.Example.com/", nullptr},
      {"domain port matches default", {"", "https://sp:2", "example.com:443", false}, "https://example.com/", nullptr},
      {"domain port mismatch", {"", "https://sp:2", "example.com:8443", false}, "https://example.com/", "https://sp:2"},
      {"domain port explicit", {"", "https://sp:2", "example.com:8443", false}, "https://example.com:8443/", nullptr},
      {"ip", {"", "https://sp:2", "10.1.2.3", false}, "https://10.1.2.3/", nullptr},
      {"ip other", {"", "https://sp:2", "10.1.2.3", false}, "https://10.1.2.4/", "https://sp:2"},
      {"ip with port", {"", "https://sp:2", "10.1.2.3:443", false}, "https://10.1.2.3/", nullptr},
      {"ip with other port", {"", "https://sp:2", "10.1.2.3:80", false}, "https://10.1.2.3/", "https://sp:2"},
      {"v6 with port", {"", "https://sp:2", "[2001:db8::1]:443", false}, "https://[2001:db8::1]/", nullptr},
      {"cidr", {"", "https://sp:2", "10.0.0.0/8", false}, "https://10.200.0.1/", nullptr},
      {"cidr outside", {"", "https://sp:2", "10.0.0.0/8", false}, "https://11.0.0.1/", "https://sp:2"},
      {"cidr v6", {"", "https://sp:2", "2001:db8::/32", false}, "https://[2001:db8:1::5]/", nullptr},
      {"cidr does not match names", {"", "https://sp:2", "10.0.0.0/8", false}, "https://ten.example/", "https://sp:2"},
      {"cgi leaves https alone", {"http://hp:1", "https://sp:2", "", true}, "https://a.example/", "https://sp:2"},
      {"user info kept for the library", {"", "http://u:p@sp:2", "", false}, "https://a.example/", "http://u:p@sp:2"},
  };
  for (const auto& c : cases) {
    ProxyChooser chooser(c.env);
    auto got = chooser.ProxyFor(c.url);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().What();
    if (c.want == nullptr) {
      EXPECT_FALSE(got->has_value()) << c.name << ": " << got->value_or("");
    } else {
      ASSERT_TRUE(got->has_value()) << c.name;
      EXPECT_EQ(**got, c.want) << c.name;
    }
  }
}

TEST(ProxyChooser, Errors) {
  // HTTP_PROXY in a CGI environment may have come from a client's "Proxy" header.
  ProxyChooser cgi(ProxyEnv{"http://hp:1", "", "", true});
  auto r = cgi.ProxyFor("http://a.example/");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().What(), "refusing to use HTTP_PROXY value in CGI environment");

  ProxyChooser bad(ProxyEnv{"", "ftp://x:1", "", false});
  auto b = bad.ProxyFor("https://a.example/");
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().What(), R"(invalid proxy address "ftp://x:1": unsupported proxy scheme "ftp")");
  // An unusable value that NO_PROXY bypasses is never consulted.
  EXPECT_TRUE(bad.ProxyFor("https://localhost/").has_value());

  ProxyChooser badPort(ProxyEnv{"", "http://u:secret@x:port", "", false});
  auto bp = badPort.ProxyFor("https://a.example/");
  ASSERT_FALSE(bp.has_value());
  EXPECT_EQ(bp.error().What().find("secret"), std::string::npos) << bp.error().What();

  ProxyChooser none(ProxyEnv{});
  EXPECT_FALSE(none.ProxyFor("not a url").has_value());
  EXPECT_FALSE(none.ProxyFor("https:///path").has_value());
}

TEST(ProxyEnv, FromEnvironment) {
  const char* names[] = {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY",   "https_proxy",
                         "NO_PROXY",   "no_proxy",   "REQUEST_METHOD"};
  for (const char* n : names) unsetenv(n);
  setenv("http_proxy", "lower-http:1", 1);
  setenv("HTTPS_PROXY", "upper-https:2", 1);
  setenv("https_proxy", "lower-https:3", 1);
  setenv("NO_PROXY", "", 1);  // empty upper case falls through to lower case
  setenv("no_proxy", "lower-no", 1);
  ProxyEnv e = ProxyEnv::FromEnvironment();
  EXPECT_EQ(e.httpProxy, "lower-http:1");
  EXPECT_EQ(e.httpsProxy, "upper-https:2");
  EXPECT_EQ(e.noProxy, "lower-no");
  EXPECT_FALSE(e.cgi);
  setenv("REQUEST_METHOD", "GET", 1);
  EXPECT_TRUE(ProxyEnv::FromEnvironment().cgi);
  for (const char* n : names) unsetenv(n);
}

TEST(RedactURL, MasksPasswordsOnly) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://user:secret@proxy:3128", "http://user:xxxxx@proxy:3128"},
      {"https://u:p@h/path?q=a:b@c", "https://u:xxxxx@h/path?q=a:b@c"},
      {"http://user@proxy:3128", "http://user@proxy:3128"},
      {"http://proxy:3128/a@b", "http://proxy:3128/a@b"},
      {"direct", "direct"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(RedactURL(in), want) << in;
}

TEST(SplitURLAuthority, Parts) {
  auto a = SplitURLAuthority("HTTPS://User:Pw@[2001:DB8::1]:8443/p?q#f");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->scheme, "https");
  EXPECT_EQ(a->userinfo, "User:Pw");
  EXPECT_EQ(a->host, "2001:db8::1");
  EXPECT_EQ(a->port, "8443");
  EXPECT_FALSE(SplitURLAuthority("http://h:8x/").has_value());
  EXPECT_FALSE(SplitURLAuthority("http://h o/").has_value());
}

}  // namespace
}  // namespace vorsel::http
