/*
 * Checks that RPC method names map to their enum values, and that malformed or unknown names are
 * refused with exact error text.
 */
#include "agentlib/rpc_server.h"

#include <gtest/gtest.h>

#include <string>

namespace vorsel::agentlib {
namespace {

TEST(RpcMethodTable, Routes) {
  struct Case {
    std::string name;
    RpcMethod want;
  } ok[] = {{"RPC.ModuleInit", RpcMethod::kModuleInit},
            {"RPC.PreRequest", RpcMethod::kPreRequest},
            {"RPC.UpdateRequest", RpcMethod::kUpdateRequest},
            {"RPC.PostRequest", RpcMethod::kPostRequest}};
  for (const auto& c : ok) {
    auto m = RouteRpcMethod(c.name);
    ASSERT_TRUE(m) << c.name;
    EXPECT_EQ(*m, c.want) << c.name;
  }
  // The errors separate three failures: a name with no dot is ill-formed, then the service must be
  // RPC, then the method must be known. Case counts in both parts, and "RPC." passes the service
  // check but fails with an empty method. Each error quotes the whole name, not just the failing
  // part.
  struct Bad {
    std::string name, want;
  } bad[] = {
      {"PreRequest", "rpc: service/method request ill-formed: PreRequest"},
      {"", "rpc: service/method request ill-formed: "},
      {"rpc.PreRequest", "rpc: can't find service rpc.PreRequest"},
      {"X.RPC.PreRequest", "rpc: can't find service X.RPC.PreRequest"},
      {"RPC.Nope", "rpc: can't find method RPC.Nope"},
      {"RPC.prerequest", "rpc: can't find method RPC.prerequest"},
      {"RPC.", "rpc: can't find method RPC."},
  };
  for (const auto& c : bad) {
    auto m = RouteRpcMethod(c.name);
    ASSERT_FALSE(m) << c.name;
    EXPECT_EQ(m.error().What(), c.want);
  }
}

}  // namespace
}  // namespace vorsel::agentlib
