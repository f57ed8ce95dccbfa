// RFC 3339 time stamps in UTC.
#include "utils/time_text.h"

#include <chrono>
#include <regex>
#include <string>

#include <gtest/gtest.h>

namespace zelto::utils {
namespace {

// The time is the sum of both numbers, so nanos count forward even when seconds is negative.
struct StampCase {
    const char* label;
    long long seconds;
    long long nanos;
    const char* text;
};

class Rfc3339 : public ::testing::TestWithParam<StampCase> {};

TEST_P(Rfc3339, WritesUtcWithOffsetAndShortestFraction) {
    const auto& c = GetParam();
    // The clock's tick differs between platforms, hence the explicit cast; the nine-digit cases
    // need a tick of one nanosecond.
    const std::chrono::system_clock::time_point when(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(c.seconds) + std::chrono::nanoseconds(c.nanos)));
    EXPECT_EQ(format_rfc3339_utc(when), c.text);
}

// The fraction has zero, three, six or nine digits, whichever is the shortest that loses nothing:
// 5000000 ns gives .005 and 1000 ns gives .000001. BeforeTheEpoch is -1 s + 0.25 s = -0.75 s,
// which must round down to 23:59:59 with .250 left over; rounding towards zero would land in 1970.
INSTANTIATE_TEST_SUITE_P(
    Stamps, Rfc3339,
    ::testing::Values(StampCase{"WholeSecond", 1714566896, 0, "2024-05-01T12:34:56+00:00"},
                      StampCase{"Millis", 1714566896, 789000000, "2024-05-01T12:34:56.789+00:00"},
                      StampCase{"Micros", 1714566896, 789012000, "2024-05-01T12:34:56.789012+00:00"},
                      StampCase{"Nanos", 1714566896, 789012345, "2024-05-01T12:34:56.789012345+00:00"},
                      StampCase{"Epoch", 0, 0, "1970-01-01T00:00:00+00:00"},
                      StampCase{"LeapDay", 951782400, 5000000, "2000-02-29T00:00:00.005+00:00"},
                      StampCase{"BeforeTheEpoch", -1, 250000000, "1969-12-31T23:59:59.250+00:00"},
                      StampCase{"EndOfACentury", 4102444799, 999999999, "2099-12-31T23:59:59.999999999+00:00"},
                      StampCase{"LateYear", 7258118399, 1000, "2199-12-31T23:59:59.000001+00:00"},
                      StampCase{"NoLeapDayIn1900", -2203891200, 0, "1900-03-01T00:00:00+00:00"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(UtcTimestamp, Rfc3339WithNumericUtcOffset) {
    const std::regex form(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.(\d{3}|\d{6}|\d{9}))?\+00:00)");
    // The real clock gives a different fraction on each run, so the pattern accepts all four
    // lengths and several stamps are tried.
    for (int i = 0; i < 20; ++i) {
        const auto text = utc_timestamp_now();
        EXPECT_TRUE(std::regex_match(text, form)) << text;
    }
}

}  // namespace
}  // namespace zelto::utils
