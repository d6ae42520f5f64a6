// What the request-body walkers (form, JSON, XML) return: the [name, value]
// pairs found, in order, and an error value that says why the walk stopped.
//
// The walkers never throw and never fail outright: every error comes with the
// pairs found before it. ResourceExceededError (a limit was reached: pair
// count, nesting depth or the pair budget) keeps its pairs in the inspected
// request; any other error makes the caller fall back to the whole body.
//
// The pair budget: each pair is charged its name and value bytes plus
// kPairOverhead, and a walk may spend PairBudget(body size) in all. Paths
// repeat the names of every enclosing container, so without it a megabyte of
// long, deeply nested names would become gigabytes of pair names; no ordinary
// body comes near it. The pair that would overspend is not added.
//
// Thread safety: plain values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent/pairs.h"

namespace vorsel::agent {

struct JSONSyntaxError {
  int64_t Offset = 0;
  std::string msg;
  const std::string& Error() const { return msg; }
  friend bool operator==(const JSONSyntaxError&, const JSONSyntaxError&) = default;
};

struct ResourceExceededError {
  int64_t Offset = 0;
  int64_t Elements = 0;
  int64_t Depth = 0;
  std::string_view Error() const { return "resource exceeded"; }
  friend bool operator==(const ResourceExceededError&, const ResourceExceededError&) = default;
};

// An error of the XML tokenizer (malformed markup, a declared encoding other
// than UTF-8, input that ends inside an element).
struct XMLSyntaxError {
  int64_t Offset = 0;  // bytes consumed when it was found
  std::string msg;
  const std::string& Error() const { return msg; }
  friend bool operator==(const XMLSyntaxError&, const XMLSyntaxError&) = default;
};

// No error (monostate) or one of the walkers' errors.
using WalkError = std::variant<std::monostate, JSONSyntaxError, ResourceExceededError, XMLSyntaxError>;

inline bool IsResourceExceeded(const WalkError& e) { return std::holds_alternative<ResourceExceededError>(e); }
inline bool Failed(const WalkError& e) { return !std::holds_alternative<std::monostate>(e); }
// The error's text; empty for no error.
std::string ErrorText(const WalkError& e);

struct WalkResult {
  std::vector<Pair> pairs;
  WalkError err;
};

inline constexpr size_t kPairOverhead = 32;
inline constexpr size_t kPairBudgetBase = 64 * 1024;
inline constexpr size_t kPairBudgetPerByte = 32;
inline constexpr size_t PairBudget(size_t bodySize) { return kPairBudgetBase + kPairBudgetPerByte * bodySize; }
inline constexpr size_t PairCharge(size_t nameSize, size_t valueSize) { return nameSize + valueSize + kPairOverhead; }

}  // namespace vorsel::agent
