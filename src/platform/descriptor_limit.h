// The process's descriptor limit: raised at start toward what the system allows, so that a
// daemon started with a small soft limit (256 is common for a macOS daemon) has room for
// its local API clients beside the file watch, the engine, the scanner and the logs.
#pragma once

#include <cstdint>

namespace zelto::platform {

/// The soft limit the daemon asks for at most. Far more than it uses (the local API's
/// connection cap and a reserve for everything else), and bounded on purpose: a hard limit
/// that is unlimited cannot be copied into the soft one on macOS (the kernel refuses soft
/// limits above its per-process maximum); children inherit the soft limit, and some walk
/// every descriptor number up to it or use select(); and a descriptor leak should meet a
/// wall of its own before it fills the system's table.
inline constexpr std::uint64_t kDescriptorLimitGoal = 65536;

/// The soft RLIMIT_NOFILE now in force; RLIM_INFINITY reads as the largest value.
std::uint64_t descriptor_limit();

/// Raises the soft RLIMIT_NOFILE to the hard limit or `goal`, whichever is smaller; never
/// lowers it. A raise the system refuses leaves the limit as it was. Returns the soft limit
/// in force afterwards.
std::uint64_t raise_descriptor_limit(std::uint64_t goal = kDescriptorLimitGoal);

}  // namespace zelto::platform
