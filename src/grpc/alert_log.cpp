#include "grpc/alert_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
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

/// append_entry; `missing` tells whether the open failed because a directory above the file
/// does not exist.
Result<void> append_to(const std::string& path, std::string_view entry, mode_t mode, LinkRule links,
                       platform::OwnFiles* own_files, bool& missing) {
    missing = false;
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

    // The lock keeps the length read here valid until the write: no entry of this daemon
    // lands in between, so cutting back removes only what this write added.
    const std::lock_guard lock(append_mutex());
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) return make_error(fmt::format("cannot open {}: {}", path, system_text(errno)));
    if (!S_ISREG(info.st_mode)) return make_error(fmt::format("cannot open {}: not a regular file", path));
    if (own_files) own_files->add(file.get());
    const off_t before = info.st_size;

    std::string mended;
    std::string_view data = entry;
    if (!ends_with_line_feed(file.get(), before)) {
        mended.reserve(entry.size() + 1);
        mended.append("\n").append(entry);
        data = mended;
    }

    ssize_t written;
    do {
        written = ::write(file.get(), data.data(), data.size());
    } while (written < 0 && errno == EINTR);
    if (written < 0) return make_error(fmt::format("cannot write {}: {}", path, system_text(errno)));
    // A second write could interleave with another submitter's entry: a short write is a
    // failure, and the part that was written is taken back.
    if (static_cast<std::size_t>(written) != data.size()) {
        if (::ftruncate(file.get(), before) != 0) {
            return make_error(fmt::format("cannot write {}: the entry was cut short and could not be taken back: {}",
                                          path, system_text(errno)));
        }
        return make_error(fmt::format("cannot write {}: the entry did not fit and was taken back", path));
    }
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
