#include "agent/object_id.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <random>

#include "http/fiber.h"

namespace vorsel::agent {

namespace {

uint32_t MachineBytes() {
  char host[256] = {};
  uint32_t h = 2166136261u;  // FNV-1a of the host name
  if (gethostname(host, sizeof(host) - 1) == 0 && host[0] != '\0') {
    for (const char* p = host; *p != '\0'; ++p) h = (h ^ static_cast<unsigned char>(*p)) * 16777619u;
  } else {
    h = std::random_device{}();
  }
  return h & 0xFFFFFF;
}

std::atomic<uint32_t>& Counter() {
  static std::atomic<uint32_t> counter{std::random_device{}()};
  return counter;
}

// Counter values are taken from the process-wide counter a block at a time:
// request threads would otherwise all write its one cache line for every
// identifier. Each value still goes to one identifier only; a thread's own
// follow each other within its block.
constexpr uint32_t kCounterBlock = 64;
struct CounterBlock {
  uint32_t next = 0;
  uint32_t left = 0;
};
thread_local CounterBlock tCounterBlock;

// Reads the thread's block afresh on every call: a request's fiber may go on
// on another thread between two identifiers.
VORSEL_FIBER_TLS uint32_t NextCounter() {
  CounterBlock& b = tCounterBlock;
  if (b.left == 0) {
    b.next = Counter().fetch_add(kCounterBlock, std::memory_order_relaxed);
    b.left = kCounterBlock;
  }
  --b.left;
  return b.next++;
}

}  // namespace

namespace {

void WriteObjectID(char (&out)[24], uint32_t seconds, uint32_t machine, uint16_t pid, uint32_t counter) {
  uint8_t b[12] = {
      static_cast<uint8_t>(seconds >> 24), static_cast<uint8_t>(seconds >> 16), static_cast<uint8_t>(seconds >> 8),
      static_cast<uint8_t>(seconds),       static_cast<uint8_t>(machine >> 16), static_cast<uint8_t>(machine >> 8),
      static_cast<uint8_t>(machine),       static_cast<uint8_t>(pid >> 8),      static_cast<uint8_t>(pid),
      static_cast<uint8_t>(counter >> 16), static_cast<uint8_t>(counter >> 8),  static_cast<uint8_t>(counter)};
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 12; ++i) {
    out[2 * i] = kHex[b[i] >> 4];
    out[2 * i + 1] = kHex[b[i] & 15];
  }
}

void NewObjectIDText(char (&out)[24]) {
  static const uint32_t machine = MachineBytes();
  static const uint16_t pid = static_cast<uint16_t>(getpid());
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  const uint32_t counter = NextCounter();
  WriteObjectID(out, static_cast<uint32_t>(secs.count()), machine, pid, counter);
}

}  // namespace

std::string ObjectIDText(uint32_t seconds, uint32_t machine, uint16_t pid, uint32_t counter) {
  char text[24];
  WriteObjectID(text, seconds, machine, pid, counter);
  return std::string(text, sizeof text);
}

std::string NewObjectID() {
  char text[24];
  NewObjectIDText(text);
  return std::string(text, sizeof text);
}

void NewObjectIDInto(std::string& out) {
  char text[24];
  NewObjectIDText(text);
  out.assign(text, sizeof text);
}

bool IsObjectIDHex(std::string_view s) {
  if (s.size() != 24) return false;
  for (char c : s) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

}  // namespace vorsel::agent
