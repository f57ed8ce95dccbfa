// Day files that were planted in the log directory: a symbolic link, a hard link, a FIFO
// that nobody reads, or a file of another user at today's or the next day's name. None of
// them is written to; standard error says why, and the lines go to standard output only
// until a day's file can be used again.
#include "logging/file_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "unit/logging/test_support.h"

namespace zelto::logging::detail {
namespace {

using test::Capture;
using test::read_file;
using test::TempDir;
using test::utc;

struct PlantedCase {
    std::string name;
    /// Puts something at `path`, which is meant to make the daemon write into `victim`.
    std::function<void(const std::string& path, const std::string& victim)> plant;
    std::string reason;  ///< part of the line on standard error
    bool needs_root = false;
};

void PrintTo(const PlantedCase& c, std::ostream* os) { *os << c.name; }

const PlantedCase kCases[] = {
    {"SymbolicLink", [](const std::string& path, const std::string& victim) {
         std::filesystem::create_symlink(victim, path);
     }, "is a symbolic link; it is not followed"},
    {"HardLink", [](const std::string& path, const std::string& victim) {
         std::filesystem::create_hard_link(victim, path);
     }, "has 2 hard links"},
    {"FifoWithoutReader", [](const std::string& path, const std::string&) {
         ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
     }, "is not a regular file"},
    {"FileOfAnotherUser", [](const std::string& path, const std::string&) {
         test::write_file(path, "");
         ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
     }, "belongs to user 65534", true},
};

class PlantedDayFile : public ::testing::TestWithParam<PlantedCase> {
protected:
    void SetUp() override {
        if (GetParam().needs_root && ::geteuid() != 0) GTEST_SKIP() << "only root can give a file away";
        victim_ = dir_ / "victim";
        test::write_file(victim_, "precious\n");
        ::chmod(victim_.c_str(), 0600);
    }

    TempDir dir_;
    std::string victim_;
};

TEST_P(PlantedDayFile, AtStartUpIsNotWrittenAndTheWriterStartsWithoutAFile) {
    GetParam().plant(dir_ / "agent.log.2026-04-07", victim_);
    Capture errors(STDERR_FILENO);
    auto writer = FileWriter::start({dir_.path(), "agent.log"}, utc(2026, 4, 7, 12));
    ASSERT_TRUE(writer) << writer.error().message;
    (*writer)->push(utc(2026, 4, 7, 12, 0, 1), "today\n");
    (*writer)->push(utc(2026, 4, 8, 0, 0, 1), "tomorrow\n");
    (*writer)->stop();
    const std::string text = errors.finish();

    EXPECT_EQ(read_file(victim_), "precious\n");
    EXPECT_NE(text.find("Couldn't create writer for logs: " + (dir_ / "agent.log.2026-04-07")), std::string::npos)
        << text;
    EXPECT_NE(text.find(GetParam().reason), std::string::npos) << text;
    // The next day's file is an ordinary one again.
    EXPECT_EQ(read_file(dir_ / "agent.log.2026-04-08"), "tomorrow\n");
}

TEST_P(PlantedDayFile, AtTheDayChangeIsNotWrittenAndTheLinesStopGoingToAnyFile) {
    GetParam().plant(dir_ / "agent.log.2026-04-08", victim_);
    auto writer = FileWriter::start({dir_.path(), "agent.log"}, utc(2026, 4, 7, 12));
    ASSERT_TRUE(writer) << writer.error().message;
    Capture errors(STDERR_FILENO);
    (*writer)->push(utc(2026, 4, 7, 23), "old day\n");
    (*writer)->push(utc(2026, 4, 8, 0, 0, 1), "planted day\n");
    (*writer)->push(utc(2026, 4, 9, 0, 0, 1), "day after\n");
    (*writer)->stop();
    const std::string text = errors.finish();

    EXPECT_EQ(read_file(victim_), "precious\n");
    EXPECT_EQ(read_file(dir_ / "agent.log.2026-04-07"), "old day\n");
    EXPECT_EQ(read_file(dir_ / "agent.log.2026-04-09"), "day after\n");
    EXPECT_NE(text.find(GetParam().reason), std::string::npos) << text;
}

INSTANTIATE_TEST_SUITE_P(Kinds, PlantedDayFile, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<PlantedCase>& info) { return info.param.name; });

}  // namespace
}  // namespace zelto::logging::detail
