#include "http/header.h"

#include <cctype>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vorsel::http {
namespace {

// A field line goes after what the text holds, as "name: value" and CR LF,
// whether the text has room for it or grows (past its short form, past its
// storage).
TEST(AppendFieldLine, ExactBytes) {
  const std::string longValue(300, 'v');
  struct Case {
    std::string before;
    std::string_view name;
    std::string_view value;
    std::string want;
  };
  const Case cases[] = {
      {"", "A", "b", "A: b\r\n"},
      {"", "", "", ": \r\n"},
      {"GET / HTTP/1.1\r\n", "Host", "h", "GET / HTTP/1.1\r\nHost: h\r\n"},
      {"x", "Long", longValue, "xLong: " + longValue + "\r\n"},
      {std::string(14, 'p'), "N", "v", std::string(14, 'p') + "N: v\r\n"},
  };
  for (const Case& c : cases) {
    std::string out = c.before;
    AppendFieldLine(out, c.name, c.value);
    EXPECT_EQ(out, c.want) << c.before.size() << " " << c.name;
    EXPECT_EQ(out.c_str()[out.size()], '\0');
  }
  std::string roomy;
  roomy.reserve(512);
  const char* storage = roomy.data();
  AppendFieldLine(roomy, "Accept", "*/*");
  AppendFieldLine(roomy, "X-A", "1");
  EXPECT_EQ(roomy, "Accept: */*\r\nX-A: 1\r\n");
  EXPECT_EQ(roomy.data(), storage);
}

TEST(HeaderTest, CanonicalNames) {
  const std::string longLower(100, 'a');
  const std::string longCanonical = "A" + std::string(99, 'a');
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"content-type", "Content-Type"},
      {"CONTENT-TYPE", "Content-Type"},
      {"Content-Type", "Content-Type"},
      {"Content-type", "Content-Type"},
      {"x-forwarded-for", "X-Forwarded-For"},
      {"te", "Te"},
      {"a--b", "A--B"},
      {"-x", "-X"},
      {"1st-name", "1st-Name"},
      {"", ""},
      // A name that is not a token stays as it is, whatever its case.
      {"bad name", "bad name"},
      {"Content-type x", "Content-type x"},
      {"ok\x01", "ok\x01"},
      // Past the lookup's own buffer.
      {longLower, longCanonical},
      {longCanonical, longCanonical},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CanonicalHeaderKey(c.in), c.want) << c.in;
  }
}

// The canonical form by its definition, a byte at a time, against which the
// word-at-a-time check is held.
std::string CanonicalByDefinition(const std::string& name) {
  for (unsigned char c : name) {
    if (!ValidHeaderName(std::string(1, static_cast<char>(c)))) return name;
  }
  std::string out = name;
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

// Names come out as the definition has them (canonical ones as they are),
// whatever byte stands anywhere in names of every length: the letters at the
// ends of both ranges, digits, hyphens, the token bytes beside the letters,
// the bytes that are not tokens, high bytes.
TEST(HeaderTest, CanonicalFormAtEveryPositionAndLength) {
  const char bytes[] = {'a', 'z', 'A', 'Z', 'm', 'M', '0', '9', '-',  '_',  '^',    '`',    '~',    '.',
                        '!', '|', '@', '[', '{', '/', ':', ' ', '\t', '\0', '\x7f', '\x80', '\xc1', '\xe1'};
  for (size_t len = 1; len <= 26; len++) {
    std::string canonical(len, 'b');
    canonical[0] = 'B';
    std::string hyphens = canonical;  // a hyphen every third byte, the next letter upper
    for (size_t i = 2; i + 1 < len; i += 3) {
      hyphens[i] = '-';
      hyphens[i + 1] = 'C';
    }
    const std::string bases[] = {canonical, hyphens, std::string(len, 'q'), std::string(len, 'Q')};
    for (const auto& base : bases) {
      EXPECT_EQ(CanonicalHeaderKey(base), CanonicalByDefinition(base)) << base;
      for (size_t at = 0; at < len; at++) {
        for (char b : bytes) {
          std::string name = base;
          name[at] = b;
          EXPECT_EQ(CanonicalHeaderKey(name), CanonicalByDefinition(name)) << len << " " << at << " " << int(b);
          Header h;
          h.Add(name, "v");
          ASSERT_EQ(h.All().size(), 1u);
          EXPECT_EQ(h.All().begin()->first, CanonicalByDefinition(name)) << len << " " << at << " " << int(b);
          EXPECT_TRUE(h.Has(CanonicalByDefinition(name)));
        }
      }
    }
  }
}

// The map's name order is byte order (unsigned), as std::less has it, for
// names that differ at any byte of a word or after it, in a byte above 0x7f,
// or where one is the other's beginning.
TEST(HeaderTest, NameOrderIsByteOrder) {
  const NameLess less;
  const char bytes[] = {'\0', '-', 'A', 'a', 'z', '\x7f', '\x80', '\xff'};
  for (size_t len = 0; len <= 19; len++) {
    const std::string base(len, 'm');
    for (size_t at = 0; at < len; at++) {
      for (char x : bytes) {
        for (char y : bytes) {
          std::string a = base, b = base;
          a[at] = x;
          b[at] = y;
          EXPECT_EQ(less(a, b), std::less<>()(a, b)) << len << " " << at << " " << int(x) << " " << int(y);
        }
      }
    }
    for (size_t cut = 0; cut <= len; cut++) {
      const std::string prefix = base.substr(0, cut);
      EXPECT_EQ(less(prefix, base), cut < len) << len << " " << cut;
      EXPECT_FALSE(less(base, prefix)) << len << " " << cut;
    }
  }
  Header h;
  for (const char* name : {"X-B", "Accept-Language", "Accept", "Content-Type", "Accept-Encoding", "Cookie", "X-A"}) {
    h.Add(name, "v");
  }
  std::string order;
  for (const auto& [name, values] : h.All()) order += name + ",";
  EXPECT_EQ(order, "Accept,Accept-Encoding,Accept-Language,Content-Type,Cookie,X-A,X-B,");
}

TEST(HeaderTest, NamesOfAnyCaseAreOneName) {
  Header h;
  h.Add("x-test", "1");
  h.Add("X-TEST", "2");
  h.Add("X-Test", "3");
  h.Add("accept", "a");
  EXPECT_EQ(h.Values("x-Test"), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(h.All().size(), 2u);
  EXPECT_EQ(h.All().begin()->first, "Accept");
  h.Set("X-test", "only");
  EXPECT_EQ(h.Values("X-Test"), (std::vector<std::string>{"only"}));
  EXPECT_EQ(h.Get("missing"), "");
  h.DelIf([](std::string_view name) { return name == "X-Test"; });
  EXPECT_FALSE(h.Has("x-test"));
  EXPECT_TRUE(h.Has("ACCEPT"));
}

// CR, LF and NUL are found wherever they stand, in values of any length
// (the check reads sixteen bytes a step, then eight, then one), and bytes
// near them are no fault.
TEST(HeaderTest, ValueCheckFindsEveryBreakingByte) {
  for (size_t len = 1; len <= 72; len++) {
    const std::string clean(len, 'a');
    EXPECT_TRUE(ValidHeaderValue(clean)) << len;
    for (size_t at = 0; at < len; at++) {
      for (char bad : {'\r', '\n', '\0'}) {
        std::string v = clean;
        v[at] = bad;
        EXPECT_FALSE(ValidHeaderValue(v)) << len << " " << at << " " << int(bad);
      }
      for (char near : {'\t', '\x0b', '\x0c', '\x0e', '\x01', '\x80', '\xff', '\x8d', '\x8a'}) {
        std::string v = clean;
        v[at] = near;
        EXPECT_TRUE(ValidHeaderValue(v)) << len << " " << at << " " << int(near);
      }
    }
  }
  EXPECT_TRUE(ValidHeaderValue(""));
}

// A byte that is not a token character makes a name invalid wherever it
// stands, in names of any length (the check joins eight look-ups a step),
// and every token character is allowed anywhere.
TEST(HeaderTest, NameCheckFindsEveryNonTokenByte) {
  const std::string_view tokenMarks = "!#$%&'*+-.^_`|~";
  for (size_t len = 1; len <= 40; len++) {
    const std::string clean(len, 'x');
    EXPECT_TRUE(ValidHeaderName(clean)) << len;
    for (size_t at = 0; at < len; at++) {
      for (int c = 0; c < 256; c++) {
        const bool token = std::isalnum(c) != 0 || tokenMarks.find(static_cast<char>(c)) != tokenMarks.npos;
        std::string name = clean;
        name[at] = static_cast<char>(c);
        EXPECT_EQ(ValidHeaderName(name), token) << len << " " << at << " " << c;
      }
    }
  }
  EXPECT_FALSE(ValidHeaderName(""));
}

// A map knows whether anything added to it (other than by a parser) fails
// the name or value check: writers then check its fields one by one. The
// mark goes with copies and moves and only Clear takes it away.
TEST(HeaderTest, AllValidMarksAnythingThatFailsTheChecks) {
  enum Via { kAdd, kAddCanonical, kSet };
  struct Case {
    Via via;
    std::string_view name;
    std::string_view value;
    bool valid;
  };
  const Case cases[] = {
      {kAdd, "x-fine", "a b\t\x80\xff", true},
      {kAdd, "X-Bad", "a\r\nInjected: 1", false},
      {kAdd, "X-Nul", std::string_view("a\0b", 3), false},
      {kAdd, "Bad Name", "v", false},
      {kAdd, "", "v", false},
      {kAddCanonical, "X-Lf", "a\nb", false},
      {kAddCanonical, "Bad:Name", "v", false},
      {kAddCanonical, "Content-Type", "text/html", true},
      {kSet, "X-Set", "a\rb", false},
      {kSet, "X-Set", "fine", true},
  };
  for (const Case& c : cases) {
    Header h;
    h.AddParsed("accept", "*/*");
    EXPECT_TRUE(h.AllValid());
    switch (c.via) {
      case kAdd:
        h.Add(c.name, c.value);
        break;
      case kAddCanonical:
        h.AddCanonical(c.name, c.value);
        break;
      case kSet:
        h.Set(c.name, c.value);
        break;
    }
    EXPECT_EQ(h.AllValid(), c.valid) << c.name << " " << c.value;
    h.Set("X-Later", "fine");  // a valid field after an invalid one leaves the mark
    EXPECT_EQ(h.AllValid(), c.valid) << c.name;

    Header copied(h);
    Header assigned;
    assigned = h;
    EXPECT_EQ(copied.AllValid(), c.valid);
    EXPECT_EQ(assigned.AllValid(), c.valid);
    Header moved;
    moved.AddParsed("X-Was", "here");
    moved = std::move(copied);
    EXPECT_EQ(moved.AllValid(), c.valid);
    EXPECT_EQ(moved.All(), h.All());
    EXPECT_TRUE(copied.AllValid());  // NOLINT(bugprone-use-after-move): left empty, nothing to check
    EXPECT_TRUE(copied.Empty());     // NOLINT(bugprone-use-after-move)

    h.Del(c.name);  // a removal does not tell what is left: the mark stays
    EXPECT_EQ(h.AllValid(), c.valid);
    h.Clear();
    EXPECT_TRUE(h.AllValid());
  }
  // A parser's fields go in under their canonical names, as Add files them.
  Header parsed;
  parsed.AddParsed("x-forwarded-for", "1.2.3.4");
  parsed.AddParsedCanonical("X-Forwarded-For", "5.6.7.8");
  EXPECT_EQ(parsed.Values("X-Forwarded-For"), (std::vector<std::string>{"1.2.3.4", "5.6.7.8"}));
  EXPECT_TRUE(parsed.AllValid());
}

// Any run of adds, sets and removals leaves the map as a plain ordered map
// of names to values would be, through maps that reuse storage (holes left
// by removals, a cleared map's, a dropped map's) and maps of many names.
// A map keeps and finds names in byte order whichever byte they differ at,
// before, at or past the eighth, and whatever the byte (NUL and high bytes too).
TEST(HeaderTest, NamesInByteOrderAtAnyByteAndLength) {
  const char bytes[] = {'\0', '-', 'A', 'a', 'z', '\x7f', '\x80', '\xff'};
  std::vector<std::string> names;
  for (size_t len = 1; len <= 11; len++) {
    const std::string base(len, 'm');
    if (len > 1) names.push_back(base.substr(0, len - 1));
    for (size_t at = 0; at < len; at++) {
      for (char x : bytes) {
        std::string n = base;
        n[at] = x;
        names.push_back(n);
      }
    }
  }
  std::mt19937 rng(8);
  std::shuffle(names.begin(), names.end(), rng);
  Header h;
  std::set<std::string> want;
  for (const std::string& n : names) {
    h.AddParsedCanonical(n, "v");
    want.insert(n);
  }
  std::vector<std::string> order;
  for (const auto& [name, values] : h.All()) order.push_back(name);
  EXPECT_EQ(order, std::vector<std::string>(want.begin(), want.end()));
  for (const std::string& n : want) EXPECT_EQ(h.Values(n), std::vector<std::string>{"v"}) << n;
}

TEST(HeaderTest, MatchesAnOrderedMapThroughAnyRunOfChanges) {
  std::mt19937 rng(38);
  const std::string longValue(300, 'L');
  for (int round = 0; round < 40; round++) {
    Header h;
    std::map<std::string, std::vector<std::string>> want;
    const int names = round % 4 == 3 ? 400 : 12;  // past the storage a thread keeps, now and then
    for (int step = 0; step < 600; step++) {
      // Short names, and long ones whose first eight bytes tie.
      const std::string name = (rng() % 2 ? "X-N" : "X-Shared-") + std::to_string(rng() % names);
      const std::string value = rng() % 16 == 0 ? longValue : "v" + std::to_string(step);
      switch (rng() % 10) {
        case 0:
          h.Set(name, value);
          want[name] = {value};
          break;
        case 1:
          h.Del(name);
          want.erase(name);
          break;
        case 2: {
          const char last = static_cast<char>('0' + rng() % 10);
          h.DelIf([&](std::string_view n) { return n.back() == last; });
          std::erase_if(want, [&](const auto& kv) { return kv.first.back() == last; });
          break;
        }
        case 3:
          if (rng() % 8 == 0) {
            h.Clear();
            want.clear();
          }
          break;
        default:
          h.Add(name, value);
          want[name].push_back(value);
          break;
      }
    }
    ASSERT_EQ(h.All().size(), want.size()) << round;
    auto it = want.begin();
    for (const auto& [name, values] : h.All()) {
      EXPECT_EQ(name, it->first);
      EXPECT_EQ(values, it->second) << name;
      ++it;
    }
    for (const auto& [name, values] : want) EXPECT_EQ(h.Values(name), values) << name;
    EXPECT_EQ(Header(h).All(), h.All());
  }
}

// A field stays where it is while other names come and go, as a reference
// to its values shows.
TEST(HeaderTest, ValuesStayPutWhileOtherNamesChange) {
  Header h;
  h.Add("Accept", "*/*");
  const std::vector<std::string>& accept = h.Values("Accept");
  for (int i = 0; i < 300; i++) h.Add("X-" + std::to_string(i), "v");
  h.DelIf([](std::string_view n) { return n.starts_with("X-1"); });
  h.Del("X-2");
  for (int i = 0; i < 300; i++) h.Set("Y-" + std::to_string(i), "w");
  EXPECT_EQ(&h.Values("Accept"), &accept);
  EXPECT_EQ(accept, std::vector<std::string>{"*/*"});
  // A removed name's storage serves the next new name with nothing of its own.
  h.Add("Cookie", "a");
  h.Add("Cookie", "b");
  h.Del("Cookie");
  h.Add("Dnt", "1");
  EXPECT_EQ(h.Values("Dnt"), std::vector<std::string>{"1"});
  EXPECT_FALSE(h.Has("Cookie"));
}

// A dropped map's storage goes to the thread's next map without its long
// texts: a reused slot's name and first value then start small again. Run on
// a thread of its own, whose spares hold nothing else.
TEST(HeaderTest, DroppedMapsLeaveNoLongTextBehind) {
  std::thread([] {
    struct Case {
      std::string name;
      std::vector<std::string> values;
      bool viaSet;
    };
    const std::string longText(1000, 'x');
    const Case cases[] = {
        {"X-Long", {longText}, false},
        {"X-Long", {longText}, true},
        {"X-Many", {"a", longText}, false},
        {"X-" + std::string(300, 'n'), {"v"}, false},
    };
    for (const Case& c : cases) {
      {
        Header gone;
        for (const auto& v : c.values) {
          if (c.viaSet) {
            gone.Set(c.name, v);
          } else {
            gone.Add(c.name, v);
          }
        }
      }
      Header next;
      next.Add("Accept", "*/*");  // the dropped map's first slot
      EXPECT_EQ(next.Values("Accept"), std::vector<std::string>{"*/*"}) << c.name.size();
      EXPECT_LE(next.Values("Accept").front().capacity(), 256u) << c.name.size();
      EXPECT_LE(next.All().begin()->first.capacity(), 256u) << c.name.size();
    }
  }).join();
}

// A loop's requests hold their maps while they wait: the storage of many maps
// dropped together serves as many next maps of the thread, each field kept
// as it was (its values' list at the same place), and the new maps hold only
// what they were given. Run on a thread of its own, whose spares hold nothing else.
TEST(HeaderTest, ManyDroppedMapsServeAsManyNextOnes) {
  std::thread([] {
    constexpr int kMaps = 40;
    std::set<const void*> dropped;
    {
      std::vector<Header> maps(kMaps);
      for (int i = 0; i < kMaps; i++) {
        maps[static_cast<size_t>(i)].Add("Accept", "text/" + std::to_string(i));
        maps[static_cast<size_t>(i)].Add("X-Old", "gone");
        dropped.insert(&maps[static_cast<size_t>(i)].Values("Accept"));
        dropped.insert(&maps[static_cast<size_t>(i)].Values("X-Old"));
      }
    }
    std::vector<Header> next(kMaps);
    for (int i = 0; i < kMaps; i++) {
      Header& h = next[static_cast<size_t>(i)];
      h.Add("Host-Name", std::to_string(i));
      EXPECT_EQ(dropped.count(&h.Values("Host-Name")), 1u) << i;
      EXPECT_EQ(h.Values("Host-Name"), std::vector<std::string>{std::to_string(i)}) << i;
      EXPECT_FALSE(h.Has("Accept")) << i;
      EXPECT_FALSE(h.Has("X-Old")) << i;
      EXPECT_EQ(h.All().size(), 1u) << i;
    }
  }).join();
}

// Names that leave a map hand their entries on to the next maps of the
// thread: nothing of what they held may show in the new names.
TEST(HeaderTest, EntriesLeftBehindCarryNothingOver) {
  const std::string longValue(1000, 'v');
  for (int round = 0; round < 3; round++) {
    {
      Header gone;
      gone.Add("Cookie", "a=1");
      gone.Add("cookie", "b=2");
      gone.Add("cookie", "c=3");
      gone.Add("X-Long", longValue);
      gone.Add("User-Agent", "agent/1");
      gone.Del("user-agent");
      gone.DelIf([](std::string_view name) { return name == "X-Long"; });
      EXPECT_EQ(gone.Values("Cookie"), (std::vector<std::string>{"a=1", "b=2", "c=3"}));
    }
    Header h;
    h.Add("accept", "*/*");
    h.Set("X-Forwarded-For", "192.0.2.1");
    h.Add("Via", "");
    h.Add("a-much-longer-header-name-than-any-before", "x");
    EXPECT_EQ(h.Values("Accept"), std::vector<std::string>{"*/*"});
    EXPECT_EQ(h.Values("X-Forwarded-For"), std::vector<std::string>{"192.0.2.1"});
    EXPECT_EQ(h.Values("Via"), std::vector<std::string>{""});
    EXPECT_EQ(h.Get("A-Much-Longer-Header-Name-Than-Any-Before"), "x");
    EXPECT_EQ(h.All().size(), 4u);

    Header copy = h;
    Header moved = std::move(h);
    EXPECT_TRUE(h.Empty());
    copy.Add("Accept", "text/html");
    moved = copy;
    EXPECT_EQ(moved.Values("accept"), (std::vector<std::string>{"*/*", "text/html"}));
    Header other;
    other.Add("Server", "s");
    moved = std::move(other);
    EXPECT_TRUE(other.Empty());
    EXPECT_EQ(moved.All().size(), 1u);
    EXPECT_EQ(moved.Get("server"), "s");
    copy.Clear();
    EXPECT_TRUE(copy.Empty());
    copy.Set("Cookie", longValue);
    EXPECT_EQ(copy.Values("Cookie"), std::vector<std::string>{longValue});
  }
}

// Maps filled on one thread and dropped on another (a handler that goes on
// after its loop was handed off) stay whole on both.
TEST(HeaderTest, MapsDroppedOnAnotherThread) {
  std::vector<Header> made(64);
  std::thread filler([&] {
    for (size_t i = 0; i < made.size(); i++) {
      made[i].Add("X-Index", std::to_string(i));
      made[i].Add("Accept", "*/*");
    }
  });
  filler.join();
  for (size_t i = 0; i < made.size(); i++) EXPECT_EQ(made[i].Get("x-index"), std::to_string(i));
  made.clear();
  std::thread user([] {
    Header h;
    h.Add("Accept-Language", "en");
    EXPECT_EQ(h.Values("Accept-Language"), std::vector<std::string>{"en"});
  });
  user.join();
}

}  // namespace
}  // namespace vorsel::http
