/*
 * Exercises read_regular_file against files, links, a FIFO, devices and a directory, with a fresh
 * temporary directory for each test. The fixture's constructor makes that directory, write() fills
 * it and returns the path to read, and the destructor removes it with all it holds. The tests
 * compare either the content from value() or the exact error message, so a change of wording in
 * the reader breaks them.
 */
#include "utils/file_read.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace zelto::utils {
namespace {

class ReadRegularFile : public ::testing::Test {
protected:
    ReadRegularFile() {
        char pattern[] = "/tmp/zelto-utils-XXXXXX";
        // mkdtemp replaces the X's in place, so the pattern must be a writable array; dir_ copies
        // the result before that array goes out of scope.
        dir_ = ::mkdtemp(pattern);
    }
    ~ReadRegularFile() override { std::filesystem::remove_all(dir_); }

    std::string write(const std::string& name, const std::string& content) {
        const std::string path = dir_ + "/" + name;
        // The temporary stream closes at the end of this statement, so the content is on file
        // before the path is returned.
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

    std::string dir_;
};

TEST_F(ReadRegularFile, ReadsTheWholeFileUpToTheCap) {
    const std::string content(100000, 'z');
    const std::string path = write("f", content);
    EXPECT_EQ(read_regular_file(path, content.size()).value(), content);
    EXPECT_EQ(read_regular_file(write("empty", ""), 0).value(), "");
    auto over = read_regular_file(path, content.size() - 1);
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error().message, "larger than 99999 bytes");
}

TEST_F(ReadRegularFile, FollowsLinksToRegularFiles) {
    const std::string target = write("target", "hello");
    std::filesystem::create_symlink(target, dir_ + "/link");
    EXPECT_EQ(read_regular_file(dir_ + "/link").value(), "hello");
}

TEST_F(ReadRegularFile, RefusesWhatIsNotARegularFileWithoutBlocking) {
    // Opening a FIFO for plain reading waits for a writer, and none ever comes here.
    ASSERT_EQ(::mkfifo((dir_ + "/fifo").c_str(), 0600), 0);
    std::filesystem::create_symlink("/dev/zero", dir_ + "/zero");
    for (const std::string& path : {dir_ + "/fifo", dir_ + "/zero", dir_, std::string("/dev/null")}) {
        auto result = read_regular_file(path);
        ASSERT_FALSE(result.ok()) << path;
        EXPECT_EQ(result.error().message, "not a regular file") << path;
    }
}

TEST_F(ReadRegularFile, MissingFileGivesTheSystemText) {
    auto result = read_regular_file(dir_ + "/missing");
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message, "No such file or directory");
}

TEST_F(ReadRegularFile, StopEndsTheRead) {
    std::stop_source stop;
    // Stop is requested before the call, so the result does not depend on timing.
    stop.request_stop();
    auto result = read_regular_file(write("f", "data"), kDefaultFileReadCap, stop.get_token());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message, "reading cancelled");
}

}  // namespace
}  // namespace zelto::utils
