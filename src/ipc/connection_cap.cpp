/*
 * Turns a descriptor limit into a connection count.
 */
#include "ipc/connection_cap.h"

#include <algorithm>

namespace zelto::ipc {

std::size_t connection_cap(std::uint64_t descriptor_limit) {
    const std::uint64_t left = descriptor_limit > kReservedDescriptors ? descriptor_limit - kReservedDescriptors : 0;
    const std::uint64_t share = std::max<std::uint64_t>(descriptor_limit / kSmallLimitShare, 1);
    // A limit of 1024 gives max(896, 32) = 896; 130 gives max(2, 4) = 4.
    return static_cast<std::size_t>(std::min<std::uint64_t>(std::max(left, share), kMaxConnections));
}

}  // namespace zelto::ipc
