// Channel<T>: a bounded queue from plain threads to one receiving task. A sending thread
// blocks while the channel is full; the receiver awaits the next value. The channel closes
// when every Sender has been dropped (receive gives none once it is empty); a send fails
// once the Receiver has been dropped.
#pragma once

#include <condition_variable>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "runtime/waiter.h"

namespace zelto::runtime {

namespace detail {
template <class T>
struct ChannelState {
    explicit ChannelState(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}
    std::mutex mutex;
    std::condition_variable_any not_full;
    std::deque<T> queue;
    std::size_t capacity;
    std::size_t senders = 1;
    bool receiver_alive = true;
    bool interrupted = false;         // the receiver's next wait without a value returns at once
    std::shared_ptr<Waiter> waiting;  // the receiver, while it waits
};
}  // namespace detail

template <class T>
class Receiver;

/// Ends the receiver's current wait, or its next one, without a value (from any thread):
/// a way to wake a task that waits for values when something else needs its attention.
/// Values already queued are still taken first.
template <class T>
class Interrupter {
public:
    /// Wakes the receiver; no effect once the channel is gone.
    void interrupt() const {
        const auto state = state_.lock();
        if (!state) return;
        std::shared_ptr<detail::Waiter> wake;
        {
            std::lock_guard lock(state->mutex);
            state->interrupted = true;
            wake = std::exchange(state->waiting, nullptr);
        }
        if (wake) wake->wake();
    }

private:
    friend class Receiver<T>;
    explicit Interrupter(std::weak_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

    std::weak_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Sender {
public:
    Sender(const Sender& other) : state_(other.state_) { add(); }
    Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
    Sender& operator=(Sender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~Sender() { drop(); }

    /// Queues `value`, blocking the calling thread while the channel is full. Returns false
    /// (and drops the value) when the receiver is gone or `stop` is requested first.
    bool send_blocking(T value, std::stop_token stop = {}) {
        std::shared_ptr<detail::Waiter> wake;
        {
            std::unique_lock lock(state_->mutex);
            const bool can_send = state_->not_full.wait(lock, stop, [&] {
                return state_->queue.size() < state_->capacity || !state_->receiver_alive;
            });
            if (!can_send || !state_->receiver_alive) return false;
            state_->queue.push_back(std::move(value));
            wake = std::exchange(state_->waiting, nullptr);
        }
        if (wake) wake->wake();
        return true;
    }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t);
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

    void add() {
        std::lock_guard lock(state_->mutex);
        ++state_->senders;
    }
    void drop() {
        if (!state_) return;
        std::shared_ptr<detail::Waiter> wake;
        {
            std::lock_guard lock(state_->mutex);
            if (--state_->senders == 0) wake = std::exchange(state_->waiting, nullptr);
        }
        if (wake) wake->wake();
        state_.reset();
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
public:
    Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)) {}
    Receiver& operator=(Receiver&&) = delete;
    Receiver(const Receiver&) = delete;
    ~Receiver() {
        if (!state_) return;
        {
            std::lock_guard lock(state_->mutex);
            state_->receiver_alive = false;
            state_->queue.clear();
        }
        state_->not_full.notify_all();
    }

    /// The next value; none once the channel is closed and empty.
    asio::awaitable<std::optional<T>> receive() {
        Received got = co_await receive_until(std::nullopt);
        co_return std::move(got.value);
    }

    /// The next value when one is queued now; never waits (also outside a coroutine).
    std::optional<T> try_receive() {
        std::optional<T> value;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->queue.empty()) return value;
            value.emplace(std::move(state_->queue.front()));
            state_->queue.pop_front();
        }
        state_->not_full.notify_one();
        return value;
    }

    /// What receive_until gives: a value, or none with the reason.
    struct Received {
        std::optional<T> value;
        /// No value because every sender is gone and the channel is empty.
        bool closed = false;
        /// No value because an Interrupter of this channel asked for it.
        bool interrupted = false;
    };

    /// A handle that ends this receiver's waits on request.
    Interrupter<T> interrupter() const { return Interrupter<T>(state_); }

    /// The next value when one comes before `deadline` (none: no deadline); a value that is
    /// already queued is taken even when the deadline has passed. Without a value, `closed`
    /// tells a closed channel, and `interrupted` an Interrupter's request, from a deadline
    /// that came first. One wait serves both, so
    /// that a task waiting for values and a schedule needs no second operation.
    asio::awaitable<Received> receive_until(std::optional<std::chrono::steady_clock::time_point> deadline) {
        auto executor = co_await asio::this_coro::executor;
        auto waiter = std::make_shared<detail::Waiter>(executor);
        // Forgets the waiter however the wait ends: value, cancellation or a dropped task.
        struct Forget {
            detail::ChannelState<T>* state;
            ~Forget() {
                std::lock_guard lock(state->mutex);
                state->waiting.reset();
            }
        } forget{state_.get()};
        for (;;) {
            {
                std::unique_lock lock(state_->mutex);
                if (!state_->queue.empty()) {
                    Received got{std::optional<T>(std::move(state_->queue.front()))};
                    state_->queue.pop_front();
                    lock.unlock();
                    state_->not_full.notify_one();
                    co_return got;
                }
                if (state_->senders == 0) co_return Received{std::nullopt, true};
                if (std::exchange(state_->interrupted, false)) co_return Received{std::nullopt, false, true};
                if (deadline && std::chrono::steady_clock::now() >= *deadline) co_return Received{};
                state_->waiting = waiter;
            }
            if (deadline) co_await waiter->wait_until(*deadline);
            else co_await waiter->wait();
            auto state = co_await asio::this_coro::cancellation_state;
            if (state.cancelled() != asio::cancellation_type::none) detail::throw_aborted();
        }
    }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t);
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

    std::shared_ptr<detail::ChannelState<T>> state_;
};

/// Creates a channel holding at most `capacity` values.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
    auto state = std::make_shared<detail::ChannelState<T>>(capacity);
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace zelto::runtime
