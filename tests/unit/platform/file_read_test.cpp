/*
 * Exercises the two file readers, one returning a whole file as a string and one streaming it in
 * pieces while hashing it, against real files, links, FIFOs, devices and kernel files. Tests build
 * on a fixture that gives them a private temporary directory and a helper for filling it; two
 * parameterised fixtures extend it with file sizes and with kernel paths. Both readers return a
 * result that holds either a value or an error, so a test checks ok() before it looks at the value
 * or the message. The error texts are compared literally, which makes them part of the readers'
 * contract. Expected digests come from the one-shot functions in utils::crypto.
 */
#include "platform/file_read.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <ostream>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/descriptor_exhaustion.h"
#include "utils/crypto.h"

namespace zelto::platform {
namespace {

// Builds the refusal text expected for a given cap, so fmt_size_error(99999) gives "larger than
// 99999 bytes".
std::string fmt_size_error(std::size_t cap) { return "larger than " + std::to_string(cap) + " bytes"; }

class ReadRegularFile : public ::testing::Test {
protected:
    // mkdtemp replaces the X characters in place and returns a pointer to the same buffer, so the
    // pattern has to be a writable local array. Assigning to dir_ copies the name before that
    // array goes out of scope.
    ReadRegularFile() {
        char pattern[] = "/tmp/zelto-utils-XXXXXX";
        dir_ = ::mkdtemp(pattern);
    }
    // remove_all deletes symbolic links without following them, so links planted to /dev/zero or
    // to kernel files vanish while their targets stay untouched.
    ~ReadRegularFile() override { std::filesystem::remove_all(dir_); }

    std::string write(const std::string& name, const std::string& content) {
        const std::string path = dir_ + "/" + name;
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before its path is returned. Writing an existing name again replaces the
        // earlier content.
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

    std::string dir_;
};

TEST_F(ReadRegularFile, ReadsTheWholeFileUpToTheCap) {
    const std::string content(100000, 'z');
    const std::string path = write("f", content);
    // The cap is inclusive: 100000 bytes pass with a cap of 100000, and an empty file passes with
    // a cap of 0. One byte less, 99999, refuses the file instead of returning a shortened string.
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
    // Nobody opens this FIFO for writing, so a plain blocking open for reading would hang the test
    // here. The link to /dev/zero covers the other danger, a source that never reaches its end.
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
    stop.request_stop();
    // The stop is requested before the call, so even a four-byte file must come back as cancelled
    // rather than as content.
    auto result = read_regular_file(write("f", "data"), kDefaultFileReadCap, stop.get_token());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message, "reading cancelled");
}


// Bytes that differ from one position to the next, so that a dropped or repeated piece
// changes every digest.
std::string patterned_bytes(std::size_t size) {
    std::string bytes(size, '\0');
    // The seed is fixed, so runs are repeatable, and it must not be zero, because shifts and
    // exclusive-ors would then yield zero forever. Since the sequence does not depend on size, a
    // shorter result is a prefix of a longer one.
    unsigned state = 2463534242u;
    for (char& c : bytes) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        c = static_cast<char>(state);
    }
    return bytes;
}

// One file size to test, with a name that also becomes part of the test's name and so must be
// unique and made of characters GoogleTest accepts there.
struct SizeCase {
    std::string name;
    std::size_t size;
};

// GoogleTest finds this overload through the argument's namespace and prints the case name instead
// of the raw bytes of the struct.
void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.name; }

class StreamedDigests : public ReadRegularFile, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(StreamedDigests, EqualTheOneShotDigestsAndFeedEveryByteOnceInOrder) {
    const std::string content = patterned_bytes(GetParam().size);
    const std::string path = write("f", content);

    std::string fed;
    std::size_t largest_piece = 0;
    StreamOptions options;
    options.keep_bytes = content.size();
    // Appending copies the piece, so fed can be compared with the content once streaming has
    // ended. A lost, repeated or reordered piece would make the two differ.
    options.on_chunk = [&](std::string_view piece) {
        fed.append(piece);
        largest_piece = std::max(largest_piece, piece.size());
    };
    auto streamed = stream_regular_file(path, options);
    ASSERT_TRUE(streamed.ok()) << streamed.error().message;
    EXPECT_EQ(streamed->size, content.size());
    EXPECT_EQ(streamed->sha256, utils::crypto::hash_sha256(content));
    EXPECT_EQ(streamed->md5, utils::crypto::md5_hex(content));
    EXPECT_TRUE(streamed->content_complete);
    // Comparing inside EXPECT_TRUE keeps a mismatch from dumping both whole strings into the test
    // log.
    EXPECT_TRUE(streamed->content == content);
    EXPECT_TRUE(fed == content);
    EXPECT_LE(largest_piece, kStreamChunkBytes);
    EXPECT_EQ(streamed->opened.st_size, static_cast<off_t>(content.size()));

    // Keeping less keeps the start; the digests still cover the whole file.
    options.keep_bytes = 1000;
    options.on_chunk = nullptr;
    auto prefix = stream_regular_file(path, options);
    ASSERT_TRUE(prefix.ok());
    EXPECT_TRUE(prefix->content == content.substr(0, 1000));
    // Content counts as complete when the file fits in keep_bytes, including an exact fit. The
    // one-byte case is complete with 1000 bytes allowed, while the case of five chunks and 12345
    // bytes is cut to its first 1000.
    EXPECT_EQ(prefix->content_complete, content.size() <= 1000);
    EXPECT_EQ(prefix->sha256, utils::crypto::hash_sha256(content));
    EXPECT_EQ(read_regular_file(path, content.size()).value().size(), content.size());
}

// The sizes sit on both sides of a chunk boundary, where an error of one byte in the read loop or
// in the end-of-file test would show, with the empty file as the lower limit.
INSTANTIATE_TEST_SUITE_P(Sizes, StreamedDigests,
                         ::testing::Values(SizeCase{"Empty", 0}, SizeCase{"OneByte", 1},
                                           SizeCase{"OneChunkLessOne", kStreamChunkBytes - 1},
                                           SizeCase{"OneChunk", kStreamChunkBytes},
                                           SizeCase{"OneChunkAndOne", kStreamChunkBytes + 1},
                                           SizeCase{"SeveralChunks", 5 * kStreamChunkBytes + 12345}),
                         [](const ::testing::TestParamInfo<SizeCase>& info) { return info.param.name; });

// The reading thread keeps its buffer between files: files of growing and shrinking sizes
// read one after another, and a file read from within another file's piece callback (while
// the kept buffer is in use), each get their own bytes and digests.
TEST_F(ReadRegularFile, FilesReadOneAfterAnotherAndWithinAnotherKeepTheirOwnBytes) {
    // The order matters: a short file after a long one would reveal bytes left in the buffer, and
    // a long one after a short one would reveal a buffer that did not grow.
    const std::vector<std::size_t> sizes = {100, kStreamChunkBytes + 7, 70'000, 3, kStreamChunkBytes / 2, 0};
    std::vector<std::string> contents;
    std::vector<std::string> paths;
    // Starting the pattern at offset i makes the files differ from their first bytes on. For i =
    // 2, 70002 bytes are generated and the first two dropped, leaving 70000; for i = 5, five are
    // generated and all dropped, leaving an empty file.
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        // A different pattern per file, so that bytes left from an earlier file would show.
        std::string content = patterned_bytes(sizes[i] + i).substr(i);
        paths.push_back(write("seq" + std::to_string(i), content));
        contents.push_back(std::move(content));
    }
    // The second round starts again with the 100-byte file, now with a buffer that has already
    // served the largest one.
    for (int round = 0; round < 2; ++round) {
        for (std::size_t i = 0; i < paths.size(); ++i) {
            SCOPED_TRACE(i);
            StreamOptions options;
            options.keep_bytes = contents[i].size();
            auto streamed = stream_regular_file(paths[i], options);
            ASSERT_TRUE(streamed.ok()) << streamed.error().message;
            EXPECT_TRUE(streamed->content == contents[i]);
            EXPECT_EQ(streamed->sha256, utils::crypto::hash_sha256(contents[i]));
            EXPECT_EQ(streamed->md5, utils::crypto::md5_hex(contents[i]));
        }
    }

    StreamOptions outer;
    std::string inner_digest;
    std::string fed;
    outer.on_chunk = [&](std::string_view piece) {
        fed.append(piece);
        // The nested read runs on the first piece, and the digest it leaves behind makes later
        // pieces return here. The append comes before this test so that those pieces are still
        // recorded.
        if (!inner_digest.empty()) return;
        auto inner = stream_regular_file(paths[2]);
        ASSERT_TRUE(inner.ok()) << inner.error().message;
        inner_digest = inner->sha256;
    };
    // This file is seven bytes longer than a chunk, so at least one more piece follows the nested
    // read. That is where an outer buffer overwritten by the inner file would show.
    auto streamed = stream_regular_file(paths[1], outer);
    ASSERT_TRUE(streamed.ok()) << streamed.error().message;
    EXPECT_EQ(streamed->sha256, utils::crypto::hash_sha256(contents[1]));
    EXPECT_TRUE(fed == contents[1]);
    EXPECT_EQ(inner_digest, utils::crypto::hash_sha256(contents[2]));
}

TEST_F(ReadRegularFile, StreamingAsksOnlyForWhatTheCallerWants) {
    const std::string path = write("f", "abc");
    StreamOptions options;
    // Both digests are on unless switched off, as the tests above rely on. With keep_bytes left
    // alone no content is kept either, so a three-byte file reports its size but content_complete
    // stays false.
    options.sha256 = false;
    options.md5 = false;
    auto streamed = stream_regular_file(path, options);
    ASSERT_TRUE(streamed.ok());
    EXPECT_EQ(streamed->size, 3u);
    EXPECT_EQ(streamed->sha256, "");
    EXPECT_EQ(streamed->md5, "");
    EXPECT_EQ(streamed->content, "");
    EXPECT_FALSE(streamed->content_complete);
}

TEST_F(ReadRegularFile, StreamingKeepsTheSizeCapAndTheStop) {
    const std::string path = write("f", patterned_bytes(3 * kStreamChunkBytes));
    StreamOptions options;
    // One byte below the file's size, the nearest cap that must refuse it.
    options.max_bytes = 3 * kStreamChunkBytes - 1;
    auto over = stream_regular_file(path, options);
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error().message, fmt_size_error(options.max_bytes));

    std::stop_source stop;
    // The cap is raised again so that the stop, and not the size, is what ends the next read.
    options.max_bytes = kDefaultFileReadCap;
    options.stop = stop.get_token();
    int pieces = 0;
    options.on_chunk = [&](std::string_view) {
        // The file spans three chunks and so needs at least three pieces. A count of one shows
        // that a stop requested from within the callback takes effect before the next piece is
        // delivered.
        ++pieces;
        stop.request_stop();
    };
    auto stopped = stream_regular_file(path, options);
    ASSERT_FALSE(stopped.ok());
    EXPECT_EQ(stopped.error().message, "reading cancelled");
    EXPECT_EQ(pieces, 1);
}

TEST_F(ReadRegularFile, AnOpenRefusedForWantOfDescriptorsIsTriedAgain) {
    const std::string path = write("f", "content");
    // The test file is written before this point because creating it needs a descriptor of its
    // own.
    test_support::DescriptorExhaustion exhaustion;
    ASSERT_TRUE(exhaustion.full());
    // A descriptor comes free a moment after the first refusal, well within the retries.
    std::thread freeing([&exhaustion] {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        exhaustion.release();
    });
    auto read = read_regular_file(path);
    // The join must precede the assertion below: a failed ASSERT returns from the test, and
    // destroying a thread that is still joinable terminates the program.
    freeing.join();
    ASSERT_TRUE(read.ok()) << read.error().message;
    EXPECT_EQ(*read, "content");
}

TEST_F(ReadRegularFile, AShortageThatLastsIsReportedAsSuchAfterTheRetries) {
    const std::string path = write("f", "content");
    const std::string missing = dir_ + "/missing";
    test_support::DescriptorExhaustion exhaustion;
    ASSERT_TRUE(exhaustion.full());
    const auto start = std::chrono::steady_clock::now();
    auto read = stream_regular_file(path);
    const auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(read.ok());
    EXPECT_TRUE(is_descriptor_shortage(read.error())) << read.error().message;
    // Every pause between the attempts was taken (10 + 20 + 40 + 80 ms).
    EXPECT_GE(waited, std::chrono::milliseconds(150));

    // Other refusals are not shortages, and a stop ends the retries at once.
    auto gone = stream_regular_file(missing);
    // Descriptors are still exhausted here, yet a missing path must be told apart from a shortage,
    // so callers can rely on is_descriptor_shortage to separate the two.
    ASSERT_FALSE(gone.ok());
    EXPECT_FALSE(is_descriptor_shortage(gone.error()));
    std::stop_source stop;
    stop.request_stop();
    StreamOptions options;
    options.stop = stop.get_token();
    const auto stopped_at = std::chrono::steady_clock::now();
    auto stopped = stream_regular_file(path, options);
    ASSERT_FALSE(stopped.ok());
    EXPECT_EQ(stopped.error().message, "reading cancelled");
    EXPECT_FALSE(is_descriptor_shortage(stopped.error()));
    // Less than 150 ms means the full series of pauses was not sat through once the stop was
    // requested.
    EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, std::chrono::milliseconds(150));
}

TEST_F(ReadRegularFile, TheCallerCanPassOverAFileByItsIdentityBeforeAnythingIsRead) {
    const std::string path = write("f", "secret");
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    StreamOptions options;
    bool fed = false;
    options.on_chunk = [&](std::string_view) { fed = true; };
    // The callback receives the status of the opened file and returns false to pass over it.
    // Device and inode are compared together because inode numbers are unique only within one file
    // system.
    options.accept = [&](const struct stat& opened) {
        return !(opened.st_dev == info.st_dev && opened.st_ino == info.st_ino);
    };
    std::filesystem::create_symlink(path, dir_ + "/other-name");
    // The second name is a link that resolves to the same device and inode, so renaming or linking
    // a file does not get it past the check.
    for (const std::string& name : {path, dir_ + "/other-name"}) {
        auto result = stream_regular_file(name, options);
        ASSERT_FALSE(result.ok()) << name;
        EXPECT_EQ(result.error().message, "passed over") << name;
    }
    EXPECT_FALSE(fed);
    // The same options let a different file through. Since the first file still exists, the new
    // one cannot have been given its inode number.
    EXPECT_TRUE(stream_regular_file(write("g", "fine"), options).ok());
}

// Files of the kernel's own file systems, reached directly or through links planted in an
// ordinary folder, are never read, whichever reader is used.
class KernelFiles : public ReadRegularFile, public ::testing::WithParamInterface<std::string> {};

TEST_P(KernelFiles, AreRefusedDirectlyAndThroughLinks) {
    const std::string target = GetParam();
    struct stat info {};
    // Which of these paths exist depends on the kernel and its mounts, the cgroup ones in
    // particular, so an absent path skips its case instead of failing it. stat does not open the
    // file, so the probe reads nothing from it.
    if (::stat(target.c_str(), &info) != 0) GTEST_SKIP() << target << " is absent here";
    // The reader looks at the file system only of files on unnamed devices (major number 0):
    // every kernel file system must be one of those.
    EXPECT_EQ(major(info.st_dev), 0u) << target;
    std::filesystem::create_symlink(target, dir_ + "/link");
    // A link to a folder of the kernel's, with the file named below it.
    const std::filesystem::path as_path(target);
    // For /proc/self/status the link points to /proc/self and the path becomes folder/status
    // inside the test directory. Its last component is then no link at all, so looking for a link
    // at the end of the path would not catch it.
    std::filesystem::create_symlink(as_path.parent_path(), dir_ + "/folder");
    const std::string below = dir_ + "/folder/" + as_path.filename().string();
    for (const std::string& path : {target, dir_ + "/link", below}) {
        auto whole = read_regular_file(path);
        ASSERT_FALSE(whole.ok()) << path;
        EXPECT_EQ(whole.error().message, "not on an ordinary file system") << path;
        StreamOptions options;
        bool fed = false;
        // The message alone would not show whether bytes had been handed out before the refusal;
        // this flag does.
        options.on_chunk = [&](std::string_view) { fed = true; };
        auto streamed = stream_regular_file(path, options);
        ASSERT_FALSE(streamed.ok()) << path;
        EXPECT_EQ(streamed.error().message, "not on an ordinary file system") << path;
        EXPECT_FALSE(fed) << path;
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, KernelFiles,
                         ::testing::Values("/proc/self/status", "/proc/self/pagemap", "/proc/kmsg",
                                           "/proc/self/environ", "/sys/kernel/mm/transparent_hugepage/enabled",
                                           "/sys/fs/cgroup/cgroup.controllers", "/sys/fs/cgroup/pids/cgroup.procs"),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                             std::string name;
                             // Test names may hold only letters, digits and underscores, so
                             // /proc/kmsg becomes _proc_kmsg. The cast is needed because isalnum
                             // is undefined for negative char values. Paths added to the list must
                             // still differ after this replacement.
                             for (char c : info.param) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             return name;
                         });

TEST_F(ReadRegularFile, StreamingRefusesFifosDevicesAndFoldersWithoutBlocking) {
    ASSERT_EQ(::mkfifo((dir_ + "/fifo").c_str(), 0600), 0);
    std::filesystem::create_symlink(dir_ + "/fifo", dir_ + "/fifo-link");
    std::filesystem::create_symlink("/dev/zero", dir_ + "/zero");
    // The linked FIFO checks that following a link does not bring back the blocking open that the
    // direct case rules out.
    for (const std::string& path :
         {dir_ + "/fifo", dir_ + "/fifo-link", dir_ + "/zero", dir_, std::string("/dev/null")}) {
        auto result = stream_regular_file(path);
        ASSERT_FALSE(result.ok()) << path;
        EXPECT_EQ(result.error().message, "not a regular file") << path;
    }
    auto missing = stream_regular_file(dir_ + "/missing");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message, "No such file or directory");
}

// The caller's own look at the path stands for the first one; what was opened is still
// checked, so a file swapped for a FIFO or a folder after that look is refused without
// blocking, and a look that showed no regular file refuses before any open.
TEST_F(ReadRegularFile, TheCallersLookIsTheFirstOneAndTheOpenedFileIsStillChecked) {
    const std::string file = write("file", "content");
    struct stat regular {};
    ASSERT_EQ(::stat(file.c_str(), &regular), 0);
    StreamOptions options;
    // The options hold a pointer to the caller's struct, so it has to outlive the calls that use
    // them.
    options.looked = &regular;
    auto read = stream_regular_file(file, options);
    ASSERT_TRUE(read.ok()) << read.error().message;
    EXPECT_EQ(read->sha256, utils::crypto::hash_sha256("content"));

    ASSERT_EQ(::mkfifo((dir_ + "/fifo").c_str(), 0600), 0);
    std::filesystem::create_directory(dir_ + "/folder");
    // The look passed in still describes the regular file, so it raises no objection to these
    // paths. The refusal has to come from the check on what was actually opened.
    for (const std::string& swapped : {dir_ + "/fifo", dir_ + "/folder"}) {
        auto refused = stream_regular_file(swapped, options);
        ASSERT_FALSE(refused.ok()) << swapped;
        EXPECT_EQ(refused.error().message, "not a regular file") << swapped;
    }
    struct stat fifo {};
    ASSERT_EQ(::stat((dir_ + "/fifo").c_str(), &fifo), 0);
    // Now the roles are reversed: the path names a good regular file but the look describes a
    // FIFO. The refusal can come only from the look, since the file itself was read successfully
    // above.
    options.looked = &fifo;
    auto never_opened = stream_regular_file(file, options);
    ASSERT_FALSE(never_opened.ok());
    EXPECT_EQ(never_opened.error().message, "not a regular file");
}

}  // namespace
}  // namespace zelto::platform
