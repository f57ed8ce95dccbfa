/*
 * Opens a path for reading and hands back the descriptor only after its type has been confirmed.
 */
#include "telemetry/file_read.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

namespace zelto::telemetry {

Result<FileDescriptor> open_regular_file(const std::string& path) {
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0) return make_error(fmt::format("{}: {}", path, std::strerror(errno)));
    struct stat st {};
    // Asks the open descriptor, not the path, so replacing the path meanwhile cannot alter the
    // answer.
    if (::fstat(fd.get(), &st) != 0) {
        return make_error(fmt::format("{}: {}", path, std::strerror(errno)));
    }
    if (!S_ISREG(st.st_mode)) return make_error(fmt::format("{}: not a regular file", path));
    return fd;
}

}  // namespace zelto::telemetry
