// Process termination on request: SIGTERM to one process, nothing stronger and no wait.
// Only a single process id above 1 is ever signalled: 0, -1 and negative values (which
// kill(2) would take as process groups or "every process") cannot be expressed, and the
// init process, the agent itself and its parent are refused, also through the id of one of
// their threads (which the system takes as the whole process), so that no server task can
// end the agent without its shutdown or signal the system's first process.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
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

/// Why `pid` must not be signalled by an agent whose own id is `own_pid` and whose
/// parent's is `parent_pid`; none when it may be.
std::optional<std::string_view> refusal_reason(std::uint32_t pid, std::uint32_t own_pid, std::uint32_t parent_pid);

/// refusal_reason for an id whose signal reaches process `reached` (another process when
/// `pid` is the id of one of its threads); none when it may be signalled.
std::optional<std::string> refusal_reason(std::uint32_t pid, std::uint32_t reached, std::uint32_t own_pid,
                                          std::uint32_t parent_pid);

/// Signals processes; stateless.
class ProcessManager {
public:
    /// Logs, then sends SIGTERM to `pid`; a failure is logged and its error carries the
    /// system's reason (no such process, no permission). An id outside 1 to kMaxProcessId
    /// is refused unsent; one that refusal_reason refuses, for the process the signal would
    /// reach, is logged as refused, unsent.
    Result<void> terminate_process(std::uint32_t pid) const;
};

}  // namespace zelto::protection::process
