// The findings of an inspected request as they travel to the collector:
// SignalData (one signal) and Summation (the attributes and attack names that
// rules set), with their upload-batch codecs (msgp/record.h, read with
// kUploadRecordRules: an empty key is skipped like any unknown key).
//
// MessagePack forms: SignalData is the fixmap 85 of Type, Location, Value,
// Detector (texts) and Redaction (int64, smallest signed form); Summation is
// the fixmap 82 of Attrs (map of text to text; absent and empty both write 80)
// and Attacks (list of texts, 90 when empty). SummationAttr and
// SummationAttrVal are texts and encode as bare strings with the free
// msgp::Marshal/Encode/Unmarshal/Decode/Msgsize.
//
// Attrs stays absent until the first attribute is set, so the debug JSON can
// write an absent map as null and an empty one as {}.
//
// Thread safety: plain values; a record belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "msgp/record.h"

namespace vorsel::agent {

using SummationAttr = std::string;
using SummationAttrVal = std::string;

struct SignalData {
  std::string Type;
  std::string Location;
  std::string Value;
  std::string Detector;
  // The RedactionType applied to Value when the record was queued; 0 for none.
  int64_t Redaction = 0;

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

struct Summation {
  std::optional<std::map<SummationAttr, SummationAttrVal>> Attrs;
  std::vector<std::string> Attacks;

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
