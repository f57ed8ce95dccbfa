// UTF-8 repair, Unicode white space and RFC 5952 address texts.
#include <arpa/inet.h>

#include <string>

#include <gtest/gtest.h>

#include "platform/ip_address.h"
#include "telemetry/text.h"

namespace zelto::telemetry {
namespace {

// The fields are std::string rather than char pointers so that an input may contain a null byte.
struct Utf8Case {
    const char* label;
    std::string input;
    std::string repaired;
};

class Utf8Repair : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8Repair, ReplacesEachMaximalIllFormedPart) {
    const auto& c = GetParam();
    EXPECT_EQ(to_valid_utf8(c.input), c.repaired);
    // Repair and validation must agree: a text is valid exactly when repair leaves it unchanged.
    EXPECT_EQ(is_valid_utf8(c.input), c.input == c.repaired);
}

const std::string kFffd = "\xEF\xBF\xBD";

// A cut-off sequence that began well, F0 9F 98, becomes one replacement character. C0 can begin no
// sequence, ED must not be followed by A0, nor F4 by 90, so in those cases each byte is replaced
// by itself. A good byte after a bad one survives, like the "v" after EF.
INSTANTIATE_TEST_SUITE_P(
    Texts, Utf8Repair,
    ::testing::Values(
        Utf8Case{"Ascii", "bash", "bash"},
        Utf8Case{"Multibyte", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        Utf8Case{"LoneContinuation", "a\x80z", "a" + kFffd + "z"},
        Utf8Case{"Latin1Byte", "na\xEFve", "na" + kFffd + "ve"},
        Utf8Case{"TruncatedFourByteIsOne", "x\xF0\x9F\x98", "x" + kFffd},
        Utf8Case{"OverlongIsTwo", "\xC0\x80", kFffd + kFffd},
        Utf8Case{"SurrogateIsThree", "\xED\xA0\x80", kFffd + kFffd + kFffd},
        Utf8Case{"AboveMaxIsFour", "\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},
        Utf8Case{"EmbeddedNulKept", std::string("a\0b", 3), std::string("a\0b", 3)}),
    [](const auto& info) { return std::string(info.param.label); });

// The offset counts bytes from 0, and a valid text gives no value, which keeps it apart from an
// error at offset 0.
TEST(Utf8ErrorOffset, PointsAtFirstBadByte) {
    EXPECT_EQ(utf8_error_offset("ok"), std::nullopt);
    EXPECT_EQ(utf8_error_offset("ok\xFF"), 2u);
}

TEST(UnicodeSpace, TrimsAndSplitsBeyondAscii) {
    // U+00A0 (no-break space) and U+3000 (ideographic space) are white space too.
    EXPECT_EQ(trim_unicode_space("\xC2\xA0 \t1.2.3\n\xE3\x80\x80"), "1.2.3");
    EXPECT_EQ(trim_unicode_space(" \n "), "");
    EXPECT_EQ(trim_unicode_space(""), "");
    EXPECT_EQ(trim_unicode_space("caf\xC3\xA9"), "caf\xC3\xA9");
    // The literal is split after \x83 because the "c" of "com" is a hex digit and would join the
    // escape. The blank and the em space (U+2003) together form one separator, and blanks at the
    // ends make no empty fields.
    const auto fields = split_unicode_space("  123\t0 \xE2\x80\x83" "com.example.a  ");
    ASSERT_EQ(fields.size(), 3u);
    EXPECT_EQ(fields[0], "123");
    EXPECT_EQ(fields[1], "0");
    EXPECT_EQ(fields[2], "com.example.a");
}

struct Ipv6Case {
    const char* label;
    const char* input;  // any form inet_pton accepts
    const char* canonical;
};

class Rfc5952 : public ::testing::TestWithParam<Ipv6Case> {};

TEST_P(Rfc5952, WritesCanonicalText) {
    const auto& c = GetParam();
    // Going through the 16 address bytes removes the spelling of the input, so the output depends
    // on the address alone.
    platform::Ipv6Bytes bytes{};
    ASSERT_EQ(::inet_pton(AF_INET6, c.input, bytes.data()), 1) << c.input;
    EXPECT_EQ(platform::format_ipv6(bytes), c.canonical);
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, Rfc5952,
    ::testing::Values(
        Ipv6Case{"Unspecified", "0:0:0:0:0:0:0:0", "::"},
        Ipv6Case{"Loopback", "0:0:0:0:0:0:0:1", "::1"},
        Ipv6Case{"LeadingZerosDropped", "2001:0db8:0000:0000:0000:0000:0002:0001", "2001:db8::2:1"},
        Ipv6Case{"LowerCase", "2001:DB8:ABCD:EF01:2345:6789:ABCD:EF01", "2001:db8:abcd:ef01:2345:6789:abcd:ef01"},
        Ipv6Case{"SingleZeroGroupNotCompressed", "2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
        Ipv6Case{"LongestRunWins", "2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},
        Ipv6Case{"FirstOfEqualRunsWins", "2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
        Ipv6Case{"TrailingRun", "fe80:0:0:0:0:0:0:0", "fe80::"},
        Ipv6Case{"LinkLocal", "fe80::1ff:fe23:4567:890a", "fe80::1ff:fe23:4567:890a"},
        Ipv6Case{"Ipv4MappedMixed", "::ffff:192.0.2.1", "::ffff:192.0.2.1"},
        Ipv6Case{"Ipv4MappedZero", "::ffff:0.0.0.0", "::ffff:0.0.0.0"},
        Ipv6Case{"Ipv4CompatibleIsHex", "::1.2.3.4", "::102:304"},
        Ipv6Case{"NearlyMappedIsHex", "::fffe:102:304", "::fffe:102:304"}),
    [](const auto& info) { return std::string(info.param.label); });

// Covers one-, two- and three-digit bytes, including the limits 0 and 255.
TEST(Ipv4Text, DottedDecimalWithoutPadding) {
    EXPECT_EQ(platform::format_ipv4({127, 0, 0, 1}), "127.0.0.1");
    EXPECT_EQ(platform::format_ipv4({0, 0, 0, 0}), "0.0.0.0");
    EXPECT_EQ(platform::format_ipv4({255, 10, 0, 200}), "255.10.0.200");
}

}  // namespace
}  // namespace zelto::telemetry
