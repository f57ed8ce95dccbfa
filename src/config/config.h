// The daemon's configuration model: Config and its eight sections, read once from
// config.toml at start-up (see config/load.h) and copied to every component.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zelto::config {

/// Section `agent`: identity of this agent and how to reach the server.
struct AgentConfig {
    std::string agent_id;
    std::string machine_identifier;
    std::string server_url;
    std::optional<std::string> api_key;
    std::string cert_path;
    std::string key_path;
    std::string ca_path;
    bool dev_mode = false;

    bool operator==(const AgentConfig&) const = default;
};

/// Section `telemetry`: the inventory cycle and what it collects.
struct TelemetryConfig {
    bool enabled = false;
    std::size_t batch_size = 0;
    std::uint64_t batch_interval_seconds = 0;
    bool collect_processes = false;
    bool collect_files = false;
    bool collect_network = false;
    bool collect_services = false;
    bool collect_logs = false;
    std::optional<std::vector<std::string>> monitor_paths;
    std::optional<std::vector<std::string>> log_paths;

    bool operator==(const TelemetryConfig&) const = default;
};

/// Section `detection`: switches of the detection engine.
struct DetectionConfig {
    bool enabled = false;
    bool signature_enabled = false;
    bool heuristic_enabled = false;
    bool rule_enabled = false;
    bool anomaly_enabled = false;

    bool operator==(const DetectionConfig&) const = default;
};

/// Section `protection`: the protection engine.
struct ProtectionConfig {
    bool enabled = false;
    bool auto_quarantine = false;
    bool auto_terminate = false;
    bool auto_block_network = false;
    std::string quarantine_path;
    bool snapshot_on_critical = false;
    bool snapshot_on_destructive = false;

    bool operator==(const ProtectionConfig&) const = default;
};

/// Section `av`: the hash list and the antivirus scanner.
struct AVConfig {
    bool enabled = false;
    std::string signature_path;
    std::uint64_t update_interval_seconds = 0;
    bool heuristic_enabled = false;

    bool operator==(const AVConfig&) const = default;
};

/// Section `tunnel`: read and kept, not consulted.
struct TunnelConfig {
    bool enabled = false;
    std::vector<std::string> allowed_ranges;

    bool operator==(const TunnelConfig&) const = default;
};

/// Section `scanner`: the network-scanner task.
struct ScannerConfig {
    bool enabled = false;
    std::size_t max_ports_per_scan = 0;
    std::vector<std::string> allowed_ranges;

    bool operator==(const ScannerConfig&) const = default;
};

/// Section `logging`: where the daily log file goes.
struct LoggingConfig {
    std::string level;
    std::string file_path;
    std::string audit_path;

    bool operator==(const LoggingConfig&) const = default;
};

/// The whole configuration; a plain value, copied to each component.
struct Config {
    AgentConfig agent;
    TelemetryConfig telemetry;
    DetectionConfig detection;
    ProtectionConfig protection;
    AVConfig av;
    TunnelConfig tunnel;
    ScannerConfig scanner;
    LoggingConfig logging;

    bool operator==(const Config&) const = default;
};

}  // namespace zelto::config
