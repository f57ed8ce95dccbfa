/*
 * Turns a time point into HTTP date text in UTC, and keeps the last text per thread so that calls
 * within one second reuse it.
 */
#include "ipc/http_date.h"

#include <ctime>

#include <fmt/format.h>

namespace zelto::ipc {

std::string http_date(std::chrono::system_clock::time_point time) {
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::time_t t = std::chrono::system_clock::to_time_t(time);
    std::tm utc{};
    ::gmtime_r(&t, &utc);
    return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[utc.tm_wday % 7], utc.tm_mday,
                       kMonths[utc.tm_mon % 12], utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
}

const std::string& current_http_date() {
    thread_local std::time_t second = -1;
    thread_local std::string text;
    const auto now = std::chrono::system_clock::now();
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    if (t != second) {
        text = http_date(now);
        second = t;
    }
    // The reference is to this thread's own string, which a later call on the same thread may
    // rewrite, so a caller that keeps the text must copy it.
    return text;
}

}  // namespace zelto::ipc
