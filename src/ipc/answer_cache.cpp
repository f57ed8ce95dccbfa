#include "ipc/answer_cache.h"

#include <sys/stat.h>
#include <time.h>

#include <algorithm>

#include "platform/change_signal.h"
#include "platform/sealed_file.h"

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
/// could still change again without showing (same size, same times).
bool settled(const FileStamp& stamp, std::optional<std::int64_t> looked) {
    if (!looked) return false;
    const std::int64_t ctime_ns = stamp.ctime_seconds * 1'000'000'000 + stamp.ctime_nanoseconds;
    return ctime_ns + coarse_tick() <= *looked;
}

/// Ends a slot's build however the build function leaves: the slot is free again and its
/// waiters wake.
class BuildEnd {
public:
    BuildEnd(std::unique_lock<std::mutex>& lock, bool& building, std::condition_variable& built)
        : lock_(lock), building_(building), built_(built) {}
    BuildEnd(const BuildEnd&) = delete;
    BuildEnd& operator=(const BuildEnd&) = delete;
    ~BuildEnd() {
        if (!lock_.owns_lock()) lock_.lock();
        building_ = false;
        built_.notify_all();
    }

private:
    std::unique_lock<std::mutex>& lock_;
    bool& building_;
    std::condition_variable& built_;
};

}  // namespace

std::optional<FileStamp> stamp_of(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return to_stamp(st);
}

AnswerCache::AnswerCache(std::size_t alert_lines, Signals signals) : signals_(signals), alert_tail_(alert_lines) {}

AnswerCache::~AnswerCache() = default;

bool AnswerCache::trusted(const Kept* kept, const std::string& path, const std::optional<FileStamp>& stamp) {
    if (!kept || !stamp || kept->path != path || kept->stamp != *stamp) return false;
    if (kept->settled) return true;
    return kept->signal && kept->mark && kept->signal->quiet(*kept->mark);
}

std::shared_ptr<platform::FileChangeSignal> AnswerCache::signal_for(Slot& slot, const std::string& path) {
    if (signals_ == Signals::Ignore) return nullptr;
    if (slot.signal_path != path || !slot.signal) {
        slot.signal_path = path;
        slot.signal = platform::FileChangeSignal::watch(path);
    }
    return slot.signal;
}

std::shared_ptr<const AnswerBody> AnswerCache::body(std::size_t slot_index, const std::string& path,
                                                    const std::function<std::string()>& build) {
    if (slot_index >= kSlots) return std::make_shared<const AnswerBody>(AnswerBody{build(), {}});
    Slot& slot = slots_[slot_index];
    const std::optional<FileStamp> arrived = stamp_of(path);
    std::shared_ptr<const Kept> kept;
    {
        std::lock_guard lock(slot.mutex);
        kept = slot.kept;
    }
    // The usual case, checked outside the slot's lock: the kept answer still holds.
    if (trusted(kept.get(), path, arrived)) return kept->body;

    std::unique_lock lock(slot.mutex);
    const std::uint64_t came_after = slot.started;
    for (;;) {
        if (slot.finished > came_after && slot.finished_path == path && slot.finished_body) {
            return slot.finished_body;
        }
        if (slot.kept != kept) {
            kept = slot.kept;
            lock.unlock();
            const bool holds = trusted(kept.get(), path, stamp_of(path));
            lock.lock();
            if (holds) return kept->body;
            continue;
        }
        if (!slot.building) break;
        slot.built.wait(lock);
    }

    // This request builds; whoever comes meanwhile waits for it.
    slot.building = true;
    const std::uint64_t number = ++slot.started;
    const std::shared_ptr<const AnswerBody> previous = slot.kept ? slot.kept->body : nullptr;
    BuildEnd end(lock, slot.building, slot.built);
    const std::shared_ptr<platform::FileChangeSignal> signal = signal_for(slot, path);
    lock.unlock();

    // The mark comes before the first look, so that a change made after it shows.
    const std::optional<std::uint64_t> mark = signal ? std::optional(signal->mark()) : std::nullopt;
    const std::optional<std::int64_t> looked = coarse_now();
    const std::optional<FileStamp> before = stamp_of(path);
    std::string text = build();
    std::shared_ptr<const AnswerBody> built;
    // The same text as the kept answer's keeps its copy (the connections may hold it).
    if (previous && previous->text == text) {
        built = previous;
    } else {
        utils::FileDescriptor file = text.size() >= kFileBytes ? platform::sealed_copy(text) : utils::FileDescriptor();
        built = std::make_shared<const AnswerBody>(AnswerBody{std::move(text), std::move(file)});
    }
    const bool unchanged = before && stamp_of(path) == before;

    lock.lock();
    slot.finished = number;
    slot.finished_path = path;
    slot.finished_body = built;
    if (unchanged) {
        auto next = std::make_shared<Kept>();
        next->path = path;
        next->stamp = *before;
        next->settled = settled(*before, looked);
        next->mark = mark;
        next->signal = signal;
        next->body = built;
        slot.kept = std::move(next);
    } else {
        slot.kept.reset();
    }
    return built;
}

std::shared_ptr<const AnswerBody> AnswerCache::alerts_body(std::size_t slot, const std::string& path) {
    const auto build = [this, &path] { return alert_tail_.answer(path); };
    return body(slot, path, build);
}

}  // namespace zelto::ipc
