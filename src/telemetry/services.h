// The service collector: the launchd jobs that "launchctl list" prints, as ServiceRecords.
#pragma once

#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "events/records.h"

namespace zelto::telemetry::apps {

/// Lists the launchd jobs.
class ServiceCollector {
public:
    /// A collector over the system's launchctl.
    ServiceCollector() = default;
    /// A collector over another program (run by absolute path with the argument "list").
    explicit ServiceCollector(std::string launchctl, std::stop_token stop = {})
        : launchctl_(std::move(launchctl)), stop_(std::move(stop)) {}

    /// The jobs in printed order; empty, without a log line, when launchctl cannot be run.
    /// Never fails.
    std::vector<events::ServiceRecord> collect() const;

private:
    std::string launchctl_ = "/bin/launchctl";
    std::stop_token stop_;
};

/// The records of a "launchctl list" output: the header line dropped, then per line with at
/// least three white-space separated fields, name = third field and status "stopped" when
/// the first field is "-", else "running".
std::vector<events::ServiceRecord> parse_launchctl_list(std::string_view output);

}  // namespace zelto::telemetry::apps
