// The mount table of this process's mount namespace (/proc/self/mountinfo): which file
// systems are mounted where, and, each time the table changes, which mounts appeared and
// which went away since it was last read. The kernel marks the table's descriptor when it
// changes (poll gives POLLPRI and POLLERR), so that a change is waited on, never polled for.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "utils/file_descriptor.h"
#include "utils/result.h"

namespace zelto::platform {

/// A mount that appeared or went away.
struct MountChange {
    /// Where it is (or was) mounted, as the table names it.
    std::string path;
    /// True when it appeared, false when it went away.
    bool present = false;
};

/// The mount id and mount point of one line of a mountinfo table, the escapes of the mount
/// point (\040 for a space, \011, \012, \134) undone; none for a line that is not one.
std::optional<std::pair<std::uint64_t, std::string>> parse_mountinfo_line(std::string_view line);

/// The mount table, read once when opened and again at each change. Not thread-safe: one
/// thread owns it.
class MountTable {
public:
    /// The table of this process's namespace; fails when it cannot be read.
    static Result<MountTable> open();

    /// The descriptor to poll for POLLPRI (the table changed).
    int fd() const { return fd_.get(); }

    /// Reads the table again: the mounts that went away since the last read, then those that
    /// appeared, in the table's order (a mount inside another after it). A mount moved
    /// elsewhere went away from its old place and appeared at its new one. Nothing when the
    /// table cannot be read.
    std::vector<MountChange> changes();

private:
    explicit MountTable(utils::FileDescriptor fd) : fd_(std::move(fd)) {}

    // The table as it is now, in its order; none when it cannot be read.
    std::optional<std::vector<std::pair<std::uint64_t, std::string>>> read_table() const;

    utils::FileDescriptor fd_;
    // Mount points by mount id, as last read.
    std::unordered_map<std::uint64_t, std::string> mounts_;
};

}  // namespace zelto::platform
