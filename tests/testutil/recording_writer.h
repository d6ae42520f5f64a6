// Test helper: a response writer that keeps what a handler wrote (the last
// status, the body, the number of flushes) in memory.
//
// Thread safety: one handler at a time.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "http/server.h"

namespace vorsel::testutil {

class RecordingWriter final : public http::ResponseWriter {
 public:
  http::Header& Headers() override { return h; }
  void WriteHeader(int s) override { status = s; }
  core::Result<size_t> Write(std::string_view d) override {
    body += d;
    return d.size();
  }
  core::Status Flush() override {
    ++flushes;
    return core::Ok();
  }
  http::Header h;
  int status = 0;
  std::string body;
  int flushes = 0;
};

}  // namespace vorsel::testutil
