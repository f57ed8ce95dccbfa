// The path of the running executable as it was executed: the text handed to exec,
// neither made absolute nor with its links resolved.
#pragma once

#include <optional>
#include <string>

namespace zelto::platform {

/// Path of the running executable exactly as it was executed (so "./zelto-agent" stays
/// relative); none when the system does not report it.
std::optional<std::string> executable_path();

}  // namespace zelto::platform
