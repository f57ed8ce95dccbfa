#include "platform/tree_paths.h"

#include <dirent.h>
#include <sys/stat.h>

#include <utility>
#include <vector>

#include "platform/reachable_path.h"

namespace zelto::platform {

std::string join(std::string_view directory, std::string_view name) {
    if (directory.empty()) return std::string(name);
    std::string path(directory);
    if (path.back() != '/') path += '/';
    path += name;
    return path;
}

std::string watch_path(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

bool within(std::string_view path, std::string_view base) {
    if (!path.starts_with(base)) return false;
    if (path.size() == base.size()) return true;
    return base.empty() || base.back() == '/' || path[base.size()] == '/';
}

std::string parent_of(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return {};
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

const std::string& system_path(const std::string& path) {
    static const std::string kWorkingDirectory = ".";
    return path.empty() ? kWorkingDirectory : path;
}

bool path_exists(const std::string& path) {
    struct stat info {};
    return stat_path(system_path(path), info) == 0;
}

bool is_directory(const std::string& path) {
    struct stat info {};
    return stat_path(system_path(path), info) == 0 && S_ISDIR(info.st_mode);
}

void for_each_entry(const std::string& root, const std::function<bool(const std::string&, bool)>& entry) {
    std::vector<std::string> directories{root};
    while (!directories.empty()) {
        const std::string directory = std::move(directories.back());
        directories.pop_back();
        DIR* stream = open_directory(system_path(directory));
        if (stream == nullptr) continue;
        while (const dirent* found = ::readdir(stream)) {
            const std::string_view name = found->d_name;
            if (name == "." || name == "..") continue;
            std::string path = join(directory, name);
            bool is_dir = found->d_type == DT_DIR;
            if (found->d_type == DT_UNKNOWN) {
                struct stat info {};
                is_dir = lstat_path(path, info) == 0 && S_ISDIR(info.st_mode);
            }
            if (entry(path, is_dir) && is_dir) directories.push_back(std::move(path));
        }
        ::closedir(stream);
    }
}

std::string nearest_existing_directory(const std::string& path) {
    std::string directory = parent_of(path);
    while (!directory.empty() && directory != "/" && !is_directory(directory)) directory = parent_of(directory);
    return directory;
}

}  // namespace zelto::platform
