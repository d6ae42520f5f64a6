#include "agent/redact.h"

#include <re2/re2.h>

#include <optional>
#include <span>
#include <vector>

#include "core/log.h"
#include "core/utf8.h"

namespace vorsel::agent {

namespace {

using tmpl::Value;

constexpr std::string_view kRedacted = "redacted";
constexpr std::string_view kJsession = ";jsessionid=";
constexpr std::string_view kIbanReplacement = "AA00aaaa0000000";
constexpr std::string_view kGuidReplacement = "00000000-0000-0000-0000-000000000000";
constexpr int kLuhnMult2[10] = {0, 2, 4, 6, 8, 1, 3, 5, 7, 9};

// The patterns read bytes, not UTF-8: a value may be in any encoding, or in
// none (a Latin-1 form, a cut multi-byte sequence), and every byte that is not
// an ASCII letter must count as the boundary before a digit run, as it does in
// ASCII text. Every class of the patterns is ASCII, so Latin-1 matching finds
// in any bytes exactly what it finds in ASCII.
RE2::Options ByteOptions() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  return o;
}

const RE2& DigitsPattern() {
  static const RE2 re(R"((?:^|[^a-zA-Z])(\d[ \d-]{7,}\d))", ByteOptions());
  return re;
}
const RE2& IbanPattern() {
  static const RE2 re(R"([a-zA-Z]{2}[0-9]{2}[a-zA-Z0-9]{4}[0-9]{7}([a-zA-Z0-9]?){0,16}(?:\s|$))", ByteOptions());
  return re;
}
const RE2& GuidPattern() {
  static const RE2 re(R"([0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}(?:\s|$))",
                      ByteOptions());
  return re;
}

// What a text must hold before a value pattern can match: a candidate run
// and an IBAN have at least 9 digits; a GUID has 36 characters, 4 of them dashes.
constexpr size_t kMinDigits = 9;
constexpr size_t kMinGuid = 36;
constexpr size_t kGuidDashes = 4;

size_t CountDigits(std::string_view s) {
  size_t n = 0;
  for (char c : s) n += (c >= '0' && c <= '9');
  return n;
}

// False when no value pattern can match v (most signal values), so the
// patterns are not run and nothing is copied.
bool MayHoldSensitiveValue(std::string_view v) {
  if (CountDigits(v) >= kMinDigits) return true;
  if (v.size() < kMinGuid) return false;
  size_t dashes = 0;
  for (char c : v) dashes += (c == '-');
  return dashes >= kGuidDashes;
}

using SiteList = std::span<const Value>;

// The list under key when it is a list of texts; otherwise empty.
SiteList GetSiteList(const Value& config, RedactionType kind) {
  static const std::string keys[] = {
      RedactionKey(RedactionRequiredField),         RedactionKey(RedactionRequestHeaderPattern),
      RedactionKey(RedactionResponseHeaderPattern), RedactionKey(RedactionCustomField),
      RedactionKey(RedactionRequestHeaderName),     RedactionKey(RedactionResponseHeaderName)};
  const tmpl::MapObject* m = config.Map();
  if (m == nullptr || m->Size() == 0) return {};
  const std::string* key = nullptr;
  switch (kind) {
    case RedactionRequiredField:
      key = &keys[0];
      break;
    case RedactionRequestHeaderPattern:
      key = &keys[1];
      break;
    case RedactionResponseHeaderPattern:
      key = &keys[2];
      break;
    case RedactionCustomField:
      key = &keys[3];
      break;
    case RedactionRequestHeaderName:
      key = &keys[4];
      break;
    case RedactionResponseHeaderName:
      key = &keys[5];
      break;
    default:
      return {};
  }
  const Value* v = m->Get(*key);
  if (v == nullptr || (v->kind() != tmpl::Kind::kList && v->kind() != tmpl::Kind::kArray)) return {};
  const tmpl::Type* elem = v->type()->Elem();
  if (elem == nullptr || elem->kind() != tmpl::Kind::kString) return {};
  return v->Elements();
}

bool ListHas(SiteList list, std::string_view s) {
  for (const Value& e : list) {
    if (e.AsString() == s) return true;
  }
  return false;
}

// Calls f(lower-cased name, value) for every pair; a text it returns becomes
// the pair's value (the list is made private to this record only when a value
// actually changes).
template <typename F>
void EachHeader(Pairs& headers, F&& f) {
  std::string lname;
  for (size_t i = 0; i < headers.size(); ++i) {
    lname.clear();
    core::AppendToLower(lname, headers[i].Name);
    std::optional<std::string> nv = f(std::string_view(lname), std::string_view(headers[i].Value));
    if (nv && *nv != headers[i].Value) headers.Mutable()[i].Value = std::move(*nv);
  }
}

bool IsCredentialHeader(std::string_view lname) {
  // Proxy-Authorization carries credentials exactly like Authorization.
  return lname == "cookie" || lname == "x-auth-token" || lname == "authorization" || lname == "proxy-authorization";
}

// The jsessionid rule: the part before the first ";jsessionid=" followed by
// ";jsessionid=redacted"; nullopt when there is none.
std::optional<std::string> JsessionRule(std::string_view v) {
  size_t at = v.find(kJsession);
  if (at == std::string_view::npos) return std::nullopt;
  std::string out(v.substr(0, at));
  out += kJsession;
  out += kRedacted;
  return out;
}

// The referer rule: cut at the first "?", then the jsessionid rule.
std::optional<std::string> RefererRule(std::string_view v) {
  size_t q = v.find('?');
  bool cut = q != std::string_view::npos;
  if (cut) v = v.substr(0, q);
  if (auto j = JsessionRule(v)) return j;
  if (cut) return std::string(v);
  return std::nullopt;
}

std::vector<std::string> LowerAll(SiteList list) {
  std::vector<std::string> out;
  out.reserve(list.size());
  for (const Value& e : list) out.push_back(core::ToLower(e.AsString()));
  return out;
}

bool Contains(const std::vector<std::string>& set, std::string_view s) {
  for (const auto& e : set) {
    if (e == s) return true;
  }
  return false;
}

// The kind of the first hit of f (lower-cased) in the required and then the
// custom list.
RedactionType FieldHit(std::string_view f, SiteList required, SiteList custom) {
  if (ListHas(required, f)) return RedactionRequiredField;
  if (ListHas(custom, f)) return RedactionCustomField;
  return RedactionNone;
}

Sanitized SanitizedField(std::string_view fieldorig, SiteList required, SiteList custom) {
  if (required.empty() && custom.empty()) return {};
  const std::string f = core::ToLower(fieldorig);
  RedactionType kind = FieldHit(f, required, custom);
  if (kind == RedactionNone) {
    if (size_t slash = f.rfind('/'); slash != std::string::npos) {
      kind = FieldHit(std::string_view(f).substr(slash + 1), required, custom);
    }
  }
  if (kind == RedactionNone) {
    size_t open = f.find('[');
    size_t close = f.find(']');
    if (open != std::string::npos && close != std::string::npos && close >= open + 2) {
      kind = FieldHit(std::string_view(f).substr(open + 1, close - open - 1), required, custom);
    }
  }
  if (kind == RedactionNone) return {};
  std::string text(fieldorig);
  text += '=';
  return {kind, std::move(text)};
}

Sanitized SanitizeWith(std::string_view value, SiteList required, SiteList custom) {
  if (size_t eq = value.find('='); eq != std::string_view::npos) {
    Sanitized hit = SanitizedField(value.substr(0, eq), required, custom);
    if (hit.kind != RedactionNone) return hit;
  }
  return SanitizeValue(value);
}

}  // namespace

std::string RedactionKey(RedactionType t) {
  int64_t n = RedactionInt(t);
  std::string key = "RedactionType";
  if (n >= 0 && n < 10) key += '0';
  key += std::to_string(n);
  return key;
}

Sanitized DigitCheck(std::string_view val) {
  Sanitized r{RedactionNone, std::string(val)};
  int digits[16];
  size_t n = 0;
  for (char& c : r.text) {
    if (c < '0' || c > '9') continue;
    if (n < 16) digits[n] = c - '0';
    ++n;
    c = '0';
  }
  if (n != 9 && n != 15 && n != 16) return r;
  int luhn = 0;
  for (size_t i = 0; i < n; ++i) {
    // The last digit and every second one before it as they are; the others doubled.
    luhn += ((n - 1 - i) % 2 == 0) ? digits[i] : kLuhnMult2[digits[i]];
  }
  bool hit = false;
  if (n == 9) {
    int area = digits[0] * 100 + digits[1] * 10 + digits[2];
    bool group = digits[3] != 0 || digits[4] != 0;
    bool serial = digits[5] != 0 || digits[6] != 0 || digits[7] != 0 || digits[8] != 0;
    hit = val.size() == 11 && area != 0 && area != 666 && area < 900 && group && serial;
    if (hit) r.kind = RedactionSSN;
  } else if (n == 15) {
    hit = digits[0] == 3 && luhn % 10 == 0;
    if (hit) r.kind = RedactionCreditCard;
  } else {
    hit = (digits[0] == 4 || digits[0] == 5 || digits[0] == 6) && luhn % 10 == 0;
    if (hit) r.kind = RedactionCreditCard;
  }
  return r;
}

Sanitized ScrubDigits(std::string_view value) {
  Sanitized out{RedactionNone, std::string(value)};
  if (CountDigits(value) < kMinDigits) return out;
  const RE2& re = DigitsPattern();
  re2::StringPiece text(value.data(), value.size());
  re2::StringPiece groups[2];
  size_t pos = 0;
  while (pos < value.size() && re.Match(text, pos, value.size(), RE2::UNANCHORED, groups, 2)) {
    std::string_view run(groups[1].data(), groups[1].size());
    Sanitized d = DigitCheck(run);
    if (d.kind != RedactionNone) {
      // Zeroed where it was found (the zeroed copy has the run's length), not
      // at an earlier copy of the same digits.
      out.text.replace(static_cast<size_t>(run.data() - value.data()), run.size(), d.text);
      out.kind = d.kind;
    }
    pos = static_cast<size_t>(groups[0].data() - value.data()) + groups[0].size();
  }
  return out;
}

Sanitized SanitizeValue(std::string_view value) {
  if (!MayHoldSensitiveValue(value)) return {RedactionNone, std::string(value)};
  Sanitized r = ScrubDigits(value);
  if (CountDigits(r.text) >= kMinDigits &&
      RE2::GlobalReplace(&r.text, IbanPattern(), re2::StringPiece(kIbanReplacement.data(), kIbanReplacement.size())) >
          0) {
    r.kind = RedactionIBAN;
  } else if (r.text.size() >= kMinGuid &&
             RE2::GlobalReplace(&r.text, GuidPattern(),
                                re2::StringPiece(kGuidReplacement.data(), kGuidReplacement.size())) > 0) {
    r.kind = RedactionGUID;
  }
  return r;
}

Sanitized Sanitize(std::string_view value, const Value& config) {
  return SanitizeWith(value, GetSiteList(config, RedactionRequiredField), GetSiteList(config, RedactionCustomField));
}

core::Status signalHeaderSanitizer(Signal& s, const Value& config) {
  SiteList reqList = GetSiteList(config, RedactionRequestHeaderName);
  SiteList respList = GetSiteList(config, RedactionResponseHeaderName);
  if (!reqList.empty() && !s.HeadersIn.empty()) {
    const std::vector<std::string> names = LowerAll(reqList);
    EachHeader(s.HeadersIn, [&](std::string_view lname, std::string_view) -> std::optional<std::string> {
      if (Contains(names, lname)) return std::string(kRedacted);
      return std::nullopt;
    });
  }
  if (!respList.empty() && !s.HeadersOut.empty()) {
    const std::vector<std::string> names = LowerAll(respList);
    EachHeader(s.HeadersOut, [&](std::string_view lname, std::string_view) -> std::optional<std::string> {
      if (Contains(names, lname)) return std::string(kRedacted);
      return std::nullopt;
    });
  }
  return {};
}

core::Status signalHeaderRedacter(Signal& s, const Value& config) {
  auto side = [](Pairs& headers, SiteList patterns) {
    EachHeader(headers, [&](std::string_view lname, std::string_view v) -> std::optional<std::string> {
      if (IsCredentialHeader(lname)) return std::string(kRedacted);
      if (lname == "referer") return RefererRule(v);
      for (const Value& p : patterns) {
        if (lname.find(p.AsString()) != std::string_view::npos) return std::string(kRedacted);
      }
      return std::nullopt;
    });
  };
  side(s.HeadersIn, GetSiteList(config, RedactionRequestHeaderPattern));
  side(s.HeadersOut, GetSiteList(config, RedactionResponseHeaderPattern));
  return {};
}

core::Status signalSanitizer(Signal& s, const Value& config) {
  if (s.SignalList->empty()) return {};
  SiteList required = GetSiteList(config, RedactionRequiredField);
  SiteList custom = GetSiteList(config, RedactionCustomField);
  const size_t n = s.SignalList->size();
  for (size_t i = 0; i < n; ++i) {
    const SignalData& d = s.SignalList.Get()[i];
    if (required.empty() && custom.empty() && d.Redaction == RedactionNone && !MayHoldSensitiveValue(d.Value)) {
      continue;  // nothing can match: no copy, the list stays shared
    }
    Sanitized r = SanitizeWith(d.Value, required, custom);
    if (r.kind == RedactionNone && d.Redaction == RedactionNone) continue;  // nothing to write: stay shared
    SignalData& m = s.SignalList.Mutable()[i];
    if (r.kind != RedactionNone) m.Value = std::move(r.text);
    m.Redaction = r.kind;
  }
  return {};
}

core::Status signalRedacter(Signal& s, const Value&) {
  Redact(s);
  return {};
}

void Redact(Signal& s) {
  if (size_t q = s.URI.find('?'); q != std::string::npos) s.URI.resize(q);
  if (auto j = JsessionRule(s.Path)) s.Path = std::move(*j);
  if (auto j = JsessionRule(s.URI)) s.URI = std::move(*j);
  EachHeader(s.HeadersIn, [](std::string_view lname, std::string_view v) -> std::optional<std::string> {
    if (IsCredentialHeader(lname)) return std::string(kRedacted);
    if (lname == "referer") return RefererRule(v);
    return std::nullopt;
  });
  EachHeader(s.HeadersOut, [](std::string_view lname, std::string_view v) -> std::optional<std::string> {
    if (lname == "location") return RefererRule(v);
    if (lname == "set-cookie") return std::string(kRedacted);
    return std::nullopt;
  });
}

void AugmentSignal(Signal& s, const Value& config) {
  for (SignalAugmentFunc step : SignalAugmenters) {
    if (auto st = step(s, config); !st) core::Logf("agent signal-augmentation: %s", st.error().What());
  }
}

}  // namespace vorsel::agent
