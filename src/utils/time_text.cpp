#include "utils/time_text.h"

#include <chrono>
#include <string>

namespace zelto::utils {

namespace {

/// `value` as exactly `width` decimal digits (zeros in front) at `out`; `value` must fit.
char* put_digits(char* out, long long value, int width) {
    for (int i = width - 1; i >= 0; --i) {
        out[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    return out + width;
}

}  // namespace

std::string format_rfc3339_utc(std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    const auto since_epoch = duration_cast<nanoseconds>(when.time_since_epoch());
    const auto whole = floor<seconds>(since_epoch);
    const auto nanos = static_cast<long long>((since_epoch - whole).count());
    const auto day = floor<days>(whole);
    const year_month_day date{sys_days{day}};
    // The clock's nanoseconds reach about 292 years either side of 1970: four-digit years.
    const int year = static_cast<int>(date.year());
    // Written digit by digit: a time stamp goes into every alert line, on the path from a
    // file's change to its served line.
    const long long in_day = (whole - day).count();
    char text[40];
    char* out = put_digits(text, year, 4);
    *out++ = '-';
    out = put_digits(out, static_cast<unsigned>(date.month()), 2);
    *out++ = '-';
    out = put_digits(out, static_cast<unsigned>(date.day()), 2);
    *out++ = 'T';
    out = put_digits(out, in_day / 3600, 2);
    *out++ = ':';
    out = put_digits(out, in_day / 60 % 60, 2);
    *out++ = ':';
    out = put_digits(out, in_day % 60, 2);
    // The shortest of milli-, micro- and nanoseconds that holds the fraction; none when whole.
    if (nanos != 0) {
        *out++ = '.';
        if (nanos % 1'000'000 == 0) {
            out = put_digits(out, nanos / 1'000'000, 3);
        } else if (nanos % 1'000 == 0) {
            out = put_digits(out, nanos / 1'000, 6);
        } else {
            out = put_digits(out, nanos, 9);
        }
    }
    for (const char c : {'+', '0', '0', ':', '0', '0'}) *out++ = c;
    return std::string(text, out);
}

std::string utc_timestamp_now() { return format_rfc3339_utc(std::chrono::system_clock::now()); }

}  // namespace zelto::utils
