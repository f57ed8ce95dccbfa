// Path arithmetic on path text, without touching the file system: the parent of a path
// and the joining of a directory with a relative name.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zelto::config {

/// The path without its last component, trailing separators and "." components
/// disregarded: "/opt/agent/zelto-agent" -> "/opt/agent", "./zelto-agent" -> ".",
/// "zelto-agent" -> "" (a bare name's parent is the empty path), "/x" -> "/".
/// None for the empty path and the root directory, which have no parent.
std::optional<std::string> parent_path(std::string_view path);

/// `dir`, one "/", then `name` ("name" alone when `dir` is empty; no second "/" when `dir`
/// already ends with one). `name` is taken to be relative.
std::string join_path(std::string_view dir, std::string_view name);

}  // namespace zelto::config
