#include "hash_list/hash_list_parser.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "hash_list/digest_set.h"

namespace zelto::hash_list {
namespace {

const std::string kA(64, 'a');
const std::string kB = std::string(63, '0') + "b";
const std::string kMd5(32, 'c');

// The text in pieces of `piece` bytes (the whole text at once for 0).
std::optional<DigestSet> parse_in_pieces(std::string_view text, std::size_t piece) {
    HashListParser parser;
    if (piece == 0) piece = text.size() + 1;
    while (!text.empty()) {
        const std::size_t n = std::min(piece, text.size());
        parser.feed(text.substr(0, n));
        text.remove_prefix(n);
    }
    return parser.finish();
}

struct ListCase {
    const char* name;
    std::string text;
    std::optional<std::vector<std::string>> digests;  // none: the text is no hash list
};

void PrintTo(const ListCase& c, std::ostream* os) { *os << c.name; }

std::string entry(std::string_view digest) { return fmt::format(R"({{"sha256": "{}"}})", digest); }

std::vector<ListCase> list_cases() {
    const std::string upper = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
    return {
        // Blanks of every kind around and between everything.
        {"Blanks", " \t\r\n[ \n" + std::string(5000, ' ') + entry(kA) + " \t,\r\n " + entry(kMd5) + " ]\n ",
         std::vector<std::string>{kA, kMd5}},
        {"EmptyArray", "[]", std::vector<std::string>{}},
        {"OnlyBlanksInside", "[" + std::string(100000, ' ') + "]", std::vector<std::string>{}},
        // Members and elements that carry no digest, nested junk and the last member rule.
        {"ElementRules",
         "[" + entry(upper) + R"(, {"name": "x", "extra": {"sha256": ")" + kB + R"("}, "n": [1, -2.5e+3, true]},)" +
             R"( 42, "plain", null, [)" + entry(kB) + R"(], {"SHA256": ")" + kB + R"("},)" +
             R"( {"sha256": ")" + kB + R"(", "sha256": 7}, {"sha256": "first", "sha256": ")" + kB + R"("},)" +
             R"( {"sha256": ")" + kB + R"(", "sha256": {"a": 1}}, {"sha256": ")" + kB + R"(", "sha256": [1]}])",
         std::vector<std::string>{kA, kB}},
        {"EscapedNameAndDigest", R"([{"sha\u0032\u00356": "\u0061)" + kA.substr(1) + R"("}])",
         std::vector<std::string>{kA}},
        {"NestedJunk",
         "[" + std::string(10000, '[') + std::string(10000, ']') + ", {\"x\": " + std::string(5000, '{') + "}, " +
             entry(kA) + "]",
         std::nullopt},  // an object key is missing inside the junk: not JSON
        {"DeepJunkInsideAnElement",
         "[{\"sha256\": \"" + kA + "\", \"x\": " + std::string(100000, '[') + std::string(100000, ']') + "}]",
         std::vector<std::string>{kA}},
        // Strings that are no digest are left out; the list still loads.
        {"InvalidDigests",
         "[" + entry("") + "," + entry("abc") + "," + entry(kA.substr(1)) + "," + entry(kA + "0") + "," +
             entry(std::string(63, 'a') + "g") + "," + entry("\\u00e4" + kA.substr(1)) + "," +
             entry(std::string(64, ' ')) + "," + entry(std::string(2000, 'a')) + "," + entry(kMd5) + "]",
         std::vector<std::string>{kMd5}},
        {"Duplicates", "[" + entry(kA) + "," + entry(upper) + "," + entry(kA) + "]", std::vector<std::string>{kA}},
        // Documents that are no hash list.
        {"Object", R"({"sha256": ")" + kA + R"("})", std::nullopt},
        {"String", "\"" + kA + "\"", std::nullopt},
        {"Number", "12", std::nullopt},
        {"Empty", "", std::nullopt},
        {"OnlyBlanks", "   ", std::nullopt},
        {"Truncated", "[" + entry(kA), std::nullopt},
        {"TruncatedInAString", "[{\"sha256\": \"" + kA.substr(0, 10), std::nullopt},
        {"TruncatedNumber", "[1", std::nullopt},
        {"TrailingGarbage", "[" + entry(kA) + "] x", std::nullopt},
        {"TwoDocuments", "[] []", std::nullopt},
        {"NulAfterTheDocument", std::string("[]\0[", 4), std::nullopt},
        {"NulInsideAString", std::string("[\"a\0\"]", 6), std::nullopt},
        {"ByteOrderMark", "\xEF\xBB\xBF[" + entry(kA) + "]", std::nullopt},
        {"InvalidUtf8", "[{\"sha256\": \"ab\xFF\"}]", std::nullopt},
        {"MismatchedBrackets", "[{]}", std::nullopt},
        {"TrailingComma", "[" + entry(kA) + ",]", std::nullopt},
        {"MissingComma", "[1 2]", std::nullopt},
        {"LeadingZero", "[01]", std::nullopt},
        {"BareMinus", "[-]", std::nullopt},
        {"PointWithoutDigits", "[1.]", std::nullopt},
        {"ExponentWithoutDigits", "[1e+]", std::nullopt},
        {"MisspeltLiteral", "[nul]", std::nullopt},
        {"ControlCharacterInAString", "[\"a\tb\"]", std::nullopt},
        {"UnknownEscape", R"(["\x"])", std::nullopt},
        {"LoneHighSurrogate", R"(["\ud800"])", std::nullopt},
        {"LoneLowSurrogate", R"(["\udc00"])", std::nullopt},
        {"SurrogatePair", R"(["\ud83d\ude00", 0, -0.5E-7, 1e999, false])", std::vector<std::string>{}},
        {"SingleQuotes", "['a']", std::nullopt},
        {"Comment", "[/* x */]", std::nullopt},
    };
}

class HashListText : public ::testing::TestWithParam<ListCase> {};

// Each text gives the same result whole, byte by byte and in uneven pieces.
TEST_P(HashListText, GivesTheDigestsInAnyPieces) {
    std::optional<DigestSet> expected;
    if (GetParam().digests) {
        DigestSetBuilder builder;
        for (const auto& digest : *GetParam().digests) EXPECT_TRUE(builder.add(digest)) << digest;
        expected = builder.build();
    }
    for (const std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
        const auto parsed = parse_in_pieces(GetParam().text, piece);
        ASSERT_EQ(parsed.has_value(), expected.has_value()) << "pieces of " << piece;
        if (expected) {
            EXPECT_EQ(parsed->size(), expected->size()) << "pieces of " << piece;
            EXPECT_TRUE(*parsed == *expected) << "pieces of " << piece;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Texts, HashListText, ::testing::ValuesIn(list_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HashListParser, TellsTextThatIsNoUtf8FromABadDocument) {
    HashListParser not_json;
    not_json.feed("{");
    EXPECT_FALSE(not_json.finish().has_value());
    EXPECT_TRUE(not_json.text_is_utf8());

    HashListParser not_utf8;
    not_utf8.feed("[\"\xC3");  // a sequence cut between two pieces is no fault yet
    EXPECT_TRUE(not_utf8.text_may_be_utf8());
    not_utf8.feed("(\"]");
    EXPECT_FALSE(not_utf8.text_may_be_utf8());
    EXPECT_FALSE(not_utf8.finish().has_value());
    EXPECT_FALSE(not_utf8.text_is_utf8());
}

// A million digests, each in an entry with other members, the way the server sends them.
TEST(HashListParser, AHugeListKeepsEveryDigest) {
    constexpr int kCount = 1'000'000;
    std::string text = "[";
    for (int i = 0; i < kCount; ++i) {
        if (i > 0) text += ",\n";
        text += fmt::format(R"({{"sha256": "{:064x}", "name": "sample {}", "first_seen": {}}})", i * 7919ull, i, i);
    }
    text += "]";
    const auto parsed = parse_in_pieces(text, 1u << 20);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->size(), static_cast<std::size_t>(kCount));
    for (const int i : {0, 1, 4242, kCount - 1}) {
        EXPECT_TRUE(parsed->contains(fmt::format("{:064x}", i * 7919ull))) << i;
        EXPECT_TRUE(parsed->contains(fmt::format("{:064X}", i * 7919ull))) << i;
    }
    EXPECT_FALSE(parsed->contains(fmt::format("{:064x}", 7918ull)));
}

TEST(DigestSet, HoldsDigestsOfBothLengthsAndNothingElse) {
    const DigestSet set{kA, kMd5, "", "abc", "not a digest at all"};
    EXPECT_EQ(set.size(), 2u);
    EXPECT_TRUE(set.contains(kA));
    EXPECT_TRUE(set.contains(std::string(64, 'A')));
    EXPECT_TRUE(set.contains(kMd5));
    EXPECT_FALSE(set.contains(kB));
    EXPECT_FALSE(set.contains(std::string(32, 'a')));  // the MD5 half of kA is another digest
    EXPECT_FALSE(set.contains(kA.substr(0, 63)));
    EXPECT_FALSE(set.contains(""));
    EXPECT_FALSE(set.contains("abc"));
    EXPECT_TRUE(DigestSet{}.empty());
    EXPECT_FALSE(DigestSet{}.contains(""));
}

// Above the size where the index on the first two bytes is built, digests that share those
// bytes and the ends of the array are still found.
TEST(DigestSet, LargeSetsFindEveryDigestThroughTheIndex) {
    DigestSetBuilder builder;
    std::vector<std::string> added;
    for (unsigned i = 1; i <= 200'000; ++i) {
        // Many share their first two bytes ("0000" ... "0003"); the rest spread over all.
        const unsigned long long head = i < 1000 ? i % 4 : (i * 2654435761u) & 0xffff;
        added.push_back(fmt::format("{:04x}{:060x}", head, i));
        ASSERT_TRUE(builder.add(added.back()));
    }
    ASSERT_TRUE(builder.add(std::string(64, 'f')));
    ASSERT_TRUE(builder.add(std::string(64, '0')));
    const DigestSet set = builder.build();
    EXPECT_EQ(set.size(), added.size() + 2);
    for (const auto& digest : added) ASSERT_TRUE(set.contains(digest)) << digest;
    EXPECT_TRUE(set.contains(std::string(64, 'f')));
    EXPECT_TRUE(set.contains(std::string(64, '0')));
    EXPECT_FALSE(set.contains(fmt::format("{:04x}{:060x}", 2, 1)));  // 1 is stored under "0001"
    EXPECT_FALSE(set.contains(std::string(63, 'f') + "e"));
}

}  // namespace
}  // namespace zelto::hash_list
