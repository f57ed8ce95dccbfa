// Lanes: io_contexts of one thread each, beside the runtime's shared one, for work that is
// one coroutine per client (the local API's connections). Such a coroutine needs no strand
// on a lane, and the threads of different lanes share no queue, so a busy server pays
// neither a strand's hand-offs nor the shared scheduler's lock per step. The threads
// ("zelto-lane") start with the first lane asked for; the runtime stops and joins them at
// shutdown, before its workers.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace zelto::runtime {

namespace asio = boost::asio;

class Lanes : public asio::execution_context::service {
public:
    using key_type = Lanes;
    static inline asio::execution_context::id id;

    /// `count` lanes (at least one) for the runtime of `owner`; no thread starts yet.
    explicit Lanes(asio::execution_context& owner, std::size_t count = 1);
    ~Lanes() override;

    /// The executor of the next lane, in turn; none once the lanes are stopped or when
    /// their threads cannot be started.
    std::optional<asio::any_io_executor> next();

    /// Number of lanes asked for (fewer start under a tight descriptor limit).
    std::size_t size() const { return count_; }

    /// Stops every lane and joins its thread; what is still queued there is dropped when
    /// the lanes are destroyed. Safe to call more than once.
    void stop();

private:
    struct Lane {
        asio::io_context context{1};
        std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
        std::thread thread;
    };

    void shutdown() override { stop(); }
    bool start_locked();

    std::size_t count_;
    std::mutex mutex_;
    std::atomic<bool> started_{false};
    bool stopped_ = false;
    std::vector<std::unique_ptr<Lane>> lanes_;
    std::atomic<std::size_t> turn_{0};
};

/// The lanes of the runtime whose executor is `executor` (a strand over it included); none
/// when the executor does not belong to a runtime.
Lanes* lanes_of(const asio::any_io_executor& executor);

}  // namespace zelto::runtime
