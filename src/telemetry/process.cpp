/*
 * Reads the process table under a given root and turns its entries into records of strings. Each
 * collect() takes its own snapshot, in which a failed read becomes an empty list, and passes the
 * entries one by one to make_process_record.
 */
#include "telemetry/process.h"

#include <string_view>

#include "logging/log.h"
#include "telemetry/text.h"

namespace zelto::telemetry::process {

namespace {
constexpr std::string_view kTarget = "zelto_agent::telemetry::process";
}

ProcessCollector::ProcessCollector() : ProcessCollector("/proc") {}

ProcessCollector::ProcessCollector(std::string proc_root) : proc_root_(std::move(proc_root)) {}

std::vector<platform::ProcessInfo> ProcessCollector::snapshot() const {
    auto table = platform::read_process_table(proc_root_);
    if (!table) {
        logging::warn(kTarget, "Failed to read the process table: {}", table.error().message);
        return {};
    }
    return std::move(*table);
}

std::vector<events::ProcessRecord> ProcessCollector::collect() {
    std::vector<platform::ProcessInfo> table = snapshot();
    std::vector<events::ProcessRecord> records;
    records.reserve(table.size());
    // Each process's texts are released once its record holds them, so that the table and
    // the records are not both held whole.
    for (auto& process : table) {
        records.push_back(make_process_record(process));
        process = {};
    }
    return records;
}

events::ProcessRecord make_process_record(const platform::ProcessInfo& process) {
    events::ProcessRecord record;
    record["pid"] = std::to_string(process.pid);
    record["name"] = to_valid_utf8(process.name);
    // An unknown path leaves the key out instead of storing an empty text, so a reader has to
    // check that the key is there.
    if (process.exe_path) record["exe_path"] = to_valid_utf8(*process.exe_path);
    if (!process.arguments.empty()) {
        // Arguments are joined by single spaces without quoting: "sh", "-c", "ls /tmp" become "sh
        // -c ls /tmp". An empty argument still adds its space.
        std::string line;
        for (std::size_t i = 0; i < process.arguments.size(); ++i) {
            if (i > 0) line += ' ';
            line += process.arguments[i];
        }
        record["command_line"] = to_valid_utf8(line);
    }
    return record;
}

}  // namespace zelto::telemetry::process
