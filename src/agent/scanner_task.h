// The network-scanner task: announces the configured port limit and ends.
#pragma once

#include <cstddef>

#include <boost/asio/awaitable.hpp>

namespace zelto::agent {

/// Logs "Starting network scanner with max ports: {}" and ends; no scan is made.
boost::asio::awaitable<void> network_scanner_task(std::size_t max_ports_per_scan);

}  // namespace zelto::agent
