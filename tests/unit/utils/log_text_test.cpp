// Outside text in log lines: whatever the text holds, it comes out as one line that shows
// what was sent, and the quoted form can be told apart from its surroundings.
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "utils/log_text.h"

namespace zelto::utils {
namespace {

// One input with the expected result of log_text in `shown` and of quoted_log_text, outer quotes
// included, in `quoted`. The name becomes part of the test name, so it must be unique and hold
// only letters, digits or underscores.
struct TextCase {
    std::string name;
    std::string input;
    std::string shown;
    std::string quoted;
};

// GoogleTest finds this by argument-dependent lookup and prints the name in place of the struct's
// raw bytes.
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

// The limit counts bytes of the input, and the dots come on top of it. A text of exactly the limit
// gets no dots.
TEST(LogTextLimit, LongTextsAreCutAtTheLimitWithoutSplittingACharacter) {
    EXPECT_EQ(log_text(std::string(kLogTextLimit + 1, 'x')), std::string(kLogTextLimit, 'x') + "...");
    EXPECT_EQ(log_text(std::string(kLogTextLimit, 'y')), std::string(kLogTextLimit, 'y'));
    // "✅" is three bytes; a limit of five falls after its first byte.
    EXPECT_EQ(log_text("aaaa\xe2\x9c\x85tail", 5), "aaaa...");
    // Four letters and the three-byte character make exactly seven, so the character is kept;
    // neither the quotes nor the dots count towards the limit.
    EXPECT_EQ(quoted_log_text("aaaa\xe2\x9c\x85tail", 7), "\"aaaa\xe2\x9c\x85...\"");
}

TEST(LogTextLimit, EveryByteValueComesOutWithoutALineBreak) {
    std::string all;
    for (int c = 0; c < 256; ++c) all.push_back(static_cast<char>(c));
    for (const std::string& shown : {log_text(all), quoted_log_text(all)}) {
        for (const char c : shown) {
            // Where char is signed, bytes from 0x80 on are negative and would pass for control
            // characters without the cast.
            EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7F) << static_cast<int>(c);
        }
    }
}

}  // namespace
}  // namespace zelto::utils

namespace zelto::utils {
namespace {

/// `code_point` as UTF-8.
std::string utf8(char32_t code_point) {
    // Handles only code points from 0x80 to 0xFFFF, since there is no one-byte or four-byte form.
    // For example, 0x85 gives C2 85, and 0x2028 gives E2 80 A8.
    std::string out;
    if (code_point < 0x800) {
        out += static_cast<char>(0xC0 | (code_point >> 6));
    } else {
        out += static_cast<char>(0xE0 | (code_point >> 12));
        out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    }
    out += static_cast<char>(0x80 | (code_point & 0x3F));
    return out;
}

TEST(JsonTextForLines, SteeringCharactersBecomeEscapesAndTheValueStaysTheSame) {
    // All values added here lie between 0x80 and 0x2069, within the range that utf8() can encode.
    std::vector<char32_t> steering{0x061C, 0x200E, 0x200F, 0x2028, 0x2029};
    for (char32_t c = 0x80; c <= 0x9F; ++c) steering.push_back(c);
    for (char32_t c = 0x202A; c <= 0x202E; ++c) steering.push_back(c);
    for (char32_t c = 0x2066; c <= 0x2069; ++c) steering.push_back(c);
    for (const char32_t c : steering) {
        // The character sits in both a key and a value, so both kinds of JSON string are covered.
        const nlohmann::json value = {{"file" + utf8(c), "/tmp/a" + utf8(c) + "b"}, {"n", 1}};
        // By default dump() leaves characters beyond ASCII unescaped, so the raw character reaches
        // json_text_for_lines.
        const std::string text = json_text_for_lines(value.dump());
        const std::string escape = fmt::format("\\u{:04x}", static_cast<std::uint32_t>(c));
        EXPECT_EQ(text, "{\"file" + escape + "\":\"/tmp/a" + escape + "b\",\"n\":1}");
        // Parsing the result back shows that only the spelling changed, not the data.
        EXPECT_EQ(nlohmann::json::parse(text), value) << text;
    }
}

TEST(JsonTextForLines, OtherTextIsKept) {
    // The last character of the name is U+2027, just below the escaped U+2028, so a range that
    // starts one too early fails here. dump(2) also puts real line breaks between the members, and
    // these must survive.
    const std::string text = nlohmann::json({{"name", "r\xc3\xa9sum\xc3\xa9 \xe2\x9c\x85 \xf0\x9f\x94\x92 \xe2\x80\xa7"},
                                             {"line", "a\nb"}})
                                 .dump(2);
    EXPECT_EQ(json_text_for_lines(text), text);
}

}  // namespace
}  // namespace zelto::utils

namespace zelto::utils {
namespace {

TEST(QuotedListText, QuotesEachTextAndSeparatesThem) {
    EXPECT_EQ(quoted_list_text({}), "[]");
    EXPECT_EQ(quoted_list_text({"/Applications", "/tmp"}), R"(["/Applications", "/tmp"])");
    EXPECT_EQ(quoted_list_text({"/a \"b\"", "c\\d", "e\nf", "g\xe2\x80\xa8h"}),
              R"(["/a \"b\"", "c\\d", "e\nf", "g\u2028h"])");
}

// Every member of the family writes a steering character as the same escape, so that a
// reader finds a name the same way in a plain line, a quoted one, a list or a JSON line.
TEST(LogTextFamily, WritesEachSteeringCharacterAsTheSameEscape) {
    for (const char* raw : {"\xc2\x85", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\x8e", "\xe2\x80\xae", "\xd8\x9c"}) {
        const std::string name = std::string("a") + raw + "b";
        const std::string plain = log_text(name);
        EXPECT_EQ(plain.find(raw), std::string::npos);
        // The name holds no quotes or backslashes of its own, so the forms may differ only in what
        // surrounds them. This also checks that the backslash of an escape is not doubled by
        // quoting.
        EXPECT_EQ(quoted_log_text(name), "\"" + plain + "\"");
        EXPECT_EQ(quoted_list_text({name}), "[\"" + plain + "\"]");
        EXPECT_EQ(json_text_for_lines(nlohmann::json(name).dump()), "\"" + plain + "\"");
    }
}

}  // namespace
}  // namespace zelto::utils
