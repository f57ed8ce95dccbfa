// Internal to the logging module (and its tests): the pure rules behind the outputs —
// where the daily files live, how a day's file is named, when the next day starts and
// how one line is laid out. Other modules log through "logging/log.h" only.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "logging/log.h"

namespace zelto::logging::detail {

using Clock = std::chrono::system_clock;

/// Where the daily files of a configured log path go.
struct LogLocation {
    /// Directory that holds the daily files ("." for the working directory).
    std::string directory;
    /// Name that each daily file starts with.
    std::string base_name;

    bool operator==(const LogLocation&) const = default;
};

/// Splits a configured log path into its directory and base name.
LogLocation log_location(std::string_view file_path);

/// Name of the file for the UTC day of `t`: "<base>.<YYYY-MM-DD>".
std::string day_file_name(std::string_view base_name, Clock::time_point t);

/// Full path of the file for the UTC day of `t` inside the log directory.
std::string day_file_path(const LogLocation& location, Clock::time_point t);

/// The first instant of the UTC day after the one that holds `t`.
Clock::time_point next_utc_midnight(Clock::time_point t);

/// `t` in UTC as RFC 3339 with six fractional digits and "Z".
std::string format_timestamp(Clock::time_point t);

/// One complete output line (ending in a line feed) for an event at time `t`.
std::string format_line(Level level, std::string_view target, std::string_view message,
                        Clock::time_point t, bool colour);

/// Colour decision for a NO_COLOR value (nullptr when unset): off only for a non-empty,
/// valid UTF-8 value.
bool colour_enabled(const char* no_color);

}  // namespace zelto::logging::detail
