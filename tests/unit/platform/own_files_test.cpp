#include "platform/own_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/temp_dir.h"

namespace zelto::platform {
namespace {

namespace fs = std::filesystem;

void write_file(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

TEST(OwnFiles, RecognisesRegisteredFilesByIdentityThroughLinksAndRenames) {
    zelto::test_support::TempDir dir;
    const fs::path own = fs::path(dir.path()) / "inventory.json";
    const fs::path other = fs::path(dir.path()) / "other.txt";
    const fs::path link = fs::path(dir.path()) / "link-to-own";
    write_file(own, "{}");
    write_file(other, "x");
    fs::create_symlink(own, link);

    OwnFiles files;
    files.add_path(own.string());
    EXPECT_TRUE(files.contains_path(own.string()));
    EXPECT_TRUE(files.contains_path(link.string()));
    EXPECT_FALSE(files.contains_path(other.string()));
    EXPECT_FALSE(files.contains_path((fs::path(dir.path()) / "missing").string()));

    // A file replaced by rename is still recognised under its new inode; the old one is not.
    struct stat before {};
    ASSERT_EQ(::stat(own.c_str(), &before), 0);
    const fs::path temp = fs::path(dir.path()) / ".inventory.json.tmp";
    write_file(temp, "{\"a\":1}");
    fs::rename(temp, own);
    EXPECT_TRUE(files.contains_path(own.string()));
    EXPECT_FALSE(files.contains(before.st_dev, before.st_ino));
}

TEST(OwnFiles, PathSourcesAreAskedAtEachCheck) {
    zelto::test_support::TempDir dir;
    const fs::path day1 = fs::path(dir.path()) / "agent.log.2026-12-16";
    const fs::path day2 = fs::path(dir.path()) / "agent.log.2026-12-17";
    write_file(day1, "a");
    write_file(day2, "b");
    std::string current = day1.string();
    OwnFiles files;
    files.add_path_source([&current] { return std::vector<std::string>{current}; });
    EXPECT_TRUE(files.contains_path(day1.string()));
    EXPECT_FALSE(files.contains_path(day2.string()));
    current = day2.string();
    EXPECT_TRUE(files.contains_path(day2.string()));
    EXPECT_FALSE(files.contains_path(day1.string()));
}

}  // namespace
}  // namespace zelto::platform
