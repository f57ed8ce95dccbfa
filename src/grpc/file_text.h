// Small file and text helpers of the server link: whole-file reads with the system's
// error text, and UTF-8 checks for certificate files and report previews.
#pragma once

#include <string>
#include <string_view>

#include "utils/result.h"

namespace zelto::grpc::client {

/// Reads a whole file as bytes; the error is the system's text ("No such file or directory").
Result<std::string> read_file_bytes(const std::string& path);

/// True when `text` is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

/// Decodes `bytes` as UTF-8, each ill-formed sequence (its maximal valid prefix) becoming U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace zelto::grpc::client
