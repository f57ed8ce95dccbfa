/*
 * Logs the limit it is given and completes; the co_return alone makes it a coroutine.
 */
#include "agent/scanner_task.h"

#include "logging/log.h"

namespace zelto::agent {

boost::asio::awaitable<void> network_scanner_task(std::size_t max_ports_per_scan) {
    logging::info("zelto_agent", "Starting network scanner with max ports: {}", max_ports_per_scan);
    co_return;
}

}  // namespace zelto::agent
