/*
 * Handles paths as plain strings, asks the file system about them, and walks folder trees through
 * nodes that share their parents. In the walk, for_each_entry builds a folder's path from its
 * node, lists it and hands each entry to the callback, whose returned node puts a subfolder on the
 * waiting list. Before a path that may be empty reaches a system call, system_path turns it into
 * ".".
 */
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
    // The match must end at a separator: "/ab" starts with "/a" but is not within it. A base of
    // "/" already ends in one, and an empty base takes in every path.
    return base.empty() || base.back() == '/' || path[base.size()] == '/';
}

std::string parent_of(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return {};
    // The parent of "/a" is "/"; cutting at the slash would give the empty path, which means the
    // working folder.
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

const std::string& system_path(const std::string& path) {
    static const std::string kWorkingDirectory = ".";
    // Returns a reference to the argument itself unless it is empty, so a result taken from a
    // temporary must not outlive the full expression.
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

PathNodePtr path_node(std::string path) {
    auto node = std::make_shared<PathNode>();
    node->name = std::move(path);
    return node;
}

PathNodePtr child_node(PathNodePtr parent, std::string_view name) {
    auto node = std::make_shared<PathNode>();
    node->parent = std::move(parent);
    node->name = name;
    return node;
}

std::string path_of(const PathNode& node) {
    std::vector<const PathNode*> chain;
    std::size_t size = 0;
    for (const PathNode* at = &node; at != nullptr; at = at->parent.get()) {
        chain.push_back(at);
        // One extra for each separator, so the reserved size is enough for the whole path.
        size += at->name.size() + 1;
    }
    std::string path;
    path.reserve(size);
    for (auto at = chain.rbegin(); at != chain.rend(); ++at) {
        if (!path.empty() && path.back() != '/') path += '/';
        path += (*at)->name;
    }
    return path;
}

void for_each_entry(const PathNodePtr& root, const TreeEntry& entry) {
    std::vector<PathNodePtr> directories{root};
    while (!directories.empty()) {
        const PathNodePtr directory = std::move(directories.back());
        directories.pop_back();
        // The path is built only when the folder's turn comes, so a node renamed while waiting is
        // listed under its new name.
        const std::string directory_path = path_of(*directory);
        DIR* stream = open_directory(system_path(directory_path));
        if (stream == nullptr) continue;
        while (const dirent* found = ::readdir(stream)) {
            const std::string_view name = found->d_name;
            if (name == "." || name == "..") continue;
            bool is_dir = found->d_type == DT_DIR;
            if (found->d_type == DT_UNKNOWN) {
                struct stat info {};
                // Some file systems do not fill in d_type. lstat does not follow links, so a link
                // to a folder is no folder here, just as with DT_DIR.
                is_dir = lstat_path(join(directory_path, name), info) == 0 && S_ISDIR(info.st_mode);
            }
            // The name points into the directory entry, which the next readdir may overwrite, so a
            // callback that keeps it must copy it, as child_node does.
            PathNodePtr listed = entry(directory, directory_path, name, is_dir);
            if (listed && is_dir) directories.push_back(std::move(listed));
        }
        ::closedir(stream);
    }
}

std::string nearest_existing_directory(const std::string& path) {
    // The walk up must stop at "/" by name, because parent_of("/") is "/" again and the loop would
    // not end if that test failed.
    std::string directory = parent_of(path);
    while (!directory.empty() && directory != "/" && !is_directory(directory)) directory = parent_of(directory);
    return directory;
}

}  // namespace zelto::platform
