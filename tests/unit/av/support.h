// Pieces of the scanner tests: a runtime, a temporary tree, a capture of the log lines, and
// a detection sink that records what the scanner hands over.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "av/detection_sink.h"
#include "runtime/runtime.h"
#include "support/log_capture.h"
#include "support/shared_runtime.h"
#include "support/temp_dir.h"

namespace zelto::av::scanner::test {

/// One runtime for the whole test program.
inline runtime::Runtime& test_runtime() {
    return test_support::shared_runtime<2>();
}

using test_support::TempDir;

using test_support::LogCapture;

/// Records every detection handed to it.
class RecordingSink final : public DetectionSink {
public:
    boost::asio::awaitable<void> submit(events::DetectionMap detection) override {
        {
            std::lock_guard lock(mutex_);
            detections_.push_back(std::move(detection));
        }
        changed_.notify_all();
        co_return;
    }

    std::vector<events::DetectionMap> detections() const {
        std::lock_guard lock(mutex_);
        return detections_;
    }

    /// Waits (bounded) until at least `count` detections arrived.
    bool wait_for(std::size_t count, std::chrono::milliseconds timeout) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return detections_.size() >= count; });
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<events::DetectionMap> detections_;
};

}  // namespace zelto::av::scanner::test
