// The connection and interface collectors: the TCP and UDP sockets with their owning
// processes (ConnectionRecord), and the network interfaces with their addresses
// (InterfaceRecord). Both read the machine afresh at every call and keep no state.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "events/records.h"
#include "platform/interfaces.h"
#include "platform/socket_table.h"

namespace zelto::telemetry::network {

/// Lists sockets and interfaces.
class NetworkCollector {
public:
    /// One record per socket and holder; an empty list (and a warning) when the socket
    /// table cannot be read. Never fails.
    static std::vector<events::ConnectionRecord> collect_connections();

    /// The same sockets in the socket table's compact form (a record takes about ten times
    /// the memory of an entry), for a caller that makes each record only as it needs it.
    static std::vector<platform::SocketEntry> collect_sockets();

    /// One record per interface except utun* and awdl*; when getifaddrs fails, the records
    /// come from the counter list alone (with a warning). Never fails.
    static std::vector<events::InterfaceRecord> collect_interfaces_macos();
};

/// The state text of a TCP socket ("Listen", "Established", "TimeWait", ...).
std::string_view tcp_state_name(platform::TcpState state);

/// The record of one socket of the table.
events::ConnectionRecord make_connection_record(const platform::SocketEntry& socket);

/// The interface records built from the address list and the counter list (the getifaddrs
/// path, utun/awdl filter included), before logging.
std::vector<events::InterfaceRecord> interface_records(
    const std::vector<platform::InterfaceAddress>& addresses,
    const std::vector<platform::InterfaceCounters>& counters);

/// The interface records built from the counter list alone (getifaddrs failed).
std::vector<events::InterfaceRecord> interface_records_from_counters(
    const std::vector<platform::InterfaceCounters>& counters);

}  // namespace zelto::telemetry::network
