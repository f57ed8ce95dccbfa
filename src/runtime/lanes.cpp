#include "runtime/lanes.h"

#include <pthread.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdint>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>

#include "runtime/run_context.h"
#include "runtime/runtime.h"

namespace zelto::runtime {

Lanes::Lanes(asio::execution_context& owner, std::size_t count)
    : asio::execution_context::service(owner), count_(count == 0 ? 1 : count) {}

Lanes::~Lanes() {
    stop();
    // Destroyed only now, with the runtime's workers joined: what a lane still held queued
    // is dropped here.
    lanes_.clear();
}

namespace {

// Each lane holds descriptors of its own (epoll, event and timer): under a tight descriptor
// limit there are fewer lanes, one for every this many descriptors (at least one), so that
// they leave the rest to the connections and to the rest of the daemon.
constexpr std::uint64_t kDescriptorsPerLane = 64;

std::size_t lanes_for_descriptor_limit(std::size_t wanted) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return wanted;
    const std::uint64_t fitting = std::max<std::uint64_t>(limit.rlim_cur / kDescriptorsPerLane, 1);
    return static_cast<std::size_t>(std::min<std::uint64_t>(wanted, fitting));
}

}  // namespace

bool Lanes::start_locked() {
    try {
        const std::size_t count = lanes_for_descriptor_limit(count_);
        // As many lanes as CPUs: each keeps to one CPU of its own. Left to move, two lanes
        // can be woken onto one CPU while another runs something else for a moment (the
        // watch thread, a kernel worker); both busy, they then share that CPU in turns of
        // a scheduler tick for tens of milliseconds while the other CPU idles, as the
        // kernel is loath to move a thread that has just run, and every connection of both
        // waits milliseconds for its answer.
        const std::vector<int> cpus = affinity_cpus();
        const bool one_cpu_each = cpus.size() == count;
        for (std::size_t i = 0; i < count; ++i) {
            auto lane = std::make_unique<Lane>();
            // The lane's reactor (its epoll and timer descriptors) is made here, where a
            // refusal under a tight descriptor limit is an error of this call, rather than
            // later, inside the completion of the first socket or timer handed to the lane.
            asio::steady_timer reactor_made(lane->context);
            lane->guard.emplace(lane->context.get_executor());
            lane->thread = std::thread([context = &lane->context, cpu = one_cpu_each ? cpus[i] : -1] {
                ::pthread_setname_np(::pthread_self(), "zelto-lane");
                // Best effort: a lane the system does not keep to its CPU still runs.
                if (cpu >= 0) (void)keep_thread_to_cpu(cpu);
                run_context(*context);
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
