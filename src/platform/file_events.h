// File events for whole directory trees, on inotify: a watch on a directory covers every
// directory below it, however deep (past the system's path limit too), and directories that
// appear later (created or moved in) are watched as they appear, with the entries already
// inside them reported as created, since they may predate the watch. A directory that cannot
// be watched is reported once, with the reason. Changes come out as created, modified
// (content, metadata, name) and removed, each with the full path. A regular file that appears
// by any means (created, linked, renamed in, inside a folder moved in) is reported: one that
// is complete as it appears (not open for writing) at once; one that is created and written
// when its writer closes it, as the macOS facility reports a file created and written, or
// once its writes have paused for kWritePause (counted from its creation when it is never
// written), and again at its close only when it was written since; when the files awaited
// so are too many (their paths past kAwaitedPathBytes), they are reported at once, as they
// are. A change of attributes or link count is reported as a modification. The watcher
// keeps each folder watched, and each entry waiting in its queue, as a name beside the node
// of its folder, and what it must only recognise as a fixed-size digest, so that its memory
// grows by a name per folder or entry, however deep the trees.
//
// The watched paths themselves are kept: one that is removed (or moved away) is reported as
// gone and watched again, with its contents reported as created, once it reappears. Lost
// events (the kernel's queue overflowed) come out as an error item, followed by the files of
// every watched tree that changed since the queue was last seen empty.
//
// A file system mounted at or below a watched folder is watched from then on, as a folder
// moved in: what it holds already is reported as created. One that goes away leaves no
// watch behind: the folder it covered is watched as it was (or, never watched, as a folder
// moved in). The mount table's changes are waited on with the kernel's queue.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <deque>
#include <memory>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "platform/mount_table.h"
#include "platform/tree_paths.h"
#include "utils/crypto.h"
#include "utils/file_descriptor.h"
#include "utils/result.h"

namespace zelto::platform {

/// How long a file that is still open must go unwritten before it is reported.
inline constexpr std::chrono::seconds kWritePause{2};
/// Bytes of the paths of files awaited (written or created, not yet reported) kept at most;
/// past it the files awaited are reported at once, as they are, rather than forgotten.
inline constexpr std::size_t kAwaitedPathBytes = 8 * 1024 * 1024;

/// What happened to the paths of one event.
enum class FileChange { Created, Modified, Removed, Other };

/// One change, with the full paths it concerns.
struct FileChangeEvent {
    FileChange change = FileChange::Other;
    std::vector<std::string> paths;
    /// When the watcher learnt of the change (from the kernel's queue, a listing or a pause
    /// in the writes): the change happened before. None: not known.
    std::optional<std::chrono::steady_clock::time_point> known_at;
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

/// A path given to watch_recursive that went away, or came back and is watched again.
struct WatchedPathChange {
    /// The path as it was registered (without trailing separators).
    std::string path;
    /// True when it is back, false when it is gone.
    bool present = false;
};

/// A directory (or a path waited for) that could not be watched; reported once until a
/// watch on it succeeds again.
struct WatchFailure {
    std::string path;
    /// The system's reason.
    std::string reason;
};

/// One item delivered by the watcher.
using FileWatchItem = std::variant<FileChangeEvent, FileWatchError, WatchedPathChange, WatchFailure>;

/// One watcher; owned by one thread, which registers paths and then takes items.
class FileWatcher {
public:
    /// The clock that times the pause in a file's writes.
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    /// A watcher with no path yet; fails when the system refuses the inotify instance.
    /// `clock` defaults to the steady clock.
    static Result<FileWatcher> create(Clock clock = {});

    FileWatcher(FileWatcher&& other) noexcept = default;
    FileWatcher& operator=(FileWatcher&& other) noexcept = default;
    FileWatcher(const FileWatcher&) = delete;
    FileWatcher& operator=(const FileWatcher&) = delete;
    ~FileWatcher() = default;

    /// Watches `path` (symbolic links followed) and, when it is a directory, every directory
    /// below it (links inside are not followed). Fails with the system's reason when `path`
    /// itself cannot be watched; directories below it that cannot be watched are reported as
    /// a WatchFailure and passed over.
    Result<void> watch_recursive(const std::string& path);

    /// Waits without time limit for the next item; none once the watcher can deliver no more
    /// or once `stop` is requested (the wait ends at once then). A file whose writes have
    /// paused is reported once the clock shows the pause, at the latest with the next item.
    std::optional<FileWatchItem> next(std::stop_token stop = {});

    /// The next item without waiting: those already taken from the kernel's queue, then
    /// what the queue holds now, read to its end, and last the files still being written
    /// (reported as they are); none once all of it is delivered.
    std::optional<FileWatchItem> next_queued();

    /// Number of directories and files under watch (those watched for a removed path to
    /// reappear included).
    std::size_t watch_count() const { return watches_.size(); }

private:
    // One inotify watch and the roles it plays.
    struct Watch {
        // Its directory, shared with the queued changes of the entries inside it and with
        // the watches of the directories inside it.
        PathNodePtr node;
        // Part of a watched tree: its entries' changes are reported.
        bool tree = false;
        // Indexes into roots_ of the removed paths whose reappearance it waits for.
        std::vector<std::size_t> awaiting;
    };
    // A path given to watch_recursive.
    struct Root {
        std::string path;
        bool present = true;
        int wd = -1;
    };

    FileWatcher(utils::FileDescriptor fd, utils::FileDescriptor wake, Clock clock);

    bool read_events(const std::stop_token& stop);
    // Reads what the kernel's queue holds now, without waiting; false when it was empty.
    bool read_queued_events();
    // Handles `n` bytes of events read at `read_at` into a buffer of `capacity` bytes.
    void take_events(const char* buffer, ssize_t n, std::size_t capacity, timespec read_at);
    // Whether a close after writing of the entry `name` of the watch of the event being
    // handled follows among the next few events of the same read.
    bool close_follows(std::string_view name) const;
    int poll_timeout_ms() const;
    void report_paused_writes();
    // Adds an inotify watch on `path` (any length); a failure is reported once unless
    // `report_failure` is false or the path is gone.
    int add_watch(const std::string& path, std::uint32_t mask, bool report_failure = true);
    void report_watch_failure(const std::string& path, int code);
    void report_listed(std::string path);
    // The same for the entry `name` of `directory`, whose path is `path`.
    void report_listed(const PathNodePtr& directory, std::string_view name, const std::string& path);
    // Drops the listing's report of `path`, when one is still replaceable; true when it did.
    bool drop_listed(const std::string& path);
    void handle(int wd, std::uint32_t mask, std::uint32_t cookie, std::string_view name);
    void handle_tree_event(const PathNodePtr& directory, std::uint32_t mask, std::uint32_t cookie,
                           std::string_view name);
    // The path of `node`, put together once for the nodes asked for one after the other.
    const std::string& path_of_node(const PathNodePtr& node);
    void forget_moved_away();
    // Notes a write of `path` now (its creation, with `created`): it is reported once its
    // writes pause, or at its close.
    void note_write(const std::string& path, bool created = false);
    // Reports the files awaited whose writes have paused, or with `all`, every one of them.
    void report_awaited(bool all);
    void forget_writes(const std::string& path);
    void forget_writes_within(const std::string& path);

    // Adds a tree watch for `path` and the directories below it; with `report`, the entries
    // found below it are queued as created.
    void watch_new_directory(const PathNodePtr& directory, std::string_view name, const std::string& path,
                             bool report);
    void watch_tree(const PathNodePtr& root, bool report);
    // Entries reported from a listing wait, replaceable by an event of their own, until
    // every event queued now has been read.
    void hold_listed_until_queue_read();
    // Makes `wd` a tree watch of the entry `name` of `directory` (of the whole path `name`
    // without one); its node, kept when it already stands for that path, or none when the
    // directory lies below itself there.
    PathNodePtr add_tree_watch(int wd, const PathNodePtr& directory, std::string_view name);
    // The node of the watched directory `path` (the entry `name` of `directory`), if any.
    PathNodePtr watched_node(const PathNodePtr& directory, std::string_view name, const std::string& path);
    void unwatch_below(const std::string& path);

    std::optional<std::size_t> root_of_watch(int wd) const;
    void root_gone(std::size_t index);
    void await_root(std::size_t index);
    void stop_awaiting(int wd, std::size_t index);
    void restore_root(std::size_t index);
    void roots_awaited_by(int wd, std::string_view created, std::vector<std::size_t>& out) const;

    void walk_changed_since(timespec since);

    // Watches the mounts that appeared in the watched trees and drops the watches of those
    // that went away.
    void take_mount_changes();
    void mount_appeared(const std::string& path);
    void mount_gone(const std::string& path);
    // The node of a tree watch of the directory `path`, if any.
    PathNodePtr tree_node_at(const std::string& path);
    // The index of the watched path whose tree holds `path`, if any.
    std::optional<std::size_t> root_holding(const std::string& path) const;

    utils::FileDescriptor fd_;
    // Written to when a stop is requested, so that a wait for events ends.
    utils::FileDescriptor wake_fd_;
    Clock clock_;
    std::unordered_map<int, Watch> watches_;
    std::vector<Root> roots_;
    // The change of an entry (or a failed watch of it), waiting in the queue. The entries of
    // one directory share its node, so that a read of thousands of events or a listing of
    // thousands of entries deep down costs a name each, not a whole path each; the path is
    // put together as the entry leaves the queue.
    struct QueuedEntry {
        FileChange change = FileChange::Created;
        // The system's error code of a watch of it that failed; 0 for a change.
        int failure = 0;
        PathNodePtr directory;
        // Empty for the directory itself.
        std::string name;
        // Its report was taken over by an event of its own.
        bool dropped = false;
        // When it was queued: the change it reports happened before.
        std::chrono::steady_clock::time_point known_at{};
    };
    std::string path_of_entry(const QueuedEntry& entry);
    using Pending = std::variant<FileWatchItem, QueuedEntry>;
    using DigestSet = std::unordered_set<utils::crypto::ShortDigest, utils::crypto::ShortDigestHash>;
    bool is_listed(const std::string& path) const;
    // Queues the change of the entry `path`, its directory shared with the entry queued
    // before it when both lie in the same one.
    QueuedEntry& queue_entry(FileChange change, std::string path);
    // Queues the change of the entry `name` of `directory` (the directory itself when empty).
    QueuedEntry& queue_entry(FileChange change, const PathNodePtr& directory, std::string_view name);
    void mark_reported_open(const std::string& path);

    std::deque<Pending> pending_;
    // The directory of the last entry queued by its path, shared by the entries queued after
    // it in it.
    PathNodePtr listed_directory_;
    // The node whose path was put together last, and that path.
    PathNodePtr path_node_;
    std::string path_of_node_;
    // Files created or written and not yet reported: the time of their last write seen (of
    // their creation when none came), and whether they are new (created, or found by a
    // listing, since). One created is reported at its writer's close, or once its writes have
    // paused. Their paths take at most kAwaitedPathBytes.
    struct Awaited {
        std::chrono::steady_clock::time_point last_write{};
        bool created = false;
    };
    std::unordered_map<std::string, Awaited> awaited_;
    std::size_t awaited_bytes_ = 0;
    // Files reported while open (after a pause in their writes, or when the awaited files
    // were too many) and not written since: their close adds nothing. Kept as digests.
    DigestSet reported_open_;
    // Entries reported by listing a directory, still in pending_, until the events queued
    // before the listing ended have been read: an entry with an event of its own is reported
    // by that event alone. The queue's elements stay in place as items are added and taken.
    // Paths are kept as fixed-size digests.
    std::unordered_map<utils::crypto::ShortDigest, QueuedEntry*, utils::crypto::ShortDigestHash> listed_;
    // Bytes read from the kernel's queue so far, and how many must have been read before the
    // held-back entries are reported (every event queued before the last listing ended).
    std::uint64_t bytes_read_ = 0;
    std::uint64_t listed_due_ = 0;
    // The events of the read being handled that come after the one being handled.
    const char* rest_begin_ = nullptr;
    const char* rest_end_ = nullptr;
    int handled_wd_ = -1;
    // Paths whose watch failed and has been reported, as digests.
    DigestSet failed_;
    // Directories just moved away, by rename cookie; one whose arrival in a watched tree is
    // not the next event has left the trees.
    struct MovedAway {
        std::string path;
        PathNodePtr node;
    };
    std::unordered_map<std::uint32_t, MovedAway> moved_away_;
    // When the kernel's queue was last seen empty; every change before it has been read.
    timespec drained_at_{};
    // The mount table, waited on beside the kernel's queue; none when it cannot be read.
    std::optional<MountTable> mounts_;
};

}  // namespace zelto::platform
