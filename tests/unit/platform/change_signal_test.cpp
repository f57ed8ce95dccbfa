#include "platform/change_signal.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace zelto::platform {
namespace {

class ChangeSignalTest : public ::testing::Test {
protected:
    ChangeSignalTest() {
        char pattern[] = "/tmp/zelto-signal-XXXXXX";
        dir_ = ::mkdtemp(pattern);
    }
    ~ChangeSignalTest() override { std::filesystem::remove_all(dir_); }

    std::string path(const std::string& name) const { return dir_ + "/" + name; }

    static void write(const std::string& file, const std::string& text, std::ios::openmode mode) {
        std::ofstream(file, std::ios::binary | mode) << text;
    }

    std::string dir_;
};

// A mark after writes of the file alone keeps the watch on it; a mark after the path was
// given to another file follows the path, so that a write in place of that file shows too.
TEST_F(ChangeSignalTest, WritesAndAReplacementOfTheFileAreEachSeenAfterTheirMark) {
    const std::string log = path("alert.log");
    write(log, "one\n", std::ios::trunc);
    auto signal = FileChangeSignal::watch(log);
    ASSERT_TRUE(signal);

    std::uint64_t mark = signal->mark();
    EXPECT_TRUE(signal->quiet(mark));
    for (const char* line : {"two\n", "three\n", "four\n"}) {
        write(log, line, std::ios::app);
        EXPECT_FALSE(signal->quiet(mark)) << "an append after the mark";
        mark = signal->mark();
        EXPECT_TRUE(signal->quiet(mark)) << "nothing since the mark";
    }

    // Another file takes the name; the old one lives on under a second name.
    const std::string kept = path("old.log");
    ASSERT_EQ(::link(log.c_str(), kept.c_str()), 0);
    const std::string next = path("next.log");
    write(next, "five\n", std::ios::trunc);
    ASSERT_EQ(std::rename(next.c_str(), log.c_str()), 0);
    EXPECT_FALSE(signal->quiet(mark)) << "the name given to another file";
    mark = signal->mark();
    EXPECT_TRUE(signal->quiet(mark));

    // The file the path names now is the one followed: an in-place rewrite shows.
    write(log, "six\n", std::ios::trunc);
    EXPECT_FALSE(signal->quiet(mark)) << "a rewrite of the file that now has the name";
    mark = signal->mark();
    EXPECT_TRUE(signal->quiet(mark));

    // Removed and created again: the new file is followed as well.
    ASSERT_EQ(std::remove(log.c_str()), 0);
    EXPECT_FALSE(signal->quiet(mark));
    mark = signal->mark();
    write(log, "seven\n", std::ios::trunc);
    EXPECT_FALSE(signal->quiet(mark)) << "the file created at the name";
    mark = signal->mark();
    EXPECT_TRUE(signal->quiet(mark));
    write(log, "eight\n", std::ios::app);
    EXPECT_FALSE(signal->quiet(mark)) << "a write of the created file";
}

}  // namespace
}  // namespace zelto::platform
