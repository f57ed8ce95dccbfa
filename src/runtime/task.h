// Task: a coroutine spawned on the runtime with its own strand and cancellation signal.
// cancel() requests cancellation; the coroutine stops at its next co_await (which throws
// operation_aborted). Dropping or detaching a Task does not cancel it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "runtime/runtime.h"

namespace zelto::runtime {

namespace detail {
/// Reports an exception that escaped a task body (cancellation excluded).
void report_task_failure(std::exception_ptr error);
}  // namespace detail

class Task {
public:
    Task() = default;

    /// Spawns `body`, a callable returning asio::awaitable<void>; the callable is kept
    /// alive until the coroutine ends.
    template <class F>
        requires std::is_invocable_r_v<asio::awaitable<void>, F>
    static Task spawn(Executor executor, F&& body) {
        Task task;
        task.state_ = std::make_shared<State>(asio::make_strand(executor));
        auto state = task.state_;
        asio::co_spawn(state->strand, std::forward<F>(body),
                       asio::bind_cancellation_slot(state->signal.slot(), Completion{state}));
        return task;
    }

    /// Spawns an already created coroutine.
    static Task spawn(Executor executor, asio::awaitable<void> body) {
        Task task;
        task.state_ = std::make_shared<State>(asio::make_strand(executor));
        auto state = task.state_;
        asio::co_spawn(state->strand, std::move(body),
                       asio::bind_cancellation_slot(state->signal.slot(), Completion{state}));
        return task;
    }

    /// Requests cancellation; returns at once. Thread-safe; no effect once finished.
    void cancel() {
        if (!state_) return;
        auto state = state_;
        asio::post(state->strand, [state] {
            if (!state->finished.load()) state->signal.emit(asio::cancellation_type::terminal);
        });
    }

    /// True once the coroutine has ended (completed, failed or cancelled).
    bool finished() const { return !state_ || state_->finished.load(); }

    /// Blocks the calling thread (never one of the runtime's) until the coroutine has ended
    /// or `limit` has passed; true when it has ended.
    bool wait_for(std::chrono::steady_clock::duration limit) const {
        if (!state_) return true;
        std::unique_lock lock(state_->mutex);
        return state_->ended.wait_for(lock, limit, [this] { return state_->finished.load(); });
    }

    /// Lets the task run on without this handle.
    void detach() { state_.reset(); }

    /// True when this handle refers to a task.
    bool valid() const { return static_cast<bool>(state_); }

private:
    struct State {
        explicit State(asio::strand<Executor> s) : strand(std::move(s)) {}
        asio::strand<Executor> strand;
        asio::cancellation_signal signal;
        std::atomic<bool> finished{false};
        std::mutex mutex;
        std::condition_variable ended;
    };
    struct Completion {
        std::shared_ptr<State> state;
        void operator()(std::exception_ptr error) const {
            {
                std::lock_guard lock(state->mutex);
                state->finished.store(true);
            }
            state->ended.notify_all();
            if (error) detail::report_task_failure(error);
        }
    };

    std::shared_ptr<State> state_;
};

}  // namespace zelto::runtime
