/*
 * Builds a Config wholly in code, from three outside inputs: the HOME variable, the system clock
 * and the server host fixed at build time. default_config reads the first two once at its start,
 * then assigns the sections one after another, so paths in different sections share one home. The
 * result is not passed through apply_fixups, so the paths written here reach the caller as they
 * are.
 */
#include "config/defaults.h"

#include <chrono>
#include <cstdlib>

#include <fmt/format.h>

#include "utils/utf8.h"

#ifndef ZELTO_DEFAULT_SERVER_HOST
#error "ZELTO_DEFAULT_SERVER_HOST must be set by the build"
#endif

namespace zelto::config {
namespace {

std::string home_or_dot() {
    const char* home = std::getenv("HOME");
    // The null test must come first: getenv gives a null pointer for an unset variable, and that
    // must not be read as text.
    if (home == nullptr || !utils::is_valid_utf8(home)) {
        return ".";
    }
    return home;
}

}  // namespace

std::string default_server_host() { return ZELTO_DEFAULT_SERVER_HOST; }

Config default_config() {
    const auto home = home_or_dot();
    // The id depends on the clock alone, so a later call normally gives a new agent_id, while two
    // calls within one millisecond share it.
    const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    const std::vector<std::string> ranges{"10.0.0.0/8", "192.168.0.0/16"};

    Config config;
    config.agent = AgentConfig{
        .agent_id = fmt::format("agent-{}", now_ms),
        .machine_identifier = "unknown",
        .server_url = "https://" + default_server_host(),
        .api_key = std::nullopt,
        .cert_path = "certs/agent.crt",
        .key_path = "certs/agent.key",
        .ca_path = "certs/ca.crt",
        .dev_mode = false,
    };
    config.telemetry = TelemetryConfig{
        .enabled = true,
        .batch_size = 100,
        .batch_interval_seconds = 10,
        .collect_processes = true,
        .collect_files = true,
        .collect_network = true,
        .collect_services = true,
        .collect_logs = true,
        .monitor_paths = std::nullopt,
        .log_paths = std::nullopt,
    };
    config.detection = DetectionConfig{
        .enabled = true,
        .signature_enabled = true,
        .heuristic_enabled = true,
        .rule_enabled = true,
        .anomaly_enabled = true,
    };
    // With HOME=/home/a the path is "/home/a/.veldcrest/quarantine"; without HOME it is
    // "./.veldcrest/quarantine", relative to the working directory.
    config.protection = ProtectionConfig{
        .enabled = true,
        .auto_quarantine = true,
        .auto_terminate = false,
        .auto_block_network = false,
        .quarantine_path = home + "/.veldcrest/quarantine",
        .snapshot_on_critical = true,
        .snapshot_on_destructive = true,
    };
    config.av = AVConfig{
        .enabled = true,
        .signature_path = home + "/.veldcrest/signatures",
        .update_interval_seconds = 3600,
        .heuristic_enabled = true,
    };
    config.tunnel = TunnelConfig{.enabled = true, .allowed_ranges = ranges};
    config.scanner = ScannerConfig{.enabled = true, .max_ports_per_scan = 1000, .allowed_ranges = ranges};
    config.logging = LoggingConfig{
        .level = "info",
        .file_path = home + "/.veldcrest/agent.log",
        .audit_path = home + "/.veldcrest/audit.log",
    };
    return config;
}

}  // namespace zelto::config
