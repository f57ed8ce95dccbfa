// Process termination on request: SIGTERM to one process, nothing stronger and no wait.
// Only a single positive process id is ever signalled: 0, -1 and negative values (which
// kill(2) would take as process groups or "every process") cannot be expressed.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "utils/result.h"

namespace zelto::protection::process {

/// Log target of the process actions.
inline constexpr std::string_view kTarget = "zelto_agent::protection::process";

/// Largest process id that can be signalled.
inline constexpr std::uint32_t kMaxProcessId = 2147483647;

/// A process id from decimal digits with an optional leading "+", 1 to kMaxProcessId;
/// none for anything else (empty, "-", blanks, other characters, out of range).
std::optional<std::uint32_t> parse_process_id(std::string_view text);

/// Signals processes; stateless.
class ProcessManager {
public:
    /// Logs, then sends SIGTERM to `pid`; the error carries the system's reason (no such
    /// process, no permission). An id outside 1 to kMaxProcessId is refused unsent.
    Result<void> terminate_process(std::uint32_t pid) const;
};

}  // namespace zelto::protection::process
