/*
 * Tests the log writer through real files: lines are pushed with a time of their own, and the
 * writer puts them into the file of that UTC day on a thread of its own. Because the pushing side
 * only queues, the tests call stop() before they read a file, or poll until the text is there.
 * Failures are provoked with a directory at a day file's name and with a FIFO that nobody reads
 * for a while, which stalls the writer and fills its queue.
 */
#include "logging/file_writer.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "unit/logging/test_support.h"

namespace zelto::logging::detail {
namespace {

using test::Capture;
using test::list_dir;
using test::read_file;
using test::TempDir;
using test::utc;
using ::testing::ElementsAre;

// Reads a FIFO to its end on a thread of its own.
class FifoReader {
public:
    explicit FifoReader(int fd) : fd_(fd) {}
    // The reader owns the descriptor. It is closed after the join because the thread may still be
    // reading from it; a reader that was never started just closes it.
    ~FifoReader() {
        if (thread_.joinable()) thread_.join();
        ::close(fd_);
    }
    // Non-blocking mode is switched off first: otherwise a read from an empty pipe would return
    // -1, and the loop would take that for the end.
    void start() {
        ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
        thread_ = std::thread([this] {
            char buffer[65536];
            ssize_t n;
            while ((n = ::read(fd_, buffer, sizeof buffer)) > 0) text_.append(buffer, static_cast<std::size_t>(n));
        });
    }
    // The thread ends when the last write end is closed, so the writer must have been stopped
    // before, or this waits forever. The join also orders the thread's last append before the read
    // of text_, which has no lock.
    std::string finish() {
        thread_.join();
        return text_;
    }

private:
    int fd_;
    std::thread thread_;
    std::string text_;
};

// The first line lies one microsecond before midnight and the second exactly on it, so midnight
// itself already belongs to the new day.
TEST(FileWriter, EachLineGoesToTheFileOfItsUtcDay) {
    TempDir dir;
    const LogLocation location{dir.path(), "agent.log"};
    auto writer = FileWriter::start(location, utc(2026, 4, 7, 12));
    ASSERT_TRUE(writer) << writer.error().message;

    (*writer)->push(utc(2026, 4, 7, 23, 59, 59, 999999), "last of the old day\n");
    (*writer)->push(utc(2026, 4, 8), "first of the new day\n");
    (*writer)->push(utc(2026, 4, 8, 0, 0, 1), "second of the new day\n");
    (*writer)->stop();

    EXPECT_THAT(list_dir(dir.path()), ElementsAre("agent.log.2026-04-07", "agent.log.2026-04-08"));
    EXPECT_EQ(read_file(dir / "agent.log.2026-04-07"), "last of the old day\n");
    EXPECT_EQ(read_file(dir / "agent.log.2026-04-08"), "first of the new day\nsecond of the new day\n");
}

// The file named as the one written now is the one that receives the lines, also after the
// clock went forward a day and back again (the writer stays with the newer day's file).
TEST(FileWriter, NamesTheDayFileItWritesNow) {
    TempDir dir;
    auto writer = FileWriter::start({dir.path(), "agent.log"}, utc(2026, 4, 7, 12));
    ASSERT_TRUE(writer) << writer.error().message;
    EXPECT_EQ((*writer)->current_file(), (dir / "agent.log.2026-04-07"));

    (*writer)->push(utc(2026, 4, 9, 8), "clock forward\n");
    (*writer)->push(utc(2026, 4, 7, 12, 1), "clock back\n");
    const auto forward = dir / "agent.log.2026-04-09";
    // The lines are written on another thread, so this polls for up to ten seconds (1000 times 10
    // ms). Once the text is there, the change of day has happened and current_file() can be
    // compared.
    for (int i = 0; i < 1000 && read_file(forward) != "clock forward\nclock back\n"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(read_file(forward), "clock forward\nclock back\n");
    EXPECT_EQ((*writer)->current_file(), forward);

    (*writer)->stop();
    // After stop() no file is being written, which shows as an empty name.
    EXPECT_EQ((*writer)->current_file(), "");
}

TEST(FileWriter, AppendsToAnExistingDayFile) {
    TempDir dir;
    test::write_file(dir / "agent.log.2026-04-07", "from an earlier run\n");
    auto writer = FileWriter::start({dir.path(), "agent.log"}, utc(2026, 4, 7, 12));
    ASSERT_TRUE(writer) << writer.error().message;
    (*writer)->push(utc(2026, 4, 7, 12, 0, 1), "from this run\n");
    (*writer)->stop();
    EXPECT_EQ(read_file(dir / "agent.log.2026-04-07"), "from an earlier run\nfrom this run\n");
}

TEST(FileWriter, ANewDayWhoseFileFailsKeepsThePreviousFileUntilTheNextDay) {
    TempDir dir;
    // Opening a directory for writing fails for root too, so the test does not depend on who runs
    // it.
    ASSERT_EQ(::mkdir((dir / "agent.log.2026-04-08").c_str(), 0755), 0);  // cannot be opened as a file
    auto writer = FileWriter::start({dir.path(), "agent.log"}, utc(2026, 4, 7, 12));
    ASSERT_TRUE(writer) << writer.error().message;

    Capture stderr_capture(STDERR_FILENO);
    (*writer)->push(utc(2026, 4, 7, 23), "a\n");
    (*writer)->push(utc(2026, 4, 8, 0, 0, 0, 1), "b\n");
    (*writer)->push(utc(2026, 4, 8, 12), "c\n");
    (*writer)->push(utc(2026, 4, 9), "d\n");
    (*writer)->stop();
    const std::string errors = stderr_capture.finish();

    // Two lines, "b" and "c", fall on the failed day, but the message comes once: the open is not
    // tried again for the second line. Both go to the file of the 7th, and the 9th gets a file of
    // its own.
    EXPECT_EQ(errors, "Couldn't create writer for logs: " + (dir / "agent.log.2026-04-08") + ": Is a directory\n");
    EXPECT_EQ(read_file(dir / "agent.log.2026-04-07"), "a\nb\nc\n");
    EXPECT_EQ(read_file(dir / "agent.log.2026-04-09"), "d\n");
}

TEST(FileWriter, DropsNewLinesWhileTheQueueIsFullWithoutBlocking) {
    TempDir dir;
    const auto start = utc(2026, 4, 7, 12);
    const std::string fifo = dir / "agent.log.2026-04-07";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A reader must exist for the writer's open to succeed; it reads nothing until later,
    // so the writer stalls on the first big line.
    const int read_end = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(read_end, 0);
    FifoReader reader(read_end);

    constexpr std::size_t kCapacity = 1000;
    auto writer = FileWriter::start({dir.path(), "agent.log"}, start, kCapacity);
    ASSERT_TRUE(writer) << writer.error().message;
    // One MiB is far more than a pipe holds by default on Linux (64 KiB), so the write cannot
    // finish until somebody reads.
    const std::string big(1 << 20, 'x');
    ASSERT_TRUE((*writer)->push(start, big + "\n"));
    // Wait until the writer is busy with the big line (bytes arrive in the pipe): from then
    // on it takes nothing more from the queue.
    int pending = 0;
    // FIONREAD tells how many bytes are waiting without taking them out, so the final comparison
    // still sees the whole text. The wait ends after about five seconds.
    for (int i = 0; i < 500 && pending == 0; ++i) {
        ::ioctl(read_end, FIONREAD, &pending);
        if (pending == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GT(pending, 0);

    const auto before = std::chrono::steady_clock::now();
    std::size_t accepted = 0;
    bool dropped_one = false;
    bool accepted_after_drop = false;
    // The big line has left the queue by now, so numbers 0 to 999 fill its 1000 places and 1000 to
    // 19999 are refused. As nothing is taken out meanwhile, no push can succeed after the first
    // refusal.
    for (int i = 0; i < 20000; ++i) {
        if ((*writer)->push(start, std::to_string(i) + "\n")) {
            ++accepted;
            accepted_after_drop = accepted_after_drop || dropped_one;
        } else {
            dropped_one = true;
        }
    }
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));
    EXPECT_TRUE(dropped_one);
    EXPECT_FALSE(accepted_after_drop);
    EXPECT_EQ(accepted, kCapacity);

    // Reading must begin before stop(), which writes out what is queued and would otherwise wait
    // on the full pipe. finish() comes last, as it needs the writer's end closed.
    reader.start();
    (*writer)->stop();
    const std::string text = reader.finish();

    std::string expected = big + "\n";
    for (std::size_t i = 0; i < accepted; ++i) expected += std::to_string(i) + "\n";
    EXPECT_EQ(text.size(), expected.size());
    // Compared as a plain condition so that a failure does not print two texts of over 1 MiB.
    EXPECT_TRUE(text == expected);
}

TEST(FileWriter, LinesPushedAfterStopAreDropped) {
    TempDir dir;
    auto writer = FileWriter::start({dir.path(), "agent.log"}, utc(2026, 4, 7, 12));
    ASSERT_TRUE(writer) << writer.error().message;
    EXPECT_TRUE((*writer)->push(utc(2026, 4, 7, 12), "kept\n"));
    (*writer)->stop();
    // The return value tells the caller that the line was refused. The second stop() below must do
    // no harm.
    EXPECT_FALSE((*writer)->push(utc(2026, 4, 7, 12), "dropped\n"));
    (*writer)->stop();
    EXPECT_EQ(read_file(dir / "agent.log.2026-04-07"), "kept\n");
}

}  // namespace
}  // namespace zelto::logging::detail
