// The module RPC server: the door through which web-server modules reach the
// request handlers, over a Unix-domain socket ("unix:PATH") or TCP
// ("host:port"; an empty host listens on every interface, dual-stack).
//
// RPCServer runs one run of the server with the configuration the bundle
// gives when it starts. It listens on rpc-address and, when that option has
// its default value, also on the legacy socket "unix:/tmp/vorsel-lua". A
// stale socket file (a socket nobody serves) is removed before listening; any
// other file is left alone and the listen fails. Socket files are made
// world-writable (0777). Each listener logs "Started %s listener on %q" (or
// "Failed to start %s listener on %q: %s") and adds the line to the upload
// batch as an info record.
//
// Connections live on the shared event loops (http::StreamServer); no thread
// is made per connection or per call. Every accepted connection is counted in
// ConnMetricsGlobal() and admitted or dropped, in this order: past
// max-connections (when above 0) it is dropped and closed; with inspection
// off it is counted as dropped and served all the same (the handlers answer
// with the disabled pair); otherwise a draw of 0..99 at or above
// sample-percent drops and closes it. A drop adds one to "agent.tx.bypass" and
// to the dropped count.
//
// Version 1 (rpc-version 1): any number of calls in flight per connection; the
// connections are spread over the loops. The loop reads the complete frames
// into call records and, once it has handled its current events, its thread
// runs each call itself as an EventLoop::Call: no thread switch per call. A
// call that holds its loop past the loop group's hand-off time (slow rules, a
// harness delay) keeps its thread while the loop, with the calls queued behind
// it, goes on on another one, so a slow call holds up the other calls and
// connections of its loop for that time at most. Faults are contained (an
// exception becomes an error reply). Replies leave whole, in the order the
// calls finish: the replies of the calls that one read brought and that ran
// back to back on the loop are written together, with one write, once the last
// of them has run. A reply that has waited 50 µs leaves before the next call
// starts, so it waits for one call more at most, and so for the hand-off time
// at most. A call that lost its loop writes its reply (after what waits) when
// it ends, from its thread. A header that cannot be read (the end of the stream
// included) ends the reading: the calls still running finish, their replies are
// written, then the connection closes. An unroutable method or an unreadable
// record gets an error reply and reading goes on. A call whose record the end
// of the stream cuts short is answered before the close ("failed
// ReadRequestBody for *agent.RPCMsgInClient: unexpected EOF"). A frame may
// hold 32 MiB: a record whose declared lengths run past that is answered at
// once, before its bytes are held, and reading goes on where its reader
// stopped; a header that does is a header that cannot be read.
//
// Version 0 (rpc-version 0): one call per connection, then the connection is
// closed. A connection takes a worker only once its call has arrived whole: a
// connection that says nothing holds none (it counts against max-connections
// only). At most rpc-workers calls are served at a time; up to max-backlog
// more wait for a free worker (0: a call is taken only when a worker is free
// at that moment); past that the connection is dropped ("connection dropped,
// exceeded %d maximum backlog" when debug-log-connection-errors is 1). A call
// that finds a free worker runs on the connection's loop as version 1 calls
// do; one that waited in the backlog is started by the thread that freed the
// worker, on core::CallPool. A call read whole is answered whatever the
// module does with its side afterwards, waiting or running. A call whose
// record the end of the stream cuts short gets an error reply ("failed to
// read RPCMsgIn: unexpected EOF") before the close; a cut header gets none.
// Either is logged ("Async RPC Failure: %v").
//
// Stopping: when stop closes, each listener logs "RPC server shutting down"
// and stops accepting. Its socket stays open, and is kept for the next run
// of the same label and address for a while (KeepRPCListenersFor): a restart
// of the service (every rules update makes one) thus never refuses a module,
// whose connection waits in the socket's backlog for the next run. A socket
// no run takes in that time is closed and its file removed, and every kept
// socket at the process's end or at CloseKeptRPCListeners. Connections already
// accepted go on until they end, with this run's configuration: version 1
// connections until the module closes them, version 0 calls waiting for a
// worker or still arriving are answered. RPCServer returns once its
// listeners have ended.
//
// When debug-log-rpc-data names a file, it is created (mode 0600, replacing
// any file there) and every transfer on an RPC connection appends a record:
// "RECV < %s [%d]:\n%s\n" or "SEND > %s [%d]:\n%s\n" with the peer, the byte
// count and a hex-and-ASCII dump, each line prefixed with the local time.
//
// Errors: the configured address that cannot listen is the run's error (the
// legacy listener is stopped too), so the service is not up and its monitor
// decides about a restart. The legacy socket that cannot listen (its
// directory is anyone's, so any file may be there) is reported and left out:
// the configured address is served alone. Fatal (the process ends with status 1, as start-up
// failures do): an rpc-version other than 0 or 1 ("Unable to start rpc:
// unknown RPC version: %d"), an address without ":" ("bad input for
// rpc-address %q, ..."), a wire log that cannot be opened ("Can't open RPC
// debug log '%s': %s"), and accepting that fails other than for a lack of
// descriptors or memory, which backs off and retries ("RPC accept error: ").
//
// Thread safety: RPCServer may run concurrently with itself only for
// different addresses. The bundle must outlive every connection of every run
// (the process's bundle does); ConnMetricsGlobal().Open() tells how many are
// still open.
#pragma once

#include <cstdint>
#include <string_view>

#include "agentlib/handlers.h"
#include "core/duration.h"
#include "core/error.h"
#include "service/service.h"

namespace vorsel::agentlib {

// The legacy socket served beside the default rpc-address.
inline constexpr std::string_view kLegacyRPCAddress = "unix:/tmp/vorsel-lua";

// Runs the server until stop is closed and its listeners have ended (see the
// file comment).
core::Status RPCServer(const RPCNative& native, service::StopChan stop);

// How long a stopped run keeps its listening sockets open for the next run
// (see the file comment); 2 s unless set. 0 closes them at the stop. Returns
// the time it replaces.
core::Duration KeepRPCListenersFor(core::Duration d);

// Closes every listening socket a stopped run kept and removes its file, at
// once: for a stop that no run follows (the RPC service stopped for good).
void CloseKeptRPCListeners();

// Forgets the stopped runs whose connections have all ended and returns how
// many still wait for theirs (each holds its loops' descriptors until then).
size_t LingeringRPCRuns();

// The method table, shared by both versions. A method name is the service
// name, a dot and the operation name; the text is split at the last dot. The
// one service is "RPC", with the operations ModuleInit, PreRequest,
// UpdateRequest and PostRequest. A name that cannot be routed gets the error
// text that is sent back to the module in an error reply (the call's
// parameter is then skipped and the connection goes on):
//   "rpc: service/method request ill-formed: NAME"  (no dot)
//   "rpc: can't find service NAME"                  (service not "RPC")
//   "rpc: can't find method NAME"                   (no such operation)
enum class RpcMethod : uint8_t { kModuleInit, kPreRequest, kUpdateRequest, kPostRequest };

core::Result<RpcMethod> RouteRpcMethod(std::string_view name);

}  // namespace vorsel::agentlib
