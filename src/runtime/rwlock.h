// RwLock<T>: an asynchronous, fair read-write lock around a value. Waiters are served in
// order of arrival: a reader that arrives after a waiting writer waits behind it. Guards
// release the lock when they go out of scope; a cancelled waiter leaves the queue.
#pragma once

#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "runtime/waiter.h"

namespace zelto::runtime {

template <class T>
class RwLock;

/// Shared access to the value; releases on destruction.
template <class T>
class ReadGuard {
public:
    ReadGuard(ReadGuard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    ReadGuard& operator=(ReadGuard&&) = delete;
    ~ReadGuard() {
        if (lock_) lock_->release(false);
    }
    const T& operator*() const { return lock_->value_; }
    const T* operator->() const { return &lock_->value_; }

private:
    friend class RwLock<T>;
    explicit ReadGuard(RwLock<T>* lock) : lock_(lock) {}
    RwLock<T>* lock_;
};

/// Exclusive access to the value; releases on destruction.
template <class T>
class WriteGuard {
public:
    WriteGuard(WriteGuard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    WriteGuard& operator=(WriteGuard&&) = delete;
    ~WriteGuard() {
        if (lock_) lock_->release(true);
    }
    T& operator*() const { return lock_->value_; }
    T* operator->() const { return &lock_->value_; }

private:
    friend class RwLock<T>;
    explicit WriteGuard(RwLock<T>* lock) : lock_(lock) {}
    RwLock<T>* lock_;
};

template <class T>
class RwLock {
public:
    explicit RwLock(T value) : value_(std::move(value)) {}
    template <class... Args>
    explicit RwLock(std::in_place_t, Args&&... args) : value_(std::forward<Args>(args)...) {}
    RwLock(const RwLock&) = delete;
    RwLock& operator=(const RwLock&) = delete;

    /// Waits for shared access.
    asio::awaitable<ReadGuard<T>> read() {
        co_await acquire(false);
        co_return ReadGuard<T>(this);
    }

    /// Shared access at once, when no writer holds the lock or waits for it; none otherwise
    /// (the caller then waits with read()).
    std::optional<ReadGuard<T>> try_read() {
        std::lock_guard lock(mutex_);
        if (!queue_.empty() || writer_) return std::nullopt;
        ++readers_;
        return ReadGuard<T>(this);
    }

    /// Waits for exclusive access.
    asio::awaitable<WriteGuard<T>> write() {
        co_await acquire(true);
        co_return WriteGuard<T>(this);
    }

    /// The value without locking, for the owner before the lock is shared.
    T& unshared() { return value_; }

private:
    friend class ReadGuard<T>;
    friend class WriteGuard<T>;

    struct Entry {
        bool write;
        bool granted = false;
        std::shared_ptr<detail::Waiter> waiter;
    };

    // Leaves the queue when the waiting task is cancelled or dropped while suspended, and
    // gives back a grant that arrived meanwhile.
    struct QueueGuard {
        RwLock* lock;
        std::shared_ptr<Entry> entry;
        bool active = true;
        ~QueueGuard() {
            if (!active) return;
            std::lock_guard held(lock->mutex_);
            if (entry->granted) {
                if (entry->write) lock->writer_ = false;
                else --lock->readers_;
            } else {
                lock->queue_.remove(entry);
            }
            lock->grant_waiting();
        }
    };

    asio::awaitable<void> acquire(bool write) {
        auto executor = co_await asio::this_coro::executor;
        std::shared_ptr<Entry> entry;
        {
            std::lock_guard lock(mutex_);
            if (queue_.empty() && !writer_ && (!write || readers_ == 0)) {
                if (write) writer_ = true;
                else ++readers_;
                co_return;
            }
            entry = std::make_shared<Entry>(
                Entry{write, false, std::make_shared<detail::Waiter>(executor)});
            queue_.push_back(entry);
        }
        QueueGuard guard{this, entry};
        for (;;) {
            co_await entry->waiter->wait();
            {
                std::lock_guard lock(mutex_);
                if (entry->granted) {
                    guard.active = false;
                    co_return;
                }
            }
            auto state = co_await asio::this_coro::cancellation_state;
            if (state.cancelled() != asio::cancellation_type::none) detail::throw_aborted();
        }
    }

    void release(bool write) {
        std::lock_guard lock(mutex_);
        if (write) writer_ = false;
        else --readers_;
        grant_waiting();
    }

    // Serves the queue from its head while the head is compatible; caller holds mutex_.
    void grant_waiting() {
        while (!queue_.empty()) {
            auto& head = queue_.front();
            if (head->write) {
                if (writer_ || readers_ != 0) return;
                writer_ = true;
            } else {
                if (writer_) return;
                ++readers_;
            }
            head->granted = true;
            head->waiter->wake();
            queue_.pop_front();
        }
    }

    T value_;
    std::mutex mutex_;
    std::list<std::shared_ptr<Entry>> queue_;
    std::size_t readers_ = 0;
    bool writer_ = false;
};

}  // namespace zelto::runtime
