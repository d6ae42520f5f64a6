/*
 * Keeps a map from address texts to expiration times and exposes it to rules as a record with a
 * field and three methods. IPDecisionValue puts a decision into a counted DecisionObject, and the
 * rule methods get it back through AsIPDecision, so native code and rules work on the same
 * entries. The object also lists the map as its child, which is how freezing the value reaches the
 * map; Add has to come before that point.
 */
#include "gosh/ipdecision.h"

#include "gosh/library.h"

namespace vorsel::gosh {

using tmpl::Callable;
using tmpl::Type;
using tmpl::Value;

namespace {

const Type* DecisionMapType() { return Type::MapOf(Type::String(), Type::Int64()); }

// Holds a decision for its record values and lists its map, so freezing the value freezes the map.
class DecisionObject final : public tmpl::Object {
 public:
  // map_ is made from decision, so decision has to stay declared first.
  explicit DecisionObject(IPDecision d) : decision(std::move(d)), map_(decision.Map()) {}
  std::span<Value> Children() override { return {&map_, 1}; }
  IPDecision decision;

 private:
  Value map_;
};

}  // namespace

IPDecision::IPDecision() : map_(Value::NewMap(DecisionMapType())) {}

core::Result<bool> IPDecision::Add(std::string_view ip, int64_t expiration) {
  if (auto st = map_.Map()->Set(ip, Value::Int64(expiration)); !st) return std::unexpected(st.error());
  return true;
}

bool IPDecision::Match(std::string_view ip, int64_t now) const {
  const Value* v = map_.Map()->Get(ip);
  // The comparison is strict: an entry expiring at 100 matches at 99 and no longer at 100. A
  // missing address gives false.
  return v != nullptr && v->AsInt() > now;
}

size_t IPDecision::Length() const { return map_.Map()->Size(); }

IPDecision NewIPDecision() { return IPDecision(); }

namespace {

core::Result<Value> AddFn(const Callable&, std::span<const Value> args) {
  const IPDecision* d = AsIPDecision(args[0]);
  // A null decision is an error here, since there is no map to take the entry; Match answers false
  // and Length 0 instead.
  if (d == nullptr) return core::Err("nil IPDecision");
  auto r = const_cast<IPDecision*>(d)->Add(args[1].AsString(), args[2].AsInt());
  if (!r) return std::unexpected(r.error());
  return Value::Bool(*r);
}

core::Result<Value> MatchFn(const Callable&, std::span<const Value> args) {
  const IPDecision* d = AsIPDecision(args[0]);
  return Value::Bool(d != nullptr && d->Match(args[1].AsString(), args[2].AsInt()));
}

// As MatchFn, the answer written in place.
core::Status MatchDirect(const Callable&, std::span<const Value* const> args, Value& out) {
  const IPDecision* d = AsIPDecision(*args[0]);
  SetTruth(out, d != nullptr && d->Match(args[1]->AsString(), args[2]->AsInt()));
  return core::Ok();
}

core::Result<Value> LengthFn(const Callable&, std::span<const Value> args) {
  const IPDecision* d = AsIPDecision(args[0]);
  return Value::Int(d == nullptr ? 0 : static_cast<int64_t>(d->Length()));
}

core::Result<Value> NewIPDecisionImpl(const Callable&, std::span<const Value>) {
  return IPDecisionValue(NewIPDecision());
}

}  // namespace

const Type* IPDecisionType() {
  // The Callables are static because the type is given their addresses and both last as long as
  // the program.
  static const Type* t = [] {
    static const Callable add{
        .name = "Add", .params = {Type::String(), Type::Int64()}, .result = Type::Bool(), .fn = AddFn};
    static const Callable match{.name = "Match",
                                .params = {Type::String(), Type::Int64()},
                                .result = Type::Bool(),
                                .fn = MatchFn,
                                .direct = MatchDirect};
    static const Callable length{.name = "Length", .params = {}, .result = Type::Int(), .fn = LengthFn};
    return tmpl::RecordTypeBuilder("gosh.IPDecision")
        .Field("Map", DecisionMapType(), [](const Value& s) { return s.As<IPDecision>()->Map(); })
        .Method(&add)
        .Method(&match)
        .Method(&length)
        .Build();
  }();
  return t;
}

Value IPDecisionValue(IPDecision d) {
  auto* o = new DecisionObject(std::move(d));
  // As<IPDecision> reads the inner pointer, while the count is kept on the holder, so the decision
  // lives as long as a value refers to it.
  Value v = Value::Record(IPDecisionType(), &o->decision, o);
  o->Unref();  // the value holds the only reference now
  return v;
}

// Checks the type first, because As<IPDecision> is meant for records of this type; other values
// give null.
const IPDecision* AsIPDecision(const Value& v) { return v.type() == IPDecisionType() ? v.As<IPDecision>() : nullptr; }

const Callable* NewIPDecisionFunc() {
  static const Callable c{.name = "NewIPDecision", .params = {}, .result = IPDecisionType(), .fn = NewIPDecisionImpl};
  return &c;
}

}  // namespace vorsel::gosh
