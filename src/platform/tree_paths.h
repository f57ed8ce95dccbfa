// Paths inside the watched folder trees, as the file watch names them: joined, compared,
// their parents, and the walk of a folder tree. The empty path is the working folder, which
// the system calls name ".". Paths of any length. The folders of a tree are kept as nodes,
// each its own name beside its parent's node, so that a tree however deep costs a name per
// folder, not a whole path each.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace zelto::platform {

/// `directory` and `name` joined by one separator; `name` alone when `directory` is empty.
std::string join(std::string_view directory, std::string_view name);

/// A path kept as the node of the folder holding it and its own name; a node without a
/// parent holds a whole path. Renaming a folder's node renames every path below it.
struct PathNode {
    std::shared_ptr<PathNode> parent;
    std::string name;
};
using PathNodePtr = std::shared_ptr<PathNode>;

/// A node for the whole path `path`.
PathNodePtr path_node(std::string path);

/// The node of the entry `name` of the folder `parent`.
PathNodePtr child_node(PathNodePtr parent, std::string_view name);

/// The path a node stands for.
std::string path_of(const PathNode& node);

/// The watched path as events will name it: without trailing separators (except "/").
std::string watch_path(std::string path);

/// True when `path` is `base` or lies below it.
bool within(std::string_view path, std::string_view base);

/// The directory holding `path`; "" for a relative name without one (the working folder).
std::string parent_of(const std::string& path);

/// The path as the system calls and inotify take it: "." for the working folder.
const std::string& system_path(const std::string& path);

/// True when `path` can be examined (links followed).
bool path_exists(const std::string& path);

/// True when `path` is a directory (links followed).
bool is_directory(const std::string& path);

/// The deepest directory above `path` that exists now.
std::string nearest_existing_directory(const std::string& path);

/// What for_each_entry is given of each entry: the node and the path of its folder, its name,
/// and whether it is a folder (links not followed). It gives the node under which that
/// folder is listed too, or none to pass it over.
using TreeEntry = std::function<PathNodePtr(const PathNodePtr& folder, const std::string& folder_path,
                                            std::string_view name, bool is_dir)>;

/// Lists the folder tree below `root` depth first; a caller that watches a folder places
/// the watch before it gives its node back, so that nothing made in it meanwhile is missed.
/// Folders that cannot be listed are passed over. What waits to be listed is kept as nodes.
void for_each_entry(const PathNodePtr& root, const TreeEntry& entry);

}  // namespace zelto::platform
