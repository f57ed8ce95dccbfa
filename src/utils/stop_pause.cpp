/*
 * Blocks the calling thread on a private condition variable whose always-false predicate leaves
 * just the timeout or a stop request to end the wait.
 */
#include "utils/stop_pause.h"

#include <condition_variable>
#include <mutex>

namespace zelto::utils {

bool pause_unless_stopped(std::chrono::steady_clock::duration pause, const std::stop_token& stop) {
    std::mutex mutex;
    std::condition_variable_any never_notified;
    std::unique_lock lock(mutex);
    never_notified.wait_for(lock, stop, pause, [] { return false; });
    return !stop.stop_requested();
}

}  // namespace zelto::utils
