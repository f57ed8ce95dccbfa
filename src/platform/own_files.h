// The files that the daemon itself writes (debug trace, alert logs, inventory and its
// temporary files, agent log day files, hash list and its temporary files, token),
// recognised by identity (device and inode) so that the file watch and the antivirus scan
// pass over them whatever name or link leads there. A file becomes one of them only when a
// writer of the daemon hands over the descriptor it created or opened for writing, and
// stays one only while nobody else may write into it: a file that someone else made at one
// of the daemon's file names, or that its group or other users may write, is analysed like
// any other.
// A writer that replaces a file by rename tells the set, so that the temporary file's
// identity becomes the final file's and the replaced file's is dropped.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "platform/file_identity.h"

namespace zelto::platform {

/// The set of the daemon's own files; safe to use from any thread. A check costs no system
/// call: it looks the identity up in memory.
class OwnFiles {
public:
    OwnFiles();

    /// Records the file open on `fd`, which the daemon has just created or opened for
    /// writing. A file that belongs to another user, or that its group or other users may
    /// write, is not recorded: they could write into it whatever they like. Returns the
    /// identity recorded, none otherwise.
    std::optional<FileIdentity> add(int fd);

    /// Drops a file the daemon has removed (a temporary file that was not used).
    void forget(const FileIdentity& identity);

    /// True when the examined file (fstat or stat of it) is one of the daemon's own files:
    /// its identity was recorded, it still belongs to the daemon's user (which a file that
    /// someone else made on a freed inode does not) and neither its group nor other users
    /// may write into it.
    bool contains(const struct stat& info) const;

    /// contains() for the file at `path` (links followed); false when it cannot be examined.
    bool contains_path(const std::string& path) const;

private:
    const uid_t owner_;
    mutable std::mutex mutex_;
    std::set<FileIdentity> files_;
};

/// Renames `from` (a file of the daemon) over `to`, as rename() does (a link at `to` is
/// replaced, not followed); once done, the file that was at `to` is no longer one of the
/// daemon's files in `own_files` (when given). The result is rename()'s; errno is kept.
int replace_file(OwnFiles* own_files, const std::string& from, const std::string& to);

}  // namespace zelto::platform
