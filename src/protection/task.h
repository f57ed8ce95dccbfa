// The remote task texts: "run_anomaly_scan", "isolate_network:ADDRESS:PORT" and
// "kill_process:PID". A text is split at every ":" (no trimming, no case folding); the
// first part names the command, extra parts are ignored. Fields are validated here, so a
// task that reaches an action carries only a checked address, port or process id.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zelto::protection::tasks {

/// "run_anomaly_scan": acknowledged in the log only.
struct AnomalyScan {};

/// "isolate_network": block outbound TCP to this address and port.
struct IsolateNetwork {
    std::string address;  ///< exactly as received; an IP address in standard text form
    std::uint16_t port;   ///< 1 to 65535
};

/// "kill_process": send SIGTERM to this process.
struct KillProcess {
    std::uint32_t pid;  ///< 1 to 2147483647
};

/// A first part that names no command.
struct UnknownCommand {};

/// A known command whose fields are missing or invalid; the task is refused.
struct InvalidTask {
    std::string reason;  ///< what was wrong, for the log
};

/// What one task text asks for.
using ParsedTask = std::variant<AnomalyScan, IsolateNetwork, KillProcess, UnknownCommand, InvalidTask>;

/// The parts of a task text split at every ":"; an empty text gives one empty part.
std::vector<std::string_view> split_task(std::string_view text);

/// Reads one task text.
ParsedTask parse_task(std::string_view text);

}  // namespace zelto::protection::tasks
