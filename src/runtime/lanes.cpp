#include "runtime/lanes.h"

#include <pthread.h>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

namespace zelto::runtime {

Lanes::Lanes(asio::execution_context& owner, std::size_t count)
    : asio::execution_context::service(owner), count_(count == 0 ? 1 : count) {}

Lanes::~Lanes() {
    stop();
    // Destroyed only now, with the runtime's workers joined: what a lane still held queued
    // is dropped here.
    lanes_.clear();
}

bool Lanes::start_locked() {
    try {
        for (std::size_t i = 0; i < count_; ++i) {
            auto lane = std::make_unique<Lane>();
            lane->guard.emplace(lane->context.get_executor());
            lane->thread = std::thread([context = &lane->context] {
                ::pthread_setname_np(::pthread_self(), "zelto-lane");
                context->run();
            });
            lanes_.push_back(std::move(lane));
        }
    } catch (...) {
        // Threads refused: the lanes that did start stay, the caller gets what there is.
        if (lanes_.empty()) return false;
    }
    return true;
}

std::optional<asio::any_io_executor> Lanes::next() {
    if (!started_.load(std::memory_order_acquire)) {
        std::lock_guard lock(mutex_);
        if (stopped_) return std::nullopt;
        if (!started_.load(std::memory_order_relaxed)) {
            if (!start_locked()) return std::nullopt;
            started_.store(true, std::memory_order_release);
        }
    }
    const std::size_t turn = turn_.fetch_add(1, std::memory_order_relaxed);
    // Read without the lock: the vector does not change after the start. Work handed to a
    // stopped lane never runs; it is dropped with the lanes.
    if (lanes_.empty()) return std::nullopt;
    return asio::any_io_executor(lanes_[turn % lanes_.size()]->context.get_executor());
}

void Lanes::stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    for (auto& lane : lanes_) {
        lane->guard.reset();
        lane->context.stop();
    }
    for (auto& lane : lanes_) {
        if (lane->thread.joinable()) lane->thread.join();
    }
}

Lanes* lanes_of(const asio::any_io_executor& executor) {
    asio::execution_context& context = asio::query(executor, asio::execution::context);
    if (!asio::has_service<Lanes>(context)) return nullptr;
    return &asio::use_service<Lanes>(context);
}

}  // namespace zelto::runtime
