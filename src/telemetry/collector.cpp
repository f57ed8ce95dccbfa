#include "telemetry/collector.h"

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <stop_token>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "logging/log.h"
#include "platform/ip_address.h"
#include "runtime/blocking.h"
#include "runtime/timer.h"
#include "telemetry/apps.h"
#include "telemetry/logs.h"
#include "telemetry/network.h"
#include "telemetry/report_text.h"
#include "telemetry/services.h"

namespace zelto::telemetry::collector {
namespace {

namespace asio = boost::asio;

/// Longest period the schedule can hold without overflowing the steady clock (~31 years).
constexpr std::uint64_t kMaxPeriodSeconds = 1'000'000'000;

std::optional<std::vector<std::string>> log_paths_of(const config::TelemetryConfig& telemetry) {
    if (!telemetry.collect_logs) return std::nullopt;
    if (telemetry.log_paths) return telemetry.log_paths;
    return std::vector<std::string>{"/var/log"};
}

/// The value of `key`, or the empty text when the record has none.
const std::string& value_of(const events::Record& record, const std::string& key) {
    static const std::string empty;
    const auto found = record.find(key);
    return found == record.end() ? empty : found->second;
}

/// What the indicator scan is given for one connection: "conn:{remote address}:{remote port}".
std::string connection_data(const events::ConnectionRecord& connection) {
    return "conn:" + platform::join_address_port(value_of(connection, "remote_address"),
                                                 value_of(connection, "remote_port"));
}

/// The period of the schedule; 0 becomes one second, with a warning.
std::chrono::seconds period_of(std::uint64_t seconds) {
    if (seconds == 0) {
        logging::warn(kTarget, "batch_interval_seconds is 0; running the telemetry cycle every second");
        return std::chrono::seconds(1);
    }
    return std::chrono::seconds(static_cast<std::int64_t>(std::min(seconds, kMaxPeriodSeconds)));
}

}  // namespace

Collector::Collector(config::Config config, grpc::client::Client client, IndicatorScan scan_ioc, Locations locations)
    : config_(std::move(config)),
      client_(std::move(client)),
      log_paths_(log_paths_of(config_.telemetry)),
      scan_ioc_(std::move(scan_ioc)),
      locations_(std::move(locations)) {}

void Collector::debug_log(std::string_view message) { append_trace_line(std::string(kDebugTraceFile), message); }

void Collector::trace(std::string_view message) const {
    append_trace_line(locations_.debug_trace, message, locations_.own_files.get());
}

asio::awaitable<void> Collector::start(Collector collector) {
    logging::info(kTarget, "Starting telemetry collector");
    inventory::remove_leftover_files(collector.locations_.inventory_file);
    runtime::Interval interval(co_await asio::this_coro::executor,
                               period_of(collector.config_.telemetry.batch_interval_seconds));
    for (;;) {
        co_await interval.tick();
        if (!collector.config_.telemetry.enabled) continue;
        const Result<void> outcome = co_await collector.collect();
        if (outcome) {
            logging::info(kTarget, "Telemetry batch processed successfully");
        } else {
            logging::error(kTarget, "Failed to collect/send telemetry: {}", utils::log_text(outcome.error().message));
        }
        // A cycle builds the whole inventory in memory; hand what it freed back to the
        // system so that the daemon's resident size stays flat over long runs.
        ::malloc_trim(0);
    }
}

asio::awaitable<Result<void>> Collector::collect() {
    trace("TRACE: collect() started");
    logging::info(kTarget, "Collecting telemetry data");

    if (!session_id_) {
        trace("TRACE: Starting session...");
        const Result<std::uint64_t> started = co_await client_.start_session();
        if (!started) {
            const std::string& message = started.error().message;
            trace(fmt::format("TRACE: Session start failed: {}", message));
            logging::error(kTarget, "Failed to start IOC session: {}", utils::log_text(message));
            co_return started.error();
        }
        trace(fmt::format("TRACE: Session started: {}", *started));
        logging::info(kTarget, "Started new IOC session: {}", *started);
        session_id_ = *started;
    }
    const std::uint64_t session_id = *session_id_;
    trace(fmt::format("TRACE: Using session_id: {}", session_id));
    trace("TRACE: Collecting all telemetry...");

    // The report's text is all that outlives the records: they are released once it is
    // written, and the same text is stored and uploaded.
    std::string report;
    {
        const inventory::Inventory found = co_await gather();
        trace(fmt::format("TRACE: Collected {} processes, {} files, {} net, {} svc, {} logs",
                          found.running_processes.size(), found.file_changes.size(),
                          found.network_connections.size() + found.network_sockets.size(),
                          found.active_services.size(), found.log_entries.size()));
        trace("TRACE: Running IoC scan...");

        const std::vector<events::DetectionMap> detections = co_await scan(found);
        trace(fmt::format("TRACE: IoC scan finished, found {} detections", detections.size()));
        trace("TRACE: Preparing payload...");
        report = inventory::report_text(found, detections);
    }
    // A failed write is not reported: the upload goes on.
    auto store = [&path = locations_.inventory_file, &report, own_files = locations_.own_files.get()](std::stop_token) {
        (void)inventory::write_inventory_file(path, report, own_files);
    };
    co_await runtime::blocking(std::move(store));

    trace("TRACE: Submitting results...");
    const grpc::client::SubmitOutcome submitted = co_await client_.submit_report_text(session_id, std::move(report));
    if (submitted.result) {
        trace("TRACE: Submission successful");
        logging::info(kTarget, "Successfully submitted results for session {}", session_id);
    } else {
        const std::string& message = submitted.result.error().message;
        trace(fmt::format("TRACE: Submission failed: {}", message));
        logging::error(kTarget, "Failed to submit results: {}", utils::log_text(message));
        if (submitted.session_unknown()) {
            // Every later upload to this session would fail the same way.
            logging::warn(kTarget, "IOC session {} is unknown to the server; the next cycle opens a new one",
                          session_id);
            session_id_.reset();
        }
    }
    trace("TRACE: collect() finished");
    co_return ok_result();
}

asio::awaitable<inventory::Inventory> Collector::gather() {
    const config::TelemetryConfig& telemetry = config_.telemetry;
    inventory::Inventory found;
    // The collectors run commands and read files: they work on the blocking pool, and a
    // cancelled task stops the command that is running.
    auto work = [this, &telemetry, &found](std::stop_token stop) {
        if (telemetry.collect_processes) found.running_processes = processes_.collect();
        // Kept compact: each socket becomes a record only as it is scanned and written.
        if (telemetry.collect_network) found.network_sockets = network::NetworkCollector::collect_sockets();
        found.network_interfaces = network::NetworkCollector::collect_interfaces_macos();
        found.installed_apps =
            apps::AppsCollector(apps::AppsSources{locations_.system_profiler, locations_.applications_dir, stop})
                .collect();
        if (telemetry.collect_services) {
            found.active_services = apps::ServiceCollector(locations_.launchctl, stop).collect();
        }
        if (log_paths_) found.log_entries = apps::LogCollector::collect(*log_paths_);
        found.system_info = system_.collect();
    };
    co_await runtime::blocking(std::move(work));
    co_return found;
}

asio::awaitable<std::vector<events::DetectionMap>> Collector::scan(const inventory::Inventory& found) const {
    std::vector<events::DetectionMap> detections;
    for (const events::ProcessRecord& process : found.running_processes) {
        std::string data = value_of(process, "name") + ":" + value_of(process, "command_line");
        auto detection = co_await scan_ioc_("process", std::move(data));
        if (detection) detections.push_back(std::move(*detection));
    }
    for (const events::ConnectionRecord& connection : found.network_connections) {
        auto detection = co_await scan_ioc_("network", connection_data(connection));
        if (detection) detections.push_back(std::move(*detection));
    }
    for (const platform::SocketEntry& socket : found.network_sockets) {
        auto detection = co_await scan_ioc_("network", connection_data(network::make_connection_record(socket)));
        if (detection) detections.push_back(std::move(*detection));
    }
    co_return detections;
}

}  // namespace zelto::telemetry::collector
