// Internal to the logging module (and its tests): opens the log directory one name at a
// time, so that nobody else can steer the day files into a folder of their choosing. Each
// folder on the way that the daemon did not create must belong to root or to the daemon's
// user; a name is looked up in it only when others cannot write it, or when it carries
// the sticky bit (as /tmp does) and the entry is a folder of root or of the daemon's user.
// The folder that holds the day files must not be writable by others at all. A symbolic
// link is followed only where it lies in a folder that others cannot write and that the
// daemon did not create, and only to a folder that exists; folders below the first one
// the daemon creates are all its own, opened without following links.
#pragma once

#include <string>

#include "utils/file_descriptor.h"
#include "utils/result.h"

namespace zelto::logging::detail {

/// How a look at the log directory ended.
enum class DirectoryOutcome {
    opened,   ///< `fd` is the directory
    refused,  ///< a folder on the way may not be used; the error says which and why
    failed,   ///< the system refused a step (missing, not a folder, no access, ...)
};

/// The log directory, or why it cannot be used.
struct LogDirectory {
    DirectoryOutcome outcome = DirectoryOutcome::failed;
    utils::FileDescriptor fd;
    /// Names the folder and the cause when not opened.
    std::string cause;
};

/// Opens `directory` ("." and relative paths start at the working directory), creating
/// the folders that are missing below the last existing one.
LogDirectory open_log_directory(const std::string& directory);

}  // namespace zelto::logging::detail
