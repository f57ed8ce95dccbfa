// The end of a watch thread at the stop: it takes no more waits, reads the kernel's queue to
// its end and analyses what it holds until the deadline; what is still left then is named,
// in order and once each, for the shutdown to log. Shared by the thread and the stopper.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <string>
#include <unordered_set>
#include <vector>

namespace zelto::telemetry::file {

class WatchFinish {
public:
    /// Stops the thread's reads and sends once the deadline has passed.
    std::stop_token analysis_stop() const { return analysis_.get_token(); }
    void stop_analysis() { analysis_.request_stop(); }

    /// Notes a path left unanalysed; a path already noted is not noted again.
    void leave(const std::string& path);

    /// Called by the thread as it ends.
    void done();
    /// Waits until the thread has ended or `deadline` has passed; true when it ended.
    bool wait_done_until(std::chrono::steady_clock::time_point deadline);

    /// The paths left, in the order they were noted.
    std::vector<std::string> take_left();

private:
    std::stop_source analysis_;
    std::mutex mutex_;
    std::condition_variable ended_;
    bool done_ = false;
    std::vector<std::string> left_;
    std::unordered_set<std::string> noted_;
};

}  // namespace zelto::telemetry::file
