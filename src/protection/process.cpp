/*
 * Turns text into a process id, decides whether that id may be signalled, and sends SIGTERM. The
 * rules take the agent's and parent's ids as arguments, so they make no system calls;
 * terminate_process gathers the live ids, asks the rules, and signals only when they give no
 * reason.
 */
#include "protection/process.h"

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "logging/log.h"
#include "platform/signal_target.h"

namespace zelto::protection::process {

std::optional<std::uint32_t> parse_process_id(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Checking after each digit keeps the value far below 64-bit overflow, however long the
        // text: 2147483648 is refused at its last digit.
        if (value > kMaxProcessId) return std::nullopt;
    }
    if (value == 0) return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

std::optional<std::string_view> refusal_reason(std::uint32_t pid, std::uint32_t own_pid, std::uint32_t parent_pid) {
    if (pid <= 1) return "PID 1 or lower";
    if (pid == own_pid) return "the agent itself";
    if (pid == parent_pid) return "the agent's parent";
    return std::nullopt;
}

// The id itself is judged first, so the thread wording appears only when the id differs from the
// process it reaches. With own_pid 800, pid 812 and reached 800, the answer is "a thread of the
// agent itself".
std::optional<std::string> refusal_reason(std::uint32_t pid, std::uint32_t reached, std::uint32_t own_pid,
                                          std::uint32_t parent_pid) {
    if (const auto reason = refusal_reason(pid, own_pid, parent_pid)) return std::string(*reason);
    if (reached == pid) return std::nullopt;
    if (reached <= 1) return std::string("a thread of PID 1");
    if (reached == own_pid) return std::string("a thread of the agent itself");
    if (reached == parent_pid) return std::string("a thread of the agent's parent");
    return std::nullopt;
}

Result<void> ProcessManager::terminate_process(std::uint32_t pid) const {
    if (pid == 0 || pid > kMaxProcessId) return make_error(fmt::format("invalid process id {}", pid));
    // Both ids are read on each call because the parent changes when the original one exits.
    const auto own = static_cast<std::uint32_t>(::getpid());
    const auto parent = static_cast<std::uint32_t>(::getppid());
    // An id nothing has is signalled as it is: kill gives the system's "no such process".
    const std::uint32_t reached = platform::signalled_process(pid).value_or(pid);
    if (const auto reason = refusal_reason(pid, reached, own, parent)) {
        logging::error(kTarget, "Refused to terminate process: PID {} ({})", pid, *reason);
        return make_error(fmt::format("refused to signal process {}: {}", pid, *reason));
    }
    logging::info(kTarget, "Terminating process: PID {}", pid);
    // The range check above keeps this cast positive. Success means the signal was accepted, not
    // that the process has ended.
    if (::kill(static_cast<pid_t>(pid), SIGTERM) != 0) {
        const std::string reason = std::strerror(errno);
        logging::error(kTarget, "Failed to terminate process: PID {}: {}", pid, reason);
        return make_error(fmt::format("cannot signal process {}: {}", pid, reason));
    }
    return ok_result();
}

}  // namespace zelto::protection::process
