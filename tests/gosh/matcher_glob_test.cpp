/*
 * Checks glob compilation and matching in two ways: fixed tables of patterns, subjects and errors,
 * and random patterns compared with a slow but simple reference. For the random part a pattern is
 * built as a tree of nodes, rendered to text for the real compiler, and also walked directly by
 * the reference, which tracks the set of positions reachable after each node. The two sides share
 * only the tree, so an error in parsing or in matching shows up as a disagreement.
 */
#include "gosh/matcher_glob.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace vorsel::gosh {
namespace {

// A failed compile is reported with its pattern and then counts as no match, so the remaining
// table rows still run. ASSERT_TRUE is not possible here, because it needs a function returning
// void.
bool GlobMatch(std::string_view pattern, std::string_view s) {
  auto g = Glob::Compile(pattern);
  EXPECT_TRUE(g) << pattern << ": " << g.error().What();
  return g && g->Match(s);
}

TEST(Glob, Syntax) {
  // A match must cover the whole subject. For example, "a*b*c" rejects "acb" because nothing is
  // left for the c after the b, and "{a,{b,c}d}" accepts "a", "bd" and "cd" but not "c".
  struct Case {
    const char* pattern;
    const char* subject;
    bool want;
  } cases[] = {
      {"", "", true},
      {"", "a", false},
      {"abc", "abc", true},
      {"abc", "abcd", false},
      {"*", "", true},
      {"*", "/a/b.c", true},
      {"*.php", "/x/y.php", true},
      {"*.php", "/x/y.php5", false},
      {"/admin/*", "/admin/a/b", true},
      {"/admin/*", "/admin", false},
      {"a*b*c", "a/b/c", true},
      {"a*b*c", "acb", false},
      {"**a", "ba", true},
      {"?", "a", true},
      {"?", "", false},
      {"?", "\xc3\xa9", true},  // one code point, two bytes
      {"??", "\xc3\xa9", false},
      {"?", "\xff", true},  // a byte that is not UTF-8 is a character of its own
      {"a?c", "a/c", true},
      {"[abc]", "b", true},
      {"[abc]", "d", false},
      {"[a-c]x", "bx", true},
      {"[!a-c]x", "bx", false},
      {"[!a-c]x", "dx", true},
      {"[!a]", "\xc3\xa9", true},
      {"[\xc3\xa0-\xc3\xaa]", "\xc3\xa9", true},
      {"[\\]]", "]", true},
      {"[a\\-z]", "-", true},
      {"[a-]", "-", true},
      {"\\*", "*", true},
      {"\\*", "a", false},
      {"\\?\\[", "?[", true},
      {"a]b}c,d", "a]b}c,d", true},
      {"{a,b}", "a", true},
      {"{a,b}", "b", true},
      {"{a,b}", "ab", false},
      {"x{,y}", "x", true},
      {"x{,y}", "xy", true},
      {"{*.php,*.cgi}", "/a.cgi", true},
      {"{a,{b,c}d}", "cd", true},
      {"{a,{b,c}d}", "c", false},
      {"{a*,b}c", "aXYc", true},
      {"{a,b}{c,d}*", "bd..", true},
      {"{\\,,x}", ",", true},
      {"{[ab],?}z", "Qz", true},
  };
  for (const auto& c : cases) EXPECT_EQ(GlobMatch(c.pattern, c.subject), c.want) << c.pattern << " ~ " << c.subject;
}

TEST(Glob, CompileErrors) {
  struct Case {
    const char* pattern;
    const char* error;
  } cases[] = {
      {"a\\", "trailing backslash"},
      {"[ab", "unterminated character class"},
      {"[a\\", "unterminated character class"},
      {"[]", "empty character class"},
      {"[!]", "empty character class"},
      {"[z-a]", "invalid character range"},
      {"{a,b", "unterminated braces"},
      {"{a,{b}", "unterminated braces"},
  };
  for (const auto& c : cases) {
    auto g = Glob::Compile(c.pattern);
    ASSERT_FALSE(g) << c.pattern;
    EXPECT_EQ(g.error().What(), c.error) << c.pattern;
  }
  // This pattern also lacks its closing braces, so the expected message shows that the depth limit
  // is reported ahead of the missing end.
  std::string deep(100, '{');
  auto g = Glob::Compile(deep);
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().What(), "braces nested too deeply");
}

TEST(Glob, HostilePatternsStayLinear) {
  // Each of these backtracks exponentially in a naive matcher; here each costs one pass per pattern piece.
  const std::string subject(200000, 'a');
  EXPECT_FALSE(GlobMatch("*a*a*a*a*a*a*a*a*a*a*a*b", subject));
  EXPECT_FALSE(GlobMatch("{*a*a*a*a*a*a*a*a*b,x}", subject));
  EXPECT_FALSE(GlobMatch("*?*?*?*?*?*?*?*b", subject));
  EXPECT_TRUE(GlobMatch("*a*a*a*a*a*a*a*a*a*a*a", subject));
  // Too many alternatives to expand: the state-set form.
  EXPECT_FALSE(GlobMatch("{a,b,c,d,e}{a,b,c,d,e}*a*a*a*a*a*a*a*b", subject.substr(0, 20000)));
  EXPECT_TRUE(GlobMatch("{a,b,c,d,e}{a,b,c,d,e}*a*a*a*a*a*a*a", subject.substr(0, 20000)));
}

// --- differential test against a set-of-positions reference ---

struct Node {
  enum Kind { kLit, kAny, kClass, kStar, kAlt } kind;
  std::string lit;                      // kLit: one character
  std::vector<std::string> set;         // kClass
  bool negated = false;                 // kClass
  std::vector<std::vector<Node>> alts;  // kAlt
};
using Seq = std::vector<Node>;

// Order matters: RandomSeq draws class members from the first four entries only, since classes are
// rendered without escapes. The last three are pattern syntax and get a backslash when used as
// literals. The fourth takes two bytes, which exercises matching by code point.
const std::vector<std::string> kChars = {"a", "b", ".", "\xc3\xa9", "*", "{", ","};

std::string Render(const Seq& seq);
std::string RenderNode(const Node& n) {
  switch (n.kind) {
    case Node::kLit:
      // The comma is escaped even outside braces, because a node does not know whether it sits
      // inside an alternative.
      return (n.lit == "*" || n.lit == "{" || n.lit == ",") ? "\\" + n.lit : n.lit;
    case Node::kAny:
      return "?";
    case Node::kStar:
      return "*";
    case Node::kClass: {
      std::string s = n.negated ? "[!" : "[";
      for (const auto& c : n.set) s += c;
      return s + "]";
    }
    case Node::kAlt: {
      std::string s = "{";
      for (size_t i = 0; i < n.alts.size(); ++i) s += (i ? "," : "") + Render(n.alts[i]);
      return s + "}";
    }
  }
  return "";
}
std::string Render(const Seq& seq) {
  std::string s;
  for (const Node& n : seq) s += RenderNode(n);
  return s;
}

// Draws zero to four nodes. Everything comes from the one generator, so adding or reordering a
// draw changes all later patterns and subjects of the run.
Seq RandomSeq(std::mt19937& rng, int depth, bool braces) {
  Seq seq;
  const int len = static_cast<int>(rng() % 5);
  for (int i = 0; i < len; ++i) {
    Node n{};
    // The tenth value, which selects braces, exists only at depths 0 and 1. This bounds the
    // recursion and keeps nesting at two levels.
    const int k = static_cast<int>(rng() % (braces && depth < 2 ? 10 : 9));
    if (k < 4) {
      n.kind = Node::kLit;
      n.lit = kChars[rng() % kChars.size()];
    } else if (k == 4) {
      n.kind = Node::kAny;
    } else if (k < 7) {
      n.kind = Node::kStar;
    } else if (k < 9) {
      n.kind = Node::kClass;
      n.negated = rng() % 2;
      // At least one member is needed, as "[]" and "[!]" do not compile. The second draw may
      // repeat the first, giving a class such as "[aa]".
      n.set = {kChars[rng() % 4]};
      if (rng() % 2) n.set.push_back(kChars[rng() % 4]);
    } else {
      n.kind = Node::kAlt;
      const int na = 1 + static_cast<int>(rng() % 3);
      for (int a = 0; a < na; ++a) n.alts.push_back(RandomSeq(rng, depth + 1, braces));
    }
    seq.push_back(std::move(n));
  }
  return seq;
}

std::set<size_t> Ends(const Seq& seq, const std::vector<std::string>& s, std::set<size_t> from);
// Returns the positions where a match of this one node can end when it starts at p. Positions
// count characters, not bytes, and an empty set means the node cannot match there.
std::set<size_t> EndsNode(const Node& n, const std::vector<std::string>& s, size_t p) {
  std::set<size_t> out;
  switch (n.kind) {
    case Node::kLit:
      if (p < s.size() && s[p] == n.lit) out.insert(p + 1);
      break;
    case Node::kAny:
      if (p < s.size()) out.insert(p + 1);
      break;
    case Node::kStar:
      // Includes p itself for an empty run and s.size() for a run to the end.
      for (size_t q = p; q <= s.size(); ++q) out.insert(q);
      break;
    case Node::kClass:
      // A negated class still has to consume a character, so it fails at the end of the subject as
      // well.
      if (p < s.size()) {
        bool in = std::find(n.set.begin(), n.set.end(), s[p]) != n.set.end();
        if (in != n.negated) out.insert(p + 1);
      }
      break;
    case Node::kAlt:
      for (const Seq& a : n.alts) {
        // Each alternative starts from the same p, and the results are merged. An empty
        // alternative returns {p}, consuming nothing.
        auto e = Ends(a, s, {p});
        out.insert(e.begin(), e.end());
      }
      break;
  }
  return out;
}
// Feeds the end positions of one node in as the starts of the next, so no backtracking is needed.
// For "a*" on "ab", {0} becomes {1} and then {1, 2}; 2 is the length, so the whole subject
// matches. An empty sequence returns its input unchanged, and once the set is empty it stays
// empty.
std::set<size_t> Ends(const Seq& seq, const std::vector<std::string>& s, std::set<size_t> from) {
  for (const Node& n : seq) {
    std::set<size_t> next;
    for (size_t p : from) {
      auto e = EndsNode(n, s, p);
      next.insert(e.begin(), e.end());
    }
    from = std::move(next);
  }
  return from;
}

TEST(Glob, DifferentialAgainstReference) {
  // The fixed seed makes a failing round reproducible.
  std::mt19937 rng(2024);
  for (int round = 0; round < 3000; ++round) {
    // Every engine: pieces (no braces), expansions (a few alternatives), state sets (too many to expand).
    const bool braces = round % 2 == 1;
    Seq seq = RandomSeq(rng, 0, braces);
    // Rounds 1, 7, 13 and so on are all odd, so these patterns may hold random braces too. Two
    // five-way groups alone multiply to 25 combinations.
    if (round % 6 == 1) {
      Node wide{Node::kAlt, {}, {}, false, {}};
      for (const char* c : {"a", "b", ".", "\xc3\xa9", ""})
        wide.alts.push_back(Seq{Node{Node::kLit, c, {}, false, {}}});
      // The empty string is turned into an empty sequence. Left as a literal node it would render
      // the same, but the reference would look for a character equal to "" and never match it.
      wide.alts.back().clear();
      // The + 1 allows insertion at the very end, and also keeps the modulus above zero when the
      // sequence is empty.
      seq.insert(seq.begin() + static_cast<long>(rng() % (seq.size() + 1)), wide);
      seq.insert(seq.begin() + static_cast<long>(rng() % (seq.size() + 1)), wide);
    }
    const std::string pattern = Render(seq);
    auto g = Glob::Compile(pattern);
    ASSERT_TRUE(g) << pattern << ": " << g.error().What();
    for (int k = 0; k < 8; ++k) {
      // The same subject in two forms: split into characters for the reference, joined into bytes
      // for the glob.
      std::vector<std::string> chars;
      std::string subject;
      const int len = static_cast<int>(rng() % 7);
      for (int i = 0; i < len; ++i) {
        chars.push_back(kChars[rng() % kChars.size()]);
        subject += chars.back();
      }
      // Reaching the last position is what counts; ending earlier is only a prefix match. With an
      // empty subject this asks whether 0 is still in the set.
      const bool want = Ends(seq, chars, {0}).count(chars.size()) > 0;
      ASSERT_EQ(g->Match(subject), want) << "pattern " << pattern << " subject " << subject;
    }
  }
}

}  // namespace
}  // namespace vorsel::gosh
