#include "config/load.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "config/mapping.h"
#include "config/path_text.h"
#include "utils/file_descriptor.h"
#include "utils/utf8.h"

namespace zelto::config {
namespace {

Result<std::string> read_whole_file(const std::string& path) {
    utils::FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) {
        return make_error(fmt::format("cannot open {}: {}", path, std::strerror(errno)));
    }
    std::string content;
    char buffer[8192];
    for (;;) {
        const auto count = ::read(file.get(), buffer, sizeof buffer);
        if (count == 0) {
            return content;
        }
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            return make_error(fmt::format("cannot read {}: {}", path, std::strerror(errno)));
        }
        content.append(buffer, static_cast<std::size_t>(count));
    }
}

void resolve_against(std::string& value, std::string_view config_dir) {
    if (value.empty() || value.front() != '/') {
        value = join_path(config_dir, value);
    }
}

}  // namespace

void apply_fixups(Config& config, std::string_view config_dir) {
    if (config.protection.quarantine_path.empty()) {
        config.protection.quarantine_path = "/var/veldcrest/quarantine";
    }
    if (config.av.signature_path.empty()) {
        config.av.signature_path = "/var/veldcrest/signatures";
    }
    resolve_against(config.agent.cert_path, config_dir);
    resolve_against(config.agent.key_path, config_dir);
    resolve_against(config.agent.ca_path, config_dir);
    resolve_against(config.logging.file_path, config_dir);
    resolve_against(config.logging.audit_path, config_dir);
}

Result<Config> load_file(const std::string& path) {
    // The path is used as text: a path that is not UTF-8 is read under its replaced form,
    // which normally names no file, so such a candidate fails here.
    const auto text_path = utils::replace_invalid_utf8(path);
    auto content = read_whole_file(text_path);
    if (!content) {
        return content.error();
    }
    if (!utils::is_valid_utf8(*content)) {
        return make_error(fmt::format("{} is not valid UTF-8 text", text_path));
    }
    auto config = parse_config_text(*content);
    if (!config) {
        return make_error(fmt::format("{}: {}", text_path, config.error().message));
    }
    apply_fixups(*config, parent_path(text_path).value_or(""));
    return config;
}

}  // namespace zelto::config
