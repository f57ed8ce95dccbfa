/*
 * Checks which folder the alert log and the inventory file end up in. Each case names a preferred
 * folder below a fresh temporary directory; choose_served_files keeps it, creating it when
 * missing, or falls back to .veldcrest in the home folder. Both file paths must follow the chosen
 * folder, and a fallback must give a reason that names the preferred one.
 */
#include "config/served_files.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "temp_dir.h"

namespace zelto::config {
namespace {

using testing::TempDir;

// The mask removes the file type bits that st_mode also carries, so 040700 for a folder gives
// 0700. If stat fails, the test is marked as failed and the zeroed struct gives 0.
mode_t mode_of(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

struct ServedCase {
    const char* name;
    /// The preferred folder, below the test's folder.
    const char* preferred;
    /// True when the files stay in the preferred folder.
    bool preferred_used;
};

class ServedFilesTest : public ::testing::TestWithParam<ServedCase> {};

TEST_P(ServedFilesTest, UsesTheSystemFolderWhenItCanBeWrittenElseTheHomeFolder) {
    TempDir dir;
    dir.write("plain-file", "not a folder\n");
    const std::string home = dir.file("home");
    ASSERT_TRUE(std::filesystem::create_directory(home));
    std::filesystem::create_directory(dir.file("existing"));
    const std::string preferred = dir.file(GetParam().preferred);

    const ServedFiles files = choose_served_files(preferred, home.c_str());

    const std::string expected = GetParam().preferred_used ? preferred : home + "/.veldcrest";
    EXPECT_EQ(files.directory, expected);
    EXPECT_EQ(files.alert_log, expected + "/alert.log");
    EXPECT_EQ(files.inventory, expected + "/inventory.json");
    EXPECT_TRUE(std::filesystem::is_directory(expected));
    if (GetParam().preferred_used) {
        EXPECT_EQ(files.fallback_reason, "");
    } else {
        EXPECT_NE(files.fallback_reason.find(preferred), std::string::npos) << files.fallback_reason;
        // The fallback folder must be open to its owner alone.
        EXPECT_EQ(mode_of(expected), 0700u);
    }
}

// plain-file is a regular file, so no folder can be made at its path or below it. That holds for
// root as well, which a case built on permissions would not.
INSTANTIATE_TEST_SUITE_P(
    Folders, ServedFilesTest,
    ::testing::Values(ServedCase{"existing_folder", "existing", true},
                      ServedCase{"missing_folders_are_made", "new/veldcrest-agent", true},
                      ServedCase{"folder_that_cannot_be_made", "plain-file/veldcrest-agent", false},
                      ServedCase{"a_file_in_its_place", "plain-file", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ServedFilesTest, TheFallbackFollowsHomeLikeTheToken) {
    EXPECT_EQ(fallback_served_directory("/home/ana"), "/home/ana/.veldcrest");
    // A missing home, or one that is not valid UTF-8 such as the lone byte 0xff, gives way to
    // /root.
    EXPECT_EQ(fallback_served_directory(nullptr), "/root/.veldcrest");
    EXPECT_EQ(fallback_served_directory("/home/\xff"), "/root/.veldcrest");
}

}  // namespace
}  // namespace zelto::config
