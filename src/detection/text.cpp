/*
 * Lowers ASCII byte by byte, hands text with any other byte to ICU, and prints doubles through a
 * stack buffer.
 */
#include "detection/text.h"

#include <charconv>
#include <system_error>

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace zelto::detection {

std::string to_lower(std::string_view text) {
    std::string out(text);
    bool ascii = true;
    for (char& c : out) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x80) {
            ascii = false;
            break;
        }
        if (byte >= 'A' && byte <= 'Z') c = static_cast<char>(byte + ('a' - 'A'));
    }
    if (ascii) return out;

    // Converts the untouched input, not `out`, which may be partly lowered: "AÉ" leaves it as "a"
    // plus the raw bytes.
    icu::UnicodeString wide = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    wide.toLower(icu::Locale::getRoot());
    out.clear();
    wide.toUTF8String(out);
    return out;
}

std::string format_shortest(double value) {
    // Fixed notation without a precision is the shortest fixed text that round-trips.
    char buffer[400];
    // The buffer holds the longest fixed forms: 310 characters for the lowest double, under 330
    // for those near 5e-324.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    if (result.ec != std::errc{}) return fmt::format("{}", value);
    return std::string(buffer, result.ptr);
}

}  // namespace zelto::detection
