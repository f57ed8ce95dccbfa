// How many local API connections fit beside the rest of the daemon under a descriptor limit.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zelto::ipc {

/// Descriptors kept back for everything but the local API's connections: the listener, the
/// runtime's own (epoll, event and timer descriptors), the logs (standard streams, the day
/// file, both alert logs while an entry is appended), the file watch and the engine's reads,
/// the antivirus walk and reads, the collectors' /proc reads, the server link's sockets and
/// the pipes of the commands the daemon runs. An idle daemon holds about 20 of them.
inline constexpr std::uint64_t kReservedDescriptors = 128;
/// Under a limit that leaves less than this share of it after the reserve, the local API
/// takes this share (at least one connection, so that the dashboard is still served: at the
/// cap, and when accept finds no descriptor, the connection idle the longest makes room), and
/// the reserve is what is left.
inline constexpr std::uint64_t kSmallLimitShare = 32;
/// Connections allowed at most, however high the limit: far more than the dashboards of one
/// machine need, and it bounds the memory that idle connections can hold.
inline constexpr std::size_t kMaxConnections = 1024;

/// The connection cap for a soft descriptor limit of `descriptor_limit`: what is left after
/// kReservedDescriptors, at least 1/kSmallLimitShare of the limit and one connection, at most
/// kMaxConnections. Never more than the limit leaves after the reserve, once the limit is
/// above the reserve by that share.
std::size_t connection_cap(std::uint64_t descriptor_limit);

}  // namespace zelto::ipc
