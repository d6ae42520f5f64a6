// Tests of the redaction of request records: the fixed header rules, the
// jsessionid and location rules, each site list kind, each value pattern with
// its kind, and what must stay unchanged.
#include "agent/redact.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <random>
#include <string>
#include <vector>

#include "tmpl/value.h"

namespace vorsel::agent {
namespace {

using tmpl::Value;

// Each pair becomes one map entry under RedactionKey(kind), holding a string list, which is the
// shape the redaction code reads. A failed Set is reported but does not stop the test, so later
// mismatches may stem from that first failure.
Value Config(std::initializer_list<std::pair<RedactionType, std::vector<std::string>>> lists) {
  Value m = Value::NewMap(tmpl::Type::MapAny());
  for (const auto& [kind, entries] : lists) EXPECT_TRUE(m.Map()->Set(RedactionKey(kind), Value::StringList(entries)));
  return m;
}

// A default-constructed Value rather than an empty map from Config, so AugmentSignal must cope
// with a configuration that was never set up as a map.
const Value kNoConfig;

// The number is padded to two digits, so 1 gives "RedactionType01" and 10 gives "RedactionType10".
// These strings are the lookup keys of the site configuration: changing their form would make
// existing lists go unread.
TEST(Redaction, KeysAndNumbers) {
  EXPECT_EQ(RedactionKey(RedactionRequiredField), "RedactionType01");
  EXPECT_EQ(RedactionKey(RedactionResponseHeaderName), "RedactionType10");
  EXPECT_EQ(RedactionKey(RedactionNone), "RedactionType00");
  EXPECT_EQ(RedactionInt(RedactionCustomField), 8);
}

std::string HeaderValue(const Pairs& p, std::string_view name) {
  for (const auto& e : p) {
    if (e.Name == name) return e.Value;
  }
  return "<none>";
}

// The fixed redaction with no site configuration at all.
TEST(Redaction, FixedHeadersAndURLs) {
  Signal s;
  // The cut starts right after "jsessionid=" and runs to the end of the text, so the query goes
  // too: "?user=bob&card=1" does not survive although nothing in it is matched by itself.
  s.URI = "/app;jsessionid=ABC123?user=bob&card=1";
  s.Path = "/app;jsessionid=ABC123";
  // The names come in upper, lower and mixed case to show that the fixed rules ignore case. Accept
  // is the control that must come through untouched.
  s.HeadersIn = Pairs{{"COOKIE", "sid=1"},
                      {"X-Auth-Token", "t"},
                      {"authorization", "Basic dTpw"},
                      {"Proxy-Authorization", "Basic cDpx"},
                      {"Referer", "https://a.example/p;jsessionid=XYZ?q=1"},
                      {"Accept", "text/html"}};
  // Location has no jsessionid here, so its rule drops the text from the question mark on:
  // "/next?token=secret" becomes "/next". The credential headers are replaced whole in this
  // direction as well.
  s.HeadersOut = Pairs{{"Location", "/next?token=secret"},
                       {"Set-Cookie", "sid=2"},
                       {"Cookie", "c"},
                       {"Authorization", "a"},
                       {"X-Auth-Token", "x"},
                       {"Referer", "/r?x"},
                       {"Content-Type", "text/plain"}};
  AugmentSignal(s, kNoConfig);
  EXPECT_EQ(s.URI, "/app;jsessionid=redacted");
  EXPECT_EQ(s.Path, "/app;jsessionid=redacted");
  EXPECT_EQ(HeaderValue(s.HeadersIn, "COOKIE"), "redacted");
  EXPECT_EQ(HeaderValue(s.HeadersIn, "X-Auth-Token"), "redacted");
  EXPECT_EQ(HeaderValue(s.HeadersIn, "authorization"), "redacted");
  EXPECT_EQ(HeaderValue(s.HeadersIn, "Proxy-Authorization"), "redacted");
  // A jsessionid takes precedence over the query cut: the text after "jsessionid=" is replaced and
  // the result ends there, so "?q=1" is gone without a separate step.
  EXPECT_EQ(HeaderValue(s.HeadersIn, "Referer"), "https://a.example/p;jsessionid=redacted");
  EXPECT_EQ(HeaderValue(s.HeadersIn, "Accept"), "text/html");
  EXPECT_EQ(HeaderValue(s.HeadersOut, "Location"), "/next");
  EXPECT_EQ(HeaderValue(s.HeadersOut, "Set-Cookie"), "redacted");
  EXPECT_EQ(HeaderValue(s.HeadersOut, "Cookie"), "redacted");
  EXPECT_EQ(HeaderValue(s.HeadersOut, "Authorization"), "redacted");
  EXPECT_EQ(HeaderValue(s.HeadersOut, "X-Auth-Token"), "redacted");
  EXPECT_EQ(HeaderValue(s.HeadersOut, "Referer"), "/r");
  EXPECT_EQ(HeaderValue(s.HeadersOut, "Content-Type"), "text/plain");
  // Names are compared in lower case and never changed.
  EXPECT_EQ(s.HeadersIn[0].Name, "COOKIE");

  // A referer with a jsessionid and no query, and a URI with neither.
  Signal t;
  t.URI = "/plain";
  t.HeadersIn = Pairs{{"referer", "/a;jsessionid=1;x=2"}};
  // Redact is called directly here, which shows that the fixed rules need no configuration
  // argument. The second parameter ";x=2" disappears too, because the replacement does not stop at
  // a semicolon.
  Redact(t);
  EXPECT_EQ(t.URI, "/plain");
  EXPECT_EQ(t.HeadersIn[0].Value, "/a;jsessionid=redacted");
}

// The queued record gets a private copy of a header list it shares with the
// request record; the request record's list is left as it was.
TEST(Redaction, SharedHeaderListIsCopiedBeforeChanging) {
  Pairs original{{"Cookie", "sid=1"}, {"Accept", "*/*"}};
  Signal s;
  s.HeadersIn = original;
  // Sharing must hold before the call. If the assignment had already made a copy, the later check
  // that the original still reads "sid=1" would prove nothing.
  ASSERT_TRUE(s.HeadersIn.SharesWith(original));
  AugmentSignal(s, kNoConfig);
  EXPECT_EQ(s.HeadersIn[0].Value, "redacted");
  EXPECT_EQ(original[0].Value, "sid=1");

  // The same for the signal list.
  SignalList signals({SignalData{"T", "L", "123-45-6789", "D", 0}});
  // The same signal is used again, so its header list goes through redaction a second time while
  // the new signal list goes through its first.
  s.SignalList = signals;
  AugmentSignal(s, kNoConfig);
  EXPECT_EQ(s.SignalList.Get()[0].Value, "000-00-0000");
  EXPECT_EQ(signals.Get()[0].Value, "123-45-6789");

  // Nothing to change: the lists stay shared (no copy).
  Pairs clean{{"Accept", "*/*"}};
  SignalList plain({SignalData{"T", "L", "v", "D", 0}});
  Signal c;
  c.HeadersIn = clean;
  c.SignalList = plain;
  AugmentSignal(c, kNoConfig);
  // SharesWith tells a skipped write from a copy with equal content, which comparing values could
  // not do. It keeps the copy tied to an actual change.
  EXPECT_TRUE(c.HeadersIn.SharesWith(clean));
  EXPECT_TRUE(c.SignalList.SharesWith(plain));
}

TEST(Redaction, SiteHeaderLists) {
  struct Case {
    const char* name;
    RedactionType kind;
    std::vector<std::string> entries;
    bool response;
    const char* header;
    bool redacted;
  };
  // Name entries are folded to lower case and compared whole, so "X-Api-Key" misses "X-Api-Keys".
  // Pattern entries are searched for inside the lower-cased header name but are not folded
  // themselves: "token" is found in "x-session-token", while "Token" cannot be found even in
  // "token". An empty pattern is found in any name.
  const Case cases[] = {
      {"name list, mixed-case entry", RedactionRequestHeaderName, {"X-Api-KEY"}, false, "x-API-key", true},
      {"name list, other name", RedactionRequestHeaderName, {"X-Api-Key"}, false, "X-Api-Keys", false},
      {"name list is request-only", RedactionRequestHeaderName, {"X-Api-Key"}, true, "X-Api-Key", false},
      {"response name list", RedactionResponseHeaderName, {"x-SECRET"}, true, "X-Secret", true},
      {"pattern, lower case", RedactionRequestHeaderPattern, {"token"}, false, "X-Session-Token", true},
      {"pattern with upper case never matches", RedactionRequestHeaderPattern, {"Token"}, false, "Token", false},
      {"empty pattern matches every header", RedactionRequestHeaderPattern, {""}, false, "Accept", true},
      {"request pattern is request-only", RedactionRequestHeaderPattern, {"token"}, true, "X-Token", false},
      {"response pattern", RedactionResponseHeaderPattern, {"secret"}, true, "X-Secret-Id", true},
  };
  for (const Case& c : cases) {
    Signal s;
    // One header goes into one direction and the other list stays unset. The rows where kind and
    // direction disagree therefore show that a request list does not reach response headers.
    Pairs h{{c.header, "value"}};
    (c.response ? s.HeadersOut : s.HeadersIn) = h;
    AugmentSignal(s, Config({{c.kind, c.entries}}));
    const Pairs& got = c.response ? s.HeadersOut : s.HeadersIn;
    EXPECT_EQ(got[0].Value, c.redacted ? "redacted" : "value") << c.name;
  }

  // An empty pattern leaves the fixed rules to the fixed headers: the referer
  // keeps its path.
  Signal r;
  r.HeadersIn = Pairs{{"Referer", "/p?q"}};
  // The empty pattern matches "referer" as well, yet the result is "/p" and not "redacted", so the
  // fixed rule has to be decided before the site patterns are tried.
  AugmentSignal(r, Config({{RedactionRequestHeaderPattern, {""}}}));
  EXPECT_EQ(r.HeadersIn[0].Value, "/p");
}

TEST(Redaction, SiteListOfTheWrongKindIsEmpty) {
  Value m = Value::NewMap(tmpl::Type::MapAny());
  // One entry is a bare string and the other an untyped list, and neither is the string list that
  // Config builds. Both must count as empty. With a proper string list under RedactionType01,
  // "account=x" would become "account=", as the first row of FieldLists shows.
  ASSERT_TRUE(m.Map()->Set("RedactionType09", Value::String("accept")));
  ASSERT_TRUE(m.Map()->Set("RedactionType01", Value::List(tmpl::Type::AnyList(), {Value::String("account")})));
  Signal s;
  s.HeadersIn = Pairs{{"Accept", "v"}};
  s.SignalList = SignalList({SignalData{"SQLI", "q", "account=x", "d", 0}});
  AugmentSignal(s, m);
  EXPECT_EQ(s.HeadersIn[0].Value, "v");
  EXPECT_EQ(s.SignalList.Get()[0].Value, "account=x");
}

TEST(Redaction, FieldLists) {
  struct Case {
    std::vector<std::string> required, custom;
    const char* value;
    const char* want;
    RedactionType kind;
  };
  // The field name is the text before "=", reduced to what stands in brackets or else to what
  // follows the last slash: "a/b/account[id]=x" is field "id", so an entry "account" leaves it
  // alone. The field name is lower-cased but the entries are not, hence "Account" matches nothing.
  // The required list is tried before the custom one. Empty or reversed brackets and a text
  // without "=" give no hit.
  const Case cases[] = {
      {{"account"}, {}, "account=x", "account=", RedactionRequiredField},
      {{"account"}, {}, "Account=x", "Account=", RedactionRequiredField},
      {{"account"}, {}, "user[account]=x", "user[account]=", RedactionRequiredField},
      {{"account"}, {}, "form/account=x", "form/account=", RedactionRequiredField},
      {{"id"}, {}, "a/b/account[id]=x", "a/b/account[id]=", RedactionRequiredField},
      {{"account"}, {}, "a/b/account[id]=x", "a/b/account[id]=x", RedactionNone},
      {{"Account"}, {}, "account=x", "account=x", RedactionNone},
      {{"Account"}, {}, "user[account]=x", "user[account]=x", RedactionNone},
      {{}, {"account"}, "account=x", "account=", RedactionCustomField},
      {{"account"}, {"account"}, "account=x", "account=", RedactionRequiredField},
      {{"id"}, {}, "user[]=x", "user[]=x", RedactionNone},
      {{"id"}, {}, "x]id[=1", "x]id[=1", RedactionNone},
      {{"account"}, {}, "account", "account", RedactionNone},
      // The value test runs on the whole text, the field name included.
      {{"other"}, {}, "card=4111 1111 1111 1111", "card=0000 0000 0000 0000", RedactionCreditCard},
  };
  for (const Case& c : cases) {
    // Both kinds are set for each row, even when a list has no entries, so an empty list is
    // exercised along with filled ones.
    Value cfg = Config({{RedactionRequiredField, c.required}, {RedactionCustomField, c.custom}});
    Sanitized r = Sanitize(c.value, cfg);
    EXPECT_EQ(r.text, c.want) << c.value;
    EXPECT_EQ(r.kind, c.kind) << c.value;

    Signal s;
    s.SignalList = SignalList({SignalData{"T", "L", c.value, "D", 0}});
    // The same text goes through the whole signal path, to show that it gives the same result as
    // Sanitize and that the kind is stored in the signal's Redaction.
    AugmentSignal(s, cfg);
    EXPECT_EQ(s.SignalList.Get()[0].Value, c.want) << c.value;
    EXPECT_EQ(s.SignalList.Get()[0].Redaction, c.kind) << c.value;
  }
}

TEST(Redaction, ValuePatterns) {
  struct Case {
    const char* value;
    const char* want;
    RedactionType kind;
  };
  // Card digits must pass the usual checksum: 4111 1111 1111 1111 sums to 30, a multiple of ten,
  // while a final 2 gives 31 and is refused. Nine digits count as an SSN when separated, unless
  // they start with 000, 666 or 9, or have a zero group or serial. IBAN and GUID hits are replaced
  // by fixed text and take a following blank with them, so the length can change.
  const Case cases[] = {
      {"4111 1111 1111 1111", "0000 0000 0000 0000", RedactionCreditCard},
      {"4111 1111 1111 1112", "4111 1111 1111 1112", RedactionNone},
      {"pay 5500-0000-0000-0004 now", "pay 0000-0000-0000-0000 now", RedactionCreditCard},
      {"378282246310005", "000000000000000", RedactionCreditCard},  // 15 digits starting with 3
      {"478282246310005", "478282246310005", RedactionNone},        // 15 digits, wrong first digit
      {"7111111111111111", "7111111111111111", RedactionNone},      // 16 digits, wrong first digit
      {"123-45-6789", "000-00-0000", RedactionSSN},
      {"ssn 123 45 6789.", "ssn 000 00 0000.", RedactionSSN},
      {"123456789", "123456789", RedactionNone},
      {"666-12-3456", "666-12-3456", RedactionNone},
      {"000-12-3456", "000-12-3456", RedactionNone},
      {"900-12-3456", "900-12-3456", RedactionNone},
      {"123-00-4567", "123-00-4567", RedactionNone},
      {"123-45-0000", "123-45-0000", RedactionNone},
      {"123456789 123456789", "123456789 123456789", RedactionNone},  // one run of 18 digits
      {"x DE89370400440532013000 y", "x AA00aaaa0000000y", RedactionIBAN},
      {"DE89370400440532013000", "AA00aaaa0000000", RedactionIBAN},
      {"id4111111111111111", "AA00aaaa0000000", RedactionIBAN},
      {"{123e4567-e89b-12d3-a456-426614174000}", "{123e4567-e89b-12d3-a456-426614174000}", RedactionNone},
      {"u=123E4567-E89B-12D3-A456-426614174000 x", "u=00000000-0000-0000-0000-000000000000x", RedactionGUID},
      {"123e4567-e89b-12d3-a456-426614174000", "00000000-0000-0000-0000-000000000000", RedactionGUID},
      {"", "", RedactionNone},
      {"plain text", "plain text", RedactionNone},
      // A detected card is zeroed where it was found, not at an earlier,
      // undetected copy of the same digits.
      {"ab4111111111111111,4111111111111111", "ab4111111111111111,0000000000000000", RedactionCreditCard},
      // The kind of the last hit wins.
      {"4111111111111111 and 123-45-6789", "0000000000000000 and 000-00-0000", RedactionSSN},
  };
  for (const Case& c : cases) {
    // SanitizeValue runs the patterns one after another on the same text, so a row can carry
    // several replacements but just one kind.
    Sanitized r = SanitizeValue(c.value);
    EXPECT_EQ(r.text, c.want) << c.value;
    EXPECT_EQ(r.kind, c.kind) << c.value;
  }
}

TEST(Redaction, DigitCheck) {
  // DigitCheck judges one run as a whole. Separators are left out of the digit count but kept in
  // the text, so the output has the same layout as the input.
  EXPECT_EQ(DigitCheck("4111-1111-1111-1111").kind, RedactionCreditCard);
  EXPECT_EQ(DigitCheck("4111-1111-1111-1111").text, "0000-0000-0000-0000");
  EXPECT_EQ(DigitCheck("12345678").kind, RedactionNone);
  EXPECT_EQ(DigitCheck("6011111111111117").kind, RedactionCreditCard);
  EXPECT_EQ(DigitCheck("41111111111111110").kind, RedactionNone);  // 17 digits
  // A letter-glued run is not taken from its first digit.
  Sanitized glued = ScrubDigits("x4111111111111111");
  // ScrubDigits looks at digits alone and skips a run glued to a letter. In ValuePatterns,
  // "id4111111111111111" is changed by the IBAN pattern, not by this step.
  EXPECT_EQ(glued.kind, RedactionNone);
  EXPECT_EQ(glued.text, "x4111111111111111");
}

// Random texts of digits, blanks, dashes, letters and other bytes: zeroing keeps
// the length and touches digits only; nothing faults.
TEST(RedactionStress, RandomValues) {
  // Forty of the 59 characters are digits, so runs long enough for a card or SSN come up often.
  // The last one, 0xff, is negative where char is signed, which would upset character tests that
  // index or compare without care.
  const std::string alphabet = "0123456789012345678901234567890123456789 -  --abAZ=,;\t\n[]/\xff";
  // The fixed seed repeats the same texts on each run, so a failure can be reproduced.
  std::mt19937 rng(5);
  for (int iter = 0; iter < 20000; ++iter) {
    // Lengths run from 0 to 63, so the empty text is covered too.
    std::string v(rng() % 64, ' ');
    for (char& c : v) c = alphabet[rng() % alphabet.size()];
    // ScrubDigits is used for these checks and not SanitizeValue, since the latter's IBAN and GUID
    // replacements may change the length and write letters.
    Sanitized r = ScrubDigits(v);
    ASSERT_EQ(r.text.size(), v.size()) << v;
    for (size_t i = 0; i < v.size(); ++i) {
      if (r.text[i] != v[i]) {
        ASSERT_TRUE(v[i] >= '0' && v[i] <= '9') << v;
        ASSERT_EQ(r.text[i], '0') << v;
      }
    }
    // The two sides agree only while a run of plain zeros is no hit, since zeroing it would report
    // a kind without changing the text.
    EXPECT_EQ(r.kind == RedactionNone, r.text == v) << v;
    (void)SanitizeValue(v);
  }
  // A long hostile text stays linear: a megabyte of digit runs and dashes.
  std::string big;
  while (big.size() < (1u << 20)) big += "4111-1111-1111-1111 x ";
  // The 22-byte unit is repeated 47,663 times, giving 1,048,586 bytes. The digit 4 occurs just
  // once per unit, at the start of a card, so finding no 4 afterwards shows that each card was
  // zeroed.
  Sanitized r = SanitizeValue(big);
  EXPECT_EQ(r.kind, RedactionCreditCard);
  EXPECT_EQ(r.text.find('4'), std::string::npos);
}

}  // namespace
}  // namespace vorsel::agent
