/*
 * Turns the bytes of a transfer into a text record and appends it to a file that Open has emptied
 * and restricted to its owner. Record builds the whole text first, with HexDump supplying the
 * body, and takes the mutex just for the write loop, so threads format in parallel and queue only
 * to write. The object owns the descriptor until its destructor closes it.
 */
#include "agentlib/rpc_wire_log.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/hex.h"
#include "core/log.h"

namespace vorsel::agentlib {

std::string HexDump(std::string_view bytes) {
  std::string out;
  // A full line takes 79 characters: 8 + 2 for the offset, 16 * 3 + 2 for the digits, 1 + 16 + 2
  // for the text, its bars and the line end. 17 bytes round up to two lines, so 158 are reserved.
  out.reserve((bytes.size() + 15) / 16 * 79);
  char chars[16];
  for (size_t line = 0; line < bytes.size(); line += 16) {
    for (int shift = 28; shift >= 0; shift -= 4) out.push_back(core::kHexLower[(line >> shift) & 0xf]);
    out += "  ";
    size_t n = std::min<size_t>(16, bytes.size() - line);
    for (size_t i = 0; i < 16; i++) {
      if (i < n) {
        auto b = static_cast<unsigned char>(bytes[line + i]);
        out.push_back(core::kHexLower[b >> 4]);
        out.push_back(core::kHexLower[b & 0xf]);
        out.push_back(' ');
        chars[i] = (b < 32 || b > 126) ? '.' : static_cast<char>(b);
      } else {
        out += "   ";
      }
      if (i == 7 || i == 15) out.push_back(' ');
    }
    out.push_back('|');
    // Beyond n, chars still holds the previous line's characters, so the count bounds the copy.
    out.append(chars, n);
    out += "|\n";
  }
  return out;
}

core::Result<std::shared_ptr<RPCWireLog>> RPCWireLog::Open(const std::string& path, const core::Clock* clock) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return core::Err("open " + path + ": " + core::ErrnoText(errno));
  // A file that was there keeps its mode through O_TRUNC: the dump holds
  // every byte of the traffic, so it is for its owner alone either way.
  if (::fchmod(fd, 0600) != 0) {
    // close may overwrite errno, so the cause is saved first.
    int e = errno;
    ::close(fd);
    return core::Err("chmod " + path + ": " + core::ErrnoText(e));
  }
  return std::shared_ptr<RPCWireLog>(new RPCWireLog(fd, clock));
}

RPCWireLog::~RPCWireLog() { ::close(fd_); }

void RPCWireLog::Record(std::string_view dir, std::string_view remote, std::string_view bytes) {
  const core::Clock& clock = clock_ != nullptr ? *clock_ : core::RealClock::Instance();
  std::string rec = core::Logger::Prefix(clock.Now());
  rec += dir;
  rec += remote;
  rec += " [";
  rec += std::to_string(bytes.size());
  rec += "]:\n";
  rec += HexDump(bytes);
  rec += '\n';
  std::lock_guard lock(mu_);
  std::string_view rest = rec;
  // A short write resumes where it stopped, still under the lock, so no other thread's record
  // lands between the pieces.
  while (!rest.empty()) {
    ssize_t n = ::write(fd_, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a debug log that cannot be written loses the record
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace vorsel::agentlib
