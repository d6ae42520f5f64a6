/*
 * Reserves the buffer and empties it into the sink, keeping a failure as a kStream error.
 */
#include "msgp/writer.h"

namespace vorsel::msgp {

Writer::Writer(Sink& sink, size_t bufferSize) : sink_(sink), size_(bufferSize == 0 ? 1 : bufferSize) {
  buf_.reserve(size_);
}

Status Writer::Flush() {
  if (failed_) return std::unexpected(err_);
  if (buf_.empty()) return {};
  auto st = sink_.Write(buf_);
  // Cleared before the check, so a failed write is not resent.
  buf_.clear();
  if (!st) {
    failed_ = true;
    err_ = Error(ErrorKind::kStream, st.error().What());
    return std::unexpected(err_);
  }
  return {};
}

}  // namespace vorsel::msgp
