/*
 * Decodes MessagePack items from a window of bytes between p_ and end_, which is either the
 * caller's whole buffer or the filled part of a private buffer fed by a Source. A typed read peeks
 * at the lead byte, asks Need for the whole header, decodes it and only then moves p_; text and
 * binary bodies follow through ReadBody, and unwanted bytes go through Discard. When the window
 * runs dry, Refill is the one place that pulls more bytes or decides which end-of-input error
 * applies. Refill may move the window, so pointers and views into it do not outlive the next read.
 */
#include "msgp/reader.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <optional>

namespace vorsel::msgp {

namespace {

// Plain char may be signed, so each byte goes through uint8_t first; otherwise 0xff would widen to
// -1 and spoil the bits above it.
inline uint8_t U8(const char* p) { return static_cast<uint8_t>(*p); }
inline uint16_t BE16(const char* p) { return static_cast<uint16_t>((U8(p) << 8) | U8(p + 1)); }
// Bytes are combined one by one, so the result depends on neither host byte order nor alignment.
// The casts come before the shifts because 0x80 << 24 does not fit a signed int.
inline uint32_t BE32(const char* p) {
  return (static_cast<uint32_t>(U8(p)) << 24) | (static_cast<uint32_t>(U8(p + 1)) << 16) |
         (static_cast<uint32_t>(U8(p + 2)) << 8) | U8(p + 3);
}
inline uint64_t BE64(const char* p) { return (static_cast<uint64_t>(BE32(p)) << 32) | BE32(p + 4); }

// Adds without wrapping: the test subtracts from the maximum, so it cannot overflow itself. Skip
// relies on this to keep its item count from wrapping round to a small number.
inline uint64_t SatAdd(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

}  // namespace

// The constructor raises a chunk of 0 to 1, so with n above 0 a result of 0 means the data is used
// up, which is how Refill reads it.
core::Result<size_t> StringSource::Read(char* dst, size_t n) {
  size_t k = std::min({n, chunk_, data_.size()});
  std::memcpy(dst, data_.data(), k);
  data_.remove_prefix(k);
  return k;
}

// src_ stays null, and that is what marks a buffer reader: the window is the caller's memory and
// running out of it is final.
Reader::Reader(std::string_view bytes) : p_(bytes.data()), end_(bytes.data() + bytes.size()) {}

// The size is worked out twice because buf_ is declared, and so initialised, before cap_. The
// floor of 32 covers the longest fixed request, the 15 bytes of ReadTime, so only a key can make
// the buffer grow.
Reader::Reader(Source& src, size_t bufferSize)
    : src_(&src), buf_(new char[std::max<size_t>(bufferSize, 32)]), cap_(std::max<size_t>(bufferSize, 32)) {
  p_ = end_ = buf_.get();
}

// Makes at least n unread bytes contiguous at p_, keeping those already there. Callers must take
// p_ afresh afterwards, since the bytes may have moved to the front or into a new block.
Status Reader::Refill(size_t n, bool lead) {
  if (src_ == nullptr) return ShortInputError();
  size_t have = static_cast<size_t>(end_ - p_);
  if (n > cap_) {
    // Only headers and keys (at most kMaxKeyLength + 5 bytes) are made
    // available whole, so the buffer grows by a bounded amount.
    size_t ncap = std::max(n, 2 * cap_);
    // The unread bytes are copied before buf_ is replaced, because p_ still points into the old
    // block. With cap_ 32 and n 200, ncap is max(200, 64) = 200.
    std::unique_ptr<char[]> nb(new char[ncap]);
    std::memcpy(nb.get(), p_, have);
    buf_ = std::move(nb);
    cap_ = ncap;
  } else if (p_ != buf_.get()) {
    // Source and target can overlap, hence memmove. With 6 unread bytes at offset 4090 of a
    // 4096-byte buffer, this frees 4090 bytes behind them.
    std::memmove(buf_.get(), p_, have);
  }
  p_ = buf_.get();
  end_ = p_ + have;
  // A Source may return fewer bytes than asked, so this loops until n are there. It asks for all
  // the free room, not just the shortfall, so one Read can serve several items. Since have < n <=
  // cap_, the request is never 0 and a result of 0 can only mean the end.
  while (have < n) {
    auto got = src_->Read(buf_.get() + have, cap_ - have);
    if (!got) return StreamError(got.error());
    if (*got == 0) {
      // A clean end needs all three: nothing buffered, a new item about to begin, and no open
      // container. Otherwise the stream was cut inside a value.
      if (have == 0 && lead && nest_ == 0) return EOFError();
      return UnexpectedEOFError();
    }
    // end_ moves after each read, so bytes that did arrive stay buffered even if a later Read
    // fails.
    have += *got;
    end_ = p_ + have;
  }
  return {};
}

Result<uint8_t> Reader::LeadSlow() {
  if (auto st = Need(1, true); !st) return std::unexpected(st.error());
  return U8(p_);
}

// Callers use this before moving p_, so the mismatched item is still there to be read as another
// type or skipped.
std::unexpected<Error> Reader::WrongType(uint8_t lead, std::string_view wanted) {
  Type t = TypeOf(lead);
  if (t == Type::kInvalid) return InvalidPrefixError(lead);
  return TypeError(TypeName(t), wanted);
}

// Drops n bytes a window at a time, so a huge declared length costs no memory. On failure the
// bytes before the end are already consumed.
Status Reader::Discard(uint64_t n) {
  while (n > 0) {
    size_t avail = static_cast<size_t>(end_ - p_);
    if (avail == 0) {
      if (src_ == nullptr) return ShortInputError();
      if (auto st = Refill(1, false); !st) return st;
      continue;
    }
    size_t k = static_cast<size_t>(std::min<uint64_t>(n, avail));
    p_ += k;
    n -= k;
  }
  return {};
}

// The header is consumed before this runs, so a body that fails midway cannot be retried from its
// lead byte.
Status Reader::ReadBody(uint64_t n, std::string& out) {
  if (src_ == nullptr) {
    // The length is checked before out is sized, so a header claiming 4 GiB over a short buffer
    // fails without allocating.
    if (static_cast<uint64_t>(end_ - p_) < n) return ShortInputError();
    out.assign(p_, static_cast<size_t>(n));
    p_ += n;
    return {};
  }
  // On a stream the remaining length is unknown, so out grows only by bytes that have arrived.
  // After an error it holds the part read so far.
  out.clear();
  while (n > 0) {
    size_t avail = static_cast<size_t>(end_ - p_);
    if (avail == 0) {
      if (auto st = Refill(1, false); !st) return st;
      continue;
    }
    size_t k = static_cast<size_t>(std::min<uint64_t>(n, avail));
    out.append(p_, k);
    p_ += k;
    n -= k;
  }
  return {};
}

Result<Type> Reader::NextType() {
  auto b = Lead();
  if (!b) return std::unexpected(b.error());
  return TypeOf(*b);
}

// A false result consumes nothing, so the caller can go on to read the same item as its real type.
Result<bool> Reader::TryReadNil() {
  auto b = Lead();
  if (!b) return std::unexpected(b.error());
  if (*b != 0xc0) return false;
  ++p_;
  return true;
}

Status Reader::ReadNil() {
  auto b = Lead();
  if (!b) return std::unexpected(b.error());
  if (*b != 0xc0) return WrongType(*b, "nil");
  ++p_;
  return {};
}

Result<bool> Reader::ReadBool() {
  auto b = Lead();
  if (!b) return std::unexpected(b.error());
  if (*b != 0xc2 && *b != 0xc3) return WrongType(*b, "bool");
  ++p_;
  return *b == 0xc3;
}

Result<uint32_t> Reader::ReadMapHeader() {
  auto b = Lead();
  if (!b) return std::unexpected(b.error());
  uint8_t lead = *b;
  // The low four bits hold the count: 0x83 is a map of 3 pairs, so 3 keys and 3 values follow.
  if ((lead & 0xf0) == 0x80) {
    ++p_;
    return lead & 0x0f;
  }
  if (lead == 0xde) {
    // Need counts from the lead byte, so 3 is the lead plus a two-byte count. The count is
    // returned as declared, with no check that so many entries follow.
    if (auto st = Need(3); !st) return std::unexpected(st.error());
    uint32_t n = BE16(p_ + 1);
    p_ += 3;
    return n;
  }
  if (lead == 0xdf) {
    if (auto st = Need(5); !st) return std::unexpected(st.error());
    uint32_t n = BE32(p_ + 1);
    p_ += 5;
    return n;
  }
  return WrongType(lead, "map");
}

Result<uint32_t> Reader::ReadArrayHeader() {
  auto b = Lead();
  if (!b) return std::unexpected(b.error());
  uint8_t lead = *b;
  if ((lead & 0xf0) == 0x90) {
    ++p_;
    return lead & 0x0f;
  }
  if (lead == 0xdc) {
    if (auto st = Need(3); !st) return std::unexpected(st.error());
    uint32_t n = BE16(p_ + 1);
    p_ += 3;
    return n;
  }
  if (lead == 0xdd) {
    if (auto st = Need(5); !st) return std::unexpected(st.error());
    uint32_t n = BE32(p_ + 1);
    p_ += 5;
    return n;
  }
  return WrongType(lead, "array");
}

Result<int64_t> Reader::ReadInt64() {
  auto b = Lead();
  if (!b) return std::unexpected(b.error());
  uint8_t lead = *b;
  // The byte is its own value in two's complement: 0x7f gives 127, 0xff gives -1 and 0xe0 gives
  // -32.
  if (lead <= 0x7f || lead >= 0xe0) {
    ++p_;
    return static_cast<int8_t>(lead);
  }
  int64_t v;
  switch (lead) {
    case 0xd0:
      if (auto st = Need(2); !st) return std::unexpected(st.error());
      // The cast to the signed type of the same width comes before widening, so the sign carries
      // over: 0xd0 0x80 gives -128, not 128.
      v = static_cast<int8_t>(U8(p_ + 1));
      p_ += 2;
      return v;
    case 0xd1:
      if (auto st = Need(3); !st) return std::unexpected(st.error());
      v = static_cast<int16_t>(BE16(p_ + 1));
      p_ += 3;
      return v;
    case 0xd2:
      if (auto st = Need(5); !st) return std::unexpected(st.error());
      v = static_cast<int32_t>(BE32(p_ + 1));
      p_ += 5;
      return v;
    case 0xd3:
      if (auto st = Need(9); !st) return std::unexpected(st.error());
      v = static_cast<int64_t>(BE64(p_ + 1));
      p_ += 9;
      return v;
    default:
      return WrongType(lead, "int");
  }
}

Result<int32_t> Reader::ReadInt32() {
  auto v = ReadInt64();
  if (!v) return std::unexpected(v.error());
  // The integer is already consumed here, so after an overflow error the reader stands at the next
  // item. Only the 0xd3 form can hold a value that fails this test.
  if (*v < std::numeric_limits<int32_t>::min() || *v > std::numeric_limits<int32_t>::max()) {
    return OverflowError(*v, 32);
  }
  return static_cast<int32_t>(*v);
}

Result<uint64_t> Reader::ReadUint64() {
  auto b = Lead();
  if (!b) return std::unexpected(b.error());
  uint8_t lead = *b;
  // Only forms without a sign are taken; 0xd0 0x05 is a type error although 5 would fit.
  if (lead <= 0x7f) {
    ++p_;
    return lead;
  }
  uint64_t v;
  switch (lead) {
    case 0xcc:
      if (auto st = Need(2); !st) return std::unexpected(st.error());
      v = U8(p_ + 1);
      p_ += 2;
      return v;
    case 0xcd:
      if (auto st = Need(3); !st) return std::unexpected(st.error());
      v = BE16(p_ + 1);
      p_ += 3;
      return v;
    case 0xce:
      if (auto st = Need(5); !st) return std::unexpected(st.error());
      v = BE32(p_ + 1);
      p_ += 5;
      return v;
    case 0xcf:
      if (auto st = Need(9); !st) return std::unexpected(st.error());
      v = BE64(p_ + 1);
      p_ += 9;
      return v;
    default:
      return WrongType(lead, "uint");
  }
}

Result<double> Reader::ReadFloat64() {
  auto b = Lead();
  if (!b) return std::unexpected(b.error());
  if (*b == 0xcb) {
    if (auto st = Need(9); !st) return std::unexpected(st.error());
    double d = std::bit_cast<double>(BE64(p_ + 1));
    p_ += 9;
    return d;
  }
  // Each float32 value has an exact float64 equal, so widening loses nothing. ReadFloat32 accepts
  // no float64, as the way back could round.
  if (*b == 0xca) {
    if (auto st = Need(5); !st) return std::unexpected(st.error());
    float f = std::bit_cast<float>(BE32(p_ + 1));
    p_ += 5;
    return static_cast<double>(f);
  }
  return WrongType(*b, "float64");
}

Result<float> Reader::ReadFloat32() {
  auto b = Lead();
  if (!b) return std::unexpected(b.error());
  if (*b != 0xca) return WrongType(*b, "float32");
  if (auto st = Need(5); !st) return std::unexpected(st.error());
  float f = std::bit_cast<float>(BE32(p_ + 1));
  p_ += 5;
  return f;
}

Result<Number> Reader::ReadNumber() {
  auto b = Lead();
  if (!b) return std::unexpected(b.error());
  // The lead byte is only peeked at, so the chosen read sees the same item from its start and
  // Number keeps the form it was sent in.
  switch (TypeOf(*b)) {
    case Type::kInt: {
      auto v = ReadInt64();
      if (!v) return std::unexpected(v.error());
      return Number::Int(*v);
    }
    case Type::kUint: {
      auto v = ReadUint64();
      if (!v) return std::unexpected(v.error());
      return Number::Uint(*v);
    }
    case Type::kFloat32: {
      auto v = ReadFloat32();
      if (!v) return std::unexpected(v.error());
      return Number::Float32(*v);
    }
    case Type::kFloat64: {
      auto v = ReadFloat64();
      if (!v) return std::unexpected(v.error());
      return Number::Float64(*v);
    }
    default:
      return WrongType(*b, "int");
  }
}

Status Reader::ReadString(std::string& out) {
  auto b = Lead();
  if (!b) return std::unexpected(b.error());
  uint8_t lead = *b;
  uint64_t n;
  // The low five bits are the length: 0xa5 announces 5 bytes of text. The bytes are not checked to
  // be UTF-8.
  if ((lead & 0xe0) == 0xa0) {
    n = lead & 0x1f;
    ++p_;
  } else if (lead == 0xd9) {
    if (auto st = Need(2); !st) return st;
    n = U8(p_ + 1);
    p_ += 2;
  } else if (lead == 0xda) {
    if (auto st = Need(3); !st) return st;
    n = BE16(p_ + 1);
    p_ += 3;
  } else if (lead == 0xdb) {
    if (auto st = Need(5); !st) return st;
    n = BE32(p_ + 1);
    p_ += 5;
  } else {
    return WrongType(lead, "str");
  }
  return ReadBody(n, out);
}

Status Reader::ReadBytes(std::string& out) {
  auto b = Lead();
  if (!b) return std::unexpected(b.error());
  uint8_t lead = *b;
  uint64_t n;
  if (lead == 0xc4) {
    if (auto st = Need(2); !st) return st;
    n = U8(p_ + 1);
    p_ += 2;
  } else if (lead == 0xc5) {
    if (auto st = Need(3); !st) return st;
    n = BE16(p_ + 1);
    p_ += 3;
  } else if (lead == 0xc6) {
    if (auto st = Need(5); !st) return st;
    n = BE32(p_ + 1);
    p_ += 5;
  } else {
    return WrongType(lead, "bin");
  }
  return ReadBody(n, out);
}

Result<Time> Reader::ReadTime(NanosRule rule) {
  auto b = Lead();
  if (!b) return std::unexpected(b.error());
  if (*b != 0xc7) return WrongType(*b, "ext");
  // Length and type are checked from the first 3 bytes, before the other 12 are asked for, and a
  // mismatch consumes nothing.
  if (auto st = Need(3); !st) return std::unexpected(st.error());
  if (U8(p_ + 1) != 12) return TypeError("ext", "time");  // an extension of another length
  auto type = static_cast<int8_t>(U8(p_ + 2));
  if (type != kTimeExtension) return ExtensionTypeError(kTimeExtension, type);
  if (auto st = Need(15); !st) return std::unexpected(st.error());
  // The layout is 3 header bytes, 8 of seconds at offset 3 and 4 of nanoseconds at offset 11, 15
  // in all.
  auto sec = static_cast<int64_t>(BE64(p_ + 3));
  uint32_t raw = BE32(p_ + 11);
  p_ += 15;
  // The rule decides how the top bit counts: raw 0xffffffff is -1 when signed and 4294967295
  // otherwise.
  int64_t nsec = rule == NanosRule::kSigned ? static_cast<int64_t>(static_cast<int32_t>(raw)) : raw;
  return Time::Unix(sec, nsec);
}

// Here hdr runs up to and including the type byte and n counts the data after it. type is set
// before the body is read, so it changes even when the body then fails.
Status Reader::ReadExt(int8_t& type, std::string& data) {
  auto b = Lead();
  if (!b) return std::unexpected(b.error());
  uint8_t lead = *b;
  uint64_t n;
  size_t hdr;
  switch (lead) {
    case 0xd4:
      n = 1, hdr = 2;
      break;
    case 0xd5:
      n = 2, hdr = 2;
      break;
    case 0xd6:
      n = 4, hdr = 2;
      break;
    case 0xd7:
      n = 8, hdr = 2;
      break;
    case 0xd8:
      n = 16, hdr = 2;
      break;
    case 0xc7:
      if (auto st = Need(2); !st) return st;
      // The length sits before the type byte, so two bytes are enough to learn n; the Need after
      // the switch brings in the third.
      n = U8(p_ + 1), hdr = 3;
      break;
    case 0xc8:
      if (auto st = Need(3); !st) return st;
      n = BE16(p_ + 1), hdr = 4;
      break;
    case 0xc9:
      if (auto st = Need(5); !st) return st;
      n = BE32(p_ + 1), hdr = 6;
      break;
    default:
      return WrongType(lead, "ext");
  }
  if (auto st = Need(hdr); !st) return st;
  type = static_cast<int8_t>(U8(p_ + hdr - 1));
  p_ += hdr;
  return ReadBody(n, data);
}

// Returns a view into the window rather than a copy, so a caller that needs the key longer must
// copy it before reading on.
Result<std::string_view> Reader::ReadKey(bool* tooLong) {
  *tooLong = false;
  auto b = Lead();
  if (!b) return std::unexpected(b.error());
  uint8_t lead = *b;
  uint64_t n;
  size_t hdr;
  if ((lead & 0xe0) == 0xa0) {
    n = lead & 0x1f, hdr = 1;
  } else if (lead == 0xd9 || lead == 0xc4) {
    if (auto st = Need(2); !st) return std::unexpected(st.error());
    n = U8(p_ + 1), hdr = 2;
  } else if (lead == 0xda || lead == 0xc5) {
    if (auto st = Need(3); !st) return std::unexpected(st.error());
    n = BE16(p_ + 1), hdr = 3;
  } else if (lead == 0xdb || lead == 0xc6) {
    if (auto st = Need(5); !st) return std::unexpected(st.error());
    n = BE32(p_ + 1), hdr = 5;
  } else {
    return WrongType(lead, "str");
  }
  p_ += hdr;
  // The empty view returned here looks like a key of length zero; *tooLong tells them apart. A
  // length of 256 is the first to come this way, and its bytes are dropped without growing the
  // buffer.
  if (n > kMaxKeyLength) {
    *tooLong = true;
    if (auto st = Discard(n); !st) return std::unexpected(st.error());
    return std::string_view();
  }
  // The header is already passed, so the buffer need only hold the key itself, whole and
  // contiguous for the view.
  if (auto st = Need(static_cast<size_t>(n)); !st) return std::unexpected(st.error());
  std::string_view key(p_, static_cast<size_t>(n));
  p_ += n;
  return key;
}

// pending counts the items still to pass. Each item takes one off and a container adds its
// children, so 0x82 turns 1 into 0 + 4, for two keys and two values, and nesting of any depth uses
// no stack.
Status Reader::Skip() {
  uint64_t pending = 1;
  std::optional<Nested> inside;
  while (pending > 0) {
    auto b = Lead();
    if (!b) return std::unexpected(b.error());
    // Marked only after the first lead byte is there, so a stream that ends before the item still
    // gives "EOF", while one that ends later gives "unexpected EOF".
    if (!inside) inside.emplace(*this);  // later items are inside the first one
    --pending;
    uint8_t lead = *b;
    if (lead <= 0x7f || lead >= 0xe0) {
      ++p_;
      continue;
    }
    if (lead <= 0x8f) {
      pending = SatAdd(pending, 2ull * (lead & 0x0f));
      ++p_;
      continue;
    }
    if (lead <= 0x9f) {
      pending = SatAdd(pending, lead & 0x0f);
      ++p_;
      continue;
    }
    if (lead <= 0xbf) {
      ++p_;
      if (auto st = Discard(lead & 0x1f); !st) return st;
      continue;
    }
    uint64_t body = 0;
    size_t hdr = 1;
    switch (lead) {
      case 0xc0:
      case 0xc2:
      case 0xc3:
        break;
      case 0xc1:
        return InvalidPrefixError(lead);
      case 0xc4:
      case 0xd9:
        if (auto st = Need(2); !st) return st;
        hdr = 2, body = U8(p_ + 1);
        break;
      case 0xc5:
      case 0xda:
        if (auto st = Need(3); !st) return st;
        hdr = 3, body = BE16(p_ + 1);
        break;
      case 0xc6:
      case 0xdb:
        if (auto st = Need(5); !st) return st;
        hdr = 5, body = BE32(p_ + 1);
        break;
      case 0xc7:
        if (auto st = Need(2); !st) return st;
        // hdr includes the type byte that was not yet asked for; Discard fetches it along with the
        // body.
        hdr = 3, body = U8(p_ + 1);
        break;
      case 0xc8:
        if (auto st = Need(3); !st) return st;
        hdr = 4, body = BE16(p_ + 1);
        break;
      case 0xc9:
        if (auto st = Need(5); !st) return st;
        hdr = 6, body = BE32(p_ + 1);
        break;
      case 0xca:
      case 0xce:
      case 0xd2:
        hdr = 5;
        break;
      case 0xcb:
      case 0xcf:
      case 0xd3:
        hdr = 9;
        break;
      case 0xcc:
      case 0xd0:
        hdr = 2;
        break;
      case 0xcd:
      case 0xd1:
        hdr = 3;
        break;
      // For fixed-size extensions hdr covers the data too, unlike in ReadExt: lead, type and 1
      // byte make 3, up to 1 + 1 + 16 = 18 for 0xd8.
      case 0xd4:
        hdr = 3;
        break;
      case 0xd5:
        hdr = 4;
        break;
      case 0xd6:
        hdr = 6;
        break;
      case 0xd7:
        hdr = 10;
        break;
      case 0xd8:
        hdr = 18;
        break;
      case 0xdc:
        if (auto st = Need(3); !st) return st;
        hdr = 3, pending = SatAdd(pending, BE16(p_ + 1));
        break;
      case 0xdd:
        if (auto st = Need(5); !st) return st;
        hdr = 5, pending = SatAdd(pending, BE32(p_ + 1));
        break;
      case 0xde:
        if (auto st = Need(3); !st) return st;
        hdr = 3, pending = SatAdd(pending, 2ull * BE16(p_ + 1));
        break;
      case 0xdf:
        if (auto st = Need(5); !st) return st;
        // 2ull makes the doubling 64-bit: a count of 0x80000000 gives 4294967296 items, where 32
        // bits would give 0 and end the skip early.
        hdr = 5, pending = SatAdd(pending, 2ull * BE32(p_ + 1));
        break;
    }
    if (auto st = Discard(hdr + body); !st) return st;
  }
  return {};
}

// Takes the smallest of the declared count, what the input could hold and the memory cap. For a
// count of 1000000 with 1-byte items, 8-byte elements, 100 bytes buffered and a 4096-byte stream
// buffer, that is min(1000000, 4196, 8192) = 4196.
size_t Reader::CountHint(uint64_t count, size_t minItemBytes, size_t elemSize) const {
  if (minItemBytes == 0) minItemBytes = 1;
  if (elemSize == 0) elemSize = 1;
  uint64_t avail = static_cast<uint64_t>(end_ - p_);
  // What a stream still holds is unknown, so one more buffer's worth is assumed. The result is a
  // hint for reserving and no limit on how many elements may come.
  if (src_ != nullptr) avail += cap_;
  // An element larger than kMaxReserveBytes would give 0 here, so the cap is kept at one element
  // or more.
  uint64_t byMemory = std::max<uint64_t>(1, kMaxReserveBytes / elemSize);
  return static_cast<size_t>(std::min({count, avail / minItemBytes, byMemory}));
}

}  // namespace vorsel::msgp
