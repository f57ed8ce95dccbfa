// The process collector: one ProcessRecord per running process, from a snapshot of the
// process table that each collect() takes and drops once the records are made. The table is
// read once per collect(): making a collector reads nothing, since the first collect() would
// read it again at once.
#pragma once

#include <string>
#include <vector>

#include "events/records.h"
#include "platform/process_table.h"

namespace zelto::telemetry::process {

/// Lists the running processes; owned by one caller at a time.
class ProcessCollector {
public:
    /// A collector over /proc; the table is first read by collect().
    ProcessCollector();
    /// A collector over a /proc-like tree (tests use fixture trees).
    explicit ProcessCollector(std::string proc_root);

    /// Refreshes the snapshot and returns one record per process in it (keys pid, name,
    /// exe_path when known, command_line when the argument list is not empty). Never fails:
    /// an unreadable process table gives an empty list and a warning.
    std::vector<events::ProcessRecord> collect();

private:
    std::vector<platform::ProcessInfo> snapshot() const;

    std::string proc_root_;
};

/// The record of one process; texts that are not valid UTF-8 get U+FFFD.
events::ProcessRecord make_process_record(const platform::ProcessInfo& process);

}  // namespace zelto::telemetry::process
