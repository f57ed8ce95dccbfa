#include "platform/open_for_writing.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <mutex>

#include "platform/reachable_path.h"
#include "utils/file_descriptor.h"

namespace zelto::platform {

namespace {

// Taking a lease makes the process the descriptor's owner, and a writer that opens the file
// while the lease is held breaks it with SIGIO to that owner, whose default action ends the
// process: any local user could end the daemon so. The process asks for no SIGIO of its own,
// so the signal is ignored (a handler someone installed is left as it is).
void ignore_lease_breaks() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction current {};
        if (::sigaction(SIGIO, nullptr, &current) != 0 || current.sa_handler != SIG_DFL) return;
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        ::sigemptyset(&ignore.sa_mask);
        (void)::sigaction(SIGIO, &ignore, nullptr);
    });
}

}  // namespace

WriteState open_for_writing(std::string_view path) {
    ignore_lease_breaks();
    const ReachablePath reachable(path);
    struct stat info {};
    // Only a regular file is opened: opening a device or a FIFO can have effects of its own.
    if (::lstat(reachable.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return WriteState::Unknown;
    const utils::FileDescriptor fd(
        ::open(reachable.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0) return WriteState::Unknown;
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return WriteState::Unknown;
    // A writer that breaks the lease in the moment it is held waits only until the lease is
    // let go, just below; its signal to this process is ignored.
    if (::fcntl(fd.get(), F_SETLEASE, F_RDLCK) == 0) {
        (void)::fcntl(fd.get(), F_SETLEASE, F_UNLCK);
        return WriteState::NotOpen;
    }
    return errno == EAGAIN ? WriteState::Open : WriteState::Unknown;
}

}  // namespace zelto::platform
