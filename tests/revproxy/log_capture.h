// Routes the default logger into memory for the life of the object.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/log.h"

namespace vorsel::revproxy {

class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<core::MemoryLogSink>()), old_(core::DefaultLogger().Sink()) {
    core::DefaultLogger().SetSink(sink_);
  }
  ~LogCapture() { core::DefaultLogger().SetSink(old_); }
  std::vector<std::string> Messages() const { return sink_->Messages(); }

 private:
  std::shared_ptr<core::MemoryLogSink> sink_;
  std::shared_ptr<core::LogSink> old_;
};

}  // namespace vorsel::revproxy
