// Keeps the answer bodies of the file-backed routes while their files stay unchanged, so
// that a repeated request costs one stat instead of a read, a parse and a serialisation.
// A file counts as unchanged while its device, inode, size, modification time and change
// time are (the change time cannot be set back, so a rewrite that restores the others still shows);
// an answer is only kept when its file last changed at least one tick of the kernel's
// coarse clock before it was looked at, so that any later change is sure to show in those
// values (a rewrite within the same tick would not).
#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace zelto::ipc {

/// What tells one version of a file from another.
struct FileStamp {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t mtime_seconds = 0;
    long mtime_nanoseconds = 0;
    std::int64_t ctime_seconds = 0;
    long ctime_nanoseconds = 0;
    bool operator==(const FileStamp&) const = default;
};

/// The stamp of the file at `path` (links followed, as a read would); none when it cannot be looked at.
std::optional<FileStamp> stamp_of(const std::string& path);

/// Answer bodies, one per slot (a route), each with the stamp of the file it was built from.
class AnswerCache {
public:
    /// Number of slots.
    static constexpr std::size_t kSlots = 8;

    /// The body of `slot` for the file at `path`: the kept one while the file's stamp is
    /// unchanged, else `build()`, kept when the file is settled and did not change while
    /// it was being built. A missing file is never kept (its answer is cheap).
    std::shared_ptr<const std::string> body(std::size_t slot, const std::string& path,
                                            const std::function<std::string()>& build);

private:
    struct Entry {
        std::string path;
        FileStamp stamp;
        std::shared_ptr<const std::string> body;
    };
    std::mutex mutex_;
    std::array<std::optional<Entry>, kSlots> entries_;
};

}  // namespace zelto::ipc
