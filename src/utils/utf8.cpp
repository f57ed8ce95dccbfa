/*
 * Decodes UTF-8 one sequence at a time, and builds checking, repair and trimming on that one step.
 * Each caller walks the text by adding the returned length, which is at least 1 even for an
 * ill-formed part, so the loops always move on. Runs of ASCII are passed over in blocks first
 * where validity or plain ASCII is the question.
 */
#include "utils/utf8.h"

namespace zelto::utils {

namespace {

bool in_range(unsigned char byte, unsigned char low, unsigned char high) { return byte >= low && byte <= high; }

// Plain ASCII is the common case: skips it eight bytes at a time from `at`.
std::size_t skip_ascii(std::string_view text, std::size_t at) {
    // Stops at the start of a block holding a high byte, or when fewer than eight bytes are left,
    // so callers must still test what follows. Skipped bytes are whole characters, so the offset
    // stays on a sequence boundary.
    while (at + 8 <= text.size()) {
        unsigned char any_high = 0;
        for (std::size_t k = 0; k < 8; ++k) any_high |= static_cast<unsigned char>(text[at + k]);
        if (any_high & 0x80) break;
        at += 8;
    }
    return at;
}

}  // namespace

Utf8Sequence read_utf8_sequence(std::string_view text) {
    const auto lead = static_cast<unsigned char>(text[0]);
    if (lead < 0x80) return {true, 1, lead};
    std::size_t length = 0;
    // The range of the second byte: narrower after some leads, which rules out overlong
    // forms (E0, F0), surrogates (ED) and values beyond U+10FFFF (F4).
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (in_range(lead, 0xC2, 0xDF)) {
        length = 2;
    } else if (in_range(lead, 0xE0, 0xEF)) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (in_range(lead, 0xF0, 0xF4)) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return {false, 1, 0};
    }
    // Keeps the payload bits of the lead: five, four or three for lengths 2, 3 and 4. E2 82 AC
    // starts as 2, becomes 0x82, then 0x20AC.
    char32_t value = lead & (0xFF >> (length + 1));
    for (std::size_t i = 1; i < length; ++i) {
        if (i >= text.size()) return {false, i, 0};
        const auto byte = static_cast<unsigned char>(text[i]);
        const bool fits = i == 1 ? in_range(byte, low, high) : in_range(byte, 0x80, 0xBF);
        // The offending byte is not counted, so it is read again as a possible lead: E2 82 41
        // gives an ill-formed part of length 2, then "A".
        if (!fits) return {false, i, 0};
        value = (value << 6) | (byte & 0x3F);
    }
    return {true, length, value};
}

std::optional<std::size_t> utf8_error_offset(std::string_view text) {
    std::size_t at = 0;
    while ((at = skip_ascii(text, at)) < text.size()) {
        const Utf8Sequence sequence = read_utf8_sequence(text.substr(at));
        // The offset is that of the sequence's lead, even when a later byte is the wrong one.
        if (!sequence.valid) return at;
        at += sequence.length;
    }
    return std::nullopt;
}

bool is_valid_utf8(std::string_view text) { return !utf8_error_offset(text).has_value(); }

bool is_ascii(std::string_view text) {
    for (std::size_t at = skip_ascii(text, 0); at < text.size(); ++at) {
        if (static_cast<unsigned char>(text[at]) >= 0x80) return false;
    }
    return true;
}

std::string replace_invalid_utf8(std::string_view text) {
    const auto first_error = utf8_error_offset(text);
    if (!first_error) return std::string(text);
    std::string out;
    out.reserve(text.size() + 8);
    out.append(text.substr(0, *first_error));
    for (std::size_t at = *first_error; at < text.size();) {
        const Utf8Sequence sequence = read_utf8_sequence(text.substr(at));
        if (sequence.valid) {
            out.append(text.substr(at, sequence.length));
        } else {
            // One ill-formed byte grows to three here, so the text can outgrow the reserved size.
            out.append("\xEF\xBF\xBD");
        }
        at += sequence.length;
    }
    return out;
}

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

std::string_view trim_unicode_space(std::string_view text) {
    // The text's size marks "nothing kept yet"; an all-space text leaves begin at or past end and
    // gives an empty view.
    std::size_t begin = text.size();
    std::size_t end = 0;
    for (std::size_t at = 0; at < text.size();) {
        const Utf8Sequence sequence = read_utf8_sequence(text.substr(at));
        if (!sequence.valid || !is_unicode_space(sequence.code_point)) {
            if (begin == text.size()) begin = at;
            end = at + sequence.length;
        }
        at += sequence.length;
    }
    if (begin >= end) return text.substr(0, 0);
    return text.substr(begin, end - begin);
}

}  // namespace zelto::utils
