// Submissions whose exchanges a test waits for: the local half as the daemon does it, then
// a wait (bounded) until the client's sender has told the outcome of each exchange.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "events/detection_map.h"
#include "grpc/detection_submit.h"
#include "runtime/blocking.h"
#include "utils/result.h"

namespace zelto::test_support {

/// Longest wait for the exchanges of one submission.
inline constexpr std::chrono::seconds kExchangeWait{90};

/// The outcomes of a submission's exchanges as the sender tells them.
class ExchangeOutcomes {
public:
    /// What the sender is given to report to this collection.
    grpc::client::ExchangeDone reporter() {
        return [state = state_](Result<void> result) {
            {
                std::lock_guard lock(state->mutex);
                state->results.push_back(std::move(result));
            }
            state->changed.notify_all();
        };
    }

    /// The first `count` outcomes, once told; none when they did not come within kExchangeWait.
    std::optional<std::vector<Result<void>>> wait(std::size_t count) const {
        std::unique_lock lock(state_->mutex);
        if (!state_->changed.wait_for(lock, kExchangeWait, [&] { return state_->results.size() >= count; })) {
            return std::nullopt;
        }
        return state_->results;
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<Result<void>> results;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

/// Submits `detections` with `logs` and waits on the blocking pool until their exchanges have
/// ended; their outcomes in order, or none when the wait ran out.
inline boost::asio::awaitable<std::optional<std::vector<Result<void>>>> submit_and_wait(
    grpc::client::Client client, std::vector<events::DetectionMap> detections, grpc::client::AlertLogs logs) {
    ExchangeOutcomes outcomes;
    const std::size_t count = detections.size();
    grpc::client::submit_detections_to(client, std::move(detections), logs, outcomes.reporter());
    auto wait = [&outcomes, count](std::stop_token) { return outcomes.wait(count); };
    co_return co_await runtime::blocking(std::move(wait));
}

}  // namespace zelto::test_support
