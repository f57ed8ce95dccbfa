#include "ipc/answer_cache.h"

#include <sys/stat.h>
#include <time.h>

#include <algorithm>

#include <boost/asio/this_coro.hpp>

#include "platform/change_signal.h"
#include "platform/sealed_file.h"
#include "runtime/waiter.h"

namespace zelto::ipc {

namespace asio = boost::asio;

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

}  // namespace

std::optional<FileStamp> stamp_of(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return to_stamp(st);
}

std::shared_ptr<const AnswerBody> AnswerCache::unshared(const Build& build) {
    return std::make_shared<const AnswerBody>(AnswerBody{build(), {}});
}

namespace {
std::atomic<std::uint64_t> next_cache_id{1};
}  // namespace

AnswerCache::AnswerCache(std::size_t alert_lines, Signals signals)
    : signals_(signals), id_(next_cache_id.fetch_add(1, std::memory_order_relaxed)), alert_tail_(alert_lines) {}

AnswerCache::~AnswerCache() = default;

bool AnswerCache::trusted(const Kept* kept, const std::string& path) {
    if (!kept || kept->path != path) return false;
    std::optional<std::uint64_t> next_mark;
    // The change events, where they are followed, answer first: one look at the queue costs
    // less than a stat, and a quiet signal means no change has completed since the mark
    // taken before the build read the file, so the file is still what was read.
    if (kept->signal) {
        // Read before the look at the events: a change after it is sure to show in the stamp
        // once this reading lies a tick past the change time the answer was built from.
        const std::optional<std::int64_t> looked = coarse_now();
        if (kept->signal->quiet(kept->mark.load(std::memory_order_acquire))) {
            if (!kept->settled.load(std::memory_order_relaxed) && settled(kept->stamp, looked)) {
                kept->settled.store(true, std::memory_order_relaxed);
            }
            return true;
        }
        // Events of other names in the directory can come while a settled answer holds.
        // They are taken here, the mark before the stat below, so that the requests after
        // this one find the queue quiet again unless something came since.
        if (kept->settled.load(std::memory_order_relaxed)) next_mark = kept->signal->mark();
    }
    // Else the stamp: the same one, and any change since it was taken sure to show in it.
    const std::optional<FileStamp> stamp = stamp_of(path);
    if (!stamp || kept->stamp != *stamp || !kept->settled.load(std::memory_order_relaxed)) return false;
    if (next_mark) kept->mark.store(*next_mark, std::memory_order_release);
    return true;
}

std::shared_ptr<platform::FileChangeSignal> AnswerCache::signal_for(Slot& slot, const std::string& path) {
    if (signals_ == Signals::Ignore) return nullptr;
    if (slot.signal_path != path || !slot.signal) {
        slot.signal_path = path;
        slot.signal = platform::FileChangeSignal::watch(path);
    }
    return slot.signal;
}

AnswerCache::ThreadCopy& AnswerCache::thread_copy(std::size_t slot) {
    thread_local std::array<ThreadCopy, kSlots> copies;
    return copies[slot];
}

std::shared_ptr<const AnswerBody> AnswerCache::kept_body(std::size_t slot_index, const std::string& path,
                                                         std::shared_ptr<const Kept>& kept) {
    Slot& slot = slots_[slot_index];
    ThreadCopy& copy = thread_copy(slot_index);
    // Several threads serve one slot at hundreds of thousands of requests a second: a lock
    // taken by each of them would make them wait for one another, and a thread that waits
    // for it sleeps and is woken where the kernel likes. The number tells whether this
    // thread's copy is still the slot's; only a replaced answer takes the lock.
    if (copy.cache != id_ || copy.number != slot.kept_number.load(std::memory_order_acquire)) {
        std::lock_guard lock(slot.mutex);
        copy.cache = id_;
        copy.number = slot.kept_number.load(std::memory_order_relaxed);
        copy.kept = slot.kept;
    }
    if (trusted(copy.kept.get(), path)) return copy.kept->body;
    kept = copy.kept;
    return nullptr;
}

std::shared_ptr<const AnswerBody> AnswerCache::ready_body(Slot& slot, const std::string& path, std::uint64_t came_after,
                                                          std::shared_ptr<const Kept>& kept,
                                                          std::unique_lock<std::mutex>& lock) {
    for (;;) {
        if (slot.finished > came_after && slot.finished_path == path && slot.finished_body) {
            return slot.finished_body;
        }
        if (slot.kept == kept) return nullptr;
        // Another build was kept since this request last looked: it may hold now.
        kept = slot.kept;
        lock.unlock();
        const bool holds = trusted(kept.get(), path);
        lock.lock();
        if (holds) return kept->body;
    }
}

namespace {

/// Ends a slot's build however the build function leaves: the slot is free again, and the
/// requests that wait for it, in their threads or parked, wake.
class BuildEnd {
public:
    BuildEnd(std::unique_lock<std::mutex>& lock, bool& building, std::condition_variable& built,
             std::vector<std::shared_ptr<runtime::detail::Waiter>>& parked)
        : lock_(lock), building_(building), built_(built), parked_(parked) {}
    BuildEnd(const BuildEnd&) = delete;
    BuildEnd& operator=(const BuildEnd&) = delete;
    ~BuildEnd() {
        if (!lock_.owns_lock()) lock_.lock();
        building_ = false;
        built_.notify_all();
        // Woken under the lock: a parked request leaves the list under it when its
        // coroutine is dropped, so no waiter is woken after it is gone.
        for (const auto& waiter : parked_) waiter->wake();
        parked_.clear();
    }

private:
    std::unique_lock<std::mutex>& lock_;
    bool& building_;
    std::condition_variable& built_;
    std::vector<std::shared_ptr<runtime::detail::Waiter>>& parked_;
};

}  // namespace

std::shared_ptr<const AnswerBody> AnswerCache::build_locked(Slot& slot, const std::string& path, const Build& build,
                                                            std::unique_lock<std::mutex>& lock) {
    // This request builds; whoever comes meanwhile waits for it.
    slot.building = true;
    const std::uint64_t number = ++slot.started;
    const std::shared_ptr<const AnswerBody> previous = slot.kept ? slot.kept->body : nullptr;
    BuildEnd end(lock, slot.building, slot.built, slot.parked);
    const std::shared_ptr<platform::FileChangeSignal> signal = signal_for(slot, path);
    lock.unlock();

    // The mark comes before the first look, so that a change made after it shows.
    const std::uint64_t mark = signal ? signal->mark() : 0;
    const std::optional<std::int64_t> looked = coarse_now();
    const std::optional<FileStamp> before = stamp_of(path);
    std::string text = build();
    std::shared_ptr<const AnswerBody> built;
    // The same text as the kept answer's keeps its copy (the connections may hold it).
    if (previous && previous->text == text) {
        built = previous;
    } else {
        utils::FileDescriptor file = text.size() >= kFileBytes && sealed_files_.load(std::memory_order_relaxed)
                                         ? platform::sealed_copy(text)
                                         : utils::FileDescriptor();
        built = std::make_shared<const AnswerBody>(AnswerBody{std::move(text), std::move(file)});
    }
    // Unchanged while it was built: its events quiet since the mark (one look at the queue),
    // else the same stamp after as before.
    const bool unchanged = before && ((signal && signal->quiet(mark)) || stamp_of(path) == before);

    lock.lock();
    slot.finished = number;
    slot.finished_path = path;
    slot.finished_body = built;
    if (unchanged) {
        auto next = std::make_shared<Kept>();
        next->path = path;
        next->stamp = *before;
        next->settled.store(settled(*before, looked), std::memory_order_relaxed);
        next->mark.store(mark, std::memory_order_relaxed);
        next->signal = signal;
        next->body = built;
        slot.kept = std::move(next);
    } else {
        slot.kept.reset();
    }
    slot.kept_number.fetch_add(1, std::memory_order_release);
    return built;
}

std::shared_ptr<const AnswerBody> AnswerCache::take_or_build(Slot& slot, const std::string& path, const Build& build,
                                                             std::uint64_t came_after, std::shared_ptr<const Kept>& kept,
                                                             std::unique_lock<std::mutex>& lock) {
    if (auto ready = ready_body(slot, path, came_after, kept, lock)) return ready;
    if (!slot.building) return build_locked(slot, path, build, lock);
    return nullptr;
}

std::shared_ptr<const AnswerBody> AnswerCache::body_without_lock(std::size_t slot_index, const std::string& path,
                                                                 const Build& build, std::shared_ptr<const Kept>& kept) {
    if (slot_index >= kSlots) return unshared(build);
    // The usual case, checked outside the slot's lock: the kept answer still holds.
    return kept_body(slot_index, path, kept);
}

std::shared_ptr<const AnswerBody> AnswerCache::body(std::size_t slot_index, const std::string& path,
                                                    const Build& build) {
    std::shared_ptr<const Kept> kept;
    if (auto body = body_without_lock(slot_index, path, build, kept)) return body;
    Slot& slot = slots_[slot_index];

    std::unique_lock lock(slot.mutex);
    const std::uint64_t came_after = slot.started;
    for (;;) {
        if (auto body = take_or_build(slot, path, build, came_after, kept, lock)) return body;
        slot.built.wait(lock);
    }
}

std::shared_ptr<const AnswerBody> AnswerCache::body_now(std::size_t slot_index, const std::string& path,
                                                        const Build& build) {
    std::shared_ptr<const Kept> kept;
    if (auto body = body_without_lock(slot_index, path, build, kept)) return body;
    Slot& slot = slots_[slot_index];
    std::unique_lock lock(slot.mutex);
    return take_or_build(slot, path, build, slot.started, kept, lock);
}

/// A parked request's place in its slot's list; taken out of it when the request's
/// coroutine ends or is dropped while it waits.
class AnswerCache::Parking {
public:
    Parking(Slot& slot, std::shared_ptr<runtime::detail::Waiter> waiter) : slot_(slot), waiter_(std::move(waiter)) {}
    Parking(const Parking&) = delete;
    Parking& operator=(const Parking&) = delete;
    ~Parking() {
        std::lock_guard lock(slot_.mutex);
        std::erase(slot_.parked, waiter_);
    }

    /// Under the slot's lock: in the list until the running build ends.
    void park() { slot_.parked.push_back(waiter_); }
    runtime::detail::Waiter& waiter() { return *waiter_; }

private:
    Slot& slot_;
    std::shared_ptr<runtime::detail::Waiter> waiter_;
};

asio::awaitable<std::shared_ptr<const AnswerBody>> AnswerCache::shared_body(std::size_t slot_index,
                                                                            const std::string& path,
                                                                            const Build& build) {
    std::shared_ptr<const Kept> kept;
    if (auto body = body_without_lock(slot_index, path, build, kept)) co_return body;
    Slot& slot = slots_[slot_index];

    const auto executor = co_await asio::this_coro::executor;
    std::optional<Parking> parking;
    std::unique_lock lock(slot.mutex);
    const std::uint64_t came_after = slot.started;
    for (;;) {
        if (auto body = take_or_build(slot, path, build, came_after, kept, lock)) co_return body;
        if (!parking) parking.emplace(slot, std::make_shared<runtime::detail::Waiter>(executor));
        parking->park();
        lock.unlock();
        co_await parking->waiter().wait();
        const auto state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none) runtime::detail::throw_aborted();
        lock.lock();
    }
}

AnswerCache::Build AnswerCache::alerts_build(const std::string& path) {
    return [this, &path] { return alert_tail_.answer(path); };
}

std::shared_ptr<const AnswerBody> AnswerCache::alerts_body(std::size_t slot, const std::string& path) {
    return body(slot, path, alerts_build(path));
}

}  // namespace zelto::ipc
