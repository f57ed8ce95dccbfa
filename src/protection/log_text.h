// Text from the server (task texts, answer bodies, parser messages) is shown in the log
// only through utils::log_text, the daemon's one escaping helper, with the shorter limit
// that task texts get: control characters cannot start a new line or drive a terminal,
// and a huge text cannot flood the log.
#pragma once

#include <cstddef>

#include "utils/log_text.h"

namespace zelto::protection {

/// Longest piece of a task text that goes into one log line, in bytes.
inline constexpr std::size_t kLogTextLimit = 512;

}  // namespace zelto::protection
