#include "grpc/alert_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <list>
#include <mutex>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "config/base_path.h"
#include "config/path_text.h"
#include "config/served_files.h"
#include "utils/file_descriptor.h"

namespace zelto::grpc::client {
namespace {

std::string system_text(int error) { return std::system_category().message(error); }

/// Serialises the appends of the whole process. A lock of the file itself would let any user
/// who can open it for reading (flock needs no write access) hold up every submission.
std::mutex& append_mutex() {
    static std::mutex mutex;
    return mutex;
}

/// True when the file of `fd`, `size` bytes long, ends with a line feed (or is empty).
bool ends_with_line_feed(int fd, off_t size) {
    if (size <= 0) return true;
    char last = '\n';
    ssize_t n;
    do {
        n = ::pread(fd, &last, 1, size - 1);
    } while (n < 0 && errno == EINTR);
    return n != 1 || last == '\n';
}

/// True when `path` may be opened through a symbolic link under `links`.
bool may_follow(const std::string& path, LinkRule links) {
    if (links != LinkRule::follow_in_private_directory) return links == LinkRule::follow;
    auto directory = std::filesystem::path(path).parent_path();
    if (directory.empty()) directory = ".";
    struct stat info {};
    return ::stat(directory.c_str(), &info) == 0 && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

std::string executable_alert_log_path() { return config::join_path(get_base_path(), "alert.log"); }

std::string served_alert_log_path() { return config::served_files().alert_log; }

namespace {

/// An alert log kept open between appends, with what its path showed when it was opened.
/// It is appended to again only while the path still shows the same: the same file (or the
/// same link to it), with the same owner and mode. A log that was rotated, deleted or
/// replaced (by a link, a FIFO, another file), or whose owner or mode changed, is opened
/// anew under the usual rules.
struct KeptLog {
    utils::FileDescriptor file;
    dev_t device = 0;  ///< of what lstat shows at the path: the file, or the link to it
    ino_t inode = 0;
    mode_t mode = 0;
    uid_t owner = 0;
    gid_t group = 0;
    LinkRule links = LinkRule::refuse;
    const platform::OwnFiles* recorded_in = nullptr;
    /// The file's length after the last whole append through this descriptor (it then ends
    /// with a line feed); -1 when unknown.
    off_t end = -1;
};

/// Logs kept open at most; beyond that the one used longest ago is closed.
constexpr std::size_t kMaxKeptLogs = 8;

/// The kept logs by path, oldest use first. Guarded by append_mutex().
std::list<std::pair<std::string, KeptLog>>& kept_logs() {
    static auto* const logs = new std::list<std::pair<std::string, KeptLog>>;
    return *logs;
}

bool same_place(const KeptLog& kept, const struct stat& seen) {
    return seen.st_dev == kept.device && seen.st_ino == kept.inode && seen.st_mode == kept.mode &&
           seen.st_uid == kept.owner && seen.st_gid == kept.group;
}

/// The kept log of `path` when the path still shows what it showed at the open, moved to
/// the end of the list; none (and the stale one closed) otherwise. `seen` is what the path
/// showed.
KeptLog* still_kept(const std::string& path, LinkRule links, struct stat& seen) {
    auto& logs = kept_logs();
    const auto found = std::find_if(logs.begin(), logs.end(), [&path](const auto& entry) { return entry.first == path; });
    if (found == logs.end()) return nullptr;
    const KeptLog& kept = found->second;
    const bool same = ::lstat(path.c_str(), &seen) == 0 && same_place(kept, seen) && kept.links == links &&
                      (!S_ISLNK(seen.st_mode) || may_follow(path, links));
    if (!same) {
        logs.erase(found);
        return nullptr;
    }
    logs.splice(logs.end(), logs, found);
    return &logs.back().second;
}

/// Opens `path` for appending under `links`; `missing` tells whether the open failed
/// because a directory above the file does not exist. Kept (when the path shows the opened
/// file, or a link to it) or given once in `once`.
Result<KeptLog*> open_log(const std::string& path, mode_t mode, LinkRule links, bool& missing, KeptLog& once) {
    // Not blocking on the open: a FIFO in the file's place is refused below instead of hanging.
    int flags = O_CREAT | O_APPEND | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    if (!may_follow(path, links)) flags |= O_NOFOLLOW;
    // Read access shows whether the file ends with a line feed; a file that may only be
    // written is still appended to.
    utils::FileDescriptor file(::open(path.c_str(), flags | O_RDWR, mode));
    if (file.get() < 0 && errno == EACCES) file = utils::FileDescriptor(::open(path.c_str(), flags | O_WRONLY, mode));
    if (file.get() < 0) {
        const int error = errno;
        missing = error == ENOENT;
        return make_error(fmt::format("cannot open {}: {}", path, system_text(error)));
    }
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) return make_error(fmt::format("cannot open {}: {}", path, system_text(errno)));
    if (!S_ISREG(info.st_mode)) return make_error(fmt::format("cannot open {}: not a regular file", path));

    KeptLog log;
    log.file = std::move(file);
    log.links = links;
    struct stat seen {};
    // What the path shows now must lead to the opened file; after a swap in between the
    // descriptor serves this one append only.
    bool keep = ::lstat(path.c_str(), &seen) == 0;
    if (keep && !S_ISLNK(seen.st_mode)) keep = seen.st_dev == info.st_dev && seen.st_ino == info.st_ino;
    log.device = seen.st_dev;
    log.inode = seen.st_ino;
    log.mode = seen.st_mode;
    log.owner = seen.st_uid;
    log.group = seen.st_gid;
    if (!keep) {
        once = std::move(log);
        return &once;
    }
    auto& logs = kept_logs();
    if (logs.size() >= kMaxKeptLogs) logs.pop_front();
    logs.emplace_back(path, std::move(log));
    return &logs.back().second;
}

/// Closes the kept log of `path` (after a failed write: the next append opens it anew).
void forget_log(const std::string& path) {
    auto& logs = kept_logs();
    logs.remove_if([&path](const auto& entry) { return entry.first == path; });
}

/// append_entry; `missing` tells whether the open failed because a directory above the file
/// does not exist.
Result<void> append_to(const std::string& path, std::string_view entry, mode_t mode, LinkRule links,
                       platform::OwnFiles* own_files, bool& missing) {
    missing = false;
    // The lock keeps the length read here valid until the write: no entry of this daemon
    // lands in between, so cutting back removes only what this write added.
    const std::lock_guard lock(append_mutex());
    KeptLog once;
    struct stat info {};
    KeptLog* log = still_kept(path, links, info);
    // A kept log that the path shows itself (no link) was just looked at: its length is known.
    const bool length_known = log != nullptr && !S_ISLNK(info.st_mode);
    if (log == nullptr) {
        auto opened = open_log(path, mode, links, missing, once);
        if (!opened) return opened.error();
        log = *opened;
    }
    if (own_files && log->recorded_in != own_files) {
        own_files->add(log->file.get());
        log->recorded_in = own_files;
    }
    if (!length_known && ::fstat(log->file.get(), &info) != 0) {
        const int error = errno;
        forget_log(path);
        return make_error(fmt::format("cannot open {}: {}", path, system_text(error)));
    }
    const off_t before = info.st_size;

    std::string mended;
    std::string_view data = entry;
    // A file still as long as after this daemon's last whole entry ends with its line feed.
    if (before != log->end && !ends_with_line_feed(log->file.get(), before)) {
        mended.reserve(entry.size() + 1);
        mended.append("\n").append(entry);
        data = mended;
    }

    ssize_t written;
    do {
        written = ::write(log->file.get(), data.data(), data.size());
    } while (written < 0 && errno == EINTR);
    if (written < 0) {
        const int error = errno;
        forget_log(path);
        return make_error(fmt::format("cannot write {}: {}", path, system_text(error)));
    }
    // A second write could interleave with another submitter's entry: a short write is a
    // failure, and the part that was written is taken back.
    if (static_cast<std::size_t>(written) != data.size()) {
        const bool taken_back = ::ftruncate(log->file.get(), before) == 0;
        const int error = errno;
        forget_log(path);
        if (!taken_back) {
            return make_error(fmt::format("cannot write {}: the entry was cut short and could not be taken back: {}",
                                          path, system_text(error)));
        }
        return make_error(fmt::format("cannot write {}: the entry did not fit and was taken back", path));
    }
    log->end = before + static_cast<off_t>(data.size());
    return ok_result();
}

}  // namespace

Result<void> append_entry(const std::string& path, std::string_view entry, mode_t mode, LinkRule links,
                          platform::OwnFiles* own_files) {
    bool missing = false;
    return append_to(path, entry, mode, links, own_files, missing);
}

Result<void> append_entry_creating_directory(const std::string& path, std::string_view entry, mode_t mode,
                                             LinkRule links, platform::OwnFiles* own_files) {
    // The directories are made when the file cannot be opened for want of them: an append
    // to an existing log costs no look at its directories.
    bool missing = false;
    auto appended = append_to(path, entry, mode, links, own_files, missing);
    if (appended || !missing) return appended;
    const auto directory = std::filesystem::path(path).parent_path();
    if (directory.empty()) return appended;
    std::error_code error;
    std::filesystem::create_directories(directory, error);
    if (error) return make_error(fmt::format("cannot create {}: {}", directory.string(), error.message()));
    return append_entry(path, entry, mode, links, own_files);
}

bool AppendFailures::first_time(const std::string& error) {
    const std::lock_guard lock(mutex_);
    if (seen_.size() >= kMaxKept) return false;
    return seen_.insert(error).second;
}

}  // namespace zelto::grpc::client
