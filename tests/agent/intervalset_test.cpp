/*
 * Exercises a set of IPv4 intervals, first through its C++ calls and then from inside templates.
 * Text goes in through Add, AddRange or an import; an add sorts the set and joins what touches,
 * and the tests read it back as interval texts, lookups or an exported string. Failures are
 * compared by their full message. The last test stores the set in a template map, where freezing
 * the map stops further adds but leaves lookups working.
 */
#include "agent/intervalset.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tmpl/template.h"

namespace vorsel::agent {
namespace {

using tmpl::Value;

std::vector<std::string> Texts(const IntervalSet& s) {
  std::vector<std::string> out;
  for (const Interval& iv : s.Intervals()) out.push_back(iv.String());
  return out;
}

std::string ErrorOf(const core::Status& st) { return st ? "" : st.error().What(); }

TEST(IntervalSet, AddAddressesNetworksAndRanges) {
  IntervalSet s;
  EXPECT_EQ(ErrorOf(s.Add("10.0.0.0/8")), "");
  // A /7 clears the last bit of the first octet and runs from 10 to 11, twice the one /8 an entry
  // may span. The refused network leaves the earlier interval as it was.
  EXPECT_EQ(ErrorOf(s.Add("10.0.0.0/7")), "Interval too large: [10.0.0.0,11.255.255.255]");
  EXPECT_EQ(Texts(s), (std::vector<std::string>{"[10.0.0.0, 10.255.255.255]"}));

  IntervalSet t;
  EXPECT_EQ(ErrorOf(t.Add("10.1.2.3/24")), "");
  EXPECT_EQ(Texts(t), (std::vector<std::string>{"[10.1.2.0, 10.1.2.255]"}));
  EXPECT_EQ(ErrorOf(t.Add("10.1.3.0/24")), "");  // adjacent: merged
  EXPECT_EQ(ErrorOf(t.Add("10.1.5.7")), "");
  EXPECT_EQ(t.String(), "0: [10.1.2.0, 10.1.3.255]\n1: [10.1.5.7, 10.1.5.7]\n");

  IntervalSet r;
  EXPECT_EQ(ErrorOf(r.AddRange("10.0.0.10", "10.0.0.20")), "");
  EXPECT_EQ(ErrorOf(r.AddRange("10.0.0.5", "10.0.0.15")), "");
  EXPECT_EQ(Texts(r), (std::vector<std::string>{"[10.0.0.5, 10.0.0.20]"}));
  EXPECT_EQ(ErrorOf(r.AddRange("10.0.0.1", "10.0.0.30")), "");  // swallows the interval
  EXPECT_EQ(Texts(r), (std::vector<std::string>{"[10.0.0.1, 10.0.0.30]"}));
  EXPECT_EQ(ErrorOf(r.AddRange("10.0.0.9", "10.0.0.1")), "left 10.0.0.9 > right 10.0.0.1");
  EXPECT_EQ(r.Len(), 1u);
}

TEST(IntervalSet, AddErrors) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"bogus", "Unable to parse \"bogus\""},
      {"", "Unable to parse \"\""},
      {"2001:db8::1", "Unable to parse \"2001:db8::1\""},
      {"::", "Unable to parse \"::\""},
      {"2001:db8::/32", "Unable to parse \"2001:db8::/32\""},
      {"10.0.0.0/33", "invalid CIDR address: 10.0.0.0/33"},
      {"10.0.0.0/", "invalid CIDR address: 10.0.0.0/"},
      {"0.0.0.0/0", "Interval too large: [0.0.0.0,255.255.255.255]"},
  };
  // IPv6 text gets the plain parse error even with a prefix, while an IPv4 network with a bad or
  // absent prefix length gets the CIDR message. A new set per case lets the length check prove
  // that a refused entry leaves nothing behind.
  for (const auto& c : cases) {
    IntervalSet s;
    EXPECT_EQ(ErrorOf(s.Add(c.text)), c.error) << c.text;
    EXPECT_EQ(s.Len(), 0u);
  }
  IntervalSet s;
  EXPECT_EQ(ErrorOf(s.AddRange("10.0.0.1", "x")), "Unable to parse \"x\"");
  EXPECT_EQ(ErrorOf(s.AddRange("y", "x")), "Unable to parse \"y\"");
  // Both ends count: this range holds 16777217 addresses, one more than a /8.
  EXPECT_EQ(ErrorOf(s.AddRange("10.0.0.0", "11.0.0.0")), "Interval too large: [10.0.0.0,11.0.0.0]");
  EXPECT_EQ(ErrorOf(s.AddRange("10.0.0.0", "10.255.255.255")), "");  // exactly one /8
}

TEST(IntervalSet, Contains) {
  IntervalSet empty;
  EXPECT_FALSE(empty.Contains("0.0.0.0"));
  IntervalSet s;
  ASSERT_TRUE(s.Add("10.0.0.0/24"));
  ASSERT_TRUE(s.Add("192.168.1.1"));
  struct Case {
    const char* text;
    bool want;
  } cases[] = {
      {"10.0.0.0", true},
      {"10.0.0.255", true},
      {"10.0.1.0", false},
      {"9.255.255.255", false},
      {"192.168.1.1", true},
      {"192.168.1.2", false},
      {"192.168.1.0", false},
      {"::ffff:10.0.0.7", true},
      {"2001:db8::1", false},
      {"bogus", false},
      {"", false},
      {"0.0.0.0", false},
      {"255.255.255.255", false},
  };
  // The table probes the ends of both intervals and the neighbours just outside. Text that is no
  // IPv4 address is an ordinary miss and not an error.
  for (const auto& c : cases) EXPECT_EQ(s.Contains(c.text), c.want) << c.text;
  ASSERT_TRUE(s.Add("0.0.0.0"));
  EXPECT_TRUE(s.Contains("0.0.0.0"));
  EXPECT_FALSE(s.Contains("::ffff:0.0.0.0"));  // 0 only from the text "0.0.0.0"
  EXPECT_TRUE(s.Add("::ffff:172.16.0.1"));
  EXPECT_TRUE(s.Contains("172.16.0.1"));
}

TEST(IntervalSet, AllEightBlocksMergeAndReportTheWidth) {
  IntervalSet s;
  // Each /8 touches the one before, so the list stays at one interval. It grows to 255 times
  // 16777216 addresses without an error, so the limit of one /8 applies to what is added and not
  // to the merged result.
  for (int b = 0; b < 255; ++b) {
    ASSERT_EQ(ErrorOf(s.Add(std::to_string(b) + ".0.0.0/8")), "") << b;
  }
  EXPECT_EQ(Texts(s), (std::vector<std::string>{"[0.0.0.0, 254.255.255.255]"}));
  // The added block is within the limit by itself; the message names the merged interval, which
  // now covers the full IPv4 space.
  EXPECT_EQ(ErrorOf(s.Add("255.0.0.0/8")), "Interval too large: [0.0.0.0,255.255.255.255]");
  // The merged list stays, though it is not valid.
  EXPECT_EQ(Texts(s), (std::vector<std::string>{"[0.0.0.0, 255.255.255.255]"}));
  EXPECT_EQ(ErrorOf(s.Valid()), "Interval too large: [0.0.0.0,255.255.255.255]");
  auto exported = s.Export();
  ASSERT_FALSE(exported);
  EXPECT_EQ(exported.error().What(), "Interval too large: [0.0.0.0,255.255.255.255]");
}

TEST(IntervalSet, ExportAndImport) {
  IntervalSet one;
  ASSERT_TRUE(one.Add("10.0.0.0/24"));
  EXPECT_EQ(one.Export().value(), "CgAAABg=");
  EXPECT_EQ(IntervalSet().Export().value(), "");

  IntervalSet s;
  // These 261 addresses cannot be one network, so the export splits them into blocks of 256, 4 and
  // 1. Its 20 base64 characters carry 15 bytes, five for each block.
  ASSERT_TRUE(s.AddRange("10.0.0.0", "10.0.1.4"));
  auto text = s.Export();
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "CgAAABgKAAEAHgoAAQQg");  // 10.0.0.0/24, 10.0.1.0/30, 10.0.1.4/32
  auto back = ImportNewIntervalSet(*text);
  ASSERT_TRUE(back);
  // Import keeps one interval per record and does not join neighbours, so the layout differs from
  // the source set while lookups must agree.
  EXPECT_EQ(Texts(*back),
            (std::vector<std::string>{"[10.0.0.0, 10.0.0.255]", "[10.0.1.0, 10.0.1.3]", "[10.0.1.4, 10.0.1.4]"}));
  for (const char* ip : {"10.0.0.0", "10.0.0.255", "10.0.1.0", "10.0.1.3", "10.0.1.4", "10.0.1.5", "9.255.255.255"}) {
    EXPECT_EQ(back->Contains(ip), s.Contains(ip)) << ip;
  }
  // A later add merges the whole list again, the imported neighbours included.
  ASSERT_TRUE(back->Add("192.168.0.1"));
  EXPECT_EQ(Texts(*back), (std::vector<std::string>{"[10.0.0.0, 10.0.1.4]", "[192.168.0.1, 192.168.0.1]"}));
  EXPECT_EQ(ImportNewIntervalSet("").value().Len(), 0u);
}

TEST(IntervalSet, ImportErrors) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"AAAAAAAA", "Wrong size data"},                                                              // 6 bytes
      {"CgAAABgK", "Wrong size data"},                                                              // truncated record
      {"CgAAABg", "Invalid data: illegal base64 data at input byte 4"},                             // unpadded
      {"Cg AABg=", "Invalid data: illegal base64 data at input byte 2"},                            // white space
      {"CgABABgKAAAAGA==", "Overlapping regions [10.0.1.0,10.0.1.255] vs. [10.0.0.0,10.0.0.255]"},  // descending
      {"CgAAABgKAACAGQ==", "Overlapping regions [10.0.0.0,10.0.0.255] vs. [10.0.0.128,10.0.0.255]"},
      {"CgAAAAA=", "left 10.0.0.0 > right 9.255.255.255 at pos 0"},  // prefix 0
  };
  for (const auto& c : cases) {
    auto s = ImportNewIntervalSet(c.text);
    ASSERT_FALSE(s) << c.text;
    EXPECT_EQ(s.error().What(), c.error) << c.text;
  }
}

// Through rules: the init script imports, request runs query.
std::string RunRule(std::string_view text, const Value& data) {
  // The prefixes in the result tell a template that does not parse from one that fails while
  // running. On failure, text already written is dropped.
  tmpl::FuncMap funcs;
  auto t = tmpl::Parse("t", text, &funcs);
  if (!t) return "PARSE: " + t.error().What();
  tmpl::TextSink sink;
  auto st = tmpl::Execute(**t, data, sink);
  if (!st) return "ERROR: " + st.error().What();
  return sink.text;
}

TEST(IntervalSet, AsRuleValue) {
  Value data = Value::NewMap();
  ASSERT_TRUE(data.Map()->Set("ImportNewIntervalSet", Value::Func(ImportNewIntervalSetFunc())));
  // Add returns nothing on success, which prints as no value. The two adjacent /24 networks merge
  // into one interval, so the export is a single record for a /23.
  EXPECT_EQ(RunRule("{{ $s := call .ImportNewIntervalSet \"CgAAABg=\" }}{{ printf \"%T %d\" $s $s.Len }} "
                    "{{ $s.Contains \"10.0.0.9\" }} {{ $s.Add \"10.0.1.0/24\" }}{{ $s }}{{ $s.Export }}",
                    data),
            "*agent.IntervalSet 1 true <no value>0: [10.0.0.0, 10.0.1.255]\nCgAAABc=");
  EXPECT_EQ(RunRule("{{ printf \"%T\" .ImportNewIntervalSet }}", data), "func(string) (*agent.IntervalSet, error)");
  EXPECT_EQ(RunRule("{{ $s := call .ImportNewIntervalSet \"\" }}{{ $s.Add \"bogus\" }}", data),
            "ERROR: template: t:1:46: executing \"t\" at <$s.Add>: error calling Add: Unable to parse \"bogus\"");
  EXPECT_EQ(RunRule("{{ call .ImportNewIntervalSet \"AAAAAAAA\" }}", data),
            "ERROR: template: t:1:3: executing \"t\" at <call .ImportNewInter...>: error calling call: "
            "Wrong size data");

  // Frozen with the configuration: reads go on, writes end the run.
  Value cfg = Value::NewMap();
  IntervalSet s;
  ASSERT_TRUE(s.Add("10.0.0.0/24"));
  ASSERT_TRUE(cfg.Map()->Set("WhiteListCIDR", IntervalSetValue(std::move(s))));
  EXPECT_EQ(RunRule("{{ .WhiteListCIDR.AddRange \"10.0.3.0\" \"10.0.3.5\" }}{{ .WhiteListCIDR.Len }}", cfg),
            "<no value>2");
  // Freezing the map reaches the set inside it, so Add now fails and ends the template run.
  cfg.Freeze();
  EXPECT_EQ(RunRule("{{ .WhiteListCIDR.Add \"10.0.5.0\" }}", cfg),
            "ERROR: template: t:1:17: executing \"t\" at <.WhiteListCIDR.Add>: error calling Add: cannot modify a "
            "frozen interval set");
  EXPECT_EQ(RunRule("{{ .WhiteListCIDR.Contains \"10.0.3.5\" }}", cfg), "true");
  // C++ code gets a const pointer to the set, or null when the value is of another kind, so
  // callers must test it before use.
  const IntervalSet* held = AsIntervalSet(*cfg.Map()->Get("WhiteListCIDR"));
  ASSERT_NE(held, nullptr);
  EXPECT_TRUE(held->Contains("10.0.0.1"));
  EXPECT_EQ(AsIntervalSet(Value::String("x")), nullptr);
}

}  // namespace
}  // namespace vorsel::agent
