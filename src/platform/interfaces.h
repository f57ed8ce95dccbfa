// Network interfaces: the address list of getifaddrs, and the per-interface counter list
// (byte counters and hardware address) read from /sys/class/net.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/ip_address.h"
#include "utils/result.h"

namespace zelto::platform {

/// What kind of address an entry of the interface address list carries.
enum class InterfaceAddressKind { None, Ipv4, Ipv6, Link, Other };

/// One entry of the getifaddrs list.
struct InterfaceAddress {
    /// The interface name as the system gives it (raw bytes).
    std::string name;
    /// The address family of the entry (None when it carries no address).
    InterfaceAddressKind kind = InterfaceAddressKind::None;
    /// Ipv4 (first four bytes) and Ipv6 addresses in network byte order; no zone index.
    Ipv6Bytes address{};
    /// Link: the hardware address bytes, as many as the link-level address length says.
    std::vector<std::uint8_t> link_address;
};

/// Lists the interface addresses in the system's order; fails when getifaddrs fails.
Result<std::vector<InterfaceAddress>> read_interface_addresses();

/// A six-byte hardware address.
using MacAddress = std::array<std::uint8_t, 6>;

/// One interface of the counter list.
struct InterfaceCounters {
    /// The interface name (raw bytes).
    std::string name;
    /// Bytes received since the interface came up.
    std::uint64_t received_bytes = 0;
    /// Bytes sent since the interface came up.
    std::uint64_t transmitted_bytes = 0;
    /// The hardware address; none when the interface has no six-byte address.
    std::optional<MacAddress> mac_address;
};

/// Reads the counter list from a /sys/class/net-like directory (one subdirectory per
/// interface with statistics/rx_bytes, statistics/tx_bytes and address). An unreadable
/// directory gives an empty list; an unreadable counter reads as 0.
std::vector<InterfaceCounters> read_interface_counters(
    const std::string& sys_class_net = "/sys/class/net");

/// Parses "aa:bb:cc:dd:ee:ff" (the form of /sys/class/net/<name>/address); none otherwise.
std::optional<MacAddress> parse_mac_address(std::string_view text);

/// Six two-digit lower-case hexadecimal numbers joined with ":".
std::string format_mac_address(const MacAddress& mac);

}  // namespace zelto::platform
