// The inventory report of one telemetry cycle (the lists of the collectors, the system
// facts and the detections of the indicator scan), its compact JSON text, and the
// inventory file that the local API reads, replaced whole so that no reader ever sees a
// half-written report.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "events/detection_map.h"
#include "events/records.h"
#include "platform/own_files.h"
#include "platform/socket_table.h"
#include "utils/result.h"

namespace zelto::telemetry::inventory {

/// Where the report of the last cycle is kept by default; the daemon keeps it where
/// config::served_files() says.
inline constexpr std::string_view kInventoryFile = "/var/log/veldcrest-agent/inventory.json";

/// Version named in every report.
inline constexpr std::string_view kAgentVersion = "0.1.0";

/// What one cycle collected; a list whose collector is switched off stays empty.
struct Inventory {
    std::vector<events::ProcessRecord> running_processes;
    /// Always empty: file events go to the detection engine, not into the report.
    std::vector<events::Record> file_changes;
    std::vector<events::ConnectionRecord> network_connections;
    /// More of the network connections, kept in the socket table's compact form: the report
    /// lists them after `network_connections`, each as the record make_connection_record
    /// gives, made only as it is written (thousands of sockets as records cost megabytes).
    std::vector<platform::SocketEntry> network_sockets;
    std::vector<events::InterfaceRecord> network_interfaces;
    std::vector<events::AppRecord> installed_apps;
    std::vector<events::ServiceRecord> active_services;
    std::vector<events::LogEntryRecord> log_entries;
    /// The system facts object.
    nlohmann::json system_info = nlohmann::json::object();
};

/// The report object: agent_version, detections (in the order found), inventory and
/// scan_type "inventory". Every record becomes an object of strings.
nlohmann::json build_payload(const Inventory& inventory, const std::vector<events::DetectionMap>& detections);

/// The report as sent and stored: compact, keys in ascending byte order at every level,
/// each ill-formed UTF-8 sequence replaced by U+FFFD.
std::string serialize(const nlohmann::json& report);

/// Replaces the file at `path` with exactly `bytes`: the parent directories are created,
/// the bytes go to a temporary file beside it, which is then renamed over it. On failure
/// the old file stays as it was and no temporary file is left behind. With `own_files`,
/// the temporary file is one of the daemon's files from its creation on, and so is the
/// file it becomes; the file it replaces is no longer one of them.
Result<void> write_inventory_file(const std::string& path, std::string_view bytes,
                                  platform::OwnFiles* own_files = nullptr);

/// Removes the temporary files of the inventory file at `path` ("{path}.tmp.*") that a
/// run killed while writing it left behind.
void remove_leftover_files(const std::string& path);

}  // namespace zelto::telemetry::inventory
