/*
 * Builds small trees on disk and checks which entries a FolderWalk yields, in what order and with
 * what kind. Except for the stop test, each test drains the walk through walk_all and then checks
 * the collected entries. Since the order in which a directory lists its children is not fixed,
 * entries are mostly found by full path through index_of, and exact totals prove that nothing
 * extra was met.
 */
#include "av/walk.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support.h"
#include "support/descriptor_exhaustion.h"

namespace zelto::av::scanner {
namespace {

using test::TempDir;

// Calls next() until it returns an empty optional. The root is handed over as given, so a trailing
// slash reaches the walk itself.
std::vector<WalkEntry> walk_all(const std::string& root) {
    FolderWalk walk(root);
    std::vector<WalkEntry> entries;
    while (auto entry = walk.next()) entries.push_back(std::move(*entry));
    return entries;
}

// A miss records a failure without ending the test and returns entries.size(). Callers that pass
// the result to entries.at() then get an exception instead of a read past the end.
std::size_t index_of(const std::vector<WalkEntry>& entries, const std::string& path) {
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].path == path) return i;
    }
    ADD_FAILURE() << path << " was not met";
    return entries.size();
}

TEST(FolderWalk, FinishesADirectoryThenTakesTheSubdirectoryFoundLast) {
    TempDir tree;
    tree.write("p/in_p", "x");
    tree.write("q/in_q", "x");
    tree.write("file", "x");
    const std::string& r = tree.path();
    const auto entries = walk_all(r);
    // Fatal on mismatch, because fixed positions up to entries[4] are read below.
    ASSERT_EQ(entries.size(), 5u);
    // The root's three entries come first, in listing order.
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(std::filesystem::path(entries[i].path).parent_path(), r);
    }
    // The file system decides whether p or q is listed first, so the expectation is derived from
    // the walk itself. If p comes before q, q was found last and its content comes first:
    // entries[3] is q/in_q and entries[4] is p/in_p.
    const bool p_first = index_of(entries, r + "/p") < index_of(entries, r + "/q");
    const std::string later = p_first ? "q" : "p";
    const std::string earlier = p_first ? "p" : "q";
    EXPECT_EQ(entries[3].path, r + "/" + later + "/in_" + later);
    EXPECT_EQ(entries[4].path, r + "/" + earlier + "/in_" + earlier);
}

TEST(FolderWalk, KindsAndDepth) {
    TempDir tree;
    tree.write("a/b/c/d/deep", "x");
    tree.write("node_modules/m", "x");
    const std::string& r = tree.path();
    const auto entries = walk_all(r);
    auto kind_of = [&](const std::string& path) { return entries.at(index_of(entries, path)).kind; };
    EXPECT_EQ(kind_of(r + "/a"), WalkEntry::Kind::directory);
    EXPECT_EQ(kind_of(r + "/a/b/c/d"), WalkEntry::Kind::directory);  // met, but too deep to be listed
    // The skipped directory is itself yielded, but its file m is not: that would raise the total
    // below to 6.
    EXPECT_EQ(kind_of(r + "/node_modules"), WalkEntry::Kind::skipped_directory);
    const bool deep_met = std::any_of(entries.begin(), entries.end(),
                                      [&](const WalkEntry& e) { return e.path == r + "/a/b/c/d/deep"; });
    EXPECT_FALSE(deep_met);
    EXPECT_EQ(entries.size(), 5u);  // a, node_modules, a/b, a/b/c, a/b/c/d
}

TEST(FolderWalk, LinksAreJudgedByWhatTheyLeadTo) {
    TempDir tree;
    tree.write("dir/in_dir", "x");
    tree.write("file", "x");
    const std::string& r = tree.path();
    std::filesystem::create_symlink(r + "/dir", r + "/to_dir");
    std::filesystem::create_symlink(r + "/file", r + "/to_file");
    std::filesystem::create_symlink(r + "/absent", r + "/dangling");
    const auto entries = walk_all(r);
    auto kind_of = [&](const std::string& path) { return entries.at(index_of(entries, path)).kind; };
    EXPECT_EQ(kind_of(r + "/to_dir"), WalkEntry::Kind::directory);
    // The path keeps the link's name instead of the target's, so in_dir is met once under dir and
    // once under to_dir.
    EXPECT_EQ(kind_of(r + "/to_dir/in_dir"), WalkEntry::Kind::other);
    EXPECT_EQ(kind_of(r + "/to_file"), WalkEntry::Kind::other);
    EXPECT_EQ(kind_of(r + "/dangling"), WalkEntry::Kind::other);
    EXPECT_EQ(kind_of(r + "/file"), WalkEntry::Kind::other);
    EXPECT_EQ(entries.size(), 7u);  // dir, file, the three links, and in_dir by both ways
}

TEST(FolderWalk, RootWrittenWithATrailingSlashGivesNoDoubleSlash) {
    TempDir tree;
    tree.write("f", "x");
    const auto entries = walk_all(tree.path() + "/");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].path, tree.path() + "/f");
    EXPECT_EQ(entries[0].kind, WalkEntry::Kind::other);
}

TEST(FolderWalk, AFolderUnlistedForWantOfDescriptorsIsLogged) {
    TempDir tree;
    tree.write("a/in_a", "x");
    test::LogCapture log;
    std::vector<WalkEntry> entries;
    {
        zelto::test_support::DescriptorExhaustion exhaustion;
        // Without full exhaustion the listing could succeed, and the test would prove nothing.
        ASSERT_TRUE(exhaustion.full());
        // The folder holds in_a, so an empty result cannot come from an empty folder.
        entries = walk_all(tree.path() + "/a");
    }
    EXPECT_TRUE(entries.empty());
    EXPECT_THAT(log.lines(), ::testing::Contains("WARN zelto_agent::av::scanner: AV scan could not list " + tree.path() +
                                                 "/a: Too many open files"));
}

TEST(FolderWalk, StopEndsTheWalk) {
    TempDir tree;
    tree.write("f", "x");
    std::stop_source stop;
    // Requested before the first next(), so even the waiting file f must not be yielded.
    stop.request_stop();
    FolderWalk walk(tree.path());
    EXPECT_FALSE(walk.next(stop.get_token()).has_value());
}

}  // namespace
}  // namespace zelto::av::scanner
