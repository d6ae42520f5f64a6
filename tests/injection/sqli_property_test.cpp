// Random and adversarial inputs for the SQL tokenizer, folding and detector: no crash, no read outside the
// input (run under the address sanitizer), bounded folded token counts, and "X" for every evil token.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "injection/sqli.h"

namespace vorsel::injection {
namespace {

// Built once, on the first call, and shared after that. Many pieces are only halves, such as an
// open comment or a bare "0x", so joined pieces can form tokens across their borders.
const std::vector<std::string>& Fragments() {
  static const std::vector<std::string> f = {
      "'",
      "\"",
      "`",
      "/*",
      "*/",
      "/*!",
      "/*M!",
      "--",
      "#",
      "\n",
      " ",
      "(",
      ")",
      "{",
      "}",
      "\\",
      "\\N",
      "@",
      "@@",
      "$",
      "0x",
      "0b",
      "1",
      "42",
      ".",
      "e",
      "+",
      "-",
      "!",
      "=",
      "<",
      ">",
      "|",
      "&",
      ":",
      ";",
      ",",
      "select",
      "union",
      "or",
      "and",
      "not",
      "in",
      "like",
      "as",
      "user",
      "collate",
      "utf8_x",
      "\xEF\xBC\x87",
      "\xEF\xBF\xBD",
      "\xC5\xBF",
      "\xC4\xB1",
      "N'",
      "E'",
      "U&'",
      "x'",
      "b'",
      "[",
      "]",
      "?",
      "%",
      "natural",
      "left",
      "outer",
      "join",
      "into",
      "outfile",
      "sleep",
      "if",
      "exec",
      "~",
      "*",
      "::",
      "int",
      "off",
      "/**/",
      "sp_password",
      "\xEF",
  };
  return f;
}

std::string RandomInput(std::mt19937_64& rng) {
  const auto& frags = Fragments();
  std::string s;
  int parts = static_cast<int>(rng() % 24);
  for (int i = 0; i < parts; ++i) {
    // About one piece in six is a raw byte, which brings in zero bytes and invalid UTF-8.
    if (rng() % 6 == 0) {
      s += static_cast<char>(rng() % 256);
    } else {
      s += frags[rng() % frags.size()];
    }
  }
  return s;
}

// Copies s into a heap block of exactly its size, so a read past the end is caught.
std::unique_ptr<char[]> Exact(const std::string& s) {
  // An empty string gets one byte of storage, though the view made from it still has length 0.
  auto p = std::make_unique<char[]>(s.size() + (s.empty() ? 1 : 0));
  std::copy(s.begin(), s.end(), p.get());
  return p;
}

void CheckOne(const std::string& text) {
  auto buf = Exact(text);
  std::string_view in(buf.get(), text.size());
  static constexpr int kFlags[] = {0, 1, 2, 4, 9, 10, 17, 18, 20};
  // The same state serves all flag sets, so what one run leaves behind must not disturb the next.
  SqliState st;
  for (int flags : kFlags) {
    st.Reset(in, flags);
    int count = st.Fold();
    ASSERT_GE(count, 0) << text;
    bool evil = false;
    // Summing reads each byte of the kept tokens, which lets the address sanitizer notice a token
    // that points outside its storage.
    unsigned sum = 0;
    for (int i = 0; i < count; ++i) {
      evil |= st.Tokens[i].tokenType == tokenEvil;
      ASSERT_NE(TypeCode(st.Tokens[i].tokenType), '\0') << text;
      for (char c : st.Tokens[i].token) sum += static_cast<unsigned char>(c);
    }
    // Folding leaves at most five tokens; a sixth is accepted only when an evil token is among
    // them.
    ASSERT_TRUE(count <= 5 || (count == 6 && evil)) << text << " count " << count;
    (void)sum;
    bool match = st.IsSQLIRaw(in, flags);
    if (evil) {
      EXPECT_TRUE(match) << text;
      EXPECT_EQ(st.Fingerprint(), "X") << text;
    }
    // This also holds where Fold returned six, since an evil token turns the fingerprint into "X".
    EXPECT_LE(st.Fingerprint().size(), 5u);
    if (match) {
      EXPECT_TRUE(IsSqlFingerprint(st.Fingerprint())) << text;
    }
  }
  SqliResult r = IsSQLI(in);
  if (r.match) {
    EXPECT_TRUE(IsSqlFingerprint(r.fingerprint)) << text;
  } else {
    // Unlike the raw run, which leaves its fingerprint in the state, IsSQLI returns none without a
    // match.
    EXPECT_EQ(r.fingerprint, "") << text;
  }
}

TEST(SqliPropertyTest, RandomInputs) {
  std::mt19937_64 rng(20261216);
  for (int i = 0; i < 20000; ++i) {
    CheckOne(RandomInput(rng));
    // An ASSERT in CheckOne returns from CheckOne only, so the loop has to stop itself.
    if (HasFatalFailure()) return;
  }
}

TEST(SqliPropertyTest, RandomBytes) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 5000; ++i) {
    std::string s(rng() % 40, '\0');
    for (char& c : s) c = static_cast<char>(rng() % 256);
    CheckOne(s);
    if (HasFatalFailure()) return;
  }
}

TEST(SqliPropertyTest, LongAdversarialInputs) {
  // This is 262144 bytes, and CheckOne goes over each input for nine flag sets, so work that grows
  // with the square of the length would show as a very long run.
  const std::size_t n = 256 * 1024;
  const std::vector<std::string> inputs = {
      "'" + std::string(n, 'a'), "1 /*" + std::string(n, 'x'), "/*" + std::string(n, '*'), std::string(n, '('),
      std::string(n, '-'),       std::string(n, '+') + "1",    std::string(n, '\\'),       std::string(n, '@'),
      std::string(n, '$'),       std::string(n, '1'),          "1" + std::string(n, '.'),
  };
  std::string words;
  while (words.size() < n) words += "natural ";
  std::string ops;
  while (ops.size() < n) ops += "1+";
  std::string strings;
  while (strings.size() < n) strings += "'a' ";
  std::string semis;
  while (semis.size() < n) semis += ";";
  for (const auto& s : {words, ops, strings, semis}) CheckOne(s);
  for (const auto& s : inputs) CheckOne(s);
}

TEST(SqliConcurrencyTest, ParallelDetectorsAgree) {
  std::mt19937_64 rng(99);
  std::vector<std::string> inputs;
  for (int i = 0; i < 2000; ++i) inputs.push_back(RandomInput(rng));
  std::vector<SqliResult> want;
  // The expected results come from a single thread, before the others start.
  for (const auto& s : inputs) want.push_back(IsSQLI(s));
  std::vector<int> mismatches(4, 0);
  {
    // The end of the block joins the jthreads, so the counters are final when they are read below.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (std::size_t i = 0; i < inputs.size(); ++i) {
          SqliResult r = IsSQLI(inputs[i]);
          if (r.match != want[i].match || r.fingerprint != want[i].fingerprint) ++mismatches[t];
        }
      });
    }
  }
  for (int m : mismatches) EXPECT_EQ(m, 0);
}

}  // namespace
}  // namespace vorsel::injection
