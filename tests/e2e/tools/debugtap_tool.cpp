// Runs the request handlers in test-harness mode with the debug tap on a
// loopback port, for the e2e tests. Prints "LISTEN <host:port>" once the tap
// serves, then reads one call per line on standard input:
//   pre <name>=<value>|<name>=<value>...   a PreRequest with those headers
//   update <request id> <response code>    an UpdateRequest
// and prints each reply as "reply <code> <request id or ->". End of input
// stops the tap.
//
// Usage: debugtap_tool [--address 127.0.0.1:0]
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "agent/config.h"
#include "agent/scoreboard.h"
#include "agent/wafmsg.h"
#include "agentlib/handlers.h"
#include "agentlib/testharness.h"
#include "core/log.h"
#include "core/strings.h"
#include "http/server.h"

using namespace vorsel;

namespace {

// Engine that adds no rules of its own: PreRequest sets 200, PostRequest succeeds without doing
// anything, no request is whitelisted, and the configuration, endpoint and network update results
// are empty.
class NoEngine : public agent::WAFEngine {
 public:
  agent::MapAny Config(std::string_view) const override { return {}; }
  std::pair<std::string, std::string> Endpoint(std::string_view) const override { return {}; }
  agent::NetworkUpdateResult NetworkUpdate(const scriptengine::Metrics&, const agent::Version&) override { return {}; }
  core::Status PostRequest(agent::WAFMsgIn&) override { return core::Ok(); }
  core::Status PreRequest(agent::WAFMsgIn& r) override {
    r.WAFResponse = 200;
    return core::Ok();
  }
  bool Whitelist(const agent::WAFMsgIn&) const override { return false; }
};

}  // namespace

int main(int argc, char** argv) {
  std::string address = "127.0.0.1:0";
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    // "--address" as the last argument has no value to take, so it falls to the else branch and
    // exits with 2 like an unknown argument.
    if (a == "--address" && i + 1 < argc) {
      address = argv[++i];
    } else {
      std::fprintf(stderr, "unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  auto cfg = std::make_shared<agent::Config>();
  cfg->SamplePercent = 100;
  cfg->DebugAlwaysReply = -1;
  cfg->DebugRPCTestHarness = true;
  agentlib::RPCNative native;
  // The closure keeps its own shared_ptr, so each call returns the same configuration, as const.
  native.GetConfig = [c = std::shared_ptr<const agent::Config>(cfg)] { return c; };
  native.Context = std::make_shared<agentlib::Context>();
  native.Meta = std::make_shared<agentlib::Meta>(agentlib::MetaInit{});
  native.Scoreboard = std::make_shared<agent::Scoreboard>(1000);
  native.Engine = std::make_shared<NoEngine>();

  auto harness = agentlib::RPCTestHarness(native);
  auto server = harness->Tap()->Server(address);
  auto ln = http::Listen(address, true);
  if (!ln) {
    std::fprintf(stderr, "listen: %s\n", ln.error().Message().c_str());
    return 1;
  }
  // The default port 0 lets the system pick a free one, so the address to print comes from the
  // listener and not from the argument. The flush matters because stdout to a pipe is buffered,
  // and the line would otherwise stay unseen.
  std::printf("LISTEN %s\n", ln->Addr().c_str());
  std::fflush(stdout);
  std::jthread serving([&, l = std::move(*ln)]() mutable { (void)server->Serve(std::move(l)); });

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.starts_with("pre")) {
      agent::RPCMsgIn in;
      in.ModuleVersion = "e2e 1.0";
      in.Method = "GET";
      in.Scheme = "http";
      in.URI = "/e2e";
      in.Protocol = "HTTP/1.1";
      in.RemoteAddr = "127.0.0.1";
      in.Timestamp = 4000000000;
      std::string_view rest = std::string_view(line).substr(3);
      if (!rest.empty() && rest[0] == ' ') rest.remove_prefix(1);
      if (!rest.empty()) {
        // The first "=" ends the name, so "Cookie=a=b" gives the value "a=b". An entry without "="
        // is skipped, and a value cannot contain "|", which separates entries.
        for (std::string_view h : core::Split(rest, '|')) {
          size_t eq = h.find('=');
          if (eq == h.npos) continue;
          in.HeadersIn.Append(std::string(h.substr(0, eq)), std::string(h.substr(eq + 1)));
        }
      }
      agent::RPCMsgOut out;
      auto st = native.PreRequest(in, out);
      if (!st) {
        std::printf("error %s\n", st.error().Message().c_str());
      } else {
        std::printf("reply %d %s\n", out.WAFResponse, out.RequestID.empty() ? "-" : out.RequestID.c_str());
      }
    } else if (line.starts_with("update ")) {
      auto parts = core::Split(std::string_view(line).substr(7), ' ');
      agent::RPCMsgIn2 up;
      up.RequestID = std::string(parts[0]);
      // The code is optional: "update abc 403" reports 403, "update abc" reports 200. Text that is
      // not a number becomes 0 through atoi.
      up.ResponseCode = parts.size() > 1 ? std::atoi(std::string(parts[1]).c_str()) : 200;
      int64_t reply = 0;
      auto st = native.UpdateRequest(up, reply);
      // A failed update prints -1 in place of the reply, whereas a failed pre prints an "error"
      // line.
      std::printf("reply %lld -\n", static_cast<long long>(st ? reply : -1));
    }
    std::fflush(stdout);
  }
  // Must come before main returns: the destructor of serving joins its thread, which ends only
  // once Serve has returned.
  server->Close();
  return 0;
}
