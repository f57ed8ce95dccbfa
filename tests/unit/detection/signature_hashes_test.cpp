/*
 * Checks how a signature file on disk becomes a set of hashes. The path is built from the
 * configuration, the loading tests work in a temporary directory of their own, and the loader
 * answers with an optional set. An empty set and no set are different outcomes: an empty array
 * still gives a set, while a path that cannot be read as a regular file, or a document that is not
 * one complete array, gives nothing.
 */
#include "detection/signature_hashes.h"

#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "temp_dir.h"

namespace zelto::detection::ioc {
namespace {

using zelto::testing::TempDir;

TEST(SignatureFilePath, SignatureDirectoryAsConfigured) {
    config::Config config;
    config.av.signature_path = "/opt/sigs";
    EXPECT_EQ(signature_file_path(config), "/opt/sigs/signatures.json");
    // The file name is appended whatever the configured path ends with, so a trailing slash is
    // doubled; POSIX resolves both spellings to the same file.
    config.av.signature_path = "/opt/sigs/";
    EXPECT_EQ(signature_file_path(config), "/opt/sigs//signatures.json");
}

TEST(LoadSignatureHashes, ElementRules) {
    TempDir dir;
    // A string counts when it stands directly in an element under the exact key `sha256`. It is
    // lower-cased, so ABCDEF and abcdef become one entry. The last of repeated keys decides:
    // `first` then `Last` gives `last`, and `kept` then 7 gives nothing. Unusable elements are
    // skipped without failing the file.
    const auto path = dir.write("signatures.json", R"([
        {"sha256": "ABCDEF", "name": "x", "extra": {"sha256": "nested"}},
        {"sha256": "abcdef"},
        {"sha256": ""},
        {"sha256": 5},
        {"sha256": null},
        {"sha256": ["inarray"]},
        {"sha256": {"inner": "inobject"}},
        {"SHA256": "wrongcase"},
        {"other": "x"},
        "plainstring",
        42,
        ["inner-array", {"sha256": "deep"}],
        {"name": "dup", "sha256": "first", "sha256": "Last"},
        {"sha256": "kept", "sha256": 7},
        {"sha256": "\u00C4BC"}
    ])");
    const auto hashes = load_signature_hashes(path);
    ASSERT_TRUE(hashes.has_value());
    // Lower-casing reaches beyond ASCII: U+00C4 becomes U+00E4, bytes C3 A4. The literal is split
    // there because a hex escape would otherwise take in the `bc` that follows.
    EXPECT_EQ(*hashes, (SignatureHashes{"abcdef", "last", "\xC3\xA4" "bc"}));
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
    EXPECT_FALSE(load_signature_hashes(dir.path() + "/missing.json").has_value());
    EXPECT_FALSE(load_signature_hashes(dir.path()).has_value());
}

// Opening a FIFO for reading would wait for a writer; the reload must refuse it instead.
TEST(LoadSignatureHashes, FifoGivesNothingWithoutBlocking) {
    TempDir dir;
    const std::string path = dir.path() + "/signatures.json";
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    EXPECT_FALSE(load_signature_hashes(path).has_value());
}

TEST(LoadSignatureHashes, DeepNestingInsideAnElementIsSkipped) {
    TempDir dir;
    // A parser that recursed once per bracket could run out of stack at 100000 levels. The value
    // is passed over and the hash beside it is kept.
    std::string deep(100000, '[');
    deep += std::string(100000, ']');
    const auto hashes =
        load_signature_hashes(dir.write("signatures.json", "[{\"sha256\":\"aa\",\"x\":" + deep + "}]"));
    ASSERT_TRUE(hashes.has_value());
    EXPECT_EQ(*hashes, SignatureHashes{"aa"});
}

}  // namespace
}  // namespace zelto::detection::ioc
