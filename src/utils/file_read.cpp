#include "utils/file_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

#include "utils/file_descriptor.h"

namespace zelto::utils {

namespace {

// Large reads keep the number of system calls low on big files.
constexpr std::size_t kReadChunk = 8u << 20;

Error system_error(int code) { return make_error(std::strerror(code)); }

}  // namespace

Result<std::string> read_regular_file(const std::string& path, std::size_t max_bytes, std::stop_token stop) {
    // The first look decides without opening: opening a device can have effects of its own.
    struct stat before {};
    if (::stat(path.c_str(), &before) != 0) return system_error(errno);
    if (!S_ISREG(before.st_mode)) return make_error("not a regular file");
    if (static_cast<std::uint64_t>(before.st_size) > max_bytes) {
        return make_error(fmt::format("larger than {} bytes", max_bytes));
    }

    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0) return system_error(errno);
    // The path may have been swapped for something else between the two looks.
    struct stat opened {};
    if (::fstat(fd.get(), &opened) != 0) return system_error(errno);
    if (!S_ISREG(opened.st_mode)) return make_error("not a regular file");
    if (static_cast<std::uint64_t>(opened.st_size) > max_bytes) {
        return make_error(fmt::format("larger than {} bytes", max_bytes));
    }

    // One byte beyond the expected size, so that the read that finds the end of the file
    // usually is the one that fills the buffer; a file that grows gets more room, up to the cap.
    std::string content;
    content.resize(static_cast<std::size_t>(opened.st_size) + 1);
    std::size_t filled = 0;
    for (;;) {
        if (stop.stop_requested()) return make_error("reading cancelled");
        if (filled == content.size()) {
            if (filled > max_bytes) return make_error(fmt::format("larger than {} bytes", max_bytes));
            content.resize(std::min(max_bytes + 1, content.size() * 2 + 65536));
        }
        const std::size_t want = std::min(kReadChunk, content.size() - filled);
        const ssize_t n = ::read(fd.get(), content.data() + filled, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            return system_error(errno);
        }
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
    }
    if (filled > max_bytes) return make_error(fmt::format("larger than {} bytes", max_bytes));
    content.resize(filled);
    return content;
}

}  // namespace zelto::utils
