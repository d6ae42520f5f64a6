// The findings of an inspected request: SignalData (one signal), the signal
// list, and Summation (the attributes and attack names that rules set), with
// their upload-batch codecs (msgp/record.h, read with kUploadRecordRules: an
// empty key is skipped like any unknown key).
//
// The signal list and the two parts of Summation are Cow handles: the
// inspected-request record and the upload record share them, and whoever
// changes one (rules adding a signal, redaction rewriting a value) changes its
// own copy when the other still holds it. Each is absent until first set.
//
// MessagePack forms: SignalData is the fixmap 85 of Type, Location, Value,
// Detector (texts) and Redaction (int64, smallest signed form); Summation is
// the fixmap 82 of Attrs (map of text to text) and Attacks (list of texts). An
// absent handle writes like an empty one (80, 90), never nil; reading a count
// of 0 leaves an absent handle absent. SummationAttr and SummationAttrVal are
// texts and encode as bare strings with the free msgp::Marshal/Encode/
// Unmarshal/Decode/Msgsize.
//
// Thread safety: plain values; a record belongs to one thread at a time (Cow).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "agent/cow.h"
#include "msgp/record.h"

namespace vorsel::agent {

// Equal contents (an absent handle equals an empty one).
template <typename T>
bool operator==(const Cow<T>& a, const Cow<T>& b) {
  return a.Get() == b.Get();
}

struct SignalData {
  std::string Type;
  std::string Location;
  std::string Value;
  std::string Detector;
  int64_t Redaction = 0;  // the RedactionType applied before upload; 0 when added

  friend bool operator==(const SignalData&, const SignalData&) = default;

  static constexpr msgp::RecordRules kMsgpRules = msgp::kUploadRecordRules;
  static constexpr auto MsgpFields() {
    using R = SignalData;
    using msgp::F;
    return std::tuple{F("Type", &R::Type), F("Location", &R::Location), F("Value", &R::Value),
                      F("Detector", &R::Detector), F("Redaction", &R::Redaction)};
  }
  VORSEL_MSGP_CODEC()
};

using SignalList = Cow<std::vector<SignalData>>;

using SummationAttr = std::string;
using SummationAttrVal = std::string;
using SummationAttrs = std::map<SummationAttr, SummationAttrVal, std::less<>>;

// Request attributes and attack names set by rules. Both are absent until the
// first SetAttr / AddAttack (the debug JSON writes absent as null).
struct Summation {
  Cow<SummationAttrs> Attrs;
  Cow<std::vector<std::string>> Attacks;

  friend bool operator==(const Summation&, const Summation&) = default;

  static constexpr msgp::RecordRules kMsgpRules = msgp::kUploadRecordRules;
  static constexpr auto MsgpFields() {
    using R = Summation;
    using msgp::F;
    return std::tuple{F("Attrs", &R::Attrs), F("Attacks", &R::Attacks)};
  }
  VORSEL_MSGP_CODEC()
};

}  // namespace vorsel::agent

namespace vorsel::msgp {

// A shared handle writes its value (an absent one as the empty value). A read
// of zero elements or entries leaves an absent handle absent; otherwise the
// value is made private to this handle and read into.
template <typename T>
struct Codec<agent::Cow<T>> {
  static void Append(std::string& b, const agent::Cow<T>& c) { Codec<T>::Append(b, c.Get()); }
  static size_t Size(const agent::Cow<T>& c) { return Codec<T>::Size(c.Get()); }
  static Status Read(Reader& r, agent::Cow<T>& c, const RecordRules& rules) {
    if (!c.Absent()) return Codec<T>::Read(r, c.Mutable(), rules);
    T value{};
    if (auto st = Codec<T>::Read(r, value, rules); !st) return st;
    if (!value.empty()) c = agent::Cow<T>(std::move(value));
    return {};
  }
};

}  // namespace vorsel::msgp
