// A real local API server for the fuzz targets: one instance per process on a loopback
// port, on the daemon's own runtime, serving files with small contents. Each input is sent
// over a fresh connection, which is then half-closed; the answer is read until the server
// closes the connection (or a short time has passed) and the connection is reset, so that
// no port is left waiting.
#pragma once

#include <cstddef>
#include <string_view>

namespace zelto::fuzz {

/// The token the server expects in "x-agent-token".
inline constexpr std::string_view kToken = "fuzz-token";

/// Starts the server on first use; stops the process when it cannot.
void ensure_server();

/// Sends `bytes` on a new connection and reads what comes back; the number of bytes read.
std::size_t exchange(std::string_view bytes);

}  // namespace zelto::fuzz
