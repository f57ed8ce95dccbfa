// Whole-file reads of the server link (certificate and key files) with the system's error text.
#pragma once

#include <string>

#include "utils/result.h"

namespace zelto::grpc::client {

/// Reads a whole regular file as bytes (links followed). Anything else (a FIFO, a device,
/// a directory) is refused without waiting. The error is the cause alone: the system's
/// text ("No such file or directory") or "not a regular file".
Result<std::string> read_file_bytes(const std::string& path);

}  // namespace zelto::grpc::client
