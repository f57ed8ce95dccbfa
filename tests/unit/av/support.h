// Pieces of the scanner tests: a runtime, a temporary tree, a capture of the log lines, and
// a detection sink that records what the scanner hands over.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "av/detection_sink.h"
#include "logging/setup.h"
#include "runtime/runtime.h"
#include "support/temp_dir.h"

namespace zelto::av::scanner::test {

/// One runtime for the whole test program.
inline runtime::Runtime& test_runtime() {
    static std::unique_ptr<runtime::Runtime> rt = [] {
        auto built = runtime::Runtime::build(2);
        if (!built) std::abort();
        return std::move(*built);
    }();
    return *rt;
}

using test_support::TempDir;

/// Log lines without time stamps ("LEVEL target: message"), from construction to lines().
class LogCapture {
public:
    LogCapture() {
        ::setenv("NO_COLOR", "1", 1);
        auto guard = logging::init_logging(dir_.path() + "/agent.log");
        if (!guard) std::abort();
        guard_.emplace(std::move(*guard));
    }

    std::vector<std::string> lines() {
        if (guard_) {
            guard_->release();
            guard_.reset();
        }
        std::vector<std::string> lines;
        for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
            std::ifstream in(entry.path());
            for (std::string line; std::getline(in, line);) {
                const auto space = line.find(' ');
                std::string rest = space == std::string::npos ? line : line.substr(space + 1);
                rest.erase(0, rest.find_first_not_of(' '));
                lines.push_back(rest);
            }
        }
        return lines;
    }

private:
    TempDir dir_;
    std::optional<logging::LogGuard> guard_;
};

/// Records every detection handed to it.
class RecordingSink final : public DetectionSink {
public:
    boost::asio::awaitable<void> submit(detection::DetectionMap detection) override {
        {
            std::lock_guard lock(mutex_);
            detections_.push_back(std::move(detection));
        }
        changed_.notify_all();
        co_return;
    }

    std::vector<detection::DetectionMap> detections() const {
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
    std::vector<detection::DetectionMap> detections_;
};

}  // namespace zelto::av::scanner::test
