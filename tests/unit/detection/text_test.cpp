/*
 * Pins the exact output of two text helpers, full Unicode lowercasing of UTF-8 text and the
 * shortest decimal form of a double, with non-ASCII input spelled as byte escapes so that the
 * source encoding plays no part.
 */
#include "detection/text.h"

#include <string>

#include <gtest/gtest.h>

namespace zelto::detection {
namespace {

TEST(ToLower, AsciiAndFullUnicode) {
    EXPECT_EQ(to_lower("Suspicious.EXE"), "suspicious.exe");
    EXPECT_EQ(to_lower("C:\\Users\\Public\\X.EXE"), "c:\\users\\public\\x.exe");
    EXPECT_EQ(to_lower(""), "");
    EXPECT_EQ(to_lower("\xC3\x84\xC3\x96\xC3\x9C-ABC"), "\xC3\xA4\xC3\xB6\xC3\xBC-abc");    // ÄÖÜ
    EXPECT_EQ(to_lower("\xCE\xA3\xCE\x9F\xCE\xA3"), "\xCF\x83\xCE\xBF\xCF\x82");            // ΣΟΣ, final sigma
    EXPECT_EQ(to_lower("\xD0\x9F\xD0\xA0\xD0\x98"), "\xD0\xBF\xD1\x80\xD0\xB8");            // ПРИ
    // Root locale, not Turkish: capital I is i, dotted capital I keeps its dot.
    EXPECT_EQ(to_lower("I"), "i");
    // One character becomes two, i and the combining dot U+0307, so two bytes grow to three.
    EXPECT_EQ(to_lower("\xC4\xB0"), "i\xCC\x87");
}

TEST(FormatShortest, RoundTripDecimalForms) {
    EXPECT_EQ(format_shortest(0.85), "0.85");
    EXPECT_EQ(format_shortest(0.95), "0.95");
    EXPECT_EQ(format_shortest(0.8), "0.8");
    EXPECT_EQ(format_shortest(1.0), "1");
    EXPECT_EQ(format_shortest(0.0), "0");
    EXPECT_EQ(format_shortest(7.0), "7");
    EXPECT_EQ(format_shortest(-1.0), "-1");
    // The sum is not the double nearest to 0.3, so it takes 17 digits to read the same value back.
    EXPECT_EQ(format_shortest(0.1 + 0.2), "0.30000000000000004");
    EXPECT_EQ(format_shortest(1e-7), "0.0000001");
    EXPECT_EQ(format_shortest(1e21), "1000000000000000000000");
}

}  // namespace
}  // namespace zelto::detection
