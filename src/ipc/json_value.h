// Parses text from the local API's files into a generic JSON value, with a nesting limit
// so that a hostile line cannot exhaust the stack, and writes answers in compact form.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zelto::ipc {

/// Deepest nesting of arrays and objects that a parsed value may have.
inline constexpr std::size_t kMaxJsonDepth = 64;

/// The one JSON value that `text` holds (white space around it allowed, nothing else, no
/// byte-order mark); none when it does not parse or nests deeper than `max_depth`.
std::optional<nlohmann::json> parse_json_value(std::string_view text, std::size_t max_depth = kMaxJsonDepth);

/// Compact text of `value`, keys in ascending byte order, invalid UTF-8 replaced, and the
/// characters that end lines or reorder text for some readers written as \u escapes.
std::string compact_json(const nlohmann::json& value);

/// True when `text` is one JSON value written exactly as compact_json() writes it (the form
/// the daemon's own alert lines take), so that compact_json(*parse_json_value(text, max_depth))
/// would give `text` itself. A cautious check, much cheaper than the parse: it says false for
/// whatever it is not sure of (white space, bytes beyond ASCII, \u and \/ escapes, fractions,
/// exponents, integers of more than 18 digits, keys out of order or escaped, nesting beyond
/// `max_depth`), and the caller then parses the text.
bool is_compact_json(std::string_view text, std::size_t max_depth = kMaxJsonDepth);

}  // namespace zelto::ipc
