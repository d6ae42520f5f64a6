/*
 * Tests how access log lines are built and quoted, how the response wrapper records status and
 * size, and how the buffered writer gets lines into a file. The formatting tests pass a request
 * and a fixed time through AppendLogLine and compare whole lines. They pin the process time zone
 * first, because timestamps are printed in local time. The file tests open a writer inside a fresh
 * temporary directory and read the file back after Flush or Close, or poll for it when the
 * background flusher is under test. A one-hour period keeps timed flushes out of tests that depend
 * on what is still buffered.
 */
#include "revproxy/access_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/log.h"
#include "crypto/base64.h"
#include "testutil/recording_writer.h"

namespace vorsel::revproxy {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testutil::RecordingWriter;

// Runs the process in a fixed zone for the test's duration.
class ZoneScope {
 public:
  // The old value is copied before setenv runs, because the pointer from getenv may not survive
  // the change. tzset makes the C library pick up the new zone. The environment belongs to the
  // whole process, so two scopes must not be alive on different threads.
  explicit ZoneScope(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ZoneScope() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  // Empty means TZ was not set at all, which the destructor restores with unsetenv. A TZ set to an
  // empty string is a different state and is written back as such.
  std::optional<std::string> old_;
};

// sys_days counts from the epoch in UTC, so the result does not depend on the zone a ZoneScope has
// set. Hours, minutes and seconds are plainly added, so values past their usual range roll into
// the next day.
core::WallTime UTC(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  using namespace std::chrono;
  return sys_days(year(y) / month(mo) / day(d)) + hours(h) + minutes(mi) + seconds(s);
}

http::Request MakeRequest(std::string remote, std::string method, std::string target) {
  http::Request r;
  r.remoteAddr = std::move(remote);
  r.method = std::move(method);
  r.target = std::move(target);
  r.protocol = "HTTP/1.1";
  return r;
}

std::string Line(const http::Request& r, int status, int64_t size, core::WallTime t) {
  AccessLog e;
  e.RequestTime = t;
  // The entry holds a pointer to the request, so the request must stay alive until AppendLogLine
  // has run.
  e.Request = &r;
  e.Response.Status = status;
  e.Response.Size = size;
  std::string out;
  AppendLogLine(out, e);
  return out;
}

std::string Quoted(std::string_view s) {
  std::string out;
  AppendQuoted(out, s);
  return out;
}

// A file that cannot be opened reads as an empty string. Polling can therefore start before the
// file exists, but an empty result does not prove that it does.
std::string ReadFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Polls for a condition that is expected to become true.
template <typename F>
bool EventuallyWithin(F f, std::chrono::milliseconds limit) {
  // The steady clock keeps the limit right even if the system time is changed during the wait.
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last check after the deadline counts a condition that became true during the final sleep.
  // The limit costs its full time only when the condition stays false.
  return f();
}

class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the X characters in place, so it needs a writable buffer, not a temporary
    // or a constant.
    std::string tmpl = (fs::temp_directory_path() / "accesslog-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

TEST(AccessLogLine, Formats) {
  ZoneScope zone("UTC0");
  const core::WallTime t = UTC(2024, 3, 4, 8, 5, 4);
  struct Case {
    const char* name;
    http::Request req;
    std::string auth;
    int status;
    int64_t size;
    const char* want;
  };
  std::vector<Case> cases;
  cases.push_back({"ipv6", MakeRequest("[::1]:5000", "GET", "/a?b=1"), "", 200, 12,
                   "::1 - - [04/Mar/2024:08:05:04 +0000] \"GET /a?b=1 HTTP/1.1\" 200 12\n"});
  // The decoded user is "  bob ", which is trimmed to "bob". The password after the colon does not
  // reach the line.
  cases.push_back({"ipv4 basic auth trimmed", MakeRequest("10.0.0.1:443", "POST", "/x"),
                   "Basic " + crypto::Base64StdEncode("  bob :secret"), 201, 0,
                   "10.0.0.1 - bob [04/Mar/2024:08:05:04 +0000] \"POST /x HTTP/1.1\" 201 0\n"});
  // An empty user name is logged as "-", the same as having no credentials.
  cases.push_back({"empty basic user", MakeRequest("10.0.0.1:443", "GET", "/"),
                   "Basic " + crypto::Base64StdEncode(":pw"), 200, 1,
                   "10.0.0.1 - - [04/Mar/2024:08:05:04 +0000] \"GET / HTTP/1.1\" 200 1\n"});
  // The user decodes to a"b followed by a tab. Trimming comes before escaping: the tab disappears,
  // where the other order would have left a visible \t, and only the quote gets a backslash.
  cases.push_back({"basic scheme any case, user escaped", MakeRequest("10.0.0.1:443", "GET", "/"),
                   "bAsIc " + crypto::Base64StdEncode("a\"b\t:pw"), 200, 1,
                   "10.0.0.1 - a\\\"b [04/Mar/2024:08:05:04 +0000] \"GET / HTTP/1.1\" 200 1\n"});
  cases.push_back({"not basic", MakeRequest("10.0.0.1:443", "GET", "/"), "Bearer abc", 200, 1,
                   "10.0.0.1 - - [04/Mar/2024:08:05:04 +0000] \"GET / HTTP/1.1\" 200 1\n"});
  // User information in the target wins over the Authorization header. "%20al%69ce" decodes to "
  // alice" and is trimmed to "alice", while the target itself is logged undecoded, exactly as
  // received.
  cases.push_back({"url user before basic", MakeRequest("10.0.0.1:443", "GET", "http://%20al%69ce:x@h/p"),
                   "Basic " + crypto::Base64StdEncode("bob:pw"), 200, 1,
                   "10.0.0.1 - alice [04/Mar/2024:08:05:04 +0000] \"GET http://%20al%69ce:x@h/p HTTP/1.1\" 200 1\n"});
  // Without a port to cut off, the whole remote address is logged. A status of 0 is printed as it
  // is.
  cases.push_back({"address without port", MakeRequest("pipe", "GET", "/"), "", 0, 5,
                   "pipe - - [04/Mar/2024:08:05:04 +0000] \"GET / HTTP/1.1\" 0 5\n"});
  // The target holds a quote, a tab, a lone 0xff byte, a no-break space and an accented letter.
  // The first four are escaped, each in its own form, while the letter is printable and keeps its
  // UTF-8 bytes.
  cases.push_back({"escaped uri", MakeRequest("1.2.3.4:1", "GET", "/\"\t\xff\xc2\xa0\xc3\xa9"), "", 404, 3,
                   "1.2.3.4 - - [04/Mar/2024:08:05:04 +0000] \"GET /\\\"\\t\\xff\\u00a0\xc3\xa9 HTTP/1.1\" 404 3\n"});
  for (auto& c : cases) {
    if (!c.auth.empty()) c.req.header.Set("Authorization", c.auth);
    EXPECT_EQ(Line(c.req, c.status, c.size, t), c.want) << c.name;
  }
}

TEST(AccessLogLine, Http2ConnectLogsTheHost) {
  ZoneScope zone("UTC0");
  http::Request r = MakeRequest("1.2.3.4:1", "CONNECT", "example.test:443");
  r.protocol = "HTTP/2.0";
  r.protoMajor = 2;
  r.host = "proxy.test:443";
  // For CONNECT over HTTP/2 the host is logged in place of the target, so the two are given
  // different values here.
  EXPECT_EQ(Line(r, 200, 0, UTC(2024, 1, 1, 0, 0, 0)),
            "1.2.3.4 - - [01/Jan/2024:00:00:00 +0000] \"CONNECT proxy.test:443 HTTP/2.0\" 200 0\n");
  // With no host to show, the line falls back to the request target.
  r.host.clear();
  EXPECT_EQ(Line(r, 200, 0, UTC(2024, 1, 1, 0, 0, 0)),
            "1.2.3.4 - - [01/Jan/2024:00:00:00 +0000] \"CONNECT example.test:443 HTTP/2.0\" 200 0\n");
}

TEST(AccessLogLine, LocalTimeZones) {
  // The sign in a POSIX TZ value is the reverse of the printed offset: "XXX-1" is one hour ahead
  // of UTC and prints +0100. The other cases cover half-hour offsets on both sides: 23:59:59 less
  // 3:30 is 20:29:59, and 20:00 plus 5:30 is 01:30 the next day, which also moves the month from
  // June to July.
  const struct {
    const char* tz;
    core::WallTime t;
    const char* want;
  } cases[] = {
      {"XXX-1", UTC(2024, 3, 4, 8, 5, 3), "[04/Mar/2024:09:05:03 +0100]"},
      {"<-0330>3:30", UTC(2024, 12, 31, 23, 59, 59), "[31/Dec/2024:20:29:59 -0330]"},
      {"IST-5:30", UTC(1999, 6, 30, 20, 0, 0), "[01/Jul/1999:01:30:00 +0530]"},
  };
  for (const auto& c : cases) {
    // The scope ends with each iteration, so every case starts from the zone the process had
    // before.
    ZoneScope zone(c.tz);
    http::Request r = MakeRequest("1.2.3.4:1", "GET", "/");
    std::string line = Line(r, 200, 0, c.t);
    EXPECT_NE(line.find(c.want), std::string::npos) << c.tz << ": " << line;
  }
}

TEST(AppendQuoted, EveryClass) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"plain /a?b=1&c", "plain /a?b=1&c"},
      {"\"\\", "\\\"\\\\"},
      {"\a\b\t\n\v\f\r", "\\a\\b\\t\\n\\v\\f\\r"},
      {std::string("\x00\x01\x1b\x1f", 4), "\\x00\\x01\\x1b\\x1f"},
      {"\x7f", "\\u007f"},
      {"\xc2\x85", "\\u0085"},                                           // C1 control
      {"\xc2\xa0", "\\u00a0"},                                           // no-break space
      {"\xe2\x80\x83", "\\u2003"},                                       // em space
      {"\xe2\x80\x8b", "\\u200b"},                                       // zero-width space (format)
      {"\xef\xbb\xbf", "\\ufeff"},                                       // byte-order mark (format)
      {"\xf3\xa0\x80\x81", "\\U000e0001"},                               // language tag (format, above U+FFFF)
      {"\xf4\x8f\xbf\xbf", "\\U0010ffff"},                               // unassigned
      {"\xc3\xa9\xcc\x81\xd9\xa3", "\xc3\xa9\xcc\x81\xd9\xa3"},          // letter, mark, number
      {"\xe2\x82\xac\xf0\x9f\x98\x80", "\xe2\x82\xac\xf0\x9f\x98\x80"},  // symbols
      {"\xef\xbf\xbd", "\xef\xbf\xbd"},                                  // U+FFFD itself is a symbol
      {"\xff\xfe", "\\xff\\xfe"},
      {"\xc3", "\\xc3"},  // truncated sequence
      {"\xe2\x82", "\\xe2\\x82"},
      {"\xc0\xaf", "\\xc0\\xaf"},           // overlong
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},  // surrogate
  };
  for (const auto& c : cases) EXPECT_EQ(Quoted(c.in), c.want) << c.in;
}

TEST(RevProxyLogger, RecordsStatusAndSize) {
  core::FakeClock clock;
  RecordingWriter inner;
  http::Request r = MakeRequest("1.2.3.4:1", "GET", "/");
  // The null access log shows that recording works without one; the Log call at the end relies on
  // this too.
  RevProxyLogger w(nullptr, inner, r, clock);
  EXPECT_EQ(w.Data().RequestTime, clock.Now());
  w.Headers().Set("X-A", "1");
  ASSERT_TRUE(w.Write("hello").has_value());
  EXPECT_EQ(w.Data().Response.Status, 0);  // no explicit status
  // Moving the clock between the two writes makes a response time taken at the first write fail
  // the check below.
  clock.Advance(5ms);
  w.WriteHeader(404);
  ASSERT_TRUE(w.Write(" world").has_value());
  ASSERT_TRUE(w.Flush().has_value());
  EXPECT_EQ(w.Data().Response.Status, 404);
  // The size adds up over writes: 5 bytes for "hello" and 6 for " world".
  EXPECT_EQ(w.Data().Response.Size, 11);
  EXPECT_EQ(w.Data().ResponseTime, clock.Now());
  EXPECT_EQ(inner.h.Get("X-A"), "1");
  EXPECT_EQ(inner.status, 404);
  EXPECT_EQ(inner.body, "hello world");
  EXPECT_EQ(inner.flushes, 0);  // flushing does not pass through
  w.Log();                      // no access log: nothing happens
}

class AccessLogFile : public ::testing::Test {
 protected:
  fs::path file() const { return dir_.path() / "access.log"; }
  // As a fixture member the directory outlives the locals of the test body, so a writer held there
  // is released before its directory is deleted.
  TempDir dir_;
};

TEST_F(AccessLogFile, WrapperWritesOneLinePerRequestAndFlushesOnItsOwn) {
  ZoneScope zone("UTC0");
  // The test never calls Flush or Close, so the line can reach the file only through the 20 ms
  // flusher.
  auto log = AccessLogWriter::Open(file().string(), {.period = 20ms});
  ASSERT_TRUE(log.has_value()) << log.error().Message();
  core::FakeClock clock(UTC(2024, 3, 4, 8, 5, 3));
  auto h = LoggingHandlerFunc(http::MakeHandler([](http::ResponseWriter& w, http::Request&) {
                                (void)w.Write("0123456789ab");  // no WriteHeader
                              }),
                              *log, clock);
  RecordingWriter w;
  http::Request r = MakeRequest("[::1]:5000", "GET", "/a?b=1");
  h->ServeHTTP(w, r);
  EXPECT_EQ(w.body, "0123456789ab");
  // The handler wrote 12 bytes without setting a status, so the line ends in "0 12" although the
  // client was served a body.
  const std::string want = "::1 - - [04/Mar/2024:08:05:03 +0000] \"GET /a?b=1 HTTP/1.1\" 0 12\n";
  EXPECT_TRUE(EventuallyWithin([&] { return ReadFile(file()) == want; }, 5s)) << ReadFile(file());
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // The umask can only be read by setting it, so it is set to 0 and put back at once.
  mode_t mask = ::umask(0);
  ::umask(mask);
  // The file is created with mode 0644 less the umask bits: a umask of 022 leaves 0644, one of 077
  // leaves 0600.
  EXPECT_EQ(st.st_mode & 0777, 0644 & ~mask);
}

TEST_F(AccessLogFile, DefaultPeriodReachesTheFileWithinASecondOrSo) {
  auto log = AccessLogWriter::Open(file().string());
  ASSERT_TRUE(log.has_value());
  (*log)->Write("one\n");
  EXPECT_TRUE(EventuallyWithin([&] { return ReadFile(file()) == "one\n"; }, 3s));
}

TEST_F(AccessLogFile, AppendsAndReopensAfterRename) {
  { std::ofstream(file()) << "old\n"; }
  auto log = AccessLogWriter::Open(file().string(), {.period = 1h});
  ASSERT_TRUE(log.has_value());
  (*log)->Write("a\n");
  ASSERT_TRUE((*log)->Flush().has_value());
  EXPECT_EQ(ReadFile(file()), "old\na\n");
  (*log)->Write("b\n");  // buffered: goes to the renamed file on re-open
  fs::rename(file(), dir_.path() / "access.log.1");
  // Reopen writes out the buffer before it switches files. The old descriptor follows the rename,
  // so "b" lands in access.log.1 and "c" in a new file at the original path.
  ASSERT_TRUE((*log)->Reopen().has_value());
  (*log)->Write("c\n");
  (*log)->Close();
  (*log)->Write("dropped\n");
  (*log)->Close();
  // Close has flushed "c". The write after it is dropped, the second Close changes nothing, and
  // Reopen on a closed writer reports an error.
  EXPECT_EQ(ReadFile(dir_.path() / "access.log.1"), "old\na\nb\n");
  EXPECT_EQ(ReadFile(file()), "c\n");
  EXPECT_FALSE((*log)->Reopen().has_value());
}

TEST_F(AccessLogFile, FailedReopenDropsLinesUntilALaterOneSucceeds) {
  fs::create_directory(dir_.path() / "sub");
  const fs::path p = dir_.path() / "sub" / "access.log";
  auto log = AccessLogWriter::Open(p.string(), {.period = 1h});
  ASSERT_TRUE(log.has_value());
  // Moving the parent directory away makes the path impossible to open, so the following Reopen
  // must fail.
  fs::rename(dir_.path() / "sub", dir_.path() / "gone");
  EXPECT_FALSE((*log)->Reopen().has_value());
  (*log)->Write("lost\n");
  // With no file open, Flush reports an error and the line is discarded, not held back: after the
  // successful Reopen the file contains only "kept".
  EXPECT_FALSE((*log)->Flush().has_value());
  fs::create_directory(dir_.path() / "sub");
  ASSERT_TRUE((*log)->Reopen().has_value());
  (*log)->Write("kept\n");
  ASSERT_TRUE((*log)->Flush().has_value());
  EXPECT_EQ(ReadFile(p), "kept\n");
}

TEST_F(AccessLogFile, FullBufferWakesTheFlusher) {
  auto log = AccessLogWriter::Open(file().string(), {.period = 1h, .bufferSize = 64});
  ASSERT_TRUE(log.has_value());
  // Each line is 41 bytes with its newline. One fits in the 64-byte buffer and two make 82, so
  // with a one-hour period only the full buffer can wake the flusher within the 5 seconds allowed.
  const std::string line(40, 'x');
  (*log)->Write(line + "\n");
  (*log)->Write(line + "\n");  // past 64 bytes
  EXPECT_TRUE(EventuallyWithin([&] { return ReadFile(file()).size() == 82; }, 5s));
}

// Lines spill over many buffer chunks (and one is larger than any chunk)
// while the flusher sleeps: the file gets every byte in order.
TEST_F(AccessLogFile, LinesAcrossManyChunksKeepTheirOrder) {
  auto log = AccessLogWriter::Open(file().string(), {.period = 1h});
  ASSERT_TRUE(log.has_value());
  std::string want;
  for (int i = 0; i < 20000; ++i) {
    std::string line = "line " + std::to_string(i) + (i == 7000 ? std::string(100000, 'y') : "") + "\n";
    (*log)->Write(line);
    want += line;
  }
  ASSERT_TRUE((*log)->Flush().has_value());
  EXPECT_EQ(ReadFile(file()), want);
  (*log)->Write("after\n");
  (*log)->Close();
  EXPECT_EQ(ReadFile(file()), want + "after\n");
}

TEST_F(AccessLogFile, BadPathLogsOnceAndRequestsAreServed) {
  auto sink = std::make_shared<core::MemoryLogSink>();
  auto old = core::DefaultLogger().Sink();
  core::DefaultLogger().SetSink(sink);
  const std::string bad = (dir_.path() / "missing" / "access.log").string();
  auto log = CreateOutputWriter(bad);
  // The previous sink is restored before the first assertion, because a failing ASSERT returns at
  // once and would leave the capture in place for later tests.
  core::DefaultLogger().SetSink(old);
  EXPECT_EQ(log, nullptr);
  ASSERT_EQ(sink->Messages().size(), 1u);
  EXPECT_EQ(sink->Messages()[0],
            "Failed to open access log, \"" + bad + "\": open " + bad + ": no such file or directory");

  // The null writer is passed on as it is: the handler must still run and answer without an access
  // log.
  auto h =
      LoggingHandlerFunc(http::MakeHandler([](http::ResponseWriter& w, http::Request&) { w.WriteHeader(204); }), log);
  RecordingWriter w;
  http::Request r = MakeRequest("1.2.3.4:1", "GET", "/");
  h->ServeHTTP(w, r);
  EXPECT_EQ(w.status, 204);
}

TEST_F(AccessLogFile, HandlerExceptionPassesThroughWithoutALine) {
  auto log = AccessLogWriter::Open(file().string(), {.period = 1h});
  ASSERT_TRUE(log.has_value());
  auto h = LoggingHandlerFunc(
      http::MakeHandler([](http::ResponseWriter&, http::Request&) { throw std::runtime_error("boom"); }), *log);
  RecordingWriter w;
  http::Request r = MakeRequest("1.2.3.4:1", "GET", "/");
  EXPECT_THROW(h->ServeHTTP(w, r), std::runtime_error);
  // Without this flush the empty file would prove nothing, since a line could still be waiting in
  // the buffer.
  ASSERT_TRUE((*log)->Flush().has_value());
  EXPECT_EQ(ReadFile(file()), "");
}

TEST(AccessLogConcurrency, LinesStayWholeUnderConcurrentWritesAndFlushes) {
  TempDir dir;
  const fs::path p = dir.path() / "access.log";
  auto log = AccessLogWriter::Open(p.string(), {.period = 1ms, .bufferSize = 4096});
  ASSERT_TRUE(log.has_value());
  constexpr int kThreads = 8, kLines = 2000;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // t is captured by value because the loop variable changes while the threads run. The rest
      // is shared by reference, which holds because the jthreads join at the end of the enclosing
      // block, before Close.
      threads.emplace_back([&, t] {
        // Length and letter both identify the writer: thread 3 writes 33 times "d". A torn or
        // merged line then fails the comparison when the file is read back.
        const std::string line = std::string(30 + t, static_cast<char>('a' + t)) + "\n";
        for (int i = 0; i < kLines; ++i) {
          (*log)->Write(line);
          if (i % 500 == 0) (void)(*log)->Flush();
          // The path is not renamed, so each Reopen continues the same file. It happens at i = 0,
          // 700 and 1400, in the middle of the other threads' writes.
          if (t == 0 && i % 700 == 0) (void)(*log)->Reopen();
        }
      });
    }
  }
  (*log)->Close();
  std::ifstream f(p);
  std::string line;
  int counts[kThreads] = {};
  while (std::getline(f, line)) {
    ASSERT_FALSE(line.empty());
    int t = line[0] - 'a';
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    ASSERT_EQ(line, std::string(30 + t, line[0]));
    ++counts[t];
  }
  // Exactly 2000 lines per thread means none were lost or written twice across flushes and
  // reopens.
  for (int c : counts) EXPECT_EQ(c, kLines);
}

}  // namespace
}  // namespace vorsel::revproxy
