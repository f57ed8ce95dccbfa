/*
 * Builds one list of installed applications from two sources. One path runs the report tool,
 * checks its output and turns the JSON items into records; the other walks the applications
 * directory and makes a record from the Info.plist of each .app entry. A source that fails is
 * logged or skipped and yields an empty list, so the other still counts. The merge then sorts by
 * name and drops repeats, relying on both paths having set the name key.
 */
#include "telemetry/apps.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include <nlohmann/json.hpp>

#include "logging/log.h"
#include "platform/command.h"
#include "platform/file_read.h"
#include "telemetry/text.h"
#include "utils/log_text.h"

namespace zelto::telemetry::apps {

namespace {

constexpr std::string_view kTarget = "zelto_agent::telemetry::apps";
constexpr std::chrono::seconds kProfilerTimeout{120};
constexpr std::size_t kProfilerOutputCap = 64 * 1024 * 1024;
constexpr std::size_t kPlistCap = 4 * 1024 * 1024;
constexpr std::size_t kMaxJsonDepth = 64;

using nlohmann::json;

// Checks syntax and nesting without building a tree, so that a report nested thousands of
// levels deep is refused before a tree would recurse on it.
class DepthCheck : public nlohmann::json_sax<json> {
public:
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    // Counts the containers now open, objects and arrays together. Returning false ends the parse,
    // so 64 nested levels pass and the opening of a 65th refuses the whole report.
    bool start_object(std::size_t) override { return ++depth_ <= kMaxJsonDepth; }
    bool key(string_t&) override { return true; }
    bool end_object() override {
        --depth_;
        return true;
    }
    bool start_array(std::size_t) override { return ++depth_ <= kMaxJsonDepth; }
    bool end_array() override {
        --depth_;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

private:
    std::size_t depth_ = 0;
};

// A missing key and a value that is not text both become the empty string, so a get of the wrong
// type never throws.
std::string text_or_empty(const json& item, const char* key) {
    const auto it = item.find(key);
    return it != item.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::vector<events::AppRecord> profiler_records(const AppsSources& sources) {
    platform::CommandOptions options;
    options.timeout = kProfilerTimeout;
    options.output_cap = kProfilerOutputCap;
    options.stop = sources.stop;
    const auto result =
        platform::run_command(sources.system_profiler, {"SPApplicationsDataType", "-json"}, options);
    if (!result) {
        logging::warn(kTarget, "system_profiler not available: {}", utils::log_text(result.error().message));
        return {};
    }
    // The exit code is optional: a run that ended without one is treated like a failing one, and
    // its output is dropped even if some was written.
    if (!result->exit_code || *result->exit_code != 0) {
        logging::warn(kTarget, "system_profiler returned non-zero exit code");
        return {};
    }
    // Checked before parsing, so that bad bytes are logged with their offset; the parser itself
    // reports nothing on failure.
    if (const auto bad = utf8_error_offset(result->stdout_text)) {
        logging::warn(kTarget, "system_profiler output not valid UTF-8: {}",
                      fmt::format("invalid UTF-8 sequence at byte {}", *bad));
        return {};
    }
    return parse_system_profiler_output(result->stdout_text);
}

// The size test comes first because size() - 4 would wrap around for shorter names. The comparison
// is case-sensitive, and the bare name ".app" passes.
bool ends_with_app(std::string_view name) {
    return name.size() >= 4 && name.substr(name.size() - 4) == ".app";
}

std::string join_path(std::string_view dir, std::string_view name) {
    std::string path(dir);
    if (path.empty() || path.back() != '/') path += '/';
    path += name;
    return path;
}

}  // namespace

std::optional<std::string> extract_plist_value(std::string_view plist, std::string_view key) {
    const std::string key_element = "<key>" + std::string(key) + "</key>";
    const auto key_at = plist.find(key_element);
    if (key_at == std::string_view::npos) return std::nullopt;
    // The search for the value starts behind the key element, so string elements of earlier keys
    // are not considered.
    const std::string_view after_key = plist.substr(key_at + key_element.size());
    constexpr std::string_view open = "<string>";
    constexpr std::string_view close = "</string>";
    const auto open_at = after_key.find(open);
    if (open_at == std::string_view::npos) return std::nullopt;
    const std::string_view after_open = after_key.substr(open_at + open.size());
    const auto close_at = after_open.find(close);
    if (close_at == std::string_view::npos) return std::nullopt;
    // An empty element gives an empty text, not nullopt; callers that fall back on nullopt
    // therefore keep the empty value.
    return std::string(trim_unicode_space(after_open.substr(0, close_at)));
}

std::vector<events::AppRecord> parse_system_profiler_output(std::string_view json_text) {
    DepthCheck check;
    // This pass must come first: the tree is built only for text already known to be well formed
    // and at most 64 levels deep.
    if (!json::sax_parse(json_text.begin(), json_text.end(), &check)) return {};
    // With exceptions turned off, a failed parse gives a discarded value, which the is_object test
    // below turns away.
    const json report = json::parse(json_text.begin(), json_text.end(), nullptr, false);
    if (!report.is_object()) return {};
    const auto items = report.find("SPApplicationsDataType");
    if (items == report.end() || !items->is_array()) return {};

    std::vector<events::AppRecord> records;
    for (const auto& item : *items) {
        if (!item.is_object()) continue;
        const auto name = item.find("_name");
        if (name == item.end() || !name->is_string()) continue;
        events::AppRecord record;
        record["name"] = name->get<std::string>();
        record["version"] = text_or_empty(item, "version");
        // Unlike version and publisher, path is left out of the record when the report has none,
        // so readers must not assume the key exists.
        if (const auto path = item.find("path"); path != item.end() && path->is_string()) {
            record["path"] = path->get<std::string>();
        }
        record["publisher"] = text_or_empty(item, "obtained_from");
        record["install_date"] = "";
        records.push_back(std::move(record));
    }
    return records;
}

std::optional<events::AppRecord> bundle_record(std::string_view dir, std::string_view file_name,
                                       std::string_view plist) {
    if (!ends_with_app(file_name)) return std::nullopt;
    // Strips repeated suffixes: "Notes.app.app" becomes "Notes", and ".app" becomes an empty name.
    // The path below keeps the full file name.
    std::string_view name = file_name;
    while (ends_with_app(name)) name.remove_suffix(4);

    events::AppRecord record;
    record["name"] = to_valid_utf8(name);
    auto version = extract_plist_value(plist, "CFBundleShortVersionString");
    // The build version stands in only when the short version has no value at all; one that is
    // present but empty is kept.
    if (!version) version = extract_plist_value(plist, "CFBundleVersion");
    record["version"] = version.value_or("");
    record["path"] = to_valid_utf8(join_path(dir, file_name));
    record["publisher"] = extract_plist_value(plist, "NSHumanReadableCopyright").value_or("");
    record["install_date"] = "";
    return record;
}

std::vector<events::AppRecord> scan_applications_dir(const std::string& dir) {
    // The deleter closes the stream on each way out, and unique_ptr does not call it for a null
    // stream.
    const std::unique_ptr<DIR, int (*)(DIR*)> stream(::opendir(dir.c_str()), &::closedir);
    if (!stream) {
        // Saved at once, since the logging calls may change errno.
        const int error = errno;
        logging::warn(kTarget, "Failed to read /Applications directory: {}", std::strerror(error));
        return {};
    }
    std::vector<events::AppRecord> records;
    while (const dirent* entry = ::readdir(stream.get())) {
        const std::string file_name = entry->d_name;
        if (!ends_with_app(file_name)) continue;
        const auto plist = platform::read_regular_file(join_path(dir, file_name) + "/Contents/Info.plist",
                                             kPlistCap);
        // A bundle whose plist cannot be read or is not valid UTF-8 is skipped silently, and the
        // scan goes on.
        if (!plist || !is_valid_utf8(*plist)) continue;
        if (auto record = bundle_record(dir, file_name, *plist)) {
            records.push_back(std::move(*record));
        }
    }
    return records;
}

std::vector<events::AppRecord> merge_app_records(std::vector<events::AppRecord> from_profiler,
                                                 std::vector<events::AppRecord> from_bundles) {
    std::vector<events::AppRecord> records = std::move(from_profiler);
    records.insert(records.end(), std::make_move_iterator(from_bundles.begin()),
                   std::make_move_iterator(from_bundles.end()));
    // at() throws for a record without a name, so each producer of records must set that key. The
    // explicit return type avoids copying the string at each comparison.
    const auto name_of = [](const events::AppRecord& record) -> const std::string& {
        return record.at("name");
    };
    // Stability keeps profiler records ahead of bundle records with the same name, which decides
    // the survivor below. Profiler Mail, Notes and bundles Mail, Zed sort to Mail, Mail, Notes,
    // Zed, and the profiler's Mail stays.
    std::stable_sort(records.begin(), records.end(), [&](const events::AppRecord& a, const events::AppRecord& b) {
        return name_of(a) < name_of(b);
    });
    // unique drops only adjacent repeats, so it depends on the sort using the same key.
    const auto last = std::unique(records.begin(), records.end(),
                                  [&](const events::AppRecord& a, const events::AppRecord& b) {
                                      return name_of(a) == name_of(b);
                                  });
    records.erase(last, records.end());
    return records;
}

std::vector<events::AppRecord> AppsCollector::collect() const {
    // The two sources may be evaluated in either order; precedence comes from the argument
    // positions alone.
    auto records = merge_app_records(profiler_records(sources_),
                                     scan_applications_dir(sources_.applications_dir));
    logging::info(kTarget, "Collected {} installed applications from macOS", records.size());
    return records;
}

}  // namespace zelto::telemetry::apps
