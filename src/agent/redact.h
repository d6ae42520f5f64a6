// Redaction of request records before they are queued for upload, so that
// cookies, credentials, query strings, jsessionid values, card and
// social-security numbers, IBANs, GUIDs and what the site's rules name as
// sensitive never leave the agent in the clear.
//
// SignalAugmenters is the fixed list of four steps, run in this order on each
// record with the site's configuration map (empty while no rule set is loaded;
// the fixed redaction applies all the same):
//
//   signalHeaderSanitizer  headers named in the lists "RedactionType09"
//                          (request) and "RedactionType10" (response), in any
//                          case, get the value "redacted".
//   signalHeaderRedacter   Cookie, X-Auth-Token, Authorization and
//                          Proxy-Authorization get "redacted"; Referer loses its
//                          query and jsessionid; any other header whose
//                          lower-cased name contains an entry of
//                          "RedactionType06" (request) or "RedactionType07"
//                          (response) gets "redacted". Both sides.
//   signalSanitizer        each signal value through Sanitize; its kind goes
//                          into SignalData::Redaction.
//   signalRedacter         Redact: the fixed redaction of URI, Path, Referer,
//                          Location, Set-Cookie and the credential headers.
//
// Sanitize: a value "name=..." whose name (lower-cased; also its part after the
// last "/" and the part between "[" and "]") is in "RedactionType01" becomes
// "name=" (kind 1), or in "RedactionType08" (kind 8); the lists are compared
// as written. Otherwise SanitizeValue zeroes card numbers (Luhn-checked, 15
// digits starting with 3 or 16 starting with 4, 5 or 6; kind 2) and
// social-security numbers (ddd-dd-dddd shapes; kind 3) where they were found,
// then replaces IBANs by "AA00aaaa0000000" (kind 5) or else GUIDs by
// "00000000-0000-0000-0000-000000000000" (kind 4), with the white space that
// ends them. The value patterns work on bytes: a value in any encoding, or in
// none, is searched as its bytes, and any byte that is not an ASCII letter
// (or, for the run itself, digit, blank or dash) bounds a number.
//
// A site list is the value under its key when that is a list of texts; any
// other value, or none, is an empty list. Header values are replaced in place
// in the record's header lists (a list still shared with the request record is
// first copied, so the queued record alone holds the redacted values and the
// request record is never changed under its owner).
//
// Thread safety: the steps keep no state; the patterns are compiled once and
// shared. Any number of records may be redacted at once; one record by one
// thread, and the configuration map must not change meanwhile (rule sets
// freeze theirs).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "agent/upload_batch.h"
#include "core/error.h"
#include "tmpl/value.h"

namespace vorsel::agent {

enum RedactionType : int64_t {
  RedactionNone = 0,
  RedactionRequiredField = 1,
  RedactionCreditCard = 2,
  RedactionSSN = 3,
  RedactionGUID = 4,
  RedactionIBAN = 5,
  RedactionRequestHeaderPattern = 6,
  RedactionResponseHeaderPattern = 7,
  RedactionCustomField = 8,
  RedactionRequestHeaderName = 9,
  RedactionResponseHeaderName = 10,
};

// The number of a kind.
inline int64_t RedactionInt(RedactionType t) { return static_cast<int64_t>(t); }
// The configuration key of the site list of a kind: "RedactionType01" ...
// "RedactionType10" (at least two digits).
std::string RedactionKey(RedactionType t);

// The kind found and the text after redaction (the input unchanged with
// RedactionNone).
struct Sanitized {
  RedactionType kind = RedactionNone;
  std::string text;
};

// One redaction step; config is the site's configuration map (a MapAny value,
// or none).
using SignalAugmentFunc = core::Status (*)(Signal& s, const tmpl::Value& config);

core::Status signalHeaderSanitizer(Signal& s, const tmpl::Value& config);
core::Status signalHeaderRedacter(Signal& s, const tmpl::Value& config);
core::Status signalSanitizer(Signal& s, const tmpl::Value& config);
core::Status signalRedacter(Signal& s, const tmpl::Value& config);

inline constexpr std::array<SignalAugmentFunc, 4> SignalAugmenters = {signalHeaderSanitizer, signalHeaderRedacter,
                                                                      signalSanitizer, signalRedacter};

// Runs every step of SignalAugmenters in order; a step's error is logged as
// "agent signal-augmentation: %s" and the later steps still run.
void AugmentSignal(Signal& s, const tmpl::Value& config);

// The fixed redaction of a record, in place.
void Redact(Signal& s);

// A signal value with the field lists of config, then the value patterns.
Sanitized Sanitize(std::string_view value, const tmpl::Value& config);
// The value patterns alone: digits, then IBAN, else GUID.
Sanitized SanitizeValue(std::string_view value);
// Card and social-security numbers zeroed where found; the kind of the last hit.
Sanitized ScrubDigits(std::string_view value);
// One candidate run of digits, blanks and dashes: its kind and its copy with
// every digit "0" (RedactionNone when it is neither a card nor an SSN).
Sanitized DigitCheck(std::string_view val);

}  // namespace vorsel::agent
