// Benchmarks of the matchers: the Aho-Corasick automaton (build time and memory for a 3,000-word dictionary, scan
// speed over 1 MB of mixed text with few matches) and MatchOne of the glob, regexp, hash and Aho-Corasick matchers
// on typical request paths. Fixed seeds; allocations per call where a call should allocate nothing.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "ac/ac.h"
#include "alloc_counter.h"
#include "gosh/matcher.h"

namespace vorsel::gosh {
namespace {

// Words of 5 to 12 letters, digits and a little punctuation, as attack-token and path lists are.
std::vector<std::string> Dictionary(size_t n) {
  // The seed is fixed and the standard defines this generator's sequence, so every run builds the
  // same words and results can be compared. Repeated words are not filtered out.
  std::mt19937_64 rng(7);
  const std::string alphabet = "abcdefghijklmnopqrstuvwxyz0123456789_-./<(";
  std::vector<std::string> words;
  words.reserve(n);
  while (words.size() < n) {
    std::string w;
    // The remainder is 0 to 7, which gives lengths 5 to 12, about 8.5 on average.
    const size_t len = 5 + rng() % 8;
    for (size_t i = 0; i < len; ++i) w += alphabet[rng() % alphabet.size()];
    words.push_back(w);
  }
  return words;
}

// 1 MB of mixed text: prose-like lower-case words, query strings, HTML and some binary bytes.
const std::string& MixedText() {
  // Built once, on the first call, and then shared by reference. Callers fetch it before their
  // timed loop so that building it is not measured.
  static const std::string text = [] {
    std::mt19937_64 rng(11);
    const std::vector<std::string> pieces = {
        "the ",  "quick ",   "brown ", "fox ",    "jumps ",  "over ",    "lazy ", "dog ",    "GET /index.html?q=",
        "&id=",  "<div ",    "class=", "\"nav\"", "</div>",  "Mozilla ", "HTTP ", "1.1\r\n", "Accept: */*\r\n",
        "12345", "\x01\xff", "é",      "summer ", "values ", "report ",
    };
    std::string out;
    while (out.size() < (1u << 20)) out += pieces[rng() % pieces.size()];
    // The last piece may run past the limit; the cut leaves exactly 1,048,576 bytes and may split
    // a piece, even the two bytes of "é".
    out.resize(1u << 20);
    return out;
  }();
  return text;
}

// The views point into the strings of v, so v must outlive them and must not grow or change while
// they are in use.
std::vector<std::string_view> Views(const std::vector<std::string>& v) { return {v.begin(), v.end()}; }

// Times one full compile per iteration, including the destruction of the automaton.
void BM_AhoCorasickBuild3000(benchmark::State& state) {
  auto words = Dictionary(3000);
  auto views = Views(words);
  // The divisor of bytes_per_dict_byte: about 3000 * 8.5 = 25,500 bytes of words.
  size_t dictBytes = 0;
  for (const auto& w : words) dictBytes += w.size();
  size_t mem = 0, states = 0, dense = 0;
  for (auto _ : state) {
    ac::Matcher m = ac::Matcher::Compile(views);
    // The matcher dies at the end of each iteration, so its figures are copied out here; those of
    // the last iteration are reported.
    mem = m.MemoryBytes();
    states = m.StateCount();
    dense = m.DenseStates();
    benchmark::DoNotOptimize(m);
  }
  state.counters["dict_bytes"] = static_cast<double>(dictBytes);
  state.counters["states"] = static_cast<double>(states);
  state.counters["dense_states"] = static_cast<double>(dense);
  state.counters["mem_bytes"] = static_cast<double>(mem);
  state.counters["bytes_per_dict_byte"] = static_cast<double>(mem) / static_cast<double>(dictBytes);
}
BENCHMARK(BM_AhoCorasickBuild3000)->Unit(benchmark::kMillisecond);

void BM_AhoCorasickScan1MB(benchmark::State& state) {
  auto words = Dictionary(3000);
  ac::Matcher m = ac::Matcher::Compile(Views(words));
  const std::string& text = MixedText();
  // Match-light: the text must hold no word, or the scan would stop early.
  if (m.MatchString(text)) {
    // After this call the timed loop must not run, hence the return.
    state.SkipWithError("text holds a dictionary word");
    return;
  }
  // Read after the compile, the text and the trial match, so that only the allocations of the loop
  // are divided by the iterations.
  const uint64_t before = bench::AllocationCount();
  for (auto _ : state) benchmark::DoNotOptimize(m.MatchString(text));
  state.counters["allocs_per_call"] =
      static_cast<double>(bench::AllocationCount() - before) / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_AhoCorasickScan1MB)->Unit(benchmark::kMillisecond);

void BM_AhoCorasickFindAll1MB(benchmark::State& state) {
  auto words = Dictionary(3000);
  // Both words occur in the text, "div" inside "<div " and "</div>", so the search has matches to
  // collect. They are added before the views are taken, because growing the vector can move the
  // strings.
  words.push_back("the ");
  words.push_back("div");
  ac::Matcher m = ac::Matcher::Compile(Views(words));
  const std::string& text = MixedText();
  size_t hits = 0;
  for (auto _ : state) {
    auto found = m.FindAllString(text);
    // Every iteration searches the same text, so the count is overwritten, not summed.
    hits = found.size();
    benchmark::DoNotOptimize(found);
  }
  state.counters["hits"] = static_cast<double>(hits);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_AhoCorasickFindAll1MB)->Unit(benchmark::kMillisecond);

const std::vector<std::string>& Paths() {
  static const std::vector<std::string> paths = {
      "/",
      "/index.html",
      "/static/css/site.min.css",
      "/api/v2/users/12345/orders?limit=20&offset=40",
      "/wp-content/themes/twentytwenty/assets/js/index.js",
      "/images/products/2024/summer/large/shoe-red-42.jpg",
      "/cgi-bin/test.cgi",
      "/admin/login.php",
  };
  return paths;
}

// One iteration matches one path, so the reported time is an average over the list. Callers may
// pass a matcher held by a temporary: it lives until the end of the calling expression, which
// covers the whole run.
template <typename M>
void RunPaths(benchmark::State& state, const M& m) {
  // Fetched before the allocation count starts, since the first call builds the list.
  const auto& paths = Paths();
  size_t i = 0, hits = 0;
  const uint64_t before = bench::AllocationCount();
  for (auto _ : state) {
    // The sum uses each result, and DoNotOptimize after the loop keeps the compiler from dropping
    // the matching.
    hits += m.MatchOne(paths[i]);
    // Wrapping by comparison keeps a division out of the timed loop: with eight paths i runs from
    // 0 to 7 and then back to 0.
    if (++i == paths.size()) i = 0;
  }
  benchmark::DoNotOptimize(hits);
  state.counters["allocs_per_call"] =
      static_cast<double>(bench::AllocationCount() - before) / static_cast<double>(state.iterations());
}

// "{,x}" has an empty alternative, so that one pattern covers both ".asp" and ".aspx". The next
// list differs in this pattern alone, so comparing the two glob benchmarks shows what braces cost.
const std::vector<std::string_view> kGlobs = {"*.php",        "*.asp{,x}",      "/cgi-bin/*",
                                              "*/wp-admin/*", "*.[jJ][sS][pP]", "/admin/*"};
const std::vector<std::string_view> kBraceFreeGlobs = {"*.php",        "*.asp",          "/cgi-bin/*",
                                                       "*/wp-admin/*", "*.[jJ][sS][pP]", "/admin/*"};
// Counterparts of the globs: "x?" stands for "{,x}" and "(?i)" for the bracketed letter pairs.
const std::vector<std::string_view> kRegexps = {"\\.php$",    "\\.aspx?$",   "^/cgi-bin/",
                                                "/wp-admin/", "(?i)\\.jsp$", "^/admin/"};

void BM_GlobMatcherPaths(benchmark::State& state) { RunPaths(state, *NewGlobMatcher(kGlobs)); }
BENCHMARK(BM_GlobMatcherPaths);

void BM_GlobMatcherPathsNoBraces(benchmark::State& state) { RunPaths(state, *NewGlobMatcher(kBraceFreeGlobs)); }
BENCHMARK(BM_GlobMatcherPathsNoBraces);

void BM_RegexpMatcherPaths(benchmark::State& state) { RunPaths(state, *NewRegexpMatcher(kRegexps)); }
BENCHMARK(BM_RegexpMatcherPaths);

void BM_HashMatcherPaths(benchmark::State& state) {
  // The first three of the eight paths are the set, so three lookups in eight hit and five miss.
  // The views stay valid because the list is static.
  std::vector<std::string_view> words(Paths().begin(), Paths().begin() + 3);
  RunPaths(state, NewHashEqualityMatcher(words));
}
BENCHMARK(BM_HashMatcherPaths);

void BM_AhoCorasickMatcherPaths(benchmark::State& state) {
  auto words = Dictionary(3000);
  RunPaths(state, NewAhoCorasickMatcher(Views(words)));
}
BENCHMARK(BM_AhoCorasickMatcherPaths);

}  // namespace
}  // namespace vorsel::gosh

BENCHMARK_MAIN();
