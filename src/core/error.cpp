#include "core/error.h"

#include <cstring>

namespace vorsel::core {

std::string ErrnoText(int errnum) {
  char buf[256];
  // The GNU strerror_r returns the message (possibly not in buf).
  const char* msg = strerror_r(errnum, buf, sizeof(buf));
  std::string s = msg ? msg : "unknown error";
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] + 32);
  return s;
}

Error PathError(std::string_view op, std::string_view path, int errnum) {
  std::string m(op);
  m += ' ';
  m += path;
  m += ": ";
  m += ErrnoText(errnum);
  return Error(std::move(m));
}

}  // namespace vorsel::core
