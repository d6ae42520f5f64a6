/*
 * Runs one parsed template from 16 threads at once, 300 times in each, to check that runs sharing
 * it don't disturb one another. The threads share the template, a frozen configuration map and a
 * matcher, while each run has its own record and view. Output is discarded: the template calls Hit
 * on the record, which appends to its list, so the list shows which actions ran and in what order.
 * Each run compares that list with the one it works out itself, and mismatches are counted
 * atomically.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tmpl/template.h"
#include "tmpl/value.h"

namespace vorsel::tmpl {
namespace {

struct Rec {
  std::string Path;
  int64_t N = 0;
  std::vector<std::string> hits;
};

const Type* RecType() {
  static const Callable hit{.name = "Hit",
                            .params = {Type::String()},
                            .shape = ResultShape::kNothing,
                            .fn = [](const Callable&, std::span<const Value> a) -> core::Result<Value> {
                              // a[0] is the receiver and a[1] the first argument. The append takes
                              // no lock, so a Rec must not be shared between threads.
                              const_cast<Rec*>(a[0].As<Rec>())->hits.emplace_back(a[1].AsString());
                              return Value();
                            }};
  static const Type* t =
      RecordTypeBuilder("*tmpl.ConcRec")
          .Field("Path", Type::String(),
                 [](const Value& s) { return Value::BorrowString(Type::String(), s.As<Rec>()->Path); })
          .Field("N", Type::Int(), [](const Value& s) { return Value::Int(s.As<Rec>()->N); })
          .Method(&hit)
          .Build();
  return t;
}

// A matcher whose method Has (with a direct entry) tells whether a text holds its word.
struct Matcher {
  std::string word;
};

const Type* MatcherType() {
  static const Callable has{
      .name = "Has",
      .params = {Type::String()},
      .result = Type::Bool(),
      .fn = [](const Callable&, std::span<const Value> a) -> core::Result<Value> {
        return Value::Bool(a[1].AsString().find(a[0].As<Matcher>()->word) != std::string_view::npos);
      },
      .direct = [](const Callable&, std::span<const Value* const> a, Value& out) -> core::Status {
        // Must answer as fn does, since a call may go through either entry.
        out = Value::Bool(a[1]->AsString().find(a[0]->As<Matcher>()->word) != std::string_view::npos);
        return core::Ok();
      }};
  static const Type* t = RecordTypeBuilder("*tmpl.ConcMatcher").Method(&has).Build();
  return t;
}

// One compiled template, one frozen shared configuration map, 16 threads over distinct records.
TEST(TemplateConcurrency, SixteenThreadsShareOneTemplate) {
  // Matches the paths of threads 1 and 10 to 15. Static, because the record value is made from its
  // address.
  static const Matcher matcher{"thread/1"};
  Value cfg = Value::NewMap();
  (void)cfg.Map()->Set("Words", Value::StringList(std::vector<std::string>{"a", "b", "c"}));
  (void)cfg.Map()->Set("Limit", Value::Int(5));
  (void)cfg.Map()->Set("Matcher", Value::Record(MatcherType(), &matcher));
  // Comes after the last Set, as a frozen map refuses changes.
  cfg.Freeze();

  // Each run's view keeps its Tag once read (RecordTypeBuilder::Kept): the runs share the nodes that note where.
  struct View {
    const Rec* rec;
    Value cfg;
    Value tag;
  };
  static const Type* viewType = [] {
    // Serves only to measure how many bytes into a View its tag lies, which Kept needs.
    const View probe{};
    return RecordTypeBuilder("tmpl.ConcView")
        .Embedded("Rec", RecType(), [](const Value& s) { return Value::Record(RecType(), s.As<View>()->rec); })
        .Field("Config", Type::MapAny(), [](const Value& s) { return s.As<View>()->cfg; })
        .Field("Tag", Type::String(),
               [](const Value& s) {
                 // Writes to the view without a lock, which holds only while each run has its own.
                 auto* v = const_cast<View*>(s.As<View>());
                 v->tag = Value::String("tag" + std::to_string(v->rec->N));
                 return v->tag;
               })
        .Kept("Tag",
              static_cast<size_t>(reinterpret_cast<const char*>(&probe.tag) - reinterpret_cast<const char*>(&probe)))
        .Build();
  }();

  // With N = 3 the range hits a3, b3, c3; with N = 12, past the limit of 5, it hits the path three
  // times. Missing yields no value, so the with takes the path.
  const char* text =
      "{{range $i, $w := .Config.Words}}{{if lt $.N $.Config.Limit}}{{$.Hit (printf \"%s%d\" $w $.N)}}"
      "{{else}}{{$.Hit $.Path}}{{end}}{{end}}{{with or .Config.Missing .Path}}{{$.Hit .}}{{end}}"
      "{{$c := .Config}}{{$p := .Path}}{{if or ($c.Matcher.Has $p) (not $p)}}{{$.Hit \"matched\"}}{{end}}"
      "{{$.Hit $.Tag}}{{$.Hit $.Tag}}";
  auto t = Parse("prerequest", text, nullptr);
  ASSERT_TRUE(t.has_value()) << t.error().What();
  std::shared_ptr<const Template> tmpl = *t;

  constexpr int kThreads = 16;
  constexpr int kRuns = 300;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int th = 0; th < kThreads; ++th) {
    // th is copied because the loop changes it; the rest is captured by reference and must outlive
    // the threads.
    threads.emplace_back([&, th] {
      for (int r = 0; r < kRuns; ++r) {
        Rec rec;
        rec.Path = "/path/for/thread/" + std::to_string(th);
        rec.N = th;
        View view{&rec, cfg, Value()};
        DiscardSink sink;
        auto st = Execute(*tmpl, Value::Record(viewType, &view), sink);
        std::vector<std::string> want;
        for (const char* w : {"a", "b", "c"}) want.push_back(th < 5 ? w + std::to_string(th) : rec.Path);
        want.push_back(rec.Path);
        if (rec.Path.find("thread/1") != std::string::npos) want.push_back("matched");
        // Twice, as the template reads Tag twice.
        want.insert(want.end(), 2, "tag" + std::to_string(th));
        if (!st || rec.hits != want) failures.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace vorsel::tmpl
