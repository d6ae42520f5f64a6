// Field names of parsed templates are held by reference: loading and dropping rule texts does not grow the table.
#include <gtest/gtest.h>
#include <malloc.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tmpl/template.h"
#include "tmpl/value.h"

namespace vorsel::tmpl {
namespace {

// A template that mentions `count` distinct field names, starting at `first`.
std::string ManyFields(const std::string& prefix, int first, int count) {
  std::string s;
  for (int i = first; i < first + count; ++i) s += "{{.SymbolTestRoot." + prefix + std::to_string(i) + "}}";
  return s;
}

size_t HeapInUse() { return mallinfo2().uordblks; }

TEST(SymbolTable, NamesOfDroppedTemplatesAreForgotten) {
  const size_t base = LiveSymbolCount();
  auto load = [](const std::string& prefix) {
    std::vector<std::shared_ptr<const Template>> ts;
    for (int chunk = 0; chunk < 200000; chunk += 10000) {
      auto t = Parse("t", ManyFields(prefix, chunk, 10000), nullptr);
      EXPECT_TRUE(t.has_value());
      if (t) ts.push_back(*t);
    }
    return ts;
  };
  {
    auto ts = load("first");
    EXPECT_EQ(LiveSymbolCount(), base + 200001);  // and "SymbolTestRoot"
  }
  EXPECT_EQ(LiveSymbolCount(), base);
  const size_t afterFirst = HeapInUse();
  {
    auto ts = load("second");
    EXPECT_EQ(LiveSymbolCount(), base + 200001);
  }
  EXPECT_EQ(LiveSymbolCount(), base);
  // The second round reused the first round's slots: the heap did not grow by its 200000 names.
  EXPECT_LT(HeapInUse(), afterFirst + (size_t{1} << 20));
}

TEST(SymbolTable, SharedNamesLiveAsLongAsAnyHolder) {
  const size_t base = LiveSymbolCount();
  auto a = Parse("a", "{{.Shared.OnlyA}}", nullptr);
  auto b = Parse("b", "{{.Shared}}{{.Shared}}", nullptr);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(LiveSymbolCount(), base + 2);
  a->reset();
  EXPECT_EQ(LiveSymbolCount(), base + 1);
  // A failed parse drops what it acquired.
  EXPECT_FALSE(Parse("c", "{{.Dropped.Too}}{{end}}", nullptr).has_value());
  EXPECT_EQ(LiveSymbolCount(), base + 1);
  b->reset();
  EXPECT_EQ(LiveSymbolCount(), base);
}

TEST(SymbolTable, NamesTypesDeclareStayAndStillResolve) {
  struct Rec {
    std::string Late = "late";
  };
  // A template parsed before the type that declares its field exists, and dropped after: the type's name stays.
  auto t = Parse("t", "{{.Late}}", nullptr);
  ASSERT_TRUE(t.has_value());
  static const Type* type =
      RecordTypeBuilder("*tmpl.SymbolRec")
          .Field("Late", Type::String(),
                 [](const Value& s) { return Value::BorrowString(Type::String(), s.As<Rec>()->Late); })
          .Build();
  Rec r;
  TextSink out;
  ASSERT_TRUE(Execute(**t, Value::Record(type, &r), out).has_value());
  EXPECT_EQ(out.text, "late");
  Symbol late = Intern("Late");
  t->reset();
  EXPECT_EQ(Intern("Late"), late);
  EXPECT_EQ(SymbolName(late), "Late");
  auto again = Parse("t", "{{.Late}}", nullptr);
  ASSERT_TRUE(again.has_value());
  TextSink out2;
  ASSERT_TRUE(Execute(**again, Value::Record(type, &r), out2).has_value());
  EXPECT_EQ(out2.text, "late");
}

TEST(SymbolTableConcurrency, ParsersAndDropsOnManyThreads) {
  (void)Type::MapAny();  // its methods' names are declared when the type is first built
  const size_t base = LiveSymbolCount();
  std::vector<std::jthread> threads;
  for (int k = 0; k < 4; ++k) {
    threads.emplace_back([k] {
      for (int round = 0; round < 50; ++round) {
        // Names shared by every thread and names of this thread alone.
        auto t =
            Parse("t", ManyFields("shared", 0, 20) + ManyFields("own" + std::to_string(k) + "_", round, 20), nullptr);
        ASSERT_TRUE(t.has_value());
        Value data = Value::NewMap();
        TextSink out;
        ASSERT_TRUE(Execute(**t, data, out).has_value());
      }
    });
  }
  threads.clear();
  EXPECT_EQ(LiveSymbolCount(), base);
}

}  // namespace
}  // namespace vorsel::tmpl
