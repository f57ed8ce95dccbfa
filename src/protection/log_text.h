// Text from the server (task texts, answer bodies, parser messages) is shown in the log
// only through loggable(), the daemon's one escaping helper (utils/log_text.h) with the
// shorter limit that task texts get: control characters cannot start a new line or drive
// a terminal, and a huge text cannot flood the log.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "utils/log_text.h"

namespace zelto::protection {

/// Longest piece of a task text that goes into one log line, in bytes.
inline constexpr std::size_t kLogTextLimit = 512;

/// `text` escaped and cut as utils::log_text() does.
std::string loggable(std::string_view text, std::size_t limit = kLogTextLimit);

}  // namespace zelto::protection
