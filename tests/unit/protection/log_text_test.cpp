// Outside text in log lines: controls escaped, invalid bytes shown as hex, long texts cut.
#include <string>

#include <gtest/gtest.h>

#include "protection/log_text.h"

namespace zelto::protection {
namespace {

// Runs log_text over a table of inputs and compares the whole result, then checks where it cuts.
// The table covers text that passes unchanged, control characters, and bytes that are not valid
// UTF-8; the later tests use limits counted in bytes.
struct TextCase {
    std::string name;
    std::string input;
    std::string shown;
};

void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

class Loggable : public ::testing::TestWithParam<TextCase> {};

TEST_P(Loggable, EscapesWhatCouldForgeOrCorruptALine) { EXPECT_EQ(utils::log_text(GetParam().input, kLogTextLimit), GetParam().shown); }

INSTANTIATE_TEST_SUITE_P(
    Texts, Loggable,
    ::testing::Values(TextCase{"PlainTextUnchanged", "isolate_network:10.0.0.5:443", "isolate_network:10.0.0.5:443"},
                      TextCase{"UnicodeUnchanged", "t\xc3\xa2\x63he \xe2\x9c\x85", "t\xc3\xa2\x63he \xe2\x9c\x85"},
                      TextCase{"LineFeed", "a\nINFO fake line", "a\\nINFO fake line"},
                      TextCase{"CarriageReturnAndTab", "a\r\tb", "a\\r\\tb"},
                      TextCase{"Escape", "\x1b[31mred", "\\x1b[31mred"},
                      TextCase{"Nul", std::string("a\0b", 3), "a\\x00b"},
                      TextCase{"Delete", "a\x7f", "a\\x7f"},
                      TextCase{"C1Control", "a\xc2\x9b" "2J", "a\\u009b2J"},
                      TextCase{"InvalidByte", "a\xff" "b", "a\\xffb"},
                      TextCase{"TruncatedSequence", "a\xe2\x9c", "a\\xe2\\x9c"}),
    [](const ::testing::TestParamInfo<TextCase>& info) { return info.param.name; });

TEST(LoggableLimit, CutsLongTextsAtTheLimit) {
    const std::string text(2000, 'x');
    EXPECT_EQ(utils::log_text(text, kLogTextLimit), std::string(kLogTextLimit, 'x') + "...");
    // A text of exactly the limit is not cut and gets no dots.
    EXPECT_EQ(utils::log_text(std::string(kLogTextLimit, 'y'), kLogTextLimit), std::string(kLogTextLimit, 'y'));
}

TEST(LoggableLimit, DoesNotSplitACharacterAtTheCut) {
    // "✅" is three bytes; the limit falls after its first byte.
    const std::string text = std::string(4, 'a') + "\xe2\x9c\x85" + "tail";
    // With 5 the cut moves back to byte 4, before the character; with 7, which is 4 + 3, the
    // character just fits and stays.
    EXPECT_EQ(utils::log_text(text, 5), "aaaa...");
    EXPECT_EQ(utils::log_text(text, 7), "aaaa\xe2\x9c\x85...");
}

}  // namespace
}  // namespace zelto::protection
