#include "detection/text.h"

#include <charconv>
#include <chrono>
#include <ctime>
#include <system_error>

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace zelto::detection {

std::string to_lower(std::string_view text) {
    std::string out(text);
    bool ascii = true;
    for (char& c : out) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x80) {
            ascii = false;
            break;
        }
        if (byte >= 'A' && byte <= 'Z') c = static_cast<char>(byte + ('a' - 'A'));
    }
    if (ascii) return out;

    icu::UnicodeString wide = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    wide.toLower(icu::Locale::getRoot());
    out.clear();
    wide.toUTF8String(out);
    return out;
}

std::string format_shortest(double value) {
    // Fixed notation without a precision is the shortest fixed text that round-trips.
    char buffer[400];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    if (result.ec != std::errc{}) return fmt::format("{}", value);
    return std::string(buffer, result.ptr);
}

std::string utc_timestamp_now() {
    using namespace std::chrono;
    const auto now = time_point_cast<nanoseconds>(system_clock::now());
    const auto secs = floor<seconds>(now);
    const auto nanos = static_cast<long long>((now - secs).count());
    const std::time_t t = system_clock::to_time_t(secs);
    std::tm tm{};
    gmtime_r(&t, &tm);
    std::string fraction;
    if (nanos != 0) {
        if (nanos % 1000000 == 0) fraction = fmt::format(".{:03}", nanos / 1000000);
        else if (nanos % 1000 == 0) fraction = fmt::format(".{:06}", nanos / 1000);
        else fraction = fmt::format(".{:09}", nanos);
    }
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}+00:00", tm.tm_year + 1900, tm.tm_mon + 1,
                       tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, fraction);
}

}  // namespace zelto::detection
