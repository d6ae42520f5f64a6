// Buffered MessagePack stream writer.
//
// A Writer appends items to its own buffer with the functions of append.h and
// hands the bytes to a Sink when the buffer reaches its size or on Flush. The
// first failure of the sink is kept: that write and every later one return it,
// and what was handed over before stays written.
//
// Records write through Buffer() and then call Commit(), so a record's
// EncodeMsg produces exactly the bytes its MarshalMsg appends.
//
// Thread safety: a Writer belongs to one thread at a time.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "msgp/append.h"
#include "msgp/error.h"

namespace vorsel::msgp {

// Where a Writer's bytes go (a socket, a file, a string).
class Sink {
 public:
  virtual ~Sink() = default;
  // Writes all of data or fails.
  virtual core::Status Write(std::string_view data) = 0;
};

// A Sink that appends to a string (tests, in-memory use).
class StringSink : public Sink {
 public:
  core::Status Write(std::string_view data) override {
    out.append(data);
    return core::Ok();
  }
  std::string out;
};

class Writer {
 public:
  static constexpr size_t kDefaultBufferSize = 4096;

  explicit Writer(Sink& sink, size_t bufferSize = kDefaultBufferSize);
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // The pending bytes; append to it, then call Commit.
  std::string& Buffer() { return buf_; }
  // Hands the buffer to the sink when it has reached the buffer size.
  Status Commit() {
    if (failed_) return std::unexpected(err_);
    if (buf_.size() >= size_) return Flush();
    return {};
  }
  // Hands every pending byte to the sink.
  Status Flush();

  Status WriteNil() {
    return Do([](std::string& b) { AppendNil(b); });
  }
  Status WriteBool(bool v) {
    return Do([v](std::string& b) { AppendBool(b, v); });
  }
  Status WriteMapHeader(uint32_t n) {
    return Do([n](std::string& b) { AppendMapHeader(b, n); });
  }
  Status WriteArrayHeader(uint32_t n) {
    return Do([n](std::string& b) { AppendArrayHeader(b, n); });
  }
  Status WriteString(std::string_view s) {
    return Do([s](std::string& b) { AppendString(b, s); });
  }
  Status WriteBytes(std::string_view s) {
    return Do([s](std::string& b) { AppendBytes(b, s); });
  }
  Status WriteInt(int64_t v) {
    return Do([v](std::string& b) { AppendInt(b, v); });
  }
  Status WriteUint(uint64_t v) {
    return Do([v](std::string& b) { AppendUint(b, v); });
  }
  Status WriteFloat64(double v) {
    return Do([v](std::string& b) { AppendFloat64(b, v); });
  }
  Status WriteFloat32(float v) {
    return Do([v](std::string& b) { AppendFloat32(b, v); });
  }
  Status WriteTime(const Time& t) {
    return Do([&t](std::string& b) { AppendTime(b, t); });
  }
  Status WriteNumber(const Number& n) {
    return Do([&n](std::string& b) { AppendNumber(b, n); });
  }
  Status WriteRaw(std::string_view raw) {
    return Do([raw](std::string& b) { b.append(raw); });
  }

 private:
  template <typename F>
  Status Do(F&& f) {
    if (failed_) return std::unexpected(err_);
    f(buf_);
    return Commit();
  }

  Sink& sink_;
  size_t size_;
  std::string buf_;
  bool failed_ = false;
  Error err_{ErrorKind::kStream, ""};
};

}  // namespace vorsel::msgp
