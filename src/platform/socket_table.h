// The socket table with owning processes: the TCP and UDP sockets of /proc/net/{tcp,tcp6,
// udp,udp6}, matched by inode to the socket descriptors under /proc/<pid>/fd. A socket held
// by several processes, or under several descriptors, is listed once for each holder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ip_address.h"
#include "utils/result.h"

namespace zelto::platform {

/// Transport protocol of a socket.
enum class SocketProtocol { Tcp, Udp };

/// Address family of a socket.
enum class SocketFamily { Ipv4, Ipv6 };

/// TCP states by name; the kernel's own numbering differs between systems.
enum class TcpState {
    Closed,
    Listen,
    SynSent,
    SynReceived,
    Established,
    CloseWait,
    FinWait1,
    Closing,
    LastAck,
    FinWait2,
    TimeWait,
};

/// Maps a Linux TCP state number (include/net/tcp_states.h) to its state; none for numbers
/// that name no connection state (TCP_NEW_SYN_RECV, TCP_BOUND_INACTIVE, unknown ones).
std::optional<TcpState> tcp_state_from_linux(unsigned number);

/// One socket as one process holds it.
struct SocketEntry {
    /// TCP or UDP.
    SocketProtocol protocol = SocketProtocol::Tcp;
    /// IPv4 or IPv6.
    SocketFamily family = SocketFamily::Ipv4;
    /// Addresses in network byte order; an IPv4 address uses the first four bytes.
    Ipv6Bytes local_address{};
    Ipv6Bytes remote_address{};
    /// Local port; 0 when unbound.
    std::uint16_t local_port = 0;
    /// Remote port; 0 when not connected.
    std::uint16_t remote_port = 0;
    /// The TCP state; Closed for UDP sockets, whose state has no meaning here.
    TcpState state = TcpState::Closed;
    /// The process whose descriptor table holds the socket; none when no holder is known.
    std::optional<std::int32_t> pid;
};

/// One line of a /proc/net table, before the owners are known.
struct KernelSocket {
    /// The socket, its holder not yet known.
    SocketEntry socket;
    /// The socket inode that descriptors refer to ("socket:[inode]"); 0 when none does.
    std::uint64_t inode = 0;
};

/// Parses the text of /proc/net/tcp, tcp6, udp or udp6 (header line first). Malformed lines
/// and TCP lines whose state names no connection state are left out.
std::vector<KernelSocket> parse_proc_net_table(std::string_view text, SocketProtocol protocol,
                                               SocketFamily family);

/// Reads the socket table under `proc_root`: the four tables of <root>/net (a missing table,
/// as with IPv6 switched off, counts as empty) and every <root>/<pid>/fd. A process whose
/// descriptors cannot be listed, or that ends meanwhile, is passed over. Fails when the
/// process list or a present table cannot be read.
Result<std::vector<SocketEntry>> read_socket_table(const std::string& proc_root = "/proc");

}  // namespace zelto::platform
