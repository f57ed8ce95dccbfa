#include "platform/file_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <linux/magic.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "utils/crypto.h"
#include "utils/file_descriptor.h"
#include "platform/reachable_path.h"
#include "utils/stop_pause.h"

namespace zelto::platform {

namespace {

Error system_error(int code) { return make_error(std::strerror(code)); }

Error too_large(std::size_t max_bytes) { return make_error(fmt::format("larger than {} bytes", max_bytes)); }

// Kernel file systems whose "files" are views of kernel state: reading them can be endless
// (pagemap), consume data (kmsg) or change state, and none holds a user's file. Magic
// numbers not in every <linux/magic.h> are spelled out.
constexpr std::uint32_t kConfigFsMagic = 0x62656570;
constexpr std::uint32_t kFuseCtlMagic = 0x65735543;
constexpr std::uint32_t kMqueueMagic = 0x19800202;
constexpr std::uint32_t kPseudoFileSystems[] = {
    PROC_SUPER_MAGIC,     SYSFS_MAGIC,        DEBUGFS_MAGIC,        TRACEFS_MAGIC,      CGROUP_SUPER_MAGIC,
    CGROUP2_SUPER_MAGIC,  SECURITYFS_MAGIC,   PSTOREFS_MAGIC,       BPF_FS_MAGIC,       kConfigFsMagic,
    EFIVARFS_MAGIC,       kFuseCtlMagic,      SELINUX_MAGIC,        SMACK_MAGIC,        DEVPTS_SUPER_MAGIC,
    BINFMTFS_MAGIC,       NSFS_MAGIC,         RDTGROUP_SUPER_MAGIC, kMqueueMagic,       PIPEFS_MAGIC,
    SOCKFS_MAGIC,         ANON_INODE_FS_MAGIC, BDEVFS_MAGIC,        OPENPROM_SUPER_MAGIC, USBDEVICE_SUPER_MAGIC,
    AAFS_MAGIC,           BINDERFS_SUPER_MAGIC, XENFS_SUPER_MAGIC,
};

bool is_pseudo(const struct statfs& fs) {
    // The kernel's values are 32 bits; the field is a long.
    const auto type = static_cast<std::uint32_t>(fs.f_type);
    return std::find(std::begin(kPseudoFileSystems), std::end(kPseudoFileSystems), type) !=
           std::end(kPseudoFileSystems);
}

// Whether the file system holding a file on `device` must be looked at. Every kernel file
// system above is one without a disk, and the kernel numbers those with major number 0
// (unnamed devices); a file whose device has another major number lies on a block device,
// which no such file system can use, so its file system needs no look of its own.
bool may_be_pseudo(dev_t device) { return major(device) == 0; }

constexpr const char* kNotOrdinary = "not on an ordinary file system";
constexpr const char* kCancelled = "reading cancelled";

bool is_shortage(int code) { return code == EMFILE || code == ENFILE; }

// An open descriptor that passed every check, with its fstat.
struct CheckedFile {
    utils::FileDescriptor fd;
    struct stat info {};
};

Result<CheckedFile> open_checked(const std::string& path, std::size_t max_bytes,
                                 const std::function<bool(const struct stat&)>& accept, const std::stop_token& stop,
                                 const struct stat* looked) {
    // The first look decides without opening: opening a device or a kernel file can have
    // effects of its own.
    // A file in a folder nested deeper than the system's path limit is read all the same.
    const ReachablePath reachable(path);
    struct stat before {};
    if (looked != nullptr) before = *looked;
    else if (::stat(reachable.c_str(), &before) != 0) return system_error(errno);
    if (!S_ISREG(before.st_mode)) return make_error("not a regular file");
    if (static_cast<std::uint64_t>(before.st_size) > max_bytes) return too_large(max_bytes);
    if (may_be_pseudo(before.st_dev)) {
        struct statfs fs_before {};
        if (::statfs(reachable.c_str(), &fs_before) != 0) return system_error(errno);
        if (is_pseudo(fs_before)) return make_error(kNotOrdinary);
    }

    CheckedFile file;
    file.fd = utils::FileDescriptor(open_retrying(reachable.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, stop));
    if (file.fd.get() < 0) return stop.stop_requested() ? make_error(kCancelled) : system_error(errno);
    // The path may have been swapped for something else between the looks: what counts is
    // what was opened.
    if (::fstat(file.fd.get(), &file.info) != 0) return system_error(errno);
    if (!S_ISREG(file.info.st_mode)) return make_error("not a regular file");
    if (static_cast<std::uint64_t>(file.info.st_size) > max_bytes) return too_large(max_bytes);
    // A file on the device of the one looked at by path lies on the file system already
    // checked; only one on another device that may be a kernel file system needs its own look.
    if (file.info.st_dev != before.st_dev && may_be_pseudo(file.info.st_dev)) {
        struct statfs fs_opened {};
        if (::fstatfs(file.fd.get(), &fs_opened) != 0) return system_error(errno);
        if (is_pseudo(fs_opened)) return make_error(kNotOrdinary);
    }
    if (accept && !accept(file.info)) return make_error("passed over");
    return file;
}

// The reads' buffer: kStreamChunkBytes, or less for a file known to be smaller (one byte
// beyond its size, so that the read that finds the end fits), at least enough that a file
// which grows while it is read still goes in large reads.
constexpr std::size_t kSmallestBuffer = 64u << 10;

std::size_t buffer_size_for(const struct stat& info) {
    const auto wanted = static_cast<std::uint64_t>(info.st_size) + 1;
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(wanted, kSmallestBuffer, kStreamChunkBytes));
}

// Each thread keeps its buffer from one file to the next and grows it when a larger file
// comes: a fresh buffer per file would cost the system a page fault for every 4 KiB of
// it, paid again for every file. A thread holds at most kStreamChunkBytes this way. A read
// started while the thread's buffer is in use (from a caller's piece callback) gets one of
// its own.
class ReadBuffer {
public:
    explicit ReadBuffer(std::size_t wanted) {
        Kept& kept = kept_buffer();
        if (kept.in_use) {
            own_ = std::make_unique_for_overwrite<char[]>(wanted);
            data_ = own_.get();
        } else {
            if (kept.capacity < wanted) {
                kept.bytes.reset();  // the old one goes before the larger one comes
                kept.bytes = std::make_unique_for_overwrite<char[]>(wanted);
                kept.capacity = wanted;
            }
            kept.in_use = true;
            kept_ = &kept;
            data_ = kept.bytes.get();
        }
        capacity_ = wanted;
    }
    ReadBuffer(const ReadBuffer&) = delete;
    ReadBuffer& operator=(const ReadBuffer&) = delete;
    ~ReadBuffer() {
        if (kept_) kept_->in_use = false;
    }

    char* data() const { return data_; }
    std::size_t capacity() const { return capacity_; }

private:
    struct Kept {
        std::unique_ptr<char[]> bytes;
        std::size_t capacity = 0;
        bool in_use = false;
    };
    static Kept& kept_buffer() {
        thread_local Kept kept;
        return kept;
    }

    Kept* kept_ = nullptr;
    std::unique_ptr<char[]> own_;
    char* data_ = nullptr;
    std::size_t capacity_ = 0;
};

}  // namespace

Result<StreamedFile> stream_regular_file(const std::string& path, const StreamOptions& options) {
    auto checked = open_checked(path, options.max_bytes, options.accept, options.stop, options.looked);
    if (!checked) return checked.error();
    const int fd = checked->fd.get();
    StreamedFile result;
    result.opened = checked->info;
    const ReadBuffer buffer(buffer_size_for(result.opened));
    const std::size_t capacity = buffer.capacity();
    // The kernel reads further ahead for a file read from start to end; a file that the
    // first read takes whole needs no such hint.
    if (static_cast<std::uint64_t>(result.opened.st_size) >= capacity) {
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    }

    if (options.keep_bytes > 0) {
        // Reserving does not fill; one byte more lets the read that finds the end fit.
        const auto expected = static_cast<std::uint64_t>(result.opened.st_size) + 1;
        result.content.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(expected, options.keep_bytes)));
    }
    std::optional<utils::crypto::StreamingDigest> sha256;
    std::optional<utils::crypto::StreamingDigest> md5;
    if (options.sha256) sha256.emplace(utils::crypto::Algorithm::sha256);
    if (options.md5) md5.emplace(utils::crypto::Algorithm::md5);

    for (;;) {
        if (options.stop.stop_requested()) return make_error(kCancelled);
        const ssize_t n = ::read(fd, buffer.data(), capacity);
        if (n < 0) {
            if (errno == EINTR) continue;
            return system_error(errno);
        }
        if (n == 0) break;
        result.size += static_cast<std::uint64_t>(n);
        if (result.size > options.max_bytes) return too_large(options.max_bytes);
        const std::string_view piece(buffer.data(), static_cast<std::size_t>(n));
        if (sha256) sha256->update(piece);
        if (md5) md5->update(piece);
        if (result.content.size() < options.keep_bytes) {
            result.content.append(piece.substr(0, options.keep_bytes - result.content.size()));
        }
        if (options.on_chunk) options.on_chunk(piece);
        // A read that fell short of the buffer and brought the file to the length its fstat
        // showed ended at the end of the file: the read that would find that end is spared.
        if (static_cast<std::size_t>(n) < capacity &&
            result.size == static_cast<std::uint64_t>(result.opened.st_size)) {
            break;
        }
    }
    result.content_complete = result.content.size() == result.size;
    if (sha256) result.sha256 = sha256->finish_hex();
    if (md5) result.md5 = md5->finish_hex();
    return result;
}

// A refusal for want of descriptors (the process's table or the system's is full) is
// passing: connections end and other reads finish all the time.
int open_retrying(const std::string& path, int flags, const std::stop_token& stop) {
    auto pause = kFirstShortagePause;
    for (int attempt = 1;; ++attempt) {
        const int fd = ::open(path.c_str(), flags);
        if (fd >= 0 || !is_shortage(errno) || attempt == kShortageAttempts) return fd;
        if (!utils::pause_unless_stopped(pause, stop)) return -1;  // the caller sees the stop
        pause *= 2;
    }
}

bool is_descriptor_shortage(const Error& error) {
    return error.message == std::strerror(EMFILE) || error.message == std::strerror(ENFILE);
}

bool is_too_large(const Error& error, std::size_t max_bytes) { return error.message == too_large(max_bytes).message; }

Result<std::string> read_regular_file(const std::string& path, std::size_t max_bytes, std::stop_token stop) {
    StreamOptions options;
    options.max_bytes = max_bytes;
    options.sha256 = false;
    options.md5 = false;
    options.keep_bytes = max_bytes;
    options.stop = std::move(stop);
    auto streamed = stream_regular_file(path, options);
    if (!streamed) return streamed.error();
    return std::move(streamed->content);
}

}  // namespace zelto::platform
