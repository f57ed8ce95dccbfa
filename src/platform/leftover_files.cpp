#include "platform/leftover_files.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "logging/log.h"
#include "utils/log_text.h"

namespace zelto::platform {

void remove_leftover_files(const std::string& directory, std::string_view prefix, std::string_view log_target) {
    std::error_code error;
    std::filesystem::directory_iterator entries(directory, error);
    if (error) return;  // no directory yet: nothing was left
    for (const auto& entry : entries) {
        const std::string name = entry.path().filename().string();
        if (name.size() <= prefix.size() || !name.starts_with(prefix)) continue;
        // A folder is not one of ours; a link is removed itself, whatever it leads to.
        if (entry.symlink_status(error).type() == std::filesystem::file_type::directory) continue;
        if (::unlink(entry.path().c_str()) != 0 && errno != ENOENT) {
            logging::warn(log_target, "Could not remove the leftover temporary file {}: {}",
                          utils::quoted_log_text(entry.path().string()), std::strerror(errno));
        }
    }
}

}  // namespace zelto::platform
