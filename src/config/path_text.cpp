#include "config/path_text.h"

namespace zelto::config {
namespace {

// Drops trailing separators and trailing "." components that follow a separator, as they
// name the same directory; a lone "/" (the root) is kept, and so is a leading ".".
std::string_view trim_back(std::string_view path) {
    for (;;) {
        while (path.size() > 1 && path.back() == '/') {
            path.remove_suffix(1);
        }
        if (path.size() >= 2 && path.ends_with("/.")) {
            path.remove_suffix(1);
            continue;
        }
        return path;
    }
}

}  // namespace

std::optional<std::string> parent_path(std::string_view path) {
    path = trim_back(path);
    if (path.empty() || path == "/") {
        return std::nullopt;
    }
    const auto slash = path.rfind('/');
    if (slash == std::string_view::npos) {
        return std::string();
    }
    if (slash == 0) {
        return std::string("/");
    }
    return std::string(trim_back(path.substr(0, slash)));
}

std::string join_path(std::string_view dir, std::string_view name) {
    std::string joined(dir);
    if (!joined.empty() && joined.back() != '/') {
        joined.push_back('/');
    }
    joined.append(name);
    return joined;
}

}  // namespace zelto::config
