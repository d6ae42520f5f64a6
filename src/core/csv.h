// CsvReader: a reader of comma-separated values with the usual quoting rules.
//
// A field may be enclosed in double quotes; a quoted field may hold the
// separator, line breaks and doubled double quotes (which stand for one). A
// double quote inside an unquoted field, or a quoted field that is not closed
// properly, is a read error. Empty lines are skipped; "\r\n" counts as "\n".
// Spaces around fields are kept. Errors read like
//   parse error on line 1, column 5: bare " in non-quoted-field
//
// Thread safety: one reader belongs to one thread; it reads from a text that
// must outlive it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace vorsel::core {

class CsvReader {
 public:
  explicit CsvReader(std::string_view text) : text_(text) {}

  // The field separator (',' unless changed).
  void SetComma(char c) { comma_ = c; }
  // 0: every record must have as many fields as the first; a positive value:
  // every record must have that many; negative: no check.
  void SetFieldsPerRecord(int n) { fieldsPerRecord_ = n; }

  // The next record, std::nullopt at the end of the input, or a read error.
  Result<std::optional<std::vector<std::string>>> Read();

  // Every remaining record.
  Result<std::vector<std::vector<std::string>>> ReadAll();

 private:
  // The next line including its "\n" (a final line without one gets none);
  // "\r\n" comes back as "\n". Empty when the input is spent.
  bool NextLine(std::string& line);

  std::string_view text_;
  size_t pos_ = 0;
  int line_ = 0;  // number of the line last read, 1-based
  char comma_ = ',';
  int fieldsPerRecord_ = 0;
};

}  // namespace vorsel::core
