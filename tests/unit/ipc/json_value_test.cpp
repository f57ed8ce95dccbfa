#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "ipc/json_value.h"

namespace zelto::ipc {
namespace {

struct ParseCase {
    std::string name;
    std::string text;
    std::optional<std::string> compact;  // none: not one JSON value
};

void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class ParseJsonTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseJsonTest, ParsesOneValueAndWritesItCompactly) {
    const auto value = parse_json_value(GetParam().text);
    ASSERT_EQ(value.has_value(), GetParam().compact.has_value());
    if (value) {
        EXPECT_EQ(compact_json(*value), *GetParam().compact);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ParseJsonTest,
    ::testing::Values(
        ParseCase{"SortedKeysNoWhiteSpace", "{ \"b\" : [ 1 , 2 ] ,\n \"a\" : { \"d\":true, \"c\":null } }",
                  R"({"a":{"c":null,"d":true},"b":[1,2]})"},
        ParseCase{"KeysInByteOrder", R"({"b":1,"B":2,"\u00e9":3,"a":4})", "{\"B\":2,\"a\":4,\"b\":1,\"\xC3\xA9\":3}"},
        ParseCase{"WhiteSpaceAround", " \t\r\n7 \t\r\n", "7"},
        ParseCase{"LargeUnsignedKeepsDigits", "18446744073709551615", "18446744073709551615"},
        ParseCase{"NegativeKeepsDigits", "-9223372036854775808", "-9223372036854775808"},
        ParseCase{"BeyondSixtyFourBitsBecomesDouble", "18446744073709551616", "1.8446744073709552e+19"},
        ParseCase{"ShortestDouble", "[0.1, 1.0, 2.50, 1e-7]", "[0.1,1.0,2.5,1e-07]"},
        ParseCase{"EscapesAsRfc8259", R"(["\/", "\u0007", "\t", "\u00e9"])", "[\"/\",\"\\u0007\",\"\\t\",\"\xC3\xA9\"]"},
        ParseCase{"DuplicateKeyKeepsLast", R"({"a":1,"a":2})", R"({"a":2})"},
        ParseCase{"Empty", "", std::nullopt},
        ParseCase{"OnlyWhiteSpace", "   ", std::nullopt},
        ParseCase{"TrailingText", "{} x", std::nullopt},
        ParseCase{"TwoValues", "1 2", std::nullopt},
        ParseCase{"ByteOrderMark", "\xEF\xBB\xBF{}", std::nullopt},
        ParseCase{"Comment", "{} // note", std::nullopt},
        ParseCase{"LoneSurrogateEscape", R"("\ud800")", std::nullopt},
        ParseCase{"NumberOverflow", "1e400", std::nullopt},
        ParseCase{"SingleQuotes", "{'a':1}", std::nullopt}),
    [](const auto& info) { return info.param.name; });

TEST(ParseJsonDepthTest, NestingPastTheLimitIsRefused) {
    const auto nested = [](std::size_t depth) {
        std::string text;
        for (std::size_t i = 0; i < depth; ++i) text += i % 2 ? "{\"k\":" : "[";
        text += "0";
        for (std::size_t i = depth; i > 0; --i) text += (i - 1) % 2 ? "}" : "]";
        return text;
    };
    EXPECT_TRUE(parse_json_value(nested(kMaxJsonDepth)).has_value());
    EXPECT_FALSE(parse_json_value(nested(kMaxJsonDepth + 1)).has_value());
    // Deep enough to overflow the stack of an unbounded parser.
    EXPECT_FALSE(parse_json_value(std::string(1000000, '[') + std::string(1000000, ']')).has_value());
}

}  // namespace
}  // namespace zelto::ipc
