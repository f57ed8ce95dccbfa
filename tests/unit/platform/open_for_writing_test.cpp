// Whether a file is open for writing, told through a read lease.
#include "platform/open_for_writing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "../../support/temp_dir.h"

namespace zelto::platform {
namespace {

using test_support::TempDir;

TEST(OpenForWriting, TellsAWrittenFileFromAClosedOneAndKnowsNothingOfOtherKinds) {
    TempDir dir;
    const std::string file = dir.write("file", "content");
    EXPECT_EQ(open_for_writing(file), WriteState::NotOpen);
    const int writer = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    EXPECT_EQ(open_for_writing(file), WriteState::Open);
    ::close(writer);
    EXPECT_EQ(open_for_writing(file), WriteState::NotOpen);

    const std::string fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(open_for_writing(fifo), WriteState::Unknown);
    EXPECT_EQ(open_for_writing(dir.path()), WriteState::Unknown);
    EXPECT_EQ(open_for_writing(dir / "missing"), WriteState::Unknown);
}

// A writer that opens the file while the lease is held breaks it, and the kernel signals the
// lease's holder; that signal must not end the process.
TEST(OpenForWriting, AWriterBreakingTheLeaseDoesNotEndTheProcess) {
    TempDir dir;
    const std::string file = dir.write("file", "content");
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        while (!stop) {
            const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
            if (fd >= 0) ::close(fd);
        }
    });
    int answers = 0;
    for (int i = 0; i < 20000; ++i) answers += open_for_writing(file) != WriteState::Unknown ? 1 : 0;
    stop = true;
    writer.join();
    EXPECT_GT(answers, 0);
}

}  // namespace
}  // namespace zelto::platform
