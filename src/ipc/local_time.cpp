/*
 * Writes a time point as RFC 3339 text, taking the calendar fields from the C library and adding
 * the fraction and zone offset itself.
 */
#include "ipc/local_time.h"

#include <ctime>
#include <cstdlib>

#include <fmt/format.h>

namespace zelto::ipc {

std::string format_local_rfc3339(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    // Rounds towards the past also before 1970, so nanos stays within 0 to 999999999.
    const auto whole = floor<seconds>(time);
    const long long nanos = duration_cast<nanoseconds>(time - whole).count();
    const std::time_t t = static_cast<std::time_t>(whole.time_since_epoch().count());
    std::tm local{};
    if (::localtime_r(&t, &local) == nullptr) {
        // Out of the C library's range: fall back to UTC rather than give no time at all.
        ::gmtime_r(&t, &local);
        local.tm_gmtoff = 0;
    }

    std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1,
                                   local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    if (nanos != 0) {
        if (nanos % 1000000 == 0) {
            text += fmt::format(".{:03}", nanos / 1000000);
        } else if (nanos % 1000 == 0) {
            // For example 123456000 fails the millisecond test, passes this one and prints as
            // .123456.
            text += fmt::format(".{:06}", nanos / 1000);
        } else {
            text += fmt::format(".{:09}", nanos);
        }
    }
    const long offset = local.tm_gmtoff;
    const long magnitude = std::labs(offset);
    // The sign is written apart because -1800 / 3600 is 0 and would lose it: -1800 gives -00:30.
    text += fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', magnitude / 3600, (magnitude % 3600) / 60);
    return text;
}

}  // namespace zelto::ipc
