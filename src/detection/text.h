// Small text helpers of the detection stack: full Unicode lower-casing for indicator
// matching and the shortest round-trip decimal form of a number.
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

}  // namespace zelto::detection
