// The log-line collector: the first lines of each configured log file as LogEntryRecords.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "events/records.h"

namespace zelto::telemetry::apps {

/// Reads the first lines of log files.
class LogCollector {
public:
    /// Records taken from one file at most.
    static constexpr std::size_t kMaxRecordsPerFile = 100;
    /// Longest line read, line end excluded; a longer line is skipped like one that is not
    /// valid text.
    static constexpr std::size_t kMaxLineBytes = 64 * 1024;
    /// Bytes read from one file at most; a line cut off by this cap is dropped.
    static constexpr std::size_t kMaxFileBytes = 16 * 1024 * 1024;

    /// Path after path, lines in file order: a path that is missing, unreadable or not a
    /// regular file is skipped without a message, as is a line that is not valid UTF-8.
    /// A read error ends that file, keeping the records read before it. Never fails.
    static std::vector<events::LogEntryRecord> collect(const std::vector<std::string>& paths);
};

}  // namespace zelto::telemetry::apps
