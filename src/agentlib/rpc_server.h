// The method table of the module RPC server, shared by both RPC versions.
//
// A method name is the service name, a dot and the operation name; the text
// is split at the last dot. The one service is "RPC", with the operations
// ModuleInit, PreRequest, UpdateRequest and PostRequest. A name that cannot
// be routed gets the error text that is sent back to the module in an error
// reply (the call's parameter is then skipped and the connection goes on):
//   "rpc: service/method request ill-formed: NAME"  (no dot)
//   "rpc: can't find service NAME"                  (service not "RPC")
//   "rpc: can't find method NAME"                   (no such operation)
//
// Thread safety: stateless.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/error.h"

namespace vorsel::agentlib {

enum class RpcMethod : uint8_t { kModuleInit, kPreRequest, kUpdateRequest, kPostRequest };

core::Result<RpcMethod> RouteRpcMethod(std::string_view name);

}  // namespace vorsel::agentlib
