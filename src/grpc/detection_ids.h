// The identifiers of the detections the daemon submits: "det-" and the milliseconds since the
// Unix epoch of the detection's time, moved forward by one where that would repeat (or fall
// behind) an identifier given before, so that no two detections share one, however many are
// made within a millisecond and whichever way the clock steps. The one source of them: the
// server's message and the acknowledgement awaited for it carry the identifier given here.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <string>

namespace zelto::grpc::client {

/// Gives each detection an identifier of its own; safe to use from any thread.
class DetectionIds {
public:
    /// A new identifier for a detection made at `detected_at`: "det-{ms}" with its
    /// milliseconds, or one more than the last identifier given when that is not above it.
    std::string next(std::chrono::system_clock::time_point detected_at);

private:
    /// The number of the last identifier given; below every time before the first.
    std::atomic<std::int64_t> last_{std::numeric_limits<std::int64_t>::min()};
};

}  // namespace zelto::grpc::client
