/*
 * Fills a memory file once, seals it, and passes file parts or memory pieces to sockets, leaving
 * partial sends and retries to the caller.
 */
#include "platform/sealed_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace zelto::platform {

utils::FileDescriptor sealed_copy(std::string_view bytes) {
    utils::FileDescriptor file(::memfd_create("zelto-answer", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (file.get() < 0) return {};
    while (!bytes.empty()) {
        const ssize_t n = ::write(file.get(), bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return {};
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    // Sealing must follow the filling, since F_SEAL_WRITE would refuse the writes; F_SEAL_SEAL
    // then fixes the set of seals.
    if (::fcntl(file.get(), F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) return {};
    return file;
}

ssize_t send_file_part(int socket, int file, off_t& offset, std::size_t count) {
    // With an offset given, sendfile leaves the file's own position alone, so several sends can
    // share one descriptor, each with its own offset.
    return ::sendfile(socket, file, &offset, count);
}

ssize_t send_now(int socket, const iovec* pieces, int count, bool more) {
    msghdr message{};
    message.msg_iov = const_cast<iovec*>(pieces);
    message.msg_iovlen = static_cast<std::size_t>(count);
    // MSG_NOSIGNAL makes a closed connection fail with EPIPE instead of raising SIGPIPE, which by
    // default ends the process.
    return ::sendmsg(socket, &message, MSG_DONTWAIT | MSG_NOSIGNAL | (more ? MSG_MORE : 0));
}

}  // namespace zelto::platform
