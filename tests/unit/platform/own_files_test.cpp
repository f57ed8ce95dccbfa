#include "platform/own_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "support/temp_dir.h"
#include "utils/file_descriptor.h"

namespace zelto::platform {
namespace {

namespace fs = std::filesystem;

void write_file(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

/// What a writer of the daemon does: opens the file for writing and hands its descriptor over.
std::optional<FileIdentity> open_as_writer(OwnFiles& files, const fs::path& path) {
    const utils::FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
    return files.add(fd.get());
}

TEST(OwnFiles, AFileIsOwnUnderEveryNameOnlyOnceAWriterOpenedIt) {
    zelto::test_support::TempDir dir;
    const fs::path trace = fs::path(dir.path()) / "agent_debug.txt";
    const fs::path symlink = fs::path(dir.path()) / "alias";
    const fs::path hard_link = fs::path(dir.path()) / "payload.com";
    const fs::path other = fs::path(dir.path()) / "other.txt";
    write_file(trace, "[1] eval(");
    write_file(other, "x");
    fs::create_symlink(trace, symlink);
    fs::create_hard_link(trace, hard_link);

    OwnFiles files;
    // A file at the trace's name that no writer has opened is like any other.
    for (const auto& path : {trace, symlink, hard_link, other}) EXPECT_FALSE(files.contains_path(path)) << path;

    ASSERT_TRUE(open_as_writer(files, trace));
    struct {
        fs::path path;
        bool own;
    } const cases[] = {{trace, true}, {symlink, true}, {hard_link, true}, {other, false},
                       {fs::path(dir.path()) / "missing", false}};
    for (const auto& c : cases) EXPECT_EQ(files.contains_path(c.path), c.own) << c.path;
}

TEST(OwnFiles, AReplacementByRenameMovesTheIdentityOverAndDropsTheReplacedFile) {
    zelto::test_support::TempDir dir;
    const fs::path target = fs::path(dir.path()) / "inventory.json";
    const fs::path kept = fs::path(dir.path()) / "old-report";
    const fs::path temp = fs::path(dir.path()) / "inventory.json.tmp.a1b2c3";

    OwnFiles files;
    ASSERT_TRUE(open_as_writer(files, target));
    fs::create_hard_link(target, kept);  // the replaced file lives on under another name
    // The temporary file is own from its creation, before any rename.
    ASSERT_TRUE(open_as_writer(files, temp));
    EXPECT_TRUE(files.contains_path(temp));

    ASSERT_EQ(replace_file(&files, temp, target), 0);
    EXPECT_TRUE(files.contains_path(target));
    EXPECT_FALSE(files.contains_path(kept));

    // A temporary file given up is dropped from the set.
    const auto dropped = open_as_writer(files, temp);
    ASSERT_TRUE(dropped);
    const fs::path other_name = fs::path(dir.path()) / "still-there";
    fs::create_hard_link(temp, other_name);
    fs::remove(temp);
    files.forget(*dropped);
    EXPECT_FALSE(files.contains_path(other_name));

    // A failed rename changes nothing.
    EXPECT_NE(replace_file(&files, (fs::path(dir.path()) / "no-such-temp").string(), target), 0);
    EXPECT_TRUE(files.contains_path(target));
    EXPECT_EQ(replace_file(nullptr, target, kept), 0);  // without a set it is a plain rename
    EXPECT_TRUE(fs::exists(kept) && !fs::exists(target));
}

TEST(OwnFiles, AFileOfAnotherUserIsNeverOwn) {
    if (::geteuid() != 0) GTEST_SKIP() << "changing a file's owner needs root";
    constexpr uid_t kNobody = 65534;
    zelto::test_support::TempDir dir;
    const fs::path planted = fs::path(dir.path()) / "agent_debug.txt";
    const fs::path ours = fs::path(dir.path()) / "alert.log";
    write_file(planted, "X5O!");
    ASSERT_EQ(::chown(planted.c_str(), kNobody, kNobody), 0);

    OwnFiles files;
    // Another user's file that the daemon opens for writing is not recorded ...
    EXPECT_FALSE(open_as_writer(files, planted));
    EXPECT_FALSE(files.contains_path(planted));
    // ... and a recorded file that another user holds now is not own: a file that user makes
    // on the inode of a removed file of the daemon (their home folder) is analysed.
    ASSERT_TRUE(open_as_writer(files, ours));
    ASSERT_EQ(::chown(ours.c_str(), kNobody, kNobody), 0);
    EXPECT_FALSE(files.contains_path(ours));
}

struct ModeCase {
    const char* name;
    mode_t mode;
    bool own;
};

class OwnFilesMode : public ::testing::TestWithParam<ModeCase> {};

// A file that its group or other users may write holds whatever they put into it: it is not
// recorded, and a recorded file that becomes writable by them is no longer own, under any
// name. Its owner may restore it.
TEST_P(OwnFilesMode, AFileOthersMayWriteIsNeverOwn) {
    zelto::test_support::TempDir dir;
    const fs::path log = fs::path(dir.path()) / "alert.log";
    const fs::path link = fs::path(dir.path()) / "payload.com";
    write_file(log, "");
    ASSERT_EQ(::chmod(log.c_str(), GetParam().mode), 0);
    fs::create_hard_link(log, link);

    OwnFiles files;
    EXPECT_EQ(open_as_writer(files, log).has_value(), GetParam().own);
    EXPECT_EQ(files.contains_path(log), GetParam().own);

    // Recorded while private, then opened to others.
    OwnFiles recorded;
    ASSERT_EQ(::chmod(log.c_str(), 0600), 0);
    ASSERT_TRUE(open_as_writer(recorded, log));
    ASSERT_EQ(::chmod(log.c_str(), GetParam().mode), 0);
    for (const auto& path : {log, link}) EXPECT_EQ(recorded.contains_path(path), GetParam().own) << path;
}

INSTANTIATE_TEST_SUITE_P(Modes, OwnFilesMode,
                         ::testing::Values(ModeCase{"OwnerOnly", 0600, true}, ModeCase{"ReadableByAll", 0644, true},
                                           ModeCase{"GroupWritable", 0664, false},
                                           ModeCase{"OthersWritable", 0646, false},
                                           ModeCase{"WorldWritable", 0666, false}),
                         [](const ::testing::TestParamInfo<ModeCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zelto::platform
