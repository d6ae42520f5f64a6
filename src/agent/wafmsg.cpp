#include "agent/wafmsg.h"

#include <atomic>
#include <random>
#include <span>

#include "agent/content_type.h"
#include "agent/formpost.h"
#include "agent/jsoniterate.h"
#include "agent/object_id.h"
#include "agent/whitelistparam.h"
#include "agent/xmliterate.h"
#include "core/ip.h"
#include "core/utf8.h"
#include "injection/querystring.h"
#include "injection/urldecode.h"
#include "ipv4/int.h"

namespace vorsel::agent {

namespace {

bool IsFilteredHeader(std::string_view name) {
  std::string lower = core::ToLower(name);
  return lower == "cookie" || lower == "set-cookie" || lower == "authorization" || lower == "x-auth-token";
}

// An IPv4-mapped peer (::ffff:a.b.c.d, also "[::ffff:a.b.c.d]:port") as the
// IPv4 address, as the proxy's own listeners show it: a module that reports
// the peer of a socket of both families must not slip past an address rule.
// Any other text is kept as sent.
std::string UnmappedPeer(std::string s) {
  // Without a colon the text is no IPv6 form: it is an IPv4 address, which
  // prints as it is written (four fields, no leading zeros), or kept as sent.
  if (s.find(':') == std::string::npos) return s;
  std::string_view port;
  std::string_view host = s;
  if (host.starts_with('[')) {
    const size_t close = host.find("]:");
    if (close == std::string_view::npos) return s;
    port = host.substr(close + 2);
    if (port.empty() || port.find_first_not_of("0123456789") != std::string_view::npos) return s;
    host = host.substr(1, close - 1);
  }
  const auto ip = core::ParseIP(host);
  if (!ip || !ip->Is4()) return s;
  std::string out = ip->String();
  if (!port.empty()) out.append(":").append(port);
  return out;
}

// A header name lowered as core::ToLower lowers it: an ASCII name of up to
// kShortName bytes (any the configuration names in practice) into buf,
// without a call or an allocation; any other into spill.
constexpr size_t kShortName = 64;
std::string_view LowerName(std::string_view name, char (&buf)[kShortName], std::string& spill) {
  if (name.size() <= kShortName) {
    size_t i = 0;
    for (; i < name.size(); ++i) {
      const char c = name[i];
      if (static_cast<unsigned char>(c) >= 0x80) break;
      buf[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    if (i == name.size()) return std::string_view(buf, i);
  }
  spill = core::ToLower(name);
  return spill;
}

// The IPv4 address as a number (big-endian order of its bytes); 0 for an
// IPv6 address.
uint32_t IPv4Number(const core::IP& ip) {
  const auto b = ip.To4();
  if (!b) return 0;
  return (uint32_t{(*b)[0]} << 24) | (uint32_t{(*b)[1]} << 16) | (uint32_t{(*b)[2]} << 8) | uint32_t{(*b)[3]};
}

int64_t RandomMillis() {
  thread_local std::minstd_rand gen{std::random_device{}()};
  return std::uniform_int_distribution<int64_t>(1, 100)(gen);
}

// The body arguments of a JSON or XML walk. A walk that fails gives the one body pair [name, body]. A walk that a
// limit stopped (pair budget, depth, element count) keeps the pairs it found, and when it stopped before the end of
// the body the body pair follows them, so what comes after the stop is still inspected.
Pairs BodyPairs(WalkResult r, std::string_view name, const std::string& body) {
  if (!Failed(r.err)) return Pairs(std::move(r.pairs));
  const auto* over = std::get_if<ResourceExceededError>(&r.err);
  if (over == nullptr) return Pairs{{std::string(name), body}};
  if (over->Offset < static_cast<int64_t>(body.size())) r.pairs.push_back({std::string(name), body});
  return Pairs(std::move(r.pairs));
}

}  // namespace

Pairs FilterHeaders(const HTTPHeader& h) {
  std::vector<Pair> out;
  for (const auto& f : h) {
    if (IsFilteredHeader(f.Name)) continue;
    for (const auto& v : f.Values) out.push_back({f.Name, v});
  }
  return Pairs(std::move(out));
}

gosh::HeaderMap NewHeaderMap(const Pairs& headers) {
  gosh::HeaderMap m;
  if (headers.empty()) return m;
  // The map borrows the list's texts: a share of the list keeps them alive and unchanged.
  m.AssignBorrowed(headers, headers.Share());
  return m;
}

bool WAFMsgIn::AddAttack(std::string_view attack) {
  Summation.Attacks.Mutable().emplace_back(attack);
  return true;
}

void WAFMsgIn::AddResponse(const RPCMsgIn2& update) {
  ResponseCode = update.ResponseCode;
  ResponseSize = update.ResponseSize;
  ResponseMillis = update.ResponseMillis;
  HeadersOut = update.HeadersOut;
  ResponseHeaders = NewHeaderMap(HeadersOut);
}

void WAFMsgIn::AddResponseFromHTTP(const HTTPResponse& resp) {
  ResponseCode = resp.StatusCode;
  HeadersOut = FilterHeaders(resp.Header);
  ResponseHeaders = NewHeaderMap(HeadersOut);
  ResponseSize = resp.ContentLength < 0 ? 0 : resp.ContentLength;
  ResponseMillis = RandomMillis();
}

SignalData WAFMsgIn::AddSignal(std::string_view stype, std::string_view location, std::string_view value,
                               std::string_view detector) {
  const SignalData* s = RecordSignal(stype, location, value, detector);
  return s != nullptr ? *s : SignalData{};
}

const SignalData* WAFMsgIn::RecordSignal(std::string_view stype, std::string_view location, std::string_view value,
                                         std::string_view detector) {
  if (WhitelistedParam(value, stype, Config)) return nullptr;
  return RecordSignal(stype, location, value, detector, nullptr);
}

const SignalData* WAFMsgIn::RecordSignal(std::string_view stype, std::string_view location, std::string_view value,
                                         std::string_view detector, const WhiteListParam* whitelist) {
  // Most configurations have no whitelist: no call then.
  if (whitelist != nullptr && WhitelistedParam(value, stype, whitelist)) return nullptr;
  // Made in place: each text copied once, straight into the list's signal (the signal is the maker's answer, made
  // where the list keeps it).
  struct Maker {
    std::string_view type, location, value, detector;
    operator SignalData() const {
      return SignalData{std::string(type), std::string(location), std::string(value), std::string(detector), 0};
    }
  };
  // A list of this record's alone with room takes the signal at once (SignalRoom for the rest).
  std::vector<SignalData>* list = Signals.MutableIfSole();
  if (list == nullptr || list->size() == list->capacity()) list = &SignalRoom();
  return &list->emplace_back(Maker{stype, location, value, detector});
}

core::Result<SignalData> WAFMsgIn::AddTag(std::span<const std::string_view> args) {
  if (args.size() < 2) return core::Err("AddTag needs at least two args");
  SignalData& s = NewSignal();
  s.Type.assign(args[0]);
  s.Detector.assign(args[1]);
  return s;
}

// A request that records one signal mostly records several: the list starts with room for a few, so that they
// are not moved on each of its first growths. As many as fit in 1 KiB: a block the allocator keeps for the thread's
// next one of its size (a larger block goes through its shared bins, several times the cost to take and give back).
std::vector<SignalData>& WAFMsgIn::SignalRoom() {
  constexpr size_t kFirstSignals = 1024 / sizeof(SignalData);
  auto& list = Signals.Mutable();
  if (list.capacity() == 0) list.reserve(kFirstSignals);
  return list;
}

SignalData& WAFMsgIn::NewSignal() { return SignalRoom().emplace_back(); }

core::Status WAFMsgIn::ClearSignals() {
  if (!Signals->empty()) Signals.Mutable().clear();
  return core::Ok();
}

bool WAFMsgIn::HasTag(std::string_view tag) const {
  for (const auto& s : *Signals)
    if (s.Type == tag) return true;
  return false;
}

std::optional<SignalData> WAFMsgIn::RemoveSignal(int64_t index) {
  if (index < 0 || index >= static_cast<int64_t>(Signals->size())) return std::nullopt;
  auto& list = Signals.Mutable();
  SignalData removed = std::move(list[static_cast<size_t>(index)]);
  list.erase(list.begin() + index);
  return removed;
}

core::Status WAFMsgIn::RemoveTag(std::span<const std::string_view> types) {
  if (types.empty()) return core::Err("RemoveTag needs at least one args");
  auto named = [&](const SignalData& s) {
    for (auto t : types)
      if (s.Type == t) return true;
    return false;
  };
  bool any = false;
  for (const auto& s : *Signals) any = any || named(s);
  if (any) std::erase_if(Signals.Mutable(), named);
  return core::Ok();
}

bool WAFMsgIn::SetAttr(std::string_view key, std::string_view value) {
  auto& attrs = Summation.Attrs.Mutable();
  auto it = attrs.find(key);
  if (it == attrs.end()) {
    attrs.emplace(std::string(key), std::string(value));
  } else {
    it->second.assign(value);
  }
  return true;
}

std::vector<std::string> WAFMsgIn::TagList() const {
  std::vector<std::string> out;
  out.reserve(Signals->size());
  for (const auto& s : *Signals) out.push_back(s.Type);
  return out;
}

std::string WAFMsgIn::TagsCSV() const {
  std::string out;
  const auto& list = *Signals;
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out.push_back(',');
    out.append(list[i].Type);
  }
  return out;
}

namespace {

// The index of a header list: the same map as NewHeaderMap makes, in the
// storage of m when it is a kept record's (empty, borrowing nothing).
void AssignHeaderMap(gosh::HeaderMap& m, const Pairs& headers, bool kept) {
  if (!kept) {
    m = NewHeaderMap(headers);
  } else if (!headers.empty()) {
    m.AssignBorrowed(headers, headers.Share());
  }
}

// The text as a new record has it (empty), its storage kept unless large.
void ClearText(std::string& s) {
  if (s.capacity() > kSpareTextBytes) {
    std::string().swap(s);
  } else {
    s.clear();
  }
}

// NewWAFMsgIn over the record agentin, whose texts it takes.
std::shared_ptr<WAFMsgIn> BuildWAFMsgIn(WAFMsgInSpare& spare, RPCMsgIn& agentin, std::string_view hostname,
                                        std::string_view clientIPHeader, const IPNetworks& localNetworks) {
  const bool kept = spare.rec != nullptr;
  std::shared_ptr<WAFMsgIn> m = kept ? std::move(spare.rec) : std::make_shared<WAFMsgIn>();
  if (IsObjectIDHex(agentin.RequestID)) {
    m->RequestIDStr = std::move(agentin.RequestID);
  } else {
    NewObjectIDInto(m->RequestIDStr);
  }
  m->AccessKeyID = std::move(agentin.AccessKeyID);
  m->ServerName = std::move(agentin.ServerName);
  m->Timestamp = agentin.Timestamp;
  m->RemoteAddr = UnmappedPeer(std::move(agentin.RemoteAddr));
  m->Method = std::move(agentin.Method);
  m->Scheme = std::move(agentin.Scheme);
  m->URI = std::move(agentin.URI);
  m->Protocol = std::move(agentin.Protocol);
  m->TLSProtocol = std::move(agentin.TLSProtocol);
  m->TLSCipher = std::move(agentin.TLSCipher);
  m->WAFResponse = agentin.WAFResponse;
  m->ResponseCode = agentin.ResponseCode;
  m->ResponseMillis = agentin.ResponseMillis;
  m->ResponseSize = agentin.ResponseSize;
  m->HeadersIn = std::move(agentin.HeadersIn);
  m->HeadersOut = std::move(agentin.HeadersOut);
  m->PostBody = std::move(agentin.PostBody);
  m->ServerHostname.assign(hostname);

  std::string_view uri = m->URI;
  size_t q = uri.find('?');
  if (q == std::string_view::npos) {
    (void)injection::UrldecodeInto(m->Path, uri);
  } else {
    (void)injection::UrldecodeInto(m->Path, uri.substr(0, q));
    m->Query.assign(uri.substr(q + 1));
  }

  AssignHeaderMap(m->RequestHeaders, m->HeadersIn, kept);
  AssignHeaderMap(m->ResponseHeaders, m->HeadersOut, kept);
  if (m->ServerName.empty()) m->ServerName.assign(m->RequestHeaders.Get("host"));
  (void)injection::UrldecodeInto(m->UserAgent, m->RequestHeaders.Get("user-agent"));
  std::string_view contentType = m->RequestHeaders.Get("content-type");
  std::string_view contentEncoding = m->RequestHeaders.Get("content-encoding");

  char lowered[kShortName];
  std::string longLowered;
  const std::string_view ipHeader = LowerName(clientIPHeader, lowered, longLowered);
  const ClientIPChoice chosen = ChooseClientIP(localNetworks, m->RequestHeaders.Get(ipHeader));
  if (!chosen.text.empty()) {
    m->ClientIP = UnmappedPeer(std::string(chosen.text));
    m->ClientIPSource.assign(ipHeader);
    // The address as read: its dotted form (the unmapped text) reads the same.
    m->ClientIPInt = IPv4Number(chosen.ip);
  } else {
    m->ClientIP = m->RemoteAddr;
    m->ClientIPSource = "socket";
    m->ClientIPInt = ipv4::FromDots(m->ClientIP).value_or(0);
  }

  if (!m->Query.empty()) {
    // Counted first, so the list is made at its size and no list of the pieces is.
    size_t pieces = 0;
    injection::QuerystringChopEach(m->Query, [&](std::string_view) { ++pieces; });
    Pairs args = std::move(spare.queryArgs);  // no other holder's: its pairs' texts are written over
    std::vector<Pair>& list = args.Mutable();
    list.resize(pieces);
    Pair* p = list.data();
    injection::QuerystringChopEach(m->Query, [&](std::string_view piece) {
      (void)injection::QuerystringSplitInto(piece, p->Name, p->Value);
      ++p;
    });
    m->QueryArgs = std::move(args);
  }

  if (!contentEncoding.empty()) return m;
  ContentType kind = GuessContentType(contentType);
  if (kind == kContentTypeXML) {
    static const XMLPairs kSettings{"/", 0, 25, true, false};
    m->PostArgs = BodyPairs(kSettings.Parse(m->PostBody), "xmlbody", m->PostBody);
  } else if (kind == kContentTypeForm) {
    m->PostArgs = Pairs(ParseFormPost(m->PostBody, 0));
  } else if (kind == kContentTypeJSON) {
    m->PostArgs = BodyPairs(JSONToPairs(m->PostBody, "", 0), "jsonbody", m->PostBody);
  }
  return m;
}

}  // namespace

std::shared_ptr<WAFMsgIn> NewWAFMsgIn(RPCMsgIn agentin, std::string_view hostname, std::string_view clientIPHeader,
                                      const IPNetworks& localNetworks) {
  WAFMsgInSpare none;
  return BuildWAFMsgIn(none, agentin, hostname, clientIPHeader, localNetworks);
}

std::shared_ptr<WAFMsgIn> NewWAFMsgIn(WAFMsgInSpare& spare, RPCMsgIn&& agentin, std::string_view hostname,
                                      std::string_view clientIPHeader, const IPNetworks& localNetworks) {
  return BuildWAFMsgIn(spare, agentin, hostname, clientIPHeader, localNetworks);
}

// A field added to WAFMsgIn is cleared here too (the size tells when one was).
static_assert(sizeof(WAFMsgIn) == 960, "KeepWAFMsgIn clears every field of WAFMsgIn");

void KeepWAFMsgIn(std::shared_ptr<WAFMsgIn>&& rec, WAFMsgInSpare& spare) {
  std::shared_ptr<WAFMsgIn> r = std::move(rec);
  if (!r || r.use_count() != 1) return;
  // Sole holder: order the clearing after the other holders' last reads.
  std::atomic_thread_fence(std::memory_order_acquire);
  WAFMsgIn& m = *r;
  constexpr size_t kSpareArgs = 64;
  if (m.QueryArgs.Unshared() && m.QueryArgs.size() <= kSpareArgs) {
    size_t bytes = 0;
    for (const Pair& p : m.QueryArgs) bytes += p.Name.capacity() + p.Value.capacity();
    if (bytes <= 8 * kSpareTextBytes) spare.queryArgs = std::move(m.QueryArgs);
  }
  for (std::string* s :
       {&m.AccessKeyID, &m.ServerName, &m.RemoteAddr, &m.Method, &m.Scheme, &m.URI, &m.Protocol, &m.TLSProtocol,
        &m.TLSCipher, &m.PostBody, &m.ServerHostname, &m.Path, &m.Query, &m.RequestIDStr, &m.ClientRequestID,
        &m.UserAgent, &m.ClientIP, &m.ClientIPSource, &m.ClientRequestIDHeader}) {
    ClearText(*s);
  }
  m.Timestamp = 0;
  m.WAFResponse = 0;
  m.ResponseCode = 0;
  m.ResponseMillis = 0;
  m.ResponseSize = 0;
  m.ClientIPInt = 0;
  // The indexes let go of the lists they borrowed from; a large one's entries are not kept.
  constexpr size_t kSpareEntries = 64;
  if (m.HeadersIn.size() > kSpareEntries) {
    m.RequestHeaders = gosh::HeaderMap();
  } else {
    m.RequestHeaders.AssignBorrowed(std::span<const Pair>(), nullptr);
  }
  m.ResponseHeaders = gosh::HeaderMap();
  m.HeadersIn.Reset();
  m.HeadersOut.Reset();
  m.QueryArgs.Reset();
  m.PostArgs.Reset();
  m.Config = MapAny();
  m.Summation.Attrs.Reset();
  m.Summation.Attacks.Reset();
  m.Signals.Reset();
  m.needsPostRequestCallback_ = false;
  spare.rec = std::move(r);
}

}  // namespace vorsel::agent
