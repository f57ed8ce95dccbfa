/*
 * Runs launchctl with a time and an output limit and turns what it prints into records. The
 * collector only does the running; the parsing is a free function that depends on its text alone.
 * A run without a result gives an empty list.
 */
#include "telemetry/services.h"

#include <chrono>

#include "platform/command.h"
#include "telemetry/text.h"

namespace zelto::telemetry::apps {

namespace {
constexpr std::chrono::seconds kLaunchctlTimeout{30};
constexpr std::size_t kLaunchctlOutputCap = 16 * 1024 * 1024;
}  // namespace

std::vector<events::ServiceRecord> parse_launchctl_list(std::string_view output) {
    const std::string text = to_valid_utf8(output);
    std::string_view rest = text;
    std::vector<events::ServiceRecord> records;
    bool header = true;
    while (!rest.empty()) {
        const auto eol = rest.find('\n');
        std::string_view line = rest.substr(0, eol);
        // A last line without a newline must empty the rest here: npos + 1 wraps to 0, and the
        // same line would be read for ever.
        rest = eol == std::string_view::npos ? std::string_view{} : rest.substr(eol + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (header) {
            header = false;
            continue;
        }
        const auto fields = split_unicode_space(line);
        if (fields.size() < 3) continue;
        events::ServiceRecord record;
        // The fields are views into the local text, so the name is copied.
        record["name"] = std::string(fields[2]);
        record["status"] = fields[0] == "-" ? "stopped" : "running";
        records.push_back(std::move(record));
    }
    return records;
}

std::vector<events::ServiceRecord> ServiceCollector::collect() const {
    platform::CommandOptions options;
    options.timeout = kLaunchctlTimeout;
    options.output_cap = kLaunchctlOutputCap;
    options.stop = stop_;
    const auto result = platform::run_command(launchctl_, {"list"}, options);
    if (!result) return {};
    return parse_launchctl_list(result->stdout_text);
}

}  // namespace zelto::telemetry::apps
