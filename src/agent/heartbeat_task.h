// The heartbeat task: tells the management server every minute that the agent is alive.
#pragma once

#include <chrono>

#include <boost/asio/awaitable.hpp>

#include "grpc/client.h"

namespace zelto::agent {

/// Time between two heartbeats.
inline constexpr std::chrono::seconds kHeartbeatPeriod{60};

/// Sends a heartbeat at once and then one every `period` on a fixed schedule (ticks that
/// fell due during a slow heartbeat follow back to back, none skipped); a failure is
/// logged as "Heartbeat failed: {}" and the next tick is awaited. Runs until cancelled.
boost::asio::awaitable<void> heartbeat_task(grpc::client::Client client,
                                            std::chrono::steady_clock::duration period = kHeartbeatPeriod);

}  // namespace zelto::agent
