// The files that the daemon itself writes (debug trace, alert logs, inventory, agent log day
// files, hash list, token), recognised by identity (device and inode) rather than by name, so
// that the file watch and the antivirus scan pass over them whatever name or link leads there.
// Paths are registered once at start-up; their identities are looked up at each check, since
// files replaced by rename (inventory, hash list) get a new inode every time.
#pragma once

#include <sys/types.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace zelto::platform {

/// The set of the daemon's own files; safe to check from any thread.
class OwnFiles {
public:
    /// Registers a path whose file, whatever its inode when checked, is the daemon's own.
    void add_path(std::string path);

    /// Registers a source of paths that change while the daemon runs (the agent log's
    /// current day files); it is called at each check.
    void add_path_source(std::function<std::vector<std::string>()> source);

    /// True when the file with this device and inode is one of the daemon's own files.
    bool contains(dev_t device, ino_t inode) const;

    /// True when the file at `path` (links followed) is one of the daemon's own files.
    bool contains_path(const std::string& path) const;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> paths_;
    std::vector<std::function<std::vector<std::string>()>> sources_;
};

}  // namespace zelto::platform
