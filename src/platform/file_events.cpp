#include "platform/file_events.h"

#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace zelto::platform {

namespace {

// What every watch listens for. Content changes are taken when the writer closes the
// file, so that a file being written is reported once it is complete, not once per write.
constexpr std::uint32_t kWatchMask = IN_CREATE | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO |
                                     IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF;
// Directories found below a watched path: never through a link, only real directories.
constexpr std::uint32_t kTreeMask = kWatchMask | IN_ONLYDIR | IN_DONT_FOLLOW;

std::string join(std::string_view directory, std::string_view name) {
    std::string path(directory);
    if (path.empty() || path.back() != '/') path += '/';
    path += name;
    return path;
}

// The watched path as events will name it: without trailing separators (except "/").
std::string watch_path(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

std::string add_watch_error(int code) {
    if (code == ENOSPC) return "the system's limit on file watches has been reached";
    return std::strerror(code);
}

void append_quoted(std::string& out, std::string_view text) {
    out += '"';
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
}

}  // namespace

std::string FileWatchError::debug_text() const {
    std::string text = "FileWatchError { kind: " + kind + ", paths: [";
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (i > 0) text += ", ";
        append_quoted(text, paths[i]);
    }
    text += "] }";
    return text;
}

Result<FileWatcher> FileWatcher::create() {
    const int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (fd < 0) return make_error(std::strerror(errno));
    const int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd < 0) {
        const int code = errno;
        ::close(fd);
        return make_error(std::strerror(code));
    }
    return FileWatcher(fd, wake_fd);
}

FileWatcher::FileWatcher(int fd, int wake_fd) : fd_(fd), wake_fd_(wake_fd) {}

FileWatcher::FileWatcher(FileWatcher&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      wake_fd_(std::exchange(other.wake_fd_, -1)),
      watches_(std::move(other.watches_)),
      pending_(std::move(other.pending_)) {}

FileWatcher& FileWatcher::operator=(FileWatcher&& other) noexcept {
    if (this != &other) {
        close_descriptors();
        fd_ = std::exchange(other.fd_, -1);
        wake_fd_ = std::exchange(other.wake_fd_, -1);
        watches_ = std::move(other.watches_);
        pending_ = std::move(other.pending_);
    }
    return *this;
}

FileWatcher::~FileWatcher() { close_descriptors(); }

void FileWatcher::close_descriptors() {
    if (fd_ >= 0) ::close(fd_);
    if (wake_fd_ >= 0) ::close(wake_fd_);
}

Result<void> FileWatcher::watch_recursive(const std::string& path) {
    const int wd = ::inotify_add_watch(fd_, path.c_str(), kWatchMask);
    if (wd < 0) return make_error(add_watch_error(errno));
    std::string root = watch_path(path);
    watches_[wd] = root;
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) watch_tree(root, false);
    return ok_result();
}

void FileWatcher::watch_tree(const std::string& root, bool report) {
    std::vector<std::string> directories{root};
    while (!directories.empty()) {
        const std::string directory = std::move(directories.back());
        directories.pop_back();
        DIR* stream = ::opendir(directory.c_str());
        if (stream == nullptr) continue;
        while (const dirent* entry = ::readdir(stream)) {
            const std::string_view name = entry->d_name;
            if (name == "." || name == "..") continue;
            std::string path = join(directory, name);
            bool is_directory = entry->d_type == DT_DIR;
            if (entry->d_type == DT_UNKNOWN) {
                struct stat info {};
                is_directory = ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
            }
            if (report) pending_.push_back(FileChangeEvent{FileChange::Created, {path}});
            if (!is_directory) continue;
            const int wd = ::inotify_add_watch(fd_, path.c_str(), kTreeMask);
            if (wd < 0) continue;
            watches_[wd] = path;
            directories.push_back(std::move(path));
        }
        ::closedir(stream);
    }
}

std::optional<FileWatchItem> FileWatcher::next(std::stop_token stop) {
    if (stop.stop_requested()) return std::nullopt;
    if (pending_.empty()) {
        const int wake_fd = wake_fd_;
        std::stop_callback wake_on_stop(stop, [wake_fd] {
            const std::uint64_t one = 1;
            (void)!::write(wake_fd, &one, sizeof one);
        });
        while (pending_.empty()) {
            if (!read_events(stop)) return std::nullopt;
        }
    }
    FileWatchItem item = std::move(pending_.front());
    pending_.pop_front();
    return item;
}

bool FileWatcher::read_events(const std::stop_token& stop) {
    if (fd_ < 0 || wake_fd_ < 0) return false;
    alignas(inotify_event) char buffer[64 * 1024];
    ssize_t n = 0;
    for (;;) {
        if (stop.stop_requested()) return false;
        pollfd ready[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        if (::poll(ready, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // A wake-up is only ever a stop request; it is checked at the top of the loop.
        if (ready[1].revents != 0) continue;
        n = ::read(fd_, buffer, sizeof buffer);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        break;
    }
    if (n <= 0) return false;
    for (ssize_t offset = 0; offset + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
        const std::string_view name = event->len > 0 ? std::string_view(event->name) : std::string_view();
        handle(event->wd, event->mask, name);
        offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
    return true;
}

void FileWatcher::handle(int wd, std::uint32_t mask, std::string_view name) {
    if (mask & IN_Q_OVERFLOW) {
        pending_.push_back(FileWatchError{"EventsLost", {}});
        return;
    }
    const auto found = watches_.find(wd);
    if (found == watches_.end()) return;
    if (mask & IN_IGNORED) {
        watches_.erase(found);
        return;
    }
    std::string path = name.empty() ? found->second : join(found->second, name);

    FileChange change = FileChange::Other;
    if (mask & IN_CREATE) change = FileChange::Created;
    else if (mask & (IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO)) change = FileChange::Modified;
    else if (mask & (IN_DELETE | IN_DELETE_SELF)) change = FileChange::Removed;

    // A directory that arrives in a watched tree is watched too; a renamed one keeps its
    // watches, which then take its new path.
    const bool new_directory = (mask & IN_ISDIR) && (mask & (IN_CREATE | IN_MOVED_TO));
    std::string directory = new_directory ? path : std::string();
    pending_.push_back(FileChangeEvent{change, {std::move(path)}});
    if (!new_directory) return;
    const int child = ::inotify_add_watch(fd_, directory.c_str(), kTreeMask);
    if (child < 0) return;
    watches_[child] = directory;
    watch_tree(directory, (mask & IN_CREATE) != 0);
}

}  // namespace zelto::platform
