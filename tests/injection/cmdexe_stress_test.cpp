// Randomised and adversarial inputs for the shell lexer and the command detector: no crash, the evidence
// rule holds (a match has evidence, no match has none), and huge inputs finish.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "injection/cmdexe.h"

namespace vorsel::injection {
namespace {

using namespace std::string_literals;

// The entries are pieces, so that random joins can form operators, paths and half-open quotes.
// They include a two-byte capital letter, a byte that is not valid UTF-8, and a NUL; the NUL needs
// the s suffix, because a plain "\0" would convert to an empty string.
const std::vector<std::string>& CmdFragments() {
  static const std::vector<std::string> fragments = {
      " ",     "\t",   "\n",   "\"",       "'",     "`",       "\\",
      "#",     ";",    "|",    "&",        ">",     "<",       "1",
      "2",     "(",    ")",    "{",        "}",     "()",      "(){",
      "=$(",   "..",   "/",    "/etc/",    "/bin/", "%system", "windowssystem32",
      "cat",   "echo", "bash", "sh",       "nc",    "perl",    "type",
      "sleep", "rm",   "ps",   "-",        "--",    "-c",      "<?",
      "php",   "x",    "NC",   "\xc4\xb0", "\xff",  "\0"s,
  };
  return fragments;
}

std::string RandomCmdInput(std::mt19937& rng, std::size_t maxFragments) {
  std::uniform_int_distribution<std::size_t> count(0, maxFragments);
  // Both ends of the distribution are inclusive, hence the minus one; for the same reason the
  // count above can be zero and give an empty input.
  std::uniform_int_distribution<std::size_t> pick(0, CmdFragments().size() - 1);
  std::string s;
  const std::size_t n = count(rng);
  for (std::size_t i = 0; i < n; ++i) s += CmdFragments()[pick(rng)];
  return s;
}

TEST(CmdExeStress, RandomInputs) {
  // The fixed seed lets a failing input come up again on the next run with the same standard
  // library.
  std::mt19937 rng(6);
  int matches = 0;
  for (int i = 0; i < 30000; ++i) {
    const std::string s = RandomCmdInput(rng, 12);
    CmdExeResult r = IsCmdExe(s);
    ASSERT_EQ(r.match, !r.evidence.empty()) << testing::PrintToString(s);
    matches += r.match;
    // The second pass equals a pass over the text with a double quote in front.
    CmdExeResult raw = IsCmdExeRaw(s);
    // Only an input that has a double quote and no match on the first pass gets the second one.
    // For example, x" ; rm y " matches nothing as it stands, but with a quote in front the x is a
    // closed string and rm follows an operator. In the remaining non-empty cases the result must
    // be that of the first pass.
    if (!raw.match && !s.empty() && s.find('"') != std::string::npos) {
      ASSERT_EQ(r, IsCmdExeRaw("\"" + s)) << testing::PrintToString(s);
    } else if (!s.empty()) {
      ASSERT_EQ(r, raw) << testing::PrintToString(s);
    }
  }
  // Without this check, a detector that never matched would pass the whole loop.
  EXPECT_GT(matches, 0);
}

TEST(CmdExeStress, AdversarialMegabyteInputs) {
  constexpr std::size_t kSize = 1 << 20;
  // The prefix counts towards the size and the suffix does not. With the 9-byte prefix "cat
  // /etc/", exactly kSize - 9 bytes of "x" follow, which is the length the evidence of that row
  // expects.
  auto repeat = [](std::string_view unit, std::string prefix = "", std::string suffix = "") {
    std::string s = std::move(prefix);
    while (s.size() < kSize) s.append(unit);
    return s + suffix;
  };
  struct Case {
    std::string name;
    std::string input;
    CmdExeResult want;
  };
  const std::vector<Case> cases = {
      {"unclosed double quote", repeat("x", "\""), {}},
      {"unclosed single quote", repeat("x", "'"), {}},
      {"escaped quotes", repeat("\\\"", "\""), {}},
      {"open-paren runs", repeat("("), {}},
      {"operator run", repeat(";&|"), {}},
      {"long command argument", repeat("a", "; cat "), {true, "cat"}},
      {"long system path", repeat("x", "cat /etc/"), {true, "cat /etc/" + std::string(kSize - 9, 'x')}},
      {"long upper-case word", repeat("A", "; "), {}},
      {"many words", repeat("a "), {}},
      {"comment", repeat("x", "#"), {}},
  };
  for (const Case& c : cases) {
    CmdExeResult r = IsCmdExe(c.input);
    EXPECT_EQ(r.match, c.want.match) << c.name;
    EXPECT_EQ(r.evidence, c.want.evidence) << c.name;
  }
}

TEST(CmdExeConcurrency, ParallelCallsAgree) {
  const std::vector<std::string> inputs = {"x; cat /etc/passwd",  "a && sleep 5", "x\" ; rm y \"", "ls -la",
                                           "; TYPE \"/ETC/\\x\"", "() { :; }; x"};
  // The expected results are computed on one thread before the others start, and are only read
  // afterwards.
  std::vector<CmdExeResult> want;
  for (const auto& in : inputs) want.push_back(IsCmdExe(in));
  // Each thread writes only its own slot, so the counters need no lock; they are read after the
  // joins.
  std::vector<int> bad(6, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 3000; ++i) {
        // Adding t starts each thread on a different input, so that different inputs are likely to
        // be in work at the same time.
        std::size_t k = static_cast<std::size_t>(i + t) % inputs.size();
        if (!(IsCmdExe(inputs[k]) == want[k])) ++bad[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 6; ++t) EXPECT_EQ(bad[t], 0);
}

}  // namespace
}  // namespace vorsel::injection
