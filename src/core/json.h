// JSON output shaped exactly as the system prints it.
//
// Strings: `"` and `\` escaped, \n \r \t, other bytes below 0x20 as \u00XX,
// '<' '>' '&' as \u003c \u003e \u0026, U+2028/U+2029 as \u2028/\u2029, each
// invalid UTF-8 byte as \ufffd. Numbers: integers in decimal; floats in the
// shortest round-trip digits, in exponent form ("1e-7", "1e+21") when the
// magnitude is below 1e-6 or at least 1e21; NaN and infinities are an error
// ("json: unsupported value: NaN"). Objects keep keys in the order given
// (records); JsonValue maps (Object) sort their keys by bytes.
//
// JsonWriter streams a document; JsonValue builds a tree that Marshal and
// MarshalIndent print. MarshalIndent(v, prefix, indent) puts each element on
// its own line starting with prefix and one indent per level, writes ": "
// after keys, and keeps empty objects and arrays as "{}" and "[]".
//
// Thread safety: a writer or value belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/error.h"

namespace vorsel::core {

// Appends s as a JSON string literal.
void AppendJsonString(std::string& out, std::string_view s);
// Appends a float as JSON prints it; false (nothing appended) for NaN/Inf.
bool AppendJsonFloat(std::string& out, double v, int bits = 64);

class JsonWriter {
 public:
  // Compact output.
  JsonWriter() = default;
  // Indented output: every element on a line of its own that starts with
  // prefix and one indent per level (the first line has no prefix).
  JsonWriter(std::string_view prefix, std::string_view indent);

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  // The key of the next value inside an object.
  void Key(std::string_view key);
  void String(std::string_view s);
  void Int(int64_t v);
  void Uint(uint64_t v);
  // NaN and infinities set the error (see Finish) and write null.
  void Float(double v, int bits = 64);
  void Bool(bool v);
  void Null();
  // Writes already-encoded JSON text as one value (reformatted when indenting).
  void Raw(std::string_view json);

  // The document, or the first error.
  Result<std::string> Finish();
  // The text so far.
  const std::string& Text() const { return out_; }

 private:
  void BeforeValue();
  void Newline(size_t depth);
  struct Level {
    bool object;
    bool empty;
  };
  bool indented_ = false;
  std::string prefix_;
  std::string indent_;
  std::string out_;
  std::vector<Level> stack_;
  bool afterKey_ = false;
  std::string error_;
};

class JsonValue;
using JsonArray = std::vector<JsonValue>;
// A map: printed with keys sorted.
using JsonObject = std::map<std::string, JsonValue, std::less<>>;
// A record: printed with keys in this order.
using JsonRecord = std::vector<std::pair<std::string, JsonValue>>;

class JsonValue {
 public:
  struct Float {
    double v;
    int bits;
  };
  // Already-encoded JSON text.
  struct RawText {
    std::string text;
  };

  JsonValue() : v_(nullptr) {}
  JsonValue(std::nullptr_t) : v_(nullptr) {}
  JsonValue(bool b) : v_(b) {}
  JsonValue(int v) : v_(static_cast<int64_t>(v)) {}
  JsonValue(long v) : v_(static_cast<int64_t>(v)) {}
  JsonValue(long long v) : v_(static_cast<int64_t>(v)) {}
  JsonValue(unsigned v) : v_(static_cast<uint64_t>(v)) {}
  JsonValue(unsigned long v) : v_(static_cast<uint64_t>(v)) {}
  JsonValue(unsigned long long v) : v_(static_cast<uint64_t>(v)) {}
  JsonValue(double v) : v_(Float{v, 64}) {}
  JsonValue(float v) : v_(Float{v, 32}) {}
  JsonValue(const char* s) : v_(std::string(s)) {}
  JsonValue(std::string s) : v_(std::move(s)) {}
  JsonValue(std::string_view s) : v_(std::string(s)) {}
  JsonValue(JsonArray a) : v_(std::make_shared<JsonArray>(std::move(a))) {}
  JsonValue(JsonObject o) : v_(std::make_shared<JsonObject>(std::move(o))) {}
  JsonValue(JsonRecord r) : v_(std::make_shared<JsonRecord>(std::move(r))) {}
  JsonValue(RawText r) : v_(std::move(r)) {}

  static JsonValue Raw(std::string json) { return JsonValue(RawText{std::move(json)}); }

  // Writes this value into w.
  void WriteTo(JsonWriter& w) const;

 private:
  std::variant<std::nullptr_t, bool, int64_t, uint64_t, Float, std::string, std::shared_ptr<JsonArray>,
               std::shared_ptr<JsonObject>, std::shared_ptr<JsonRecord>, RawText>
      v_;
};

// Compact JSON text of v.
Result<std::string> Marshal(const JsonValue& v);
// Indented JSON text of v (see above).
Result<std::string> MarshalIndent(const JsonValue& v, std::string_view prefix, std::string_view indent);

}  // namespace vorsel::core
