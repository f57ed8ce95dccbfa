// The application collector: installed applications from system_profiler's report and from
// the bundles of /Applications, merged into one list sorted by name without repeated names.
#pragma once

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "events/records.h"

namespace zelto::telemetry::apps {

/// Where the application collector looks.
struct AppsSources {
    /// The report tool, run by absolute path ("SPApplicationsDataType", "-json").
    std::string system_profiler = "/usr/sbin/system_profiler";
    /// The directory of application bundles (its own entries only).
    std::string applications_dir = "/Applications";
    /// Ends a running system_profiler early (the collector then lists the bundles only).
    std::stop_token stop;
};

/// Lists the installed applications.
class AppsCollector {
public:
    /// A collector over the system's own tool and directory.
    AppsCollector() = default;
    /// A collector over other sources.
    explicit AppsCollector(AppsSources sources) : sources_(std::move(sources)) {}

    /// The AppRecords of both sources, sorted byte-wise by name, the first of each name
    /// kept (system_profiler's before the bundle's). Never fails.
    std::vector<events::AppRecord> collect() const;

private:
    AppsSources sources_;
};

/// The text of the first <string> element after "<key>KEY</key>", white space trimmed;
/// a text search, not a property-list parser (entities stay as they are).
std::optional<std::string> extract_plist_value(std::string_view plist, std::string_view key);

/// The records of a system_profiler JSON report (its SPApplicationsDataType items with a
/// text _name); an unusable report gives none.
std::vector<events::AppRecord> parse_system_profiler_output(std::string_view json_text);

/// The record of a bundle FILE_NAME in DIR whose Info.plist text is PLIST; none when the
/// name does not end with ".app".
std::optional<events::AppRecord> bundle_record(std::string_view dir, std::string_view file_name,
                                       std::string_view plist);

/// The records of the bundles directly in DIR whose Contents/Info.plist is readable text.
std::vector<events::AppRecord> scan_applications_dir(const std::string& dir);

/// Joins the two lists (system_profiler's first), sorts them stably by name and keeps the
/// first record of each name.
std::vector<events::AppRecord> merge_app_records(std::vector<events::AppRecord> from_profiler,
                                                 std::vector<events::AppRecord> from_bundles);

}  // namespace zelto::telemetry::apps
