// Outside text in log lines: whatever the text holds, it comes out as one line that shows
// what was sent, and the quoted form can be told apart from its surroundings.
#include <string>

#include <gtest/gtest.h>

#include "utils/log_text.h"

namespace zelto::utils {
namespace {

struct TextCase {
    std::string name;
    std::string input;
    std::string shown;
    std::string quoted;
};

void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

class LogText : public ::testing::TestWithParam<TextCase> {};

TEST_P(LogText, IsOneLineShowingWhatWasSent) {
    EXPECT_EQ(log_text(GetParam().input), GetParam().shown);
    EXPECT_EQ(quoted_log_text(GetParam().input), GetParam().quoted);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, LogText,
    ::testing::Values(
        TextCase{"ForgedLogLine", "refused\n2099-01-01T00:00:00.000000Z  INFO zelto_agent: [OK] FORGED LINE",
                 "refused\\n2099-01-01T00:00:00.000000Z  INFO zelto_agent: [OK] FORGED LINE",
                 "\"refused\\n2099-01-01T00:00:00.000000Z  INFO zelto_agent: [OK] FORGED LINE\""},
        TextCase{"FileNameWithCarriageReturn", "/tmp/a\rINFO b", "/tmp/a\\rINFO b", "\"/tmp/a\\rINFO b\""},
        TextCase{"OtherLineEnds", "a\x0b" "b\x0c" "c\x1c" "d\x1e", "a\\x0bb\\x0cc\\x1cd\\x1e",
                 "\"a\\x0bb\\x0cc\\x1cd\\x1e\""},
        TextCase{"NextLine", "a\xc2\x85" "b", "a\\u0085b", "\"a\\u0085b\""},
        TextCase{"LineAndParagraphSeparators", "a\xe2\x80\xa8" "b\xe2\x80\xa9", "a\\u2028b\\u2029",
                 "\"a\\u2028b\\u2029\""},
        TextCase{"BidirectionalOverride", "invoice\xe2\x80\xaeTXT.exe", "invoice\\u202eTXT.exe",
                 "\"invoice\\u202eTXT.exe\""},
        TextCase{"TerminalEscape", "\x1b]0;title\x07", "\\x1b]0;title\\x07", "\"\\x1b]0;title\\x07\""},
        TextCase{"FileNameBytesThatAreNotUtf8", "/tmp/caf\xe9\xff", "/tmp/caf\\xe9\\xff", "\"/tmp/caf\\xe9\\xff\""},
        TextCase{"QuotesAndBackslashes", "say \"hi\" \\o/", "say \"hi\" \\o/", "\"say \\\"hi\\\" \\\\o/\""},
        TextCase{"UnicodeKept", "r\xc3\xa9sum\xc3\xa9 \xe2\x9c\x85 \xf0\x9f\x94\x92",
                 "r\xc3\xa9sum\xc3\xa9 \xe2\x9c\x85 \xf0\x9f\x94\x92",
                 "\"r\xc3\xa9sum\xc3\xa9 \xe2\x9c\x85 \xf0\x9f\x94\x92\""}),
    [](const ::testing::TestParamInfo<TextCase>& info) { return info.param.name; });

TEST(LogTextLimit, LongTextsAreCutAtTheLimitWithoutSplittingACharacter) {
    EXPECT_EQ(log_text(std::string(kLogTextLimit + 1, 'x')), std::string(kLogTextLimit, 'x') + "...");
    EXPECT_EQ(log_text(std::string(kLogTextLimit, 'y')), std::string(kLogTextLimit, 'y'));
    // "✅" is three bytes; a limit of five falls after its first byte.
    EXPECT_EQ(log_text("aaaa\xe2\x9c\x85tail", 5), "aaaa...");
    EXPECT_EQ(quoted_log_text("aaaa\xe2\x9c\x85tail", 7), "\"aaaa\xe2\x9c\x85...\"");
}

TEST(LogTextLimit, EveryByteValueComesOutWithoutALineBreak) {
    std::string all;
    for (int c = 0; c < 256; ++c) all.push_back(static_cast<char>(c));
    for (const std::string& shown : {log_text(all), quoted_log_text(all)}) {
        for (const char c : shown) {
            EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7F) << static_cast<int>(c);
        }
    }
}

}  // namespace
}  // namespace zelto::utils
