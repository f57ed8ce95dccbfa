#include "av/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>

#include "av/scanner.h"
#include "logging/log.h"
#include "platform/file_read.h"
#include "utils/log_text.h"

namespace zelto::av::scanner {

namespace {

constexpr std::array<std::string_view, 4> kSkippedNames = {".git", ".cache", ".DS_Store", "node_modules"};

bool is_skipped_name(std::string_view name) {
    for (std::string_view skipped : kSkippedNames) {
        if (name == skipped) return true;
    }
    return false;
}

std::string join(const std::string& directory, std::string_view name) {
    std::string path = directory;
    if (path.empty() || path.back() != '/') path.push_back('/');
    path.append(name);
    return path;
}

/// The entries of a directory (without "." and ".."), or none when it cannot be listed. One
/// that cannot be opened for want of descriptors, even after the retries, is logged: the
/// files below it go unscanned in this pass.
std::optional<std::vector<FolderWalk::Name>> list_directory(const std::string& path, const std::stop_token& stop) {
    const int fd = platform::open_retrying(path, O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC, stop);
    if (fd < 0) {
        const int code = errno;
        if ((code == EMFILE || code == ENFILE) && !stop.stop_requested()) {
            logging::warn(kTarget, "AV scan could not list {}: {}", utils::log_text(path), std::strerror(code));
        }
        return std::nullopt;
    }
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return std::nullopt;
    }
    std::vector<FolderWalk::Name> names;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (!entry) break;  // the end, or an entry that cannot be read: the listing ends there
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        names.push_back({std::string(name), entry->d_type == DT_REG});
    }
    ::closedir(dir);
    return names;
}

}  // namespace

FolderWalk::FolderWalk(std::string root) { stack_.push_back({std::move(root), 0}); }

bool FolderWalk::open_next_directory(const std::stop_token& stop) {
    while (!stack_.empty()) {
        if (stop.stop_requested()) return false;
        Pending pending = std::move(stack_.back());
        stack_.pop_back();
        if (pending.depth > kMaxWalkDepth) continue;
        auto names = list_directory(pending.path, stop);
        if (!names) continue;
        directory_ = std::move(pending.path);
        depth_ = pending.depth;
        names_ = std::move(*names);
        next_name_ = 0;
        return true;
    }
    return false;
}

std::optional<WalkEntry> FolderWalk::next(std::stop_token stop) {
    while (next_name_ >= names_.size()) {
        if (!open_next_directory(stop)) return std::nullopt;
    }
    if (stop.stop_requested()) return std::nullopt;
    const Name& name = names_[next_name_++];
    std::string path = join(directory_, name.text);
    // An entry listed as a regular file cannot be a directory (a link to one is listed as
    // a link): only the other entries need a stat to tell.
    if (name.regular) return WalkEntry{std::move(path), WalkEntry::Kind::other};

    struct stat info {};
    if (::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
        if (is_skipped_name(name.text)) return WalkEntry{std::move(path), WalkEntry::Kind::skipped_directory};
        stack_.push_back({path, depth_ + 1});
        return WalkEntry{std::move(path), WalkEntry::Kind::directory};
    }
    return WalkEntry{std::move(path), WalkEntry::Kind::other};
}

}  // namespace zelto::av::scanner
