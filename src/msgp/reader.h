// MessagePack readers: one Reader type over either a byte buffer or a stream.
//
// A buffer Reader reads from a string_view it does not own (the bytes must
// outlive it) and fails with the short-input error when the bytes end inside
// an item. A stream Reader pulls from a Source through a buffer of its own and
// fails with "EOF" when the stream ends where an item would begin and
// "unexpected EOF" when it ends inside one; a failing Source gives a kStream
// error with the Source's text.
//
// Every typed read checks the lead byte first and leaves the input untouched
// when the type is wrong (type error naming the type found and the type
// wanted; 0xc1 gives the unrecognised-prefix error). Integers of any width are
// read into the asked type with range checks. Declared lengths and counts come
// from the input and are never used to reserve more than the input can back:
// texts grow as their bytes arrive, and CountHint caps pre-sizing.
//
// Thread safety: a Reader belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "msgp/error.h"
#include "msgp/types.h"

namespace vorsel::msgp {

// Where a stream Reader's bytes come from.
class Source {
 public:
  virtual ~Source() = default;
  // Reads up to n bytes into dst; returns how many, 0 at the end of the stream.
  virtual core::Result<size_t> Read(char* dst, size_t n) = 0;
};

// A Source over bytes held elsewhere, handing out at most chunk bytes per Read
// (tests use a chunk of 1 to split every item).
class StringSource : public Source {
 public:
  explicit StringSource(std::string_view data, size_t chunk = SIZE_MAX) : data_(data), chunk_(chunk ? chunk : 1) {}
  core::Result<size_t> Read(char* dst, size_t n) override;

 private:
  std::string_view data_;
  size_t chunk_;
};

class Reader {
 public:
  static constexpr size_t kDefaultBufferSize = 4096;
  // Keys longer than this cannot name a field; they are skipped unread.
  static constexpr size_t kMaxKeyLength = 255;

  // A buffer reader over bytes.
  explicit Reader(std::string_view bytes);
  // A stream reader over src.
  explicit Reader(Source& src, size_t bufferSize = kDefaultBufferSize);
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  bool IsStream() const { return src_ != nullptr; }
  // Buffer reader: the bytes not read yet. Stream reader: the buffered ones.
  std::string_view Remaining() const { return {p_, static_cast<size_t>(end_ - p_)}; }

  // The type of the next item, without consuming it.
  Result<Type> NextType();
  // True, consuming the item, when the next item is nil; false otherwise.
  Result<bool> TryReadNil();

  Result<uint32_t> ReadMapHeader();
  Result<uint32_t> ReadArrayHeader();
  Status ReadNil();
  Result<bool> ReadBool();
  // Signed forms only (positive and negative fixint, int8..int64).
  Result<int64_t> ReadInt64();
  // Signed forms, value within int32 (else the overflow error).
  Result<int32_t> ReadInt32();
  // Unsigned forms only (positive fixint, uint8..uint64).
  Result<uint64_t> ReadUint64();
  // float64, or float32 widened.
  Result<double> ReadFloat64();
  Result<float> ReadFloat32();
  // Any integer or float form; the type error names "int" as wanted.
  Result<Number> ReadNumber();
  // The str forms only; out is overwritten.
  Status ReadString(std::string& out);
  // The bin forms only; out is overwritten.
  Status ReadBytes(std::string& out);
  // Exactly C7 0C 05 and 12 bytes.
  Result<Time> ReadTime(NanosRule rule);
  // Any extension form: its type and data.
  Status ReadExt(int8_t& type, std::string& data);

  // A record key: a str or bin item. The view is valid until the next read.
  // A key longer than kMaxKeyLength is consumed and reported as *tooLong.
  Result<std::string_view> ReadKey(bool* tooLong);

  // Skips the next item whole, whatever its nesting (iterative: no recursion).
  Status Skip();

  // Marks the reads inside a container: while one is alive, a stream that
  // ends where an item would begin gives "unexpected EOF", not "EOF".
  class Nested {
   public:
    explicit Nested(Reader& r) : r_(r) { ++r_.nest_; }
    ~Nested() { --r_.nest_; }
    Nested(const Nested&) = delete;
    Nested& operator=(const Nested&) = delete;

   private:
    Reader& r_;
  };

  // How many elements of a declared count it is safe to reserve room for:
  // no more than the input at hand can hold (each element takes at least
  // minItemBytes of input), and no more than kMaxReserveBytes of storage of
  // elements of elemSize bytes. Storage beyond that grows as elements arrive.
  static constexpr size_t kMaxReserveBytes = 64 * 1024;
  size_t CountHint(uint64_t count, size_t minItemBytes, size_t elemSize) const;

 private:
  // Makes n bytes available at p_. lead: the bytes begin a new item.
  Status Need(size_t n, bool lead = false) {
    if (static_cast<size_t>(end_ - p_) >= n) return {};
    return Refill(n, lead);
  }
  Status Refill(size_t n, bool lead);
  Result<uint8_t> Lead() {
    if (p_ != end_) return static_cast<uint8_t>(*p_);
    return LeadSlow();
  }
  Result<uint8_t> LeadSlow();
  Status Discard(uint64_t n);
  Status ReadBody(uint64_t n, std::string& out);
  std::unexpected<Error> WrongType(uint8_t lead, std::string_view wanted);

  const char* p_;
  const char* end_;
  Source* src_ = nullptr;
  std::unique_ptr<char[]> buf_;
  size_t cap_ = 0;
  int nest_ = 0;
};

}  // namespace vorsel::msgp
