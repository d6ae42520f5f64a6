#include "agentlib/rpc_frame.h"

namespace vorsel::agentlib {

namespace {

uint64_t BigEndian(const unsigned char* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; i++) v = v << 8 | p[i];
  return v;
}

}  // namespace

uint64_t ItemBytesNeeded(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const uint64_t size = bytes.size();
  uint64_t pos = 0;
  uint64_t pending = 1;  // items still to read, each at least one byte
  while (pending > 0) {
    if (pos >= size) return pos + pending;
    const unsigned char lead = p[pos];
    pending--;
    // The item's header: its size, the size of the length field inside it,
    // and whether that length counts bytes or (for containers) items.
    uint64_t head = 1, lenBytes = 0, fixed = 0, items = 0;
    bool counts = false, pairs = false;
    if (lead <= 0x7f || lead >= 0xe0 || lead == 0xc0 || lead == 0xc2 || lead == 0xc3) {
      // a whole item of one byte
    } else if (lead <= 0x8f) {
      items = 2 * uint64_t{lead & 0x0fu};
    } else if (lead <= 0x9f) {
      items = lead & 0x0fu;
    } else if (lead <= 0xbf) {
      fixed = lead & 0x1fu;
    } else {
      switch (lead) {
        case 0xc1:
          return pos;  // not MessagePack: the reader says so
        case 0xc4:
        case 0xd9:
          lenBytes = 1;
          break;
        case 0xc5:
        case 0xda:
          lenBytes = 2;
          break;
        case 0xc6:
        case 0xdb:
          lenBytes = 4;
          break;
        case 0xc7:  // ext 8, 16, 32: the length, then the type byte
          lenBytes = 1, head = 2;
          break;
        case 0xc8:
          lenBytes = 2, head = 2;
          break;
        case 0xc9:
          lenBytes = 4, head = 2;
          break;
        case 0xca:
          fixed = 4;
          break;
        case 0xcb:
          fixed = 8;
          break;
        case 0xcc:
        case 0xd0:
          fixed = 1;
          break;
        case 0xcd:
        case 0xd1:
          fixed = 2;
          break;
        case 0xce:
        case 0xd2:
          fixed = 4;
          break;
        case 0xcf:
        case 0xd3:
          fixed = 8;
          break;
        case 0xd4:
          fixed = 2;  // fixext: the type byte and 1, 2, 4, 8 or 16 data bytes
          break;
        case 0xd5:
          fixed = 3;
          break;
        case 0xd6:
          fixed = 5;
          break;
        case 0xd7:
          fixed = 9;
          break;
        case 0xd8:
          fixed = 17;
          break;
        case 0xdc:
          lenBytes = 2, counts = true;
          break;
        case 0xdd:
          lenBytes = 4, counts = true;
          break;
        case 0xde:
          lenBytes = 2, counts = pairs = true;
          break;
        case 0xdf:
          lenBytes = 4, counts = pairs = true;
          break;
        default:
          break;
      }
    }
    head += lenBytes;
    if (size - pos < head) return pos + head + fixed + pending;
    uint64_t n = lenBytes > 0 ? BigEndian(p + pos + 1, static_cast<size_t>(lenBytes)) : 0;
    if (counts) {
      items = pairs ? 2 * n : n;
      n = 0;
    }
    const uint64_t body = fixed + n;
    if (size - pos - head < body) return pos + head + body + pending;
    pos += head + body;
    pending += items;
  }
  return pos;
}

}  // namespace vorsel::agentlib
