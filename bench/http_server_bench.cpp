// A stand-alone server of the HTTP layer for load tests (bench/http_vs_nginx.sh):
// answers every request with 200 and the 13-byte body "Hello, World!" on
// 127.0.0.1, prints "port N" once it listens, and stops by itself after the
// given number of seconds or when its standard input closes. With --tls 1 it
// serves TLS with a self-signed certificate made at start, HTTP/2 offered by
// ALPN beside HTTP/1.1 (for h2load, with and without --h1).
//
//   http_server_bench [--loops N] [--port P] [--seconds S] [--tls 1]
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "http/loop.h"
#include "http/server.h"

// A server context with a fresh self-signed P-256 certificate for localhost.
static std::shared_ptr<SSL_CTX> SelfSigned() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509_sign(cert, key, EVP_sha256());
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate(ctx, cert);
  SSL_CTX_use_PrivateKey(ctx, key);
  X509_free(cert);
  EVP_PKEY_free(key);
  return std::shared_ptr<SSL_CTX>(ctx, SSL_CTX_free);
}

int main(int argc, char** argv) {
  bool tls = false;
  size_t loops = 4;
  int port = 0;
  int seconds = 600;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--loops") == 0) loops = std::strtoul(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--port") == 0) port = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--tls") == 0) tls = std::atoi(argv[i + 1]) != 0;
  }
  using namespace vorsel;
  http::ServerOptions o;
  auto group = std::make_shared<http::Loops>(http::Loops::Options{.count = loops});
  o.loops = group;
  o.maxConnections = 20000;
  if (tls) {
    o.tls = SelfSigned();
    o.http2 = [] { return true; };
  }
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
