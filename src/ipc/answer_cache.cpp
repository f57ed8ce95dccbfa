#include "ipc/answer_cache.h"

#include <sys/stat.h>
#include <time.h>

#include <algorithm>

namespace zelto::ipc {
namespace {

FileStamp to_stamp(const struct stat& st) {
    return FileStamp{st.st_dev,
                     st.st_ino,
                     st.st_size,
                     static_cast<std::int64_t>(st.st_mtim.tv_sec),
                     st.st_mtim.tv_nsec,
                     static_cast<std::int64_t>(st.st_ctim.tv_sec),
                     st.st_ctim.tv_nsec};
}

/// Nanoseconds since the epoch on the kernel's coarse clock, the one file times are taken
/// from; none when it cannot be read.
std::optional<std::int64_t> coarse_now() {
    timespec now{};
    if (::clock_gettime(CLOCK_REALTIME_COARSE, &now) != 0) return std::nullopt;
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

/// One tick of the coarse clock (a few milliseconds), at least a millisecond.
std::int64_t coarse_tick() {
    static const std::int64_t tick = [] {
        timespec resolution{};
        std::int64_t ns = 0;
        if (::clock_getres(CLOCK_REALTIME_COARSE, &resolution) == 0) {
            ns = static_cast<std::int64_t>(resolution.tv_sec) * 1'000'000'000 + resolution.tv_nsec;
        }
        return std::max<std::int64_t>(ns, 1'000'000);
    }();
    return tick;
}

/// True when any change to the file after `looked` (a coarse-clock reading taken before its
/// stamp) is sure to show in the stamp: every change sets the change time to the clock's time
/// of that change, so once the clock has moved a whole tick past the stamp's change time, a
/// later change cannot leave it as it is. A file changed within the tick before `looked`
/// could still change again without showing (same size, same times), so its answer is not kept.
bool settled(const FileStamp& stamp, std::optional<std::int64_t> looked) {
    if (!looked) return false;
    const std::int64_t ctime_ns = stamp.ctime_seconds * 1'000'000'000 + stamp.ctime_nanoseconds;
    return ctime_ns + coarse_tick() <= *looked;
}

}  // namespace

std::optional<FileStamp> stamp_of(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return to_stamp(st);
}

std::shared_ptr<const std::string> AnswerCache::body(std::size_t slot, const std::string& path,
                                                     const std::function<std::string()>& build) {
    const std::optional<std::int64_t> looked = coarse_now();
    const std::optional<FileStamp> before = stamp_of(path);
    if (before && slot < kSlots) {
        std::lock_guard lock(mutex_);
        const auto& entry = entries_[slot];
        if (entry && entry->path == path && entry->stamp == *before) return entry->body;
    }
    auto built = std::make_shared<const std::string>(build());
    if (!before || slot >= kSlots || !settled(*before, looked)) return built;
    // Kept only when the file is the one stamped before the build.
    if (stamp_of(path) != before) return built;
    std::lock_guard lock(mutex_);
    entries_[slot] = Entry{path, *before, built};
    return built;
}

}  // namespace zelto::ipc
