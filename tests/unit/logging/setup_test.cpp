/*
 * Runs init_logging against real files and checks what reaches the day file, standard output and
 * standard error. The set-up tests capture the standard descriptor first, then hold the guard in
 * an inner scope while they log, and read the results once the guard is gone, when the file is
 * complete. NO_COLOR is put in place before set-up because it decides the form of the lines. With
 * colours off, each line is a 27-character stamp followed by level, target and message, which lets
 * the helpers cut the stamp off and compare the rest exactly.
 */
#include "logging/setup.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <ostream>

#include <thread>

#include "logging/line_format.h"
#include "logging/log.h"
#include "unit/logging/test_support.h"

namespace zelto::logging {
namespace {

using test::Capture;
using test::list_dir;
using test::read_file;
using test::ScopedEnv;
using test::split_lines;
using test::TempDir;
using ::testing::ElementsAre;

constexpr std::string_view kTarget = "zelto_agent::logging::test";
constexpr std::size_t kStampLength = 27;  // 2026-04-07T09:53:00.123456Z

// Logged during static initialisation, before any test could have set logging up.
const std::string g_stdout_before_init = [] {
    Capture capture(STDOUT_FILENO);
    info(kTarget, "logged before set-up");
    return capture.finish();
}();

// Checks the form alone, not the ranges: a month of 99 would pass. The length test comes first so
// that indexing `s` by the positions of `shape`, also 27 characters long, stays within bounds.
bool looks_like_stamp(std::string_view s) {
    if (s.size() != kStampLength) return false;
    const std::string_view shape = "dddd-dd-ddTdd:dd:dd.ddddddZ";
    for (std::size_t i = 0; i < shape.size(); ++i) {
        const bool digit = s[i] >= '0' && s[i] <= '9';
        // At a 'd' the character must be a digit; anywhere else it must equal the shape's own
        // character, such as '-' at index 4 or 'T' at index 10.
        if (shape[i] == 'd' ? !digit : s[i] != shape[i]) return false;
    }
    return true;
}

// The plain lines of `text` without their time stamps; fails on a malformed line.
std::vector<std::string> unstamped(const std::string& text) {
    std::vector<std::string> rest;
    for (const std::string& line : split_lines(text)) {
        EXPECT_TRUE(looks_like_stamp(line.substr(0, kStampLength))) << line;
        // What remains starts with the blank after the stamp. Level names are padded to five
        // characters, so INFO follows two blanks and ERROR follows one.
        rest.push_back(line.substr(kStampLength));
    }
    return rest;
}

// Maps a configured log path to the file that the writer uses today. The clock is read on every
// call, so the result holds for the day of the call.
std::string today_file(const std::string& file_path) {
    return detail::day_file_path(detail::log_location(file_path), detail::Clock::now());
}

TEST(Logging, EventsBeforeSetUpAreDropped) { EXPECT_EQ(g_stdout_before_init, ""); }

TEST(InitLogging, PassingLinesReachTheDayFileAndStandardOutput) {
    TempDir dir;
    ScopedEnv no_color("NO_COLOR", "1");
    const std::string path = dir / "logs/nested/agent.log";
    Capture out(STDOUT_FILENO);
    {
        // The guard lives in its own scope because the file is read below, and its lines are
        // expected to be there once the guard has been destroyed.
        auto guard = init_logging(path);
        ASSERT_TRUE(guard) << guard.error().message;
        info(kTarget, "one {}", 1);
        warn(kTarget, "two");
        error(kTarget, "three");
        // Debug and Trace lie below the level that passes, so neither this line nor the next may
        // show up in either output.
        debug(kTarget, "not shown");
        emit(Level::Trace, kTarget, "not shown either");
    }
    const std::string printed = out.finish();
    const std::string file = read_file(today_file(path));

    // The list must hold exactly one name: the missing folders were created, and nothing but the
    // day file was put there.
    EXPECT_THAT(list_dir(dir / "logs/nested"), ElementsAre(detail::day_file_name("agent.log", detail::Clock::now())));
    EXPECT_THAT(unstamped(file), ElementsAre("  INFO zelto_agent::logging::test: one 1",
                                             "  WARN zelto_agent::logging::test: two",
                                             " ERROR zelto_agent::logging::test: three"));
    // Compares the raw text with its stamps, so a line must be stamped once and not separately for
    // each output.
    EXPECT_EQ(printed, file);
}

TEST(InitLogging, AfterTheGuardIsReleasedLinesReachStandardOutputOnly) {
    TempDir dir;
    ScopedEnv no_color("NO_COLOR", "1");
    const std::string path = dir / "agent.log";
    Capture out(STDOUT_FILENO);
    {
        auto guard = init_logging(path);
        ASSERT_TRUE(guard) << guard.error().message;
        info(kTarget, "while installed");
    }
    // Releasing the guard ends the file output only. The logger stays usable, and this line is
    // expected on standard output but not in the file.
    info(kTarget, "after release");
    const std::string printed = out.finish();

    EXPECT_THAT(unstamped(read_file(today_file(path))), ElementsAre("  INFO zelto_agent::logging::test: while installed"));
    EXPECT_THAT(unstamped(printed), ElementsAre("  INFO zelto_agent::logging::test: while installed",
                                                "  INFO zelto_agent::logging::test: after release"));
}

// A batch holds its thread's lines, nested batches included, and writes them when the
// outermost one ends, after whatever other threads logged meanwhile and in their own order.
TEST(LineBatch, HoldsItsThreadsLinesUntilItEnds) {
    TempDir dir;
    ScopedEnv no_color("NO_COLOR", "1");
    const std::string path = dir / "agent.log";
    // Standard output is redirected into a file during the capture, so the file's size tells how
    // many bytes have been written so far without ending the capture.
    const auto written = [] {
        struct stat info {};
        ::fstat(STDOUT_FILENO, &info);
        return info.st_size;
    };
    Capture out(STDOUT_FILENO);
    {
        auto guard = init_logging(path);
        ASSERT_TRUE(guard) << guard.error().message;
        info(kTarget, "before");
        // Taken after "before" was logged, so any growth from here on comes from lines logged
        // during the batch.
        const auto at_start = written();
        {
            const LineBatch batch;
            info(kTarget, "held one");
            {
                const LineBatch inner;
                warn(kTarget, "held two");
            }
            EXPECT_EQ(written(), at_start) << "the inner batch's end writes nothing yet";
            // The batch belongs to the thread that opened it. Joining at once makes sure this line
            // has been written before the size is compared.
            std::thread other([] { info(kTarget, "from another thread"); });
            other.join();
            EXPECT_GT(written(), at_start) << "another thread's line is not held";
            // A new baseline that includes the other thread's line. The next check must show no
            // growth although the inner batch has already ended, which proves that the outer one
            // still holds lines.
            const auto with_other = written();
            error(kTarget, "held three");
            EXPECT_EQ(written(), with_other);
        }
        info(kTarget, "after");
    }
    const std::string printed = out.finish();
    EXPECT_THAT(unstamped(printed), ElementsAre("  INFO zelto_agent::logging::test: before",
                                                "  INFO zelto_agent::logging::test: from another thread",
                                                "  INFO zelto_agent::logging::test: held one",
                                                "  WARN zelto_agent::logging::test: held two",
                                                " ERROR zelto_agent::logging::test: held three",
                                                "  INFO zelto_agent::logging::test: after"));
    // The file has to follow the same order as standard output, with the held lines after the
    // other thread's line.
    EXPECT_EQ(read_file(today_file(path)), printed);
}

struct ColourCase {
    std::string name;
    // Without a value the variable is removed from the environment, which is a different case from
    // an empty string.
    std::optional<std::string> no_color;
    bool colour;
};

// Readable test names in CTest instead of raw bytes.
void PrintTo(const ColourCase& c, std::ostream* os) { *os << c.name; }

class InitLoggingColour : public ::testing::TestWithParam<ColourCase> {};

TEST_P(InitLoggingColour, NoColorDecidesForBothOutputs) {
    TempDir dir;
    ScopedEnv no_color("NO_COLOR", GetParam().no_color);
    const std::string path = dir / "agent.log";
    Capture out(STDOUT_FILENO);
    {
        auto guard = init_logging(path);
        ASSERT_TRUE(guard) << guard.error().message;
        info(kTarget, "hello");
    }
    const std::string printed = out.finish();
    const std::string file = read_file(today_file(path));

    EXPECT_EQ(file, printed);
    if (GetParam().colour) {
        // The dim sequence is four bytes long: escape, '[', '2' and 'm'. The stamp therefore
        // starts at offset 4, and the rest of the line at 4 + 27 = 31.
        EXPECT_EQ(file.substr(0, 4), "\x1b[2m");
        EXPECT_TRUE(looks_like_stamp(file.substr(4, kStampLength)));
        EXPECT_EQ(file.substr(4 + kStampLength),
                  "\x1b[0m \x1b[32m INFO\x1b[0m \x1b[2mzelto_agent::logging::test\x1b[0m\x1b[2m:\x1b[0m hello\n");
    } else {
        EXPECT_THAT(unstamped(file), ElementsAre("  INFO zelto_agent::logging::test: hello"));
        EXPECT_EQ(file.find('\x1b'), std::string::npos);
    }
}

// Colour goes off only for a value that is not empty and is valid UTF-8. The single byte 0xff is
// not, so it counts like an unset variable, while "yes" works just as "1" does.
INSTANTIATE_TEST_SUITE_P(Values, InitLoggingColour,
                         ::testing::Values(ColourCase{"Unset", std::nullopt, true},
                                           ColourCase{"Empty", std::string(), true},
                                           ColourCase{"NotUtf8", std::string("\xff"), true},
                                           ColourCase{"One", std::string("1"), false},
                                           ColourCase{"Word", std::string("yes"), false}),
                         [](const ::testing::TestParamInfo<ColourCase>& info) { return info.param.name; });

struct UnusableCase {
    std::string name;
    /// Blocks the log file below `dir` and returns the log path to configure.
    std::function<std::string(const TempDir& dir)> block;
    /// The line on standard error.
    std::function<std::string(const TempDir& dir)> reported;
};

void PrintTo(const UnusableCase& c, std::ostream* os) { *os << c.name; }

class InitLoggingUnusable : public ::testing::TestWithParam<UnusableCase> {};

// An unusable log file is not an error of init_logging: the guard is still returned and standard
// output keeps working. The comparison covers the whole of standard error, so a second message
// would fail the test too.
TEST_P(InitLoggingUnusable, LeavesStandardOutputWithOneLineOnStandardErrorThatNamesIt) {
    TempDir dir;
    ScopedEnv no_color("NO_COLOR", "1");
    // Runs before both captures and before set-up, so the obstacle is in place when the log file
    // is first opened.
    const std::string path = GetParam().block(dir);
    Capture out(STDOUT_FILENO);
    Capture err(STDERR_FILENO);
    {
        auto guard = init_logging(path);
        ASSERT_TRUE(guard) << guard.error().message;
        info(kTarget, "still heard");
    }
    const std::string errors = err.finish();
    EXPECT_THAT(unstamped(out.finish()), ElementsAre("  INFO zelto_agent::logging::test: still heard"));
    EXPECT_EQ(errors, "Couldn't create writer for logs: " + GetParam().reported(dir) + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Blocks, InitLoggingUnusable,
    ::testing::Values(
        UnusableCase{"AFileWhereAFolderShouldBe",
                     [](const TempDir& dir) {
                         // The configured path passes through a regular file. The message is
                         // expected to name that file, the point where the walk stops, and not the
                         // full log path.
                         test::write_file(dir / "plain", "a file, not a directory");
                         return dir / "plain/sub/agent.log";
                     },
                     [](const TempDir& dir) { return dir / "plain: Not a directory"; }},
        UnusableCase{"ADirectoryAtTheDayFile",
                     [](const TempDir& dir) {
                         const std::string path = dir / "agent.log";
                         // Takes the day file's own name, so the folder is usable and opening the
                         // file itself is what fails.
                         EXPECT_EQ(::mkdir(today_file(path).c_str(), 0755), 0);
                         return path;
                     },
                     [](const TempDir& dir) { return today_file(dir / "agent.log") + ": Is a directory"; }},
        UnusableCase{"ADanglingLinkAsTheLogFolder",
                     [](const TempDir& dir) {
                         EXPECT_EQ(::symlink((dir / "gone").c_str(), (dir / "logs").c_str()), 0);
                         return dir / "logs/agent.log";
                     },
                     [](const TempDir& dir) { return dir / "gone: No such file or directory (the link " + dir / "logs leads there)"; }}),
    [](const ::testing::TestParamInfo<UnusableCase>& info) { return info.param.name; });

TEST(InitLogging, AFloodWhileTheFileIsStalledDropsLinesForTheFileOnly) {
    TempDir dir;
    ScopedEnv no_color("NO_COLOR", "1");
    const std::string path = dir / "agent.log";
    // The day file is a FIFO that nobody reads yet: the writer stalls on its first line.
    ASSERT_EQ(::mkfifo(today_file(path).c_str(), 0600), 0);
    // Opening without blocking lets this call return although no writer exists yet. Having a
    // reader also means that the logger's open for writing does not have to wait for one.
    const int read_end = ::open(today_file(path).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(read_end, 0);

    constexpr int kLines = 300'000;
    // One MiB is far more than a pipe holds by default (64 KiB), so writing this line blocks until
    // somebody reads.
    const std::string big(1 << 20, 'x');
    std::string from_file;
    // Declared outside the guard's scope because the thread has to go on reading while the guard
    // is being released.
    std::thread reader;
    Capture out(STDOUT_FILENO);
    std::chrono::steady_clock::duration flood_time{};
    {
        auto guard = init_logging(path);
        ASSERT_TRUE(guard) << guard.error().message;
        info(kTarget, "{}", big);
        int pending = 0;
        // Waits up to 500 times 10 ms, 5 s in all, for the first bytes in the pipe. They show that
        // the writer has taken the big line and is stuck on it, so the flood meets an otherwise
        // empty queue and the count of kept lines below is exact.
        for (int i = 0; i < 500 && pending == 0; ++i) {
            ::ioctl(read_end, FIONREAD, &pending);
            if (pending == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_GT(pending, 0);

        const auto before = std::chrono::steady_clock::now();
        for (int i = 0; i < kLines; ++i) info(kTarget, "flood {}", i);
        flood_time = std::chrono::steady_clock::now() - before;

        ::fcntl(read_end, F_SETFL, 0);
        // The pipe was switched back to blocking reads just before, so the loop waits for data and
        // ends when the writer closes its end. The thread must start before the guard goes,
        // because the stalled writer can finish only if somebody reads.
        reader = std::thread([&] {
            char buffer[65536];
            ssize_t n;
            while ((n = ::read(read_end, buffer, sizeof buffer)) > 0) from_file.append(buffer, static_cast<std::size_t>(n));
        });
    }
    reader.join();
    ::close(read_end);
    const std::string printed = out.finish();

    // Logging must not wait for the stalled file. The bound is wide, so that it catches a blocked
    // caller and not a slow machine.
    EXPECT_LT(flood_time, std::chrono::seconds(20));
    const std::vector<std::string> file_lines = unstamped(from_file);
    // The big line was already with the writer, and behind it the queue holds 128,000 lines. The
    // other 172,000 of the 300,000 are dropped.
    ASSERT_EQ(file_lines.size(), 1 + 128'000u);
    EXPECT_EQ(file_lines[0], "  INFO zelto_agent::logging::test: " + big);
    // The kept lines must be flood 0 to flood 127999 without a gap, so a full queue drops the
    // newcomers and not the lines already waiting.
    for (std::size_t i = 1; i < file_lines.size(); ++i) {
        ASSERT_EQ(file_lines[i], fmt::format("  INFO zelto_agent::logging::test: flood {}", i - 1));
    }
    // Standard output loses nothing: the big line and all 300,000 flood lines are there.
    EXPECT_EQ(split_lines(printed).size(), 1u + kLines);
}

TEST(InitLogging, LinesFromManyThreadsStayWholeAndInOrder) {
    TempDir dir;
    ScopedEnv no_color("NO_COLOR", "1");
    const std::string path = dir / "agent.log";
    constexpr int kThreads = 4;
    constexpr int kPerThread = 5000;
    Capture out(STDOUT_FILENO);
    {
        auto guard = init_logging(path);
        ASSERT_TRUE(guard) << guard.error().message;
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([t] {
                for (int i = 0; i < kPerThread; ++i) warn(kTarget, "thread {} line {} {}", t, i, std::string(200, 'p'));
            });
        }
        // All threads are joined before the guard is released, so every line was logged while the
        // file was still attached.
        for (auto& thread : threads) thread.join();
    }
    const std::string printed = out.finish();
    const std::string file = read_file(today_file(path));

    // Every line is whole, and each thread's lines keep their order, on both outputs.
    for (const std::string& text : {printed, file}) {
        // Holds the line number expected next from each thread. Lines of different threads may
        // interleave freely, but each thread's own numbers must count up by one.
        std::vector<int> next(kThreads, 0);
        for (const std::string& line : unstamped(text)) {
            int t = -1;
            int i = -1;
            ASSERT_EQ(std::sscanf(line.c_str(), "  WARN zelto_agent::logging::test: thread %d line %d", &t, &i), 2)
                << line;
            ASSERT_TRUE(t >= 0 && t < kThreads) << line;
            ASSERT_EQ(i, next[t]++) << line;
            // The last 201 characters are the blank and the 200 letters of padding, so a line cut
            // short or mixed with another one is noticed at its end.
            ASSERT_EQ(line.substr(line.size() - 201), " " + std::string(200, 'p')) << line;
        }
        // Each counter must have reached 5000. This catches lines missing at the end of a thread's
        // sequence, which the order check alone cannot see.
        EXPECT_THAT(next, ::testing::Each(kPerThread));
    }
}

}  // namespace
}  // namespace zelto::logging
