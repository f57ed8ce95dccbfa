// Paths of any length for the system calls that take a path. The kernel refuses a path of
// PATH_MAX bytes or more (ENAMETOOLONG), yet a folder tree may be nested far deeper than
// that. A longer path is reached through a descriptor of its parent folder, opened a piece
// at a time, and named "/proc/self/fd/N/<name>": a short path to the same file that every
// call (stat, open, opendir, inotify_add_watch) follows like the long one.
#pragma once

#include <string>

#include "utils/file_descriptor.h"

namespace zelto::utils {

/// A path the system calls accept, for as long as this object lives.
class ReachablePath {
public:
    /// `path` itself when it is short enough; otherwise the short name of the same file. When
    /// the parent folder cannot be opened, `path` itself, which the call then refuses with
    /// the system's reason. `path` must outlive this object.
    explicit ReachablePath(const std::string& path);

    ReachablePath(const ReachablePath&) = delete;
    ReachablePath& operator=(const ReachablePath&) = delete;

    /// The path to hand to the system call.
    const char* c_str() const { return short_.empty() ? original_.c_str() : short_.c_str(); }

private:
    const std::string& original_;
    FileDescriptor parent_;
    std::string short_;
};

}  // namespace zelto::utils
