// Whole-file reads of the server link (certificate and key files) with the system's error text.
#pragma once

#include <string>

#include "utils/result.h"

namespace zelto::grpc::client {

/// Reads a whole file as bytes; the error is the system's text ("No such file or directory").
Result<std::string> read_file_bytes(const std::string& path);

}  // namespace zelto::grpc::client
