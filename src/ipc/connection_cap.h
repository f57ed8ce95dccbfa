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
/// Connections allowed whatever the limit, so that the dashboard is still served when the
/// limit is tiny (at the cap, and when accept finds no descriptor, the connection idle the
/// longest makes room).
inline constexpr std::size_t kMinConnections = 16;
/// Connections allowed at most, however high the limit: far more than the dashboards of one
/// machine need, and it bounds the memory that idle connections can hold.
inline constexpr std::size_t kMaxConnections = 1024;

/// The connection cap for a soft descriptor limit of `descriptor_limit`: what is left after
/// kReservedDescriptors, within [kMinConnections, kMaxConnections].
std::size_t connection_cap(std::uint64_t descriptor_limit);

}  // namespace zelto::ipc
