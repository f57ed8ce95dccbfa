/*
 * Checks parse_json_value, compact_json and is_compact_json against tables of texts and against
 * random values. The parse table sends a text through the parser and compares the compact writer's
 * result byte by byte, or expects no value. The form table and the random test hold
 * is_compact_json to one rule: a text it takes must parse and be written back unchanged. A refusal
 * makes no such promise about the text. The parser and the form check share the nesting limit
 * kMaxJsonDepth.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <ostream>
#include <random>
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
    // Stops the test when only one side has a value. When both are empty the refusal was expected,
    // and there is no text left to compare.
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
    // Opens arrays on even levels and objects on odd ones, puts a 0 in the middle and closes in
    // reverse order: nested(3) gives [{"k":[0]}]. The closing loop counts from depth down to 1 and
    // looks at i - 1, because an unsigned i could never fall below zero to end the loop.
    const auto nested = [](std::size_t depth) {
        std::string text;
        for (std::size_t i = 0; i < depth; ++i) text += i % 2 ? "{\"k\":" : "[";
        text += "0";
        for (std::size_t i = depth; i > 0; --i) text += (i - 1) % 2 ? "}" : "]";
        return text;
    };
    // The limit is inclusive: exactly kMaxJsonDepth containers parse and one more does not. The 0
    // in the innermost one adds no level.
    EXPECT_TRUE(parse_json_value(nested(kMaxJsonDepth)).has_value());
    EXPECT_FALSE(parse_json_value(nested(kMaxJsonDepth + 1)).has_value());
    // Deep enough to overflow the stack of an unbounded parser.
    EXPECT_FALSE(parse_json_value(std::string(1000000, '[') + std::string(1000000, ']')).has_value());
}

struct FormCase {
    std::string name;
    std::string text;
    // True when is_compact_json must take the text. False does not mean that the writer would
    // change it: eighteen digits are taken and nineteen are not, although the parse table has a
    // twenty-digit integer that comes back digit for digit.
    bool compact;
};

void PrintTo(const FormCase& c, std::ostream* os) { *os << c.name; }

class CompactFormTest : public ::testing::TestWithParam<FormCase> {};

// A text taken as it stands must be what the parse and the compact writer give for it.
TEST_P(CompactFormTest, OnlyTheWritersOwnFormIsTakenAsItStands) {
    const FormCase& c = GetParam();
    EXPECT_EQ(is_compact_json(c.text), c.compact);
    if (c.compact) {
        const auto value = parse_json_value(c.text);
        ASSERT_TRUE(value.has_value());
        EXPECT_EQ(compact_json(*value), c.text);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, CompactFormTest,
    ::testing::Values(
        FormCase{"AlertLine", R"({"alert_data":"{\"path\":\"/tmp/a b\"}","count":12,"ok":true,"x":null})", true},
        FormCase{"NestedAndEmpty", R"({"a":[],"b":{},"c":[1,-2,0,"\\\"\b\f\n\r\t"]})", true},
        FormCase{"TopLevelScalars", "-123456789012345678", true},
        FormCase{"EmptyKeyFirst", R"({"":1,"a":2})", true},
        FormCase{"WhiteSpace", R"({"a": 1})", false},
        FormCase{"WhiteSpaceAround", " 1", false},
        FormCase{"KeysOutOfOrder", R"({"b":1,"a":2})", false},
        FormCase{"UpperCaseSortsFirst", R"({"a":1,"B":2})", false},
        FormCase{"KeyTwice", R"({"a":1,"a":2})", false},
        FormCase{"EscapedKey", R"({"\"":1})", false},
        FormCase{"UnicodeEscape", R"(["\u0041"])", false},
        FormCase{"SlashEscape", R"(["\/"])", false},
        FormCase{"Fraction", "[1.0]", false},
        FormCase{"Exponent", "[1e5]", false},
        FormCase{"MinusZero", "-0", false},
        FormCase{"LeadingZero", "[01]", false},
        FormCase{"NineteenDigits", "1234567890123456789", false},
        FormCase{"BeyondAscii", "[\"\xC3\xA9\"]", false},
        FormCase{"Delete", "[\"\x7F\"]", false},
        FormCase{"RawControl", "[\"\t\"]", false},
        FormCase{"Unterminated", R"(["a)", false},
        FormCase{"TrailingText", "{}x", false},
        FormCase{"TrailingComma", "[1,]", false},
        FormCase{"MissingValue", R"({"a":})", false},
        FormCase{"Empty", "", false}),
    [](const auto& info) { return info.param.name; });

TEST(CompactFormDepthTest, NestingPastTheLimitIsLeftToTheParser) {
    const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    EXPECT_TRUE(is_compact_json(nested(kMaxJsonDepth)));
    EXPECT_FALSE(is_compact_json(nested(kMaxJsonDepth + 1)));
    EXPECT_FALSE(is_compact_json(std::string(1000000, '[') + std::string(1000000, ']')));
}

// Random values written compactly are taken as they stand unless they hold what the check
// leaves to the parser; random edits of them are either refused or still the writer's form.
TEST(CompactFormRandomTest, AgreesWithTheParseOnRandomTextsAndTheirEdits) {
    // A fixed seed makes the texts the same on each run, so a failing round can be repeated.
    std::mt19937 random(20261217);
    // Gives 0 to n - 1. n must be above zero, which holds for the text length below because no
    // JSON text is empty.
    const auto pick = [&random](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    std::function<nlohmann::json(int)> make = [&](int depth) -> nlohmann::json {
        // From depth 4 on just the four scalar cases can come up, so at most four containers lie
        // inside each other and the recursion ends.
        switch (depth > 3 ? pick(4) : pick(6)) {
            case 0: return nullptr;
            case 1: return pick(2) == 0;
            // random() gives 0 to 4294967295; less 2147483648 this covers the signed 32-bit range,
            // well within the eighteen digits that the check takes.
            case 2: return static_cast<std::int64_t>(random()) - (1LL << 31);
            case 3: {
                std::string text;
                // Zero to five characters, among them four that must be escaped: the quote, the
                // backslash, the newline and the tab. None lies outside ASCII, which the check
                // would refuse.
                for (int i = pick(6); i > 0; --i) text.push_back("ab\"\\\n\tZ/ ~"[pick(10)]);
                return text;
            }
            case 4: {
                nlohmann::json array = nlohmann::json::array();
                for (int i = pick(4); i > 0; --i) array.push_back(make(depth + 1));
                return array;
            }
            default: {
                nlohmann::json object = nlohmann::json::object();
                // A key drawn twice overwrites its earlier value, so the object may end up with
                // fewer members than rounds. The keys need no escape, as the check refuses an
                // escaped key.
                for (int i = pick(4); i > 0; --i) object[std::string(1, "abAB_"[pick(5)])] = make(depth + 1);
                return object;
            }
        }
    };
    int taken = 0;
    for (int round = 0; round < 3000; ++round) {
        const std::string written = compact_json(make(0));
        EXPECT_TRUE(is_compact_json(written)) << written;
        std::string edited = written;
        edited[static_cast<std::size_t>(pick(static_cast<int>(edited.size())))] = " ,:[]{}\"\\0-.e1au"[pick(17)];
        for (const std::string& text : {written, edited}) {
            if (!is_compact_json(text)) continue;
            ++taken;
            const auto value = parse_json_value(text);
            ASSERT_TRUE(value.has_value()) << text;
            EXPECT_EQ(compact_json(*value), text);
        }
    }
    // The unedited text is taken in each of the 3000 rounds, so a higher count shows that edited
    // texts were taken too and went through the comparison above.
    EXPECT_GT(taken, 3000);
}

}  // namespace
}  // namespace zelto::ipc
