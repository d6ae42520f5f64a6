// The bound on one frame of the module RPC protocol (either version), and how
// much of a frame is still to come.
//
// A connection keeps the bytes of a frame until the frame is whole; the
// frame's own declared lengths and counts tell, before the bytes arrive, how
// large it will be at least, so a frame that can never fit is known at once
// (and nothing is held for it), and a frame that is still arriving is not
// read again until enough bytes have come to finish it.
//
// Thread safety: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vorsel::agentlib {

// One frame may be this large.
inline constexpr size_t kMaxFrameBytes = 32 << 20;

// The fewest bytes the first MessagePack item of bytes can take, going by the
// lengths and counts its headers declare. At most bytes.size() when the item
// is whole there, or malformed (its reader then tells what is wrong); more
// when it is cut short, in which case no fewer bytes can complete it. Walks
// the item without recursion; never reads past bytes.
uint64_t ItemBytesNeeded(std::string_view bytes);

}  // namespace vorsel::agentlib
