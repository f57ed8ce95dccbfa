#include "telemetry/debug_trace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include <fmt/format.h>

#include "telemetry/file_read.h"
#include "utils/log_text.h"

namespace zelto::telemetry::collector {

namespace {

/// Longest message of one trace line, in bytes: room for an error that already holds an
/// escaped server body.
constexpr std::size_t kMaxTraceMessage = 4 * utils::kLogTextLimit;

}  // namespace

void append_trace_line(const std::string& path, std::string_view message, platform::OwnFiles* own_files) {
    // O_NONBLOCK: a FIFO planted at the path must not stall the cycle.
    FileDescriptor fd(
        ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0600));
    if (fd.get() < 0) return;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1) {
        return;
    }
    if (own_files) own_files->add(fd.get());
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    const std::string line = fmt::format("[{}] {}\n", seconds, utils::log_text(message, kMaxTraceMessage));
    std::string_view rest = line;
    while (!rest.empty()) {
        const ssize_t n = ::write(fd.get(), rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace zelto::telemetry::collector
