// The site engine: rules endpoints from the URL forms, scheme handling and
// construction errors, and the file scheme end to end (load, unchanged file,
// replaced file, deleted file, a package under another key, the cache file),
// and the HTTP download outcomes against a loopback server.
#include "agentlib/engine_single_site.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <mutex>
#include <thread>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "agent/state.h"
#include "agent/wafmsg.h"
#include "agentlib/engine_fixture.h"
#include "agentlib/handler_fixture.h"
#include "core/log.h"
#include "testutil/script_server.h"

namespace vorsel::agentlib {
namespace {

namespace fs = std::filesystem;

using testing::ConfigWith;
using testing::Decide;
using testing::KeyFn;
using testing::kID;
using testing::kOtherSecret;
using testing::kSecret;
using testing::LogCapture;
using testing::Package;
using testing::Request;
using testing::TempDir;
using testing::TestVersion;
using testing::WriteFile;

TEST(PathJoin, GoRules) {
  // The braces build each list in place, so its backing array lives as long as cases. A Case built
  // elsewhere and copied in would leave the list dangling.
  struct Case {
    std::initializer_list<std::string_view> in;
    const char* want;
  };
  // Empty elements are dropped, the rest joined with slashes and cleaned by text alone. In the
  // fifth case "../a/../../b" loses "a" to the first "..", and the second has nothing left to
  // cancel, so "../../b" remains. At the root ".." has no effect, hence "/x".
  const Case cases[] = {
      {{"/base/", "1", "x.conf"}, "/base/1/x.conf"},
      {{"", "1", "x.conf"}, "1/x.conf"},
      {{"a//b/./c/..", "1"}, "a/b/1"},
      {{"/..", "x"}, "/x"},
      {{"../a", "..", "..", "b"}, "../../b"},
      {{"", ""}, ""},
      {{"/"}, "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(PathJoin(c.in), c.want);
}

TEST(EngineSingleSiteConstruct, EndpointsAndSchemes) {
  struct Case {
    const char* url;
    const char* failover;
    const char* scheme;
    const char* primary;
    const char* secondary;
  };
  const std::string id = kID;
  // Only the path is cleaned and extended: a query and fragment stay behind the added "1/ID.conf",
  // and "%2F" stays escaped instead of becoming a separator. The scheme is matched without regard
  // to case. A failover that does not parse ("%zz") gives an empty secondary and no construction
  // error.
  const Case cases[] = {
      {"https://rules.example/base/", "", "https", "https://rules.example/base/1/ID.conf", ""},
      {"https://rules.example", "https://f.example/x/../y?k=v#frag", "https", "https://rules.example/1/ID.conf",
       "https://f.example/y/1/ID.conf?k=v#frag"},
      {"HTTPS://rules.example//a/./b", "", "https", "https://rules.example/a/b/1/ID.conf", ""},
      {"https://rules.example/a%2Fb", "%zz", "https", "https://rules.example/a%2Fb/1/ID.conf", ""},
      // A file engine's failover endpoint (shown, never used) is joined as the URL it is.
      {"/var/lib/rules/", "https://ignored.example", "file", "/var/lib/rules/1/ID.conf",
       "https://ignored.example/1/ID.conf"},
      {"/var/lib/rules", "https://f.example/x/", "file", "/var/lib/rules/1/ID.conf", "https://f.example/x/1/ID.conf"},
      {"rules", "", "file", "rules/1/ID.conf", ""},
      {"file:///srv/r", "", "file", "/srv/r/1/ID.conf", ""},
  };
  for (const auto& c : cases) {
    auto e = NewEngineSingleSite([] { return ConfigWith(""); }, c.url, c.failover, "ID", KeyFn(kSecret), TestVersion(),
                                 scriptengine::Metrics::New());
    ASSERT_TRUE(e.has_value()) << c.url << ": " << e.error().What();
    EXPECT_EQ((*e)->Scheme(), c.scheme) << c.url;
    // The argument differs from the ID the engine was built with, and the expected endpoints still
    // hold "ID": a single-site engine answers for its own site whatever it is asked.
    auto [p, f] = (*e)->Endpoint("someone-else");
    EXPECT_EQ(p, c.primary) << c.url;
    EXPECT_EQ(f, c.secondary) << c.url;
  }
}

TEST(EngineSingleSiteConstruct, Errors) {
  struct Case {
    const char* url;
    const char* want;
  };
  // A drive letter reads as a URL scheme, so "C:/rules" is not taken for a file path. Plain http
  // is refused here, at construction; get() itself does accept it, which HTTPDownload relies on.
  const Case cases[] = {
      {"http://rules.example/", "unknown URL scheme for downloading config: http://rules.example/"},
      {"C:/rules", "unknown URL scheme for downloading config: C:/rules"},
      {"ftp://x/", "unknown URL scheme for downloading config: ftp://x/"},
  };
  for (const auto& c : cases) {
    auto e = NewEngineSingleSite([] { return ConfigWith(""); }, c.url, "", kID, KeyFn(kSecret), TestVersion(),
                                 scriptengine::Metrics::New());
    ASSERT_FALSE(e.has_value()) << c.url;
    EXPECT_EQ(e.error().What(), c.want);
  }
  // A primary URL that does not parse is fatal, unlike the failover with the same bad escape in
  // EndpointsAndSchemes.
  auto bad = NewEngineSingleSite([] { return ConfigWith(""); }, "https://h/%zz", "", kID, KeyFn(kSecret), TestVersion(),
                                 scriptengine::Metrics::New());
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().What().starts_with("parse \"https://h/%zz\": ")) << bad.error().What();
}

class FileScheme : public ::testing::Test {
 protected:
  // The flag belongs to no engine and so outlives a test; setting it on both sides keeps one
  // test's state from reaching the next.
  void SetUp() override { agent::SetProcessingRequests(true); }
  void TearDown() override { agent::SetProcessingRequests(true); }

  // The engine gets its configuration through a callback that reads cfg_ from this fixture, so the
  // fixture must outlive it, and a second Make changes what an earlier engine would read. Failure
  // is a non-fatal EXPECT and a null result because ASSERT needs a function returning void.
  std::shared_ptr<EngineSingleSite> Make(const std::string& cache = "", const std::string& secret = kSecret) {
    cfg_ = ConfigWith(cache, 1);
    auto e = NewEngineSingleSite([this] { return cfg_; }, dir_.path() + "/rules", "https://failover.invalid/", kID,
                                 KeyFn(secret), TestVersion(), metrics_);
    EXPECT_TRUE(e.has_value()) << (e ? "" : e.error().What());
    return e ? *e : nullptr;
  }
  // Must match the path the engine joins from its base URL: base, "1", then the ID with ".conf".
  std::string PackagePath() const { return dir_.path() + "/rules/1/" + kID + ".conf"; }
  int64_t Counter(std::string_view name) const { return metrics_.Agent->Counter(name); }

  TempDir dir_;
  scriptengine::Metrics metrics_ = scriptengine::Metrics::New();
  std::shared_ptr<const agent::Config> cfg_;
};

TEST_F(FileScheme, LoadUnchangedReplacedDeleted) {
  auto e = Make();
  EXPECT_EQ(Decide(*e), 200);  // no rule set yet
  EXPECT_EQ(e->Whitelist(*Request()), false);

  std::string first = Package("{{ $.SetResponse 406 }}");
  WriteFile(PackagePath(), first);
  auto r = e->NetworkUpdate(metrics_, TestVersion());
  EXPECT_EQ(r.Count, 1);
  EXPECT_FALSE(r.Err.has_value());
  // For files the tag is the MD5 of the raw package in hex, 16 bytes as 32 digits. It fills the
  // role the ETag has for downloads: the next update finds the same tag and returns 0.
  EXPECT_EQ(e->ContentMD5(), MD5Hex(first));
  EXPECT_EQ(e->ContentMD5().size(), 32u);
  EXPECT_EQ(Decide(*e), 406);

  r = e->NetworkUpdate(metrics_, TestVersion());  // unchanged file
  EXPECT_EQ(r.Count, 0);
  EXPECT_FALSE(r.Err.has_value());

  std::string second = Package("{{ $.SetResponse 403 }}");
  WriteFile(PackagePath(), second);
  r = e->NetworkUpdate(metrics_, TestVersion());
  EXPECT_EQ(r.Count, 1);
  EXPECT_EQ(e->ContentMD5(), MD5Hex(second));
  EXPECT_EQ(Decide(*e), 403);

  std::filesystem::remove(PackagePath());
  r = e->NetworkUpdate(metrics_, TestVersion());
  EXPECT_EQ(r.Count, 0);
  ASSERT_TRUE(r.Err.has_value());
  // The error names the primary path, which shows that the failover was not tried. When both
  // endpoints fail, the engine returns the failover's error and leaves the failover counter alone,
  // so a vain attempt at failover.invalid would show here and not in the counter.
  EXPECT_EQ(r.Err->What(), "unable to update rules: open " + PackagePath() + ": no such file or directory");
  EXPECT_EQ(Counter("agent.download.error"), 1);
  EXPECT_EQ(Counter("agent.download.failover"), 0);  // a file engine never fails over
  EXPECT_EQ(Decide(*e), 403);                        // the old rules stay
  EXPECT_EQ(e->ContentMD5(), MD5Hex(second));
}

TEST_F(FileScheme, PackagesThatDoNotLoadChangeNothing) {
  auto e = Make();
  WriteFile(PackagePath(), Package("{{ $.SetResponse 406 }}"));
  ASSERT_EQ(e->NetworkUpdate(metrics_, TestVersion()).Count, 1);
  std::string tag = e->ContentMD5();

  LogCapture logs;
  // Another site's key: 0, no error, and it is read and tried again next time.
  WriteFile(PackagePath(), Package("{{ $.SetResponse 403 }}", kOtherSecret));
  // Two passes over the same bytes: a package that fails to open must not store its tag, or the
  // second pass would count as unchanged and log nothing. One message a pass gives the two
  // expected below.
  for (int i = 0; i < 2; ++i) {
    auto r = e->NetworkUpdate(metrics_, TestVersion());
    EXPECT_EQ(r.Count, 0);
    EXPECT_FALSE(r.Err.has_value());
  }
  auto msgs = logs.Messages();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_TRUE(msgs[0].starts_with("[INFO] Could not parse config format: ")) << msgs[0];

  // A package that opens but does not compile: nothing logged, nothing changed.
  WriteFile(PackagePath(), Package("{{ if }}"));
  auto r = e->NetworkUpdate(metrics_, TestVersion());
  EXPECT_EQ(r.Count, 0);
  EXPECT_FALSE(r.Err.has_value());
  // Captured messages add up over the life of logs, so a size still at 2 means this update logged
  // nothing.
  EXPECT_EQ(logs.Messages().size(), 2u);
  EXPECT_EQ(e->ContentMD5(), tag);
  EXPECT_EQ(Decide(*e), 406);
  EXPECT_EQ(Counter("agent.download.error"), 0);
}

TEST_F(FileScheme, CacheFile) {
  std::string cache = dir_.path() + "/cache.bin";
  std::string pkg = Package("{{ $.SetResponse 406 }}");
  {
    // The capture has to exist before Make, because the cache is read while the engine is
    // constructed.
    LogCapture logs;
    auto e = Make(cache);  // no cache file yet: nothing logged
    EXPECT_TRUE(logs.Messages().empty());
    WriteFile(PackagePath(), pkg);
    ASSERT_EQ(e->NetworkUpdate(metrics_, TestVersion()).Count, 1);
  }
  struct stat st {};
  ASSERT_EQ(::stat(cache.c_str(), &st), 0);
  // No permission bit may be set beyond read and write for owner and group. Mode 0640 leaves 0 and
  // passes; 0644 leaves 0004, read for others, and fails. A stricter umask does no harm.
  EXPECT_EQ(st.st_mode & 0777 & ~0660, 0u);
  std::ifstream in(cache, std::ios::binary);
  std::string cached((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(cached, pkg);  // the raw package as read

  {
    LogCapture logs;
    auto e = Make(cache);
    EXPECT_EQ(logs.Messages(), std::vector<std::string>{"[INFO] Loaded cached config from " + cache});
    EXPECT_EQ(Decide(*e), 406);  // cached rules decide before any download
    EXPECT_EQ(e->ContentMD5(), "");
    // The empty tag makes the first update load the same package again.
    EXPECT_EQ(e->NetworkUpdate(metrics_, TestVersion()).Count, 1);
  }
  {
    LogCapture logs;
    auto e = Make(cache, kOtherSecret);  // another site's key cannot open it
    auto msgs = logs.Messages();
    ASSERT_EQ(msgs.size(), 2u);  // the parse failure (debug-log-config-updates is 1), then the warning
    EXPECT_TRUE(msgs[0].starts_with("[INFO] Could not parse config format: ")) << msgs[0];
    EXPECT_TRUE(msgs[1].starts_with("[WARN] Ignoring cached config from " + cache + ": ")) << msgs[1];
    EXPECT_EQ(Decide(*e), 200);
  }
  {
    // A cache path that cannot be written: the rules still go in force.
    LogCapture logs;
    std::string bad = dir_.path() + "/no-such-dir/cache.bin";
    auto e = Make(bad);
    ASSERT_EQ(e->NetworkUpdate(metrics_, TestVersion()).Count, 1);
    // Comparing the whole list also shows that the missing cache file was passed over silently at
    // construction; only the failed write warns.
    EXPECT_EQ(logs.Messages(), std::vector<std::string>{"[WARN] Failed to cache config to " + bad + ": open " + bad +
                                                        ": no such file or directory"});
    EXPECT_EQ(Decide(*e), 406);
  }
}

// A loopback HTTP server that answers each connection with the next canned
// response and closes it; it keeps the request heads it read.
class CannedServer {
 public:
  CannedServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero, so the kernel picks a free one, and getsockname below reads it back for
    // URL().
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~CannedServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // Serve returns once accept fails on the shut socket. The join must finish before the members
    // go away, since the thread uses the mutex and both queues.
    thread_.join();
  }
  // Push before the client connects: a connection that finds the queue empty is closed without an
  // answer.
  void Push(std::string response) {
    std::lock_guard l(mu_);
    responses_.push_back(std::move(response));
  }
  std::string URL(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  std::vector<std::string> Requests() const {
    std::lock_guard l(mu_);
    return requests_;
  }

 private:
  void Serve() {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string head;
      char buf[4096];
      // Reads up to the blank line that ends the head, which is enough for a GET without a body.
      // If the client hangs up early, the partial head is still recorded and still uses up a
      // response.
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      std::string resp;
      {
        std::lock_guard l(mu_);
        // Recorded before the answer is sent, so a caller that has its response will find its
        // request in Requests().
        requests_.push_back(head);
        if (!responses_.empty()) {
          resp = std::move(responses_.front());
          responses_.pop_front();
        }
      }
      std::string_view rest = resp;
      while (!rest.empty()) {
        // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
        // client that has already hung up into an error, where SIGPIPE would end the whole test
        // process.
        ssize_t n = ::send(c, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        rest.remove_prefix(static_cast<size_t>(n));
      }
      ::shutdown(c, SHUT_WR);
      // Waits for the client to close first. Closing with unread input can reset the connection
      // and lose response bytes still on their way.
      while (::read(c, buf, sizeof buf) > 0) {
      }
      ::close(c);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  // Assigned in the constructor body, when the mutex and queues declared below already exist.
  // Started from an initializer, Serve could touch them before they are constructed.
  std::thread thread_;
  mutable std::mutex mu_;
  std::deque<std::string> responses_;
  std::vector<std::string> requests_;
};

TEST(HTTPDownload, Outcomes) {
  CannedServer srv;
  // The constructor insists on https, so this URL only satisfies it; the test calls get() directly
  // with the plain http address of srv.
  auto made = NewEngineSingleSite([] { return ConfigWith(""); }, "https://127.0.0.1/", "", kID, KeyFn(kSecret),
                                  TestVersion(), scriptengine::Metrics::New());
  ASSERT_TRUE(made.has_value());
  auto& e = **made;
  const std::string url = srv.URL("/1/x.conf");
  struct Case {
    std::string response;
    std::string etag;       // sent as If-None-Match when not empty
    std::string wantError;  // empty: success
    std::optional<std::string> wantBody;
    std::string wantTag;
  };
  // The first body stops at Content-Length: 5 of 14 bytes sent. A 200 needs both an ETag and a
  // stated length, so the chunked answer fails. The length 67108865 is one more than 64 * 1024 *
  // 1024 and is refused from the header alone: no body follows, yet the error is not a short read.
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nETag: \"v1\"\r\n\r\nhello-and-more", "", "", "hello", "\"v1\""},
      {"HTTP/1.1 304 Not Modified\r\n\r\n", "W/\"v1\"", "", std::nullopt, ""},
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", "", "new rules did not include an ETag header", std::nullopt,
       ""},
      {"HTTP/1.1 500 Oops\r\nContent-Length: 0\r\n\r\n", "", "got HTTP error for \"" + url + "\": 500", std::nullopt,
       ""},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nETag: x\r\n\r\n2\r\nok\r\n0\r\n\r\n", "",
       "unable to process content length: ", std::nullopt, ""},
      {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\nETag: x\r\n\r\nshort", "", "possible short read: ", std::nullopt, ""},
      {"HTTP/1.1 200 OK\r\nContent-Length: 67108865\r\nETag: x\r\n\r\n", "",
       "unable to process content length: ", std::nullopt, ""},
      {"garbage\r\n\r\n", "", "unable to process request: ", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    // One response for one get keeps queue and cases in step; a second connection for the same
    // case would take the next case's answer.
    srv.Push(c.response);
    auto r = e.get(url, c.etag);
    if (c.wantError.empty()) {
      ASSERT_TRUE(r.has_value()) << c.response << ": " << r.error().What();
      EXPECT_EQ(r->package, c.wantBody) << c.response;
      EXPECT_EQ(r->etag, c.wantTag) << c.response;
    } else {
      ASSERT_FALSE(r.has_value()) << c.response;
      EXPECT_TRUE(r.error().What().starts_with(c.wantError)) << c.response << ": " << r.error().What();
    }
  }
  auto bad = e.get("http://127.0.0.1/%zz", "");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().What().starts_with("unable to create request: parse ")) << bad.error().What();
  auto reqs = srv.Requests();
  ASSERT_GE(reqs.size(), 2u);
  // Requests are kept in case order: the first has an empty etag and must send no header, the
  // second must send its weak tag unaltered.
  EXPECT_EQ(reqs[0].find("If-None-Match"), std::string::npos);
  EXPECT_NE(reqs[1].find("\r\nIf-None-Match: W/\"v1\"\r\n"), std::string::npos) << reqs[1];
}

// A stop abandons the site's downloads: the one in progress ends at once,
// and later updates fail at once, uncounted and without a failover.
TEST(HTTPDownload, AbandonEndsTheDownloadInProgressAndEveryLaterOne) {
  testutil::ScriptServer srv([](int, const std::string&, const std::string&) { return std::string("hang"); });
  const scriptengine::Metrics metrics = scriptengine::Metrics::New();
  auto made = NewEngineSingleSite([] { return ConfigWith(""); }, "https://127.0.0.1:1/", "https://127.0.0.1:1/f", kID,
                                  KeyFn(kSecret), TestVersion(), metrics);
  ASSERT_TRUE(made.has_value());
  auto& e = **made;
  // Waits until the server has read a request head, so that Abandon lands in the middle of the
  // download and not before it.
  std::thread stop([&] {
    while (srv.Heads().empty()) std::this_thread::yield();
    e.Abandon();
  });
  auto r = e.get(srv.Base() + "/1/x.conf", "");
  // Joined ahead of the assertions: a failed ASSERT returns at once, and destroying a thread that
  // is still joinable terminates the process.
  stop.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().What(), "unable to process request: GET \"" + srv.Base() + "/1/x.conf\": cancelled");

  // A failover is configured, so its absence from the counters means something. The error text
  // differs from the interrupted download's, "abandoned" against "cancelled", and IsCanceled()
  // lets a caller recognise a stop without reading it.
  const agent::NetworkUpdateResult u = e.NetworkUpdate(metrics, TestVersion());
  EXPECT_EQ(u.Count, 0);
  ASSERT_TRUE(u.Err.has_value());
  EXPECT_EQ(u.Err->What(), "unable to update rules: abandoned");
  EXPECT_TRUE(u.Err->IsCanceled());
  EXPECT_TRUE(metrics.Agent->Counters().empty());
  // One head means that the cancelled get was not tried again. The update's own endpoints point to
  // port 1, not to srv.
  EXPECT_EQ(srv.Heads().size(), 1u);
}

}  // namespace
}  // namespace vorsel::agentlib
