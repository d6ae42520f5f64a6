// Peer program for the upload-batch tests: fills a scoreboard with a known set
// of records (request records that need redaction, log records, metrics) and
// writes what GetEvents gives.
//
//   upload_batch_tool JSONFILE   stdout: the encoded batch (one Snappy block);
//                                JSONFILE: the indented debug text;
//                                stderr: "signals=N errors=N dropped=N"
//
// The clock is fixed at 2024-05-01 12:00:00.5 UTC and every value is fixed, so
// the test knows what to expect.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "agent/scoreboard.h"
#include "core/clock.h"
#include "scriptengine/metrics.h"

using namespace vorsel;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: upload_batch_tool JSONFILE\n", stderr);
    return 2;
  }
  // Declared before sb, so the clock outlives the scoreboard that is given it.
  core::FakeClock clock(core::WallTime(std::chrono::seconds(1714564800)) + std::chrono::milliseconds(500));
  agent::Scoreboard sb(20, clock);

  sb.AddInfo("Agent started");
  // Ticks 0 to 16 and the info entry above make 18 log records.
  for (int i = 0; i < 17; ++i) sb.AddDebug("tick " + std::to_string(i));

  agent::Signal s;
  s.RequestIDStr = "0123456789abcdef01234567";
  s.ServerHostname = "agent-host";
  s.Timestamp = 1714564800;
  s.ServerName = "shop.example";
  s.Scheme = "https";
  // The session parameter sits in both URI and Path, while the query string is in URI alone.
  s.URI = "/login;jsessionid=ABC?user=bob";
  s.Path = "/login;jsessionid=ABC";
  s.UserAgent = "curl/8.0";
  s.RemoteAddr = "203.0.113.7";
  s.Method = "POST";
  s.Protocol = "HTTP/1.1";
  // Mixes an ordinary Host with credentials, a Referer that has a query string, and a 300-byte
  // value.
  s.HeadersIn = agent::Pairs{{"Host", "shop.example"},
                             {"Cookie", "sid=secret"},
                             {"Authorization", "Bearer t"},
                             {"Referer", "https://shop.example/cart?coupon=1"},
                             {"X-Long", std::string(300, 'L')}};
  s.WAFResponse = 406;
  s.ResponseCode = 200;
  // 70000 is above 65535, so it needs more than 16 bits, and the -1 below covers a negative
  // number.
  s.ResponseSize = 70000;
  s.ResponseMillis = -1;
  s.HeadersOut = agent::Pairs{{"Set-Cookie", "sid=new"}, {"Location", "/home?x=1"}};
  s.Summation.Attrs = agent::Cow<agent::SummationAttrs>(agent::SummationAttrs{{"ua", "curl"}});
  s.Summation.Attacks = agent::Cow<std::vector<std::string>>({"sqli"});
  s.SignalList = agent::SignalList({agent::SignalData{"SQLI", "PostArgs", "card=4111 1111 1111 1111", "injectscan", 0},
                                    agent::SignalData{"XSS", "QueryArgs", "q=<script>", "injectscan", 0}});
  s.AccessKeyID = "site-1";
  (void)sb.PushRequest(s);

  // Sparse counterpart to the full record: only an id and a time before 1970 are set, and the
  // other fields keep their defaults.
  agent::Signal plain;
  plain.RequestIDStr = "89abcdef0123456789abcdef";
  plain.Timestamp = -5;
  (void)sb.PushRequest(plain);

  agent::MetaCore m;
  m.ServerHostname = "agent-host";
  m.ServerNumCPU = 8;
  m.AgentEnabled = 1;
  m.ServerArch = "amd64";
  m.ServerCPUPercent = 12.5;
  m.HostUptime = 1u << 20;
  m.AgentTimezoneOffset = -7200;
  m.AgentPID = 4242;
  m.AgentTimestampUTC = 1714564800;
  // Seconds and nanoseconds: 500000000 ns is half a second, so this is the same instant as the
  // fixed clock.
  m.AgentWAFConfigDate = msgp::Time{1714564800, 500000000};
  // Above 4294967295, the largest 32-bit value, so a field narrowed to 32 bits would show up.
  m.AgentMemAlloc = 5000000000ull;
  m.AgentDecisionTimes = {{"50th", 0.25}, {"95th", 1.5}, {"99th", -1}};

  auto metrics = std::make_shared<scriptengine::Metrics>(scriptengine::Metrics::New());
  metrics->Agent->IncBy("agent.rpc.calls", 200);
  metrics->Agent->SetGauge("agent.load", 0.75);
  // Taken after both values are set, so that the snapshot passed to GetEvents contains them.
  auto snap = std::make_shared<scriptengine::Metrics>(metrics->Snapshot());

  agent::Scoreboard::Events ev = sb.GetEvents(m, snap, 2);
  // Checked before any output, so a failure neither creates nor truncates JSONFILE and leaves
  // stdout empty.
  if (ev.Err) {
    std::fprintf(stderr, "%s\n", ev.Err->Message().c_str());
    return 1;
  }
  // The temporary stream is destroyed at the end of this statement, which closes the file before
  // the batch goes out.
  std::ofstream(argv[1], std::ios::binary) << ev.Debug;
  std::fwrite(ev.Batch.data(), 1, ev.Batch.size(), stdout);
  std::fflush(stdout);
  // The counts go to stderr because stdout carries the binary batch, which extra text would
  // corrupt.
  std::fprintf(stderr, "signals=%zu errors=%zu dropped=%llu\n", ev.Signals, ev.Errors,
               static_cast<unsigned long long>(ev.DroppedErrors));
  return 0;
}
