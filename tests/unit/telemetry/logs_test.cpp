// Log-line records: limits per file, skipped lines and paths, caps, and special files.
#include <sys/stat.h>

#include <chrono>
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "telemetry/logs.h"
#include "temp_tree.h"

namespace zelto::telemetry::apps {
namespace {

using events::LogEntryRecord;
using testing::TempTree;

// Checks which lines of a log file become records and which files are passed over. Each test
// writes files into a TempTree, hands their paths to LogCollector::collect and mostly compares
// only the message texts, in the order of paths and lines. The limits under test are records per
// file, bytes per line and bytes per file. They interact: a skipped line uses up bytes of the file
// but none of its records.
std::vector<std::string> messages(const std::vector<LogEntryRecord>& records) {
    std::vector<std::string> out;
    for (const auto& record : records) out.push_back(record.at("message"));
    return out;
}

std::string numbered_lines(int count) {
    std::string text;
    for (int i = 1; i <= count; ++i) text += "line " + std::to_string(i) + "\n";
    return text;
}

struct FileCase {
    const char* label;
    std::string content;
    std::vector<std::string> messages;
};

class LogFileLines : public ::testing::TestWithParam<FileCase> {};

TEST_P(LogFileLines, GoodLinesInFileOrder) {
    TempTree dir;
    const std::string path = dir.write("app.log", GetParam().content);
    EXPECT_EQ(messages(LogCollector::collect({path})), GetParam().messages);
}

// The counterpart of numbered_lines, without the line feeds. Both ends are included, so 1 to 100
// gives a hundred texts.
std::vector<std::string> numbered(int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i <= to; ++i) out.push_back("line " + std::to_string(i));
    return out;
}

// Just as long as a line may be. With one more byte the line is dropped as a whole, not shortened.
const std::string kLongest(LogCollector::kMaxLineBytes, 'x');

INSTANTIATE_TEST_SUITE_P(
    Files, LogFileLines,
    ::testing::Values(
        FileCase{"FirstHundredOf250", numbered_lines(250), numbered(1, 100)},
        FileCase{"InvalidLineSkippedAndNotCounted", "one\ntw\xFFo\nthree\n", {"one", "three"}},
        FileCase{"InvalidLinesDoNotCountTowardsTheLimit", "\xFF\n\xFE\n" + numbered_lines(101),
                 numbered(1, 100)},
        FileCase{"LineEndsRemoved", "crlf\r\nlf\nbare\rcr\n", {"crlf", "lf", "bare\rcr"}},
        FileCase{"LastLineWithoutLineFeed", "a\nb", {"a", "b"}},
        FileCase{"EmptyLinesAreRecords", "\n\nx\n", {"", "", "x"}},
        FileCase{"EmptyFile", "", {}},
        FileCase{"LineOfTheFullSizeKept", kLongest + "\r\nafter\n", {kLongest, "after"}},
        FileCase{"LongerLineSkipped", kLongest + "y\nafter\n", {"after"}}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(LogCollectorPaths, PathAfterPathSkippingWhatIsNotARegularFile) {
    TempTree dir;
    const std::string first = dir.write("first.log", "f1\nf2\n");
    const std::string second = dir.write("second.log", "s1\n");
    const std::string fifo = dir.path("pipe.log");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);  // nobody writes: opening must not wait
    const std::string unreadable = dir.write("secret.log", "hidden\n");
    ::chmod(unreadable.c_str(), 0);
    const bool root = ::geteuid() == 0;

    const auto start = std::chrono::steady_clock::now();
    // The unusable paths stand between two good files, so the records of the second file show that
    // none of them ends the pass.
    const auto records = LogCollector::collect(
        {first, dir.path("missing.log"), fifo, dir.root().string(), "/dev/zero", unreadable, second});
    // /dev/zero would supply one line without end, and a blocking open of the pipe would wait for
    // a writer that never comes. The steady clock is not moved by changes to the system time.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

    std::vector<std::string> expected = {"f1", "f2"};
    if (root) expected.push_back("hidden");  // root reads it despite the mode
    expected.push_back("s1");
    EXPECT_EQ(messages(records), expected);
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.front().at("source"), first);
    EXPECT_EQ(records.back().at("source"), second);
    for (const auto& record : records) {
        EXPECT_EQ(record.at("level"), "info");
        // The four keys are source, level, message and timestamp; nothing else may be added.
        EXPECT_EQ(record.size(), 4u);
    }
}

TEST(LogCollectorPaths, TimestampIsUtcRfc3339OfTheReading) {
    TempTree dir;
    const auto before = std::chrono::system_clock::now();
    const auto records = LogCollector::collect({dir.write("a.log", "2001-01-01 old line\n")});
    ASSERT_EQ(records.size(), 1u);
    const std::string& stamp = records[0].at("timestamp");
    // A fraction has three, six or nine digits or is left out, and UTC is written as +00:00, not
    // as Z.
    EXPECT_TRUE(std::regex_match(
        stamp, std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.(\d{3}|\d{6}|\d{9}))?\+00:00)")))
        << stamp;
    // The stamp is the moment of reading, not a time taken from the line.
    const std::time_t now = std::chrono::system_clock::to_time_t(before);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    EXPECT_EQ(stamp.substr(0, 4), std::to_string(utc.tm_year + 1900));
}

TEST(LogCollectorPaths, ReadsNoMoreThanTheFileCap) {
    TempTree dir;
    // One line longer than the line cap, then a good line: the good line lies inside the
    // file cap in the first file and beyond it in the second.
    const std::string small = dir.write("small.log", std::string(1 << 20, 'z') + "\nwithin\n");
    // The z bytes alone fill the cap, so the line feed and the good line lie past it and the file
    // gives no record.
    const std::string big =
        dir.write("big.log", std::string(LogCollector::kMaxFileBytes, 'z') + "\nbeyond\n");
    EXPECT_EQ(messages(LogCollector::collect({small, big})), std::vector<std::string>{"within"});
}

TEST(LogCollectorPaths, LastLineEndingExactlyAtTheCapIsWhole) {
    TempTree dir;
    // Every filler line is 999 invalid bytes and a line feed. Such lines are skipped without using
    // up the record limit, so they can fill the file almost to its cap.
    std::string content;
    while (content.size() + 1000 < LogCollector::kMaxFileBytes) content += std::string(999, '\xFF') + "\n";
    // The loop stops with 1 to 1000 bytes left, so this text is never empty and brings the file to
    // the cap exactly.
    const std::string last(LogCollector::kMaxFileBytes - content.size(), 'k');
    content += last;
    ASSERT_EQ(content.size(), LogCollector::kMaxFileBytes);
    const auto records = LogCollector::collect({dir.write("exact.log", content)});
    // The last line has no line feed and stops where the reading stops. It is whole because the
    // file ends there as well, which the collector has to tell apart from a line cut by the cap.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].at("message"), last);
}

}  // namespace
}  // namespace zelto::telemetry::apps
