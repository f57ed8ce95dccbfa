#include "config/load.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "config/base_path.h"
#include "config/defaults.h"
#include "config/path_text.h"
#include "utils/log_text.h"

namespace zelto::config {

std::vector<std::string> candidate_paths(const std::string& base_path) {
    const auto parent = parent_path(base_path);
    auto beside_executable =
        parent && !parent->empty() ? join_path(*parent, "config.toml") : std::string("config.toml");
    return {"/etc/zelto/config.toml", "/usr/local/etc/zelto/config.toml",
            std::move(beside_executable), "config.toml"};
}

Config load_config_from(const std::vector<std::string>& candidates) {
    for (const auto& candidate : candidates) {
        struct stat metadata {};
        if (::stat(candidate.c_str(), &metadata) != 0) {
            continue;  // missing, a dangling link, or a directory on the way not searchable
        }
        auto loaded = load_file(candidate);
        if (!loaded) {
            // A file that is there but cannot be used is named with the reason, so that a
            // daemon on other settings than the user wrote says why.
            fmt::print(stderr, "Skipped config file {}: {}\n", candidate, loaded.error().message);
            continue;
        }
        fmt::print(stderr, "Loaded config from: {}\n", utils::log_text(candidate));
        return std::move(loaded).value();
    }
    auto config = default_config();
    fmt::print(stderr, "Using default config (no config file found)\n");
    return config;
}

Config load_config() { return load_config_from(candidate_paths(get_base_path())); }

}  // namespace zelto::config
