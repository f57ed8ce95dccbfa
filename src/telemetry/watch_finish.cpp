/*
 * Makes a watch thread wait for its turn before it names the files it leaves, and lets the stopper
 * wait for that thread's end. One mutex guards the flags, the callback and the digests. Both waits
 * share one condition variable, each with its own flag.
 */
#include "telemetry/watch_finish.h"

#include <utility>

#include "logging/log.h"
#include "telemetry/file_watch.h"
#include "utils/log_text.h"

namespace zelto::telemetry::file {

void WatchFinish::leave(const std::string& path) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return turn_; });
    // Runs under the mutex, so the callback must not call back into this object.
    if (named_before_ && named_before_(path)) return;
    if (!named_.insert(utils::crypto::short_digest(path)).second) return;
    logging::warn(kTarget, "File not analysed before shutdown: {}", utils::log_text(path));
}

void WatchFinish::name_left(NamedBefore named_before) {
    {
        std::lock_guard lock(mutex_);
        named_before_ = std::move(named_before);
        turn_ = true;
    }
    changed_.notify_all();
}

bool WatchFinish::named(std::string_view path) {
    std::lock_guard lock(mutex_);
    return !named_.empty() && named_.contains(utils::crypto::short_digest(path));
}

void WatchFinish::done() {
    {
        std::lock_guard lock(mutex_);
        done_ = true;
    }
    changed_.notify_all();
}

bool WatchFinish::wait_done_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    return changed_.wait_until(lock, deadline, [this] { return done_; });
}

}  // namespace zelto::telemetry::file
