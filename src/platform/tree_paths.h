// Paths inside the watched folder trees, as the file watch names them: joined, compared,
// their parents, and the walk of a folder tree. The empty path is the working folder, which
// the system calls name ".". Paths of any length.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace zelto::platform {

/// `directory` and `name` joined by one separator; `name` alone when `directory` is empty.
std::string join(std::string_view directory, std::string_view name);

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

/// Lists the folder tree below `root` depth first. `entry` is given each entry's path and
/// whether it is a folder (links not followed), and tells whether to list that folder too;
/// a caller that watches it places the watch there first, so that nothing made in it
/// meanwhile is missed. Folders that cannot be listed are passed over.
void for_each_entry(const std::string& root, const std::function<bool(const std::string&, bool)>& entry);

}  // namespace zelto::platform
