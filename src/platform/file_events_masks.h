// The inotify masks of the file watch's watches, shared by the parts of its implementation.
#pragma once

#include <sys/inotify.h>

#include <cstdint>

namespace zelto::platform {

// What every watch listens for. Content changes are taken when the writer closes the
// file, so that a file being written is reported once it is complete, not once per write;
// writes are seen too, so that a file kept open is reported once its writes pause.
inline constexpr std::uint32_t kWatchMask = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVED_FROM |
                                            IN_MOVED_TO | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF;
// Directories found below a watched path: never through a link, only real directories.
inline constexpr std::uint32_t kTreeMask = kWatchMask | IN_ONLYDIR | IN_DONT_FOLLOW;
// A directory on the way to a removed watched path: only names arriving in it matter, and
// its own end. Added to whatever the directory is watched for already.
inline constexpr std::uint32_t kAwaitMask = IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF |
                                            IN_ONLYDIR | IN_MASK_ADD;

}  // namespace zelto::platform
