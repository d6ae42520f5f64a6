/*
 * Writes an upload batch as JSON, compact or indented, by walking it from BatchJSON down through
 * one WriteJson overload per record type. Members appear in the order of the calls, and maps are
 * sorted by key, so equal contents give equal text. Only a timestamp outside years 0 to 9999 is
 * reported as a failure: its field becomes null, writing continues, and a false result travels up
 * to BatchJSON, which then returns an error instead of the text.
 */
#include "agent/upload_batch.h"

#include <cstdio>
#include <string_view>

namespace vorsel::agent {

namespace {

using core::JsonWriter;

void Text(JsonWriter& w, std::string_view key, std::string_view v) {
  w.Key(key);
  w.String(v);
}

// Leaves out the key as well as the value, so a reader must take a missing member as empty text.
void TextUnlessEmpty(JsonWriter& w, std::string_view key, std::string_view v) {
  if (!v.empty()) Text(w, key, v);
}

void Int(JsonWriter& w, std::string_view key, int64_t v) {
  w.Key(key);
  w.Int(v);
}

void Uint(JsonWriter& w, std::string_view key, uint64_t v) {
  w.Key(key);
  w.Uint(v);
}

void Float(JsonWriter& w, std::string_view key, double v) {
  w.Key(key);
  w.Float(v);
}

bool Time(JsonWriter& w, std::string_view key, const msgp::Time& t) {
  w.Key(key);
  std::string s;
  // The null keeps the document well formed, since the key is already written; the false result
  // tells the caller that the value was lost.
  if (!AppendRFC3339(s, t)) {
    w.Null();
    return false;
  }
  w.String(s);
  return true;
}

// An absent list is null, a present one an array of [name, value] arrays.
void WritePairs(JsonWriter& w, std::string_view key, const Pairs& p) {
  w.Key(key);
  if (p.Absent()) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const Pair& e : p) {
    w.BeginArray();
    w.String(e.Name);
    w.String(e.Value);
    w.EndArray();
  }
  w.EndArray();
}

// Maps are written with their keys sorted (std::map is).
template <typename M>
void SortedFloatMap(JsonWriter& w, const M& m) {
  // The views point into the keys of m, so m must stay unchanged until the second loop is done.
  std::map<std::string_view, double> sorted;
  for (const auto& [k, v] : m) sorted.emplace(k, v);
  w.BeginObject();
  for (const auto& [k, v] : sorted) {
    w.Key(k);
    w.Float(v);
  }
  w.EndObject();
}

void WriteContainer(JsonWriter& w, std::string_view key, const scriptengine::MetricContainer* c) {
  w.Key(key);
  // A missing container still gets its key, with null as the value, while a container without
  // metrics gives two empty objects.
  if (c == nullptr) {
    w.Null();
    return;
  }
  w.BeginObject();
  w.Key("GaugeMap");
  SortedFloatMap(w, c->Gauges());
  w.Key("CounterMap");
  // This map owns copies of its keys, so it does not depend on anything from Counters() once the
  // loop has ended.
  std::map<std::string, int64_t> counters;
  for (auto& [k, v] : c->Counters()) counters.emplace(k, v);
  w.BeginObject();
  for (const auto& [k, v] : counters) Int(w, k, v);
  w.EndObject();
  w.EndObject();
}

}  // namespace

// Converts seconds since 1970 to a UTC date by plain arithmetic, without the C library's time
// functions or the local time zone. Nothing is appended when it returns false.
bool AppendRFC3339(std::string& out, const msgp::Time& t) {
  // Days since 1970-01-01 and the second of the day, then the civil date.
  int64_t days = t.Sec / 86400;
  int64_t sod = t.Sec % 86400;
  // Division truncates toward zero, so times before 1970 need a borrow from the day. For Sec -1,
  // days 0 and sod -1 become days -1 and sod 86399, which is 1969-12-31T23:59:59Z.
  if (sod < 0) {
    sod += 86400;
    days -= 1;
  }
  // Shifts the day count to start at 0000-03-01. With years starting in March, the leap day is the
  // last day of its year and cannot shift the months before it.
  const int64_t z = days + 719468;
  // An era is 400 years, or 146097 days. The adjustment makes the division round down for negative
  // z: -1 gives era -1 and doe 146096, so doe stays within 0 to 146096.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Takes out the leap days so that dividing by 365 gives the year of the era, 0 to 399. For
  // 1970-01-01, doe is 135080 and (135080 - 92 + 3 - 0) / 365 gives 369.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0, so 10 is January and 11 is February. For 1970-01-01, doy is 306,
  // which gives mp 10, day 1 and month 1.
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  // January and February close the March-based year, so they belong to the next calendar year: 369
  // + 4 * 400 + 1 is 1970.
  const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  if (year < 0 || year > 9999) return false;
  char buf[48];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", static_cast<int>(year),
                        static_cast<int>(month), static_cast<int>(day), static_cast<int>(sod / 3600),
                        static_cast<int>(sod / 60 % 60), static_cast<int>(sod % 60));
  out.append(buf, static_cast<size_t>(n));
  // Whole seconds get no fraction. Otherwise nine digits are printed and trailing zeros cut:
  // 500000000 gives ".5" and 5000 gives ".000005".
  if (t.Nsec > 0) {
    n = std::snprintf(buf, sizeof buf, ".%09d", static_cast<int>(t.Nsec));
    while (n > 1 && buf[n - 1] == '0') --n;
    out.append(buf, static_cast<size_t>(n));
  }
  out.push_back('Z');
  return true;
}

void WriteJson(JsonWriter& w, const SignalData& s) {
  w.BeginObject();
  Text(w, "Type", s.Type);
  Text(w, "Location", s.Location);
  Text(w, "Value", s.Value);
  Text(w, "Detector", s.Detector);
  Int(w, "Redaction", s.Redaction);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const Summation& s) {
  w.BeginObject();
  w.Key("Attrs");
  // Absent and empty stay distinct here: a map that is present but has no entries is written as
  // {}, not null.
  if (s.Attrs.Absent()) {
    w.Null();
  } else {
    w.BeginObject();
    for (const auto& [k, v] : s.Attrs.Get()) Text(w, k, v);
    w.EndObject();
  }
  w.Key("Attacks");
  if (s.Attacks.Absent()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& a : s.Attacks.Get()) w.String(a);
    w.EndArray();
  }
  w.EndObject();
}

bool WriteJson(JsonWriter& w, const MetaCore& m) {
  bool ok = true;
  w.BeginObject();
  Text(w, "ServerHostname", m.ServerHostname);
  Text(w, "ServerOS", m.ServerOS);
  Int(w, "ServerNumCPU", m.ServerNumCPU);
  Int(w, "AgentEnabled", m.AgentEnabled);
  Text(w, "ServerArch", m.ServerArch);
  Float(w, "ServerCPUPercent", m.ServerCPUPercent);
  Text(w, "HostName", m.HostName);
  Uint(w, "HostUptime", m.HostUptime);
  Text(w, "HostOS", m.HostOS);
  Text(w, "HostPlatform", m.HostPlatform);
  TextUnlessEmpty(w, "HostPlatformFamily", m.HostPlatformFamily);
  Text(w, "HostPlatformVersion", m.HostPlatformVersion);
  TextUnlessEmpty(w, "HostVirtSystem", m.HostVirtSystem);
  TextUnlessEmpty(w, "HostVirtRole", m.HostVirtRole);
  TextUnlessEmpty(w, "HostInstanceType", m.HostInstanceType);
  Text(w, "AgentAddress", m.AgentAddress);
  Text(w, "AgentVersion", m.AgentVersion);
  Text(w, "AgentBuildID", m.AgentBuildID);
  Text(w, "AgentArgs", m.AgentArgs);
  Text(w, "AgentTimezone", m.AgentTimezone);
  Text(w, "AgentCGroupName", m.AgentCGroupName);
  Int(w, "AgentTimezoneOffset", m.AgentTimezoneOffset);
  Int(w, "AgentMaxProcs", m.AgentMaxProcs);
  Int(w, "AgentPID", m.AgentPID);
  Int(w, "HostCPUMhz", m.HostCPUMhz);
  Float(w, "AgentCPUPercent", m.AgentCPUPercent);
  Text(w, "ModuleType", m.ModuleType);
  Text(w, "ModuleVersion", m.ModuleVersion);
  Text(w, "ModuleServer", m.ModuleServer);
  // The &= operator does not short-circuit, so Time runs whatever ok holds. Writing ok &&
  // Time(...) instead would drop this member after an earlier failure.
  ok &= Time(w, "ModuleLastInitDate", m.ModuleLastInitDate);
  Int(w, "ModuleUptimeSeconds", m.ModuleUptimeSeconds);
  Int(w, "AgentTimestampUTC", m.AgentTimestampUTC);
  ok &= Time(w, "AgentWAFConfigDate", m.AgentWAFConfigDate);
  Int(w, "AgentWAFConfigCounter", m.AgentWAFConfigCounter);
  Int(w, "AgentCurrentRequests", m.AgentCurrentRequests);
  Int(w, "AgentNumGoroutines", m.AgentNumGoroutines);
  Int(w, "ConnectionsTotal", m.ConnectionsTotal);
  Int(w, "ConnectionsOpen", m.ConnectionsOpen);
  Int(w, "ConnectionsDropped", m.ConnectionsDropped);
  Int(w, "ConnReadBytes", m.ConnReadBytes);
  Int(w, "ConnWriteBytes", m.ConnWriteBytes);
  Int(w, "AgentTotalRequests", m.AgentTotalRequests);
  Int(w, "RequestsUpdate", m.RequestsUpdate);
  Int(w, "RequestsPost", m.RequestsPost);
  Int(w, "AgentUptimeSeconds", m.AgentUptimeSeconds);
  Uint(w, "AgentMemAlloc", m.AgentMemAlloc);
  Uint(w, "AgentNumGC", m.AgentNumGC);
  Float(w, "AgentTotalGCPauseMilli", m.AgentTotalGCPauseMilli);
  Int(w, "UploadMetadataFailures", m.UploadMetadataFailures);
  w.Key("AgentDecisionTimes");
  SortedFloatMap(w, m.AgentDecisionTimes);
  w.EndObject();
  return ok;
}

// Returns nothing because a Signal's Timestamp is a plain integer, so no date conversion can fail
// here.
void WriteJson(JsonWriter& w, const Signal& s) {
  w.BeginObject();
  Text(w, "RequestIDStr", s.RequestIDStr);
  Text(w, "ServerHostname", s.ServerHostname);
  Int(w, "Timestamp", s.Timestamp);
  Text(w, "ServerName", s.ServerName);
  TextUnlessEmpty(w, "Scheme", s.Scheme);
  Text(w, "URI", s.URI);
  Text(w, "Path", s.Path);
  Text(w, "UserAgent", s.UserAgent);
  Text(w, "RemoteAddr", s.RemoteAddr);
  Text(w, "RemoteHostname", s.RemoteHostname);
  Text(w, "RemoteCountryCode", s.RemoteCountryCode);
  Text(w, "Method", s.Method);
  Text(w, "Protocol", s.Protocol);
  TextUnlessEmpty(w, "TLSProtocol", s.TLSProtocol);
  TextUnlessEmpty(w, "TLSCipher", s.TLSCipher);
  WritePairs(w, "HeadersIn", s.HeadersIn);
  Int(w, "WAFResponse", s.WAFResponse);
  Int(w, "ResponseCode", s.ResponseCode);
  Int(w, "ResponseSize", s.ResponseSize);
  Int(w, "ResponseMillis", s.ResponseMillis);
  WritePairs(w, "HeadersOut", s.HeadersOut);
  Int(w, "AgentLatencyMillis", s.AgentLatencyMillis);
  Int(w, "AgentDecisionMillis", s.AgentDecisionMillis);
  w.Key("Summation");
  WriteJson(w, s.Summation);
  w.Key("SignalList");
  // A list that is present but empty is written as [], so null means that no list was set.
  if (s.SignalList.Absent()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& d : s.SignalList.Get()) WriteJson(w, d);
    w.EndArray();
  }
  TextUnlessEmpty(w, "AccessKeyID", s.AccessKeyID);
  w.EndObject();
}

bool WriteJson(JsonWriter& w, const Error& e) {
  w.BeginObject();
  TextUnlessEmpty(w, "ServerHostname", e.ServerHostname);
  Int(w, "LogLevel", e.LogLevel);
  Text(w, "Message", e.Message);
  // The result is held back until the object is closed, so even a failed time leaves balanced
  // braces.
  bool ok = Time(w, "Timestamp", e.Timestamp);
  w.EndObject();
  return ok;
}

bool WriteJson(JsonWriter& w, const UploadBatch& b) {
  bool ok = true;
  w.BeginObject();
  w.Key("Meta");
  ok &= WriteJson(w, b.Meta);
  w.Key("Metrics");
  if (!b.Metrics) {
    w.Null();
  } else {
    w.BeginObject();
    WriteContainer(w, "Agent", b.Metrics->Agent.get());
    WriteContainer(w, "Site", b.Metrics->Site.get());
    w.EndObject();
  }
  w.Key("Signals");
  // A plain vector has no absent state, so an empty one is written as null, unlike SignalList
  // above.
  if (b.Signals.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& s : b.Signals) WriteJson(w, s);
    w.EndArray();
  }
  w.Key("Errors");
  if (b.Errors.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& e : b.Errors) ok &= WriteJson(w, e);
    w.EndArray();
  }
  w.EndObject();
  return ok;
}

core::Result<std::string> BatchJSON(const UploadBatch& b, bool indented) {
  JsonWriter w = indented ? JsonWriter("", "  ") : JsonWriter();
  // One bad time fails the whole batch: a log record dated in year 10000 discards all the text
  // written so far. Marshal passes this error on, while Dump turns it into an empty text.
  if (!WriteJson(w, b)) return core::Err("Time.MarshalJSON: year outside of range [0,9999]");
  return w.Finish();
}

}  // namespace vorsel::agent
