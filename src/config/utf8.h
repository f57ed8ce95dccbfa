// UTF-8 checks used when reading the configuration file and the environment.
#pragma once

#include <string>
#include <string_view>

namespace zelto::config {

/// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or values
/// beyond U+10FFFF).
bool is_valid_utf8(std::string_view text);

/// `text` with each ill-formed sequence (its maximal invalid part) replaced by U+FFFD.
std::string replace_invalid_utf8(std::string_view text);

}  // namespace zelto::config
