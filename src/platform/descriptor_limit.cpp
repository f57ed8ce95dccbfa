/*
 * Reads and raises the soft RLIMIT_NOFILE in 64-bit counts; both calls return 0 when the limit
 * cannot be read.
 */
#include "platform/descriptor_limit.h"

#include <sys/resource.h>

#include <algorithm>
#include <limits>

namespace zelto::platform {

namespace {

std::uint64_t as_count(rlim_t value) {
    // Unlimited must win every comparison below, whatever number the platform gives RLIM_INFINITY.
    if (value == RLIM_INFINITY) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(value);
}

}  // namespace

std::uint64_t descriptor_limit() {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    return as_count(limit.rlim_cur);
}

std::uint64_t raise_descriptor_limit(std::uint64_t goal) {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    // A hard limit of 4096 gives 4096 here; an unlimited one gives `goal`.
    const std::uint64_t wanted = std::min(as_count(limit.rlim_max), goal);
    if (as_count(limit.rlim_cur) >= wanted) return as_count(limit.rlim_cur);
    // setrlimit sets both limits, so the copy carries the hard one through unchanged.
    struct rlimit raised = limit;
    raised.rlim_cur = static_cast<rlim_t>(wanted);
    if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) return as_count(limit.rlim_cur);
    return wanted;
}

}  // namespace zelto::platform
