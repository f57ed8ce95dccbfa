// The memory of raised detections: a detection is left out only when the same file with the
// same content already raised an equal one under that name, or under the name it was moved
// from to an editor's backup name; real files tell a move from a further name. The memory is
// bounded in bytes, and a folder of 200,000 files that each raised a detection fits in it.
#include "detection/repeated_detections.h"

#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "temp_dir.h"

namespace zelto::detection::engine {
namespace {

using testing::TempDir;

constexpr const char* kContent = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
constexpr const char* kOtherContent = "0000000000000000000000000000000000000000000000000000000000000000";

DetectionMap indicator(const std::string& path, const char* timestamp = "2026-01-01T00:00:00Z") {
    return {{"ioc_id", "filehash-001"}, {"indicator_type", "FileHash"}, {"confidence", "0.95"},
            {"severity", "critical"},   {"matched_value", path},       {"timestamp", timestamp}};
}

DetectionMap heuristic(const char* score) { return {{"heuristic_confidence", score}}; }

platform::FileIdentity identity_at(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return platform::identity_of(info);
}

struct RepeatCase {
    const char* name;
    // After the file `path` (in `dir`) raised `first` with kContent: changes it, and gives the
    // path it is judged by next, with what that judgement raised and the content it read.
    std::function<std::string(const TempDir& dir, const std::string& path)> change;
    std::function<DetectionMap(const std::string& path)> first;
    std::function<DetectionMap(const std::string& path)> next;
    const char* content;
    bool alerted;
};

void PrintTo(const RepeatCase& c, std::ostream* os) { *os << c.name; }

class RepeatedFileDetections : public ::testing::TestWithParam<RepeatCase> {};

TEST_P(RepeatedFileDetections, AreLeftOutOnlyUnderTheSameNameOrItsBackup) {
    const auto& c = GetParam();
    TempDir dir;
    const std::string path = dir.write("notes.com", "abc");
    RepeatedDetections repeated;
    const auto identity = identity_at(path);
    ASSERT_EQ(repeated.keep_new(identity, kContent, path, {c.first(path)}).size(), 1u);
    const std::string next = c.change(dir, path);
    const auto kept = repeated.keep_new(identity, c.content, next, {c.next(next)});
    EXPECT_EQ(kept.size(), c.alerted ? 1u : 0u);
}

std::string unchanged(const TempDir&, const std::string& path) { return path; }

std::string moved_to(const std::string& path, const std::string& to) {
    EXPECT_EQ(std::rename(path.c_str(), to.c_str()), 0);
    return to;
}

std::string linked_as(const std::string& path, const std::string& to) {
    EXPECT_EQ(::link(path.c_str(), to.c_str()), 0);
    return to;
}

INSTANTIATE_TEST_SUITE_P(
    Ways, RepeatedFileDetections,
    ::testing::Values(
        RepeatCase{"SameNameSameContent", unchanged, [](auto& p) { return indicator(p); },
                   [](auto& p) { return indicator(p, "2026-01-01T00:00:09Z"); }, kContent, false},
        RepeatCase{"SameNameOtherContent", unchanged, [](auto& p) { return indicator(p); },
                   [](auto& p) { return indicator(p); }, kOtherContent, true},
        RepeatCase{"SameNameHigherScore", unchanged, [](auto&) { return heuristic("0.6"); },
                   [](auto&) { return heuristic("0.9"); }, kContent, true},
        RepeatCase{"MovedToABackupName", [](const TempDir&, const std::string& p) { return moved_to(p, p + "~"); },
                   [](auto& p) { return indicator(p); }, [](auto& p) { return indicator(p); }, kContent, false},
        RepeatCase{"MovedToABakNameAndTheNameWrittenAnew",
                   [](const TempDir& d, const std::string& p) {
                       const std::string backup = moved_to(p, p + ".bak");
                       d.write("notes.com", "new");
                       return backup;
                   },
                   [](auto& p) { return indicator(p); }, [](auto& p) { return indicator(p); }, kContent, false},
        RepeatCase{"MovedToABackupNameThatRaisesTheScore",
                   [](const TempDir&, const std::string& p) { return moved_to(p, p + ".bak"); },
                   [](auto&) { return heuristic("0.6"); }, [](auto&) { return heuristic("0.9"); }, kContent, true},
        RepeatCase{"HardLinkUnderABackupName",
                   [](const TempDir&, const std::string& p) { return linked_as(p, p + "~"); },
                   [](auto& p) { return indicator(p); }, [](auto& p) { return indicator(p); }, kContent, true},
        RepeatCase{"HardLinkUnderAnotherName",
                   [](const TempDir& d, const std::string& p) { return linked_as(p, d / "other.com"); },
                   [](auto& p) { return indicator(p); }, [](auto& p) { return indicator(p); }, kContent, true},
        RepeatCase{"MovedElsewhere", [](const TempDir& d, const std::string& p) { return moved_to(p, d / "moved.com"); },
                   [](auto& p) { return indicator(p); }, [](auto& p) { return indicator(p); }, kContent, true},
        RepeatCase{"ContentNotRead", unchanged, [](auto& p) { return indicator(p); },
                   [](auto& p) { return indicator(p); }, "", true}),
    [](const ::testing::TestParamInfo<RepeatCase>& info) { return std::string(info.param.name); });

// Content judged in between (harmless, raising nothing) makes the old content new again.
TEST(RepeatedDetections, OtherContentInBetweenForgetsWhatWasRaised) {
    TempDir dir;
    const std::string path = dir.write("notes.com", "abc");
    const auto identity = identity_at(path);
    RepeatedDetections repeated;
    EXPECT_EQ(repeated.keep_new(identity, kContent, path, {indicator(path)}).size(), 1u);
    EXPECT_TRUE(repeated.keep_new(identity, kOtherContent, path, {}).empty());
    EXPECT_EQ(repeated.keep_new(identity, kContent, path, {indicator(path)}).size(), 1u);
    EXPECT_EQ(repeated.size(), 1u);
}

// An editor's save: the old file moves to its backup name and the text is written anew under
// the name. The new file may be judged before the backup is: what the old one raised goes to
// the backup name with it, and a memory with room for just the two names loses nothing by that.
TEST(RepeatedDetections, ABackupJudgedAfterTheNewFileUnderItsNameRepeatsNothing) {
    for (const std::size_t budget : {kRememberedDetectionBytes, 2 * RepeatedDetections::kRecordBytes}) {
        TempDir dir;
        const std::string path = dir.write("notes.com", "abc");
        const auto old_file = identity_at(path);
        RepeatedDetections repeated(budget);
        EXPECT_EQ(repeated.keep_new(old_file, kContent, path, {indicator(path)}).size(), 1u);
        const std::string backup = path + "~";
        ASSERT_EQ(std::rename(path.c_str(), backup.c_str()), 0);
        dir.write("notes.com", "abc");
        EXPECT_EQ(repeated.keep_new(identity_at(path), kContent, path, {indicator(path)}).size(), 1u) << budget;
        EXPECT_TRUE(repeated.keep_new(old_file, kContent, backup, {indicator(backup)}).empty()) << budget;
    }
}

// A file written after another was removed may get its inode: the same content under the
// same name is a new file's detection.
TEST(RepeatedDetections, ARemovedNameIsForgotten) {
    TempDir dir;
    const std::string path = dir.write("notes.com", "abc");
    const auto identity = identity_at(path);
    RepeatedDetections repeated;
    EXPECT_EQ(repeated.keep_new(identity, kContent, path, {indicator(path)}).size(), 1u);
    repeated.forget_name(path);
    EXPECT_EQ(repeated.keep_new(identity, kContent, path, {indicator(path)}).size(), 1u);
    repeated.forget_name(dir / "never-judged.com");
    EXPECT_EQ(repeated.size(), 1u);
}

TEST(RepeatedDetections, OnlyTheNewOfSeveralAreKeptInOrder) {
    TempDir dir;
    const std::string path = dir.write("notes.com", "abc");
    const auto identity = identity_at(path);
    RepeatedDetections repeated;
    repeated.keep_new(identity, kContent, path, {indicator(path)});
    const auto kept = repeated.keep_new(identity, kContent, path, {heuristic("0.9"), indicator(path)});
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0], heuristic("0.9"));
}

TEST(RepeatedDetections, ForgetTheFileRememberedLongestAgoPastTheirCapacity) {
    TempDir dir;
    RepeatedDetections repeated(2 * RepeatedDetections::kRecordBytes);
    std::vector<std::string> paths;
    for (const char* name : {"a", "b", "c"}) {
        paths.push_back(dir.write(name, name));
        repeated.keep_new(identity_at(paths.back()), kContent, paths.back(), {indicator(paths.back())});
    }
    EXPECT_EQ(repeated.size(), 2u);
    EXPECT_EQ(repeated.keep_new(identity_at(paths[0]), kContent, paths[0], {indicator(paths[0])}).size(), 1u);
    EXPECT_TRUE(repeated.keep_new(identity_at(paths[2]), kContent, paths[2], {indicator(paths[2])}).empty());
}

// One name of a folder of photos, each with its own inode, all raising the heuristic's
// detection (high entropy); judged again as a chmod -R or the walk after lost events makes it.
std::size_t alerted_photos(RepeatedDetections& repeated, std::size_t from, std::size_t count) {
    std::size_t alerted = 0;
    for (std::size_t i = from; i < from + count; ++i) {
        const std::string path = "/Users/someone/Pictures/holiday/IMG_" + std::to_string(100000 + i) + ".JPG";
        const platform::FileIdentity identity{42, static_cast<ino_t>(1000 + i)};
        alerted += repeated.keep_new(identity, kContent, path, {heuristic("0.80")}).size();
    }
    return alerted;
}

std::size_t heap_in_use() { return mallinfo2().uordblks; }

TEST(RepeatedDetections, AFolderOfTwoHundredThousandPhotosFitsAndIsAlertedOnce) {
    constexpr std::size_t kPhotos = 200'000;
    const std::size_t heap_before = heap_in_use();
    RepeatedDetections repeated;
    EXPECT_EQ(alerted_photos(repeated, 0, kPhotos), kPhotos);
    const std::size_t heap_used = heap_in_use() - heap_before;
    EXPECT_EQ(repeated.size(), kPhotos);
    // The bytes counted against the budget hold what the memory really takes.
    EXPECT_LE(repeated.bytes(), kRememberedDetectionBytes);
    EXPECT_LE(heap_used, repeated.bytes());
    // Each judged again (only its change time moved): nothing is alerted twice.
    EXPECT_EQ(alerted_photos(repeated, 0, kPhotos), 0u);
}

// The bound is in bytes: past the budget the names judged longest ago are forgotten, and the
// bytes taken never pass it.
TEST(RepeatedDetections, PastTheirBudgetInBytesForgetTheNamesJudgedLongestAgo) {
    constexpr std::size_t kFit = 100;
    RepeatedDetections repeated(kFit * RepeatedDetections::kRecordBytes + RepeatedDetections::kRecordBytes / 2);
    EXPECT_EQ(alerted_photos(repeated, 0, kFit + 50), kFit + 50);
    EXPECT_EQ(repeated.size(), kFit);
    EXPECT_LE(repeated.bytes(), kFit * RepeatedDetections::kRecordBytes);
    EXPECT_EQ(alerted_photos(repeated, 50, kFit), 0u);
    EXPECT_EQ(alerted_photos(repeated, 0, 1), 1u);
}

// A name judged again is remembered as judged last: the names judged since are forgotten first.
TEST(RepeatedDetections, ANameJudgedAgainIsForgottenLast) {
    RepeatedDetections repeated(3 * RepeatedDetections::kRecordBytes);
    EXPECT_EQ(alerted_photos(repeated, 0, 3), 3u);
    EXPECT_EQ(alerted_photos(repeated, 0, 1), 0u);
    EXPECT_EQ(alerted_photos(repeated, 3, 2), 2u);
    EXPECT_EQ(alerted_photos(repeated, 0, 1), 0u);
    EXPECT_EQ(alerted_photos(repeated, 1, 1), 1u);
}

}  // namespace
}  // namespace zelto::detection::engine
