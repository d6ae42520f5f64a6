// Shared pieces of the site-engine tests: test keys, packages made with Pack,
// a request, a temporary directory and a configuration with a cache path.
#pragma once

#include <stdlib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include "agent/config.h"
#include "agent/rpc_msg.h"
#include "agent/version.h"
#include "agent/waf_engine.h"
#include "agent/wafmsg.h"
#include "scriptengine/site_keys.h"
#include "scriptengine/waf_rules.h"

namespace vorsel::agentlib::testing {

inline const std::string kID = "0123456789abcdef0123456789abcdef0123";
inline const std::string kSecret = "AAOUQcKWAjlOICtPVF3QEyQEBmHSUZHGCWpkAhzeDp3";
// Differs from kSecret only in the last character, yet a package packed under one does not load at
// a site holding the other.
inline const std::string kOtherSecret = "AAFIRcWAWvwZOPcHCL4FWwHMAeOKSDNIXRhlHidfKy9";

inline agent::Version TestVersion() { return agent::NewVersion("1.7.0", "12", "abc"); }

// A rejected pair is recorded as a test failure and a default pair is returned, since a gtest
// ASSERT cannot be used in a function that returns a value.
inline scriptengine::AgentSiteKeyPair KeyPair(const std::string& id, const std::string& secret) {
  auto pair = scriptengine::NewAgentSiteKeyPair(id, secret);
  EXPECT_TRUE(pair.has_value()) << id;
  return pair ? *pair : scriptengine::AgentSiteKeyPair();
}

// The pair is built with kID even when the package is for another site. Such packages still load
// there, so the download key follows from the secret and not from the id.
inline scriptengine::GetKeyFn KeyFn(const std::string& secret) {
  return KeyPair(kID, secret).DownloadEncryptionKeyFn();
}

// A package whose pre-request script is pre (and init script init).
inline std::string Package(std::string_view pre, const std::string& secret = kSecret, const std::string& id = kID,
                           std::string_view init = "") {
  scriptengine::WAFRules r;
  r.InitRules = std::string(init);
  r.ExecRules = std::string(pre);
  auto p = r.Pack(id, 1, KeyFn(secret));
  EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().What());
  return p ? *p : "";
}

inline std::shared_ptr<agent::WAFMsgIn> Request(std::string accessKeyID = "") {
  agent::RPCMsgIn in;
  in.Method = "GET";
  in.URI = "/";
  in.RemoteAddr = "192.0.2.7";
  in.AccessKeyID = std::move(accessKeyID);
  return agent::NewWAFMsgIn(std::move(in), "agent-host", "X-Forwarded-For", agent::IPNetworks{});
}

// Returns the response code left on a fresh request. A script that sets 403 gives 403; a site
// without rules gives 200.
inline int Decide(agent::WAFEngine& e, std::string accessKeyID = "") {
  auto req = Request(std::move(accessKeyID));
  auto st = e.PreRequest(*req);
  EXPECT_TRUE(st.has_value()) << st.error().What();
  return req->WAFResponse;
}

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vorsel-engine-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  // Removes the whole tree, so files that tests write below path() need no cleanup of their own.
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

inline void WriteFile(const std::string& path, std::string_view data) {
  // An ofstream does not create directories, so missing parents are made first.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  // The temporary stream closes at the end of this statement, so the data can be read back once
  // the function returns.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

inline std::shared_ptr<const agent::Config> ConfigWith(std::string cache, int64_t debugUpdates = 0) {
  auto cfg = std::make_shared<agent::Config>();
  cfg->DownloadConfigCache = std::move(cache);
  cfg->DebugLogConfigUpdates = debugUpdates;
  return cfg;
}

}  // namespace vorsel::agentlib::testing
