/*
 * Splits a text into lines and lines into fields, one record for each call of Read. NextLine moves
 * pos_ and line_ forward and hands back one normalised line; Read scans it by byte index and asks
 * for another when a quoted field runs past its end. ReadAll repeats Read until it yields an empty
 * optional. Position, line number and expected field count persist between calls, so with a field
 * count of 0 the first record fixes the width of the later ones.
 */
#include "core/csv.h"

#include <string>

namespace vorsel::core {

namespace {

constexpr std::string_view kErrBareQuote = "bare \" in non-quoted-field";
constexpr std::string_view kErrQuote = "extraneous or missing \" in quoted-field";

Error ParseError(int startLine, int line, int column, std::string_view what) {
  std::string m;
  if (startLine != line) {
    m = "record on line " + std::to_string(startLine) + "; ";
  }
  m += "parse error on line " + std::to_string(line) + ", column " + std::to_string(column) + ": ";
  m += what;
  return Error(std::move(m));
}

}  // namespace

bool CsvReader::NextLine(std::string& line) {
  line.clear();
  if (pos_ >= text_.size()) return false;
  size_t nl = text_.find('\n', pos_);
  if (nl == std::string_view::npos) {
    line.assign(text_.substr(pos_));
    pos_ = text_.size();
  } else {
    line.assign(text_.substr(pos_, nl + 1 - pos_));
    pos_ = nl + 1;
  }
  ++line_;
  // Normalise a trailing "\r\n" to "\n".
  if (line.size() >= 2 && line[line.size() - 2] == '\r' && line.back() == '\n') {
    line.erase(line.size() - 2, 1);
  }
  return true;
}

Result<std::optional<std::vector<std::string>>> CsvReader::Read() {
  std::string line;
  // Skip empty lines.
  for (;;) {
    if (!NextLine(line)) return std::optional<std::vector<std::string>>{};
    if (line != "\n") break;
  }
  // Quoted fields can advance line_, so the record's first line is kept for the error texts.
  const int startLine = line_;
  std::vector<std::string> fields;
  std::string field;
  size_t i = 0;  // position in line
  for (;;) {
    field.clear();
    // After a final comma without a line break, i equals line.size(); this branch then adds an
    // empty field, so "a," gives two fields.
    if (i >= line.size() || line[i] != '"') {
      // Unquoted field: up to the separator or the end of the line.
      size_t end = i;
      while (end < line.size() && line[end] != comma_ && line[end] != '\n') ++end;
      std::string_view f(line.data() + i, end - i);
      if (size_t q = f.find('"'); q != std::string_view::npos) {
        // Columns are 1-based byte positions: in a,b"c the field starts at i = 2 and q is 1, which
        // gives column 4.
        return std::unexpected(ParseError(startLine, line_, static_cast<int>(i + q + 1), kErrBareQuote));
      }
      fields.emplace_back(f);
      if (end < line.size() && line[end] == comma_) {
        i = end + 1;
        continue;
      }
      break;  // end of the record
    }
    // Quoted field.
    ++i;
    for (;;) {
      size_t q = line.find('"', i);
      if (q != std::string::npos) {
        field.append(line, i, q - i);
        i = q + 1;
        if (i < line.size() && line[i] == '"') {  // doubled quote
          field.push_back('"');
          ++i;
          continue;
        }
        if (i < line.size() && line[i] == comma_) {  // end of field
          ++i;
          fields.push_back(field);
          goto nextField;
        }
        if (i >= line.size() || line[i] == '\n') {  // end of record
          fields.push_back(field);
          goto endRecord;
        }
        return std::unexpected(ParseError(startLine, line_, static_cast<int>(i + 1), kErrQuote));
      }
      if (!line.empty()) {
        // The quoted field goes on past the end of this line.
        field.append(line, i, std::string::npos);
        // NextLine clears line even when it fails, so the length is taken first; an unclosed "ab
        // at the end of the input is reported at column 4.
        const size_t lastLen = line.size();
        if (!NextLine(line)) {
          return std::unexpected(ParseError(startLine, line_, static_cast<int>(lastLen + 1), kErrQuote));
        }
        i = 0;
        continue;
      }
      return std::unexpected(ParseError(startLine, line_, 1, kErrQuote));
    }
  nextField:;
  }
endRecord:
  if (fieldsPerRecord_ > 0 && static_cast<int>(fields.size()) != fieldsPerRecord_) {
    return std::unexpected(Error("record on line " + std::to_string(startLine) + ": wrong number of fields"));
  }
  if (fieldsPerRecord_ == 0) fieldsPerRecord_ = static_cast<int>(fields.size());
  return std::optional<std::vector<std::string>>(std::move(fields));
}

Result<std::vector<std::vector<std::string>>> CsvReader::ReadAll() {
  std::vector<std::vector<std::string>> out;
  for (;;) {
    auto r = Read();
    // An error drops the records gathered so far.
    if (!r) return std::unexpected(r.error());
    if (!*r) return out;
    out.push_back(std::move(**r));
  }
}

}  // namespace vorsel::core
