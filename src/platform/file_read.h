// Reading files that the daemon did not create and that outside events point it at (the
// antivirus walk, file events): only regular files on ordinary file systems are opened, they
// are opened non-blocking, and at most a fixed number of bytes is read, so that a FIFO, a
// device, a link to /dev/zero or into /proc or /sys can neither hang the reader, exhaust its
// memory nor have side effects (a read of /proc/kmsg consumes kernel messages).
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "utils/result.h"

namespace zelto::platform {

/// A cap for callers without a size rule of their own (50 MB).
inline constexpr std::size_t kDefaultFileReadCap = 50'000'000;

/// A file that cannot be opened for want of descriptors is tried this many times, pausing
/// kFirstShortagePause after the first refusal and twice as long after each further one
/// (150 ms in all), before the refusal is given to the caller.
inline constexpr int kShortageAttempts = 5;
inline constexpr std::chrono::milliseconds kFirstShortagePause{10};

/// The largest read of stream_regular_file (128 KiB): each file is read into one buffer of at
/// most this size, which the reading thread keeps and reuses from one file to the next. It is
/// small enough that the bytes of one read are still in the processor's cache when the
/// digests and the caller's scan go over them in turn, and that the kernel's copy out of the
/// page cache stays fast: on the machines measured, reads of 256 KiB cost the kernel four
/// times the time per cached gigabyte that reads of 64 to 128 KiB do.
inline constexpr std::size_t kStreamChunkBytes = 128u << 10;

/// The whole content of the regular file at `path` (symbolic links followed) when it holds
/// at most `max_bytes` bytes. Anything that is not a regular file, or lies on a pseudo file
/// system (procfs, sysfs, debugfs, cgroup and the like), is refused before it is read; a file
/// that is larger, or grows past the cap while it is read, is refused too. A requested `stop`
/// ends the read with an error. The error text is the cause alone (the system's text, "not a
/// regular file", "not on an ordinary file system", "larger than N bytes"); callers add the path.
/// An open refused for want of descriptors is tried again (kShortageAttempts) first.
Result<std::string> read_regular_file(const std::string& path, std::size_t max_bytes = kDefaultFileReadCap,
                                      std::stop_token stop = {});

/// What a caller asks of one streamed read.
struct StreamOptions {
    /// Files larger than this, or growing past it while read, are refused ("larger than N bytes").
    std::size_t max_bytes = kDefaultFileReadCap;
    /// Whether StreamedFile::sha256 and StreamedFile::md5 are computed.
    bool sha256 = true;
    bool md5 = true;
    /// The first `keep_bytes` bytes of the content are kept in StreamedFile::content.
    std::size_t keep_bytes = 0;
    /// Called with each piece read, in order, so that a caller can run its own one-pass scan
    /// over the same reads. Pieces already given stay given when the read fails later on.
    std::function<void(std::string_view)> on_chunk;
    /// Judges the opened file (its fstat) before anything is read; false refuses it with
    /// "passed over" (the daemon's own files, recognised by device and inode).
    std::function<bool(const struct stat&)> accept;
    /// A requested stop ends the read with "reading cancelled".
    std::stop_token stop;
    /// What a stat of the path (links followed) showed the caller just before; when given,
    /// it is the first look, which decides before the open, and the path is not looked at
    /// again for it.
    const struct stat* looked = nullptr;
};

/// What one streamed read found.
struct StreamedFile {
    /// Bytes read.
    std::uint64_t size = 0;
    /// Lower-case hexadecimal digests of the bytes read; empty when not asked for.
    std::string sha256;
    std::string md5;
    /// The first StreamOptions::keep_bytes bytes.
    std::string content;
    /// True when `content` holds the whole file.
    bool content_complete = false;
    /// The fstat of the opened file (device, inode, modification time).
    struct stat opened {};
};

/// open(2) of `path` with `flags`, where a refusal for want of descriptors (EMFILE, ENFILE)
/// is tried again as the reads here do (kShortageAttempts), unless `stop` is requested
/// meanwhile. The descriptor, or -1 with errno set (after a stop, errno is unspecified).
int open_retrying(const std::string& path, int flags, const std::stop_token& stop = {});

/// True when `error`, from one of the reads here, is a refusal for want of descriptors
/// (EMFILE, ENFILE) that lasted through every attempt: the file was not looked at, and
/// callers that give up on it say so.
bool is_descriptor_shortage(const Error& error);

/// True when `error`, from one of the reads here given `max_bytes`, is the refusal of a file
/// larger than that: the file was not read.
bool is_too_large(const Error& error, std::size_t max_bytes);

/// Reads the regular file at `path` (links followed, the same refusals as read_regular_file)
/// in reads of up to kStreamChunkBytes into the thread's reused buffer, never holding more of the file
/// than the caller keeps, and computes the asked digests over those same reads.
Result<StreamedFile> stream_regular_file(const std::string& path, const StreamOptions& options = {});

}  // namespace zelto::platform
