// Waiter: lets one suspended coroutine be woken from any thread. Used by RwLock and
// Channel. Wake-ups may be spurious: callers re-check their condition after wait().
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/runtime.h"

namespace zelto::runtime::detail {

class Waiter : public std::enable_shared_from_this<Waiter> {
    // Defined first: its return type is deduced, and the waits below use it.
    /// Waits on the timer until `deadline`; a wake-up that came since the check in
    /// wait_until ends the wait at once.
    template <class Token>
    auto arm(std::chrono::steady_clock::time_point deadline, Token&& token) {
        auto start = [this](auto handler, std::chrono::steady_clock::time_point until) {
            const std::lock_guard lock(mutex_);
            timer_.expires_at(woken_.load() ? asio::steady_timer::time_point::min() : until);
            timer_.async_wait(std::move(handler));
        };
        return asio::async_initiate<Token, void(boost::system::error_code)>(start, token, deadline);
    }

public:
    /// The executor is the waiting coroutine's own.
    explicit Waiter(Executor executor)
        : timer_(std::move(executor), asio::steady_timer::time_point::max()) {}

    /// Wakes the coroutine suspended in wait(), or makes its next wait() return at once.
    /// The timer is cancelled right here, under the lock that every use of it takes: the
    /// waiting coroutine resumes after one hand-off to a worker, with no hop in between.
    void wake() {
        const std::lock_guard lock(mutex_);
        woken_.store(true);
        timer_.cancel();
    }

    /// Suspends until wake() or until the awaiting task is cancelled.
    asio::awaitable<void> wait() { return wait_until(asio::steady_timer::time_point::max()); }

    /// Suspends until wake(), until `deadline` or until the awaiting task is cancelled.
    asio::awaitable<void> wait_until(std::chrono::steady_clock::time_point deadline) {
        if (woken_.exchange(false)) co_return;
        boost::system::error_code ignored;
        co_await arm(deadline, asio::redirect_error(asio::use_awaitable, ignored));
        woken_.store(false);
    }

private:
    std::mutex mutex_;
    asio::steady_timer timer_;
    std::atomic<bool> woken_{false};
};

/// Throws the error an asio operation gives when its task is cancelled.
[[noreturn]] inline void throw_aborted() {
    throw boost::system::system_error(asio::error::operation_aborted);
}

}  // namespace zelto::runtime::detail
