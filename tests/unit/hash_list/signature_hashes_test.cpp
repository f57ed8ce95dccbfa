/*
 * Checks how a JSON hash list becomes a set of digests: which elements count, which documents and
 * paths are refused, and when two reads share one set. Each loading test writes its list into a
 * TempDir of its own and hands the path to load_signature_hashes or read_hash_list. The results
 * keep two outcomes apart: a list that loads but holds nothing gives an empty set, while one that
 * cannot be loaded gives no value. The last test passes one HashListCache through several reads
 * while the file at the path is replaced between them.
 */
#include "hash_list/signature_hashes.h"

#include <sys/stat.h>

#include <cstdio>

#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace zelto::hash_list {
namespace {

using zelto::test_support::TempDir;

// The file name is joined with a plain "/" and the result is not normalised, so a configured
// trailing slash shows up as a double one.
TEST(SignatureFilePath, SignatureDirectoryAsConfigured) {
    config::Config config;
    config.av.signature_path = "/opt/sigs";
    EXPECT_EQ(signature_file_path(config), "/opt/sigs/signatures.json");
    config.av.signature_path = "/opt/sigs/";
    EXPECT_EQ(signature_file_path(config), "/opt/sigs//signatures.json");
}

// Both are 64 characters (6 letters and 58 zeros) and differ only in letter case, so a set that
// ignores case holds them as one digest.
const std::string kLower = "abcdef" + std::string(58, '0');
const std::string kUpper = "ABCDEF" + std::string(58, '0');
const std::string kLast(64, 'e');
const std::string kKept(64, 'd');

TEST(LoadSignatureHashes, ElementRules) {
    TempDir dir;
    // kKept stands only where it must not be picked up: in nested objects and arrays, under a key
    // of another case, and as a value that a later duplicate key replaces. If it turns up in the
    // set, one of these rules is broken.
    const auto path = dir.write("signatures.json", R"([
        {"sha256": ")" + kUpper + R"(", "name": "x", "extra": {"sha256": ")" + kKept + R"("}},
        {"sha256": ")" + kLower + R"("},
        {"sha256": ""},
        {"sha256": 5},
        {"sha256": null},
        {"sha256": [")" + kKept + R"("]},
        {"sha256": {"inner": ")" + kKept + R"("}},
        {"SHA256": ")" + kKept + R"("},
        {"other": "x"},
        "plainstring",
        42,
        ["inner-array", {"sha256": ")" + kKept + R"("}],
        {"name": "dup", "sha256": "first", "sha256": ")" + kLast + R"("},
        {"sha256": ")" + kKept + R"(", "sha256": 7},
        {"sha256": "\u00C4BC"}
    ])");
    const auto hashes = load_signature_hashes(path);
    ASSERT_TRUE(hashes.has_value());
    // Two remain: kUpper and kLower fold into one, and kLast wins over "first" because the last
    // duplicate key counts. By the same rule 7 replaces kKept, and that element gives nothing.
    EXPECT_EQ(hashes->size(), 2u);
    EXPECT_EQ(*hashes, (SignatureHashes{kLower, kLast}));
}

TEST(LoadSignatureHashes, EmptyArrayGivesAnEmptySet) {
    TempDir dir;
    const auto hashes = load_signature_hashes(dir.write("signatures.json", " [ ] "));
    ASSERT_TRUE(hashes.has_value());
    EXPECT_TRUE(hashes->empty());
}

struct BadFile {
    const char* name;
    const char* content;
};

class UnloadableHashList : public ::testing::TestWithParam<BadFile> {};

TEST_P(UnloadableHashList, GivesNothing) {
    TempDir dir;
    // One fault refuses the whole document; the elements before it are not returned as a partial
    // set.
    EXPECT_FALSE(load_signature_hashes(dir.write("signatures.json", GetParam().content)).has_value());
}

INSTANTIATE_TEST_SUITE_P(
    Documents, UnloadableHashList,
    ::testing::Values(BadFile{"Object", R"({"sha256": "abc"})"}, BadFile{"String", R"("abc")"},
                      BadFile{"Number", "12"}, BadFile{"Empty", ""}, BadFile{"Truncated", R"([{"sha256": "abc"})"},
                      BadFile{"TrailingGarbage", R"([{"sha256": "abc"}] x)"},
                      BadFile{"ByteOrderMark", "\xEF\xBB\xBF[{\"sha256\": \"abc\"}]"},
                      BadFile{"InvalidUtf8", "[{\"sha256\": \"ab\xFF\"}]"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LoadSignatureHashes, MissingFileOrDirectoryGivesNothing) {
    TempDir dir;
    // Neither path is a readable regular file: the first does not exist, the second is the
    // directory itself.
    EXPECT_FALSE(load_signature_hashes(dir.path() + "/missing.json").has_value());
    EXPECT_FALSE(load_signature_hashes(dir.path()).has_value());
}

// Opening a FIFO for reading would wait for a writer; the reload must refuse it instead.
TEST(LoadSignatureHashes, FifoGivesNothingWithoutBlocking) {
    TempDir dir;
    const std::string path = dir.path() + "/signatures.json";
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    // No writer ever opens this FIFO, so a blocking open would hang the test instead of failing
    // it.
    EXPECT_FALSE(load_signature_hashes(path).has_value());
}

TEST(LoadSignatureHashes, DeepNestingInsideAnElementIsSkipped) {
    TempDir dir;
    // 100,000 levels are enough to exhaust the stack of a parser that recurses once per level; the
    // element's own digest must still be taken.
    std::string deep(100000, '[');
    deep += std::string(100000, ']');
    const auto hashes =
        load_signature_hashes(dir.write("signatures.json", "[{\"sha256\":\"" + kLast + "\",\"x\":" + deep + "}]"));
    ASSERT_TRUE(hashes.has_value());
    EXPECT_EQ(hashes->size(), 1u);
    EXPECT_TRUE(hashes->contains(kLast));
}

// The detector and the scanner read the same file: the second read takes the first one's
// set; a changed file is read anew.
TEST(HashListCache, AnUnchangedFileSharesItsSetAndAChangedOneIsReadAgain) {
    TempDir dir;
    const auto path = dir.write("signatures.json", "[{\"sha256\": \"" + kLast + "\"}]");
    HashListCache cache;
    const auto first = read_hash_list(path, {}, &cache);
    const auto second = read_hash_list(path, {}, &cache);
    ASSERT_TRUE(first.hashes && second.hashes);
    EXPECT_TRUE(second.hashes->shares_digests_with(*first.hashes));
    ASSERT_TRUE(second.opened.has_value());
    EXPECT_EQ(second.opened->st_ino, first.opened->st_ino);
    EXPECT_FALSE(read_hash_list(path).hashes->shares_digests_with(*first.hashes));  // no cache: a copy

    // A new file (another inode, as the download's rename gives) is parsed.
    const auto replaced = dir.write("signatures.json.new", "[{\"sha256\": \"" + kKept + "\"}]");
    // Both files exist until the rename, so their inodes differ. Their sizes are equal, as each
    // list holds one 64-character digest, so size alone could not reveal the change.
    ASSERT_EQ(::rename(replaced.c_str(), path.c_str()), 0);
    const auto third = read_hash_list(path, {}, &cache);
    ASSERT_TRUE(third.hashes.has_value());
    EXPECT_EQ(*third.hashes, SignatureHashes{kKept});
    EXPECT_FALSE(third.hashes->shares_digests_with(*first.hashes));

    // A list that does not load is not remembered: the next read looks at the file again.
    dir.write("signatures.json.bad", "[");
    ASSERT_EQ(::rename((dir.path() + "/signatures.json.bad").c_str(), path.c_str()), 0);
    EXPECT_FALSE(read_hash_list(path, {}, &cache).hashes.has_value());
    // The repeat shows that the failed read leaves nothing behind in the cache, neither its own
    // result nor the set of the earlier list.
    EXPECT_FALSE(read_hash_list(path, {}, &cache).hashes.has_value());
}

}  // namespace
}  // namespace zelto::hash_list
