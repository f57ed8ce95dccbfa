#include "config/load.h"

#include <fmt/format.h>

#include "config/mapping.h"
#include "config/path_text.h"
#include "platform/file_read.h"
#include "utils/utf8.h"

namespace zelto::config {
namespace {

/// The whole file. Only a regular file is read, and it is opened without waiting, so that
/// a FIFO or a device at a candidate path is passed over instead of hanging the start.
Result<std::string> read_whole_file(const std::string& path) {
    auto content = platform::read_regular_file(path);
    if (!content) return make_error(fmt::format("cannot read the file: {}", content.error().message));
    return content;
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
        return make_error("the file is not valid UTF-8 text");
    }
    auto config = parse_config_text(*content);
    if (!config) {
        return config.error();
    }
    apply_fixups(*config, parent_path(text_path).value_or(""));
    return config;
}

}  // namespace zelto::config
