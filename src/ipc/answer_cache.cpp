#include "ipc/answer_cache.h"

#include <sys/stat.h>
#include <time.h>

#include <chrono>

namespace zelto::ipc {
namespace {

/// A file modified less than this long ago may still change without changing its stamp
/// (file times move in ticks of the kernel's coarse clock, a few milliseconds).
constexpr std::int64_t kSettleNanoseconds = 100'000'000;

FileStamp to_stamp(const struct stat& st) {
    return FileStamp{st.st_dev,
                     st.st_ino,
                     st.st_size,
                     static_cast<std::int64_t>(st.st_mtim.tv_sec),
                     st.st_mtim.tv_nsec,
                     static_cast<std::int64_t>(st.st_ctim.tv_sec),
                     st.st_ctim.tv_nsec};
}

/// True when the modification time lies far enough in the past.
bool settled(const FileStamp& stamp) {
    timespec now{};
    if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return false;
    const std::int64_t now_ns = static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
    const std::int64_t mtime_ns = stamp.mtime_seconds * 1'000'000'000 + stamp.mtime_nanoseconds;
    return mtime_ns + kSettleNanoseconds <= now_ns;
}

}  // namespace

std::optional<FileStamp> stamp_of(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return to_stamp(st);
}

std::shared_ptr<const std::string> AnswerCache::body(std::size_t slot, const std::string& path,
                                                     const std::function<std::string()>& build) {
    const std::optional<FileStamp> before = stamp_of(path);
    if (before && slot < kSlots) {
        std::lock_guard lock(mutex_);
        const auto& entry = entries_[slot];
        if (entry && entry->path == path && entry->stamp == *before) return entry->body;
    }
    auto built = std::make_shared<const std::string>(build());
    if (!before || slot >= kSlots || !settled(*before)) return built;
    // Kept only when the file is the one stamped before the build.
    if (stamp_of(path) != before) return built;
    std::lock_guard lock(mutex_);
    entries_[slot] = Entry{path, *before, built};
    return built;
}

}  // namespace zelto::ipc
