// Benchmarks of the SQL-injection detector, URL decoding and query strings on a generated corpus (fixed seeds):
// benign values, SQL-like attacks with case, comment and white-space obfuscation, and long adversarial inputs.
// Reports time per value, bytes per second, heap allocations per call and time per byte.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "alloc_counter.h"
#include "injection/querystring.h"
#include "injection/sqli.h"
#include "injection/urldecode.h"

namespace vorsel::injection {
namespace {

template <typename T>
const T& Pick(std::mt19937_64& rng, const std::vector<T>& v) {
  // The list must not be empty, since the index is a remainder by its size: a draw of 32 on 15
  // words gives index 2. Each call uses up one draw, so adding a call anywhere changes every later
  // value of the corpus.
  return v[rng() % v.size()];
}

std::vector<std::string> BenignCorpus() {
  std::mt19937_64 rng(1);
  // SQL keywords among the words and lone apostrophes in the sentences make harmless values look
  // like SQL, so the match% counter of this corpus shows the rate of false positives.
  const std::vector<std::string> words = {"hello", "world", "select", "table", "order", "shoes", "red",     "union",
                                          "from",  "the",   "an",     "it",    "user",  "price", "New York"};
  const std::vector<std::string> sentences = {"It's the thing", "don't stop me now", "O'Reilly books",
                                              "rock 'n' roll",  "we're open today",  "Jack's or Jill's?"};
  std::vector<std::string> out;
  for (int i = 0; i < 2000; ++i) {
    // The six shapes take turns: 2,000 values are 333 full rounds and 2 more, so the first two
    // shapes occur 334 times and the others 333 times.
    switch (i % 6) {
      case 0:
        out.push_back(std::to_string(rng() % 1000000));
        break;
      case 1:
        out.push_back(Pick(rng, words) + " " + Pick(rng, words));
        break;
      case 2:
        out.push_back(Pick(rng, sentences));
        break;
      case 3:
        out.push_back(Pick(rng, words) + "." + std::to_string(rng() % 100) + "@example.com");
        break;
      case 4:
        out.push_back("https://www.example.com/" + Pick(rng, words) + "?id=" + std::to_string(rng() % 1000) +
                      "&q=" + Pick(rng, words));
        break;
      default:
        out.push_back("{\"name\":\"" + Pick(rng, words) + "\",\"count\":" + std::to_string(rng() % 100) +
                      ",\"tags\":[\"a\",\"b\"]}");
        break;
    }
  }
  return out;
}

// A small grammar of injections: prefix, operator and tail, with case, comment and white-space obfuscation.
std::vector<std::string> AttackCorpus() {
  std::mt19937_64 rng(2);
  const std::vector<std::string> prefixes = {"1", "1'", "x'", "1\"", "-1", "1)", "1')", "admin'"};
  const std::vector<std::string> bodies = {" or 1=1",
                                           " and 1=1",
                                           " union select 1,2,3",
                                           " union all select null,version()",
                                           " or sleep(5)",
                                           "; drop table users",
                                           " and (select 1 from dual)",
                                           " order by 3",
                                           " or 'a'='a",
                                           " procedure analyse()",
                                           " and benchmark(1000000,md5(1))",
                                           " or 1 like 1"};
  const std::vector<std::string> tails = {"", "--", " -- x", "#", "/*", " limit 1"};
  const std::vector<std::string> spaces = {" ", "/**/", "\t", "\n", "  ", "/*x*/"};
  std::vector<std::string> out;
  for (int i = 0; i < 2000; ++i) {
    std::string s = Pick(rng, prefixes) + Pick(rng, bodies) + Pick(rng, tails);
    std::string t;
    for (char c : s) {
      if (c == ' ') {
        t += Pick(rng, spaces);
      } else if (rng() % 2 && c >= 'a' && c <= 'z') {
        // Upper and lower case lie 32 apart in ASCII: 'o' (111) becomes 'O' (79). About half of
        // the lower-case letters are changed, and digits and punctuation stay as they are.
        t += static_cast<char>(c - 32);
      } else {
        t += c;
      }
    }
    out.push_back(t);
  }
  return out;
}

// One iteration scans the whole corpus, so the per-call figures divide by iterations times corpus
// size: 10 iterations over 2,000 values are 20,000 calls. The corpus must not be empty, or those
// divisions have a zero divisor.
void RunCorpus(benchmark::State& state, const std::vector<std::string>& corpus) {
  std::size_t bytes = 0;
  for (const auto& s : corpus) bytes += s.size();
  long long matches = 0;
  // Read after the caller has built the corpus, so the strings' own allocations are not charged to
  // the detector.
  const std::uint64_t before = vorsel::bench::AllocationCount();
  for (auto _ : state) {
    for (const auto& s : corpus) {
      SqliResult r = IsSQLI(s);
      matches += r.match;
      benchmark::DoNotOptimize(r);
    }
  }
  const std::uint64_t allocs = vorsel::bench::AllocationCount() - before;
  const double calls = static_cast<double>(state.iterations()) * static_cast<double>(corpus.size());
  state.SetItemsProcessed(static_cast<int64_t>(calls));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["allocs/call"] = static_cast<double>(allocs) / calls;
  // Matches add up over all iterations, as calls do, so the share does not depend on how long the
  // run is: 200 matches per pass over 2,000 values give 10 whether there is one pass or a hundred.
  state.counters["match%"] = 100.0 * static_cast<double>(matches) / calls;
  state.counters["time/value"] = benchmark::Counter(calls, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_SqliBenign(benchmark::State& state) {
  // Static, so the corpus is generated once although the library may call this function several
  // times while it looks for a suitable iteration count.
  static const auto corpus = BenignCorpus();
  RunCorpus(state, corpus);
}
BENCHMARK(BM_SqliBenign);

void BM_SqliAttack(benchmark::State& state) {
  static const auto corpus = AttackCorpus();
  RunCorpus(state, corpus);
}
BENCHMARK(BM_SqliAttack);

// Long adversarial inputs: 0 unclosed quote, 1 unclosed comment, 2 operator chain, 3 keyword-word chain,
// 4 nested parentheses, 5 random bytes.
std::string Adversarial(int kind, std::size_t n) {
  std::string s;
  // Only the random-byte kind draws from this generator. It is seeded anew on each call, so a
  // shorter input of that kind is a prefix of a longer one.
  std::mt19937_64 rng(3);
  switch (kind) {
    case 0:
      // The filler contains no quote, so the last one opened here stays open to the end of the
      // input.
      s = "1' or '";
      while (s.size() < n) s += "abc def ";
      break;
    case 1:
      // The space between star and slash in the filler keeps the closing mark from ever forming.
      s = "1 /* ";
      while (s.size() < n) s += "x * / ";
      break;
    case 2:
      s.push_back('1');
      while (s.size() < n) s += "+1-1*";
      break;
    case 3:
      while (s.size() < n) s += "natural left ";
      break;
    case 4:
      while (s.size() < n) s += "((((";
      break;
    default:
      while (s.size() < n) s += static_cast<char>(rng() % 256);
      break;
  }
  // The loops append whole pieces and may overshoot. For kind 0 and n = 1024, 7 bytes and 128
  // pieces of 8 make 1,031, which is cut to 1,024 so that the sizes compare exactly.
  s.resize(n);
  return s;
}

void BM_SqliAdversarial(benchmark::State& state) {
  const std::string s = Adversarial(static_cast<int>(state.range(0)), static_cast<std::size_t>(state.range(1)));
  const std::uint64_t before = vorsel::bench::AllocationCount();
  for (auto _ : state) {
    SqliResult r = IsSQLI(s);
    benchmark::DoNotOptimize(r);
  }
  const std::uint64_t allocs = vorsel::bench::AllocationCount() - before;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
  state.counters["allocs/call"] = static_cast<double>(allocs) / static_cast<double>(state.iterations());
  // Time divided by all bytes scanned. For a linear scan it stays about level from 1 KiB to 1 MiB;
  // if it grows along with the size, the detector takes quadratic time on that kind.
  state.counters["time/byte"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * static_cast<double>(s.size()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
// All pairs of the 6 kinds and the 3 sizes (1,024, 65,536 and 1,048,576 bytes) are run, 18 in
// total.
BENCHMARK(BM_SqliAdversarial)
    ->ArgNames({"kind", "bytes"})
    ->ArgsProduct({{0, 1, 2, 3, 4, 5}, {1 << 10, 64 << 10, 1 << 20}});

void BM_Urldecode(benchmark::State& state) {
  std::mt19937_64 rng(4);
  std::string src;
  while (src.size() < 4096) {
    // About one piece in four is an escape from %40 to %4f, the bytes '@' to 'O'; the rest carry a
    // plus sign. Every piece is 3 bytes long, so the source ends at 4,098 bytes.
    if (rng() % 4 == 0) {
      src += "%4";
      src += "0123456789abcdef"[rng() % 16];
    } else {
      src += "a+b";
    }
  }
  std::string buf = src;
  const std::uint64_t before = vorsel::bench::AllocationCount();
  for (auto _ : state) {
    // Urldecode gets a writable view of the buffer, so the source is restored before each call.
    // The buffer already has the needed size, so this copy allocates nothing, but its time is
    // included.
    buf.assign(src);
    auto r = Urldecode(std::span<char>(buf.data(), buf.size()));
    benchmark::DoNotOptimize(r);
  }
  state.counters["allocs/call"] =
      static_cast<double>(vorsel::bench::AllocationCount() - before) / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * src.size()));
}
BENCHMARK(BM_Urldecode);

void BM_Querystring(benchmark::State& state) {
  const std::string qs = "id=1234&name=John+Smith&email=john%40example.com&tags=a;b;c&empty=&q=select%20x";
  const std::uint64_t before = vorsel::bench::AllocationCount();
  long long pairs = 0;
  for (auto _ : state) {
    // Next moves the object forward until no pair is left, so every iteration needs a new one, and
    // its construction is measured too.
    Querystring q(qs);
    while (q.Next()) ++pairs;
    benchmark::DoNotOptimize(q);
  }
  state.counters["allocs/call"] =
      static_cast<double>(vorsel::bench::AllocationCount() - before) / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * qs.size()));
  // Uses the total, so the compiler cannot drop the counting as dead code.
  benchmark::DoNotOptimize(pairs);
}
BENCHMARK(BM_Querystring);

}  // namespace
}  // namespace vorsel::injection

BENCHMARK_MAIN();
