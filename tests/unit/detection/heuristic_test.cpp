/*
 * Checks that a file's score comes from the first rule that holds, in the order entropy, path,
 * content keywords, however the content is delivered. Table cases pin single rules with literal
 * scores. reference_score then restates the rules plainly, and HeuristicDetector must agree with
 * it for each pairing of content_cases() and kPaths, both on the whole content and through a
 * ContentScan fed in pieces. The remaining tests put keywords at split points and offsets where a
 * block-wise search could lose them. An empty optional means that no rule held.
 */
#include "detection/heuristic.h"

#include <string.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "detection/text.h"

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
    // The length is 64 * 2 + 128 = 256 bytes. The doubled values have probability 1/128 and add 64
    // * 2/256 * 7 = 3.5 bits, the single ones 128 * 1/256 * 8 = 4 bits. Powers of two keep the sum
    // exact, so it can be compared by equality.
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

// Several rows satisfy two rules and show which goes first. /tmp/libfoo.so ends in .so and gets
// 0.5 although it lies in /tmp/; with .so.1 the suffix no longer fits and the /tmp/ rule gives
// 0.9. That rule looks for .so anywhere, so notes.something.txt meets it too. The bundle rule
// compares three header bytes, hence FE ED FA followed by a space passes it and leaves the score
// to the keyword system(, 0.7.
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
    // The longest of these contents, around base64_decode, has 7 + 13 + 8 = 28 bytes and so at
    // most log2(28), about 4.8 bits of entropy. Neither entropy nor the path can score, which
    // leaves the keyword alone to give 0.7.
    const std::string content = std::string("header ") + GetParam() + " trailer";
    EXPECT_EQ(HeuristicDetector().analyze_file("/var/www/page.txt", content), 0.7);
}

INSTANTIATE_TEST_SUITE_P(Keywords, Keyword,
                         ::testing::Values("eval(", "base64_decode", "shell_exec", "exec(", "system(", "passthru(",
                                           "$_POST", "$_GET", "filesize"),
                         [](const auto& info) {
                             std::string name;
                             for (const char* p = info.param; *p; ++p) {
                                 // GoogleTest does not accept signs such as ( or $ in a test name.
                                 // Dropping them keeps the names distinct: shell_exec becomes
                                 // shellexec, exec( becomes exec. The cast is needed because
                                 // isalnum is undefined for negative char values.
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

// Small pieces are counted into one table and large ones into four: the entropy must be the
// whole content's whichever way each piece went, also when read between two pieces (it is
// worked out once for what was fed) and from a copy.
TEST(ByteEntropy, ScanInPiecesOfMixedSizesGivesTheWholeContentsEntropy) {
    std::string content;
    for (int i = 0; i < 20000; ++i) content.push_back(static_cast<char>((i * 7919) % 251 + (i % 3 == 0 ? 5 : 0)));
    const double whole = byte_entropy(content);
    ASSERT_GT(whole, 0.0);
    struct Split {
        const char* name;
        std::vector<std::size_t> pieces;  // taken in turn until the content ends
    };
    const std::vector<Split> splits = {
        {"narrow only", {100}},   {"wide only", {4096}},          {"narrow then wide", {1023, 5000, 1}},
        {"wide then narrow", {1024, 3, 17}}, {"one piece", {content.size()}},
    };
    for (const auto& split : splits) {
        ContentScan scan;
        std::size_t at = 0;
        for (std::size_t turn = 0; at < content.size(); ++turn) {
            const std::size_t piece = split.pieces[turn % split.pieces.size()];
            scan.feed(std::string_view(content).substr(at, piece));
            // May run past the end: with pieces of 4096 the fifth starts at 16384, substr shortens
            // it to 3616 bytes and the position becomes 20480, which ends the loop.
            at += piece;
            // A reading in between must not stand for what is fed after it.
            if (turn == 1) {
                EXPECT_LT(scan.entropy(), 8.0);
            }
        }
        // No tolerance: the counts of the pieces must add up to the whole content's totals before
        // the logarithms are taken, as the entropies of parts cannot simply be summed.
        EXPECT_EQ(scan.entropy(), whole) << split.name;
        EXPECT_EQ(scan.entropy(), whole) << split.name << ", read again";
        const ContentScan copy = scan;
        EXPECT_EQ(copy.entropy(), whole) << split.name << ", copied";
        ContentScan assigned(false);
        assigned = scan;
        EXPECT_EQ(assigned.entropy(), whole) << split.name << ", assigned";
    }
}


// The scorer as it was first written: the entropy, then the path rules, then each keyword
// searched on its own over the whole content. The one-pass search must agree with it.
std::optional<double> reference_score(std::string_view path, std::string_view content) {
    // Strictly greater, so content at exactly 7.5 falls through to the path rules. Entropy beats
    // the path: uniform bytes in /tmp/libfoo.so.1 give 0.8, not 0.9.
    if (!content.empty() && byte_entropy(content) > 7.5) return 0.8;
    const std::string lowered = to_lower(path);
    for (std::string_view suffix : {".exe", ".dll", ".bat", ".cmd", ".scr", ".vbs", ".js", ".dylib", ".so"}) {
        if (lowered.ends_with(suffix)) return 0.5;
    }
    if (lowered.find("/tmp/") != std::string::npos && lowered.find(".so") != std::string::npos) return 0.9;
    if (lowered.find("/library/dylib") != std::string::npos || lowered.find("/library/frameworks") != std::string::npos) {
        return 0.7;
    }
    // Content shorter than three bytes, empty included, cannot start with the header and scores
    // 0.6. With the header present the rules go on to the keywords instead of ending without a
    // score.
    if (lowered.ends_with(".app/contents/macos") && !content.starts_with("\xFE\xED\xFA")) return 0.6;
    for (std::string_view keyword : {"eval(", "base64_decode", "shell_exec", "exec(", "system(", "passthru(", "$_POST",
                                     "$_GET", "filesize"}) {
        if (::memmem(content.data(), content.size(), keyword.data(), keyword.size()) != nullptr) return 0.7;
    }
    return std::nullopt;
}

std::string random_text(std::size_t size, unsigned seed, std::string_view alphabet) {
    std::mt19937 engine(seed);
    std::string text(size, ' ');
    // The engine's sequence for a seed is fixed by the C++ standard, while the results of the
    // standard distributions are not; the plain remainder gives the same text on each platform. An
    // empty alphabet would divide by zero.
    for (char& c : text) c = alphabet[engine() % alphabet.size()];
    return text;
}

struct ContentCase {
    std::string name;
    std::string content;
};

void PrintTo(const ContentCase& c, std::ostream* os) { *os << c.name; }

// Letters and signs of the keywords, so that near misses and partial keywords abound.
constexpr std::string_view kKeywordLetters = "evalbs64_dcohxy(tmpruifz$POSTGE";

std::string with_keyword_at(std::size_t size, std::size_t at, std::string_view keyword) {
    // The alphabet leaves out e, l, p, s and the signs, and each keyword needs at least one of
    // those, so the filler cannot form a keyword by chance. The position must not exceed the size,
    // or replace throws; a keyword that does not fit would lengthen the text.
    std::string text = random_text(size, static_cast<unsigned>(at + size), "abcdfghijkmnoqrtuvwxyz ");
    text.replace(at, keyword.size(), keyword);
    return text;
}

const std::vector<ContentCase>& content_cases() {
    static const std::vector<ContentCase> cases = [] {
        // KeywordCutByNul passes the length 6, as the literal would otherwise end at its NUL.
        // KeywordAtTheEndOfAMiB starts shell_exec 3 bytes before the 1 MiB mark, so the pieces of
        // 1 MiB fed later cut it into she and ll_exec. Whether the random texts hold a keyword is
        // left to reference_score.
        std::vector<ContentCase> c = {
            {"Empty", ""},
            {"ShorterThanAnyKeyword", "exec"},
            {"EachKeywordAlone", "eval("},
            {"KeywordAtTheVeryEnd", "some text then base64_decode"},
            {"KeywordAtTheVeryStart", "$_GET and more"},
            {"LongestKeywordAlone", "base64_decode"},
            {"NearMisses", "eva( evl( exe( exec system passthru $_POS $_GE filesiz shell-exec base64-decode"},
            {"KeywordCutByNul", std::string("eval\0(", 6)},
            {"CapitalKeyword", "EVAL( SYSTEM( $_post"},
            {"OverlappingStarts", "eeeeeval(("},
            {"RepeatedPrefixes", "syssyssystesystem("},
            {"PartialLongKeyword", "base64_decodbase64_decod"},
            {"ManyCandidatePairs", random_text(20000, 1, kKeywordLetters)},
            {"ManyCandidatePairsMore", random_text(200000, 2, kKeywordLetters)},
            {"PlainLetters", random_text(100000, 3, "abcdefghijklmnopqrstuvwxyz ")},
            {"KeywordAtTheEndOfAMiB", with_keyword_at((1u << 20) + 100, (1u << 20) - 3, "shell_exec")},
            {"KeywordAfterAMiB", with_keyword_at((2u << 20), (1u << 20) + 7, "passthru(")},
            {"NoKeywordInSeveralMiB", random_text(3u << 20, 4, "abcdfghijkmnoqrtuvwxyz ")},
            {"MachOHeaderThenKeyword", "\xFE\xED\xFA system(1)"},
            {"MachOHeaderAlone", "\xFE\xED\xFA\xCE"},
            {"OtherHeader", "\xCF\xFA\xED\xFE"},
            {"HalfHeader", "\xFE\xED"},
        };
        for (std::string_view keyword : {"eval(", "base64_decode", "shell_exec", "exec(", "system(", "passthru(",
                                         "$_POST", "$_GET", "filesize"}) {
            std::string letters;
            for (char ch : keyword) {
                if (std::isalnum(static_cast<unsigned char>(ch))) letters.push_back(ch);
            }
            // At 4095 the keyword's first byte is the last of a 4096-byte piece and the rest opens
            // the next one; at 60000 the keyword ends exactly with the content.
            for (std::size_t at : {std::size_t{0}, std::size_t{1}, std::size_t{4095}, std::size_t{60000}}) {
                c.push_back({"Keyword_" + letters + "_At" + std::to_string(at),
                             with_keyword_at(60000 + keyword.size(), at, keyword)});
            }
        }
        std::string uniform;
        for (int r = 0; r < 300; ++r) {
            for (int v = 0; v < 256; ++v) uniform.push_back(static_cast<char>(v));
        }
        c.push_back({"UniformBytes", uniform});
        // Five bytes added to 76800 hardly move the entropy from 8 bits, so the expected score
        // stays 0.8 and not the keyword's 0.7.
        c.push_back({"UniformBytesWithKeyword", uniform + "eval("});
        return c;
    }();
    return cases;
}

// The paths page.txt, /bin/js and notes.md meet no path rule and let the content decide; the
// bundle path depends on the header. The count has to match the list, since a larger one would
// leave null pointers at the end.
const std::array<const char*, 9> kPaths = {
    "/var/www/page.txt",        "/tmp/a.exe",   "/tmp/libfoo.so.1", "/Library/Frameworks/F.framework/F",
    "/Applications/X.app/Contents/MacOS", "/bin/js", "/home/u/notes.md", "/TMP/X.SO.2", "/usr/local/library/dylib/y",
};

class OnePassKeywords : public ::testing::TestWithParam<ContentCase> {};

// Pieces of 12, 13 and 14 bytes lie around the length of the longest keyword, base64_decode with
// 13. If only the scores in pieces differ, what is carried from one feed to the next is the place
// to look.
TEST_P(OnePassKeywords, ScoreAsTheSeparateSearchesDidWholeOrInPieces) {
    const std::string& content = GetParam().content;
    const HeuristicDetector detector;
    for (const char* path : kPaths) {
        const auto expected = reference_score(path, content);
        EXPECT_EQ(detector.analyze_file(path, content), expected) << path;
        // Fed in pieces of every size from one byte up, so that keywords and the header
        // cross the boundaries at every offset.
        for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{5}, std::size_t{7},
                                  std::size_t{12}, std::size_t{13}, std::size_t{14}, std::size_t{4096},
                                  std::size_t{1} << 20}) {
            if (content.size() > 300000 && piece < 4096) continue;  // the large cases in large pieces only
            ContentScan scan;
            for (std::size_t at = 0; at < content.size(); at += piece) {
                scan.feed(std::string_view(content).substr(at, piece));
            }
            EXPECT_EQ(scan.size(), content.size());
            EXPECT_EQ(detector.analyze_scanned(path, scan), expected) << path << " in pieces of " << piece;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Contents, OnePassKeywords, ::testing::ValuesIn(content_cases()),
                         [](const auto& info) { return info.param.name; });

// Covers each pair of cuts, including equal ones and those at the ends, so feeding an empty piece
// must not disturb a keyword half found. For eval( the content has 11 bytes, which makes 78 pairs.
TEST(OnePassKeywords, EveryKeywordIsFoundAcrossEverySplitPoint) {
    const HeuristicDetector detector;
    for (std::string_view keyword : {"eval(", "base64_decode", "shell_exec", "exec(", "system(", "passthru(",
                                     "$_POST", "$_GET", "filesize"}) {
        const std::string content = "ab " + std::string(keyword) + " cd";
        for (std::size_t first = 0; first <= content.size(); ++first) {
            for (std::size_t second = first; second <= content.size(); ++second) {
                ContentScan scan;
                scan.feed(std::string_view(content).substr(0, first));
                scan.feed(std::string_view(content).substr(first, second - first));
                scan.feed(std::string_view(content).substr(second));
                EXPECT_TRUE(scan.has_keyword()) << keyword << " split at " << first << " and " << second;
                EXPECT_EQ(detector.analyze_scanned("/var/www/page.txt", scan), 0.7);
            }
        }
    }
}

TEST_P(OnePassKeywords, ScanWithoutTheKeywordSearchScoresTheSameWhereThePathDecides) {
    const std::string& content = GetParam().content;
    const HeuristicDetector detector;
    for (const char* path : kPaths) {
        // The path alone tells whether the scan has to search. For /tmp/a.exe the score is 0.8 or
        // 0.5 whatever the keywords, so the search can be left out; on the bundle path a matching
        // header leads on to the keywords, so it cannot.
        ContentScan scan(detector.keywords_matter(path));
        scan.feed(content);
        EXPECT_EQ(detector.analyze_scanned(path, scan), reference_score(path, content)) << path;
    }
}

TEST(OnePassKeywords, EveryKeywordIsFoundAtEveryOffsetOfShortAndBlockSizedContent) {
    // Offsets and lengths around the widths the search takes at a time (16 and 32 bytes),
    // also with the keyword cut short by the end of the content.
    for (std::string_view keyword : {"eval(", "base64_decode", "shell_exec", "exec(", "system(", "passthru(",
                                     "$_POST", "$_GET", "filesize"}) {
        for (std::size_t length = keyword.size() - 1; length <= 100; ++length) {
            for (std::size_t at = 0; at < length; ++at) {
                std::string content(length, 'a');
                // For exec( in 10 bytes, offset 5 fits all 5 bytes and must be found; offset 7
                // fits only exe and must not. As many bytes are replaced as are written, so the
                // length stays.
                const std::size_t fits = std::min(keyword.size(), length - at);
                content.replace(at, fits, keyword.substr(0, fits));
                ContentScan scan;
                scan.feed(content);
                EXPECT_EQ(scan.has_keyword(), fits == keyword.size())
                    << keyword << " at " << at << " in " << length << " bytes";
            }
        }
    }
}

}  // namespace
}  // namespace zelto::detection::heuristic
