// The directory of the running executable, as the system reports the executable's path.
#pragma once

#include <optional>
#include <string>

namespace zelto {

/// Directory that contains the running executable: its reported path without the last
/// component, neither made absolute nor with links resolved ("." for "./zelto-agent",
/// "" for a bare name); "." when the path is unknown or has no parent. Never fails.
std::string get_base_path();

/// The rule of get_base_path applied to a given executable path (none: path unknown).
std::string base_path_for(const std::optional<std::string>& executable);

}  // namespace zelto
