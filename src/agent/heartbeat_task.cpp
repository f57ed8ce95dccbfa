/*
 * Runs the heartbeat loop on a timer and logs failed sends without ending it.
 */
#include "agent/heartbeat_task.h"

#include <utility>

#include <boost/asio/this_coro.hpp>

#include "logging/log.h"
#include "utils/log_text.h"

namespace zelto::agent {

void report_heartbeat(const Result<void>& sent) {
    if (!sent) logging::error("zelto_agent", "Heartbeat failed: {}", utils::log_text(sent.error().message));
}

boost::asio::awaitable<void> heartbeat_task(grpc::client::Client client, std::chrono::steady_clock::duration period) {
    // The interval is built inside the coroutine because the executor it needs is obtained by
    // awaiting.
    co_await heartbeat_on(std::move(client), runtime::Interval(co_await boost::asio::this_coro::executor, period));
}

}  // namespace zelto::agent
