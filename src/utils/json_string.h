// JSON strings written straight into a text, as nlohmann::json's compact dump writes them
// (no ASCII escaping of other characters), for texts built without a JSON tree.
#pragma once

#include <string>
#include <string_view>

namespace zelto::utils {

/// Appends `text` as a JSON string, byte for byte what nlohmann::json(text).dump() gives,
/// with ill-formed UTF-8 replaced as the library's "replace" error handler does.
void append_json_string(std::string& out, std::string_view text);

}  // namespace zelto::utils
