#include "hash_list/set_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "hash_list/signature_hashes.h"
#include "support/temp_dir.h"
#include "utils/crypto.h"

namespace zelto::hash_list {
namespace {

using zelto::test_support::TempDir;

// The SHA-256 digest text of "digest {n}": distinct, spread like real digests.
std::string digest_text(int n) { return utils::crypto::hash_sha256(fmt::format("digest {}", n)); }

// A hash list of `count` digests, starting at `first`, with the set it gives.
std::string list_text(int first, int count) {
    std::string text = "[";
    for (int n = first; n < first + count; ++n) {
        if (n > first) text += ",";
        text += R"({"sha256":")" + digest_text(n) + R"("})";
    }
    return text + "]";
}

DigestSet set_of(int first, int count) {
    DigestSetBuilder builder;
    for (int n = first; n < first + count; ++n) builder.add(digest_text(n));
    return builder.build();
}

struct stat stat_of(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info;
}

// A read of the list that began well after its last change, as a later start sees it.
ListSource settled(const std::string& list_path) {
    ListSource source{stat_of(list_path), 0};
    source.read_started_ns = static_cast<std::int64_t>(source.list.st_ctim.tv_sec) * 1'000'000'000 +
                             source.list.st_ctim.tv_nsec + kSettledNanoseconds + 1;
    return source;
}

class SetFileTest : public ::testing::Test {
protected:
    void write_list(int first, int count) { list_ = dir_.write("signatures.json", list_text(first, count)); }
    std::string set_path() const { return set_file_path(list_); }

    TempDir dir_;
    std::string list_;
};

TEST_F(SetFileTest, LiesBesideTheList) { EXPECT_EQ(set_file_path("/opt/sigs/signatures.json"), "/opt/sigs/signatures.set"); }

TEST_F(SetFileTest, AFileMadeFromTheListMapsTheSameDigests) {
    // Above the size from which the set keeps an index, so that the index is stored too.
    write_list(0, 70'000);
    const DigestSet parsed = set_of(0, 70'000);
    auto written = write_set_file(set_path(), parsed, settled(list_));
    ASSERT_TRUE(written) << written.error().message;
    EXPECT_TRUE(written->is_mapped());
    std::string why;
    auto mapped = open_set_file(set_path(), stat_of(list_), nullptr, &why);
    ASSERT_TRUE(mapped) << why;
    EXPECT_TRUE(mapped->is_mapped());
    EXPECT_EQ(*mapped, parsed);
    EXPECT_TRUE(mapped->contains(digest_text(0)));
    EXPECT_TRUE(mapped->contains(digest_text(69'999)));
    EXPECT_FALSE(mapped->contains(digest_text(70'000)));
    mapped->release_resident();  // the pages come back from the page cache
    EXPECT_TRUE(mapped->contains(digest_text(12'345)));
}

TEST_F(SetFileTest, SmallAndMd5SetsRoundTrip) {
    write_list(0, 3);
    const DigestSet parsed{digest_text(1), digest_text(2), std::string(32, 'a')};
    ASSERT_TRUE(write_set_file(set_path(), parsed, settled(list_)));
    auto mapped = open_set_file(set_path(), stat_of(list_));
    ASSERT_TRUE(mapped);
    EXPECT_EQ(*mapped, parsed);
    EXPECT_TRUE(mapped->contains(std::string(32, 'A')));
}

// What happens to a good set file (or to its list) before it is opened; the reason it is refused.
struct Spoil {
    const char* name;
    std::function<void(const std::string& set, const std::string& list)> spoil;
    const char* reason;
};

void resize(const std::string& path, off_t size) { ASSERT_EQ(::truncate(path.c_str(), size), 0); }

void flip_byte(const std::string& path, std::uint64_t at) {
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekg(static_cast<std::streamoff>(at));
    char c = 0;
    file.get(c);
    file.seekp(static_cast<std::streamoff>(at));
    file.put(static_cast<char>(c ^ 0x5A));
}

std::uint64_t size_of(const std::string& path) { return std::filesystem::file_size(path); }

class RefusedSetFile : public SetFileTest, public ::testing::WithParamInterface<Spoil> {};

TEST_P(RefusedSetFile, IsRefused) {
    write_list(0, 70'000);
    ASSERT_TRUE(write_set_file(set_path(), set_of(0, 70'000), settled(list_)));
    GetParam().spoil(set_path(), list_);
    std::string why;
    EXPECT_FALSE(open_set_file(set_path(), stat_of(list_), nullptr, &why));
    EXPECT_EQ(why, GetParam().reason);
}

INSTANTIATE_TEST_SUITE_P(
    Spoiled, RefusedSetFile,
    ::testing::Values(
        Spoil{"Empty", [](const std::string& set, const std::string&) { resize(set, 0); }, "truncated"},
        Spoil{"HeaderOnly", [](const std::string& set, const std::string&) { resize(set, 4096); }, "truncated"},
        Spoil{"LastByteMissing", [](const std::string& set, const std::string&) { resize(set, size_of(set) - 1); },
              "truncated"},
        Spoil{"ByteAppended", [](const std::string& set, const std::string&) { resize(set, size_of(set) + 1); },
              "truncated"},
        Spoil{"DigestCorrupt", [](const std::string& set, const std::string&) { flip_byte(set, size_of(set) - 7); },
              "checksum mismatch"},
        Spoil{"IndexCorrupt", [](const std::string& set, const std::string&) { flip_byte(set, 4096 + 40); },
              "checksum mismatch"},
        Spoil{"MagicCorrupt", [](const std::string& set, const std::string&) { flip_byte(set, 0); },
              "not a set file of this version"},
        Spoil{"CountCorrupt", [](const std::string& set, const std::string&) { flip_byte(set, 24); }, "truncated"},
        Spoil{"ListRewritten",
              [](const std::string&, const std::string& list) {
                  // The same size and another digest: only the list's identity tells (its
                  // times, once the file-system clock has moved on).
                  std::this_thread::sleep_for(std::chrono::milliseconds(50));
                  std::string text = list_text(0, 70'000);
                  text[12] = text[12] == 'a' ? 'b' : 'a';
                  std::ofstream(list, std::ios::binary | std::ios::trunc) << text;
              },
              "made from another list"},
        Spoil{"ListReplaced",
              [](const std::string&, const std::string& list) {
                  const std::string other = list + ".new";
                  std::ofstream(other, std::ios::binary) << list_text(0, 70'000);
                  std::filesystem::rename(other, list);
              },
              "made from another list"},
        Spoil{"Missing", [](const std::string& set, const std::string&) { std::filesystem::remove(set); },
              "No such file or directory"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SetFileTest, AListThatHadJustChangedIsNotTrustedLater) {
    write_list(0, 10);
    ListSource source = settled(list_);
    source.read_started_ns -= 2;  // the change lies less than the settling time before the read
    ASSERT_TRUE(write_set_file(set_path(), set_of(0, 10), source));
    std::string why;
    EXPECT_FALSE(open_set_file(set_path(), stat_of(list_), nullptr, &why));
    EXPECT_EQ(why, "made from a list that had just changed");
}

TEST_F(SetFileTest, AReadThroughACacheMapsTheSetFileMadeFromTheList) {
    write_list(0, 10);
    // A set file that holds other digests than the list: only a read that maps it gives them.
    ASSERT_TRUE(write_set_file(set_path(), set_of(100, 5), settled(list_)));
    HashListCache cache;
    auto hashes = load_signature_hashes(list_, {}, &cache);
    ASSERT_TRUE(hashes);
    EXPECT_TRUE(hashes->is_mapped());
    EXPECT_EQ(*hashes, set_of(100, 5));
    // Without a cache the list itself is parsed.
    EXPECT_EQ(*load_signature_hashes(list_), set_of(0, 10));
}

TEST_F(SetFileTest, ACorruptSetFileIsBuiltAgainFromTheList) {
    write_list(0, 70'000);
    ASSERT_TRUE(write_set_file(set_path(), set_of(0, 70'000), settled(list_)));
    flip_byte(set_path(), size_of(set_path()) - 100);
    HashListCache cache;
    auto hashes = load_signature_hashes(list_, {}, &cache);
    ASSERT_TRUE(hashes);
    EXPECT_EQ(*hashes, set_of(0, 70'000));
    EXPECT_TRUE(hashes->is_mapped());  // from the set file written again
    // The new file is whole and made from this list; it waits for the list to settle.
    std::string why;
    EXPECT_FALSE(open_set_file(set_path(), stat_of(list_), nullptr, &why));
    EXPECT_EQ(why, "made from a list that had just changed");
}

TEST_F(SetFileTest, AMissingSetFileIsWrittenOnTheFirstRead) {
    write_list(0, 10);
    HashListCache cache;
    ASSERT_TRUE(load_signature_hashes(list_, {}, &cache));
    EXPECT_TRUE(std::filesystem::exists(set_path()));
    // No temporary file is left beside it.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"signatures.json", "signatures.set"}));
}

TEST_F(SetFileTest, AReplacementLeavesTheSetInUseWhole) {
    write_list(0, 70'000);
    ASSERT_TRUE(write_set_file(set_path(), set_of(0, 70'000), settled(list_)));
    HashListCache cache;
    const auto before = load_signature_hashes(list_, {}, &cache);
    ASSERT_TRUE(before && before->is_mapped());
    // Another list takes the place of the first one; its set replaces the set file.
    const std::string next = list_ + ".next";
    std::ofstream(next, std::ios::binary) << list_text(50'000, 70'000);
    std::filesystem::rename(next, list_);
    const auto after = load_signature_hashes(list_, {}, &cache);
    ASSERT_TRUE(after);
    EXPECT_EQ(*after, set_of(50'000, 70'000));
    EXPECT_TRUE(after->contains(digest_text(119'999)));
    EXPECT_FALSE(after->contains(digest_text(49'999)));
    // The first set still answers from its own mapping.
    EXPECT_EQ(*before, set_of(0, 70'000));
    EXPECT_TRUE(before->contains(digest_text(49'999)));
    EXPECT_FALSE(before->contains(digest_text(119'999)));
}

}  // namespace
}  // namespace zelto::hash_list
