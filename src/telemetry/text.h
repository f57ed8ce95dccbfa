// Text helpers of the collectors: UTF-8 checking and repair (every record value must be
// valid UTF-8 before it goes into JSON), and white space as Unicode defines it. The rules
// are those of utils/utf8.h; the collectors use them under the names below.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "utils/utf8.h"

namespace zelto::telemetry {

using utils::is_unicode_space;
using utils::is_valid_utf8;
using utils::trim_unicode_space;
using utils::utf8_error_offset;

/// The text with each ill-formed sequence (its maximal valid prefix, or one byte) replaced
/// by U+FFFD.
inline std::string to_valid_utf8(std::string_view text) { return utils::replace_invalid_utf8(text); }

/// The fields of the text between runs of Unicode white space.
std::vector<std::string_view> split_unicode_space(std::string_view text);

}  // namespace zelto::telemetry
