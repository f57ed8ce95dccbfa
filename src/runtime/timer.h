// Timers for tasks: sleep for a while, or tick on a fixed schedule.
#pragma once

#include <chrono>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/runtime.h"

namespace zelto::runtime {

/// Suspends the calling task for `duration`.
inline asio::awaitable<void> sleep(std::chrono::steady_clock::duration duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
}

/// Fixed-schedule ticks: the first at once, then one every period counted from creation.
/// Ticks missed while the owner was busy are delivered back to back, none skipped.
class Interval {
public:
    Interval(Executor executor, std::chrono::steady_clock::duration period)
        : timer_(std::move(executor)), period_(period), next_(std::chrono::steady_clock::now()) {}

    /// Waits for the next tick.
    asio::awaitable<void> tick() {
        timer_.expires_at(next_);
        co_await timer_.async_wait(asio::use_awaitable);
        next_ += period_;
    }

    /// The period between ticks.
    std::chrono::steady_clock::duration period() const { return period_; }

private:
    asio::steady_timer timer_;
    std::chrono::steady_clock::duration period_;
    std::chrono::steady_clock::time_point next_;
};

}  // namespace zelto::runtime
