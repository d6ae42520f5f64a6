#include "ac/ac.h"

#include <gtest/gtest.h>

#include "ac/find_byte.h"

#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace vorsel::ac {
namespace {

std::vector<std::string> FindAllCopy(const Matcher& m, std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view v : m.FindAllString(text)) out.emplace_back(v);
  return out;
}

Matcher Build(std::vector<std::string> words, size_t maxDense = 0) {
  std::vector<std::string_view> views(words.begin(), words.end());
  return Matcher::CompileWithDenseLimit(views, maxDense);
}

// Every dense-row limit that changes the layout of a small automaton: all sparse but the root, a few, the default.
const size_t kDenseLimits[] = {1, 2, 5, 0};

TEST(AhoCorasick, ClassicDictionary) {
  for (size_t limit : kDenseLimits) {
    SCOPED_TRACE(limit);
    Matcher m = Build({"he", "she", "his", "hers"}, limit);
    EXPECT_TRUE(m.MatchString("ushers"));
    EXPECT_EQ(FindAllCopy(m, "ushers"), (std::vector<std::string>{"she", "he", "hers"}));
    EXPECT_FALSE(m.MatchString("HERS"));
    EXPECT_FALSE(m.MatchString("hi s"));
    EXPECT_TRUE(m.MatchString("this"));
    // Each word at most once per call, in order of its end position.
    EXPECT_EQ(FindAllCopy(m, "hehishe"), (std::vector<std::string>{"he", "his", "she"}));
  }
}

TEST(AhoCorasick, EmptyDictionariesMatchNothing) {
  Matcher none;
  EXPECT_FALSE(none.MatchString(""));
  EXPECT_FALSE(none.MatchString("anything"));
  EXPECT_TRUE(none.FindAllString("anything").empty());
  Matcher empties = Build({"", ""});
  EXPECT_FALSE(empties.MatchString(""));
  EXPECT_FALSE(empties.MatchString("abc"));
  EXPECT_TRUE(empties.FindAllString("abc").empty());
  Matcher withEmpty = Build({"", "b"});
  EXPECT_FALSE(withEmpty.MatchString("a"));
  EXPECT_EQ(FindAllCopy(withEmpty, "abab"), (std::vector<std::string>{"b"}));
}

TEST(AhoCorasick, DuplicatesPrefixesAndSuffixes) {
  for (size_t limit : kDenseLimits) {
    SCOPED_TRACE(limit);
    Matcher dup = Build({"ab", "ab"}, limit);
    EXPECT_EQ(FindAllCopy(dup, "xabab"), (std::vector<std::string>{"ab"}));
    // A word that ends inside the path of a longer one is found through its output link.
    Matcher inner = Build({"he", "shex"}, limit);
    EXPECT_TRUE(inner.MatchString("she"));
    EXPECT_EQ(FindAllCopy(inner, "shex"), (std::vector<std::string>{"he", "shex"}));
    // Prefix and suffix words: the longest first at one end position.
    Matcher nested = Build({"a", "ab", "abc", "bc", "c"}, limit);
    EXPECT_EQ(FindAllCopy(nested, "abc"), (std::vector<std::string>{"a", "ab", "abc", "bc", "c"}));
  }
}

TEST(AhoCorasick, BinaryBytesAndViews) {
  std::string nul("\0\xff", 2);
  Matcher m = Build({nul, "\x80"});
  std::string text = std::string("x") + nul + "y\x80";
  auto hits = m.FindAllString(text);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0], nul);
  EXPECT_EQ(hits[0].data(), text.data() + 1);  // a view of the input, not a copy
  EXPECT_EQ(hits[1], "\x80");
  std::vector<uint8_t> bytes = {0x00, 0xff};
  EXPECT_TRUE(m.Match(bytes));
  EXPECT_EQ(m.FindAll(bytes).size(), 1u);
}

// The links as their definitions state them, with a lookup from the root per suffix.
TEST(AhoCorasick, LinksAsDefined) {
  std::mt19937 rng(7);
  for (int round = 0; round < 50; ++round) {
    std::vector<std::string> words;
    int nw = 1 + static_cast<int>(rng() % 12);
    for (int i = 0; i < nw; ++i) {
      std::string w;
      int len = static_cast<int>(rng() % 6);
      for (int j = 0; j < len; ++j) w += static_cast<char>('a' + rng() % 3);
      words.push_back(w);
    }
    for (size_t limit : kDenseLimits) {
      Matcher m = Build(words, limit);
      // Walk every path of the trie by its words' prefixes.
      for (const std::string& w : words) {
        for (size_t end = 1; end <= w.size(); ++end) {
          std::string_view path(w.data(), end);
          auto s = m.Find(path);
          ASSERT_TRUE(s.has_value());
          EXPECT_EQ(m.Depth(*s), end);
          uint32_t wantFail = 0, wantSuffix = 0;
          bool failSet = false;
          for (size_t j = 1; j < path.size(); ++j) {
            auto t = m.Find(path.substr(j));
            if (!t) continue;
            if (!failSet) wantFail = *t, failSet = true;
            if (m.Output(*t)) {
              wantSuffix = *t;
              break;
            }
          }
          EXPECT_EQ(m.Fail(*s), wantFail) << path;
          EXPECT_EQ(m.Suffix(*s), wantSuffix) << path;
        }
      }
    }
  }
}

std::vector<std::string> NaiveFindAll(const std::vector<std::string>& words, std::string_view text) {
  std::vector<std::string> uniq;
  for (const auto& w : words) {
    if (!w.empty() && std::find(uniq.begin(), uniq.end(), w) == uniq.end()) uniq.push_back(w);
  }
  std::sort(uniq.begin(), uniq.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  std::vector<std::string> out;
  std::vector<bool> seen(uniq.size(), false);
  for (size_t end = 1; end <= text.size(); ++end) {
    for (size_t i = 0; i < uniq.size(); ++i) {
      const std::string& w = uniq[i];
      if (seen[i] || w.size() > end || text.substr(end - w.size(), w.size()) != w) continue;
      seen[i] = true;
      out.push_back(w);
    }
  }
  return out;
}

TEST(AhoCorasick, DifferentialAgainstNaiveSearch) {
  std::mt19937 rng(12345);
  for (int round = 0; round < 400; ++round) {
    const int alphabet = 2 + static_cast<int>(rng() % 4);
    auto letter = [&] {
      // Mostly small letters; now and then any byte, so unused-byte classes and binary input are covered.
      if (rng() % 16 == 0) return static_cast<char>(rng() % 256);
      return static_cast<char>('a' + rng() % alphabet);
    };
    std::vector<std::string> words;
    const int nw = static_cast<int>(rng() % 20);
    for (int i = 0; i < nw; ++i) {
      std::string w;
      const int len = static_cast<int>(rng() % 7);
      for (int j = 0; j < len; ++j) w += letter();
      words.push_back(w);
    }
    std::string text;
    const int tl = static_cast<int>(rng() % 60);
    for (int j = 0; j < tl; ++j) text += letter();
    auto want = NaiveFindAll(words, text);
    for (size_t limit : kDenseLimits) {
      Matcher m = Build(words, limit);
      ASSERT_EQ(FindAllCopy(m, text), want) << "round " << round << " limit " << limit;
      ASSERT_EQ(m.MatchString(text), !want.empty()) << "round " << round << " limit " << limit;
    }
  }
}

// Long inputs are scanned in two halves side by side: a word anywhere, across the middle included, is found.
TEST(AhoCorasick, LongInputsAcrossTheMiddle) {
  std::mt19937 rng(99);
  for (int round = 0; round < 60; ++round) {
    std::vector<std::string> words;
    for (int i = 0; i < 40; ++i) {
      std::string w;
      const int len = 3 + static_cast<int>(rng() % 10);
      for (int j = 0; j < len; ++j) w += static_cast<char>('a' + rng() % 26);
      words.push_back(w);
    }
    const size_t n = 1024 + rng() % 3000;
    std::string text;
    for (size_t j = 0; j < n; ++j) text += static_cast<char>('A' + rng() % 26);  // no word: capitals only
    if (round % 3 != 0) {
      const std::string& w = words[rng() % words.size()];
      // Somewhere, or straddling the middle, or at either end.
      size_t at = round % 3 == 1 ? n / 2 - rng() % w.size() : (rng() % 2 ? 0 : n - w.size());
      if (round % 5 == 0) at = rng() % (n - w.size());
      text.replace(at, w.size(), w);
    }
    const bool want = !NaiveFindAll(words, text).empty();
    for (size_t limit : kDenseLimits) {
      Matcher m = Build(words, limit);
      ASSERT_EQ(m.MatchString(text), want) << "round " << round << " limit " << limit;
    }
  }
}

// The needle test in front of a scan: input without the byte every word holds matches nothing, and a scan that
// starts at the first needle minus its deepest offset in a word still finds a word that starts before the needle.
TEST(AhoCorasick, NeedleOfEveryWord) {
  struct Case {
    std::vector<std::string> words;
    int needle;
    std::vector<std::pair<std::string, bool>> probes;
  } cases[] = {
      // '.' is the first byte of ".y" and the fourth of "abc.x": a match can start three bytes before the needle.
      {{"abc.x", ".y"},
       '.',
       {{"abc.x", true},
        {"zabc.x", true},
        {"zzab.x", false},
        {"abc.z.y", true},
        {"abcx", false},
        {"", false},
        {std::string(40, 'z') + "abc.x", true},
        {std::string(40, 'z') + "bc.x.x", false},
        {std::string(3000, 'q') + "abc.x", true},
        // Long input scanned whole from an early needle (in two halves), the word past the middle or absent.
        {".z" + std::string(1500, 'q') + "abc.x" + std::string(1500, 'q'), true},
        {".z" + std::string(3000, 'q') + "abc.", false}}},
      // Path words: '.' is the one byte they all hold.
      {{"/..", "\\..\\", "%5c..%5c"},
       '.',
       {{"/a/b", false}, {"/a/../b", true}, {"x%5c..%5cy", true}, {"%5c.%5c", false}, {"a.b.c", false}}},
      // Of the bytes both words hold, the rarest: '1' before the small letters.
      {{"ab1", "1ba"}, '1', {{"zab1", true}, {"1b", false}, {"x1bay", true}}},
      // No byte in every word: no needle, every scan from the front.
      {{"ab", "cd"}, -1, {{"xcd", true}, {"ac", false}}},
      {{}, -1, {{"", false}, {"a", false}}},
  };
  for (const auto& c : cases) {
    for (size_t limit : kDenseLimits) {
      Matcher m = Build(c.words, limit);
      EXPECT_EQ(m.Needle(), c.needle) << c.words.size() << " words";
      for (const auto& [probe, want] : c.probes) {
        EXPECT_EQ(m.MatchString(probe), want) << probe.substr(0, 60) << " limit " << limit;
        EXPECT_EQ(!m.FindAllString(probe).empty(), want) << probe.substr(0, 60);
      }
    }
  }
}

// FindByte and HasByte against a plain loop: every length around the word sizes, the byte at every position and absent,
// and neighbours (b - 1, b + 1, 0x80) that a borrow between lanes could mistake for it.
TEST(FindByte, EveryLengthAndPosition) {
  for (int b : {0x00, 0x01, int{'.'}, 0x7f, 0x80, 0xff}) {
    const unsigned char needle = static_cast<unsigned char>(b);
    for (unsigned char filler : {static_cast<unsigned char>(needle + 1), static_cast<unsigned char>(needle - 1),
                                 static_cast<unsigned char>(0x80), static_cast<unsigned char>(0)}) {
      if (filler == needle) continue;
      for (size_t n = 0; n <= 40; ++n) {
        for (size_t at = 0; at <= n; ++at) {
          std::vector<unsigned char> text(n, filler);
          if (at < n) text[at] = needle;
          if (at + 2 < n) text[at + 2] = needle;  // a later one does not count
          ASSERT_EQ(FindByte(text.data(), n, needle), at) << "byte " << b << " n " << n << " at " << at;
          ASSERT_EQ(HasByte(text.data(), n, needle), at < n) << "byte " << b << " n " << n << " at " << at;
        }
      }
    }
  }
}

TEST(AhoCorasick, LargeDictionaryKeepsShallowStatesDense) {
  std::mt19937 rng(3);
  std::vector<std::string> words;
  for (int i = 0; i < 3000; ++i) {
    std::string w;
    const int len = 4 + static_cast<int>(rng() % 9);
    for (int j = 0; j < len; ++j) w += static_cast<char>('!' + rng() % 90);
    words.push_back(w);
  }
  Matcher m = Build(words);
  EXPECT_GT(m.DenseStates(), 1u);
  EXPECT_LT(m.DenseStates(), m.StateCount());
  size_t bytes = 0;
  for (const auto& w : words) bytes += w.size();
  EXPECT_LT(m.MemoryBytes(), 64 * bytes);
  for (int probe = 0; probe < 50; ++probe) {
    const std::string& w = words[rng() % words.size()];
    std::string text = "..." + w + "...";
    EXPECT_TRUE(m.MatchString(text));
    auto hits = m.FindAllString(text);
    EXPECT_NE(std::find(hits.begin(), hits.end(), std::string_view(w)), hits.end());
  }
}

}  // namespace
}  // namespace vorsel::ac
