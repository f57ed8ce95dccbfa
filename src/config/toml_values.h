// Conversion of single TOML values to the value types of the configuration model, with
// the rejection messages of the mapping. Used by config/mapping.cpp.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <toml++/toml.h>

#include "utils/result.h"

namespace zelto::config {

/// The offending value as rejection messages show it: its kind, and the value itself for
/// a plain value (`string "x"`, "integer `-1`", "floating-point `10.0`", "table").
std::string describe_value(const toml::node& node);

/// "invalid type: {value}, expected {expected}".
Error invalid_type(const toml::node& node, std::string_view expected);

/// A TOML boolean.
Result<bool> to_boolean(const toml::node& node);

/// A TOML string.
Result<std::string> to_text(const toml::node& node);

/// A TOML integer that is not negative; `type_name` names the number type in messages.
Result<std::uint64_t> to_unsigned(const toml::node& node, std::string_view type_name);

/// A TOML array whose elements are all strings.
Result<std::vector<std::string>> to_text_list(const toml::node& node);

}  // namespace zelto::config
