/*
 * Serves HTTP/2 connections over TLS by driving an nghttp2 session. Bytes read from the socket go
 * into the session, whose callbacks fill the streams and queue each finished request; AfterIO
 * takes requests from that queue and runs their handlers. A handler reads its body from the
 * stream's in buffer and writes its response to the out buffer, from which SendLocked makes
 * frames, seals them and flushes them. The session, the streams and the connection's flags are
 * shared between the loop and the handlers under one mutex, and a stream's condition variable
 * wakes the handler that waits on it. Once the connection is detached, the session is left alone
 * until the destructor deletes it.
 */
#include "http/h2.h"

#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

#include "http/stream.h"

namespace vorsel::http::detail {

namespace {

constexpr size_t kDefaultMaxFields = 1000;
constexpr auto kDefaultHeaderTimeout = std::chrono::seconds(10);
constexpr auto kDefaultIdleTimeout = std::chrono::minutes(2);
// The connection's receive window: the client may send this much ahead over
// all streams together. Each stream keeps the protocol's default window of
// 64 KiB, which bounds what a handler that does not read can hold back.
constexpr int32_t kConnectionWindow = 1 << 20;
// Response bytes queued per stream before its handler waits for room.
constexpr size_t kStreamOutCap = 64 * 1024;
// Sealed bytes waiting on the socket past which no more frames are made.
constexpr size_t kOutHigh = 256 * 1024;
// Frames are gathered until they reach this size and then sealed together, so that small frames do
// not each cost a Seal call.
constexpr size_t kSealChunk = 16 * 1024;
constexpr size_t kReadChunk = 16 * 1024;
// A zero or negative duration means no limit and gives no deadline, on which WaitFor waits without
// end.
std::optional<SteadyTime> After(SteadyTime from, std::chrono::nanoseconds d) {
  if (d.count() <= 0) return std::nullopt;
  return from + std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
}

// The table is indexed by the frame's type number, so its order must stay as it is: type 3 gives
// RST_STREAM, and type 10 or above gives UNKNOWN.
std::string_view FrameName(uint8_t type) {
  static constexpr std::string_view kNames[] = {"DATA",         "HEADERS", "PRIORITY", "RST_STREAM",    "SETTINGS",
                                                "PUSH_PROMISE", "PING",    "GOAWAY",   "WINDOW_UPDATE", "CONTINUATION"};
  if (type < std::size(kNames)) return kNames[type];
  return "UNKNOWN";
}

// Header fields a response over HTTP/2 must not carry.
bool ConnectionSpecific(std::string_view lower) {
  // The comparison is exact, so the name must be in lower case already; Commit lowers it first.
  return lower == "connection" || lower == "keep-alive" || lower == "proxy-connection" ||
         lower == "transfer-encoding" || lower == "upgrade" || lower == "te";
}

// Changes ASCII letters alone and leaves other bytes as they are, whatever the locale.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The value of a Content-Length field, or -1 when it is not a plain number.
int64_t ParseLength(std::string_view v) {
  // Eighteen digits at most keep the sum below from overflowing: 999999999999999999 is still under
  // the int64_t limit of about 9.2e18.
  if (v.empty() || v.size() > 18) return -1;
  int64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

// The slot is reserved once per process, on first use; MarkHTTP2 writes to it and SelectALPN reads
// from it.
int ExIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

int SelectALPN(SSL* ssl, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
               void*) {
  // A connection that MarkHTTP2 was not called for has null here and is not offered h2. The
  // function is asked at each handshake, so a changed setting applies to the next connection.
  const auto* on = static_cast<const std::function<bool()>*>(SSL_get_ex_data(ssl, ExIndex()));
  bool h2 = on != nullptr && *on && (*on)() && SSL_version(ssl) >= TLS1_2_VERSION;
  const unsigned char* h11 = nullptr;
  // The client's list is a run of names, each after one length byte. With h2 and http/1.1 offered,
  // i goes 0, 3, 12 and stops at the end. A zero length or one that runs past the list ends the
  // walk, and what was found before it still counts.
  for (unsigned int i = 0; i < inlen;) {
    unsigned int len = in[i];
    if (len == 0 || i + 1 + len > inlen) break;
    std::string_view proto(reinterpret_cast<const char*>(in + i + 1), len);
    // An offered h2 wins wherever it stands in the list; http/1.1 is merely remembered here and
    // chosen after the walk.
    if (h2 && proto == "h2") {
      *out = in + i + 1;
      *outlen = static_cast<unsigned char>(len);
      return SSL_TLSEXT_ERR_OK;
    }
    if (proto == "http/1.1" && h11 == nullptr) h11 = in + i + 1;
    i += 1 + len;
  }
  if (h11 != nullptr) {
    *out = h11;
    *outlen = 8;
    return SSL_TLSEXT_ERR_OK;
  }
  // With no protocol in common the handshake goes on without one being selected.
  return SSL_TLSEXT_ERR_NOACK;
}

}  // namespace

void InstallALPN(SSL_CTX* ctx) { SSL_CTX_set_alpn_select_cb(ctx, SelectALPN, nullptr); }

// Stores the pointer, not a copy, so the function must stay alive until the handshake has called
// it. The cast only fits the void* slot; SelectALPN reads it as const again.
void MarkHTTP2(SSL* ssl, const std::function<bool()>* enabled) {
  SSL_set_ex_data(ssl, ExIndex(), const_cast<std::function<bool()>*>(enabled));
}

// ---------------------------------------------------------------------------
// One stream: its request as it arrives and its response as the handler
// writes it. Every field is guarded by the connection's mutex.

struct H2Conn::Stream {
  explicit Stream(int32_t streamId) : id(streamId) {}
  const int32_t id;

  // The request's header block.
  std::string method, path, scheme, authority;
  // Kept apart from header: RunStream refuses a request with more than one Host and joins the
  // cookie fields into one.
  std::vector<std::string> hosts, cookies;
  Header header;
  size_t headerBytes = 0;
  size_t fields = 0;
  bool tooLarge = false;        // past the header byte or field limit
  bool headersDone = false;     // the block ended
  bool endWithHeaders = false;  // the block carried END_STREAM: no body

  // The request body: unread bytes are in[inPos, end).
  std::string in;
  size_t inPos = 0;
  bool inDone = false;  // the client ended its side
  uint64_t received = 0;
  bool bodyTooLarge = false;

  // The response: bytes not yet framed are out[outPos, end).
  std::string out;
  size_t outPos = 0;
  bool outDone = false;    // the handler's last byte is in out
  bool truncated = false;  // fewer bytes than its Content-Length: ends with a reset
  // Set by ReadBody when it runs dry and cleared by Resume, the one place that tells the session
  // to ask again.
  bool deferred = false;   // the session waits for resume_data
  // From here on nobody reads the body, so OnDataChunk drops what still arrives.
  bool handlerDone = false;

  // The session no longer knows the stream then, but the object lives on while a handler or the
  // ready queue holds it.
  bool closed = false;  // the session closed the stream
  uint32_t closeCode = 0;
  std::condition_variable cv;  // body bytes, response room, the stream's end
};

// The session's callbacks; user data is the H2Conn, and the mutex is held
// (every session call is made under it).
struct H2Callbacks {
  // Null for a stream that OnBeginHeaders made no object for, and after OnStreamClose has cleared
  // the pointer.
  static H2Conn::Stream* StreamOf(nghttp2_session* session, int32_t id) {
    return static_cast<H2Conn::Stream*>(nghttp2_session_get_stream_user_data(session, id));
  }

  static int OnBeginHeaders(nghttp2_session* session, const nghttp2_frame* frame, void* ud) {
    auto* c = static_cast<H2Conn*>(ud);
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    // The clock starts for trailers too, since a block of either kind can be left unfinished; the
    // stream object below is made for a request's block alone.
    c->headersSince_ = std::chrono::steady_clock::now();
    c->headersStream_ = frame->hd.stream_id;
    c->idleArmed_ = false;
    if (frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto s = std::make_shared<H2Conn::Stream>(frame->hd.stream_id);
    // The session gets a bare pointer while streams_ owns the object, so OnStreamClose must clear
    // the pointer before it erases the entry.
    nghttp2_session_set_stream_user_data(session, s->id, s.get());
    c->streams_[s->id] = std::move(s);
    return 0;
  }

  static int OnHeader(nghttp2_session* session, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* ud) {
    auto* c = static_cast<H2Conn*>(ud);
    // Trailer fields are dropped here.
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    H2Conn::Stream* s = StreamOf(session, frame->hd.stream_id);
    if (s == nullptr || s->tooLarge) return 0;
    const ServerOptions& o = *c->link_.options;
    const size_t maxFields = o.maxHeaderFields > 0 ? o.maxHeaderFields : kDefaultMaxFields;
    // Each field is charged 32 bytes on top of its text, as HTTP/2 counts a header list's size:
    // :method with GET costs 7 + 3 + 32 = 42.
    s->headerBytes += namelen + valuelen + 32;
    // Past a limit the fields so far are let go and later ones ignored, but the callback still
    // reports success: the block is read to its end, and RunStream can answer with 431.
    if (s->headerBytes > o.maxHeaderBytes || ++s->fields > maxFields) {
      s->tooLarge = true;
      s->header.Clear();
      s->cookies.clear();
      return 0;
    }
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    if (!n.empty() && n.front() == ':') {
      if (n == ":method") s->method = v;
      if (n == ":path") s->path = v;
      if (n == ":scheme") s->scheme = v;
      if (n == ":authority") s->authority = v;
    } else if (n == "host") {
      s->hosts.emplace_back(v);
    } else if (n == "cookie") {
      s->cookies.emplace_back(v);
    } else {
      s->header.Add(n, v);
    }
    return 0;
  }

  static int OnFrameRecv(nghttp2_session* session, const nghttp2_frame* frame, void* ud) {
    auto* c = static_cast<H2Conn*>(ud);
    if (c->verbose_) {
      c->Log("http2: server read " + std::string(FrameName(frame->hd.type)) +
             " stream=" + std::to_string(frame->hd.stream_id) + " len=" + std::to_string(frame->hd.length) +
             " flags=" + std::to_string(frame->hd.flags));
    }
    const bool end = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    H2Conn::Stream* s = frame->hd.stream_id != 0 ? StreamOf(session, frame->hd.stream_id) : nullptr;
    if (frame->hd.type == NGHTTP2_HEADERS) {
      // The block is complete, so the clock that OnBeginHeaders started stops before AfterIO next
      // sets the deadline.
      if (c->headersStream_ == frame->hd.stream_id) c->headersSince_.reset();
      if (s != nullptr && frame->headers.cat == NGHTTP2_HCAT_REQUEST && !s->headersDone) {
        s->headersDone = true;
        s->endWithHeaders = end;
        c->served_ = true;
        auto it = c->streams_.find(s->id);
        // The queue holds a reference of its own, so a stream that is reset before its handler
        // begins is still a valid object when AfterIO takes it.
        if (it != c->streams_.end()) c->ready_.push_back(it->second);
      }
    }
    // END_STREAM on a HEADERS frame ends a request without a body as well as one that closes with
    // trailers.
    if (s != nullptr && end && (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA)) {
      s->inDone = true;
      s->cv.notify_all();
    }
    return 0;
  }

  // A header block that is refused as invalid does not reach OnFrameRecv, so its clock has to be
  // stopped here.
  static int OnInvalidFrameRecv(nghttp2_session*, const nghttp2_frame* frame, int, void* ud) {
    auto* c = static_cast<H2Conn*>(ud);
    if (c->headersStream_ == frame->hd.stream_id) c->headersSince_.reset();
    return 0;
  }

  static int OnDataChunk(nghttp2_session* session, uint8_t, int32_t id, const uint8_t* data, size_t len, void* ud) {
    auto* c = static_cast<H2Conn*>(ud);
    // The connection's window is given back at once: what waits unread
    // holds back only its own stream.
    nghttp2_session_consume_connection(session, len);
    H2Conn::Stream* s = StreamOf(session, id);
    if (s == nullptr) return 0;
    const auto& limit = c->link_.options->maxBodyBytes;
    // The chunk that passes the limit is dropped whole: with a limit of 100 and 90 received, a
    // chunk of 20 makes 110 and none of it is kept, while a chunk of 10 still fits.
    if (s->handlerDone || s->bodyTooLarge || (limit && s->received + len > *limit)) {
      if (!s->handlerDone && !s->bodyTooLarge) {
        s->bodyTooLarge = true;
        s->cv.notify_all();
      }
      // No Read will ever take these bytes, so their window goes back now.
      nghttp2_session_consume_stream(session, id, len);
      return 0;
    }
    s->received += len;
    // The stream's window is not given back here but in H2Body::Read, as the handler takes the
    // bytes; that is what slows a client down to its handler's pace.
    s->in.append(reinterpret_cast<const char*>(data), len);
    s->cv.notify_all();
    return 0;
  }

  static int OnStreamClose(nghttp2_session* session, int32_t id, uint32_t code, void* ud) {
    auto* c = static_cast<H2Conn*>(ud);
    if (c->headersStream_ == id) c->headersSince_.reset();
    H2Conn::Stream* s = StreamOf(session, id);
    if (s == nullptr) return 0;
    // The outcome is recorded and the waiters woken before the erase below, which may drop the
    // last reference; s must not be touched after it.
    s->closed = true;
    s->closeCode = code;
    s->cv.notify_all();
    nghttp2_session_set_stream_user_data(session, id, nullptr);
    c->streams_.erase(id);
    return 0;
  }

  static int OnFrameSend(nghttp2_session* session, const nghttp2_frame* frame, void* ud) {
    auto* c = static_cast<H2Conn*>(ud);
    if (c->verbose_) {
      c->Log("http2: server wrote " + std::string(FrameName(frame->hd.type)) +
             " stream=" + std::to_string(frame->hd.stream_id) + " len=" + std::to_string(frame->hd.length) +
             " flags=" + std::to_string(frame->hd.flags));
    }
    if ((frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
      // The answer is complete while the client still sends: it may stop.
      H2Conn::Stream* s = StreamOf(session, frame->hd.stream_id);
      if (s != nullptr && s->outDone && !s->inDone) {
        nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_NO_ERROR);
      }
    }
    return 0;
  }

  // Called from inside nghttp2_session_mem_send, hence under the mutex, to fill one DATA frame
  // with up to length bytes of the response.
  static ssize_t ReadBody(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                          nghttp2_data_source* source, void*) {
    auto* s = static_cast<H2Conn::Stream*>(source->ptr);
    size_t avail = s->out.size() - s->outPos;
    size_t n = std::min(length, avail);
    if (n > 0) {
      std::memcpy(buf, s->out.data() + s->outPos, n);
      s->outPos += n;
      if (s->outPos == s->out.size()) {
        s->out.clear();
        // The sent part is cut off only once it is more than half the buffer, so fewer bytes are
        // moved than dropped: at 60 of 100 sent, 40 move to the front.
        s->outPos = 0;
      } else if (s->outPos > s->out.size() / 2) {
        s->out.erase(0, s->outPos);
        s->outPos = 0;
      }
      // Send may be waiting for room in the queue.
      s->cv.notify_all();
    }
    if (s->outPos == s->out.size() && s->outDone) {
      // This error makes the session reset this one stream, so the client does not take a short
      // body for a complete one; the connection goes on.
      if (s->truncated) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return static_cast<ssize_t>(n);
    }
    if (n == 0) {
      // The session leaves the stream out until nghttp2_session_resume_data is called; without the
      // flag, Resume would not know to call it.
      s->deferred = true;
      return NGHTTP2_ERR_DEFERRED;
    }
    return static_cast<ssize_t>(n);
  }

  static nghttp2_session_callbacks* Make() {
    nghttp2_session_callbacks* cb = nullptr;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cb, OnBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(cb, OnHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, OnFrameRecv);
    nghttp2_session_callbacks_set_on_invalid_frame_recv_callback(cb, OnInvalidFrameRecv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, OnDataChunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, OnStreamClose);
    nghttp2_session_callbacks_set_on_frame_send_callback(cb, OnFrameSend);
    return cb;
  }
};

// ---------------------------------------------------------------------------
// The handler's view of a stream.

namespace {

using Lock = std::unique_lock<std::mutex>;

// Waits on the stream until ready() holds; false when the deadline passed
// first.
template <class Ready>
bool WaitFor(Lock& lock, H2Conn::Stream& s, const std::optional<SteadyTime>& deadline, Ready ready) {
  // The condition is tested again after each wake, because the stream's one condition variable
  // serves body bytes, room and closing alike. If the deadline passes just as the condition comes
  // true, that counts as ready.
  while (!ready()) {
    if (!deadline) {
      s.cv.wait(lock);
    } else if (s.cv.wait_until(lock, *deadline) == std::cv_status::timeout && !ready()) {
      return false;
    }
  }
  return true;
}

}  // namespace

// The response side of a stream. The first Send submits the header block; each Send moves buf_
// into the stream's queue and waits while that is full. Finish sends the last part, and Reset
// gives the stream up. The shared pointer keeps the stream valid after the session has closed it.
class H2Writer : public BufferedWriter<H2Writer> {
 public:
  H2Writer(H2Conn& c, std::shared_ptr<H2Conn::Stream> s, bool head, std::optional<SteadyTime> deadline)
      : BufferedWriter(head), c_(c), s_(std::move(s)), deadline_(deadline) {}

  core::Status Complete() override { return Finish(); }

  // Ends the response after the handler returned (or when it asked to, with
  // Complete); once only.
  core::Status Finish() {
    // A repeated call sends nothing and reports a failure if there has been one, so a handler may
    // call Complete before RunStream calls Finish.
    if (finished_) return failed_ ? core::Err(failure_) : core::Ok();
    finished_ = true;
    // A handler that wrote nothing still gets an answer: status 200 with an empty body.
    if (!wroteHeader_) WriteHeader(200);
    if (failed_) return core::Err(failure_);
    return Send(true);
  }

  // Ends the stream with RST_STREAM.
  void Reset(uint32_t code) {
    Lock lock(c_.mu_);
    s_->outDone = true;
    // A closed stream needs no reset, and a detached connection's session must not be used.
    if (c_.detached_ || s_->closed) return;
    nghttp2_submit_rst_stream(c_.session_, NGHTTP2_FLAG_NONE, s_->id, code);
    c_.SendLocked();
  }

 private:
  friend class BufferedWriter<H2Writer>;

  // Why the stream can take no more response bytes, or empty. mu_ held.
  std::string StreamErrorLocked() const {
    if (c_.detached_ || c_.broken_) return "use of closed network connection";
    if (s_->closed) return "http2: stream closed";
    return "";
  }

  // The response's header fields; called once, mu_ held. Returns whether a
  // body follows.
  bool Commit(bool final, std::vector<std::string>& store) {
    committed_ = true;
    bool bodyAllowed = BodyAllowed(status_);
    std::string cl = header_.Get("Content-Length");
    declared_ = -1;
    // A Content-Length that does not parse is removed rather than sent; declared_ stays at -1,
    // which means that no length was promised.
    if (!cl.empty()) {
      declared_ = ParseLength(cl);
      if (declared_ < 0) header_.Del("Content-Length");
    }
    if (!bodyAllowed) {
      header_.Del("Content-Length");
      declared_ = -1;
    }
    // If the first Send is also the last, buf_ holds the whole body and its length is known: a
    // handler that writes 5 bytes and returns gets Content-Length 5. For HEAD none is made up.
    if (bodyAllowed && declared_ < 0 && final && !head_) {
      declared_ = static_cast<int64_t>(buf_.size());
      header_.Set("Content-Length", std::to_string(declared_));
    }
    // The store is a flat list of name, value, name, value. The status comes first because HTTP/2
    // wants pseudo-fields ahead of the regular ones.
    store.push_back(":status");
    store.push_back(std::to_string(status_));
    bool hasDate = false;
    for (const auto& [name, values] : header_.All()) {
      // A name or value that is not valid is left out by itself, and the rest of the response
      // still goes out.
      if (!ValidHeaderName(name)) continue;
      std::string lower = Lower(name);
      if (ConnectionSpecific(lower)) continue;
      if (lower == "date") hasDate = true;
      for (const auto& v : values) {
        if (!ValidHeaderValue(v)) continue;
        store.push_back(lower);
        store.push_back(v);
      }
    }
    if (!hasDate) {
      store.push_back("date");
      store.push_back(HttpDate());
    }
    if (head_ || !bodyAllowed) return false;
    // A final Send with an empty buffer has no body, so END_STREAM can go with the header block.
    return !(final && buf_.empty());
  }

  core::Status Send(bool final) {
    Lock lock(c_.mu_);
    if (std::string e = StreamErrorLocked(); !e.empty()) return Fail(std::move(e));
    if (!committed_) {
      std::vector<std::string> store;
      bool body = Commit(final, store);
      std::vector<nghttp2_nv> nva;
      nva.reserve(store.size() / 2);
      // The entries point into the store's strings, so they are made after Commit has finished
      // growing it: a reallocation would move the strings. The session copies names and values
      // during the submit, after which the store may go.
      for (size_t i = 0; i + 1 < store.size(); i += 2) {
        nva.push_back({reinterpret_cast<uint8_t*>(store[i].data()), reinterpret_cast<uint8_t*>(store[i + 1].data()),
                       store[i].size(), store[i + 1].size(), NGHTTP2_NV_FLAG_NONE});
      }
      nghttp2_data_provider prd{};
      prd.source.ptr = s_.get();
      prd.read_callback = H2Callbacks::ReadBody;
      // Set before anything is sent, since OnFrameSend looks at it when the HEADERS frame goes out
      // to decide whether the client may stop sending.
      if (!body) s_->outDone = true;
      int rv = nghttp2_submit_response(c_.session_, s_->id, nva.data(), nva.size(), body ? &prd : nullptr);
      if (rv != 0) return Fail(std::string("http2: ") + nghttp2_strerror(rv));
      if (!body) {
        buf_.clear();
        c_.SendLocked();
        return core::Ok();
      }
    }
    // Later calls for a response without a body get here; their bytes are dropped, and as outDone
    // is already set the final step below does nothing.
    if (head_ || !BodyAllowed(status_)) buf_.clear();
    size_t pos = 0;
    while (pos < buf_.size()) {
      // The wait releases the mutex, which lets the loop send and make room. With 100 KiB to write
      // and an empty queue, the first pass appends 64 KiB and the other 36 KiB follow as ReadBody
      // drains the queue.
      bool room = WaitFor(lock, *s_, deadline_,
                          [&] { return s_->out.size() - s_->outPos < kStreamOutCap || !StreamErrorLocked().empty(); });
      if (!room) {
        buf_.clear();
        // Reset takes the same mutex itself, so it has to be free.
        lock.unlock();
        Reset(NGHTTP2_CANCEL);
        return Fail("i/o timeout");
      }
      // The wait also ends when the stream or the connection is gone, so this must be looked at
      // before appending.
      if (std::string e = StreamErrorLocked(); !e.empty()) return Fail(std::move(e));
      size_t n = std::min(buf_.size() - pos, kStreamOutCap - (s_->out.size() - s_->outPos));
      s_->out.append(buf_, pos, n);
      pos += n;
      if (final && pos == buf_.size()) MarkDone();  // the last bytes go with END_STREAM
      Resume();
    }
    buf_.clear();
    // The final call brought no bytes, so the end of the stream still has to be queued and sent.
    if (final && !s_->outDone) {
      MarkDone();
      Resume();
    }
    return core::Ok();
  }

  void MarkDone() {
    s_->outDone = true;
    // With a Content-Length of 10 and 7 bytes written the response is truncated; with none
    // declared, -1, it cannot be.
    s_->truncated = declared_ >= 0 && written_ < declared_;
  }

  // Tells the session more is queued and lets it send. mu_ held.
  void Resume() {
    if (s_->deferred) {
      s_->deferred = false;
      nghttp2_session_resume_data(c_.session_, s_->id);
    }
    c_.SendLocked();
  }

  H2Conn& c_;
  const std::shared_ptr<H2Conn::Stream> s_;
  const std::optional<SteadyTime> deadline_;
};

// The request side of a stream: Read hands over buffered bytes, waits when there are none, and
// gives the stream's window back for what it took. It refers to the writer to learn whether the
// response has begun, so it must not outlive it.
class H2Body : public Body {
 public:
  H2Body(H2Conn& c, std::shared_ptr<H2Conn::Stream> s, const H2Writer& w, bool expectContinue,
         std::optional<SteadyTime> deadline)
      : c_(c), s_(std::move(s)), w_(w), expectContinue_(expectContinue), deadline_(deadline) {}

  core::Result<size_t> Read(std::span<char> buf) override {
    Lock lock(c_.mu_);
    H2Conn::Stream& s = *s_;
    if (buf.empty()) return size_t{0};
    // The interim answer is sent when the handler first reads, and not if body bytes or the end of
    // the body are already here. The flag is cleared first, so it is sent at most once.
    if (expectContinue_ && !s.inDone && s.inPos == s.in.size()) {
      expectContinue_ = false;
      // Once the final answer has begun, a 100 Continue would come after it.
      if (w_.Committed()) return core::Err("http: request body read after the response began");
      if (!c_.detached_ && !s.closed) {
        static uint8_t kStatus[] = ":status";
        static uint8_t k100[] = "100";
        // The 7 and 3 are the lengths of the two texts without their terminating zero.
        nghttp2_nv nv{kStatus, k100, 7, 3, NGHTTP2_NV_FLAG_NONE};
        nghttp2_submit_headers(c_.session_, NGHTTP2_FLAG_NONE, s.id, nullptr, &nv, 1, nullptr);
        c_.SendLocked();
      }
    }
    bool ok = WaitFor(lock, s, deadline_, [&] {
      return s.inPos < s.in.size() || s.inDone || s.bodyTooLarge || s.closed || c_.detached_ || c_.broken_;
    });
    // Buffered bytes are handed over before a timeout, a reset or a lost connection is reported.
    if (s.inPos < s.in.size()) {
      size_t n = std::min(buf.size(), s.in.size() - s.inPos);
      std::memcpy(buf.data(), s.in.data() + s.inPos, n);
      s.inPos += n;
      if (s.inPos == s.in.size()) {
        s.in.clear();
        s.inPos = 0;
      }
      if (!c_.detached_ && !s.closed) {
        // The session turns this into a window update once enough has gathered, and SendLocked
        // sends it.
        nghttp2_session_consume_stream(c_.session_, s.id, n);
        c_.SendLocked();
      }
      return n;
    }
    if (!ok) return core::Err("i/o timeout");
    // Looked at before inDone: the client may have ended a body whose excess was dropped, and that
    // must not read as a normal end.
    if (s.bodyTooLarge)
      return core::Err(core::Error(core::ErrorCode::kResourceExceeded, "http: request body too large"));
    if (s.inDone) return size_t{0};
    if (c_.detached_ || c_.broken_) return core::Err("use of closed network connection");
    // The stream closed before the client ended its body: an error code means a reset, while
    // NO_ERROR is reported as an unexpected end.
    if (s.closeCode != NGHTTP2_NO_ERROR) return core::Err("http2: stream reset");
    return core::Err("unexpected EOF");
  }

 private:
  H2Conn& c_;
  const std::shared_ptr<H2Conn::Stream> s_;
  const H2Writer& w_;
  bool expectContinue_;
  const std::optional<SteadyTime> deadline_;
};

// ---------------------------------------------------------------------------
// The connection.

H2Conn::H2Conn(H2Link link)
    : link_(std::move(link)),
      verbose_(link_.options->http2Verbose && link_.options->http2Verbose() && link_.options->errorLog) {
  static nghttp2_session_callbacks* const callbacks = H2Callbacks::Make();
  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  // Windows must come back only through the consume calls in OnDataChunk, H2Body::Read and
  // RunStream; with automatic updates a client could go on sending to a handler that does not
  // read.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  nghttp2_session_server_new2(&session_, callbacks, this, opt);
  nghttp2_option_del(opt);
}

H2Conn::~H2Conn() {
  if (session_ != nullptr) nghttp2_session_del(session_);
  auto gone = std::move(link_.gone);
  if (gone) gone();
}

void H2Conn::Log(std::string_view text) const {
  if (link_.options->errorLog) link_.options->errorLog(text);
}

// The mutex must be held. A stream may be in more than one of the sets and be notified twice,
// which does no harm as waiters test their condition again.
void H2Conn::Wake() {
  for (auto& [id, s] : streams_) s->cv.notify_all();
  for (auto& s : ready_) s->cv.notify_all();
  // Streams already closed in the session but still served are woken by
  // their own waits seeing detached_ or broken_ (each waits on its own cv).
  for (auto* s : serving_) s->cv.notify_all();
}

bool H2Conn::Start() {
  {
    Lock lock(mu_);
    if (session_ == nullptr) {
      // link_.close is called with the mutex released, here as in the other methods.
      lock.unlock();
      link_.close();
      return true;
    }
    link_.sock->SetWriteDeadline(std::chrono::steady_clock::now());  // nothing waits on the loop
    const auto maxList = static_cast<uint32_t>(std::min<size_t>(link_.options->maxHeaderBytes, UINT32_MAX));
    nghttp2_settings_entry iv[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams},
                                   {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, maxList}};
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, iv, std::size(iv));
    // Stream 0 stands for the connection as a whole.
    nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
  }
  // Sends the settings and reads whatever has already arrived, without waiting for an event.
  return OnEvents(EPOLLIN);
}

// Reads until the socket has no more; false means the connection is to be closed. The session
// calls the callbacks from within nghttp2_session_mem_recv, so they run under the mutex held here.
bool H2Conn::ReadLocked() {
  char buf[kReadChunk];
  for (;;) {
    IoResult r = link_.tls->TryRead(buf, sizeof buf);
    if (r.status == IoStatus::kWouldBlock) return true;
    if (r.status != IoStatus::kOk) return false;
    ssize_t rv = nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(buf), r.n);
    if (rv < 0) {
      if (verbose_) Log(std::string("http2: server session: ") + nghttp2_strerror(static_cast<int>(rv)));
      return false;
    }
    // A client that keeps opening streams while their handlers still run
    // (resetting them as it goes) is told to calm down and dropped.
    if (ready_.size() + running_ > 2 * kMaxConcurrentStreams) {
      nghttp2_session_terminate_session(session_, NGHTTP2_ENHANCE_YOUR_CALM);
      // Sends the GOAWAY just queued, before the caller closes the connection.
      SendLocked();
      return false;
    }
  }
}

// Turns what the session has queued into sealed bytes and flushes them; the mutex must be held.
// Handlers call it as well as the loop. Once broken_ is set, later calls return at once, so the
// close below is posted a single time.
void H2Conn::SendLocked() {
  if (detached_ || broken_) return;
  for (;;) {
    if (link_.tls->Unsent() >= kOutHigh) break;  // the socket lags; the rest on EPOLLOUT
    const uint8_t* data = nullptr;
    ssize_t n = nghttp2_session_mem_send(session_, &data);
    if (n < 0) {
      broken_ = true;
      break;
    }
    if (n == 0) break;
    // The session's bytes are valid only until its next call, so they are copied.
    plain_.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
    if (plain_.size() >= kSealChunk) {
      if (!link_.tls->Seal(plain_.data(), plain_.size())) broken_ = true;
      plain_.clear();
    }
  }
  if (!broken_ && !plain_.empty()) {
    if (!link_.tls->Seal(plain_.data(), plain_.size())) broken_ = true;
    plain_.clear();
  }
  if (!broken_) {
    IoResult r = link_.tls->TryFlush();
    if (r.status != IoStatus::kOk && r.status != IoStatus::kWouldBlock) broken_ = true;
  }
  if (broken_) {
    Wake();
    // The loop closes the connection (this may be a handler's thread).
    link_.loop->Post([self = shared_from_this()] {
      {
        Lock lock(self->mu_);
        if (self->detached_) return;
      }
      self->link_.close();
    });
  }
}

// All three are needed: a closed stream has left streams_ while its handler still runs, and a
// stream whose handler has ended stays in streams_ until its last frames are sent.
bool H2Conn::IdleLocked() const { return streams_.empty() && ready_.empty() && running_ == 0; }

bool H2Conn::OnEvents(uint32_t) {
  // Keeps the object alive to the end of the call, even if closing drops the other references.
  auto self = shared_from_this();
  bool failed = false;
  {
    Lock lock(mu_);
    if (detached_) return true;
    failed = !ReadLocked();
    // Runs after a failed read too, so that a GOAWAY the session has queued for a protocol error
    // can still go out.
    SendLocked();
  }
  if (failed) {
    link_.close();
    return true;
  }
  return AfterIO();
}

// Runs the waiting requests one after another, then sets the connection's deadline. It closes
// instead when the connection is broken, or when nothing is being served, nothing is unsent, and
// either the session is finished or a GOAWAY was sent.
bool H2Conn::AfterIO() {
  auto self = shared_from_this();
  for (;;) {
    std::shared_ptr<Stream> next;
    bool close = false;
    bool more = false;
    {
      Lock lock(mu_);
      if (detached_) return true;
      close = broken_ ||
              (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_) && IdleLocked() &&
               link_.tls->Unsent() == 0) ||
              (goingAway_ && IdleLocked() && link_.tls->Unsent() == 0);
      while (!close && !ready_.empty() && running_ < kMaxConcurrentStreams) {
        std::shared_ptr<Stream> s = std::move(ready_.front());
        ready_.pop_front();
        if (s->closed) continue;  // reset before its handler began
        // Counted under the same lock that took it from the queue; otherwise the connection could
        // look idle in between and be closed.
        running_++;
        serving_.insert(s.get());
        next = std::move(s);
        break;
      }
      // The flag keeps a single continuation outstanding however many requests are waiting.
      more = next && !ready_.empty() && !dispatchPosted_;
      if (more) dispatchPosted_ = true;
    }
    if (close) {
      link_.close();
      return true;
    }
    if (!next) break;
    if (more) {
      // Should the handler wait and the loop go to another thread, that
      // thread serves the streams still waiting.
      link_.loop->PostResume([self] {
        {
          Lock lock(self->mu_);
          self->dispatchPosted_ = false;
        }
        return self->AfterIO();
      });
    }
    bool owned = link_.loop->Call([&] { RunStream(next); });
    // The loop was left to another runner while the handler waited. The remaining work is posted
    // to it, and this call does not touch the deadline.
    if (!owned) {
      link_.loop->PostResume([self] { return self->AfterIO(); });
      return false;
    }
  }
  // The connection's deadline: a header block in progress, or the idle
  // wait (the first request's wait is the header time).
  std::optional<SteadyTime> when;
  {
    Lock lock(mu_);
    if (detached_) return true;
    const ServerOptions& o = *link_.options;
    // An unset header timeout means 10 seconds, and a shorter read timeout wins: with a read
    // timeout of 5 seconds, the limit is 5.
    auto headerTime = o.headerTimeout.count() > 0 ? o.headerTimeout : std::chrono::nanoseconds(kDefaultHeaderTimeout);
    if (o.readTimeout.count() > 0) headerTime = std::min(headerTime, o.readTimeout);
    auto idleTime = o.idleTimeout.count() > 0   ? o.idleTimeout
                    : o.readTimeout.count() > 0 ? o.readTimeout
                                                : std::chrono::nanoseconds(kDefaultIdleTimeout);
    if (headersSince_) {
      // Counted from the start of the block, so fields that trickle in do not extend it.
      when = After(*headersSince_, headerTime);
      idleArmed_ = false;
    } else if (IdleLocked()) {
      // The end of the idle wait is fixed when it begins, so frames such as PING do not push it
      // on. Both times are above zero here, so After has a value to give.
      if (!idleArmed_) {
        idleAt_ = *After(std::chrono::steady_clock::now(), served_ ? idleTime : headerTime);
        idleArmed_ = true;
      }
      when = idleAt_;
    } else {
      // While streams are open the connection has no deadline; the handlers' reads and writes have
      // their own.
      idleArmed_ = false;
    }
  }
  link_.loop->SetDeadline(link_.pollable, when);
  return true;
}

bool H2Conn::OnDeadline() {
  {
    Lock lock(mu_);
    if (detached_) return true;
    if (!headersSince_ && !IdleLocked()) return true;  // stale: streams are being served
    // The idle wait ran out (GOAWAY first), or a header block never ended.
    nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
    SendLocked();
  }
  link_.close();
  return true;
}

void H2Conn::Shutdown() {
  bool close = false;
  {
    Lock lock(mu_);
    if (detached_ || goingAway_) return;
    goingAway_ = true;
    // The GOAWAY names the last stream that was processed, so the client knows which requests to
    // send elsewhere. Streams still open are served to the end, and AfterIO closes the connection
    // after them.
    nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                          NGHTTP2_NO_ERROR, nullptr, 0);
    SendLocked();
    close = broken_ || (IdleLocked() && link_.tls->Unsent() == 0);
  }
  if (close) link_.close();
}

void H2Conn::Detach() {
  Lock lock(mu_);
  if (detached_) return;
  // Set before the waiters are woken, so that they see it and return with an error.
  detached_ = true;
  Wake();
}

// Serves one request: builds it from the stream, refuses it or calls the handler, ends the
// response, and then settles the stream's accounts. AfterIO has already counted it in running_ and
// serving_.
void H2Conn::RunStream(const std::shared_ptr<Stream>& s) {
  const ServerOptions& o = *link_.options;
  const SteadyTime start = std::chrono::steady_clock::now();
  Request req;
  int refuse = 0;
  std::string refuseText;
  {
    Lock lock(mu_);
    req.method = std::move(s->method);
    // A CONNECT request names its target in :authority.
    req.target = req.method == "CONNECT" ? s->authority : std::move(s->path);
    req.protocol = "HTTP/2.0";
    req.protoMajor = 2;
    req.protoMinor = 0;
    req.header = std::move(s->header);
    // HTTP/2 lets a client split its cookies over several fields: a=1 and b=2 become one field,
    // a=1; b=2.
    if (!s->cookies.empty()) {
      std::string joined;
      for (const auto& c : s->cookies) {
        if (!joined.empty()) joined += "; ";
        joined += c;
      }
      req.header.Set("Cookie", joined);
    }
    req.host = !s->authority.empty() ? s->authority : (s->hosts.empty() ? std::string() : s->hosts.front());
    // Comes first, since fields past the limit were dropped and the later checks would judge an
    // incomplete request.
    if (s->tooLarge) {
      refuse = 431;
      refuseText = "431 Request Header Fields Too Large";
    } else if (s->hosts.size() > 1) {
      refuse = 400;
      refuseText = "400 Bad Request: too many Host headers";
    } else if (!ValidHost(req.host)) {
      refuse = 400;
      refuseText = "400 Bad Request: malformed Host header";
    }
    // END_STREAM on the header block means no body, whatever Content-Length says.
    if (s->endWithHeaders) {
      req.contentLength = 0;
    } else if (req.header.Has("Content-Length")) {
      req.contentLength = ParseLength(req.header.Get("Content-Length"));
    }
    // A declared length over the limit is refused before the handler runs; a body of undeclared
    // length is caught in OnDataChunk as it arrives.
    if (!refuse && o.maxBodyBytes && req.contentLength > 0 &&
        static_cast<uint64_t>(req.contentLength) > *o.maxBodyBytes) {
      refuse = 413;
      refuseText = "413 Request Entity Too Large";
    }
  }
  req.remoteAddr = link_.remote;
  req.localAddr = link_.local;
  req.tls = link_.tlsState;
  bool expectContinue = false;
  for (const auto& v : req.header.Values("Expect")) {
    if (Lower(v) == "100-continue") expectContinue = true;
  }

  // The write and read deadlines both count from the start of this call, not from each single
  // operation.
  H2Writer w(*this, s, req.method == "HEAD", After(start, o.writeTimeout));
  bool faulted = false;
  if (refuse != 0) {
    w.Headers().Set("Content-Type", "text/plain; charset=utf-8");
    w.WriteHeader(refuse);
    (void)w.Write(refuseText);
  } else {
    req.body = std::make_unique<H2Body>(*this, s, w, expectContinue, After(start, o.readTimeout));
    // An exception must not leave this call, or the accounts below would not be settled; it costs
    // this one stream and not the connection.
    try {
      o.handler->ServeHTTP(w, req);
    } catch (const std::exception& e) {
      faulted = true;
      Log("http: panic serving " + link_.remote + ": " + e.what());
    } catch (...) {
      faulted = true;
      Log("http: panic serving " + link_.remote + ": unknown exception");
    }
    // The body refers to w, and req is declared before w and so outlives it; the body therefore
    // has to go now.
    req.body.reset();
  }
  if (faulted || !w.Finish()) w.Reset(NGHTTP2_INTERNAL_ERROR);

  Lock lock(mu_);
  // Set under the same lock that clears the buffer, so no later chunk can be stored in between.
  s->handlerDone = true;
  running_--;
  serving_.erase(s.get());
  // What the handler left unread gives its window back; later bytes are
  // dropped as they come.
  size_t unread = s->in.size() - s->inPos;
  s->in.clear();
  s->inPos = 0;
  if (detached_) return;
  if (unread > 0 && !s->closed) nghttp2_session_consume_stream(session_, s->id, unread);
  // When connections are not to be kept, a GOAWAY goes out after the first request served; AfterIO
  // closes once the other streams are finished.
  if (!goingAway_ && !link_.keepAlive()) {
    goingAway_ = true;
    nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                          NGHTTP2_NO_ERROR, nullptr, 0);
  }
  // Sends the window updates and any GOAWAY queued above.
  SendLocked();
}

}  // namespace vorsel::http::detail
