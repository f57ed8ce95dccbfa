#include "telemetry/file_read.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace zelto::telemetry {

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.release();
    }
    return *this;
}

FileDescriptor::~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
}

Result<FileDescriptor> open_regular_file(const std::string& path) {
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0) return make_error(fmt::format("{}: {}", path, std::strerror(errno)));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        return make_error(fmt::format("{}: {}", path, std::strerror(errno)));
    }
    if (!S_ISREG(st.st_mode)) return make_error(fmt::format("{}: not a regular file", path));
    return fd;
}

Result<std::string> read_regular_file(const std::string& path, std::size_t cap) {
    auto fd = open_regular_file(path);
    if (!fd) return fd.error();
    std::string content;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd->get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return make_error(fmt::format("{}: {}", path, std::strerror(errno)));
        }
        if (n == 0) break;
        if (content.size() + static_cast<std::size_t>(n) > cap) {
            return make_error(fmt::format("{}: larger than {} bytes", path, cap));
        }
        content.append(buffer, static_cast<std::size_t>(n));
    }
    return content;
}

}  // namespace zelto::telemetry
