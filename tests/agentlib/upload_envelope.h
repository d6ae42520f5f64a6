// The batch inside a posted upload envelope, for the uploader tests: the
// signature checked under key, the Snappy block inflated, the batch decoded.
#pragma once

#include <gtest/gtest.h>
#include <snappy.h>

#include <string>
#include <string_view>

#include "agent/upload_batch.h"
#include "crypto/jws.h"

namespace vorsel::agentlib::uploadtest {

inline agent::UploadBatch OpenEnvelope(const std::string& envelope, std::string_view key) {
  agent::UploadBatch b;
  auto v = crypto::VerifyJwsCompactHS256(envelope, key);
  EXPECT_TRUE(v.has_value());
  if (!v) return b;
  std::string raw;
  EXPECT_TRUE(snappy::Uncompress(v->payload.data(), v->payload.size(), &raw));
  EXPECT_TRUE(b.UnmarshalMsg(raw).has_value());
  return b;
}

}  // namespace vorsel::agentlib::uploadtest
