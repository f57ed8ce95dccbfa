// Bytes kept in an anonymous file that nobody can write again, so that a server can send
// them to a socket straight from the kernel's pages (sendfile) instead of copying them out
// of its own memory for every answer: what a static file server does with its files.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <string_view>

#include "utils/file_descriptor.h"

namespace zelto::platform {

/// An anonymous file holding exactly `bytes`, sealed against every change; no descriptor
/// when the system offers no such file or it cannot be filled.
utils::FileDescriptor sealed_copy(std::string_view bytes);

/// Sends up to `count` bytes of `file` from `offset` to the connected socket `socket`
/// without copying them through this process, moving `offset` on. Returns the bytes sent,
/// or -1 with errno set (EAGAIN: the socket is full for now).
ssize_t send_file_part(int socket, int file, off_t& offset, std::size_t count);

/// Sends what the connected socket `socket` takes of `pieces` now, without waiting; with
/// `more`, the last packet is held back for bytes that follow at once. Returns the bytes
/// sent, or -1 with errno set (EAGAIN: the socket is full for now).
ssize_t send_now(int socket, const iovec* pieces, int count, bool more);

}  // namespace zelto::platform
