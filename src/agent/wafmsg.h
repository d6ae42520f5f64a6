// WAFMsgIn: the inspected-request record, one HTTP request as the rules see it.
//
// NewWAFMsgIn builds it from a module's native request record: the request
// facts are taken over, the identifier kept (a module's 24-hex-digit
// RequestID, either case) or made (NewObjectID), the path and User-Agent
// percent-decoded, the query split into QueryArgs, both header lists indexed
// by lower-cased name, the client address chosen (the client-IP header read
// against the local networks, else the socket address; RemoteAddr and the
// chosen address show an IPv4-mapped address as the IPv4 one) and the body walked
// into PostArgs by its Content-Type (not when a Content-Encoding is set): a
// form, JSON or XML body gives its pairs; a JSON or XML body that fails to
// walk (other than by reaching a limit) gives the one pair ["jsonbody" or
// "xmlbody", the whole body]. It never fails.
//
// Ownership and sharing. The record is made on the heap (shared_ptr) and
// handed from call to call; it never copies a header text or the body:
//  - HeadersIn, HeadersOut (and QueryArgs, PostArgs) are Pairs: copy-on-write
//    lists shared with the module record they came from and, later, with the
//    upload record (ToSignal copies the handles). RequestHeaders and
//    ResponseHeaders borrow the texts of HeadersIn / HeadersOut and hold a
//    reference to those lists, which therefore stay unchanged while the
//    index lives.
//  - Signals and Summation's Attrs and Attacks are Cow handles, shared the
//    same way with the upload record.
//  Whoever changes a shared list or map (AddSignal here, redaction in the
//  upload record) changes its own copy, made at that moment if another
//  holder still refers to it: a shared list never changes under another
//  holder, so the module record, this record and the upload record may be
//  read on different threads. A holder that is done with a record (the
//  request handler, after queueing its upload record) should drop or move
//  its handles so that the next holder changes the lists in place.
//  - PostBody is moved in from the module record passed by value (pass
//    std::move(record) to avoid a copy of the body).
//  - Config is the rule set's configuration map (MapAny), lent by the rule
//    engine for each run (borrowed: the engine holds it until the run
//    returns) and empty after it; frozen after the init script, so runs only
//    read it.
//
// Thread safety: a record is used by one call at a time (the tracked-request
// list hands it from the pre-request to the update call); it has no lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/cow.h"
#include "agent/mapany.h"
#include "agent/networks.h"
#include "agent/pairs.h"
#include "agent/rpc_msg.h"
#include "agent/signal_data.h"
#include "core/error.h"
#include "gosh/header_map.h"

namespace vorsel::agent {

// An HTTP header as name and values (the reverse proxy's response headers).
struct HTTPHeaderField {
  std::string Name;
  std::vector<std::string> Values;
};
using HTTPHeader = std::vector<HTTPHeaderField>;

// The facts of an HTTP response that AddResponseFromHTTP takes.
struct HTTPResponse {
  int StatusCode = 0;
  int64_t ContentLength = -1;  // negative: not known
  HTTPHeader Header;
};

// Pairs [name, value] of every header value, leaving out "cookie",
// "set-cookie", "authorization" and "x-auth-token" in any case.
Pairs FilterHeaders(const HTTPHeader& h);

// The index of a header list; borrows the list's texts (see the contract above).
gosh::HeaderMap NewHeaderMap(const Pairs& headers);

struct WhiteListParam;
struct WAFMsgInSpare;

class WAFMsgIn {
 public:
  std::string AccessKeyID;
  std::string ServerName;
  int64_t Timestamp = 0;
  std::string RemoteAddr;
  std::string Method;
  std::string Scheme;
  std::string URI;
  std::string Protocol;
  std::string TLSProtocol;
  std::string TLSCipher;
  int32_t WAFResponse = 0;
  int32_t ResponseCode = 0;
  int64_t ResponseMillis = 0;
  int64_t ResponseSize = 0;
  Pairs HeadersIn;
  Pairs HeadersOut;
  std::string PostBody;
  std::string ServerHostname;
  std::string Path;
  std::string Query;
  std::string RequestIDStr;
  std::string ClientRequestID;
  std::string UserAgent;
  Pairs QueryArgs;
  Pairs PostArgs;
  std::string ClientIP;
  std::string ClientIPSource;
  uint32_t ClientIPInt = 0;
  MapAny Config;
  std::string ClientRequestIDHeader;  // never written; rules may read it
  ::vorsel::agent::Summation Summation;
  SignalList Signals;
  gosh::HeaderMap RequestHeaders;
  gosh::HeaderMap ResponseHeaders;

  // --- operations open to rules ---
  bool AddAttack(std::string_view attack);
  // The facts of an update call: response code, size, time and headers (shared).
  void AddResponse(const RPCMsgIn2& update);
  // The facts of a response the reverse proxy saw; ResponseMillis becomes a
  // pseudo-random whole number from 1 to 100.
  void AddResponseFromHTTP(const HTTPResponse& resp);
  // Appends and returns the signal, unless Config whitelists stype for the
  // parameter in value: then nothing is added and an empty signal returned.
  SignalData AddSignal(std::string_view stype, std::string_view location, std::string_view value,
                       std::string_view detector);
  // AddSignal without the copy: the signal as the list holds it (valid until the list next changes), or null when
  // it is whitelisted.
  const SignalData* RecordSignal(std::string_view stype, std::string_view location, std::string_view value,
                                 std::string_view detector);
  // RecordSignal with the whitelist of Config already looked up (WhiteListOf; null for none).
  const SignalData* RecordSignal(std::string_view stype, std::string_view location, std::string_view value,
                                 std::string_view detector, const WhiteListParam* whitelist);
  // args[0] the type, args[1] the detector; fewer than two: "AddTag needs at least two args".
  core::Result<SignalData> AddTag(std::span<const std::string_view> args);
  core::Status ClearSignals();
  bool GetNeedsPostRequestCallback() const { return needsPostRequestCallback_; }
  bool GetRequest() const { return needsPostRequestCallback_; }
  bool HasATag() const { return !Signals->empty(); }
  bool HasTag(std::string_view tag) const;
  bool NeedRequest() {
    needsPostRequestCallback_ = true;
    return true;
  }
  // The removed signal, or none for an index outside the list.
  std::optional<SignalData> RemoveSignal(int64_t index);
  // Keeps the signals whose type is none of types; none given: "RemoveTag needs at least one args".
  core::Status RemoveTag(std::span<const std::string_view> types);
  bool SetAttr(std::string_view key, std::string_view value);
  void SetClientRequestID(std::string_view val) { ClientRequestID.assign(val); }
  bool SetNeedsPostRequestCallback() { return NeedRequest(); }
  // WAFResponse takes the low 32 bits; returns code unchanged.
  int64_t SetResponse(int64_t code) {
    WAFResponse = static_cast<int32_t>(static_cast<uint32_t>(code));
    return code;
  }
  std::vector<std::string> TagList() const;
  std::string TagsCSV() const;

 private:
  friend void KeepWAFMsgIn(std::shared_ptr<WAFMsgIn>&& rec, WAFMsgInSpare& spare);
  std::vector<SignalData>& SignalRoom();  // the list to change, with room for a few signals
  SignalData& NewSignal();                // a new empty signal at the end of the list
  bool needsPostRequestCallback_ = false;
};

// The inspected request of a module record. hostname is the server-hostname
// option, clientIPHeader the client-ip-header option (any case).
std::shared_ptr<WAFMsgIn> NewWAFMsgIn(RPCMsgIn agentin, std::string_view hostname, std::string_view clientIPHeader,
                                      const IPNetworks& localNetworks);

// The storage a finished record leaves to the next one a thread makes: the
// record itself, every field as a new record has it but with its texts'
// storage kept, and its query list. Each is kept only when nothing else holds
// it (a tracked record, its upload record or a share of a list keep theirs).
struct WAFMsgInSpare {
  std::shared_ptr<WAFMsgIn> rec;
  Pairs queryArgs;
};

// NewWAFMsgIn built in the storage spare holds (taken from it): the same
// record in every field; without a spare record a new one is made. The texts
// of agentin are taken over; it may be left holding storage of the spare's.
std::shared_ptr<WAFMsgIn> NewWAFMsgIn(WAFMsgInSpare& spare, RPCMsgIn&& agentin, std::string_view hostname,
                                      std::string_view clientIPHeader, const IPNetworks& localNetworks);

// Gives rec's storage to spare when rec is its only holder (rec is released
// either way). Texts of more than kSpareTextBytes and the body's lists are
// not kept.
void KeepWAFMsgIn(std::shared_ptr<WAFMsgIn>&& rec, WAFMsgInSpare& spare);
inline constexpr size_t kSpareTextBytes = 2048;

}  // namespace vorsel::agent
