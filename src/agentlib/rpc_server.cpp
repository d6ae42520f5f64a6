#include "agentlib/rpc_server.h"

#include <string>

namespace vorsel::agentlib {
namespace {

std::unexpected<core::Error> Fail(std::string_view prefix, std::string_view name) {
  std::string m(prefix);
  m += name;
  return std::unexpected(core::Error(core::ErrorCode::kNotFound, std::move(m)));
}

}  // namespace

core::Result<RpcMethod> RouteRpcMethod(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return Fail("rpc: service/method request ill-formed: ", name);
  if (name.substr(0, dot) != "RPC") return Fail("rpc: can't find service ", name);
  std::string_view op = name.substr(dot + 1);
  if (op == "PreRequest") return RpcMethod::kPreRequest;
  if (op == "UpdateRequest") return RpcMethod::kUpdateRequest;
  if (op == "PostRequest") return RpcMethod::kPostRequest;
  if (op == "ModuleInit") return RpcMethod::kModuleInit;
  return Fail("rpc: can't find method ", name);
}

core::Status RPCServer(const RPCNative& native, service::StopChan stop) {
  (void)native;
  stop.Wait();
  return core::Ok();
}

}  // namespace vorsel::agentlib
