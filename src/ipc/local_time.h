// The local-time stamp of /api/status: RFC 3339 with the numeric offset of the local
// time zone (never "Z"), and a fraction of the second only when it is not zero.
#pragma once

#include <chrono>
#include <string>

namespace zelto::ipc {

/// `time` in the process's local time zone (TZ, else the system zone), e.g.
/// "2024-05-01T14:03:07.123456+02:00"; 3, 6 or 9 fraction digits, the fewest that are exact.
std::string format_local_rfc3339(std::chrono::system_clock::time_point time);

}  // namespace zelto::ipc
