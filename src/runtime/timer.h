// Timers for tasks: sleep for a while, or tick on a fixed schedule.
#pragma once

#include <chrono>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/wait_traits.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/runtime.h"

namespace zelto::runtime {

/// Suspends the calling task for `duration`.
inline asio::awaitable<void> sleep(std::chrono::steady_clock::duration duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
}

/// Fixed-schedule ticks on `Clock`: the first at once, then one every period counted from
/// creation. Ticks missed while the owner was busy are delivered back to back, none
/// skipped. `WaitTraits` says how long the timer may sleep before it looks at the clock
/// again (tests drive a clock of their own that way).
template <class Clock, class WaitTraits = asio::wait_traits<Clock>>
class BasicInterval {
public:
    BasicInterval(Executor executor, typename Clock::duration period)
        : timer_(std::move(executor)), period_(period), next_(Clock::now()) {}

    /// Waits for the next tick.
    asio::awaitable<void> tick() {
        timer_.expires_at(next_);
        co_await timer_.async_wait(asio::use_awaitable);
        next_ += period_;
    }

    /// When the next tick is due.
    typename Clock::time_point next_due() const { return next_; }

    /// True when the next tick is due now.
    bool due() const { return Clock::now() >= next_; }

    /// Takes the next tick without waiting for it (the owner saw that it is due).
    void advance() { next_ += period_; }

    /// The period between ticks.
    typename Clock::duration period() const { return period_; }

private:
    asio::basic_waitable_timer<Clock, WaitTraits, Executor> timer_;
    typename Clock::duration period_;
    typename Clock::time_point next_;
};

/// The daemon's ticks, on the steady clock.
using Interval = BasicInterval<std::chrono::steady_clock>;

}  // namespace zelto::runtime
