#include "protection/process.h"

#include <signal.h>
#include <sys/types.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "logging/log.h"

namespace zelto::protection::process {

std::optional<std::uint32_t> parse_process_id(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > kMaxProcessId) return std::nullopt;
    }
    if (value == 0) return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

Result<void> ProcessManager::terminate_process(std::uint32_t pid) const {
    if (pid == 0 || pid > kMaxProcessId) return make_error(fmt::format("invalid process id {}", pid));
    logging::info(kTarget, "Terminating process: PID {}", pid);
    if (::kill(static_cast<pid_t>(pid), SIGTERM) != 0) {
        return make_error(fmt::format("cannot signal process {}: {}", pid, std::strerror(errno)));
    }
    return ok_result();
}

}  // namespace zelto::protection::process
