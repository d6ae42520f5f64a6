#include "tmpl/value.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace vorsel::tmpl {
namespace {

TEST(ValueTypes, Names) {
  const Type* enabled = Type::Named("agent.EnabledState", Kind::kInt32);
  struct Case {
    const Type* t;
    const char* name;
  } cases[] = {
      {Type::Int(), "int"},
      {Type::Int64(), "int64"},
      {Type::Uint8(), "uint8"},
      {Type::Uintptr(), "uintptr"},
      {Type::Float32(), "float32"},
      {Type::Complex128(), "complex128"},
      {Type::StringList(), "[]string"},
      {Type::StringPair(), "[2]string"},
      {Type::ListOf(Type::StringPair()), "[][2]string"},
      {Type::AnyMap(), "map[string]interface {}"},
      {Type::AnyList(), "[]interface {}"},
      {Type::MapAny(), "agent.MapAny"},
      {enabled, "agent.EnabledState"},
      {Type::Named("gosh.HeaderMap", Kind::kMap, Type::StringList()), "gosh.HeaderMap"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.t->Name(), c.name);
  EXPECT_EQ(Type::ListOf(Type::String()), Type::StringList());
  EXPECT_EQ(Value().TypeName(), "<nil>");
  EXPECT_EQ(enabled->kind(), Kind::kInt32);
}

TEST(ValueTypes, ExactTests) {
  const Type* enabled = Type::Named("agent.EnabledState", Kind::kInt32);
  const Type* named = Type::Named("agent.Name", Kind::kString);
  EXPECT_TRUE(IsExactlyInt(Value::Int(3)));
  EXPECT_FALSE(IsExactlyInt(Value::Int64(3)));
  EXPECT_FALSE(IsExactlyInt(Value::OfInt(enabled, 3)));
  EXPECT_FALSE(IsExactlyInt(Value()));
  EXPECT_TRUE(IsExactlyString(Value::String("x")));
  EXPECT_FALSE(IsExactlyString(Value::OfString(named, "x")));
  EXPECT_TRUE(IsText(Value::OfString(named, "x")));
  EXPECT_TRUE(IsStringList(Value::NilList(Type::StringList())));
  EXPECT_FALSE(IsStringList(Value::List(Type::AnyList(), {})));
  EXPECT_TRUE(IsMapAny(Value::NewMap()));
  EXPECT_FALSE(IsMapAny(Value::NewMap(Type::AnyMap())));
  EXPECT_TRUE(IsExactlyBool(Value::Bool(false)));
}

TEST(ValueTypes, TextsAndWidths) {
  std::string longText(100, 'x');
  Value a = Value::String(longText);
  Value b = a;  // shares the buffer
  EXPECT_EQ(a.AsString().data(), b.AsString().data());
  EXPECT_EQ(b.AsString(), longText);
  EXPECT_EQ(Value::String("short").AsString(), "short");
  EXPECT_EQ(Value::OfInt(Type::Int8(), 300).AsInt(), 44);
  EXPECT_EQ(Value::OfUint(Type::Uint8(), 257).AsUint(), 1u);
  EXPECT_EQ(Value::OfInt(Type::Int32(), -1).AsInt(), -1);
  EXPECT_EQ(Value::Float32(0.1f).AsFloat(), static_cast<double>(0.1f));
}

TEST(ValueTypes, ListsShareStorage) {
  Value l = Value::StringList(std::vector<std::string>{"a", "b", "c"});
  Value w = Value::ListWindow(l.type(), l.Store(), 1, 2);
  ASSERT_EQ(w.Len(), 2u);
  EXPECT_EQ(w.Elements()[0].AsString(), "b");
  auto el = w.MutableElements();
  ASSERT_TRUE(el.has_value());
  std::swap((*el)[0], (*el)[1]);
  EXPECT_EQ(l.Elements()[1].AsString(), "c");
  Value nil = Value::NilList(Type::StringList());
  EXPECT_TRUE(nil.IsNilList());
  EXPECT_FALSE(Value::List(Type::StringList(), {}).IsNilList());
  EXPECT_FALSE(nil.Identical(Value::List(Type::StringList(), {})));
}

TEST(ValueTypes, MapAnyAndFreeze) {
  Value m = Value::NewMap();
  MapObject* mo = m.Map();
  ASSERT_NE(mo, nullptr);
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(mo->Set("k" + std::to_string(i), Value::Int(i)).has_value());
  ASSERT_TRUE(mo->Set("k7", Value::Int(70)).has_value());
  EXPECT_EQ(mo->Size(), 50u);
  ASSERT_NE(mo->Get("k7"), nullptr);
  EXPECT_EQ(mo->Get("k7")->AsInt(), 70);
  EXPECT_EQ(mo->Get("nope"), nullptr);
  Value sub = Value::NewMap();
  ASSERT_TRUE(mo->Set("sub", sub).has_value());
  ASSERT_TRUE(mo->Set("me", m).has_value());  // a cycle
  m.Freeze();
  EXPECT_TRUE(mo->Frozen());
  EXPECT_TRUE(sub.Map()->Frozen());
  auto st = sub.Map()->Set("x", Value::Int(1));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().What(), "cannot modify a frozen map");
  BreakCycles(m);  // must not leak (checked under ASan)
  EXPECT_EQ(mo->Size(), 0u);
}

// A map refilled with fewer, more and other entries than it had finds exactly the new ones (through its hashed
// index from 8 keys on, by scanning below that), in the order given, with borrowed values left uncounted.
TEST(ValueTypes, MapRefill) {
  Value m = Value::NewMap();
  MapObject* mo = m.Map();
  ASSERT_TRUE(mo->Set("old", Value::Int(-1)).has_value());
  const std::string owner(40, 'b');
  for (size_t n : {12u, 3u, 0u, 30u, 8u, 7u}) {
    std::vector<std::string> names;
    std::vector<std::string_view> keys;
    std::vector<Value> values;
    for (size_t i = 0; i < n; ++i) names.push_back("key-" + std::to_string(n) + "-" + std::to_string(i));
    for (size_t i = 0; i < n; ++i) {
      keys.push_back(names[i]);
      values.push_back(i % 2 ? Value::Int(static_cast<int64_t>(i)) : Value::BorrowString(Type::String(), owner));
    }
    ASSERT_TRUE(mo->Refill(keys, values).has_value());
    ASSERT_EQ(mo->Size(), n);
    for (size_t i = 0; i < n; ++i) {
      EXPECT_EQ(mo->KeyAt(i), names[i]);
      const Value* v = mo->Get(names[i]);
      ASSERT_NE(v, nullptr) << names[i];
      EXPECT_TRUE(v->Identical(values[i])) << names[i];
      EXPECT_EQ(v->IsBorrowed(), i % 2 == 0) << names[i];
    }
    EXPECT_EQ(mo->Get("old"), nullptr);
    EXPECT_EQ(mo->Get("key-" + std::to_string(n) + "-" + std::to_string(n)), nullptr);
    ASSERT_TRUE(mo->Set("old", Value::Int(-1)).has_value());  // a key of its own between refills
    EXPECT_EQ(mo->Get("old")->AsInt(), -1);
  }
  m.Freeze();
  auto st = mo->Refill({}, {});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().What(), "cannot modify a frozen map");
  EXPECT_EQ(mo->Size(), 8u);
}

// Refills whose keys are those already at their positions, or differ from them in one key of the same length, in
// their order, or in their count, find exactly the new keys each time (from 8 keys on through the hashed index).
TEST(ValueTypes, MapRefillOverTheSameKeys) {
  Value m = Value::NewMap();
  MapObject* mo = m.Map();
  const std::vector<std::string> base = {"host",    "user-agent", "accept", "accept-language", "accept-encoding",
                                         "referer", "connection", "cookie", "cache-control",   "upgrade"};
  std::vector<std::string> other = base, swapped = base, fewer(base.begin(), base.begin() + 9);
  other[4] = "accept-encodinx";
  std::swap(swapped[1], swapped[8]);
  const std::vector<std::string> fills[] = {base, base, other, base, swapped, swapped, fewer, base, fewer, {}, base};
  int64_t run = 0;
  for (const std::vector<std::string>& names : fills) {
    ++run;
    std::vector<std::string_view> keys(names.begin(), names.end());
    std::vector<Value> values;
    for (size_t i = 0; i < names.size(); ++i) values.push_back(Value::Int(run * 100 + static_cast<int64_t>(i)));
    ASSERT_TRUE(mo->Refill(keys, values).has_value());
    ASSERT_EQ(mo->Size(), names.size());
    for (size_t i = 0; i < names.size(); ++i) {
      EXPECT_EQ(mo->KeyAt(i), names[i]);
      const Value* v = mo->Get(names[i]);
      ASSERT_NE(v, nullptr) << run << " " << names[i];
      EXPECT_EQ(v->AsInt(), run * 100 + static_cast<int64_t>(i)) << names[i];
    }
    for (const std::string& k : {std::string("accept-encoding"), std::string("accept-encodinx"), base[9]}) {
      bool in = std::find(names.begin(), names.end(), k) != names.end();
      EXPECT_EQ(mo->Get(k) != nullptr, in) << run << " " << k;
    }
  }
}

// A key tried at its hinted position is that key only: of every length up to three words, one that differs from it
// in any single byte (or in its length) is not taken for it, and the key itself is.
TEST(ValueTypes, MapKeyAtAHintIsComparedWhole) {
  for (size_t n = 0; n <= 24; ++n) {
    std::string key(n, 'k');
    for (size_t i = 0; i < n; ++i) key[i] = static_cast<char>('a' + i);
    std::vector<std::string> others = {key + "x"};
    if (n > 0) others.push_back(key.substr(0, n - 1));
    for (size_t i = 0; i < n; ++i) {
      others.push_back(key);
      others.back()[i] = '#';
    }
    for (const std::string& other : others) {
      Value m = Value::NewMap();
      ASSERT_TRUE(m.Map()->Set(other, Value::Int(1)).has_value());
      size_t at = 0;
      EXPECT_EQ(m.Map()->GetNear(key, at), nullptr) << "\"" << key << "\" at \"" << other << "\"";
      EXPECT_EQ(at, std::string::npos) << key;
    }
    Value m = Value::NewMap();
    ASSERT_TRUE(m.Map()->Set("other", Value::Int(1)).has_value());
    ASSERT_TRUE(m.Map()->Set(key, Value::Int(2)).has_value());
    size_t at = 1;
    const Value* v = m.Map()->GetNear(key, at);
    ASSERT_NE(v, nullptr) << key;
    EXPECT_EQ(v->AsInt(), 2);
    EXPECT_EQ(at, 1u);
  }
}

TEST(ValueTypes, BreakCyclesSparesWhatIsHeldElsewhere) {
  Value root = Value::NewMap();
  Value sub = Value::NewMap();
  ASSERT_TRUE(sub.Map()->Set("x", Value::Int(1)).has_value());
  ASSERT_TRUE(root.Map()->Set("sub", sub).has_value());
  ASSERT_TRUE(root.Map()->Set("me", root).has_value());
  Value reader = root;  // another holder (a request still reading the map)
  BreakCycles(root);
  EXPECT_EQ(reader.Map()->Size(), 2u);
  EXPECT_EQ(sub.Map()->Size(), 1u);
  reader = Value();
  BreakCycles(root);  // now only the cycle and the sub map's own holder remain
  EXPECT_EQ(root.Map()->Size(), 0u);
  EXPECT_EQ(sub.Map()->Size(), 1u);
}

TEST(ValueTypes, Truth) {
  struct Case {
    Value v;
    bool want;
  } cases[] = {
      {Value(), false},
      {Value::Bool(false), false},
      {Value::Int(0), false},
      {Value::Int(-1), true},
      {Value::Float64(0.0), false},
      {Value::String(""), false},
      {Value::String("a"), true},
      {Value::NilList(Type::StringList()), false},
      {Value::StringList(std::vector<std::string>{"a"}), true},
      {Value::NewMap(), false},
      {Value::Array(Type::StringPair(), {}), true},
  };
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(IsTrue(cases[i].v), cases[i].want) << i;
}

// What holds the references a value of each counted kind takes: its list's store, its map, its record's or
// function's owner.
const Object* HolderOf(const Value& v) {
  if (const ListStore* s = v.Store()) return s;
  if (const MapObject* m = v.Map()) return m;
  return v.Owner();
}

// Every way a handle is copied, moved or borrowed, over each kind that holds a reference: a copy takes one and gives
// it back when dropped, a move hands it over, a borrowed copy (and a copy of that) takes none, and borrowing into a
// value that held one gives that one back.
TEST(ValueHandles, CopiesMovesAndBorrowsCountWhatTheyHold) {
  static const Callable fn{.name = "f", .params = {}};
  static const Type* recordType = RecordTypeBuilder("tmpl.HandleTest").Build();
  static const int payload = 0;
  ListStore* owner = new ListStore();  // the record's and the function's owner, held by the test
  struct Case {
    const char* name;
    Value v;
  } cases[] = {
      {"list", Value::StringList(std::vector<std::string>{"a", "b"})},
      {"window",
       Value::ListWindow(Type::StringList(), Value::StringList(std::vector<std::string>{"a", "b"}).Store(), 1, 1)},
      {"map", Value::NewMap()},
      {"record", Value::Record(recordType, &payload, owner)},
      {"func", Value::Func(&fn, owner)},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Value& v = c.v;
    const Object* held = HolderOf(v);
    ASSERT_NE(held, nullptr);
    const int32_t base = held->RefCount();
    ASSERT_TRUE(v.Counted());
    {
      Value copy(v);
      EXPECT_EQ(held->RefCount(), base + 1);
      EXPECT_TRUE(copy.Identical(v));
      EXPECT_TRUE(copy.Counted());
      Value assigned = Value::Int(7);
      assigned = v;
      EXPECT_EQ(held->RefCount(), base + 2);
      EXPECT_TRUE(assigned.Identical(v));
      Value moved(std::move(copy));
      EXPECT_FALSE(copy.IsValid());
      EXPECT_TRUE(moved.Identical(v));
      Value moveAssigned = Value::String("a text too long to be kept inline");
      moveAssigned = std::move(assigned);
      EXPECT_FALSE(assigned.IsValid());
      EXPECT_TRUE(moveAssigned.Identical(v));
      EXPECT_EQ(held->RefCount(), base + 2);
      Value borrowed;
      borrowed.AssignBorrowed(v);
      Value copyOfBorrowed(borrowed);
      Value assignedBorrowed = Value::Int(1);
      assignedBorrowed = borrowed;
      EXPECT_EQ(held->RefCount(), base + 2);
      for (const Value* b : {&borrowed, &copyOfBorrowed, &assignedBorrowed}) {
        EXPECT_TRUE(b->Identical(v));
        EXPECT_FALSE(b->Counted());
        EXPECT_TRUE(b->IsBorrowed());
      }
      moved.AssignBorrowed(v);  // gives its reference back
      EXPECT_EQ(held->RefCount(), base + 1);
      EXPECT_FALSE(moved.Counted());
      moved.AssignBorrowed(moved);
      EXPECT_TRUE(moved.Identical(v));
    }
    EXPECT_EQ(held->RefCount(), base);
  }
  owner->Unref();
}

// Texts and scalars: a copy has the same bytes; a text on a buffer of its own shares it while copies live, and a
// borrowed one is a view of the same bytes that shares nothing.
TEST(ValueHandles, TextsAndScalarsCopyTheirBytes) {
  const std::string longText(40, 'x');
  const std::string viewed = "a borrowed text longer than sixteen bytes";
  const Value cases[] = {
      Value::Int(-5),          Value::Float64(2.5),
      Value::Bool(true),       Value::OfInt(Type::Int8(), 3),
      Value::String(""),       Value::String("sixteen bytes!!"),
      Value::String(longText), Value::BorrowString(Type::String(), viewed),
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    const Value& v = cases[i];
    Value copy(v), assigned, borrowed, moved;
    assigned = v;
    borrowed.AssignBorrowed(v);
    Value from(v);
    moved = std::move(from);
    for (const Value* c : {&copy, &assigned, &borrowed, &moved}) {
      EXPECT_EQ(c->type(), v.type());
      EXPECT_TRUE(c->Identical(v));
      EXPECT_EQ(c->AsString(), v.AsString());
      if (!IsText(v)) {
        EXPECT_EQ(c->AsInt(), v.AsInt());
      }
    }
    EXPECT_FALSE(borrowed.Counted());
  }
  Value alone = Value::String(longText);
  EXPECT_EQ(alone.UnsharedBytes(), longText.size());
  {
    Value copy(alone);
    EXPECT_EQ(alone.UnsharedBytes(), 0u);
    Value borrowed;
    borrowed.AssignBorrowed(alone);
    EXPECT_TRUE(borrowed.IsBorrowed());
    EXPECT_EQ(borrowed.AsString().data(), alone.AsString().data());
  }
  EXPECT_EQ(alone.UnsharedBytes(), longText.size());
}

// A value that holds the only reference to a list, assigned one of that list's own elements in each way a handle is
// assigned: the element is read before the list goes. A copy or a move then holds the element (its text or its
// inner list alive on its own); a borrowed element that holds no reference (a scalar, an inline text) keeps its
// bytes.
TEST(ValueHandles, AssigningAnElementOfTheValuesOwnList) {
  const std::string longText = "a text too long to be kept inline";
  enum Op { kCopy, kMove, kAssignBorrowed, kBorrowFrom };
  struct Case {
    const char* name;
    Value elem;
    std::vector<Op> ops;
  } cases[] = {
      {"long text", Value::String(longText), {kCopy, kMove}},
      {"inner list", Value::StringList(std::vector<std::string>{"x", longText}), {kCopy, kMove}},
      {"int", Value::Int(42), {kCopy, kMove, kAssignBorrowed, kBorrowFrom}},
      {"inline text", Value::String("inline"), {kCopy, kMove, kAssignBorrowed, kBorrowFrom}},
  };
  for (const Case& c : cases) {
    for (Op op : c.ops) {
      SCOPED_TRACE(std::string(c.name) + " op " + std::to_string(op));
      // A list held only by v, of a copy of the case's element and a second element that is not read.
      Value v = Value::List(Type::AnyList(), {c.elem, Value::Int(1)});
      ASSERT_EQ(v.Store()->RefCount(), 1);
      auto elems = v.MutableElements();
      ASSERT_TRUE(elems.has_value());
      Value& first = (*elems)[0];
      const Value expected = c.elem;
      switch (op) {
        case kCopy:
          v = first;
          break;
        case kMove:
          v = std::move(first);
          break;
        case kAssignBorrowed:
          v.AssignBorrowed(first);
          break;
        case kBorrowFrom:
          v.BorrowFrom(first);
          break;
      }
      EXPECT_EQ(v.type(), expected.type());
      EXPECT_EQ(v.AsString(), expected.AsString());
      EXPECT_EQ(v.AsInt(), expected.AsInt());
      EXPECT_EQ(v.Len(), expected.Len());
      if (expected.Store() != nullptr) {
        ASSERT_EQ(v.Elements().size(), 2u);
        EXPECT_EQ(v.Elements()[1].AsString(), longText);
        EXPECT_EQ(v.Store(), c.elem.Store());
        EXPECT_EQ(v.Store()->RefCount(), 3);  // the case's, expected and v
      }
      if (op == kCopy || op == kMove) {
        EXPECT_EQ(v.Counted(), expected.Counted());
      }
    }
  }
}

}  // namespace
}  // namespace vorsel::tmpl
