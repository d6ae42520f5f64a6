// The upload batch: the MessagePack document every collector upload carries,
// and the records it is made of.
//
//   UploadBatch  {Meta: MetaCore, Metrics: Metrics or nil, Signals: [Signal], Errors: [Error]}
//   MetaCore     the agent metadata snapshot, 50 fields (map16 de 00 32)
//   Signal       one request record, 26 fields (map16 de 00 1a)
//   Error        one log record of the agent, 4 fields (fixmap 84)
//   LogLevel     int32: LogLevelDebug 1, LogLevelInfo 2, LogLevelWarn 3, LogLevelError 4
//
// Every record has the five codec operations of msgp/record.h and is read with
// kUploadRecordRules. Writing: every key, in declaration order; texts in their
// smallest str form (never bin); signed fields in their smallest signed form
// (200 is d1 00 c8); unsigned fields in their smallest unsigned form; floats as
// float64; times as extension 5 with 12 bytes (seconds, then nanoseconds); empty
// lists 90 and empty maps 80, never nil; only the batch's Metrics (and each of
// its containers) may be nil. Msgsize is an upper bound of the written size, so
// MarshalMsg of a batch into an empty buffer allocates once.
//
// BatchJSON gives the same batch as the JSON of the debug dump: the same keys
// in the same order, except that a few fields are left out when empty
// (ServerHostname of Error; HostPlatformFamily, HostVirtSystem, HostVirtRole,
// HostInstanceType of MetaCore; Scheme, TLSProtocol, TLSCipher, AccessKeyID of
// Signal); times as RFC 3339 in UTC with only the fraction digits needed; maps
// sorted by key; an absent metrics reference, an empty queue and an absent
// list or map (headers, signals, attributes, attacks) are null.
//
// Thread safety: plain values; the codecs take no locks, so a record must not
// change while it is written or read. A batch's Metrics must be a snapshot
// that no other thread updates.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "agent/pairs.h"
#include "agent/signal_data.h"
#include "core/error.h"
#include "core/json.h"
#include "msgp/record.h"
#include "msgp/types.h"
#include "scriptengine/metrics.h"

namespace vorsel::agent {

enum LogLevel : int32_t {
  LogLevelDebug = 1,
  LogLevelInfo = 2,
  LogLevelWarn = 3,
  LogLevelError = 4,
};

// The agent metadata of one upload (filled by the metadata snapshot).
struct MetaCore {
  std::string ServerHostname;
  std::string ServerOS;
  int32_t ServerNumCPU = 0;
  int32_t AgentEnabled = 0;
  std::string ServerArch;
  double ServerCPUPercent = 0;
  std::string HostName;
  uint64_t HostUptime = 0;
  std::string HostOS;
  std::string HostPlatform;
  std::string HostPlatformFamily;
  std::string HostPlatformVersion;
  std::string HostVirtSystem;
  std::string HostVirtRole;
  std::string HostInstanceType;
  std::string AgentAddress;
  std::string AgentVersion;
  std::string AgentBuildID;
  std::string AgentArgs;
  std::string AgentTimezone;
  std::string AgentCGroupName;
  int32_t AgentTimezoneOffset = 0;
  int32_t AgentMaxProcs = 0;
  int32_t AgentPID = 0;
  int32_t HostCPUMhz = 0;
  double AgentCPUPercent = 0;
  std::string ModuleType;
  std::string ModuleVersion;
  std::string ModuleServer;
  msgp::Time ModuleLastInitDate;
  int64_t ModuleUptimeSeconds = 0;
  int64_t AgentTimestampUTC = 0;
  msgp::Time AgentWAFConfigDate;
  int64_t AgentWAFConfigCounter = 0;
  int64_t AgentCurrentRequests = 0;
  int64_t AgentNumGoroutines = 0;
  int64_t ConnectionsTotal = 0;
  int64_t ConnectionsOpen = 0;
  int64_t ConnectionsDropped = 0;
  int64_t ConnReadBytes = 0;
  int64_t ConnWriteBytes = 0;
  int64_t AgentTotalRequests = 0;
  int64_t RequestsUpdate = 0;
  int64_t RequestsPost = 0;
  int64_t AgentUptimeSeconds = 0;
  uint64_t AgentMemAlloc = 0;
  uint64_t AgentNumGC = 0;
  double AgentTotalGCPauseMilli = 0;
  int64_t UploadMetadataFailures = 0;
  std::map<std::string, double> AgentDecisionTimes;

  friend bool operator==(const MetaCore&, const MetaCore&) = default;

  static constexpr msgp::RecordRules kMsgpRules = msgp::kUploadRecordRules;
  static constexpr auto MsgpFields() {
    using R = MetaCore;
    using msgp::F;
    return std::tuple{F("ServerHostname", &R::ServerHostname),
                      F("ServerOS", &R::ServerOS),
                      F("ServerNumCPU", &R::ServerNumCPU),
                      F("AgentEnabled", &R::AgentEnabled),
                      F("ServerArch", &R::ServerArch),
                      F("ServerCPUPercent", &R::ServerCPUPercent),
                      F("HostName", &R::HostName),
                      F("HostUptime", &R::HostUptime),
                      F("HostOS", &R::HostOS),
                      F("HostPlatform", &R::HostPlatform),
                      F("HostPlatformFamily", &R::HostPlatformFamily),
                      F("HostPlatformVersion", &R::HostPlatformVersion),
                      F("HostVirtSystem", &R::HostVirtSystem),
                      F("HostVirtRole", &R::HostVirtRole),
                      F("HostInstanceType", &R::HostInstanceType),
                      F("AgentAddress", &R::AgentAddress),
                      F("AgentVersion", &R::AgentVersion),
                      F("AgentBuildID", &R::AgentBuildID),
                      F("AgentArgs", &R::AgentArgs),
                      F("AgentTimezone", &R::AgentTimezone),
                      F("AgentCGroupName", &R::AgentCGroupName),
                      F("AgentTimezoneOffset", &R::AgentTimezoneOffset),
                      F("AgentMaxProcs", &R::AgentMaxProcs),
                      F("AgentPID", &R::AgentPID),
                      F("HostCPUMhz", &R::HostCPUMhz),
                      F("AgentCPUPercent", &R::AgentCPUPercent),
                      F("ModuleType", &R::ModuleType),
                      F("ModuleVersion", &R::ModuleVersion),
                      F("ModuleServer", &R::ModuleServer),
                      F("ModuleLastInitDate", &R::ModuleLastInitDate),
                      F("ModuleUptimeSeconds", &R::ModuleUptimeSeconds),
                      F("AgentTimestampUTC", &R::AgentTimestampUTC),
                      F("AgentWAFConfigDate", &R::AgentWAFConfigDate),
                      F("AgentWAFConfigCounter", &R::AgentWAFConfigCounter),
                      F("AgentCurrentRequests", &R::AgentCurrentRequests),
                      F("AgentNumGoroutines", &R::AgentNumGoroutines),
                      F("ConnectionsTotal", &R::ConnectionsTotal),
                      F("ConnectionsOpen", &R::ConnectionsOpen),
                      F("ConnectionsDropped", &R::ConnectionsDropped),
                      F("ConnReadBytes", &R::ConnReadBytes),
                      F("ConnWriteBytes", &R::ConnWriteBytes),
                      F("AgentTotalRequests", &R::AgentTotalRequests),
                      F("RequestsUpdate", &R::RequestsUpdate),
                      F("RequestsPost", &R::RequestsPost),
                      F("AgentUptimeSeconds", &R::AgentUptimeSeconds),
                      F("AgentMemAlloc", &R::AgentMemAlloc),
                      F("AgentNumGC", &R::AgentNumGC),
                      F("AgentTotalGCPauseMilli", &R::AgentTotalGCPauseMilli),
                      F("UploadMetadataFailures", &R::UploadMetadataFailures),
                      F("AgentDecisionTimes", &R::AgentDecisionTimes)};
  }
  VORSEL_MSGP_CODEC()
};

// One request record, built from an inspected request (ToSignal) and redacted
// before it is queued.
struct Signal {
  std::string RequestIDStr;
  std::string ServerHostname;
  int64_t Timestamp = 0;
  std::string ServerName;
  std::string Scheme;
  std::string URI;
  std::string Path;
  std::string UserAgent;
  std::string RemoteAddr;
  std::string RemoteHostname;
  std::string RemoteCountryCode;
  std::string Method;
  std::string Protocol;
  std::string TLSProtocol;
  std::string TLSCipher;
  Pairs HeadersIn;
  int32_t WAFResponse = 0;
  int32_t ResponseCode = 0;
  int64_t ResponseSize = 0;
  int64_t ResponseMillis = 0;
  Pairs HeadersOut;
  int64_t AgentLatencyMillis = 0;
  int64_t AgentDecisionMillis = 0;
  agent::Summation Summation;
  agent::SignalList SignalList;
  std::string AccessKeyID;

  friend bool operator==(const Signal&, const Signal&) = default;

  static constexpr msgp::RecordRules kMsgpRules = msgp::kUploadRecordRules;
  static constexpr auto MsgpFields() {
    using R = Signal;
    using msgp::F;
    return std::tuple{F("RequestIDStr", &R::RequestIDStr),
                      F("ServerHostname", &R::ServerHostname),
                      F("Timestamp", &R::Timestamp),
                      F("ServerName", &R::ServerName),
                      F("Scheme", &R::Scheme),
                      F("URI", &R::URI),
                      F("Path", &R::Path),
                      F("UserAgent", &R::UserAgent),
                      F("RemoteAddr", &R::RemoteAddr),
                      F("RemoteHostname", &R::RemoteHostname),
                      F("RemoteCountryCode", &R::RemoteCountryCode),
                      F("Method", &R::Method),
                      F("Protocol", &R::Protocol),
                      F("TLSProtocol", &R::TLSProtocol),
                      F("TLSCipher", &R::TLSCipher),
                      F("HeadersIn", &R::HeadersIn),
                      F("WAFResponse", &R::WAFResponse),
                      F("ResponseCode", &R::ResponseCode),
                      F("ResponseSize", &R::ResponseSize),
                      F("ResponseMillis", &R::ResponseMillis),
                      F("HeadersOut", &R::HeadersOut),
                      F("AgentLatencyMillis", &R::AgentLatencyMillis),
                      F("AgentDecisionMillis", &R::AgentDecisionMillis),
                      F("Summation", &R::Summation),
                      F("SignalList", &R::SignalList),
                      F("AccessKeyID", &R::AccessKeyID)};
  }
  VORSEL_MSGP_CODEC()
};

// One log record of the agent.
struct Error {
  std::string ServerHostname;
  agent::LogLevel LogLevel{};
  std::string Message;
  msgp::Time Timestamp;

  friend bool operator==(const Error&, const Error&) = default;

  static constexpr msgp::RecordRules kMsgpRules = msgp::kUploadRecordRules;
  static constexpr auto MsgpFields() {
    using R = Error;
    using msgp::F;
    return std::tuple{F("ServerHostname", &R::ServerHostname), F("LogLevel", &R::LogLevel), F("Message", &R::Message),
                      F("Timestamp", &R::Timestamp)};
  }
  VORSEL_MSGP_CODEC()
};

// The batch as written: what the scoreboard holds while it encodes.
struct UploadBatch {
  MetaCore Meta;
  std::shared_ptr<scriptengine::Metrics> Metrics;
  std::vector<Signal> Signals;
  std::vector<agent::Error> Errors;

  static constexpr msgp::RecordRules kMsgpRules = msgp::kUploadRecordRules;
  static constexpr auto MsgpFields() {
    using R = UploadBatch;
    using msgp::F;
    return std::tuple{F("Meta", &R::Meta), F("Metrics", &R::Metrics), F("Signals", &R::Signals),
                      F("Errors", &R::Errors)};
  }
  VORSEL_MSGP_CODEC()
};

// The JSON form of each record (see above), written into w. Those holding
// times return false when a time has no RFC 3339 form (the value written is
// then null); the float errors are the writer's own (see Finish).
void WriteJson(core::JsonWriter& w, const SignalData& s);
void WriteJson(core::JsonWriter& w, const Summation& s);
bool WriteJson(core::JsonWriter& w, const MetaCore& m);
void WriteJson(core::JsonWriter& w, const Signal& s);
bool WriteJson(core::JsonWriter& w, const Error& e);
bool WriteJson(core::JsonWriter& w, const UploadBatch& b);

// The batch as JSON: compact, or indented by two blanks per level when
// indented is set. Fails on a value JSON cannot hold (a NaN gauge, a time
// outside the years 0 to 9999).
core::Result<std::string> BatchJSON(const UploadBatch& b, bool indented);

// A time as the JSON form writes it: RFC 3339 in UTC ("0001-01-01T00:00:00Z",
// "2024-05-01T12:00:00.5Z"); false for a year outside 0 to 9999.
bool AppendRFC3339(std::string& out, const msgp::Time& t);

}  // namespace vorsel::agent
