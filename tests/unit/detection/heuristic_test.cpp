#include "detection/heuristic.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace zelto::detection::heuristic {
namespace {

std::string all_byte_values(std::size_t rounds) {
    std::string content;
    for (std::size_t r = 0; r < rounds; ++r) {
        for (int value = 0; value < 256; ++value) content.push_back(static_cast<char>(value));
    }
    return content;
}

// 64 values twice and 128 values once: exactly 7.5 bits per byte.
std::string entropy_seven_and_a_half() {
    std::string content;
    for (int value = 0; value < 64; ++value) content.append(2, static_cast<char>(value));
    for (int value = 64; value < 192; ++value) content.push_back(static_cast<char>(value));
    return content;
}

struct Case {
    const char* name;
    std::string path;
    std::string content;
    std::optional<double> score;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class Score : public ::testing::TestWithParam<Case> {};

TEST_P(Score, FirstRuleThatHoldsDecides) {
    const Case& c = GetParam();
    EXPECT_EQ(HeuristicDetector().analyze_file(c.path, c.content), c.score);
}

const std::string kPlain = "just some notes";

INSTANTIATE_TEST_SUITE_P(
    Rules, Score,
    ::testing::Values(
        Case{"EmptyContentPlainPath", "/tmp/a.txt", "", std::nullopt},
        Case{"PlainTextPlainPath", "/tmp/a.txt", kPlain, std::nullopt},
        Case{"UniformBytesAnyPath", "/tmp/a.txt", all_byte_values(4), 0.8},
        Case{"UniformBytesBeatLibraryPath", "/tmp/libfoo.so.1", all_byte_values(1), 0.8},
        Case{"EntropyExactlySevenAndAHalfIsNotEnough", "/tmp/a.txt", entropy_seven_and_a_half(), std::nullopt},
        Case{"SingleRepeatedByte", "/tmp/a.txt", std::string(100000, 'a'), std::nullopt},
        Case{"SingleRepeatedByteExecutableName", "/tmp/a.exe", std::string(100000, 'a'), 0.5},
        Case{"ExecutableSuffixAnyCase", "/Users/x/Downloads/Installer.EXE", kPlain, 0.5},
        Case{"ScriptSuffix", "/Users/x/app.js", kPlain, 0.5},
        Case{"SuffixNeedsItsDot", "/bin/js", kPlain, std::nullopt},
        Case{"VersionedLibraryInTmp", "/tmp/libfoo.so.1", kPlain, 0.9},
        Case{"LibrarySuffixWinsOverTmp", "/tmp/libfoo.so", kPlain, 0.5},
        Case{"SoInsideAWordInTmp", "/tmp/notes.something.txt", kPlain, 0.9},
        Case{"TmpRuleIsCaseInsensitive", "/TMP/LIBFOO.SO.2", kPlain, 0.9},
        Case{"TmpNeedsBothSlashes", "/var/tmpfoo/libfoo.so.1", kPlain, std::nullopt},
        Case{"FrameworksFolder", "/Library/Frameworks/Foo.framework/Foo", kPlain, 0.7},
        Case{"DylibFolder", "/usr/local/library/dylib/x", kPlain, 0.7},
        Case{"BundleExecutableWithoutHeader", "/Applications/X.app/Contents/MacOS", "\xCF\xFA\xED\xFE rest", 0.6},
        Case{"BundleExecutableShorterThanHeader", "/Applications/X.app/Contents/MacOS", "\xFE\xED", 0.6},
        Case{"BundleExecutableEmpty", "/Applications/X.app/Contents/MacOS", "", 0.6},
        Case{"BundleExecutableWithHeader", "/Applications/X.app/Contents/MacOS", "\xFE\xED\xFA\xCE rest", std::nullopt},
        Case{"BundleWithHeaderThenKeyword", "/Applications/X.app/Contents/MacOS", "\xFE\xED\xFA system(1)", 0.7},
        Case{"WebShell", "/var/www/index.php", "<?php eval($_GET['c']); ?>", 0.7},
        Case{"KeywordsAreCaseSensitive", "/var/www/index.php", "<?php EVAL(1); ?>", std::nullopt},
        Case{"KeywordNeedsItsParenthesis", "/var/www/a.txt", "exec", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

class Keyword : public ::testing::TestWithParam<const char*> {};

TEST_P(Keyword, AnywhereInTheContentScoresSevenTenths) {
    const std::string content = std::string("header ") + GetParam() + " trailer";
    EXPECT_EQ(HeuristicDetector().analyze_file("/var/www/page.txt", content), 0.7);
}

INSTANTIATE_TEST_SUITE_P(Keywords, Keyword,
                         ::testing::Values("eval(", "base64_decode", "shell_exec", "exec(", "system(", "passthru(",
                                           "$_POST", "$_GET", "filesize"),
                         [](const auto& info) {
                             std::string name;
                             for (const char* p = info.param; *p; ++p) {
                                 if (std::isalnum(static_cast<unsigned char>(*p))) name.push_back(*p);
                             }
                             return name;
                         });

TEST(ByteEntropy, Bounds) {
    EXPECT_EQ(byte_entropy(""), 0.0);
    EXPECT_EQ(byte_entropy(std::string(1000, 'x')), 0.0);
    EXPECT_DOUBLE_EQ(byte_entropy("ab"), 1.0);
    EXPECT_DOUBLE_EQ(byte_entropy(all_byte_values(3)), 8.0);
    EXPECT_EQ(byte_entropy(entropy_seven_and_a_half()), 7.5);
}

}  // namespace
}  // namespace zelto::detection::heuristic
