#include "platform/reachable_path.h"

#include <fcntl.h>
#include <linux/limits.h>

#include <algorithm>

namespace zelto::platform {

namespace {

// Opens the folder `directory` (any length; "" is the working folder) for path lookups only, one piece of fewer than
// PATH_MAX bytes at a time, each piece looked up from the folder the previous one reached.
utils::FileDescriptor open_folder(std::string_view directory) {
    utils::FileDescriptor folder;
    int at = AT_FDCWD;
    if (directory.starts_with('/')) {
        folder = utils::FileDescriptor(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (folder.get() < 0) return {};
        at = folder.get();
    }
    constexpr std::size_t kPiece = PATH_MAX - 1;
    for (;;) {
        // Repeated separators name the same folder; a piece must never start with one.
        while (directory.starts_with('/')) directory.remove_prefix(1);
        if (directory.empty()) break;
        std::size_t end = directory.size();
        if (end > kPiece) {
            end = directory.rfind('/', kPiece);
            // One name longer than any piece: no folder can hold it.
            if (end == std::string_view::npos) return {};
        }
        const std::string piece(directory.substr(0, end));
        utils::FileDescriptor next(::openat(at, piece.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (next.get() < 0) return {};
        folder = std::move(next);
        at = folder.get();
        directory.remove_prefix(std::min(directory.size(), end + 1));
    }
    return folder;
}

}  // namespace

ReachablePath::ReachablePath(std::string_view path) : path_(path) {
    if (path.size() < PATH_MAX) return;
    std::string_view trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
    const auto slash = trimmed.rfind('/');
    if (slash == std::string_view::npos) return;
    const std::string_view name = trimmed.substr(slash + 1);
    parent_ = open_folder(slash == 0 ? std::string_view("/") : trimmed.substr(0, slash));
    if (parent_.get() < 0) return;
    path_ = "/proc/self/fd/" + std::to_string(parent_.get()) + "/" + std::string(name);
}

int stat_path(std::string_view path, struct stat& info) {
    const ReachablePath reachable(path);
    return ::stat(reachable.c_str(), &info);
}

int lstat_path(std::string_view path, struct stat& info) {
    const ReachablePath reachable(path);
    return ::lstat(reachable.c_str(), &info);
}

DIR* open_directory(std::string_view path) {
    const ReachablePath reachable(path);
    return ::opendir(reachable.c_str());
}

}  // namespace zelto::platform
