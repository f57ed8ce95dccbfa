/*
 * Splits a configured log path into directory and base name, builds day file names and paths from
 * them, and lays out the text of single events. Nothing here keeps state or reads the clock: the
 * caller passes the time in. A line's stamp and a file name take their date from the same helper,
 * so both show the same UTC day when given the same time point.
 */
#include "logging/line_format.h"

#include <cstdint>
#include <vector>

#include <fmt/format.h>

#include "utils/utf8.h"

namespace zelto::logging::detail {

namespace {

constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDefaultBaseName = "agent.log";

// Names are padded to five columns so that the targets after them line up.
std::string_view level_text(Level level) {
    switch (level) {
        case Level::Trace: return "TRACE";
        case Level::Debug: return "DEBUG";
        case Level::Info: return " INFO";
        case Level::Warn: return " WARN";
        case Level::Error: return "ERROR";
    }
    // Reached only by a value outside the enumerators, which is then shown as an error.
    return "ERROR";
}

std::string_view level_colour(Level level) {
    switch (level) {
        case Level::Trace: return "\x1b[35m";
        case Level::Debug: return "\x1b[34m";
        case Level::Info: return "\x1b[32m";
        case Level::Warn: return "\x1b[33m";
        case Level::Error: return "\x1b[31m";
    }
    return "\x1b[31m";
}

std::string format_date(Clock::time_point t) {
    const std::chrono::year_month_day date{std::chrono::floor<std::chrono::days>(t)};
    return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(date.year()),
                       static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
}

}  // namespace

LogLocation log_location(std::string_view file_path) {
    const bool absolute = !file_path.empty() && file_path.front() == '/';

    // Components as a path library sees them: empty segments and "." inside the path
    // carry no meaning; only a leading "." of a relative path is kept.
    std::vector<std::string_view> parts;
    std::size_t pos = 0;
    // The bound includes size() so that an empty path or one ending in a slash still gets a last,
    // empty segment, which is skipped; end + 1 then passes the bound and ends the loop.
    while (pos <= file_path.size()) {
        std::size_t end = file_path.find('/', pos);
        if (end == std::string_view::npos) end = file_path.size();
        std::string_view part = file_path.substr(pos, end - pos);
        if (!part.empty() && !(part == "." && (absolute || !parts.empty()))) parts.push_back(part);
        pos = end + 1;
    }

    LogLocation location{".", std::string(kDefaultBaseName)};
    if (parts.empty()) return location;  // "", "/" and the like have no parent

    const std::string_view last = parts.back();
    // A final "." or ".." cannot name a file, so the default name stays, yet the part is still
    // removed: "logs/.." gives directory "logs" and "agent.log".
    if (last != "." && last != "..") location.base_name = std::string(last);
    parts.pop_back();

    std::string directory = absolute ? "/" : "";
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) directory += '/';
        directory += parts[i];
    }
    location.directory = directory.empty() ? "." : directory;
    return location;
}

std::string day_file_name(std::string_view base_name, Clock::time_point t) {
    return fmt::format("{}.{}", base_name, format_date(t));
}

std::string day_file_path(const LogLocation& location, Clock::time_point t) {
    const std::string name = day_file_name(location.base_name, t);
    // The root directory already ends in a slash; a second one would give "//name".
    if (!location.directory.empty() && location.directory.back() == '/') {
        return location.directory + name;
    }
    return fmt::format("{}/{}", location.directory, name);
}

Clock::time_point next_utc_midnight(Clock::time_point t) {
    // At exactly midnight the result is the following midnight, so it is later than `t` in every
    // case.
    const auto day = std::chrono::floor<std::chrono::days>(t);
    return Clock::time_point(day + std::chrono::days(1));
}

std::string format_timestamp(Clock::time_point t) {
    using namespace std::chrono;
    // Rounding down, not toward zero, keeps in_day non-negative even before 1970. An in_day of
    // 3,723,000,045 gives 01:02:03.000045.
    const auto micros = floor<microseconds>(t);
    const auto day = floor<days>(micros);
    const std::int64_t in_day = (micros - day).count();
    const std::int64_t seconds_in_day = in_day / 1'000'000;
    return fmt::format("{}T{:02}:{:02}:{:02}.{:06}Z", format_date(t), seconds_in_day / 3600,
                       seconds_in_day / 60 % 60, seconds_in_day % 60, in_day % 1'000'000);
}

std::string format_line(Level level, std::string_view target, std::string_view message,
                        Clock::time_point t, bool colour) {
    const std::string stamp = format_timestamp(t);
    if (!colour) {
        return fmt::format("{} {} {}: {}\n", stamp, level_text(level), target, message);
    }
    // Indexed fields let the dim and reset codes repeat; the message itself stays unstyled.
    return fmt::format("{0}{2}{1} {3}{4}{1} {0}{5}{1}{0}:{1} {6}\n", kDim, kReset, stamp,
                       level_colour(level), level_text(level), target, message);
}

bool colour_enabled(const char* no_color) {
    // Must come first, as a string_view cannot be built from a null pointer.
    if (no_color == nullptr) return true;
    const std::string_view value(no_color);
    return value.empty() || !utils::is_valid_utf8(value);
}

}  // namespace zelto::logging::detail
