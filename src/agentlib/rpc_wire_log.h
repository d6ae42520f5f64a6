// The RPC wire debug log: one record per transfer on an RPC connection.
//
// A record is the log time prefix ("2024/01/02 03:04:05.123456 "), then
// "RECV < %s [%d]:\n%s\n" for bytes read or "SEND > %s [%d]:\n%s\n" for bytes
// written, with the peer's address, the byte count (0 included) and HexDump
// of the bytes, so every record ends with an empty line.
//
// HexDump is the canonical hex-and-ASCII form: 16 bytes a line, the offset in
// 8 lower-case hexadecimal digits and two blanks, each byte as two digits and
// a blank with one more blank after the 8th and the 16th byte (blanks fill a
// short last line to the same column), then the bytes 32..126 as characters
// and every other byte as "." between two "|". Nothing for no bytes.
//
// Thread safety: Record from any thread; each record is written whole with
// one write, so records of concurrent connections never interleave.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"

namespace vorsel::agentlib {

std::string HexDump(std::string_view bytes);

class RPCWireLog {
 public:
  // Creates the file empty (a file there is replaced), mode 0600. The clock
  // gives the record times (the real clock when null).
  static core::Result<std::shared_ptr<RPCWireLog>> Open(const std::string& path, const core::Clock* clock = nullptr);
  ~RPCWireLog();
  RPCWireLog(const RPCWireLog&) = delete;
  RPCWireLog& operator=(const RPCWireLog&) = delete;

  void Recv(std::string_view remote, std::string_view bytes) { Record("RECV < ", remote, bytes); }
  void Send(std::string_view remote, std::string_view bytes) { Record("SEND > ", remote, bytes); }

 private:
  RPCWireLog(int fd, const core::Clock* clock) : fd_(fd), clock_(clock) {}
  void Record(std::string_view dir, std::string_view remote, std::string_view bytes);

  const int fd_;
  const core::Clock* const clock_;
  std::mutex mu_;  // one record at a time
};

}  // namespace vorsel::agentlib
