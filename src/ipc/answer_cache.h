// Keeps the answer bodies of the file-backed routes while their files stay unchanged, so
// that a repeated request costs one look at the file's change events or one stat instead of
// a read, a parse and a serialisation, and builds each new version of a file's answer once
// for every connection that asks.
//
// A kept answer is served while one of these holds:
// - the kernel's change events for the file (platform::FileChangeSignal), where they are
//   followed, have been quiet since just before the build read it: no change has completed
//   since, so the file is still what was read. This is looked at first, as one look at the
//   event queue costs less than a stat. (Stores through a shared writable mapping raise no
//   event: a kept answer then holds until the file next changes through a write, whose
//   build checks every kept byte again. The served files are written by appends.);
// - the file's stamp (device, inode, size, modification time, change time) is the one it
//   was built from, and the answer is settled: the file last changed at least one tick of
//   the kernel's coarse clock before the build looked at it, or its events were found quiet
//   once the clock had moved a tick past its change time, so that any later change is sure
//   to show in the stamp (a rewrite within the same tick might not).
// Otherwise the request needs a build. One build of a slot runs at a time: a request that
// comes while one runs waits for it and takes its answer when that answer may be trusted
// now; else it takes the answer of a build that began after it came, starting that build
// itself when none is running. So every answer served reflects the file as it was at some
// moment after the request came, and a file that changes every few milliseconds costs one
// build per change, not one per request. A request may wait in its thread (body()) or as
// a parked coroutine (shared_body()), which leaves its thread free for other connections
// and is resumed on its own executor once the build it waits for is published.
#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ipc/alert_tail.h"
#include "ipc/routes.h"
#include "utils/file_descriptor.h"

namespace zelto::platform {
class FileChangeSignal;
}

namespace zelto::runtime::detail {
class Waiter;
}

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

/// One built answer body, shared by every request it answers.
struct AnswerBody {
    std::string text;
    /// The same bytes in a sealed file (platform::sealed_copy) for a body of at least
    /// AnswerCache::kFileBytes, from which a front end may send it without copying it;
    /// no descriptor otherwise.
    utils::FileDescriptor file;
};

/// Answer bodies, one per slot (a route), each with the stamp of the file it was built from.
class AnswerCache {
public:
    /// Number of slots.
    static constexpr std::size_t kSlots = 8;
    /// Bodies this large or larger are also kept in a sealed file, once asked for.
    static constexpr std::size_t kFileBytes = 16 * 1024;

    /// How a slot's answers are made.
    enum class Signals {
        /// Follow the kernel's change events where they can be had (the daemon's way).
        Follow,
        /// Trust only settled stamps (the coarse-clock rule alone).
        Ignore,
    };

    /// `alert_lines`: the newest lines an /api/alerts answer looks at.
    explicit AnswerCache(std::size_t alert_lines = kAlertLines, Signals signals = Signals::Follow);
    ~AnswerCache();
    AnswerCache(const AnswerCache&) = delete;
    AnswerCache& operator=(const AnswerCache&) = delete;

    using Build = std::function<std::string()>;

    /// The body of `slot` for the file at `path`: the kept one while it may be trusted
    /// (see above), else the body of a shared build, `build()` being called for it. A
    /// missing file is never kept (its answer is cheap). Builds of one slot never overlap.
    /// Waits in the calling thread while another request's build runs.
    std::shared_ptr<const AnswerBody> body(std::size_t slot, const std::string& path, const Build& build);

    /// The same without waiting: none when the answer must come from a build that another
    /// request is running now (shared_body() then waits for it).
    std::shared_ptr<const AnswerBody> body_now(std::size_t slot, const std::string& path, const Build& build);

    /// The same as body(), the calling coroutine parked (its thread left free) while
    /// another request's build runs, and resumed on its own executor once that build is
    /// published. `path` and `build` must outlive the wait.
    boost::asio::awaitable<std::shared_ptr<const AnswerBody>> shared_body(std::size_t slot, const std::string& path,
                                                                          const Build& build);

    /// The build of the /api/alerts answer for the alert log at `path`: from the lines added
    /// since the last build of the same file (AlertTail). `path` must outlive it; for the
    /// slot that serves that log only.
    Build alerts_build(const std::string& path);

    /// From now on, large bodies are also kept in sealed files (AnswerBody::file). Worth it
    /// for a server that serves from one thread: with many connections, the copy of each
    /// answer into its socket's buffers goes to memory no cache holds, where sending the
    /// file's pages costs a reference each. Served from several CPUs, those shared pages'
    /// references cost more than the copy (measured in bench/).
    void keep_sealed_files() { sealed_files_.store(true, std::memory_order_relaxed); }

    /// body() with alerts_build().
    std::shared_ptr<const AnswerBody> alerts_body(std::size_t slot, const std::string& path);

private:
    struct Kept {
        std::string path;
        FileStamp stamp;
        /// The coarse-clock rule held when it was built, or held at a look that found the
        /// change events quiet since the build.
        mutable std::atomic<bool> settled{false};
        /// The change signal's mark taken before it was built (read only with a signal); a
        /// request that takes the events meanwhile queued moves it on, see trusted().
        mutable std::atomic<std::uint64_t> mark{0};
        std::shared_ptr<platform::FileChangeSignal> signal;
        std::shared_ptr<const AnswerBody> body;
    };
    struct Slot {
        std::mutex mutex;
        std::condition_variable built;
        std::shared_ptr<const Kept> kept;
        /// Moves on, under the mutex, each time `kept` is replaced: a thread's own copy of
        /// `kept` taken at the same number is still the slot's, so that the usual request
        /// takes no lock that the other threads' requests would queue on.
        std::atomic<std::uint64_t> kept_number{0};
        bool building = false;
        /// Builds begun so far, and the number of the newest one finished with its body.
        std::uint64_t started = 0;
        std::uint64_t finished = 0;
        std::string finished_path;
        std::shared_ptr<const AnswerBody> finished_body;
        std::shared_ptr<platform::FileChangeSignal> signal;
        std::string signal_path;
        /// Coroutines parked until the running build ends; each is woken once and takes
        /// its place again if it must go on waiting.
        std::vector<std::shared_ptr<runtime::detail::Waiter>> parked;
    };
    class Parking;
    /// A thread's own copy of a slot's kept answer, as it was at `number` of the cache `cache`.
    struct ThreadCopy {
        std::uint64_t cache = 0;
        std::uint64_t number = 0;
        std::shared_ptr<const Kept> kept;
    };
    /// The calling thread's copy for slot `slot` (of whichever cache used it last). A copy
    /// holds its answer until the thread next asks that slot of any cache.
    static ThreadCopy& thread_copy(std::size_t slot);

    /// True when `kept` may be trusted for the file at `path` as it is at this call.
    static bool trusted(const Kept* kept, const std::string& path);
    std::shared_ptr<platform::FileChangeSignal> signal_for(Slot& slot, const std::string& path);
    /// The kept body when it may be trusted for the file as it is now; else none, `kept`
    /// then the kept answer looked at. Takes the slot's lock only when the slot's kept
    /// answer has been replaced since this thread last looked.
    std::shared_ptr<const AnswerBody> kept_body(std::size_t slot_index, const std::string& path,
                                                std::shared_ptr<const Kept>& kept);
    /// Under the slot's lock: the body a request that came after build `came_after` may take
    /// now; none when it must wait for the running build or, with none running, build.
    static std::shared_ptr<const AnswerBody> ready_body(Slot& slot, const std::string& path, std::uint64_t came_after,
                                                        std::shared_ptr<const Kept>& kept,
                                                        std::unique_lock<std::mutex>& lock);
    /// Under the slot's lock: the body to take now, else this request's own build when none
    /// runs; none while another request's build runs.
    std::shared_ptr<const AnswerBody> take_or_build(Slot& slot, const std::string& path, const Build& build,
                                                    std::uint64_t came_after, std::shared_ptr<const Kept>& kept,
                                                    std::unique_lock<std::mutex>& lock);
    /// A body outside every slot, built for this request alone.
    static std::shared_ptr<const AnswerBody> unshared(const Build& build);
    /// The body a request takes without the slot's lock: its own build past the slots, else
    /// the kept body while it may be trusted; none when the slot's lock is needed.
    std::shared_ptr<const AnswerBody> body_without_lock(std::size_t slot_index, const std::string& path,
                                                        const Build& build, std::shared_ptr<const Kept>& kept);
    /// Under the slot's lock, with no build running: builds, publishes and wakes the waiters.
    std::shared_ptr<const AnswerBody> build_locked(Slot& slot, const std::string& path, const Build& build,
                                                   std::unique_lock<std::mutex>& lock);

    Signals signals_;
    /// Tells this cache from every other one of the process, for the threads' copies.
    const std::uint64_t id_;
    std::atomic<bool> sealed_files_{false};
    std::array<Slot, kSlots> slots_;
    /// The alert log's kept lines; used only by the builds of the slot that serves it,
    /// which never overlap.
    AlertTail alert_tail_;
};

}  // namespace zelto::ipc
