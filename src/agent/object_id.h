// Request identifiers: 12-byte object identifiers written as 24 lower-case
// hexadecimal digits: 4 bytes of Unix seconds, 3 bytes of this machine (from
// its host name, or random when it has none), 2 bytes of the process id and 3
// bytes of a process-wide counter (starting at a random value; each thread
// takes its values a block at a time), all big-endian.
//
// Thread safety: NewObjectID may be called from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vorsel::agent {

std::string NewObjectID();
// NewObjectID into out (its storage reused).
void NewObjectIDInto(std::string& out);
// The text form of an identifier made of these parts (seconds, the low 24 bits of machine and counter).
std::string ObjectIDText(uint32_t seconds, uint32_t machine, uint16_t pid, uint32_t counter);
// True when s is exactly 24 hexadecimal digits, in either case.
bool IsObjectIDHex(std::string_view s);

}  // namespace vorsel::agent
