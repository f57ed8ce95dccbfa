/*
 * Pins down the pure functions behind the log: the text of a line, the timestamp, the day file's
 * name and path, the next UTC midnight, the split of a configured path and the colour switch. Most
 * are driven by tables of named cases whose times are fixed, so the results don't depend on the
 * clock. The expected lines are put together from shared pieces and compared byte for byte, escape
 * sequences included. The day names are also checked under several local time zones, which changes
 * TZ for the process while that test runs.
 */
#include "logging/line_format.h"

#include <gtest/gtest.h>

#include <ostream>

#include <ctime>

#include "unit/logging/test_support.h"
#include "utils/utf8.h"

namespace zelto::logging::detail {
namespace {

using test::ScopedEnv;
using test::utc;

const auto kMorning = utc(2026, 4, 7, 9, 53, 0, 123456);

struct LineCase {
    std::string name;
    Level level;
    bool colour;
    std::string expected;
};

// Readable test names in CTest instead of raw bytes.
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class FormatLine : public ::testing::TestWithParam<LineCase> {};

// The message is passed without a line feed, while the expected text ends in one: format_line()
// adds it.
TEST_P(FormatLine, MatchesByteForByte) {
    const LineCase& c = GetParam();
    EXPECT_EQ(format_line(c.level, "zelto_agent", "Agent started successfully. All modules running.", kMorning,
                          c.colour),
              c.expected);
}

const std::string kMessage = "Agent started successfully. All modules running.\n";
const std::string kStamp = "2026-04-07T09:53:00.123456Z";
// Built from kStamp, so it must stay below it: constants in one file are initialised in the order
// of their definition. The space after the stamp comes after the reset and is not dimmed.
const std::string kDimStamp = "\x1b[2m" + kStamp + "\x1b[0m ";
const std::string kDimTarget = " \x1b[2mzelto_agent\x1b[0m\x1b[2m:\x1b[0m ";

// Level names are right-aligned to five characters. That is why "INFO" has two spaces before it in
// the plain form, a separator and one of padding, and "ERROR" has one. In colour the padding lies
// inside the coloured part and the separator outside.
INSTANTIATE_TEST_SUITE_P(
    Levels, FormatLine,
    ::testing::Values(
        LineCase{"InfoPlain", Level::Info, false, kStamp + "  INFO zelto_agent: " + kMessage},
        LineCase{"WarnPlain", Level::Warn, false, kStamp + "  WARN zelto_agent: " + kMessage},
        LineCase{"ErrorPlain", Level::Error, false, kStamp + " ERROR zelto_agent: " + kMessage},
        LineCase{"DebugPlain", Level::Debug, false, kStamp + " DEBUG zelto_agent: " + kMessage},
        LineCase{"TracePlain", Level::Trace, false, kStamp + " TRACE zelto_agent: " + kMessage},
        LineCase{"InfoColour", Level::Info, true, kDimStamp + "\x1b[32m INFO\x1b[0m" + kDimTarget + kMessage},
        LineCase{"WarnColour", Level::Warn, true, kDimStamp + "\x1b[33m WARN\x1b[0m" + kDimTarget + kMessage},
        LineCase{"ErrorColour", Level::Error, true, kDimStamp + "\x1b[31mERROR\x1b[0m" + kDimTarget + kMessage},
        LineCase{"DebugColour", Level::Debug, true, kDimStamp + "\x1b[34mDEBUG\x1b[0m" + kDimTarget + kMessage},
        LineCase{"TraceColour", Level::Trace, true, kDimStamp + "\x1b[35mTRACE\x1b[0m" + kDimTarget + kMessage}),
    [](const ::testing::TestParamInfo<LineCase>& info) { return info.param.name; });

// Digits below a microsecond are cut, not rounded: 59.999999999 seconds stays at 59.999999, where
// rounding up would move the stamp into the next year. Seven microseconds become "000007", so
// stamps have a fixed width.
TEST(FormatTimestamp, TruncatesToMicrosecondsAndPadsEveryField) {
    using namespace std::chrono;
    EXPECT_EQ(format_timestamp(utc(2026, 12, 31, 23, 59, 59) + nanoseconds(999'999'999)),
              "2026-12-31T23:59:59.999999Z");
    EXPECT_EQ(format_timestamp(utc(2001, 2, 3, 4, 5, 6, 7)), "2001-02-03T04:05:06.000007Z");
    EXPECT_EQ(format_timestamp(utc(1970, 1, 1)), "1970-01-01T00:00:00.000000Z");
}

struct DayCase {
    std::string name;
    std::chrono::system_clock::time_point time;
    std::string expected;
};

// Readable test names in CTest instead of raw bytes.
void PrintTo(const DayCase& c, std::ostream* os) { *os << c.name; }

class DayFileName : public ::testing::TestWithParam<DayCase> {};

// The date is the UTC one whatever the local zone says: the zones below are a day apart.
TEST_P(DayFileName, UsesTheUtcDate) {
    // In POSIX zone strings the sign is reversed: XST-14 is 14 hours ahead of UTC, YST+12 is 12
    // hours behind. At 09:53 UTC on the 7th it is 23:53 on the 7th in the first and 21:53 on the
    // 6th in the second, so a local date would show up as a wrong name.
    for (const char* zone : {"UTC0", "XST-14", "YST+12"}) {
        // The variable has to be set before tzset(), which is what makes the C library take up the
        // new zone.
        ScopedEnv tz("TZ", zone);
        ::tzset();
        EXPECT_EQ(day_file_name("agent.log", GetParam().time), GetParam().expected) << "TZ=" << zone;
    }
    ::tzset();
}

// The two cases around midnight are one microsecond apart and must get different names.
INSTANTIATE_TEST_SUITE_P(
    Dates, DayFileName,
    ::testing::Values(DayCase{"Morning", kMorning, "agent.log.2026-04-07"},
                      DayCase{"MicrosecondBeforeMidnight", utc(2026, 4, 7, 23, 59, 59, 999999),
                              "agent.log.2026-04-07"},
                      DayCase{"Midnight", utc(2026, 4, 8), "agent.log.2026-04-08"},
                      DayCase{"NewYear", utc(2027, 1, 1, 0, 0, 0, 1), "agent.log.2027-01-01"},
                      DayCase{"LeapDay", utc(2028, 2, 29, 12), "agent.log.2028-02-29"}),
    [](const ::testing::TestParamInfo<DayCase>& info) { return info.param.name; });

TEST(NextUtcMidnight, IsTheFirstInstantOfTheFollowingDay) {
    EXPECT_EQ(next_utc_midnight(utc(2026, 4, 7, 23, 59, 59, 999999)), utc(2026, 4, 8));
    // A time that is itself midnight gives the following one, so the result is later than the
    // argument, not equal to it.
    EXPECT_EQ(next_utc_midnight(utc(2026, 4, 8)), utc(2026, 4, 9));
    EXPECT_EQ(next_utc_midnight(utc(2026, 12, 31, 5)), utc(2027, 1, 1));
}

struct LocationCase {
    std::string name;
    std::string file_path;
    LogLocation expected;
};

// Readable test names in CTest instead of raw bytes.
void PrintTo(const LocationCase& c, std::ostream* os) { *os << c.name; }

class LogLocationRules : public ::testing::TestWithParam<LocationCase> {};

TEST_P(LogLocationRules, SplitsDirectoryAndBaseName) {
    EXPECT_EQ(log_location(GetParam().file_path), GetParam().expected) << GetParam().file_path;
}

// The last real component becomes the base name; trailing slashes and a trailing "." are ignored,
// so "/var/log/x/." gives "x". Where no name is left, as for "/", "" or a path ending in "..", it
// falls back to "agent.log". An empty directory part becomes ".", and for "/var/log/.." the
// directory is what stands before the dots.
INSTANTIATE_TEST_SUITE_P(
    Paths, LogLocationRules,
    ::testing::Values(
        LocationCase{"Absolute", "/var/log/veldcrest-agent/agent.log", {"/var/log/veldcrest-agent", "agent.log"}},
        LocationCase{"BareName", "agent.log", {".", "agent.log"}},
        LocationCase{"Relative", "logs/daemon.log", {"logs", "daemon.log"}},
        LocationCase{"DotPrefix", "./agent.log", {".", "agent.log"}},
        LocationCase{"InRoot", "/agent.log", {"/", "agent.log"}},
        LocationCase{"Root", "/", {".", "agent.log"}},
        LocationCase{"Empty", "", {".", "agent.log"}},
        LocationCase{"EndsInDotDot", "/var/log/..", {"/var/log", "agent.log"}},
        LocationCase{"DotDotOnly", "..", {".", "agent.log"}},
        LocationCase{"TrailingSlash", "/var/log/x/", {"/var/log", "x"}},
        LocationCase{"TrailingDot", "/var/log/x/.", {"/var/log", "x"}},
        LocationCase{"DoubleSlash", "a//b.log", {"a", "b.log"}},
        LocationCase{"ParentRelative", "../logs/a.log", {"../logs", "a.log"}}),
    [](const ::testing::TestParamInfo<LocationCase>& info) { return info.param.name; });

TEST(DayFilePath, JoinsDirectoryAndDayName) {
    EXPECT_EQ(day_file_path({"/var/log/veldcrest-agent", "agent.log"}, kMorning),
              "/var/log/veldcrest-agent/agent.log.2026-04-07");
    // The root already ends in a slash, so no second one is added.
    EXPECT_EQ(day_file_path({"/", "agent.log"}, kMorning), "/agent.log.2026-04-07");
    EXPECT_EQ(day_file_path({".", "agent.log"}, kMorning), "./agent.log.2026-04-07");
}

// A null pointer, an empty value and one that isn't valid UTF-8 leave colour on. Any other value
// tested turns it off whatever it says, "0" included.
TEST(ColourEnabled, OnlyANonEmptyUtf8NoColorTurnsItOff) {
    EXPECT_TRUE(colour_enabled(nullptr));
    EXPECT_TRUE(colour_enabled(""));
    EXPECT_TRUE(colour_enabled("\xff"));
    EXPECT_FALSE(colour_enabled("1"));
    EXPECT_FALSE(colour_enabled("0"));
    EXPECT_FALSE(colour_enabled("ja \xc3\xa4"));
}

TEST(IsValidUtf8, RejectsMalformedSequences) {
    // Covers sequences of one to four bytes in a single text.
    EXPECT_TRUE(utils::is_valid_utf8("plain \xc3\xa4 \xe2\x82\xac \xf0\x9f\x98\x80"));
    EXPECT_FALSE(utils::is_valid_utf8("\xc0\xaf"));          // overlong "/"
    EXPECT_FALSE(utils::is_valid_utf8("\xed\xa0\x80"));      // surrogate
    EXPECT_FALSE(utils::is_valid_utf8("\xf4\x90\x80\x80"));  // beyond U+10FFFF
    EXPECT_FALSE(utils::is_valid_utf8("\xe2\x82"));          // cut short
    EXPECT_FALSE(utils::is_valid_utf8("\x80"));
}

}  // namespace
}  // namespace zelto::logging::detail
