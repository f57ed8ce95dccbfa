// The heartbeat task: tells the management server every minute that the agent is alive.
#pragma once

#include <chrono>

#include <boost/asio/awaitable.hpp>

#include "grpc/client.h"
#include "runtime/timer.h"
#include "utils/result.h"

namespace zelto::agent {

/// Time between two heartbeats.
inline constexpr std::chrono::seconds kHeartbeatPeriod{60};

/// Sends a heartbeat at once and then one every `period` on a fixed schedule (ticks that
/// fell due during a slow heartbeat follow back to back, none skipped); a failure is
/// logged as "Heartbeat failed: {}" and the next tick is awaited. Runs until cancelled.
boost::asio::awaitable<void> heartbeat_task(grpc::client::Client client,
                                            std::chrono::steady_clock::duration period = kHeartbeatPeriod);

/// Logs a failed heartbeat.
void report_heartbeat(const Result<void>& sent);

/// The heartbeat task on the schedule of `interval` (heartbeat_task gives it one on the
/// steady clock; tests, one on a clock of their own).
template <class Clock, class WaitTraits>
boost::asio::awaitable<void> heartbeat_on(grpc::client::Client client,
                                          runtime::BasicInterval<Clock, WaitTraits> interval) {
    for (;;) {
        co_await interval.tick();
        report_heartbeat(co_await client.send_heartbeat());
    }
}

}  // namespace zelto::agent
