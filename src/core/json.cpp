/*
 * Produces JSON text, either straight from calls on a JsonWriter or by walking a JsonValue tree
 * into one. The writer keeps a stack of open containers; each level remembers whether it is still
 * empty, which decides commas, line breaks and the short forms "{}" and "[]". Key writes the
 * separator for a whole member and sets afterKey_, so the value that follows adds none. Errors do
 * not interrupt writing: the first one is stored and comes out of Finish, which callers must
 * therefore check.
 */
#include "core/json.h"

#include <charconv>
#include <cmath>

#include "core/hex.h"
#include "core/utf8.h"

namespace vorsel::core {

namespace {}  // namespace

void AppendJsonString(std::string& out, std::string_view s) {
  out.push_back('"');
  // start marks the first byte not yet copied. Plain bytes only move i, and each escape first
  // flushes the run from start to i, so ordinary text is appended in large pieces.
  size_t start = 0;
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b >= 0x20 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&') {
        i++;
        continue;
      }
      out.append(s.substr(start, i - start));
      switch (b) {
        case '\\':
        case '"':
          out.push_back('\\');
          out.push_back(static_cast<char>(b));
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          // Other controls, and <, > and & so that the text is safe inside HTML.
          out += "\\u00";
          out.push_back(kHexLower[b >> 4]);
          out.push_back(kHexLower[b & 0xF]);
          break;
      }
      i++;
      start = i;
      continue;
    }
    DecodedRune d = DecodeRune(s.substr(i));
    // The width test tells a bad byte from a U+FFFD properly encoded in the input, which takes
    // three bytes and is copied unchanged. Only one byte is skipped, so decoding resumes at the
    // next.
    if (d.rune == kRuneError && d.width == 1) {
      out.append(s.substr(start, i - start));
      out += "\\ufffd";
      i++;
      start = i;
      continue;
    }
    if (d.rune == 0x2028 || d.rune == 0x2029) {
      out.append(s.substr(start, i - start));
      out += "\\u202";
      // The two code points differ only in the last hex digit, 8 or 9.
      out.push_back(kHexLower[d.rune & 0xF]);
      i += d.width;
      start = i;
      continue;
    }
    i += d.width;
  }
  out.append(s.substr(start));
  out.push_back('"');
}

bool AppendJsonFloat(std::string& out, double v, int bits) {
  if (std::isnan(v) || std::isinf(v)) return false;
  double abs = std::fabs(v);
  bool exp = false;
  // Zero is below 1e-6 but must print in fixed form, so it skips the test.
  if (abs != 0) {
    if (bits == 32) {
      auto f = static_cast<float>(abs);
      exp = f < 1e-6f || f >= 1e21f;
    } else {
      exp = abs < 1e-6 || abs >= 1e21;
    }
  }
  char buf[64];
  std::to_chars_result r;
  auto fmt = exp ? std::chars_format::scientific : std::chars_format::fixed;
  // Converting as float gives the shortest digits for that type: 0.1f prints 0.1, where its double
  // value would print 0.10000000149011612.
  if (bits == 32) {
    r = std::to_chars(buf, buf + sizeof(buf), static_cast<float>(v), fmt);
  } else {
    r = std::to_chars(buf, buf + sizeof(buf), v, fmt);
  }
  if (r.ec != std::errc()) return false;
  size_t n = static_cast<size_t>(r.ptr - buf);
  // Only negative exponents can have a padding zero here, because positive ones start at 21.
  if (exp && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    // "e-07" reads "e-7".
    buf[n - 2] = buf[n - 1];
    n--;
  }
  out.append(buf, n);
  return true;
}

JsonWriter::JsonWriter(std::string_view prefix, std::string_view indent)
    : indented_(true), prefix_(prefix), indent_(indent) {}

void JsonWriter::Newline(size_t depth) {
  if (!indented_) return;
  out_.push_back('\n');
  out_ += prefix_;
  for (size_t i = 0; i < depth; i++) out_ += indent_;
}

// Runs before each value. After a key it only clears the flag, since Key has written the comma and
// line break; in an array it writes them itself; at top level it writes nothing.
void JsonWriter::BeforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!stack_.empty()) {
    Level& top = stack_.back();
    if (!top.empty) out_.push_back(',');
    top.empty = false;
    Newline(stack_.size());
  }
}

void JsonWriter::BeginObject() {
  BeforeValue();
  out_.push_back('{');
  stack_.push_back({true, true});
}

void JsonWriter::EndObject() {
  if (stack_.empty() || !stack_.back().object) {
    if (error_.empty()) error_ = "json: unbalanced object end";
    return;
  }
  // The flag is read before the pop discards its level. The line break comes after the pop, so the
  // closing brace gets the indent of the line that opened the object.
  bool empty = stack_.back().empty;
  stack_.pop_back();
  if (!empty) Newline(stack_.size());
  out_.push_back('}');
}

void JsonWriter::BeginArray() {
  BeforeValue();
  out_.push_back('[');
  stack_.push_back({false, true});
}

void JsonWriter::EndArray() {
  if (stack_.empty() || stack_.back().object) {
    if (error_.empty()) error_ = "json: unbalanced array end";
    return;
  }
  bool empty = stack_.back().empty;
  stack_.pop_back();
  if (!empty) Newline(stack_.size());
  out_.push_back(']');
}

void JsonWriter::Key(std::string_view key) {
  if (stack_.empty() || !stack_.back().object || afterKey_) {
    // A misplaced key is still written, but the stored error makes Finish fail.
    if (error_.empty()) error_ = "json: key outside an object";
  }
  if (!stack_.empty()) {
    Level& top = stack_.back();
    if (!top.empty) out_.push_back(',');
    top.empty = false;
    Newline(stack_.size());
  }
  AppendJsonString(out_, key);
  out_ += indented_ ? ": " : ":";
  afterKey_ = true;
}

void JsonWriter::String(std::string_view s) {
  BeforeValue();
  AppendJsonString(out_, s);
}

void JsonWriter::Int(int64_t v) {
  BeforeValue();
  out_ += std::to_string(v);
}

void JsonWriter::Uint(uint64_t v) {
  BeforeValue();
  out_ += std::to_string(v);
}

void JsonWriter::Float(double v, int bits) {
  BeforeValue();
  if (!AppendJsonFloat(out_, v, bits)) {
    if (error_.empty()) {
      error_ = "json: unsupported value: ";
      error_ += std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf");
    }
    // The null keeps the text well formed for Text, although Finish will report the error.
    out_ += "null";
  }
}

void JsonWriter::Bool(bool v) {
  BeforeValue();
  out_ += v ? "true" : "false";
}

void JsonWriter::Null() {
  BeforeValue();
  out_ += "null";
}

void JsonWriter::Raw(std::string_view json) {
  // Re-emit the tokens of the text through this writer, so that it is
  // compacted or indented like everything else.
  size_t base = stack_.size();
  size_t i = 0;
  auto fail = [&] {
    if (error_.empty()) error_ = "json: invalid raw message";
  };
  bool sawValue = false;
  while (i < json.size()) {
    char c = json[i];
    // Separators in the input are skipped because the writer places its own.
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',' || c == ':') {
      i++;
      continue;
    }
    if (c == '{' || c == '[') {
      if (c == '{') {
        BeginObject();
      } else {
        BeginArray();
      }
      sawValue = true;
      i++;
      continue;
    }
    if (c == '}' || c == ']') {
      if (stack_.size() <= base) return fail();
      if (c == '}') {
        EndObject();
      } else {
        EndArray();
      }
      i++;
      continue;
    }
    size_t start = i;
    if (c == '"') {
      i++;
      while (i < json.size() && json[i] != '"') i += json[i] == '\\' ? 2 : 1;
      // A backslash skips two bytes so that an escaped quote does not end the string. A final
      // backslash can carry i past the end, hence >=.
      if (i >= json.size()) return fail();
      i++;
      std::string_view tok = json.substr(start, i - start);
      // A string is a key if it sits directly in an object opened by this text and no key is
      // waiting for its value. The token is copied as it stands, since Key would escape it a
      // second time.
      bool isKey = stack_.size() > base && stack_.back().object && !afterKey_;
      if (isKey) {
        Level& top = stack_.back();
        if (!top.empty) out_.push_back(',');
        top.empty = false;
        Newline(stack_.size());
        out_ += tok;
        out_ += indented_ ? ": " : ":";
        afterKey_ = true;
      } else {
        BeforeValue();
        out_ += tok;
      }
      sawValue = true;
      continue;
    }
    // Numbers and literals run to the next delimiter and keep their spelling, so 1.0 stays 1.0.
    while (i < json.size()) {
      char d = json[i];
      if (d == ',' || d == '}' || d == ']' || d == ' ' || d == '\t' || d == '\n' || d == '\r' || d == ':') break;
      i++;
    }
    if (i == start) return fail();
    BeforeValue();
    out_ += json.substr(start, i - start);
    sawValue = true;
  }
  // Catches containers left open, and text with no value in it at all.
  if (stack_.size() != base || !sawValue) fail();
}

Result<std::string> JsonWriter::Finish() {
  if (!error_.empty()) return Err(error_);
  if (!stack_.empty()) return Err("json: unfinished document");
  // The text is moved out, so this must be the last call on the writer.
  return std::move(out_);
}

// Dispatches on the stored type and recurses through containers, so the call depth follows the
// nesting of the tree. Sorted keys in a JsonObject come from the map's own iteration order; a
// JsonRecord keeps its vector order.
void JsonValue::WriteTo(JsonWriter& w) const {
  struct Visitor {
    JsonWriter& w;
    void operator()(std::nullptr_t) const { w.Null(); }
    void operator()(bool b) const { w.Bool(b); }
    void operator()(int64_t v) const { w.Int(v); }
    void operator()(uint64_t v) const { w.Uint(v); }
    void operator()(const JsonValue::Float& f) const { w.Float(f.v, f.bits); }
    void operator()(const std::string& s) const { w.String(s); }
    void operator()(const std::shared_ptr<JsonArray>& a) const {
      w.BeginArray();
      for (const auto& e : *a) e.WriteTo(w);
      w.EndArray();
    }
    void operator()(const std::shared_ptr<JsonObject>& o) const {
      w.BeginObject();
      for (const auto& [k, v] : *o) {
        w.Key(k);
        v.WriteTo(w);
      }
      w.EndObject();
    }
    void operator()(const std::shared_ptr<JsonRecord>& r) const {
      w.BeginObject();
      for (const auto& [k, v] : *r) {
        w.Key(k);
        v.WriteTo(w);
      }
      w.EndObject();
    }
    void operator()(const JsonValue::RawText& r) const { w.Raw(r.text); }
  };
  std::visit(Visitor{w}, v_);
}

Result<std::string> Marshal(const JsonValue& v) {
  JsonWriter w;
  v.WriteTo(w);
  return w.Finish();
}

Result<std::string> MarshalIndent(const JsonValue& v, std::string_view prefix, std::string_view indent) {
  JsonWriter w(prefix, indent);
  v.WriteTo(w);
  return w.Finish();
}

}  // namespace vorsel::core
