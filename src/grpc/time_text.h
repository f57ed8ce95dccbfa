// Time stamps in the texts the server link sends and writes: RFC 3339 in UTC.
#pragma once

#include <chrono>
#include <string>

namespace zelto::grpc::client {

/// "2024-05-01T12:34:56.789+00:00": the offset always "+00:00" (never "Z"), fractional
/// seconds only when not zero, as 3, 6 or 9 digits (the fewest that hold the value).
std::string format_rfc3339_utc(std::chrono::system_clock::time_point when);

}  // namespace zelto::grpc::client
