// HTTP/2 on the TLS listener: a loopback server with a certificate from a CA
// made here, driven by an nghttp2 client session (and by nghttp where it is
// installed).
#include <fcntl.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <latch>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/log.h"
#include "http/server.h"
#include "test_client.h"
#include "testutil/test_cert.h"

namespace vorsel::http {
namespace {

using testing::Client;
using testing::Running;
using testing::With;
using namespace std::chrono_literals;

// --- a test CA and a server certificate it signed ---

struct TestPKI {
  // Shared so that the server options can hold the context alongside this struct; the deleter
  // given in MakePKI frees it with the last holder.
  std::shared_ptr<SSL_CTX> server;
  X509* ca = nullptr;
  // X509_free takes null, so a TestPKI whose CA was not set yet can be destroyed too.
  ~TestPKI() { X509_free(ca); }
};

// Builds a two-step chain: the CA certificate is signed with its own key, and the leaf with the
// CA's key. The leaf carries the DNS name localhost, which is the name H2Client checks, and the
// address 127.0.0.1. The caller owns the result, and the CA certificate stays in it for clients to
// verify against.
std::unique_ptr<TestPKI> MakePKI() {
  auto pki = std::make_unique<TestPKI>();
  EVP_PKEY* caKey = EVP_EC_gen("P-256");
  EVP_PKEY* key = EVP_EC_gen("P-256");
  pki->ca = testutil::MakeTestCert(caKey, "vorsel test CA", nullptr, caKey, true);
  X509* leaf = testutil::MakeTestCert(key, "localhost", pki->ca, caKey, false, "DNS:localhost,IP:127.0.0.1");
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate(ctx, leaf);
  SSL_CTX_use_PrivateKey(ctx, key);
  // The context took its own references to the leaf and its key, so the local ones are dropped
  // here. The CA key is needed only for the two signatures.
  X509_free(leaf);
  EVP_PKEY_free(key);
  EVP_PKEY_free(caKey);
  pki->server = std::shared_ptr<SSL_CTX>(ctx, SSL_CTX_free);
  return pki;
}

// --- an HTTP/2 client session over TLS ---

class H2Client {
 public:
  // What arrived on one stream. The session's callbacks fill it while RunUntil reads, on the
  // thread that called RunUntil, so tests look at it without a lock.
  struct Response {
    int status = 0;
    std::vector<int> informational;
    std::map<std::string, std::string> headers;
    std::string body;
    bool done = false;  // the stream closed
    uint32_t code = 0;  // its closing error code (RST_STREAM or 0)
    // Set only when an RST_STREAM frame arrives. It tells a reset with NO_ERROR from an ordinary
    // end of stream, since both leave code at 0.
    bool resetReceived = false;
  };

  // Connects with TLS, verifying the server against the CA, and offering
  // the protocols given (ALPN wire form).
  H2Client(int port, X509* ca, std::string_view alpn = std::string_view("\x02h2\x08http/1.1", 12)) : sock_(port) {
    ::signal(SIGPIPE, SIG_IGN);  // OpenSSL writes to the socket with write(2)
    // Small frames go out at once instead of being held back to be joined with later ones.
    int one = 1;
    setsockopt(sock_.Fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ctx_ = SSL_CTX_new(TLS_client_method());
    // The new context trusts nothing else, so with SSL_VERIFY_PEER the handshake succeeds only for
    // a chain that ends at this CA. The store takes its own reference, and the caller keeps the
    // one it has.
    X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx_), ca);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, sock_.Fd());
    // This sends the name to the server (SNI); the next call is the one that makes verification
    // compare the certificate with it.
    SSL_set_tlsext_host_name(ssl_, "localhost");
    SSL_set1_host(ssl_, "localhost");
    // In wire form each name follows a length byte: 1+2 for h2 and 1+8 for http/1.1 make the 12
    // bytes of the default. Unlike most of OpenSSL's calls, this one returns 0 on success.
    SSL_set_alpn_protos(ssl_, reinterpret_cast<const unsigned char*>(alpn.data()), static_cast<unsigned>(alpn.size()));
    // The handshake comes before O_NONBLOCK is set; on a non-blocking socket a single SSL_connect
    // could stop halfway with WANT_READ.
    connected_ = SSL_connect(ssl_) == 1;
    // RunUntil reads until OpenSSL reports WANT_READ, which on a blocking socket would hang in the
    // last SSL_read instead.
    fcntl(sock_.Fd(), F_SETFL, fcntl(sock_.Fd(), F_GETFL) | O_NONBLOCK);
    const unsigned char* p = nullptr;
    unsigned len = 0;
    // The name belongs to the SSL object and has no terminator, hence the copy by length. When no
    // protocol was agreed the pointer is null and alpn_ stays empty.
    SSL_get0_alpn_selected(ssl_, &p, &len);
    if (p != nullptr) alpn_.assign(reinterpret_cast<const char*>(p), len);

    nghttp2_session_callbacks* cb = nullptr;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_send_callback(cb, OnSend);
    nghttp2_session_callbacks_set_on_header_callback(cb, OnHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, OnData);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, OnClose);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, OnFrame);
    // The session keeps this pointer and hands it to every callback, so the client must stay at
    // its address. The callback table is copied, which is why it can be deleted right after.
    nghttp2_session_client_new(&session_, cb, this);
    nghttp2_session_callbacks_del(cb);
    // SETTINGS must be the first frame a client sends. It is only queued here and leaves with the
    // first Pump or RunUntil, so a test that got http/1.1 can still write its own request through
    // Ssl().
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
  }
  ~H2Client() {
    // SSL_set_fd does not pass ownership of the descriptor, so SSL_free leaves it open. It stays
    // with sock_, which as a member is destroyed after this body.
    nghttp2_session_del(session_);
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
  }

  bool Connected() const { return connected_; }
  const std::string& Alpn() const { return alpn_; }
  SSL* Ssl() { return ssl_; }

  // Opens a stream. A body, when given, is sent as far as `bodyNow` says
  // (all of it by default); the rest follows with SendMore.
  int32_t Request(std::string method, std::string path, std::vector<std::pair<std::string, std::string>> extra = {},
                  std::optional<std::string> body = std::nullopt, bool endBody = true) {
    // HTTP/2 requires the pseudo-header fields to come before all regular ones, so the extra
    // fields are appended after these four.
    std::vector<std::pair<std::string, std::string>> fields = {
        {":method", method}, {":scheme", "https"}, {":authority", "localhost"}, {":path", path}};
    fields.insert(fields.end(), extra.begin(), extra.end());
    std::vector<nghttp2_nv> nva;
    for (auto& [n, v] : fields) {
      // The entries point into `fields`. Without the NO_COPY flags nghttp2 copies names and values
      // on submit, so `fields` may go when the method returns.
      nva.push_back({reinterpret_cast<uint8_t*>(n.data()), reinterpret_cast<uint8_t*>(v.data()), n.size(), v.size(),
                     NGHTTP2_NV_FLAG_NONE});
    }
    // On the heap because nghttp2 keeps the raw pointer until the body is sent; moving the
    // unique_ptr into sources_ does not move the object.
    auto src = std::make_unique<Source>();
    nghttp2_data_provider prd{};
    if (body) {
      src->data = std::move(*body);
      src->ended = endBody;
      prd.source.ptr = src.get();
      prd.read_callback = ReadSource;
    }
    // Without a data provider the HEADERS frame itself ends the stream. The call only queues the
    // request: the returned id is valid at once, but nothing is sent before Pump or RunUntil. A
    // negative value is an error code.
    int32_t id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), body ? &prd : nullptr, nullptr);
    // Kept until the client is destroyed, which is longer than the session can ask for the data.
    if (id > 0) sources_[id] = std::move(src);
    return id;
  }
  // Adds body bytes to an open stream (and ends it when asked).
  void SendMore(int32_t id, std::string more, bool end) {
    // The id must be one that Request returned, since the lookup is dereferenced unchecked. The
    // stream must also have been opened with a body and endBody false, or there is nothing left to
    // continue.
    Source& s = *sources_[id];
    s.data += more;
    s.ended = end;
    // A stream whose ReadSource answered DEFERRED is not asked again until it is resumed; without
    // this call the added bytes would stay here. Like a request, they leave with the next Pump or
    // RunUntil.
    nghttp2_session_resume_data(session_, id);
  }
  // Queues the frame only; the next Pump or RunUntil sends it, after which OnClose marks the
  // stream done on this side without waiting for the server.
  void Reset(int32_t id, uint32_t code) { nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, code); }

  // Exchanges frames until done() holds or the time runs out (false then).
  bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    // Each turn sends what is queued, waits briefly for input, then reads until the socket is
    // empty. The condition is checked between turns, so it may already hold before anything is
    // exchanged, in which case nothing is sent.
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end || failed_) return false;
      if (nghttp2_session_send(session_) != 0) {
        // Set before done() is asked a last time, so a condition that waits for Eof() holds here,
        // and so does one met by frames read earlier.
        eof_ = true;  // the server has closed
        return done();
      }
      // Bytes that OpenSSL has already decrypted no longer show on the descriptor, so polling with
      // some pending could wait for nothing. The 20 ms bound brings the loop back to the condition
      // and the deadline even when the server is silent.
      if (SSL_pending(ssl_) == 0) {
        pollfd p{sock_.Fd(), POLLIN, 0};
        ::poll(&p, 1, 20);
      }
      char buf[16384];
      for (;;) {
        int n = SSL_read(ssl_, buf, sizeof buf);
        if (n <= 0) {
          int e = SSL_get_error(ssl_, n);
          // WANT_READ just means the socket is empty for now. Everything else, a TLS close as well
          // as a dropped connection, counts as the end.
          if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) eof_ = true;
          break;
        }
        // The receiving callbacks run inside this call and update responses and the goaway fields.
        // Replies the session owes, such as SETTINGS acknowledgements and window updates, are
        // queued and go out on the next turn.
        if (nghttp2_session_mem_recv(session_, reinterpret_cast<uint8_t*>(buf), static_cast<size_t>(n)) < 0) {
          failed_ = true;
          break;
        }
      }
      if (eof_) return done();
    }
    return true;
  }
  // Sends what the session has queued.
  bool Pump() { return nghttp2_session_send(session_) == 0; }
  // A lookup of an id with no frames yet creates an empty Response, so this is false until OnClose
  // has run for the stream.
  bool Done(int32_t id) { return responses[id].done; }
  bool Eof() const { return eof_; }

  std::map<int32_t, Response> responses;
  bool goaway = false;
  uint32_t goawayCode = 0;
  // Stays -1 until a GOAWAY arrives, since 0 is a valid last stream id. A later GOAWAY overwrites
  // an earlier one.
  int32_t goawayLast = -1;

 private:
  struct Source {
    std::string data;
    // Bytes before pos have been handed to nghttp2. It never passes data.size(), so the
    // subtraction in ReadSource cannot wrap, and SendMore can append without touching it.
    size_t pos = 0;
    bool ended = true;
  };

  // Takes the whole buffer or fails, so nghttp2 never sees a partial write. The failure makes
  // nghttp2_session_send return an error, which RunUntil treats as the end of the connection.
  static ssize_t OnSend(nghttp2_session*, const uint8_t* data, size_t len, int, void* ud) {
    auto* c = static_cast<H2Client*>(ud);
    size_t done = 0;
    while (done < len) {
      int n = SSL_write(c->ssl_, data + done, static_cast<int>(len - done));
      if (n > 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      // After WANT_READ or WANT_WRITE `done` has not moved, so the next SSL_write repeats the same
      // buffer and length, as OpenSSL requires of a retry.
      int e = SSL_get_error(c->ssl_, n);
      if (e != SSL_ERROR_WANT_WRITE && e != SSL_ERROR_WANT_READ) return NGHTTP2_ERR_CALLBACK_FAILURE;
      pollfd p{c->sock_.Fd(), POLLOUT, 0};
      ::poll(&p, 1, 20);
    }
    return static_cast<ssize_t>(len);
  }
  static ssize_t ReadSource(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                            nghttp2_data_source* source, void*) {
    auto* s = static_cast<Source*>(source->ptr);
    // nghttp2 bounds length by the frame size and the flow-control windows, so a large body such
    // as the 200000 bytes of the POST test goes out over many calls.
    size_t n = std::min(length, s->data.size() - s->pos);
    std::memcpy(buf, s->data.data() + s->pos, n);
    s->pos += n;
    // For "first " left open, one call returns 6 bytes with no flag, and the next finds n == 0 and
    // defers. After SendMore adds "second" with end set, the following call returns 6 bytes
    // together with EOF. An ended body thus needs no empty frame after its last bytes.
    if (s->pos == s->data.size()) {
      if (s->ended) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
      } else if (n == 0) {
        // Returning 0 without EOF would not say that more is to come later; deferring parks the
        // stream until SendMore resumes it.
        return NGHTTP2_ERR_DEFERRED;
      }
    }
    return static_cast<ssize_t>(n);
  }
  static int OnHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t nl, const uint8_t* value,
                      size_t vl, uint8_t, void* ud) {
    auto* c = static_cast<H2Client*>(ud);
    std::string n(reinterpret_cast<const char*>(name), nl), v(reinterpret_cast<const char*>(value), vl);
    Response& r = c->responses[f->hd.stream_id];
    if (n == ":status") {
      // Interim 1xx answers are collected apart, so status stays 0 until the final one arrives.
      int st = std::stoi(v);
      if (st < 200) {
        r.informational.push_back(st);
      } else {
        r.status = st;
      }
    } else {
      // Names are lower case on the wire in HTTP/2, so tests look up "x-seen" for a handler's
      // "X-Seen". A repeated field keeps its last value.
      r.headers[n] = v;
    }
    return 0;
  }
  static int OnData(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* ud) {
    static_cast<H2Client*>(ud)->responses[id].body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }
  // Runs for a normal end and for a reset from either side; only the code differs.
  static int OnClose(nghttp2_session*, int32_t id, uint32_t code, void* ud) {
    auto& r = static_cast<H2Client*>(ud)->responses[id];
    r.done = true;
    r.code = code;
    return 0;
  }
  static int OnFrame(nghttp2_session*, const nghttp2_frame* f, void* ud) {
    auto* c = static_cast<H2Client*>(ud);
    if (f->hd.type == NGHTTP2_GOAWAY) {
      c->goaway = true;
      c->goawayCode = f->goaway.error_code;
      c->goawayLast = f->goaway.last_stream_id;
    }
    if (f->hd.type == NGHTTP2_RST_STREAM) c->responses[f->hd.stream_id].resetReceived = true;
    return 0;
  }

  // Declared first because the constructor body needs its descriptor, and destroyed last, after
  // the TLS objects that use it are gone.
  Client sock_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  nghttp2_session* session_ = nullptr;
  bool connected_ = false;
  bool eof_ = false;
  bool failed_ = false;
  std::string alpn_;
  std::map<int32_t, std::unique_ptr<Source>> sources_;
};

// A TLS server with HTTP/2 on (unless the flag is cleared), on one loop so
// that streams and connections share it.
struct H2Server {
  explicit H2Server(std::function<void(ResponseWriter&, Request&)> fn,
                    const std::function<void(ServerOptions&)>& tune = nullptr)
      : pki(MakePKI()) {
    // The callbacks below capture this, so the server object must stay where it was built.
    ServerOptions o = With(std::move(fn));
    o.tls = pki->server;
    o.loops = std::make_shared<Loops>(Loops::Options{.count = 1});
    // Read from the server's side while a test may change the flag, hence the atomic.
    o.http2 = [this] { return enabled.load(); };
    o.errorLog = [this](std::string_view s) {
      // Lines may come from server threads while the test reads them. Errors() returns a copy
      // under the same lock, so callers can walk it freely.
      std::lock_guard lock(mu);
      errors.emplace_back(s);
    };
    // Applied last, so a test can replace any of the settings above before the server starts.
    if (tune) tune(o);
    running = std::make_unique<Running>(std::move(o));
  }
  std::unique_ptr<H2Client> Connect() {
    auto c = std::make_unique<H2Client>(running->port, pki->ca);
    EXPECT_TRUE(c->Connected());
    return c;
  }
  std::vector<std::string> Errors() {
    std::lock_guard lock(mu);
    return errors;
  }

  std::unique_ptr<TestPKI> pki;
  std::atomic<bool> enabled{true};
  std::mutex mu;
  std::vector<std::string> errors;
  std::unique_ptr<Running> running;  // last: stops first
};

TEST(H2Test, GetAndPostReachTheHandlerAsHTTP2) {
  H2Server srv([](ResponseWriter& w, Request& r) {
    auto body = ReadAll(*r.body, 1 << 20);
    // Eight values joined by single spaces. An empty value leaves its separators side by side,
    // which is why the POST, with neither X-Test nor Cookie, is expected with three spaces before
    // h2.
    w.Headers().Set("X-Seen", r.method + " " + r.target + " " + r.protocol + " " + r.host + " " +
                                  std::to_string(r.contentLength) + " " + r.header.Get("X-Test") + " " +
                                  r.header.Get("Cookie") + " " + (r.tls ? r.tls->alpn : ""));
    w.Headers().Set("Connection", "keep-alive");  // never sent over HTTP/2
    (void)w.Write(body ? "got " + std::to_string(body->size()) : "read failed");
  });
  auto c = srv.Connect();
  EXPECT_EQ(c->Alpn(), "h2");
  int32_t get = c->Request("GET", "/a?b=1", {{"x-test", "one"}, {"cookie", "a=1"}, {"cookie", "b=2"}});
  std::string big(200000, 'x');  // past the stream's 64 KiB window
  int32_t post = c->Request("POST", "/up", {{"content-length", std::to_string(big.size())}}, big);
  ASSERT_TRUE(c->RunUntil([&] { return c->Done(get) && c->Done(post); }));

  auto& g = c->responses[get];
  EXPECT_EQ(g.status, 200);
  // The two cookie fields reach the handler as one, joined with "; " as HTTP/1.1 code expects it.
  // A request without a body reports a length of 0.
  EXPECT_EQ(g.headers["x-seen"], "GET /a?b=1 HTTP/2.0 localhost 0 one a=1; b=2 h2");
  EXPECT_EQ(g.body, "got 0");
  // The handler set no length: "got 0" is 5 bytes, and the server adds the field for a short
  // answer that was not flushed.
  EXPECT_EQ(g.headers["content-length"], "5");
  EXPECT_EQ(g.headers.count("connection"), 0u);
  EXPECT_FALSE(g.headers["date"].empty());
  auto& p = c->responses[post];
  EXPECT_EQ(p.status, 200);
  EXPECT_EQ(p.headers["x-seen"], "POST /up HTTP/2.0 localhost 200000   h2");
  EXPECT_EQ(p.body, "got 200000");
  EXPECT_EQ(p.code, NGHTTP2_NO_ERROR);
}

TEST(H2Test, BodiesStreamBothWays) {
  // The handler echoes the body piece by piece as it reads, flushing each.
  H2Server srv([](ResponseWriter& w, Request& r) {
    char buf[10000];
    for (;;) {
      auto n = r.body->Read(buf);
      // Stops on an error as well as at the end of the body, which Read reports as 0 bytes.
      if (!n || *n == 0) break;
      (void)w.Write(std::string_view(buf, *n));
      (void)w.Flush();
    }
    if (r.target == "/big") {
      std::string chunk(8192, 'z');
      for (int i = 0; i < 256; i++) {
        (void)w.Write(chunk);                   // 2 MiB, past every window
        w.Headers().Set("X-Late", "not sent");  // after the commit
      }
    }
  });
  auto c = srv.Connect();
  int32_t id = c->Request("POST", "/echo", {}, std::string("first "), false);
  // The request is still open here, so this holds only if the server passes on both the first
  // piece and its echo without waiting for the end of the body.
  ASSERT_TRUE(c->RunUntil([&] { return c->responses[id].body == "first "; }));
  EXPECT_EQ(c->responses[id].status, 200);
  EXPECT_EQ(c->responses[id].headers.count("content-length"), 0u);  // streamed
  c->SendMore(id, "second", true);
  ASSERT_TRUE(c->RunUntil([&] { return c->Done(id); }));
  EXPECT_EQ(c->responses[id].body, "first second");

  int32_t big = c->Request("GET", "/big");
  ASSERT_TRUE(c->RunUntil([&] { return c->Done(big); }));
  // 256 chunks of 8192 bytes are 2097152, which is 2 << 20.
  EXPECT_EQ(c->responses[big].body.size(), 2u << 20);
  EXPECT_EQ(c->responses[big].headers.count("x-late"), 0u);
}

TEST(H2ConcurrencyTest, ManyStreamsOnOneConnection) {
  H2Server srv([](ResponseWriter& w, Request& r) {
    std::string out = r.target.substr(1);
    for (int i = 0; i < 100; i++) out += '.';
    (void)w.Write(out);
  });
  auto c = srv.Connect();
  std::map<int32_t, int> ids;
  for (int round = 0; round < 3; round++) {
    // Each round waits for all of its streams before the next begins, so at most 100 are open at a
    // time while the connection carries 300 in all.
    for (int i = 0; i < 100; i++) ids[c->Request("GET", "/" + std::to_string(round * 100 + i))] = round * 100 + i;
    ASSERT_TRUE(c->RunUntil([&] {
      for (auto& [id, n] : ids) {
        if (!c->Done(id)) return false;
      }
      return true;
    }));
  }
  // Failed submissions would return error codes and share keys, so 300 distinct keys also show
  // that every request got an id of its own.
  ASSERT_EQ(ids.size(), 300u);
  for (auto& [id, n] : ids) {
    EXPECT_EQ(c->responses[id].status, 200);
    EXPECT_EQ(c->responses[id].body, std::to_string(n) + std::string(100, '.'));
  }
}

TEST(H2ConcurrencyTest, AWaitingStreamDoesNotStallTheOthers) {
  // /slow waits until every /fast answer has reached the client; /reader
  // waits for body bytes that come only at the end. All on one loop.
  std::latch release(1);
  H2Server srv([&](ResponseWriter& w, Request& r) {
    // The latch blocks the handler's thread itself, while /reader waits inside a body read; the
    // loop has to keep serving through both kinds of wait.
    if (r.target == "/slow") release.wait();
    if (r.target == "/reader") {
      auto b = ReadAll(*r.body, 1024);
      (void)w.Write(b ? *b : "failed");
      return;
    }
    (void)w.Write(r.target);
  });
  auto c = srv.Connect();
  int32_t slow = c->Request("GET", "/slow");
  int32_t reader = c->Request("POST", "/reader", {}, std::string("part"), false);
  std::vector<int32_t> fast;
  for (int i = 0; i < 20; i++) fast.push_back(c->Request("GET", "/fast"));
  auto c2 = srv.Connect();  // another connection of the loop
  int32_t other = c2->Request("GET", "/other");
  ASSERT_TRUE(c->RunUntil([&] {
    for (int32_t id : fast) {
      if (!c->Done(id)) return false;
    }
    return true;
  }));
  ASSERT_TRUE(c2->RunUntil([&] { return c2->Done(other); }));
  EXPECT_EQ(c2->responses[other].body, "/other");
  // Neither can have finished: the latch is still closed and the reader's body has not ended. This
  // shows that the fast answers really overtook them.
  EXPECT_FALSE(c->Done(slow));
  EXPECT_FALSE(c->Done(reader));
  for (int32_t id : fast) EXPECT_EQ(c->responses[id].body, "/fast");
  release.count_down();
  c->SendMore(reader, " done", true);
  ASSERT_TRUE(c->RunUntil([&] { return c->Done(slow) && c->Done(reader); }));
  EXPECT_EQ(c->responses[slow].body, "/slow");
  EXPECT_EQ(c->responses[reader].body, "part done");
}

TEST(H2Test, ALPNFollowsTheFeature) {
  H2Server srv([](ResponseWriter& w, Request& r) { (void)w.Write(r.protocol); });
  srv.enabled = false;
  {
    H2Client c(srv.running->port, srv.pki->ca);
    ASSERT_TRUE(c.Connected());
    EXPECT_EQ(c.Alpn(), "http/1.1");
    std::string req = "GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
    // Written straight to the TLS connection, past the HTTP/2 session, whose queued SETTINGS frame
    // is never sent here.
    ASSERT_GT(SSL_write(c.Ssl(), req.data(), static_cast<int>(req.size())), 0);
    std::string resp;
    char buf[4096];
    for (int tries = 0; tries < 500 && resp.find("HTTP/1.1") == std::string::npos; tries++) {
      int n = SSL_read(c.Ssl(), buf, sizeof buf);
      if (n > 0) {
        resp.append(buf, static_cast<size_t>(n));
      } else if (SSL_get_error(c.Ssl(), n) == SSL_ERROR_WANT_READ) {
        // The socket is non-blocking, so an empty read is retried; 500 tries of 10 ms bound the
        // wait at about 5 seconds.
        std::this_thread::sleep_for(10ms);
      } else {
        break;
      }
    }
    EXPECT_EQ(resp.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << resp;
    // The search starts at 10, past the "HTTP/1.1" that opens the status line, so the match must
    // come from further on.
    EXPECT_NE(resp.find("HTTP/1.1", 10), std::string::npos) << resp;  // the body names the protocol
  }
  {
    // A client offering only h2 gets no protocol while the feature is off.
    H2Client c(srv.running->port, srv.pki->ca, std::string_view("\x02h2", 3));
    ASSERT_TRUE(c.Connected());
    EXPECT_EQ(c.Alpn(), "");
  }
  srv.enabled = true;  // asked at every handshake
  auto c = srv.Connect();
  EXPECT_EQ(c->Alpn(), "h2");
  int32_t id = c->Request("GET", "/");
  ASSERT_TRUE(c->RunUntil([&] { return c->Done(id); }));
  EXPECT_EQ(c->responses[id].body, "HTTP/2.0");
}

TEST(H2Test, LimitsHoldPerStream) {
  H2Server srv(
      [](ResponseWriter& w, Request& r) {
        // This bound is far above maxBodyBytes, so the error the handler sees comes from the
        // server's limit and not from ReadAll's.
        auto b = ReadAll(*r.body, 1 << 20);
        (void)w.Write(b ? "read " + std::to_string(b->size()) : b.error().Message());
      },
      [](ServerOptions& o) {
        o.maxHeaderBytes = 4096;
        o.maxBodyBytes = 1000;
      });
  auto c = srv.Connect();
  int32_t bigHeader = c->Request("GET", "/", {{"x-big", std::string(5000, 'a')}});
  // The declared length alone is over the limit, so the request is refused with 413 and the
  // handler's text does not appear.
  int32_t declared = c->Request("POST", "/", {{"content-length", "5000"}}, std::string(5000, 'b'));
  // With no declared length the excess shows only while the body is read. The handler is already
  // running by then, and its own answer, with status 200, carries the read error.
  int32_t streamed = c->Request("POST", "/", {}, std::string(5000, 'c'));
  // Exactly at the limit: 1000 bytes are still accepted.
  int32_t fits = c->Request("POST", "/", {}, std::string(1000, 'd'));
  ASSERT_TRUE(
      c->RunUntil([&] { return c->Done(bigHeader) && c->Done(declared) && c->Done(streamed) && c->Done(fits); }));
  EXPECT_EQ(c->responses[bigHeader].status, 431);
  EXPECT_EQ(c->responses[bigHeader].body, "431 Request Header Fields Too Large");
  EXPECT_EQ(c->responses[declared].status, 413);
  EXPECT_EQ(c->responses[declared].body, "413 Request Entity Too Large");
  EXPECT_EQ(c->responses[streamed].status, 200);
  EXPECT_EQ(c->responses[streamed].body, "http: request body too large");
  EXPECT_EQ(c->responses[fits].body, "read 1000");
  // The connection goes on.
  int32_t after = c->Request("GET", "/");
  ASSERT_TRUE(c->RunUntil([&] { return c->Done(after); }));
  EXPECT_EQ(c->responses[after].body, "read 0");
}

TEST(H2Test, ResetsBothWays) {
  std::atomic<bool> readFailed{false};
  std::latch failed(1);
  H2Server srv([&](ResponseWriter& w, Request& r) {
    if (r.target == "/wait") {
      auto b = ReadAll(*r.body, 1 << 20);  // the client resets the stream
      // Stored before the latch opens, so the test, which waits on the latch first, sees the final
      // value.
      readFailed = !b.has_value() && b.error().Message() == "http2: stream reset";
      failed.count_down();
      return;
    }
    if (r.target == "/panic") throw std::runtime_error("boom");
    (void)w.Write("early answer");  // the body is never read
  });
  auto c = srv.Connect();
  int32_t wait = c->Request("POST", "/wait", {}, std::string("x"), false);
  int32_t unread = c->Request("POST", "/unread", {}, std::string("y"), false);
  int32_t panic = c->Request("GET", "/panic");
  ASSERT_TRUE(c->RunUntil([&] { return c->Done(unread) && c->Done(panic); }));
  // An answer that ends before the request did: the stream is reset with NO_ERROR after it.
  EXPECT_EQ(c->responses[unread].body, "early answer");
  EXPECT_TRUE(c->responses[unread].resetReceived);
  EXPECT_EQ(c->responses[unread].code, NGHTTP2_NO_ERROR);
  // A handler that throws resets its stream only.
  EXPECT_TRUE(c->responses[panic].resetReceived);
  EXPECT_EQ(c->responses[panic].code, NGHTTP2_INTERNAL_ERROR);
  c->Reset(wait, NGHTTP2_CANCEL);
  ASSERT_TRUE(c->RunUntil([&] { return c->Done(wait); }));
  // The stream is done for the client as soon as its own reset is sent; the handler learns of it
  // later, so the test waits for it separately.
  failed.wait();
  EXPECT_TRUE(readFailed.load());
  int32_t after = c->Request("GET", "/after");
  ASSERT_TRUE(c->RunUntil([&] { return c->Done(after); }));
  EXPECT_EQ(c->responses[after].body, "early answer");
  auto errors = srv.Errors();
  // Only the exception is logged. The client's reset and the unread body leave no line.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("http: panic serving 127.0.0.1:", 0), 0u) << errors[0];
}

TEST(H2Test, ShutdownSendsGoawayAndFinishesStreamsInFlight) {
  std::latch entered(1), release(1);
  H2Server srv([&](ResponseWriter& w, Request& r) {
    if (r.target == "/slow") {
      entered.count_down();
      release.wait();
    }
    (void)w.Write("done " + r.target);
  });
  auto c = srv.Connect();
  auto idle = srv.Connect();
  int32_t first = idle->Request("GET", "/warm");
  // A completed request makes sure this connection is set up and idle, rather than still starting,
  // when Shutdown begins.
  ASSERT_TRUE(idle->RunUntil([&] { return idle->Done(first); }));
  int32_t slow = c->Request("GET", "/slow");
  ASSERT_TRUE(c->Pump());
  // Shutdown must find the stream in a running handler; without this wait the request might still
  // be on its way when it begins.
  entered.wait();
  core::Status st;
  // Shutdown waits for streams in flight, and the handler is released only further down, so it
  // needs a thread of its own.
  std::jthread stopper([&] { st = srv.running->server->Shutdown(10s); });
  ASSERT_TRUE(c->RunUntil([&] { return c->goaway; }));
  EXPECT_EQ(c->goawayCode, NGHTTP2_NO_ERROR);
  // The last stream id tells the client which requests the server took on, so it has to include
  // the one still running.
  EXPECT_EQ(c->goawayLast, slow);
  // The idle connection is told and closed.
  ASSERT_TRUE(idle->RunUntil([&] { return idle->Eof(); }));
  EXPECT_TRUE(idle->goaway);
  release.count_down();
  ASSERT_TRUE(c->RunUntil([&] { return c->Done(slow); }));
  EXPECT_EQ(c->responses[slow].body, "done /slow");
  ASSERT_TRUE(c->RunUntil([&] { return c->Eof(); }));
  c.reset();
  idle.reset();  // the server's lingering closes end with the clients
  // The stopper writes st, so it may be read only after the join.
  stopper.join();
  EXPECT_TRUE(st.has_value()) << st.error().Message();
}

TEST(H2Test, CloseFailsWaitingHandlersAndWaitsForThem) {
  std::latch entered(1);
  std::atomic<bool> returned{false};
  std::string failure;
  H2Server srv([&](ResponseWriter&, Request& r) {
    entered.count_down();
    auto b = ReadAll(*r.body, 1 << 20);  // the body never comes
    // A plain string is enough: the test reads it only after running.reset(), which returns once
    // the handler has.
    failure = b ? "read" : b.error().Message();
    returned = true;
  });
  auto c = srv.Connect();
  c->Request("POST", "/", {}, std::string("x"), false);
  ASSERT_TRUE(c->Pump());
  entered.wait();
  srv.running.reset();  // Close, then the server waits for the handler
  EXPECT_TRUE(returned.load());
  EXPECT_EQ(failure, "use of closed network connection");
}

TEST(H2Test, IdleConnectionGetsGoaway) {
  H2Server srv([](ResponseWriter& w, Request&) { (void)w.Write("x"); }, [](ServerOptions& o) { o.idleTimeout = 50ms; });
  auto c = srv.Connect();
  int32_t id = c->Request("GET", "/");
  ASSERT_TRUE(c->RunUntil([&] { return c->Done(id); }));
  ASSERT_TRUE(c->RunUntil([&] { return c->Eof(); }));
  EXPECT_TRUE(c->goaway);
  EXPECT_EQ(c->goawayCode, NGHTTP2_NO_ERROR);
}

TEST(H2Test, VerboseLogsEveryFrame) {
  std::atomic<bool> verbose{false};
  H2Server srv([](ResponseWriter& w, Request&) { (void)w.Write("x"); },
               [&](ServerOptions& o) { o.http2Verbose = [&] { return verbose.load(); }; });
  auto quiet = srv.Connect();
  int32_t a = quiet->Request("GET", "/");
  ASSERT_TRUE(quiet->RunUntil([&] { return quiet->Done(a); }));
  EXPECT_TRUE(srv.Errors().empty());
  verbose = true;  // asked as a connection begins HTTP/2
  auto c = srv.Connect();
  int32_t id = c->Request("GET", "/");
  ASSERT_TRUE(c->RunUntil([&] { return c->Done(id); }));
  // The copy is taken after the stream closed, so the frames of this exchange have been logged by
  // then.
  auto lines = srv.Errors();
  auto has = [&](std::string_view prefix) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
  };
  EXPECT_TRUE(has("http2: server read HEADERS stream=1 len="));
  EXPECT_TRUE(has("http2: server wrote HEADERS stream=1 len="));
  // The one body byte goes with END_STREAM: no empty frame after it.
  EXPECT_TRUE(has("http2: server wrote DATA stream=1 len=1 flags=1")) << ::testing::PrintToString(lines);
  EXPECT_FALSE(has("http2: server wrote DATA stream=1 len=0"));
}

TEST(H2Test, WriteTimeoutResetsAStreamWhoseClientDoesNotRead) {
  std::latch failed(1);
  std::string failure;
  H2Server srv(
      [&](ResponseWriter& w, Request& r) {
        if (r.target != "/flood") {
          (void)w.Write("ok");
          return;
        }
        std::string chunk(16384, 'f');
        // 64 chunks of 16384 bytes make 1 MiB, far more than the 65535-byte window the client
        // grants by default, so a write has to stall.
        for (int i = 0; i < 64; i++) {
          auto n = w.Write(chunk);
          if (!n) {
            failure = n.error().Message();
            break;
          }
        }
        failed.count_down();
      },
      [](ServerOptions& o) { o.writeTimeout = 200ms; });
  auto c = srv.Connect();
  int32_t flood = c->Request("GET", "/flood");
  ASSERT_TRUE(c->Pump());
  failed.wait();  // the client reads nothing meanwhile: its window stays shut
  EXPECT_EQ(failure, "i/o timeout");
  ASSERT_TRUE(c->RunUntil([&] { return c->Done(flood); }));
  // Only the stream is given up; the request after it succeeds on the same connection.
  EXPECT_EQ(c->responses[flood].code, NGHTTP2_CANCEL);
  int32_t next = c->Request("GET", "/next");
  ASSERT_TRUE(c->RunUntil([&] { return c->Done(next); }));
  EXPECT_EQ(c->responses[next].body, "ok");
}

TEST(H2ConcurrencyTest, ClientResettingStreamsWhoseHandlersRunIsDropped) {
  // Reset streams stay counted while their handlers run: past twice the
  // stream limit the client is told to calm down and the connection closes.
  std::latch release(1);
  std::atomic<int> served{0};
  H2Server srv([&](ResponseWriter&, Request&) {
    served++;
    release.wait();
  });
  // Declared after srv and therefore destroyed before it, also when an assertion leaves the test
  // early.
  struct Release {
    std::latch& l;
    ~Release() { l.count_down(); }  // before the server waits for its handlers, whatever failed
  } releaseAtEnd{release};
  auto c = srv.Connect();
  std::vector<int32_t> ids;
  for (uint32_t round = 0; round < 3; round++) {
    for (uint32_t i = 0; i < 100; i++) ids.push_back(c->Request("GET", "/"));
    (void)c->Pump();  // fails once the server has closed
    // The first 100 handlers must be running before their streams are reset; a stream reset
    // earlier might never start one, and the count of 100 at the end would not hold.
    if (round == 0) {
      while (served.load() < 100) std::this_thread::yield();
    }
    // Only the ids of this round, the last 100 in the list.
    for (size_t i = ids.size() - 100; i < ids.size(); i++) c->Reset(ids[i], NGHTTP2_CANCEL);
    (void)c->Pump();
  }
  ASSERT_TRUE(c->RunUntil([&] { return c->Eof(); }, 30s));
  EXPECT_TRUE(c->goaway);
  EXPECT_EQ(c->goawayCode, NGHTTP2_ENHANCE_YOUR_CALM);
  EXPECT_EQ(served.load(), 100);  // no handler beyond the limit ran
}

TEST(H2Test, NghttpClientIsServed) {
  // scripts/install-deps.sh installs nghttp2-client; a machine without it fails here rather than passing untested.
  ASSERT_EQ(::access("/usr/bin/nghttp", X_OK), 0) << "nghttp (nghttp2-client) is not installed";
  H2Server srv([](ResponseWriter& w, Request& r) {
    auto b = ReadAll(*r.body, 1 << 20);
    (void)w.Write(r.protocol + " " + r.method + " " + std::to_string(b ? b->size() : 0));
  });
  // A writable array, because mkdtemp puts the generated name in place of the X's.
  char dir[] = "/tmp/h2testXXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  std::string data = std::string(dir) + "/body";
  FILE* f = std::fopen(data.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs(std::string(100000, 'q').c_str(), f);
  std::fclose(f);
  std::string caFile = std::string(dir) + "/ca.pem";
  FILE* caOut = std::fopen(caFile.c_str(), "w");
  ASSERT_NE(caOut, nullptr);
  PEM_write_X509(caOut, srv.pki->ca);
  std::fclose(caOut);
  // SSL_CERT_FILE makes the test CA the client's trusted root. The 2>&1 puts warnings and errors
  // into the captured output too, so the exact comparison at the end also fails on any of those.
  std::string cmd = "SSL_CERT_FILE=" + caFile + " /usr/bin/nghttp -t 10 -d " + data +
                    " https://localhost:" + std::to_string(srv.running->port) + "/ 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // Waits for the client to exit, so the files it reads can be removed only after this. The result
  // is a wait status, where 0 means a normal exit with code 0.
  int rc = ::pclose(p);
  std::remove(data.c_str());
  std::remove(caFile.c_str());
  ::rmdir(dir);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_EQ(out, "HTTP/2.0 POST 100000") << out;
}

}  // namespace
}  // namespace vorsel::http
