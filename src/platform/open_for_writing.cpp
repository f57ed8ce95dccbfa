#include "platform/open_for_writing.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "platform/reachable_path.h"
#include "utils/file_descriptor.h"

namespace zelto::platform {

WriteState open_for_writing(std::string_view path) {
    const ReachablePath reachable(path);
    struct stat info {};
    // Only a regular file is opened: opening a device or a FIFO can have effects of its own.
    if (::lstat(reachable.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return WriteState::Unknown;
    const utils::FileDescriptor fd(
        ::open(reachable.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0) return WriteState::Unknown;
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return WriteState::Unknown;
    // No owner is set for the descriptor, so a writer that breaks the lease in the moment it
    // is held signals nobody; it waits only until the lease is let go, just below.
    if (::fcntl(fd.get(), F_SETLEASE, F_RDLCK) == 0) {
        (void)::fcntl(fd.get(), F_SETLEASE, F_UNLCK);
        return WriteState::NotOpen;
    }
    return errno == EAGAIN ? WriteState::Open : WriteState::Unknown;
}

}  // namespace zelto::platform
