#include "platform/file_events.h"

#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>
#include <utility>
#include <vector>

#include "platform/file_events_masks.h"
#include "platform/open_for_writing.h"
#include "platform/reachable_path.h"
#include "platform/tree_paths.h"
#include "utils/log_text.h"

namespace zelto::platform {

namespace {

// Files awaited are remembered up to this many (and up to kAwaitedPathBytes of paths); past
// either bound every file awaited is reported at once, as it is, rather than forgotten.
constexpr std::size_t kMaxAwaited = 65536;
// Files reported while open are remembered up to this many; past it the marks are dropped,
// which only adds a report at each such file's close.
constexpr std::size_t kMaxReportedOpen = 65536;
// Paths whose failed watch has been reported, so that each is reported once.
constexpr std::size_t kMaxReportedFailures = 4096;

// File times come from the kernel's coarse clock and some file systems keep them in whole
// (or even two) seconds: the walk after lost events looks this much further back.
constexpr time_t kChangeTimeSlackSeconds = 2;

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

bool before(const timespec& a, const timespec& b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// A file the walk after lost events found changed, or a folder whose arrival was lost (then
// `node` is its tree's node), with its times.
struct ChangedEntry {
    timespec changed{};
    timespec modified{};
    PathNodePtr folder;
    std::string name;
    PathNodePtr node;
};

bool not_before(const timespec& t, const timespec& since) { return !before(t, since); }

bool changed_since(const struct stat& info, const timespec& since) {
    return not_before(info.st_mtim, since) || not_before(info.st_ctim, since);
}

timespec coarse_now() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return now;
}

std::size_t queued_bytes(int fd) {
    int queued = 0;
    if (::ioctl(fd, FIONREAD, &queued) != 0 || queued < 0) return 0;
    return static_cast<std::size_t>(queued);
}

std::string add_watch_error(int code) {
    if (code == ENOSPC) return "the system's limit on file watches has been reached";
    return std::strerror(code);
}

// A change of `path` that the watcher learnt of at `known_at`.
FileChangeEvent change_of(FileChange change, std::string path, std::chrono::steady_clock::time_point known_at) {
    return FileChangeEvent{change, {std::move(path)}, known_at};
}

FileChange new_or_modified(bool created) { return created ? FileChange::Created : FileChange::Modified; }

}  // namespace

std::string FileWatchError::debug_text() const {
    return "FileWatchError { kind: " + kind + ", paths: " + utils::quoted_list_text(paths) + " }";
}

Result<FileWatcher> FileWatcher::create(Clock clock) {
    if (!clock) clock = [] { return std::chrono::steady_clock::now(); };
    utils::FileDescriptor fd(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    if (fd.get() < 0) return make_error(std::strerror(errno));
    utils::FileDescriptor wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (wake.get() < 0) return make_error(std::strerror(errno));
    FileWatcher watcher(std::move(fd), std::move(wake), std::move(clock));
    // Without the mount table the trees are watched as they are, mounts made later unseen.
    if (auto mounts = MountTable::open()) watcher.mounts_.emplace(std::move(*mounts));
    return watcher;
}

FileWatcher::FileWatcher(utils::FileDescriptor fd, utils::FileDescriptor wake, Clock clock)
    : fd_(std::move(fd)), wake_fd_(std::move(wake)), clock_(std::move(clock)), drained_at_(coarse_now()) {}

Result<void> FileWatcher::watch_recursive(const std::string& path) {
    const int wd = add_watch(path, kWatchMask, false);
    if (wd < 0) return make_error(add_watch_error(errno));
    std::string root = watch_path(path);
    const PathNodePtr node = add_tree_watch(wd, nullptr, root);
    const bool known = std::any_of(roots_.begin(), roots_.end(), [&root](const Root& r) { return r.path == root; });
    if (!known) roots_.push_back(Root{root, true, wd});
    if (is_directory(path)) watch_tree(node, false);
    return ok_result();
}

PathNodePtr FileWatcher::add_tree_watch(int wd, const PathNodePtr& directory, std::string_view name) {
    Watch& watch = watches_[wd];
    watch.tree = true;
    if (!watch.node) {
        watch.node = directory ? child_node(directory, name) : path_node(std::string(name));
        return watch.node;
    }
    // The same directory (the kernel gives one watch per directory) reached anew: its node
    // moves there, with what lies below. A watched path given whole keeps the node of a tree
    // it lies in, so that a rename in that tree renames it too.
    if (watch.node->parent == directory && watch.node->name == name) return watch.node;
    if (!directory && path_of(*watch.node) == name) return watch.node;
    // Reached again below itself (a folder mounted inside itself): not listed again.
    for (const PathNode* above = directory.get(); above != nullptr; above = above->parent.get()) {
        if (above == watch.node.get()) return nullptr;
    }
    watch.node->parent = directory;
    watch.node->name = name;
    path_node_.reset();
    return watch.node;
}

const std::string& FileWatcher::path_of_node(const PathNodePtr& node) {
    if (node != path_node_) {
        path_of_node_ = path_of(*node);
        path_node_ = node;
    }
    return path_of_node_;
}

PathNodePtr FileWatcher::watched_node(const PathNodePtr& directory, std::string_view name, const std::string& path) {
    for (const auto& [wd, watch] : watches_) {
        if (watch.tree && watch.node->parent == directory && watch.node->name == name) return watch.node;
    }
    for (const auto& [wd, watch] : watches_) {
        if (watch.tree && path_of(*watch.node) == path) return watch.node;
    }
    return nullptr;
}

int FileWatcher::add_watch(const std::string& path, std::uint32_t mask, bool report_failure) {
    int wd = -1;
    int code = 0;
    {
        const ReachablePath reachable(system_path(path));
        wd = ::inotify_add_watch(fd_.get(), reachable.c_str(), mask);
        code = errno;
    }
    if (wd < 0) {
        if (report_failure) report_watch_failure(path, code);
        errno = code;
    } else if (!failed_.empty()) {
        failed_.erase(utils::crypto::short_digest(path));
    }
    return wd;
}

void FileWatcher::report_watch_failure(const std::string& path, int code) {
    // A directory that is gone by now has nothing left to watch.
    if (code == ENOENT || code == ENOTDIR) return;
    const auto key = utils::crypto::short_digest(path);
    if (failed_.contains(key)) return;
    if (failed_.size() >= kMaxReportedFailures) failed_.clear();
    failed_.insert(key);
    queue_entry(FileChange::Other, path).failure = code;
}

std::string FileWatcher::path_of_entry(const QueuedEntry& entry) {
    if (!entry.directory) return entry.name;
    const std::string& directory = path_of_node(entry.directory);
    if (entry.name.empty()) return directory;
    std::string path;
    path.reserve(directory.size() + 1 + entry.name.size());
    path.append(directory);
    // Only the root directory ends with a separator.
    if (path.empty() || path.back() != '/') path.append(1, '/');
    path.append(entry.name);
    return path;
}

bool FileWatcher::is_listed(const std::string& path) const {
    return !listed_.empty() && listed_.contains(utils::crypto::short_digest(path));
}

void FileWatcher::report_listed(std::string path) {
    const auto key = utils::crypto::short_digest(path);
    if (listed_.contains(key)) return;
    listed_.emplace(key, &queue_entry(FileChange::Created, std::move(path)));
}

void FileWatcher::report_listed(const PathNodePtr& directory, std::string_view name, const std::string& path) {
    const auto key = utils::crypto::short_digest(path);
    if (listed_.contains(key)) return;
    listed_.emplace(key, &queue_entry(FileChange::Created, directory, name));
}

FileWatcher::QueuedEntry& FileWatcher::queue_entry(FileChange change, std::string path) {
    QueuedEntry entry;
    entry.change = change;
    entry.known_at = std::chrono::steady_clock::now();
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) {
        entry.name = std::move(path);
    } else {
        const std::string_view directory = std::string_view(path).substr(0, slash);
        if (!listed_directory_ || listed_directory_->name != directory) listed_directory_ = path_node(std::string(directory));
        entry.directory = listed_directory_;
        entry.name = path.substr(slash + 1);
    }
    pending_.push_back(std::move(entry));
    return std::get<QueuedEntry>(pending_.back());
}

FileWatcher::QueuedEntry& FileWatcher::queue_entry(FileChange change, const PathNodePtr& directory,
                                                   std::string_view name) {
    QueuedEntry entry;
    entry.change = change;
    entry.known_at = std::chrono::steady_clock::now();
    entry.directory = directory;
    entry.name = name;
    pending_.push_back(std::move(entry));
    return std::get<QueuedEntry>(pending_.back());
}

bool FileWatcher::drop_listed(const std::string& path) {
    const auto found = listed_.find(utils::crypto::short_digest(path));
    if (found == listed_.end()) return false;
    // The report stays in the queue, empty, so that nothing else moves.
    found->second->dropped = true;
    found->second->directory.reset();
    found->second->name = std::string();
    listed_.erase(found);
    return true;
}

void FileWatcher::watch_new_directory(const PathNodePtr& directory, std::string_view name, const std::string& path,
                                      bool report) {
    const int wd = add_watch(path, kTreeMask);
    if (wd < 0) return;
    if (const PathNodePtr node = add_tree_watch(wd, directory, name)) watch_tree(node, report);
}

void FileWatcher::watch_tree(const PathNodePtr& root, bool report) {
    for_each_entry(root, [this, report](const PathNodePtr& folder, const std::string& folder_path,
                                        std::string_view name, bool is_dir) -> PathNodePtr {
        const std::string path = join(folder_path, name);
        if (report) report_listed(folder, name, path);
        if (!is_dir) return nullptr;
        const int wd = add_watch(path, kTreeMask);
        if (wd < 0) return nullptr;
        return add_tree_watch(wd, folder, name);
    });
    // What was made in these directories between their watch and their listing has events
    // of its own, all queued by now: until those have been read, an entry's own event takes
    // the place of its report from the listing.
    if (report) hold_listed_until_queue_read();
}

void FileWatcher::hold_listed_until_queue_read() {
    listed_due_ = std::max(listed_due_, bytes_read_ + queued_bytes(fd_.get()));
}

void FileWatcher::unwatch_below(const std::string& path) {
    // Another watched path nested inside keeps its own tree.
    auto kept_by_nested_root = [this, &path](const std::string& watched) {
        return std::any_of(roots_.begin(), roots_.end(), [&](const Root& r) {
            return r.present && r.path != path && within(r.path, path) && within(watched, r.path);
        });
    };
    std::vector<int> dropped;
    for (auto& [wd, watch] : watches_) {
        if (!watch.tree) continue;
        const std::string watched = path_of(*watch.node);
        if (!within(watched, path) || kept_by_nested_root(watched)) continue;
        if (watch.awaiting.empty()) dropped.push_back(wd);
        else watch.tree = false;
    }
    for (const int wd : dropped) {
        ::inotify_rm_watch(fd_.get(), wd);
        watches_.erase(wd);
    }
}

std::optional<FileWatchItem> FileWatcher::next(std::stop_token stop) {
    if (stop.stop_requested()) return std::nullopt;
    if (pending_.empty()) {
        const int wake_fd = wake_fd_.get();
        std::stop_callback wake_on_stop(stop, [wake_fd] {
            const std::uint64_t one = 1;
            (void)!::write(wake_fd, &one, sizeof one);
        });
        while (pending_.empty()) {
            if (!read_events(stop)) return std::nullopt;
        }
    }
    // A report made from a listing or from a file found complete as it appeared waits until
    // the events queued when it was made have been read: the file's own event among them
    // takes its place, so that one write gives one report.
    while (bytes_read_ < listed_due_) {
        const auto* entry = std::get_if<QueuedEntry>(&pending_.front());
        if (entry == nullptr || entry->dropped || !read_queued_events()) break;
    }
    FileWatchItem item;
    if (auto* entry = std::get_if<QueuedEntry>(&pending_.front())) {
        if (entry->dropped) {
            item = FileChangeEvent{};
        } else if (entry->failure != 0) {
            item = WatchFailure{path_of_entry(*entry), add_watch_error(entry->failure)};
        } else {
            std::string path = path_of_entry(*entry);
            // A listing's report that leaves the queue can no longer be replaced.
            if (!listed_.empty()) {
                const auto found = listed_.find(utils::crypto::short_digest(path));
                if (found != listed_.end() && found->second == entry) listed_.erase(found);
            }
            item = change_of(entry->change, std::move(path), entry->known_at);
        }
    } else {
        item = std::move(std::get<FileWatchItem>(pending_.front()));
    }
    pending_.pop_front();
    return item;
}

bool FileWatcher::read_events(const std::stop_token& stop) {
    if (fd_.get() < 0 || wake_fd_.get() < 0) return false;
    alignas(inotify_event) char buffer[64 * 1024];
    ssize_t n = 0;
    timespec read_at{};
    // A change of the mount table is told once, by the poll that sees it: it is taken after
    // the events read with it, which came first.
    bool mounts_changed = false;
    for (;;) {
        if (stop.stop_requested()) return false;
        pollfd ready[3] = {{fd_.get(), POLLIN, 0}, {wake_fd_.get(), POLLIN, 0}, {mounts_ ? mounts_->fd() : -1, POLLPRI, 0}};
        const int polled = ::poll(ready, 3, poll_timeout_ms());
        if (polled < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (polled == 0) {
            // No event before the pause of a file's writes ended.
            report_paused_writes();
            return true;
        }
        // A wake-up is only ever a stop request; it is checked at the top of the loop.
        if (ready[1].revents != 0) continue;
        if ((ready[2].revents & (POLLPRI | POLLERR)) != 0) mounts_changed = true;
        if ((ready[0].revents & POLLIN) == 0 && mounts_changed) {
            take_mount_changes();
            return true;
        }
        read_at = coarse_now();
        n = ::read(fd_.get(), buffer, sizeof buffer);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        break;
    }
    if (n <= 0) return false;
    take_events(buffer, n, sizeof buffer, read_at);
    if (mounts_changed) take_mount_changes();
    return true;
}

std::optional<FileWatchItem> FileWatcher::next_queued() {
    while (pending_.empty() && read_queued_events()) {
    }
    // The queue is read to its end: the files still being written are reported as they are
    // now, since no close or pause will come for them any more.
    if (pending_.empty()) report_awaited(true);
    if (pending_.empty()) return std::nullopt;
    return next();
}

bool FileWatcher::read_queued_events() {
    if (fd_.get() < 0) return false;
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
        pollfd ready{fd_.get(), POLLIN, 0};
        const int polled = ::poll(&ready, 1, 0);
        if (polled < 0 && errno == EINTR) continue;
        if (polled <= 0) return false;
        const timespec read_at = coarse_now();
        const ssize_t n = ::read(fd_.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        take_events(buffer, n, sizeof buffer, read_at);
        return true;
    }
}

void FileWatcher::take_events(const char* buffer, ssize_t n, std::size_t capacity, timespec read_at) {
    // Pauses that ended before these events come before them.
    report_paused_writes();
    const std::uint64_t batch_start = bytes_read_;
    bytes_read_ += static_cast<std::uint64_t>(n);
    for (ssize_t offset = 0; offset + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
        // Events queued after the last listing ended are changes of their own.
        if (!listed_.empty() && batch_start + static_cast<std::uint64_t>(offset) >= listed_due_) listed_.clear();
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
        const std::string_view name = event->len > 0 ? std::string_view(event->name) : std::string_view();
        offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        rest_begin_ = buffer + std::min(offset, n);
        rest_end_ = buffer + n;
        handled_wd_ = event->wd;
        handle(event->wd, event->mask, event->cookie, name);
    }
    rest_begin_ = rest_end_ = nullptr;
    forget_moved_away();
    if (!listed_.empty() && bytes_read_ >= listed_due_) listed_.clear();

    // Every change made before the kernel's queue was seen empty has been read. A read that
    // left room for one more event of any size took the whole queue: the kernel stops only
    // at the end of the queue or at an event that does not fit.
    constexpr auto kLargestEvent = static_cast<ssize_t>(sizeof(inotify_event) + NAME_MAX + 1);
    if (n + kLargestEvent <= static_cast<ssize_t>(capacity)) {
        drained_at_ = read_at;
    } else {
        const timespec now = coarse_now();
        if (queued_bytes(fd_.get()) == 0) drained_at_ = now;
    }
}

bool FileWatcher::close_follows(std::string_view name) const {
    // A writer's create, writes and close come one after the other: a short look suffices.
    constexpr int kLookAhead = 8;
    const char* at = rest_begin_;
    for (int seen = 0; seen < kLookAhead && at != nullptr && at + sizeof(inotify_event) <= rest_end_; ++seen) {
        const auto* event = reinterpret_cast<const inotify_event*>(at);
        if (event->wd == handled_wd_ && (event->mask & IN_CLOSE_WRITE) && event->len > 0 && std::string_view(event->name) == name) {
            return true;
        }
        at += sizeof(inotify_event) + event->len;
    }
    return false;
}

int FileWatcher::poll_timeout_ms() const {
    if (awaited_.empty()) return -1;
    auto earliest = std::chrono::steady_clock::time_point::max();
    for (const auto& [path, awaited] : awaited_) earliest = std::min(earliest, awaited.last_write);
    const auto left = earliest + kWritePause - clock_();
    if (left <= std::chrono::steady_clock::duration::zero()) return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return static_cast<int>(std::min<std::int64_t>(ms, INT_MAX));
}

void FileWatcher::report_paused_writes() { report_awaited(false); }

void FileWatcher::report_awaited(bool all) {
    if (awaited_.empty()) return;
    const auto now = clock_();
    std::vector<std::pair<std::string, bool>> due;
    for (auto at = awaited_.begin(); at != awaited_.end();) {
        if (!all && now - at->second.last_write < kWritePause) {
            ++at;
            continue;
        }
        auto node = awaited_.extract(at++);
        awaited_bytes_ -= node.key().size();
        due.emplace_back(std::move(node.key()), node.mapped().created);
    }
    // In path order, so that files reported together come out the same way every time.
    std::sort(due.begin(), due.end());
    for (auto& [path, created] : due) {
        mark_reported_open(path);
        queue_entry(new_or_modified(created), std::move(path));
    }
}

void FileWatcher::mark_reported_open(const std::string& path) {
    if (reported_open_.size() >= kMaxReportedOpen) reported_open_.clear();
    reported_open_.insert(utils::crypto::short_digest(path));
}

void FileWatcher::note_write(const std::string& path, bool created) {
    auto found = awaited_.find(path);
    if (found == awaited_.end()) {
        // Past the bounds every file awaited is reported now rather than forgotten; a write
        // after its report adds a report at its close or pause.
        if (awaited_.size() >= kMaxAwaited || awaited_bytes_ + path.size() > kAwaitedPathBytes) report_awaited(true);
        found = awaited_.emplace(path, Awaited{}).first;
        awaited_bytes_ += path.size();
    }
    found->second.last_write = clock_();
    found->second.created = found->second.created || created;
}

void FileWatcher::forget_writes(const std::string& path) {
    const auto found = awaited_.find(path);
    if (found != awaited_.end()) {
        awaited_bytes_ -= found->first.size();
        awaited_.erase(found);
    }
    if (!reported_open_.empty()) reported_open_.erase(utils::crypto::short_digest(path));
}

void FileWatcher::forget_writes_within(const std::string& path) {
    for (auto at = awaited_.begin(); at != awaited_.end();) {
        if (!within(at->first, path)) {
            ++at;
            continue;
        }
        awaited_bytes_ -= at->first.size();
        at = awaited_.erase(at);
    }
    // Digests cannot tell which lie below the path: all are let go, which can only add a
    // report at a file's close.
    reported_open_.clear();
}

void FileWatcher::forget_moved_away() {
    // A directory moved away without arriving in a watched tree has left it.
    for (const auto& [cookie, moved] : moved_away_) unwatch_below(moved.path);
    moved_away_.clear();
}

void FileWatcher::handle(int wd, std::uint32_t mask, std::uint32_t cookie, std::string_view name) {
    if (mask & IN_Q_OVERFLOW) {
        pending_.push_back(FileWatchError{"EventsLost", {}});
        timespec since = drained_at_;
        since.tv_sec -= kChangeTimeSlackSeconds;
        walk_changed_since(since);
        return;
    }
    // A rename within the watched trees comes as two events in a row; a directory moved away
    // whose arrival does not follow has left them, and what it queued since is dropped.
    if (!moved_away_.empty() && !((mask & IN_MOVED_TO) && moved_away_.contains(cookie))) forget_moved_away();
    const auto found = watches_.find(wd);
    if (found == watches_.end()) return;

    if (mask & IN_IGNORED) {
        // The watch is gone: its directory was removed or its file system unmounted.
        const std::vector<std::size_t> awaiting = std::move(found->second.awaiting);
        watches_.erase(found);
        if (const auto root = root_of_watch(wd)) {
            roots_[*root].wd = -1;
            root_gone(*root);
        }
        for (const auto index : awaiting) await_root(index);
        return;
    }

    // The watch's entry may be changed or dropped below: what is needed is kept first.
    const PathNodePtr directory = found->second.node;
    if (found->second.tree) handle_tree_event(directory, mask, cookie, name);

    if (mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
        if (const auto root = root_of_watch(wd)) root_gone(*root);
        const auto still = watches_.find(wd);
        if (still != watches_.end()) {
            const std::vector<std::size_t> awaiting = still->second.awaiting;
            for (const auto index : awaiting) {
                stop_awaiting(wd, index);
                await_root(index);
            }
        }
        return;
    }
    if ((mask & (IN_CREATE | IN_MOVED_TO)) && !name.empty()) {
        std::vector<std::size_t> nearer;
        roots_awaited_by(wd, name, nearer);
        for (const auto index : nearer) {
            stop_awaiting(wd, index);
            await_root(index);
        }
    }
}

void FileWatcher::handle_tree_event(const PathNodePtr& directory, std::uint32_t mask, std::uint32_t cookie,
                                    std::string_view name) {
    const std::string path = name.empty() ? path_of_node(directory) : join(path_of_node(directory), name);
    const bool is_dir = (mask & IN_ISDIR) != 0;
    // What is queued keeps the name beside the node of its directory's watch.
    auto queue = [this, &directory, name](FileChange change) { queue_entry(change, directory, name); };
    // An entry found by a listing that has an event of its own is reported by that event,
    // as new here; a change of attributes alone leaves the listing's report, still to come,
    // in place.
    if ((mask & IN_ATTRIB) && is_listed(path)) return;
    const bool listed = !listed_.empty() && drop_listed(path);

    if ((mask & IN_MODIFY) && !is_dir) {
        note_write(path, listed);
        return;
    }

    if (mask & IN_CREATE) {
        if (is_dir) {
            queue(FileChange::Created);
            watch_new_directory(directory, name, path, true);
            return;
        }
        // A regular file whose writer is still at work is reported at its close, or once its
        // writes have paused, counted from now when none come: a writer that keeps it open
        // unwritten, or writes through a name outside the watch, holds it back no longer.
        // One complete as it appears (a hard link, a writer already done) is reported now;
        // when a close of it is still queued, that close's report takes this one's place.
        // An empty one waits like one being written: a file made by open() is named before
        // its writer holds it open, so it can look complete and then be written; its close
        // or the pause reports it once, with its content. One whose writer's close is
        // already among the events just read is left to that close, with no look at the file
        // or its writers: whatever it is, the close reports it.
        if (close_follows(name)) {
            note_write(path, true);
            return;
        }
        struct stat info {};
        if (lstat_path(path, info) == 0 && S_ISREG(info.st_mode)) {
            if (info.st_size > 0 && open_for_writing(path) == WriteState::NotOpen) {
                report_listed(directory, name, path);
                hold_listed_until_queue_read();
                return;
            }
            note_write(path, true);
            return;
        }
        queue(FileChange::Created);
        return;
    }
    if (mask & IN_CLOSE_WRITE) {
        // Reported while open, after a pause in its writes, and not written since: nothing new.
        const auto awaited = awaited_.find(path);
        const bool written_since = awaited != awaited_.end();
        const bool created = (written_since && awaited->second.created) || listed;
        if (written_since) {
            awaited_bytes_ -= awaited->first.size();
            awaited_.erase(awaited);
        }
        const bool reported = !reported_open_.empty() && reported_open_.erase(utils::crypto::short_digest(path)) > 0;
        if (reported && !written_since) return;
        queue(new_or_modified(created));
        return;
    }
    if (mask & IN_ATTRIB) {
        // A file still being written after its creation is reported once, at its close.
        const auto awaited = awaited_.find(path);
        if (awaited != awaited_.end() && awaited->second.created) return;
        queue(FileChange::Modified);
        return;
    }
    if (mask & IN_MOVED_FROM) {
        forget_writes(path);
        if (is_dir) moved_away_[cookie] = MovedAway{path, watched_node(directory, name, path)};
        queue(FileChange::Modified);
        return;
    }
    if (mask & IN_MOVED_TO) {
        queue(FileChange::Modified);
        if (!is_dir) return;
        // Renamed within the watched trees: its watches stay and take the new path. Moved in
        // from elsewhere: it is new here, and so is everything inside it.
        const auto from = moved_away_.find(cookie);
        if (from != moved_away_.end()) {
            // Its node takes the new place, and with it every directory below.
            if (const PathNodePtr moved = from->second.node) {
                moved->parent = directory;
                moved->name = name;
                path_node_.reset();
            }
            moved_away_.erase(from);
        } else {
            watch_new_directory(directory, name, path, true);
        }
        return;
    }
    if (mask & (IN_DELETE | IN_DELETE_SELF)) {
        forget_writes(path);
        queue(FileChange::Removed);
        return;
    }
    queue(FileChange::Other);
}

void FileWatcher::walk_changed_since(timespec since) {
    // Marks of files being written may have lost their close; the walk reports those files.
    for (auto& [path, awaited] : awaited_) awaited.created = false;
    reported_open_.clear();
    // The files found, and the folders whose arrival was lost, are reported once the walk is
    // done, in the order they last changed (by their change time, then modification time,
    // then name; a folder's change time is that of its last entry made or removed): the order
    // they were written in as far as their times tell, since the events that would have told
    // it are lost.
    std::vector<ChangedEntry> changed;
    for (std::size_t index = 0; index < roots_.size(); ++index) {
        if (!roots_[index].present) continue;
        const std::string root = roots_[index].path;
        struct stat info {};
        if (stat_path(system_path(root), info) != 0) {
            root_gone(index);
            continue;
        }
        if (!S_ISDIR(info.st_mode)) {
            if (changed_since(info, since)) pending_.push_back(change_of(FileChange::Modified, root, std::chrono::steady_clock::now()));
            continue;
        }
        const auto root_watch = watches_.find(roots_[index].wd);
        const PathNodePtr root_node =
            root_watch != watches_.end() && root_watch->second.node ? root_watch->second.node : path_node(root);
        for_each_entry(root_node, [this, &since, &changed](const PathNodePtr& folder, const std::string& folder_path,
                                                           std::string_view name, bool is_dir) -> PathNodePtr {
            const std::string path = join(folder_path, name);
            if (!is_dir) {
                struct stat entry_info {};
                if (lstat_path(path, entry_info) == 0 && changed_since(entry_info, since)) {
                    changed.push_back(ChangedEntry{entry_info.st_ctim, entry_info.st_mtim, folder, std::string(name)});
                }
                return nullptr;
            }
            const int wd = add_watch(path, kTreeMask);
            if (wd < 0) return nullptr;
            const auto known = watches_.find(wd);
            const bool watched = known != watches_.end() && known->second.tree;
            PathNodePtr node = add_tree_watch(wd, folder, name);
            if (watched || !node) return node;
            // A directory whose arrival was lost: everything in it is new here.
            struct stat folder_info {};
            if (lstat_path(path, folder_info) != 0) folder_info = {};
            changed.push_back(ChangedEntry{folder_info.st_ctim, folder_info.st_mtim, folder, std::string(name), node});
            return nullptr;
        });
    }
    std::sort(changed.begin(), changed.end(), [](const ChangedEntry& a, const ChangedEntry& b) {
        if (!same_time(a.changed, b.changed)) return before(a.changed, b.changed);
        if (!same_time(a.modified, b.modified)) return before(a.modified, b.modified);
        return a.name < b.name;
    });
    for (const auto& entry : changed) {
        if (!entry.node) {
            queue_entry(FileChange::Modified, entry.folder, entry.name);
            continue;
        }
        queue_entry(FileChange::Created, entry.folder, entry.name);
        watch_tree(entry.node, true);
    }
}

void FileWatcher::take_mount_changes() {
    if (!mounts_) return;
    for (const auto& change : mounts_->changes()) {
        if (change.present) mount_appeared(change.path);
        else mount_gone(change.path);
    }
}

std::optional<std::size_t> FileWatcher::root_holding(const std::string& path) const {
    for (std::size_t i = 0; i < roots_.size(); ++i) {
        if (roots_[i].present && within(path, roots_[i].path)) return i;
    }
    return std::nullopt;
}

PathNodePtr FileWatcher::tree_node_at(const std::string& path) {
    for (const auto& [wd, watch] : watches_) {
        if (watch.tree && watch.node && path_of(*watch.node) == path) return watch.node;
    }
    return nullptr;
}

void FileWatcher::mount_appeared(const std::string& path) {
    const auto root = root_holding(path);
    if (!root) return;
    struct stat info {};
    if (stat_path(path, info) != 0) return;
    if (!S_ISDIR(info.st_mode)) {
        // A file mounted over a file: its content is another's now.
        queue_entry(FileChange::Modified, path);
        return;
    }
    const bool is_root = path == roots_[*root].path;
    PathNodePtr folder;
    std::string name = path;
    if (!is_root) {
        const auto slash = path.rfind('/');
        folder = tree_node_at(slash == 0 ? std::string("/") : path.substr(0, slash));
        // Its folder not watched yet: the folder's own listing, when it is, finds the mount.
        if (!folder) return;
        name = path.substr(slash + 1);
    }
    const int wd = add_watch(path, is_root ? kWatchMask : kTreeMask);
    if (wd < 0) return;
    // Already watched: its folder's arrival, read after the mount, found it.
    const auto known = watches_.find(wd);
    if (known != watches_.end() && known->second.tree) return;
    // What it holds was put there before its watch: all of it is new here, as in a folder
    // moved in.
    if (const PathNodePtr node = add_tree_watch(wd, folder, name)) watch_tree(node, true);
}

void FileWatcher::mount_gone(const std::string& path) {
    const auto root = root_holding(path);
    if (!root) return;
    // The watches at or below the mount point whose paths lead to another directory now are
    // those of the file system that went away (the kernel drops them itself only when that
    // file system is not mounted anywhere else any more).
    std::vector<int> stale;
    for (const auto& [wd, watch] : watches_) {
        if (!watch.tree || !watch.node) continue;
        const std::string watched = path_of(*watch.node);
        if (!within(watched, path)) continue;
        const bool a_root = std::any_of(roots_.begin(), roots_.end(), [&watched](const Root& r) { return r.path == watched; });
        const int now = add_watch(watched, (a_root ? kWatchMask : kTreeMask) | IN_MASK_ADD, false);
        if (now == wd) continue;
        stale.push_back(wd);
        // A directory that no watch stood for: it is taken below as part of the folder
        // revealed, or not at all.
        if (now >= 0 && !watches_.contains(now)) ::inotify_rm_watch(fd_.get(), now);
    }
    for (const int wd : stale) {
        ::inotify_rm_watch(fd_.get(), wd);
        watches_.erase(wd);
        for (auto& r : roots_) {
            if (r.wd == wd) r.wd = -1;
        }
    }
    path_node_.reset();
    // The folder the mount covered is watched as it was; one that never was is new here.
    struct stat info {};
    if (stat_path(path, info) != 0 || !S_ISDIR(info.st_mode)) return;
    const bool is_root = path == roots_[*root].path;
    const int wd = add_watch(path, is_root ? kWatchMask : kTreeMask);
    if (wd < 0) return;
    if (is_root) roots_[*root].wd = wd;
    const auto known = watches_.find(wd);
    if (known != watches_.end() && known->second.tree) return;
    PathNodePtr folder;
    std::string name = path;
    if (!is_root) {
        const auto slash = path.rfind('/');
        folder = tree_node_at(slash == 0 ? std::string("/") : path.substr(0, slash));
        if (!folder) {
            ::inotify_rm_watch(fd_.get(), wd);
            return;
        }
        name = path.substr(slash + 1);
    }
    if (const PathNodePtr node = add_tree_watch(wd, folder, name)) watch_tree(node, true);
}

}  // namespace zelto::platform
