// UTF-8 checks and repair of outside text.
#include <gtest/gtest.h>

#include <string>

#include "utils/utf8.h"

namespace zelto::utils {
namespace {

// For valid input, `replaced` equals `input`, as repair must leave good text alone.
struct Utf8Case {
    std::string name;
    std::string input;
    bool valid;
    std::string replaced;
};

void PrintTo(const Utf8Case& c, std::ostream* os) { *os << c.name; }

class Utf8Test : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8Test, ChecksAndReplaces) {
    EXPECT_EQ(is_valid_utf8(GetParam().input), GetParam().valid);
    EXPECT_EQ(replace_invalid_utf8(GetParam().input), GetParam().replaced);
}

// U+FFFD, the replacement character, in UTF-8.
const std::string kReplacement = "\xEF\xBF\xBD";

// A cut-off but so far correct sequence, such as E2 82, gives one replacement. Bytes that cannot
// begin a valid sequence together give one each: ED must not be followed by A0, nor F4 by 90, so
// those cases yield three and four.
INSTANTIATE_TEST_SUITE_P(
    Texts, Utf8Test,
    ::testing::Values(
        Utf8Case{"Ascii", "config.toml", true, "config.toml"},
        Utf8Case{"MultiByte", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true, "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        Utf8Case{"LoneContinuation", "a\x80z", false, "a" + kReplacement + "z"},
        Utf8Case{"TruncatedSequenceIsOneReplacement", "a\xE2\x82z", false, "a" + kReplacement + "z"},
        Utf8Case{"Overlong", "\xC0\xAF", false, kReplacement + kReplacement},
        Utf8Case{"Surrogate", "\xED\xA0\x80", false, kReplacement + kReplacement + kReplacement},
        Utf8Case{"BeyondUnicode", "\xF4\x90\x80\x80", false, kReplacement + kReplacement + kReplacement + kReplacement},
        Utf8Case{"TruncatedAtEnd", "ab\xF0\x9F\x98", false, "ab" + kReplacement}),
    [](const auto& info) { return info.param.name; });

}  // namespace
// Every place of a byte beyond ASCII counts, within and after the eight-byte steps.
TEST(AsciiTest, AnyByteFromEightyOnIsFound) {
    EXPECT_TRUE(is_ascii(""));
    // 0x7F is the highest ASCII byte, and 37 bytes make four full steps and a rest of five.
    EXPECT_TRUE(is_ascii(std::string(37, '\x7F')));
    // The lengths lie below, at and above one step, then at two steps and at two with the longest
    // rest, seven.
    for (std::size_t length : {1u, 7u, 8u, 9u, 16u, 23u}) {
        for (std::size_t at = 0; at < length; ++at) {
            std::string text(length, 'a');
            // 0x80 is the lowest byte beyond ASCII, with only the top bit set.
            text[at] = '\x80';
            EXPECT_FALSE(is_ascii(text)) << length << " " << at;
        }
    }
}

}  // namespace zelto::utils
