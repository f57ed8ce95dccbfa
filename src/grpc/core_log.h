// gRPC core writes its own diagnostics to standard error by default; this sends them
// through the logging facility instead, with the target "grpc", so that they get the
// daemon's line format, reach the log file and pass the same level filter as every line.
#pragma once

#include <string_view>

namespace zelto::grpc::client {

/// Log target of gRPC core's own messages.
inline constexpr std::string_view kCoreLogTarget = "grpc";

/// Routes gRPC core's log output into the logging facility (debug, info and error map to
/// the levels of the same name). Call once, after logging is set up.
void route_grpc_core_logs();

}  // namespace zelto::grpc::client
