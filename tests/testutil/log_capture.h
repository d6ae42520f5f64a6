// Test helper: a capture of the default logger's messages for the life of
// the object.
//
// Thread safety: the capture may be read while other threads log.
#pragma once

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "core/log.h"

namespace vorsel::testutil {

class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<core::MemoryLogSink>()), old_(core::DefaultLogger().Sink()) {
    core::DefaultLogger().SetSink(sink_);
  }
  ~LogCapture() { core::DefaultLogger().SetSink(old_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Messages() const { return sink_->Messages(); }
  bool Has(const std::string& m) const {
    auto all = Messages();
    return std::find(all.begin(), all.end(), m) != all.end();
  }
  void Clear() { sink_->Clear(); }

 private:
  std::shared_ptr<core::MemoryLogSink> sink_;
  std::shared_ptr<core::LogSink> old_;
};

}  // namespace vorsel::testutil
