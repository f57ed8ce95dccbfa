// Waiter: lets one suspended coroutine be woken from any thread. Used by RwLock and
// Channel. Wake-ups may be spurious: callers re-check their condition after wait().
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/runtime.h"

namespace zelto::runtime::detail {

class Waiter : public std::enable_shared_from_this<Waiter> {
public:
    /// The executor must be the waiting coroutine's own (a strand), so that the wake-up
    /// and the wait never touch the timer at the same time.
    explicit Waiter(Executor executor)
        : timer_(std::move(executor), asio::steady_timer::time_point::max()) {}

    /// Wakes the coroutine suspended in wait(), or makes its next wait() return at once.
    void wake() {
        woken_.store(true);
        auto self = shared_from_this();
        asio::post(timer_.get_executor(), [self] { self->timer_.cancel(); });
    }

    /// Suspends until wake() or until the awaiting task is cancelled.
    asio::awaitable<void> wait() {
        if (woken_.exchange(false)) co_return;
        boost::system::error_code ignored;
        timer_.expires_at(asio::steady_timer::time_point::max());
        co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        woken_.store(false);
    }

    /// Suspends until wake(), until `deadline` or until the awaiting task is cancelled.
    asio::awaitable<void> wait_until(std::chrono::steady_clock::time_point deadline) {
        if (woken_.exchange(false)) co_return;
        boost::system::error_code ignored;
        timer_.expires_at(deadline);
        co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        woken_.store(false);
    }

private:
    asio::steady_timer timer_;
    std::atomic<bool> woken_{false};
};

/// Throws the error an asio operation gives when its task is cancelled.
[[noreturn]] inline void throw_aborted() {
    throw boost::system::system_error(asio::error::operation_aborted);
}

}  // namespace zelto::runtime::detail
