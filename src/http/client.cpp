/*
 * Carries out HTTP and HTTPS exchanges on libcurl, following redirects itself instead of leaving
 * them to the library. A call checks the request, takes the client's lock, and then runs one
 * transfer per hop, each with freshly set options on a handle that is reused. The library's
 * callbacks fill a per-hop state with status, header fields and body, and can end the transfer
 * early by returning a short count. The flags they leave there are read once the transfer ends, to
 * tell a wanted stop from a failure. A hop then yields an error, the next URL, or the final
 * response.
 */
#include "http/client.h"

#include <charconv>

#include <curl/curl.h>

#include <mutex>

#include "core/sprintf.h"
#include "http/proxy_env.h"

namespace vorsel::http {
namespace {

constexpr const char* kCipherList = "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-SHA:AES128-SHA";

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Owns a header list. libcurl does not copy the list it is given, so the object must live until
// the transfer using it is over.
struct SList {
  curl_slist* list = nullptr;
  ~SList() { curl_slist_free_all(list); }
  bool Append(const std::string& line) {
    // On failure curl_slist_append returns null and leaves the old list as it was. Keeping the
    // result apart until it is checked lets the destructor still free the earlier nodes.
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next == nullptr) return false;
    list = next;
    return true;
  }
};

// What the callbacks of one hop fill.
struct HopState {
  Header headers;
  std::string body;
  // Largest body that may be stored; a body of exactly this size passes. Not applied when discard
  // is set.
  std::size_t cap = 0;
  bool discard = false;
  bool skip = false;      // stop once the final response's header fields have ended
  bool stopped = false;   // ... and that happened
  long status = 0;        // of the response whose header fields are being read
  bool overflow = false;  // the body passed cap, or its Content-Length announced that it would
};

// 300 and 304 are left out, so they are returned to the caller like any ordinary answer.
bool IsRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The status of a status line "HTTP/1.1 200 OK"; 0 when there is none.
long StatusOf(std::string_view line) {
  // For "HTTP/1.1 200 OK" the space is at index 8 and the three characters from index 9 give 200.
  // The code must parse to its end: "2x0" stops after the 2 and gives 0.
  size_t sp = line.find(' ');
  if (sp == std::string_view::npos) return 0;
  std::string_view code = line.substr(sp + 1, 3);
  long n = 0;
  auto [p, ec] = std::from_chars(code.data(), code.data() + code.size(), n);
  return ec == std::errc() && p == code.data() + code.size() ? n : 0;
}

// libcurl takes a return value other than len as a write error and ends the transfer. With cap 10
// and 8 bytes held, a chunk of 4 would make 12: overflow is set, nothing of the chunk is stored,
// and 0 ends the hop.
size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<HopState*>(user);
  size_t len = size * n;
  if (s->discard) return len;
  if (s->body.size() + len > s->cap) {
    s->overflow = true;
    return 0;
  }
  s->body.append(data, len);
  return len;
}

// libcurl calls this once per header line, including the status line and the blank line that ends
// the fields. The data is not null-terminated, hence the view with an explicit length. As in
// OnBody, returning 0 ends the transfer.
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<HopState*>(user);
  size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    s->headers.Clear();  // a new response (after 1xx): keep only the last one's fields
    s->status = StatusOf(line);
    return len;
  }
  // The test on 200 lets the blank line after a 1xx block pass. A redirect with a Location is not
  // stopped either: it runs to its end, with its body dropped because Do sets discard along with
  // skip.
  if (line.empty() && s->skip && s->status >= 200 && !(IsRedirect(s->status) && s->headers.Has("Location"))) {
    // A final answer whose body is not wanted: end the exchange here.
    s->stopped = true;
    return 0;
  }
  if (line.empty() && !s->discard) {
    // End of the fields: a body announced above the cap is refused before any of it is read.
    std::string cl = s->headers.Get("Content-Length");
    uint64_t n = 0;
    auto [p, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), n);
    // Only a value that parses whole counts as an announcement; otherwise OnBody's running check
    // decides. A length equal to the cap passes. Redirect responses are held to the cap as well.
    if (!cl.empty() && ec == std::errc() && p == cl.data() + cl.size() && n > s->cap) {
      s->overflow = true;
      return 0;
    }
    return len;
  }
  auto colon = line.find(':');
  // Lines without a colon or without a name are ignored, not treated as errors. The closing blank
  // line also leaves here when discard is set.
  if (colon == std::string_view::npos || colon == 0) return len;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  s->headers.Add(line.substr(0, colon), value);
  return len;
}

// Sorts libcurl's result into the kinds a caller can test. kBadRequest is provisional, since Do
// turns it into kProtocol once a peer was reached. The default also takes the CURLE_FAILED_INIT
// that Perform returns when the multi interface fails.
ClientErrorKind KindOf(CURLcode rc) {
  switch (rc) {
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return ClientErrorKind::kBadRequest;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return ClientErrorKind::kResolve;
    case CURLE_COULDNT_CONNECT:
    case CURLE_PROXY:
      return ClientErrorKind::kConnect;
    case CURLE_OPERATION_TIMEDOUT:
      return ClientErrorKind::kTimeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_USE_SSL_FAILED:
      return ClientErrorKind::kTLS;
    default:
      return ClientErrorKind::kProtocol;
  }
}

const char* KindText(ClientErrorKind k) {
  switch (k) {
    case ClientErrorKind::kBadRequest:
      return "unusable request";
    case ClientErrorKind::kProxy:
      return "proxy choice failed";
    case ClientErrorKind::kResolve:
      return "name resolution failed";
    case ClientErrorKind::kConnect:
      return "connect failed";
    case ClientErrorKind::kTLS:
      return "tls failed";
    case ClientErrorKind::kTimeout:
      return "time limit exceeded";
    case ClientErrorKind::kRedirectRefused:
      return "redirect refused";
    case ClientErrorKind::kTooManyRedirects:
      return "too many redirects";
    case ClientErrorKind::kBodyTooLarge:
      return "response body too large";
    case ClientErrorKind::kProtocol:
      return "exchange failed";
    case ClientErrorKind::kCancelled:
      return "cancelled";
  }
  // The switch has no default, so a compiler that warns about unhandled enumerators can point out
  // a newly added kind.
  return "exchange failed";
}

// Runs the transfer of h on m until it ends or cancel closes (then
// *cancelled is set). The connection stays in m's cache for the next one.
CURLcode Perform(CURLM* m, CURL* h, const core::StopSignal* cancel, bool* cancelled) {
  // Fails before the cancel callback is registered, so there is nothing to undo on this path.
  if (curl_multi_add_handle(m, h) != CURLM_OK) return CURLE_FAILED_INIT;
  // A close wakes the poll below at once (the wake-up is kept when it comes
  // before the poll).
  const uint64_t wake = cancel != nullptr ? cancel->AddCallback([m] { curl_multi_wakeup(m); }) : 0;
  CURLcode rc = CURLE_OK;
  for (bool done = false; !done;) {
    // Checked before each step of the transfer: a signal that was closed beforehand ends the
    // exchange without any network work, and one that closes during the poll is seen on the next
    // round.
    if (cancel != nullptr && cancel->IsClosed()) {
      *cancelled = true;
      rc = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    int running = 0;
    if (curl_multi_perform(m, &running) != CURLM_OK) {
      rc = CURLE_FAILED_INIT;
      break;
    }
    int left = 0;
    // Reads the queue until it is empty. The result is copied out here because the message is no
    // longer valid after the handle is removed.
    while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) {
        rc = msg->data.result;
        done = true;
      }
    }
    if (done) break;
    // Returns early on socket activity, a library timer or the cancel wake-up; 1000 ms is only the
    // longest wait.
    if (curl_multi_poll(m, nullptr, 0, 1000, nullptr) != CURLM_OK) {
      rc = CURLE_FAILED_INIT;
      break;
    }
  }
  // Every way out of the loop comes through here. The callback holds m, and h has to leave the
  // multi handle before Do can add it again for the next hop.
  if (cancel != nullptr) cancel->RemoveCallback(wake);
  curl_multi_remove_handle(m, h);
  return rc;
}

}  // namespace

struct Client::Handle {
  CURL* curl = nullptr;
  CURLM* multi = nullptr;  // holds the connection cache
  ~Handle() {
    // The easy handle goes first, in the order libcurl asks for, as the multi handle owns the
    // connections it used. Either pointer may be null if its creation failed.
    if (curl != nullptr) curl_easy_cleanup(curl);
    if (multi != nullptr) curl_multi_cleanup(multi);
  }
};

ProxyFunc EnvironmentProxyFunc() {
  return [](std::string_view url) { return EnvironmentProxy().ProxyFor(url); };
}

Client::Client(ClientOptions options) : options_(std::move(options)) { GlobalInit(); }
// Defined here because destroying the unique_ptr needs the complete Handle, which the header only
// declares.
Client::~Client() = default;

ClientResult<ClientResponse> Client::Do(const ClientRequest& request) {
  const std::string firstURL = request.url;
  auto fail = [&](ClientErrorKind kind, std::string_view detail) {
    std::string text = core::Sprintf("%s %q: %s", request.method, RedactURL(firstURL), KindText(kind));
    if (!detail.empty()) {
      text += ": ";
      text += detail;
    }
    return std::unexpected(ClientError{kind, core::Error(std::move(text))});
  };

  // Validation comes before the lock, so an unusable request fails without waiting for another
  // exchange to finish.
  for (const auto& [name, value] : request.headers) {
    if (!ValidHeaderName(name) || !ValidHeaderValue(value)) {
      return fail(ClientErrorKind::kBadRequest, core::Sprintf("invalid header field %q", name));
    }
  }
  if (request.method.empty() || !ValidHeaderName(request.method)) {
    return fail(ClientErrorKind::kBadRequest, core::Sprintf("invalid method %q", request.method));
  }

  // Held for the whole exchange, network waits included, because all hops share one handle. The
  // deadline is computed after this, so time spent waiting for the lock does not count against it.
  std::lock_guard lock(mu_);
  if (!handle_) {
    handle_ = std::make_unique<Handle>();
    handle_->curl = curl_easy_init();
    handle_->multi = curl_multi_init();
  }
  CURL* h = handle_->curl;
  if (h == nullptr || handle_->multi == nullptr)
    return fail(ClientErrorKind::kProtocol, "cannot make a transfer handle");

  const bool timed = options_.timeout.count() > 0;
  const auto deadline = std::chrono::steady_clock::now() + options_.timeout;
  const ProxyFunc& proxyFn = options_.proxy;

  std::string method = request.method;
  std::string url = request.url;
  // POST, PUT and PATCH take the body path even when the body is empty, so that a zero length is
  // sent.
  bool sendBody = !request.body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
  int redirects = 0;

  for (;;) {
    auto a = SplitURLAuthority(url);
    // Plain http can only come from the caller's own URL, since redirect targets are checked for
    // https before they get here.
    if (!a || (a->scheme != "http" && a->scheme != "https")) {
      return fail(ClientErrorKind::kBadRequest,
                  a ? core::Sprintf("unsupported protocol scheme %q", a->scheme) : a.error().What());
    }
    auto proxy = proxyFn ? proxyFn(url) : EnvironmentProxy().ProxyFor(url);
    if (!proxy) return fail(ClientErrorKind::kProxy, proxy.error().What());

    long timeoutMs = 0;
    if (timed) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // Each hop gets what is left of one limit: with 30000 ms in all and 12000 used, the next
      // gets 18000. Zero must fail here because libcurl reads a timeout of 0 as no limit.
      if (left.count() <= 0) return fail(ClientErrorKind::kTimeout, "");
      timeoutMs = static_cast<long>(left.count());
    }

    // Clears the previous hop's options too, so a POST turned into a GET does not inherit its body
    // or method.
    curl_easy_reset(h);  // keeps the connection cache
    HopState state;
    state.cap = options_.maxBodyBytes;
    // HEAD is included because its Content-Length describes a body that never comes; the cap check
    // in OnHeader would otherwise refuse a large one.
    state.discard = request.discardBody || request.skipBody || method == "HEAD";
    state.skip = request.skipBody;
    char errbuf[CURL_ERROR_SIZE] = {0};

    SList hdrs;
    bool hasContentType = false, hasAccept = false;
    for (const auto& [name, value] : request.headers) {
      if (CanonicalHeaderKey(name) == "Content-Type") hasContentType = true;
      if (CanonicalHeaderKey(name) == "Accept") hasAccept = true;
      // "Name;" sends a header with an empty value; "Name:" would remove it.
      hdrs.Append(value.empty() ? name + ";" : name + ": " + value);
    }
    // "Name:" with no value removes a header that libcurl would add by itself: Expect for larger
    // bodies, a form Content-Type with post fields, and Accept for any type.
    hdrs.Append("Expect:");
    if (!hasContentType) hdrs.Append("Content-Type:");
    if (!hasAccept) hdrs.Append("Accept:");
    if (request.closeConnection) hdrs.Append("Connection: close");

    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // Off so that the scheme check, the proxy choice, the remaining time and the method are worked
    // out again for each hop.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps the library from using signals for timeouts, which a process with several threads
    // needs.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(h, CURLOPT_SSL_CIPHER_LIST, kCipherList);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!options_.caFile.empty()) {
      curl_easy_setopt(h, CURLOPT_CAINFO, options_.caFile.c_str());
      // An https proxy has its certificate checked against separate settings, so the same roots
      // are given twice.
      curl_easy_setopt(h, CURLOPT_PROXY_CAINFO, options_.caFile.c_str());
    }
    if (!options_.caPath.empty()) {
      curl_easy_setopt(h, CURLOPT_CAPATH, options_.caPath.c_str());
      curl_easy_setopt(h, CURLOPT_PROXY_CAPATH, options_.caPath.c_str());
    }
    // An empty proxy text turns the library's own environment lookup off.
    curl_easy_setopt(h, CURLOPT_PROXY, proxy->has_value() ? (*proxy)->c_str() : "");
    if (timed) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeoutMs);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, hdrs.list);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &state);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &OnHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &state);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    if (method == "GET" && !sendBody) {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
      // Tells the library to expect no body; a custom method word alone would leave it waiting for
      // one.
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
      if (sendBody) {
        // The explicit size allows zero bytes within the body. The data is not copied, so
        // request.body must stay unchanged until Perform returns.
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
      }
      // Post fields make the method POST, so others such as PUT replace the word. A DELETE without
      // a body starts from the default GET and has its word replaced the same way.
      if (method != "POST" || !sendBody) curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    bool cancelled = false;
    CURLcode rc = Perform(handle_->multi, h, request.cancel, &cancelled);
    if (cancelled) return fail(ClientErrorKind::kCancelled, "");
    // A write error with stopped set is the end OnHeader asked for, and counts as success.
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && state.stopped)) {
      // Tested before KindOf, which would see just a write error and report kProtocol.
      if (state.overflow) {
        return fail(ClientErrorKind::kBodyTooLarge, core::Sprintf("more than %d bytes", options_.maxBodyBytes));
      }
      std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
      ClientErrorKind kind = KindOf(rc);
      // The library also calls an answer that is not HTTP an unsupported
      // protocol: once a peer was reached the request was made, and what
      // failed is the exchange.
      char* peer = nullptr;
      if (kind == ClientErrorKind::kBadRequest && curl_easy_getinfo(h, CURLINFO_PRIMARY_IP, &peer) == CURLE_OK &&
          peer != nullptr && *peer != '\0') {
        kind = ClientErrorKind::kProtocol;
      }
      return fail(kind, detail);
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (status == 0) status = state.status;

    if (options_.maxRedirects > 0 && IsRedirect(status) && state.headers.Has("Location")) {
      char* next = nullptr;
      curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &next);
      // The library gives the absolute target here, with a relative Location already resolved
      // against the current URL.
      if (next == nullptr) return fail(ClientErrorKind::kProtocol, "unusable Location in a redirect");
      std::string target(next);
      auto t = SplitURLAuthority(target);
      if (!t || t->scheme != "https") {
        return fail(ClientErrorKind::kRedirectRefused,
                    core::Sprintf("to %q: only https is followed", RedactURL(target)));
      }
      // With a limit of 10, ten redirects are followed and the eleventh fails.
      if (redirects >= options_.maxRedirects) {
        return fail(ClientErrorKind::kTooManyRedirects, core::Sprintf("stopped after %d redirects", redirects));
      }
      ++redirects;
      // A 303 turns every method but HEAD into GET, while 301 and 302 change only POST. A PUT
      // answered with 302 is therefore repeated with its body.
      if ((status == 303 && method != "HEAD") || ((status == 301 || status == 302) && method == "POST")) {
        method = "GET";
        sendBody = false;
      }
      url = std::move(target);
      continue;
    }

    // Filled from the last hop only, as each hop starts with a new state. The body is empty for
    // HEAD, discardBody and skipBody.
    ClientResponse resp;
    resp.status = static_cast<int>(status);
    resp.headers = std::move(state.headers);
    resp.body = std::move(state.body);
    resp.url = url;
    resp.redirects = redirects;
    return resp;
  }
}

}  // namespace vorsel::http
