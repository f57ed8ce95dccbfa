// Paths of any length for the system calls that take a path. The kernel refuses a path of
// PATH_MAX bytes or more (ENAMETOOLONG), yet a folder tree may be nested far deeper than
// that. A longer path is reached through a descriptor of its parent folder, opened a piece
// at a time, and named "/proc/self/fd/N/<name>": a short path to the same file that every
// call (stat, open, opendir, inotify_add_watch) follows like the long one.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <string>
#include <string_view>

#include "utils/file_descriptor.h"

namespace zelto::platform {

/// A path the system calls accept, for as long as this object lives. It keeps what it
/// needs of the path given, which may go away at once.
class ReachablePath {
public:
    /// `path` itself when it is short enough; otherwise the short name of the same file. When
    /// the parent folder cannot be opened, `path` itself, which the call then refuses with
    /// the system's reason.
    explicit ReachablePath(std::string_view path);

    ReachablePath(const ReachablePath&) = delete;
    ReachablePath& operator=(const ReachablePath&) = delete;

    /// The path to hand to the system call.
    const char* c_str() const { return path_.c_str(); }

private:
    utils::FileDescriptor parent_;
    std::string path_;
};

/// stat(2) (links followed) of a path of any length; 0, or -1 with errno set.
int stat_path(std::string_view path, struct stat& info);

/// lstat(2) (links not followed) of a path of any length; 0, or -1 with errno set.
int lstat_path(std::string_view path, struct stat& info);

/// opendir(3) of a folder of any length; null with errno set when it cannot be opened.
DIR* open_directory(std::string_view path);

}  // namespace zelto::platform
