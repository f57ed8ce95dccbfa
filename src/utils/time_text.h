// Time stamps in the texts the daemon sends and writes: RFC 3339 in UTC.
#pragma once

#include <chrono>
#include <string>

namespace zelto::utils {

/// "2024-05-01T12:34:56.789+00:00": the offset always "+00:00" (never "Z"), fractional
/// seconds only when not zero, as 3, 6 or 9 digits (the fewest that hold the value).
std::string format_rfc3339_utc(std::chrono::system_clock::time_point when);

/// The current time as format_rfc3339_utc() writes it.
std::string utc_timestamp_now();

}  // namespace zelto::utils
