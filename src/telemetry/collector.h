// The telemetry collector: the daemon's periodic inventory job. On every telemetry
// interval it makes sure an IOC session is open on the management server, gathers the
// machine's inventory through the collectors, runs processes and connections through the
// indicator scan it is handed (the detection engine's), replaces the inventory file and
// uploads the report to the session. Each cycle leaves plain lines in the debug trace.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "config/config.h"
#include "events/detection_map.h"
#include "grpc/client.h"
#include "platform/own_files.h"
#include "telemetry/debug_trace.h"
#include "telemetry/inventory.h"
#include "telemetry/process.h"
#include "telemetry/system.h"
#include "utils/result.h"

namespace zelto::telemetry::collector {

/// Log target of the collector.
inline constexpr std::string_view kTarget = "zelto_agent::telemetry::collector";

/// The indicator scan of one observed fact ("process", "network"): at most one detection,
/// never a failure.
using IndicatorScan =
    std::function<boost::asio::awaitable<std::optional<events::DetectionMap>>(std::string event_type,
                                                                                 std::string data)>;

/// Where a cycle writes and which system tools it runs; the defaults are the system's own.
struct Locations {
    /// The inventory file the local API reads.
    std::string inventory_file{inventory::kInventoryFile};
    /// The debug trace.
    std::string debug_trace{kDebugTraceFile};
    /// The application report tool.
    std::string system_profiler = "/usr/sbin/system_profiler";
    /// The directory of application bundles.
    std::string applications_dir = "/Applications";
    /// The launchd job lister.
    std::string launchctl = "/bin/launchctl";
    /// Where the files the cycle writes (trace, inventory and its temporary files) are
    /// recorded as the daemon's own; none when null.
    std::shared_ptr<platform::OwnFiles> own_files;
};

/// The telemetry collector; one per daemon, owned by the telemetry task.
class Collector {
public:
    /// Builds the process and system collectors (snapshots loaded at once) and the log
    /// paths (none when collect_logs is false, else log_paths or "/var/log"); no session
    /// is open yet. Processes and connections go through `scan_ioc`. Cannot fail.
    Collector(config::Config config, grpc::client::Client client, IndicatorScan scan_ioc, Locations locations = {});

    /// The telemetry task: temporary inventory files that an earlier run left behind are
    /// removed, then a cycle runs on every enabled tick of the batch interval, the first
    /// at once, for ever. A batch_interval_seconds of 0 runs it every second (with a warning).
    static boost::asio::awaitable<void> start(Collector collector);

    /// One cycle; the only error is a failed session start, which ends the cycle before
    /// anything is collected, written or uploaded.
    boost::asio::awaitable<Result<void>> collect();

    /// Appends one line to the debug trace; never fails.
    static void debug_log(std::string_view message);

private:
    void trace(std::string_view message) const;
    boost::asio::awaitable<inventory::Inventory> gather();
    boost::asio::awaitable<std::vector<events::DetectionMap>> scan(const inventory::Inventory& found) const;

    process::ProcessCollector processes_;
    system::SystemCollector system_;
    std::optional<std::uint64_t> session_id_;
    config::Config config_;
    grpc::client::Client client_;
    std::optional<std::vector<std::string>> log_paths_;
    IndicatorScan scan_ioc_;
    Locations locations_;
};

}  // namespace zelto::telemetry::collector
