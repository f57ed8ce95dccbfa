// Small text helpers of the detection stack: full Unicode lower-casing for indicator
// matching, the shortest round-trip decimal form of a number, and the UTC time stamp
// written into every detection.
#pragma once

#include <string>
#include <string_view>

namespace zelto::detection {

/// Full Unicode lower-casing (root locale, never the process locale). ASCII text takes a
/// fast path; invalid UTF-8 sequences come out as U+FFFD.
std::string to_lower(std::string_view text);

/// The shortest decimal text (never exponent form) that reads back as the same double:
/// 0.85 -> "0.85", 1.0 -> "1".
std::string format_shortest(double value);

/// The current UTC time as RFC 3339 text with the offset "+00:00" and fractional seconds
/// only when they are not zero (3, 6 or 9 digits).
std::string utc_timestamp_now();

}  // namespace zelto::detection
