/*
 * Writes a file under a temporary name beside its target and puts it in place only when complete.
 * create() opens the temporary file, write() may be called repeatedly, and commit() flushes,
 * closes and then replaces the target. Until commit() succeeds, the destructor removes the
 * temporary file and withdraws its entry from own_files.
 */
#include "hash_list/pending_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <utility>

#include <fmt/format.h>

namespace zelto::hash_list {

namespace {

Error errno_error() { return make_error(std::strerror(errno)); }

std::string directory_of(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string base_name(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

PendingFile::PendingFile(std::string target, std::string temp_path, int fd, platform::OwnFiles* own_files)
    : target_(std::move(target)),
      temp_path_(std::move(temp_path)),
      fd_(fd),
      own_files_(own_files),
      identity_(own_files ? own_files->add(fd) : std::nullopt) {}

// The moved-from object gets descriptor -1 and counts as committed, so its destructor neither
// closes nor unlinks what the new object now owns.
PendingFile::PendingFile(PendingFile&& other) noexcept
    : target_(std::move(other.target_)),
      temp_path_(std::move(other.temp_path_)),
      fd_(std::exchange(other.fd_, -1)),
      own_files_(std::exchange(other.own_files_, nullptr)),
      identity_(std::exchange(other.identity_, std::nullopt)),
      committed_(std::exchange(other.committed_, true)) {}

PendingFile::~PendingFile() {
    if (fd_ >= 0) ::close(fd_);
    if (committed_) return;
    ::unlink(temp_path_.c_str());
    if (own_files_ && identity_) own_files_->forget(*identity_);
}

Result<PendingFile> PendingFile::create(std::string target, platform::OwnFiles* own_files) {
    // For the target /a/list the name is "/a/.list." plus 16 hexadecimal digits; sharing the
    // directory keeps both on one file system, as a rename needs.
    const std::string prefix = fmt::format("{}/.{}.", directory_of(target), base_name(target));
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string temp = fmt::format("{}{:08x}{:08x}", prefix, random(), random());
        // O_EXCL never opens an existing name, a link included; O_NOFOLLOW says so twice.
        const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd >= 0) return PendingFile(std::move(target), std::move(temp), fd, own_files);
        // Only a taken name is worth another try; a missing directory, say, fails at once.
        if (errno != EEXIST) return errno_error();
    }
    return make_error("no unused temporary file name");
}

Result<void> PendingFile::write(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno_error();
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return ok_result();
}

Result<void> PendingFile::commit() {
    // The data must reach the disk before the name changes, or a crash could leave the target
    // empty or cut short.
    if (::fsync(fd_) != 0) return errno_error();
    // Cleared before closing, so that the destructor does not close the same number again, even
    // when close() fails.
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return errno_error();
    if (platform::replace_file(own_files_, temp_path_, target_) != 0) return errno_error();
    committed_ = true;
    return ok_result();
}

}  // namespace zelto::hash_list
