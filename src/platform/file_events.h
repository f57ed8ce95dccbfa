// File events for whole directory trees, on inotify: a watch on a directory covers every
// directory below it, and directories that appear later are watched as they appear (with
// the files already inside them reported as created, since they may predate the watch).
// Changes come out as created, modified (content written and closed, metadata, name) and
// removed, each with the full path; a lost-events condition comes out as an error item.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "utils/result.h"

namespace zelto::platform {

/// What happened to the paths of one event.
enum class FileChange { Created, Modified, Removed, Other };

/// One change, with the full paths it concerns.
struct FileChangeEvent {
    FileChange change = FileChange::Other;
    std::vector<std::string> paths;
};

/// Something the watcher could not deliver as an event.
struct FileWatchError {
    /// Short name of the kind of error ("EventsLost", "Io").
    std::string kind;
    /// The paths involved, when known.
    std::vector<std::string> paths;

    /// The error as one line: `FileWatchError { kind: EventsLost, paths: [] }`.
    std::string debug_text() const;
};

/// One item delivered by the watcher.
using FileWatchItem = std::variant<FileChangeEvent, FileWatchError>;

/// One watcher; owned by one thread, which registers paths and then takes items.
class FileWatcher {
public:
    /// A watcher with no path yet; fails when the system refuses the inotify instance.
    static Result<FileWatcher> create();

    FileWatcher(FileWatcher&& other) noexcept;
    FileWatcher& operator=(FileWatcher&& other) noexcept;
    FileWatcher(const FileWatcher&) = delete;
    FileWatcher& operator=(const FileWatcher&) = delete;
    ~FileWatcher();

    /// Watches `path` (symbolic links followed) and, when it is a directory, every directory
    /// below it (links inside are not followed). Fails with the system's reason when `path`
    /// itself cannot be watched; directories below it that cannot be watched are passed over.
    Result<void> watch_recursive(const std::string& path);

    /// Waits without time limit for the next item; none once the watcher can deliver no more
    /// or once `stop` is requested (the wait ends at once then).
    std::optional<FileWatchItem> next(std::stop_token stop = {});

    /// Number of directories and files under watch.
    std::size_t watch_count() const { return watches_.size(); }

private:
    FileWatcher(int fd, int wake_fd);
    void close_descriptors();
    // Adds watches for `root` and the directories below it; with `report`, the entries found
    // below `root` are queued as created.
    void watch_tree(const std::string& root, bool report);
    bool read_events(const std::stop_token& stop);
    void handle(int wd, std::uint32_t mask, std::string_view name);

    int fd_ = -1;
    // Written to when a stop is requested, so that a wait for events ends.
    int wake_fd_ = -1;
    std::unordered_map<int, std::string> watches_;
    std::deque<FileWatchItem> pending_;
};

}  // namespace zelto::platform
