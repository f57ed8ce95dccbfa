// Removal of the temporary files that a writer of the daemon left behind when it was
// killed or crashed between creating a file and renaming it into place.
#pragma once

#include <string>
#include <string_view>

namespace zelto::platform {

/// Removes every entry of `directory` whose name starts with `prefix` and is longer than it,
/// except folders; no link is followed (a link itself is removed). A missing directory is
/// nothing left; a file that cannot be removed is logged under `log_target`.
void remove_leftover_files(const std::string& directory, std::string_view prefix, std::string_view log_target);

}  // namespace zelto::platform
