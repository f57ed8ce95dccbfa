// The mapping from a parsed config.toml onto Config: sections and keys are matched byte
// for byte, unknown entries are skipped, every key not marked optional must be present,
// and a section may be written as a table (read by key) or as an array (read by position).
// The first fault rejects the whole document with one readable message.
#pragma once

#include <string>
#include <string_view>

#include <toml++/toml.h>

#include "config/config.h"
#include "utils/result.h"

namespace zelto::config {

/// Maps the root table of a parsed document onto a complete Config, or gives the message
/// of the first fault met in document order ("missing field `tunnel`", ...).
Result<Config> map_config(const toml::table& root);

/// Parses TOML text (a leading UTF-8 byte-order mark is allowed) and maps it; a document
/// the TOML reader refuses (bad syntax, a key or table defined twice) is an error too.
Result<Config> parse_config_text(std::string_view text);

/// The TOML document of `config`, as the mapping reads it back: every section and key in
/// the daemon's order ("[section]" lines, "key = value" lines, a blank line between
/// sections, no final line feed), optional keys only when they hold a value, every value
/// written by toml++ so that any text reads back exactly.
std::string render_config_text(const Config& config);

}  // namespace zelto::config
