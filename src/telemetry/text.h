// Text helpers of the collectors: UTF-8 checking and repair (every record value must be
// valid UTF-8 before it goes into JSON), and white space as Unicode defines it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelto::telemetry {

/// Offset of the first byte that does not start or continue a well-formed UTF-8 sequence;
/// none when the whole text is valid.
std::optional<std::size_t> utf8_error_offset(std::string_view text);

/// True when the text is valid UTF-8.
bool is_valid_utf8(std::string_view text);

/// The text with each ill-formed sequence (its maximal valid prefix, or one byte) replaced
/// by U+FFFD.
std::string to_valid_utf8(std::string_view text);

/// True for the code points of the Unicode White_Space property.
bool is_unicode_space(char32_t code_point);

/// The text without leading and trailing Unicode white space.
std::string_view trim_unicode_space(std::string_view text);

/// The fields of the text between runs of Unicode white space.
std::vector<std::string_view> split_unicode_space(std::string_view text);

}  // namespace zelto::telemetry
