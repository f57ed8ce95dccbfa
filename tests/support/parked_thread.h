// A thread of the test process that waits until the test is done with it, for tests that
// need the id of a thread other than the main one.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <future>
#include <thread>

namespace zelto::test_support {

/// Starts a thread that waits; its id is known once the constructor returns, and the
/// destructor lets it end and joins it.
class ParkedThread {
public:
    ParkedThread() {
        std::promise<std::uint32_t> started;
        std::future<std::uint32_t> id = started.get_future();
        thread_ = std::thread([started = std::move(started), released = released_.get_future()]() mutable {
            started.set_value(static_cast<std::uint32_t>(::gettid()));
            released.wait();
        });
        id_ = id.get();
    }
    ~ParkedThread() {
        released_.set_value();
        thread_.join();
    }
    ParkedThread(const ParkedThread&) = delete;
    ParkedThread& operator=(const ParkedThread&) = delete;

    /// The thread's id (as gettid gives it).
    std::uint32_t id() const { return id_; }

private:
    std::promise<void> released_;
    std::thread thread_;
    std::uint32_t id_ = 0;
};

}  // namespace zelto::test_support
