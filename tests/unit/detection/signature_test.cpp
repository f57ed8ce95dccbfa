/*
 * Pins the single built-in signature to the digest of the EICAR test string, and checks what
 * detector initialisation logs about the configured signature path. A path that does not exist
 * gives an error line naming it; a directory, a file or an empty path gives no critical line. Both
 * logging tests go through one helper that runs the initialisation under a log capture.
 */
#include "detection/signature.h"

#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support.h"
#include "utils/crypto.h"

namespace zelto::detection::signature {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// A raw literal, because the string holds a backslash that an ordinary literal would read as the
// start of an escape.
constexpr std::string_view kEicar = R"(X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*)";

TEST(BuiltinSignature, IsTheTestFileDigest) {
    const auto signatures = builtin_signatures();
    ASSERT_EQ(signatures.size(), 1u);
    EXPECT_EQ(signatures[0].name, "eikar-standard-test");
    EXPECT_EQ(signatures[0].kind, "hash");
    ASSERT_EQ(kEicar.size(), 68u);
    EXPECT_EQ(signatures[0].sha256, utils::crypto::hash_sha256(kEicar));
}

constexpr const char* kMissingLine =
    "ERROR zelto_agent::detection::signature: CRITICAL: Signature directory/file {} is missing or inaccessible. "
    "Agent is running without external signatures!";

std::vector<std::string> init_lines(const std::string& signature_path) {
    // Opened before `init` runs, so that lines logged during it are collected.
    testing::LogCapture capture;
    config::Config config;
    config.av.signature_path = signature_path;
    SignatureDetector::init(config);
    return capture.lines();
}

TEST(SignatureDetectorInit, MissingDirectoryIsLoggedWithItsPath) {
    testing::TempDir dir;
    const std::string missing = dir.path() + "/no/such/dir";
    const auto lines = init_lines(missing);
    EXPECT_THAT(lines, Contains(fmt::format(kMissingLine, missing)));
}

TEST(SignatureDetectorInit, ExistingDirectoryFileOrEmptyPathLogsNothing) {
    testing::TempDir dir;
    const std::string file = dir.write("signatures.json", "[]");
    for (const std::string& path : {dir.path(), file, std::string()}) {
        const auto lines = init_lines(path);
        EXPECT_THAT(lines, Not(Contains(HasSubstr("CRITICAL")))) << path;
    }
}

}  // namespace
}  // namespace zelto::detection::signature
