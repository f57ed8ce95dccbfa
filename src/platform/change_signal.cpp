#include "platform/change_signal.h"

#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace zelto::platform {
namespace {

// The file itself: content, truncation, attributes (times, mode, links), and its inode
// going away or moving. Links are not followed: a link put in its place breaks the signal.
constexpr std::uint32_t kFileEvents =
    IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF | IN_DONT_FOLLOW;
// Its directory: a name created, moved in or out, removed; the directory itself going.
constexpr std::uint32_t kDirectoryEvents =
    IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

std::string directory_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

bool is_link(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace

std::unique_ptr<FileChangeSignal> FileChangeSignal::watch(const std::string& path) {
    if (path.empty() || is_link(path)) return nullptr;
    utils::FileDescriptor fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (fd.get() < 0) return nullptr;
    if (::inotify_add_watch(fd.get(), directory_of(path).c_str(), kDirectoryEvents) < 0) return nullptr;
    std::unique_ptr<FileChangeSignal> signal(new FileChangeSignal(std::move(fd), path));
    signal->watch_file();
    return signal;
}

FileChangeSignal::FileChangeSignal(utils::FileDescriptor fd, std::string path)
    : fd_(std::move(fd)), path_(std::move(path)) {}

void FileChangeSignal::watch_file() {
    // A missing file is no fault: its creation shows on the directory's watch.
    file_watch_ = ::inotify_add_watch(fd_.get(), path_.c_str(), kFileEvents);
    if (file_watch_ < 0 && errno != ENOENT) broken_.store(true);
    if (is_link(path_)) broken_.store(true);
}

bool FileChangeSignal::may_name_another_file(const char* events, std::size_t length) const {
    if (file_watch_ < 0) return true;
    for (std::size_t at = 0; at + sizeof(struct inotify_event) <= length;) {
        struct inotify_event event {};
        std::memcpy(&event, events + at, sizeof event);
        // Writes and attribute changes of the watched file leave the path naming it; any
        // name created, moved or removed in the directory, the file going away and a lost
        // queue may not.
        if (event.wd != file_watch_ || (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_Q_OVERFLOW))) {
            return true;
        }
        at += sizeof event + event.len;
    }
    return false;
}

std::uint64_t FileChangeSignal::mark() {
    std::lock_guard lock(mark_mutex_);
    int pending = 0;
    if (::ioctl(fd_.get(), FIONREAD, &pending) != 0) {
        broken_.store(true);
        return generation_.load();
    }
    if (pending != 0) {
        generation_.fetch_add(1);
        // The events queued when asked for, at least; bounded: events that keep coming only
        // leave the signal not quiet.
        alignas(struct inotify_event) char buffer[4096];
        bool rewatch = false;
        std::size_t taken = 0;
        for (int reads = 0; reads < 64 && taken < static_cast<std::size_t>(pending); ++reads) {
            const ssize_t got = ::read(fd_.get(), buffer, sizeof buffer);
            if (got <= 0) break;
            taken += static_cast<std::size_t>(got);
            rewatch = rewatch || may_name_another_file(buffer, static_cast<std::size_t>(got));
        }
        // The file may be another one now (replaced, created): the watch goes on the file
        // the path names at this moment, before the caller reads it. Events of the watched
        // file alone (its writes) leave the watch as it is.
        if (rewatch || taken < static_cast<std::size_t>(pending)) watch_file();
    }
    return generation_.load();
}

bool FileChangeSignal::quiet(std::uint64_t mark) const {
    if (broken_.load()) return false;
    int pending = 0;
    if (::ioctl(fd_.get(), FIONREAD, &pending) != 0 || pending != 0) return false;
    return generation_.load() == mark;
}

}  // namespace zelto::platform
