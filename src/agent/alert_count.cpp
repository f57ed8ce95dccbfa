/*
 * The observer queues alerts under a mutex and spawns count_pending only when no task is counting.
 * That coroutine swaps the queue out, awaits ipc::record_alert for one entry after another, and
 * looks again until the queue is empty. Queue and flag change under the same lock, so an alert
 * arriving as the task finishes is either taken by it or starts a new one.
 */
#include "agent/alert_count.h"

#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "ipc/server.h"

namespace zelto::agent {
namespace {

/// Alerts observed and not yet counted; `counting` while a task counts them.
struct Pending {
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> alerts;  ///< title, time
    bool counting = false;
};

// The shared pointers are taken by value, so the detached coroutine keeps its state alive even
// after the observer is destroyed.
boost::asio::awaitable<void> count_pending(std::shared_ptr<Pending> pending,
                                    std::shared_ptr<runtime::RwLock<std::uint64_t>> threat_count,
                                    std::shared_ptr<runtime::RwLock<std::string>> last_alert) {
    // A task that ends early (cancelled as the runtime stops) lets the next alert start another.
    struct Release {
        Pending& pending;
        bool released = false;
        ~Release() {
            // After a normal end a newer task may already have set the flag; clearing it again
            // would let two tasks count at once.
            if (released) return;
            const std::lock_guard lock(pending.mutex);
            pending.counting = false;
        }
    } release{*pending};
    for (;;) {
        std::vector<std::pair<std::string, std::string>> alerts;
        {
            const std::lock_guard lock(pending->mutex);
            if (pending->alerts.empty()) {
                pending->counting = false;
                release.released = true;
                co_return;
            }
            // Swapping empties the queue without holding the mutex across a co_await, so observers
            // can go on queueing.
            alerts.swap(pending->alerts);
        }
        for (auto& [title, time] : alerts) {
            co_await ipc::record_alert(threat_count, last_alert, std::move(title), std::move(time));
        }
    }
}

}  // namespace

grpc::client::AlertObserver alert_counter(runtime::Executor executor,
                                          std::shared_ptr<runtime::RwLock<std::uint64_t>> threat_count,
                                          std::shared_ptr<runtime::RwLock<std::string>> last_alert) {
    auto pending = std::make_shared<Pending>();
    return [executor = std::move(executor), pending, threat_count = std::move(threat_count),
            last_alert = std::move(last_alert)](const std::string& title, const std::string& time) {
        bool start = false;
        {
            const std::lock_guard lock(pending->mutex);
            pending->alerts.emplace_back(title, time);
            // Of three quick alerts, the first exchange returns false and starts the task; the
            // other two return true and only queue.
            start = !std::exchange(pending->counting, true);
        }
        if (start) boost::asio::co_spawn(executor, count_pending(pending, threat_count, last_alert), boost::asio::detached);
    };
}

}  // namespace zelto::agent
