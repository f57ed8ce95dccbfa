#include "telemetry/watch_finish.h"

#include <utility>

namespace zelto::telemetry::file {

void WatchFinish::leave(const std::string& path) {
    std::lock_guard lock(mutex_);
    if (noted_.insert(path).second) left_.push_back(path);
}

void WatchFinish::done() {
    {
        std::lock_guard lock(mutex_);
        done_ = true;
    }
    ended_.notify_all();
}

bool WatchFinish::wait_done_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    return ended_.wait_until(lock, deadline, [this] { return done_; });
}

std::vector<std::string> WatchFinish::take_left() {
    std::lock_guard lock(mutex_);
    noted_.clear();
    return std::exchange(left_, {});
}

}  // namespace zelto::telemetry::file
