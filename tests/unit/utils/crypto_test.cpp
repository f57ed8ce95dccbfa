/*
 * Checks the one-shot SHA-256 and MD5 functions and the incremental digest class in three ways:
 * against fixed values, against the sha256sum tool and against each other. One table of inputs
 * drives both the one-shot test and the test that feeds the same input in pieces. The tool is run
 * in a child process over a temporary file and its output read through a pipe. The reuse test
 * takes the one-shot results as its reference, so it means little when the fixed-value tests fail.
 */
#include "utils/crypto.h"

#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <ostream>

#include <fstream>
#include <string>

// Handed to posix_spawn so that the child gets this process's environment.
extern char** environ;

namespace zelto::utils::crypto {
namespace {

struct DigestCase {
    std::string name;
    std::string input;
    std::string sha256;
    std::string md5;
};

// Readable test names in CTest instead of raw bytes.
void PrintTo(const DigestCase& c, std::ostream* os) { *os << c.name; }

class KnownDigests : public ::testing::TestWithParam<DigestCase> {};

TEST_P(KnownDigests, MatchThePublishedValues) {
    EXPECT_EQ(hash_sha256(GetParam().input), GetParam().sha256);
    EXPECT_EQ(md5_hex(GetParam().input), GetParam().md5);
}

// The 56-byte text needs a second 64-byte block: one padding byte and the 8-byte length bring it
// to 65. The embedded null needs the explicit length 3, or the string would end after "a".
INSTANTIATE_TEST_SUITE_P(
    Inputs, KnownDigests,
    ::testing::Values(
        DigestCase{"Empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
                   "d41d8cd98f00b204e9800998ecf8427e"},
        DigestCase{"Abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
                   "900150983cd24fb0d6963f7d28e17f72"},
        DigestCase{"TwoBlocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
                   "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1",
                   "8215ef0796a20bcaaae116d3876c664a"},
        DigestCase{"EmbeddedNul", std::string("a\0b", 3),
                   "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138",
                   "70350f6027bce3713f6b76473084309b"}),
    [](const ::testing::TestParamInfo<DigestCase>& info) { return info.param.name; });

// The two digest objects live through all the splits, so each round also depends on finish_hex
// having reset them. "abc" takes four rounds, with 0 to 3 bytes in the first piece, and the empty
// input still takes one.
TEST_P(KnownDigests, StreamedPiecesGiveTheSameDigests) {
    const std::string& input = GetParam().input;
    StreamingDigest sha256(Algorithm::sha256);
    StreamingDigest md5(Algorithm::md5);
    // Every split point, including empty pieces at either end.
    for (std::size_t split = 0; split <= input.size(); ++split) {
        for (auto* digest : {&sha256, &md5}) {
            digest->update(std::string_view(input).substr(0, split));
            digest->update("");
            digest->update(std::string_view(input).substr(split));
        }
        EXPECT_EQ(sha256.finish_hex(), GetParam().sha256) << split;
        // A finished digest starts afresh.
        EXPECT_EQ(md5.finish_hex(), GetParam().md5) << split;
    }
}

// Runs /usr/bin/sha256sum on `path` and returns the digest it prints.
std::string sha256sum_of(const std::string& path) {
    int fds[2];
    if (::pipe(fds) != 0) return "";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // These actions run in the child: its standard output becomes the pipe's write end, and the
    // read end it does not need is closed.
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::string tool = "/usr/bin/sha256sum";
    std::string arg = path;
    char* argv[] = {tool.data(), arg.data(), nullptr};
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, tool.c_str(), &actions, nullptr, argv, environ);
    // The parent must close its own write end before reading. While that stays open, read would
    // not report end of file after the child exits, and the loop would hang.
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    std::string out;
    char buffer[256];
    ssize_t n;
    while (rc == 0 && (n = ::read(fds[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    // Reaps the child. After a failed spawn there is none, and a pid of -1 would make waitpid wait
    // for any other child.
    if (rc == 0) ::waitpid(pid, nullptr, 0);
    // The tool prints the digest, blanks and the file name, so the text up to the first blank is
    // the digest. Empty output stays empty.
    return out.substr(0, out.find(' '));
}

TEST(HashSha256, AgreesWithTheCommandLineToolOnAFile) {
    std::string content;
    // A fixed seed and unsigned arithmetic that wraps give the same bytes on each run. The length
    // 1,000,003 is 15,625 blocks of 64 bytes and 3 more, so the last block is a partial one.
    unsigned state = 12345;
    for (int i = 0; i < 1'000'003; ++i) {
        state = state * 1103515245u + 12345u;
        content += static_cast<char>(state >> 24);
    }
    // mkstemp writes the chosen name over the X's, so this must be a writable array.
    char name[] = "/tmp/zelto-crypto-XXXXXX";
    const int fd = ::mkstemp(name);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ::close(fd);

    const std::string expected = sha256sum_of(name);
    ::unlink(name);
    // An empty or odd result from the tool stops the test here instead of looking like a wrong
    // hash.
    ASSERT_EQ(expected.size(), 64u);
    EXPECT_EQ(hash_sha256(content), expected);
}


// Digests one after another on a thread reuse the contexts of the ones before: one left
// unfinished, two of different algorithms open at once and moved around give what a fresh
// one-shot digest gives.
TEST(StreamingDigestReuse, DigestsAfterOthersStartAfresh) {
    {
        // Destroyed with input taken in but not finished. If that state leaked into a reused
        // context, the first SHA-256 below would come out wrong.
        StreamingDigest abandoned(Algorithm::sha256);
        abandoned.update("left unfinished");
    }
    for (int round = 0; round < 20; ++round) {
        const std::string text = "round " + std::to_string(round);
        StreamingDigest sha(Algorithm::sha256);
        StreamingDigest md5(Algorithm::md5);
        sha.update(text);
        md5.update(text);
        // Odd rounds move the SHA-256 digest and even rounds the MD5 one. The new object must
        // carry on with the algorithm and the text already taken in, and the digest left in place
        // must not be disturbed.
        StreamingDigest moved = std::move(round % 2 ? sha : md5);
        if (round % 2) {
            EXPECT_EQ(moved.finish_hex(), hash_sha256(text));
            EXPECT_EQ(md5.finish_hex(), md5_hex(text));
        } else {
            EXPECT_EQ(moved.finish_hex(), md5_hex(text));
            EXPECT_EQ(sha.finish_hex(), hash_sha256(text));
        }
        // Move assignment must drop both the old algorithm and the old input: the result is the
        // SHA-256 of the text alone, with nothing of "to be replaced".
        StreamingDigest assigned(Algorithm::md5);
        assigned.update("to be replaced");
        assigned = StreamingDigest(Algorithm::sha256);
        assigned.update(text);
        EXPECT_EQ(assigned.finish_hex(), hash_sha256(text));
    }
}

}  // namespace
}  // namespace zelto::utils::crypto
