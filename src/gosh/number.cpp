// Random numbers and the 64-bit integer conversion.
#include <mutex>
#include <random>

#include "gosh/library.h"

namespace vorsel::gosh {

using tmpl::Callable;
using tmpl::Type;
using tmpl::Value;

namespace {

// The one pseudo-random generator of the process. It is never seeded, so every start draws the same sequence.
class SharedRandom {
 public:
  uint64_t Next() {
    std::lock_guard lock(mu_);
    return gen_();
  }

 private:
  std::mutex mu_;
  std::mt19937_64 gen_;  // guarded by mu_
};

SharedRandom& Random() {
  static SharedRandom* r = new SharedRandom();
  return *r;
}

core::Result<Value> RandomIntegerFn(const Callable&, std::span<const Value> a) {
  int64_t n = a[0].AsInt();
  if (n <= 0) return Value::Int(0);
  // Rejection keeps the draw uniform: values in the last partial block of n are drawn again.
  uint64_t un = static_cast<uint64_t>(n);
  uint64_t limit = UINT64_MAX - UINT64_MAX % un;
  uint64_t x;
  do {
    x = Random().Next();
  } while (x >= limit);
  return Value::Int(static_cast<int64_t>(x % un));
}

core::Result<Value> RandomFloatFn(const Callable&, std::span<const Value>) {
  // 24 random bits: every float32 step in [0, 1), never 1.
  return Value::Float32(static_cast<float>(Random().Next() >> 40) * (1.0f / 16777216.0f));
}

core::Result<Value> Int64Fn(const Callable&, std::span<const Value> a) { return Value::Int64(a[0].AsInt()); }

}  // namespace

void AddNumberFuncs(TableBuilder& b) {
  using tmpl::ResultShape;
  b.Add(1, {"RandomInteger"}, {.params = {Type::Int()}, .result = Type::Int(), .shape = ResultShape::kValue},
        RandomIntegerFn);
  b.Add(0, {"randFloat"}, {.params = {}, .result = Type::Float32(), .shape = ResultShape::kValue}, RandomFloatFn);
  b.Add(1, {"RandomFloat"}, {.params = {}, .result = Type::Float32(), .shape = ResultShape::kValue}, RandomFloatFn);
  b.Add(1, {"Int64"}, {.params = {Type::Int()}, .result = Type::Int64(), .shape = ResultShape::kValue}, Int64Fn);
}

}  // namespace vorsel::gosh
