// Builds config.toml texts for tests: a complete document with every key set to a value
// that differs from the built-in one, and edits of it (keys changed or removed, sections
// dropped, renamed, reordered, or given in another form).
#pragma once

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "config/config.h"

namespace zelto::config::testing {

class ConfigDocument {
public:
    ConfigDocument() {
        sections_ = {
            {"agent",
             {{"agent_id", "\"agent-7\""},
              {"machine_identifier", "\"mach-1\""},
              {"server_url", "\"https://mgmt.example:8443\""},
              {"api_key", "\"key-1\""},
              {"cert_path", "\"certs/a.crt\""},
              {"key_path", "\"/keys/a.key\""},
              {"ca_path", "\"ca.pem\""},
              {"dev_mode", "true"}}},
            {"telemetry",
             {{"enabled", "true"},
              {"batch_size", "50"},
              {"batch_interval_seconds", "30"},
              {"collect_processes", "false"},
              {"collect_files", "true"},
              {"collect_network", "false"},
              {"collect_services", "true"},
              {"collect_logs", "false"},
              {"monitor_paths", "[\"/home\", \"/tmp\"]"},
              {"log_paths", "[\"/var/log/system.log\"]"}}},
            {"detection",
             {{"enabled", "true"},
              {"signature_enabled", "false"},
              {"heuristic_enabled", "true"},
              {"rule_enabled", "false"},
              {"anomaly_enabled", "true"}}},
            {"protection",
             {{"enabled", "false"},
              {"auto_quarantine", "true"},
              {"auto_terminate", "false"},
              {"auto_block_network", "true"},
              {"quarantine_path", "\"/q\""},
              {"snapshot_on_critical", "false"},
              {"snapshot_on_destructive", "true"}}},
            {"av",
             {{"enabled", "false"},
              {"signature_path", "\"/sig\""},
              {"update_interval_seconds", "7200"},
              {"heuristic_enabled", "true"}}},
            {"tunnel", {{"enabled", "false"}, {"allowed_ranges", "[\"10.1.0.0/16\"]"}}},
            {"scanner",
             {{"enabled", "true"},
              {"max_ports_per_scan", "256"},
              {"allowed_ranges", "[\"172.16.0.0/12\", \"10.0.0.0/8\"]"}}},
            {"logging",
             {{"level", "\"debug\""},
              {"file_path", "\"logs/agent.log\""},
              {"audit_path", "\"/var/log/audit.log\""}}},
        };
    }

    /// The Config that the unedited document maps to (before any fix-up).
    static Config expected() {
        Config c;
        c.agent = {"agent-7", "mach-1", "https://mgmt.example:8443", "key-1",
                   "certs/a.crt", "/keys/a.key", "ca.pem", true};
        c.telemetry = {true, 50, 30, false, true, false, true, false,
                       std::vector<std::string>{"/home", "/tmp"},
                       std::vector<std::string>{"/var/log/system.log"}};
        c.detection = {true, false, true, false, true};
        c.protection = {false, true, false, true, "/q", false, true};
        c.av = {false, "/sig", 7200, true};
        c.tunnel = {false, {"10.1.0.0/16"}};
        c.scanner = {true, 256, {"172.16.0.0/12", "10.0.0.0/8"}};
        c.logging = {"debug", "logs/agent.log", "/var/log/audit.log"};
        return c;
    }

    /// Sets a key of a section to raw TOML value text (added at the end when absent).
    ConfigDocument& set(const std::string& section, const std::string& key, std::string value) {
        auto& keys = find(section).keys;
        auto it = std::find_if(keys.begin(), keys.end(), [&](const auto& kv) { return kv.first == key; });
        if (it == keys.end()) {
            keys.emplace_back(key, std::move(value));
        } else {
            it->second = std::move(value);
        }
        return *this;
    }

    /// Removes a key from a section.
    ConfigDocument& erase(const std::string& section, const std::string& key) {
        auto& keys = find(section).keys;
        std::erase_if(keys, [&](const auto& kv) { return kv.first == key; });
        return *this;
    }

    /// Leaves a section out of the table part of the document.
    ConfigDocument& drop(const std::string& section) {
        find(section).dropped = true;
        return *this;
    }

    /// Writes a section's table header with another name.
    ConfigDocument& rename(const std::string& section, std::string header) {
        find(section).header = std::move(header);
        return *this;
    }

    /// Writes the tables in this order (sections not named keep their place after them).
    ConfigDocument& order(const std::vector<std::string>& names) {
        std::vector<Section> reordered;
        for (const auto& name : names) {
            reordered.push_back(find(name));
        }
        for (const auto& s : sections_) {
            if (std::find(names.begin(), names.end(), s.name) == names.end()) {
                reordered.push_back(s);
            }
        }
        sections_ = std::move(reordered);
        return *this;
    }

    /// Writes the keys of every section in reverse order.
    ConfigDocument& reverse_keys() {
        for (auto& s : sections_) {
            std::reverse(s.keys.begin(), s.keys.end());
        }
        return *this;
    }

    /// Raw text placed before the first table header (root-level keys).
    ConfigDocument& top(std::string text) {
        top_ += std::move(text);
        return *this;
    }

    /// Raw text placed after the last table.
    ConfigDocument& tail(std::string text) {
        tail_ += std::move(text);
        return *this;
    }

    /// The keys of a section as the body of an inline table: "{ a = 1, b = 2 }".
    std::string inline_table(const std::string& section) const {
        std::string out = "{ ";
        bool first = true;
        for (const auto& [k, v] : find(section).keys) {
            out += (first ? "" : ", ") + k + " = " + v;
            first = false;
        }
        return out + " }";
    }

    /// The values of a section as an inline array, in the order the keys are held.
    std::string array_form(const std::string& section) const {
        std::string out = "[";
        bool first = true;
        for (const auto& kv : find(section).keys) {
            out += (first ? "" : ", ") + kv.second;
            first = false;
        }
        return out + "]";
    }

    /// The section's keys as dotted root-level keys ("agent.agent_id = ...").
    std::string dotted(const std::string& section) const {
        std::string out;
        for (const auto& [k, v] : find(section).keys) {
            out += section + "." + k + " = " + v + "\n";
        }
        return out;
    }

    /// The whole document.
    std::string text() const {
        std::string out = top_;
        for (const auto& s : sections_) {
            if (s.dropped) {
                continue;
            }
            out += "\n[" + (s.header.empty() ? s.name : s.header) + "]\n";
            for (const auto& [k, v] : s.keys) {
                out += k + " = " + v + "\n";
            }
        }
        return out + tail_;
    }

private:
    struct Section {
        std::string name;
        std::vector<std::pair<std::string, std::string>> keys;
        bool dropped = false;
        std::string header;
    };

    Section& find(const std::string& name) {
        return *std::find_if(sections_.begin(), sections_.end(), [&](const auto& s) { return s.name == name; });
    }
    const Section& find(const std::string& name) const {
        return *std::find_if(sections_.begin(), sections_.end(), [&](const auto& s) { return s.name == name; });
    }

    std::vector<Section> sections_;
    std::string top_;
    std::string tail_;
};

}  // namespace zelto::config::testing
