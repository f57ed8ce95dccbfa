#include "config/served_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "utils/utf8.h"

namespace zelto::config {
namespace {

std::string system_text(int error) { return std::system_category().message(error); }

/// Empty when `directory` is (or has been made) a folder the daemon may create files in,
/// else why not.
std::string unusable_because(const std::string& directory) {
    std::error_code error;
    std::filesystem::create_directories(directory, error);
    if (error) return fmt::format("cannot create {}: {}", directory, error.message());
    struct stat info {};
    if (::stat(directory.c_str(), &info) != 0) return fmt::format("cannot open {}: {}", directory, system_text(errno));
    if (!S_ISDIR(info.st_mode)) return fmt::format("{} is not a folder", directory);
    // The effective ids decide what the daemon may write.
    if (::faccessat(AT_FDCWD, directory.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
        return fmt::format("cannot write {}: {}", directory, system_text(errno));
    return {};
}

ServedFiles in_directory(std::string directory) {
    ServedFiles files;
    files.alert_log = directory + "/alert.log";
    files.inventory = directory + "/inventory.json";
    files.directory = std::move(directory);
    return files;
}

}  // namespace

std::string fallback_served_directory(const char* home) {
    const std::string_view base = (home != nullptr && utils::is_valid_utf8(home)) ? home : "/root";
    return fmt::format("{}/.veldcrest", base);
}

ServedFiles choose_served_files(const std::string& preferred, const char* home) {
    std::string reason = unusable_because(preferred);
    if (reason.empty()) return in_directory(preferred);
    ServedFiles files = in_directory(fallback_served_directory(home));
    // Owner-only, as the dashboard makes it; an existing folder keeps its mode.
    if (::mkdir(files.directory.c_str(), 0700) != 0 && errno != EEXIST) {
        reason += fmt::format("; cannot create {}: {}", files.directory, system_text(errno));
    }
    files.fallback_reason = std::move(reason);
    return files;
}

const ServedFiles& served_files() {
    static const ServedFiles files = choose_served_files(kServedFilesDirectory, std::getenv("HOME"));
    return files;
}

}  // namespace zelto::config
