/*
 * Checks how text files are read, either as their newest lines or whole, and the UTF-8 validation
 * behind them. The line tests write a text into a temporary directory and read it back with
 * several block sizes and line counts, which must not change the result. Other tests feed in
 * things that must be refused: missing files, directories, FIFOs, devices and malformed text. A
 * sparse file shows that the cost depends on the tail and not on the file size. The validator is
 * also tested on its own with a table of byte sequences.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "ipc/text_file.h"
#include "temp_dir.h"
#include "utils/utf8.h"

namespace zelto::ipc {
namespace {

using test_support::TempDir;
using Lines = std::vector<std::string>;

// ---- line splitting, for every block size ------------------------------------------------------

struct SplitCase {
    std::string name;
    std::string text;
    Lines all_lines;  // oldest first
};

// GoogleTest finds this overload by the argument's type and prints the case name instead of a dump
// of the struct.
void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.name; }

class NewestLinesTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(NewestLinesTest, SameLinesWhateverTheBlockSizeAndCount) {
    const SplitCase& c = GetParam();
    TempDir dir;
    const std::string path = dir.write("f", c.text);
    // The blocks of 1, 2 and 3 bytes put boundaries between a carriage return and its line feed
    // and inside multi-byte characters; 65536 takes any of these texts in one block.
    for (std::size_t block : {1u, 2u, 3u, 7u, 65536u}) {
        // Going two past the number of lines also covers asking for more than there are, and still
        // runs twice for the empty text. For four lines the counts are 1 to 6.
        for (std::size_t count = 1; count <= c.all_lines.size() + 2; ++count) {
            // The table lists the oldest line first, the function returns the newest first. For
            // "a\nb" and count 1 this leaves just "b".
            Lines expected(c.all_lines.rbegin(), c.all_lines.rend());
            if (expected.size() > count) expected.resize(count);
            const auto lines = read_newest_lines(path, count, block);
            ASSERT_TRUE(lines.has_value());
            EXPECT_EQ(*lines, expected) << "block " << block << ", count " << count;
        }
    }
}

// A line feed ends a line, so a final one adds no empty line after it. Just one carriage return
// directly before the line feed is removed: "x\r\r\n" gives "x\r", and the "c\r" at the end of a
// text without a line feed keeps its own.
INSTANTIATE_TEST_SUITE_P(
    Texts, NewestLinesTest,
    ::testing::Values(SplitCase{"Empty", "", {}},
                      SplitCase{"OneLineFeed", "\n", {""}},
                      SplitCase{"TwoLineFeeds", "\n\n", {"", ""}},
                      SplitCase{"NoFinalLineFeed", "a\nb", {"a", "b"}},
                      SplitCase{"FinalLineFeedAddsNoLine", "a\nb\n", {"a", "b"}},
                      SplitCase{"EmptyLinesInside", "a\n\n\nb\n", {"a", "", "", "b"}},
                      SplitCase{"CarriageReturnGoesWithLineFeed", "a\r\nb\r\n", {"a", "b"}},
                      SplitCase{"LoneCarriageReturnStays", "a\rb\nc\r", {"a\rb", "c\r"}},
                      SplitCase{"CarriageReturnLineOnly", "\r\n\r\n", {"", ""}},
                      SplitCase{"DoubleCarriageReturn", "x\r\r\n", {"x\r"}},
                      SplitCase{"Utf8", "\xC3\xA9t\xC3\xA9\n\xE2\x9C\x85", {"\xC3\xA9t\xC3\xA9", "\xE2\x9C\x85"}}),
    [](const auto& info) { return info.param.name; });

TEST(NewestLinesFailureTest, MissingFileOrNotRegularGivesNothing) {
    TempDir dir;
    EXPECT_FALSE(read_newest_lines(dir.file("missing"), 5).has_value());
    // The empty name stands for the directory itself, which exists but is not a regular file.
    EXPECT_FALSE(read_newest_lines(dir.file(""), 5).has_value());
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A FIFO without a writer would block an ordinary open; here it is refused at once.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(read_newest_lines(fifo, 5).has_value());
    EXPECT_FALSE(read_text_file(fifo).has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    // This device never reports an end, and its zero bytes are valid UTF-8, so only the check of
    // the file type can refuse it.
    EXPECT_FALSE(read_newest_lines("/dev/zero", 5).has_value());
    EXPECT_FALSE(read_text_file("/dev/zero").has_value());
}

TEST(NewestLinesFailureTest, InvalidUtf8InTheLinesTakenGivesNothing) {
    TempDir dir;
    const std::string path = dir.write("f", "ok\nbad \xFF\nok\n");
    EXPECT_FALSE(read_newest_lines(path, 5).has_value());
    // Counted from the end, the second line is the bad one, so two lines already fail as a whole;
    // one line stops before it and succeeds. Bad bytes further up the file don't matter.
    EXPECT_FALSE(read_newest_lines(path, 2).has_value());
    EXPECT_EQ(read_newest_lines(path, 1), Lines{"ok"});
}

TEST(NewestLinesLargeFileTest, ReadsOnlyTheTail) {
    // 8 GiB of hole followed by 150 lines: reading it whole would take many seconds and
    // gigabytes, the tail takes a few blocks.
    TempDir dir;
    const std::string path = dir.file("big.log");
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    // The shift is done in off_t because 8 << 30 does not fit in a 32-bit int.
    const off_t hole = off_t{8} << 30;
    std::string tail = "\n";
    for (int i = 1; i <= 150; ++i) tail += "line " + std::to_string(i) + "\n";
    ASSERT_EQ(::pwrite(fd, tail.data(), tail.size(), hole), static_cast<ssize_t>(tail.size()));
    ::close(fd);

    const auto start = std::chrono::steady_clock::now();
    const auto lines = read_newest_lines(path, 100);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    ASSERT_TRUE(lines.has_value());
    ASSERT_EQ(lines->size(), 100u);
    EXPECT_EQ(lines->front(), "line 150");
    // The newest 100 of 150 lines run from 150 down to 150 - 100 + 1 = 51.
    EXPECT_EQ(lines->back(), "line 51");
}

TEST(ReadTextFileTest, WholeTextOrNothing) {
    TempDir dir;
    // Line ends stay as they are here, unlike in the line reader, which drops the carriage return.
    EXPECT_EQ(read_text_file(dir.write("a", "x\r\ny")), "x\r\ny");
    // An empty file is a success with an empty text, distinct from the missing value of a failure.
    EXPECT_EQ(read_text_file(dir.write("e", "")), "");
    EXPECT_FALSE(read_text_file(dir.write("b", "x\xC0\xAF")).has_value());
    EXPECT_FALSE(read_text_file(dir.file("missing")).has_value());
}

// ---- UTF-8 validation ---------------------------------------------------------------------------

struct Utf8Case {
    std::string name;
    std::string text;
    bool valid;
};

void PrintTo(const Utf8Case& c, std::ostream* os) { *os << c.name; }

class Utf8Test : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8Test, ChecksWellFormedness) { EXPECT_EQ(utils::is_valid_utf8(GetParam().text), GetParam().valid); }

// The limits are tested from both sides: F4 8F BF BF is U+10FFFF and valid, F4 90 80 80 would be
// U+110000 and is not. ED A0 80 would be the surrogate U+D800. The long runs put 16 or 17 ASCII
// bytes in front, so a check that skips ASCII in larger steps must still see the byte after them.
// The text with a NUL needs its length of 3, or the string would end after "a".
INSTANTIATE_TEST_SUITE_P(
    Sequences, Utf8Test,
    ::testing::Values(Utf8Case{"Ascii", "plain text, long enough to take the fast path", true},
                      Utf8Case{"Nul", std::string("a\0b", 3), true},
                      Utf8Case{"TwoBytes", "\xC3\xA9", true},
                      Utf8Case{"ThreeBytes", "\xE2\x9C\x85", true},
                      Utf8Case{"FourBytes", "\xF0\x9F\x98\x80", true},
                      Utf8Case{"LargestScalar", "\xF4\x8F\xBF\xBF", true},
                      Utf8Case{"AfterLongAsciiRun", "abcdefghijklmnop\xC3\xA9", true},
                      Utf8Case{"LoneContinuation", "\x80", false},
                      Utf8Case{"OverlongTwoBytes", "\xC0\xAF", false},
                      Utf8Case{"OverlongThreeBytes", "\xE0\x80\xAF", false},
                      Utf8Case{"Surrogate", "\xED\xA0\x80", false},
                      Utf8Case{"PastLargestScalar", "\xF4\x90\x80\x80", false},
                      Utf8Case{"Truncated", "abc\xE2\x9C", false},
                      Utf8Case{"BadContinuation", "\xE2\x28\xA1", false},
                      Utf8Case{"InvalidLeadByte", "\xFF", false},
                      Utf8Case{"InvalidAfterLongAsciiRun", "abcdefghijklmnopq\xFE", false}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace zelto::ipc
