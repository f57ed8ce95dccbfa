#include "utils/time_text.h"

#include <ctime>

#include <fmt/format.h>

namespace zelto::utils {

std::string format_rfc3339_utc(std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    const auto since_epoch = duration_cast<nanoseconds>(when.time_since_epoch());
    const auto whole = floor<seconds>(since_epoch);
    const auto nanos = static_cast<long long>((since_epoch - whole).count());
    const std::time_t seconds_value = static_cast<std::time_t>(whole.count());
    std::tm utc{};
    ::gmtime_r(&seconds_value, &utc);

    std::string fraction;
    if (nanos != 0) {
        if (nanos % 1'000'000 == 0) {
            fraction = fmt::format(".{:03}", nanos / 1'000'000);
        } else if (nanos % 1'000 == 0) {
            fraction = fmt::format(".{:06}", nanos / 1'000);
        } else {
            fraction = fmt::format(".{:09}", nanos);
        }
    }
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}+00:00", utc.tm_year + 1900, utc.tm_mon + 1,
                       utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, fraction);
}

std::string utc_timestamp_now() { return format_rfc3339_utc(std::chrono::system_clock::now()); }

}  // namespace zelto::utils
