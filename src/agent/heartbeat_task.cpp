#include "agent/heartbeat_task.h"

#include <boost/asio/this_coro.hpp>

#include "logging/log.h"
#include "runtime/timer.h"

namespace zelto::agent {

boost::asio::awaitable<void> heartbeat_task(grpc::client::Client client, std::chrono::steady_clock::duration period) {
    runtime::Interval interval(co_await boost::asio::this_coro::executor, period);
    for (;;) {
        co_await interval.tick();
        auto sent = co_await client.send_heartbeat();
        if (!sent) logging::error("zelto_agent", "Heartbeat failed: {}", sent.error().message);
    }
}

}  // namespace zelto::agent
