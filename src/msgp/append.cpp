/*
 * Holds the out-of-line part of the append writer: growing the buffer, and the two items whose
 * form depends on a case choice, extensions and numbers.
 */
#include "msgp/append.h"

#include <algorithm>

namespace vorsel::msgp {

void Require(std::string& b, size_t n) {
  size_t spare = b.capacity() - b.size();
  if (spare >= n) return;
  // Doubling keeps repeated small appends cheap, and the sum covers a large n: with 90 of 100
  // bytes used, n = 20 asks for 200 and n = 500 for 590.
  size_t cap = b.empty() ? n : std::max(2 * b.capacity(), b.size() + n);
  b.reserve(cap);
}

void AppendExt(std::string& b, int8_t type, std::string_view data) {
  size_t n = data.size();
  auto t = static_cast<char>(type);
  // These five lengths are implied by the lead byte, so the type follows directly. Others, 0
  // included, carry a length before the type: 3 bytes of data start C7 03.
  switch (n) {
    case 1:
      b.append({static_cast<char>(0xd4), t});
      break;
    case 2:
      b.append({static_cast<char>(0xd5), t});
      break;
    case 4:
      b.append({static_cast<char>(0xd6), t});
      break;
    case 8:
      b.append({static_cast<char>(0xd7), t});
      break;
    case 16:
      b.append({static_cast<char>(0xd8), t});
      break;
    default:
      if (n <= 0xff) {
        b.append({static_cast<char>(0xc7), static_cast<char>(n), t});
      } else if (n <= 0xffff) {
        detail::Put16(b, 0xc8, static_cast<uint16_t>(n));
        b.push_back(t);
      } else {
        detail::Put32(b, 0xc9, static_cast<uint32_t>(n));
        b.push_back(t);
      }
  }
  b.append(data);
}

void AppendNumber(std::string& b, const Number& n) {
  switch (n.GetKind()) {
    case Number::Kind::kZero:
      detail::Put8(b, 0x00);
      break;
    case Number::Kind::kInt:
      AppendInt(b, n.IntValue());
      break;
    case Number::Kind::kUint:
      AppendUint(b, n.UintValue());
      break;
    case Number::Kind::kFloat32:
      AppendFloat32(b, n.Float32Value());
      break;
    case Number::Kind::kFloat64:
      AppendFloat64(b, n.Float64Value());
      break;
  }
}

}  // namespace vorsel::msgp
