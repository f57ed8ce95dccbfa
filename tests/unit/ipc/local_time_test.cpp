/*
 * Checks format_local_rfc3339, and the status answer that carries its result, in zones set through
 * the TZ variable. ScopedTimeZone switches the zone of the whole process for one test, so it must
 * exist before the time is formatted. The table adds a fraction to one fixed instant and compares
 * the full text, with its offset and its none, three, six or nine decimals.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <ostream>
#include <string>

#include "ipc/local_time.h"
#include "ipc/routes.h"

namespace zelto::ipc {
namespace {

using namespace std::chrono;

/// Sets TZ for one test and restores the previous zone afterwards.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* zone) {
        // getenv points into the environment, which the setenv call below may change, so the old
        // value is copied first.
        if (const char* old = std::getenv("TZ")) previous_ = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~ScopedTimeZone() {
        if (previous_) ::setenv("TZ", previous_->c_str(), 1);
        else ::unsetenv("TZ");
        ::tzset();
    }

private:
    // No value means that TZ was not set, and the destructor then removes it rather than leaving
    // it empty.
    std::optional<std::string> previous_;
};

// 2024-03-05 06:07:08 UTC.
const system_clock::time_point kInstant = system_clock::time_point(seconds(1709618828));

struct StampCase {
    std::string name;
    // A POSIX TZ string, in which a positive number lies west of UTC: "<-0330>3:30" is three and a
    // half hours behind, so 06:07:08 becomes 02:37:08.
    const char* zone;
    nanoseconds fraction;
    std::string expected;
};

void PrintTo(const StampCase& c, std::ostream* os) { *os << c.name; }

class LocalTimeTest : public ::testing::TestWithParam<StampCase> {};

TEST_P(LocalTimeTest, FormatsInTheLocalZoneWithItsOffset) {
    ScopedTimeZone zone(GetParam().zone);
    // The Nanoseconds case needs a system_clock that ticks in nanoseconds; with a coarser one this
    // cast would drop the fraction.
    const auto time = kInstant + duration_cast<system_clock::duration>(GetParam().fraction);
    EXPECT_EQ(format_local_rfc3339(time), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Stamps, LocalTimeTest,
    ::testing::Values(StampCase{"UtcIsPlusZero", "UTC0", nanoseconds(0), "2024-03-05T06:07:08+00:00"},
                      StampCase{"Milliseconds", "UTC0", milliseconds(120), "2024-03-05T06:07:08.120+00:00"},
                      StampCase{"Microseconds", "UTC0", microseconds(123456), "2024-03-05T06:07:08.123456+00:00"},
                      StampCase{"OneMicrosecond", "UTC0", microseconds(1), "2024-03-05T06:07:08.000001+00:00"},
                      StampCase{"Nanoseconds", "UTC0", nanoseconds(1), "2024-03-05T06:07:08.000000001+00:00"},
                      StampCase{"East", "CET-1CEST,M3.5.0,M10.5.0/3", milliseconds(5), "2024-03-05T07:07:08.005+01:00"},
                      StampCase{"WestHalfHour", "<-0330>3:30", nanoseconds(0), "2024-03-05T02:37:08-03:30"},
                      StampCase{"PreviousDay", "<-10>10", nanoseconds(0), "2024-03-04T20:07:08-10:00"},
                      StampCase{"FarEast", "<+1345>-13:45", nanoseconds(0), "2024-03-05T19:52:08+13:45"}),
    [](const auto& info) { return info.param.name; });

TEST(LocalTimeTest, SummerTimeOffsetFollowsTheDate) {
    ScopedTimeZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
    // 2024-07-01 12:00:00 UTC.
    EXPECT_EQ(format_local_rfc3339(system_clock::time_point(seconds(1719835200))), "2024-07-01T14:00:00+02:00");
}

TEST(LocalTimeTest, StatusAnswerCarriesTheLocalTime) {
    ScopedTimeZone zone("<+0530>-5:30");
    // 06:07:08 UTC plus five and a half hours is 11:37:08, and 250 microseconds are written with
    // six digits.
    const Response answer =
        handle_request(Request{"GET", "/api/status", {{"x-agent-token", "t"}}}, "t",
                       StatusSnapshot{0, "", kInstant + microseconds(250)}, FilePaths{});
    EXPECT_THAT(answer.body, ::testing::HasSubstr(R"("last_scan":"2024-03-05T11:37:08.000250+05:30")"));
}

}  // namespace
}  // namespace zelto::ipc
