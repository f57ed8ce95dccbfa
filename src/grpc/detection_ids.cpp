#include "grpc/detection_ids.h"

#include <algorithm>

#include <fmt/format.h>

namespace zelto::grpc::client {

std::string DetectionIds::next(std::chrono::system_clock::time_point detected_at) {
    const std::int64_t millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(detected_at.time_since_epoch()).count();
    std::int64_t last = last_.load(std::memory_order_relaxed);
    std::int64_t mine = 0;
    do {
        // The last number given is the whole state: a thread that lost the race sees the
        // number that won and goes past it.
        mine = std::max(millis, last + 1);
    } while (!last_.compare_exchange_weak(last, mine, std::memory_order_relaxed));
    return fmt::format("det-{}", mine);
}

}  // namespace zelto::grpc::client
