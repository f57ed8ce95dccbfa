// Making outside text fit for a log line: text that a server sends (status messages,
// response bodies, metadata) goes through the daemon's one escaping helper
// (utils/log_text.h), cut to a sane length, so that one event stays one readable line.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "utils/log_text.h"

namespace zelto::grpc::client {

/// Longest piece of outside text that goes into one log line, in bytes.
inline constexpr std::size_t kMaxLoggedText = utils::kLogTextLimit;

/// `text` escaped and cut as utils::log_text() does.
std::string printable(std::string_view text, std::size_t max_bytes = kMaxLoggedText);

/// `text` in double quotes, escaped and cut as utils::quoted_log_text() does.
std::string quoted(std::string_view text, std::size_t max_bytes = kMaxLoggedText);

}  // namespace zelto::grpc::client
