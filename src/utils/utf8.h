// UTF-8 as the daemon checks and repairs outside text: well-formed means no overlong
// forms, no surrogates and nothing beyond U+10FFFF; when text is repaired, each ill-formed
// part (the longest start of a sequence that could still have been valid, or one byte)
// becomes one U+FFFD. White space is the Unicode White_Space property.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zelto::utils {

/// One sequence read from the start of a text.
struct Utf8Sequence {
    /// True for a well-formed sequence.
    bool valid = false;
    /// Bytes taken: the whole sequence, or the ill-formed part (at least 1) that one U+FFFD stands for.
    std::size_t length = 0;
    /// The code point of a well-formed sequence, 0 otherwise.
    char32_t code_point = 0;
};

/// Reads the sequence at the start of `text`, which must not be empty.
Utf8Sequence read_utf8_sequence(std::string_view text);

/// Offset of the first byte that does not start or continue a well-formed sequence; none
/// when the whole text is valid.
std::optional<std::size_t> utf8_error_offset(std::string_view text);

/// True when `text` is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

/// True when every byte of `text` is ASCII (below 0x80).
bool is_ascii(std::string_view text);

/// `text` with each ill-formed part replaced by U+FFFD.
std::string replace_invalid_utf8(std::string_view text);

/// True for the code points of the Unicode White_Space property.
bool is_unicode_space(char32_t code_point);

/// `text` without leading and trailing Unicode white space (ill-formed parts are never space).
std::string_view trim_unicode_space(std::string_view text);

}  // namespace zelto::utils
