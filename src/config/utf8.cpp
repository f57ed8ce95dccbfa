/*
 * Checks text for well-formed UTF-8 and repairs text that is not. Both public functions walk the
 * text with read_sequence, which judges one sequence and says how many bytes to step over. That
 * length is at least 1 even for bad input, so the walks always end; empty text is valid and stays
 * empty.
 */
#include "config/utf8.h"

#include <cstddef>

namespace zelto::config {
namespace {

struct Sequence {
    bool valid;
    std::size_t length;  // bytes taken: the whole sequence, or its invalid part
};

bool in_range(unsigned char byte, unsigned char low, unsigned char high) {
    return byte >= low && byte <= high;
}

// Reads the sequence that starts at `at`; for an ill-formed one, `length` covers the lead
// byte and the continuation bytes that were still acceptable, so that one replacement
// character stands for them.
Sequence read_sequence(std::string_view text, std::size_t at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    if (lead < 0x80) {
        return {true, 1};
    }
    std::size_t continuation = 0;
    // The narrowed bounds of the second byte keep out what the lead byte alone cannot: after E0,
    // overlong forms below U+0800; after ED, surrogates (ED A0 80 would be U+D800); after F0,
    // overlong forms below U+10000; after F4, values past U+10FFFF.
    unsigned char second_low = 0x80;
    unsigned char second_high = 0xBF;
    if (in_range(lead, 0xC2, 0xDF)) {
        continuation = 1;
    } else if (lead == 0xE0) {
        continuation = 2;
        second_low = 0xA0;
    } else if (in_range(lead, 0xE1, 0xEC) || lead == 0xEE || lead == 0xEF) {
        continuation = 2;
    } else if (lead == 0xED) {
        continuation = 2;
        second_high = 0x9F;
    } else if (lead == 0xF0) {
        continuation = 3;
        second_low = 0x90;
    } else if (in_range(lead, 0xF1, 0xF3)) {
        continuation = 3;
    } else if (lead == 0xF4) {
        continuation = 3;
        second_high = 0x8F;
    } else {
        return {false, 1};
    }
    for (std::size_t i = 1; i <= continuation; ++i) {
        if (at + i >= text.size()) {
            // The text ends inside the sequence: E2 82 at the end gives length 2, one replacement
            // for both bytes.
            return {false, i};
        }
        const auto byte = static_cast<unsigned char>(text[at + i]);
        const bool ok = i == 1 ? in_range(byte, second_low, second_high) : in_range(byte, 0x80, 0xBF);
        if (!ok) {
            // The refused byte is not counted, so the next read starts at it: in E2 41 only E2 is
            // replaced and the 'A' is kept.
            return {false, i};
        }
    }
    return {true, continuation + 1};
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        const auto sequence = read_sequence(text, at);
        if (!sequence.valid) {
            return false;
        }
        at += sequence.length;
    }
    return true;
}

std::string replace_invalid_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const auto sequence = read_sequence(text, at);
        if (sequence.valid) {
            out.append(text.substr(at, sequence.length));
        } else {
            out.append("\xEF\xBF\xBD");
        }
        at += sequence.length;
    }
    return out;
}

}  // namespace zelto::config
