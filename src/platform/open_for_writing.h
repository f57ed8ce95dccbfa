// Whether a regular file is open for writing anywhere on the machine: the file watch asks it
// of a file that has just appeared, to tell a file whose writer is still at work (its event
// comes with the close, or once the writes pause) from one that is complete as it appears (a
// hard link, a name made by rename or by a writer already done). Linux tells it through a
// read lease, which the kernel refuses while any descriptor has the file open for writing;
// the lease is let go at once. Without the right to leases (another user's file for a
// daemon that is not root, a file system without them) the answer is unknown.
#pragma once

#include <string_view>

namespace zelto::platform {

/// What is known of a file's writers.
enum class WriteState { NotOpen, Open, Unknown };

/// Whether the regular file at `path` (any length; a link is not followed) is open for
/// writing now. Unknown when that cannot be told, or `path` is not a regular file.
WriteState open_for_writing(std::string_view path);

}  // namespace zelto::platform
