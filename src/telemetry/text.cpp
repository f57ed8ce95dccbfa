#include "telemetry/text.h"

namespace zelto::telemetry {

namespace {

// Length of the well-formed sequence at the start of `text` (Unicode table 3-7), or 0 with
// `bad` set to the length of its maximal valid prefix (at least 1).
std::size_t sequence_length(std::string_view text, std::size_t& bad, char32_t& code_point) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    bad = 1;
    if (lead < 0x80) {
        code_point = lead;
        return 1;
    }
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    char32_t value = lead & (0xFF >> (length + 1));
    for (std::size_t i = 1; i < length; ++i) {
        if (i >= text.size()) return 0;
        const unsigned char next = byte(i);
        const unsigned char lo = i == 1 ? low : 0x80;
        const unsigned char hi = i == 1 ? high : 0xBF;
        if (next < lo || next > hi) return 0;
        value = (value << 6) | (next & 0x3F);
        bad = i + 1;
    }
    code_point = value;
    return length;
}

}  // namespace

std::optional<std::size_t> utf8_error_offset(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t bad = 0;
        char32_t code_point = 0;
        const std::size_t length = sequence_length(text.substr(i), bad, code_point);
        if (length == 0) return i;
        i += length;
    }
    return std::nullopt;
}

bool is_valid_utf8(std::string_view text) { return !utf8_error_offset(text).has_value(); }

std::string to_valid_utf8(std::string_view text) {
    if (is_valid_utf8(text)) return std::string(text);
    std::string out;
    out.reserve(text.size() + 8);
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t bad = 0;
        char32_t code_point = 0;
        const std::size_t length = sequence_length(text.substr(i), bad, code_point);
        if (length == 0) {
            out += "\xEF\xBF\xBD";
            i += bad;
        } else {
            out.append(text.substr(i, length));
            i += length;
        }
    }
    return out;
}

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

namespace {

// Walks the text one code point (or one ill-formed byte run, never a space) at a time.
template <class F>
void for_each_code_point(std::string_view text, F&& f) {
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t bad = 0;
        char32_t code_point = 0;
        const std::size_t length = sequence_length(text.substr(i), bad, code_point);
        const std::size_t step = length == 0 ? bad : length;
        f(i, step, length != 0 && is_unicode_space(code_point));
        i += step;
    }
}

}  // namespace

std::string_view trim_unicode_space(std::string_view text) {
    std::size_t begin = text.size();
    std::size_t end = 0;
    for_each_code_point(text, [&](std::size_t at, std::size_t step, bool space) {
        if (space) return;
        if (begin == text.size()) begin = at;
        end = at + step;
    });
    if (begin >= end) return text.substr(0, 0);
    return text.substr(begin, end - begin);
}

std::vector<std::string_view> split_unicode_space(std::string_view text) {
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    bool in_field = false;
    for_each_code_point(text, [&](std::size_t at, std::size_t step, bool space) {
        if (space) {
            if (in_field) fields.push_back(text.substr(start, at - start));
            in_field = false;
        } else if (!in_field) {
            in_field = true;
            start = at;
        }
        (void)step;
    });
    if (in_field) fields.push_back(text.substr(start));
    return fields;
}

}  // namespace zelto::telemetry
