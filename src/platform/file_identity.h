// What names one file whatever path leads to it: its device and inode. The file watch, the
// analysed-files memory, the detections' memory and the set of the daemon's own files all
// know files by it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <compare>
#include <cstddef>

namespace zelto::platform {

/// Device and inode of a file.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    auto operator<=>(const FileIdentity&) const = default;
};

/// The identity in a stat result.
FileIdentity identity_of(const struct stat& info);

/// Hash of an identity, for unordered containers.
struct FileIdentityHash {
    std::size_t operator()(const FileIdentity& identity) const;
};

}  // namespace zelto::platform
