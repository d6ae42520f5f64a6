// A stand-alone server of the HTTP layer for load tests (bench/http_vs_nginx.sh):
// answers every request with 200 and the 13-byte body "Hello, World!" on
// 127.0.0.1, prints "port N" once it listens, and stops by itself after the
// given number of seconds or when its standard input closes.
//
//   http_server_bench [--loops N] [--port P] [--seconds S]
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "http/loop.h"
#include "http/server.h"

int main(int argc, char** argv) {
  size_t loops = 4;
  int port = 0;
  int seconds = 600;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--loops") == 0) loops = std::strtoul(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--port") == 0) port = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atoi(argv[i + 1]);
  }
  using namespace vorsel;
  http::ServerOptions o;
  auto group = std::make_shared<http::Loops>(http::Loops::Options{.count = loops});
  o.loops = group;
  o.maxConnections = 20000;
  o.handler = http::MakeHandler([](http::ResponseWriter& w, http::Request&) {
    w.Headers().Set("Content-Type", "text/plain");
    (void)w.Write("Hello, World!");
  });
  auto l = http::Listen("127.0.0.1:" + std::to_string(port), true);
  if (!l) {
    std::fprintf(stderr, "%s\n", l.error().Message().c_str());
    return 1;
  }
  std::printf("port %s\n", l->Addr().substr(l->Addr().rfind(':') + 1).c_str());
  std::fflush(stdout);
  auto server = std::make_unique<http::Server>(std::move(o));
  std::jthread serving([&, l = std::move(*l)]() mutable { (void)server->Serve(std::move(l)); });
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{0, POLLIN, 0};
    if (::poll(&p, 1, 200) > 0) {
      char c;
      if (::read(0, &c, 1) <= 0) break;
    }
  }
  server->Close();
  serving.join();
  std::fprintf(stderr, "loop hand-offs: %llu\n", static_cast<unsigned long long>(group->Handoffs()));
  return 0;
}
