// The file watch's watched paths themselves: one that is removed (or moved away) is reported
// as gone and awaited, through a watch on the nearest directory that still exists, and
// watched again, its contents reported as new, once it is back.
#include "platform/file_events.h"

#include <sys/inotify.h>

#include <algorithm>
#include <cerrno>

#include "platform/file_events_masks.h"
#include "platform/tree_paths.h"

namespace zelto::platform {

std::optional<std::size_t> FileWatcher::root_of_watch(int wd) const {
    for (std::size_t i = 0; i < roots_.size(); ++i) {
        if (roots_[i].present && roots_[i].wd == wd) return i;
    }
    return std::nullopt;
}

void FileWatcher::root_gone(std::size_t index) {
    if (!roots_[index].present) return;
    const std::string path = roots_[index].path;
    unwatch_below(path);
    roots_[index].present = false;
    roots_[index].wd = -1;
    forget_writes_within(path);
    pending_.push_back(WatchedPathChange{path, false});
    // Watched paths nested inside went with it when it was moved away.
    for (std::size_t i = 0; i < roots_.size(); ++i) {
        if (i != index && roots_[i].present && within(roots_[i].path, path) && !path_exists(roots_[i].path)) {
            root_gone(i);
        }
    }
    await_root(index);
}

void FileWatcher::await_root(std::size_t index) {
    const std::string path = roots_[index].path;
    if (roots_[index].present) return;
    // Each round moves one directory nearer, so the path's depth bounds the rounds.
    const auto depth = static_cast<std::size_t>(std::count(path.begin(), path.end(), '/')) + 2;
    for (std::size_t round = 0; round < depth; ++round) {
        if (path_exists(path)) {
            restore_root(index);
            return;
        }
        const std::string directory = nearest_existing_directory(path);
        const int wd = add_watch(directory, kAwaitMask);
        // A directory gone meanwhile: the next round tries one nearer the root.
        if (wd < 0 && errno == ENOENT) continue;
        if (wd < 0) return;
        auto [entry, added] = watches_.try_emplace(wd);
        if (added) entry->second.node = path_node(directory);
        auto& awaiting = entry->second.awaiting;
        if (std::find(awaiting.begin(), awaiting.end(), index) == awaiting.end()) awaiting.push_back(index);
        // The path may have come back, or nearer, while the watch was being added.
        if (!path_exists(path) && nearest_existing_directory(path) == directory) return;
        stop_awaiting(wd, index);
    }
}

void FileWatcher::stop_awaiting(int wd, std::size_t index) {
    const auto found = watches_.find(wd);
    if (found == watches_.end()) return;
    auto& awaiting = found->second.awaiting;
    awaiting.erase(std::remove(awaiting.begin(), awaiting.end(), index), awaiting.end());
    if (awaiting.empty() && !found->second.tree) {
        ::inotify_rm_watch(fd_.get(), wd);
        watches_.erase(found);
    }
}

void FileWatcher::roots_awaited_by(int wd, std::string_view created, std::vector<std::size_t>& out) const {
    const auto found = watches_.find(wd);
    if (found == watches_.end()) return;
    const std::string arrived = join(path_of(*found->second.node), created);
    for (const auto index : found->second.awaiting) {
        if (within(roots_[index].path, arrived)) out.push_back(index);
    }
}

void FileWatcher::restore_root(std::size_t index) {
    Root& root = roots_[index];
    const int wd = add_watch(root.path, kWatchMask);
    if (wd < 0) return;
    root.present = true;
    root.wd = wd;
    const PathNodePtr node = add_tree_watch(wd, nullptr, root.path);
    pending_.push_back(WatchedPathChange{root.path, true});
    // What it holds now may have been put there before the watch: all of it is new here.
    if (is_directory(root.path)) watch_tree(node, true);
    else report_listed(root.path);
}

}  // namespace zelto::platform
