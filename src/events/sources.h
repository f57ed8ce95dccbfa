// What the detection engine observes the machine through: the file watch that feeds its
// file events, and the socket and process lists of its detection cycle. The daemon hands
// it the telemetry collectors' own; the engine knows nothing else of them.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "events/file_event.h"
#include "events/records.h"

namespace zelto::events {

/// The machine as the detection engine sees it.
struct MachineSources {
    /// Starts watching `paths` as whole trees and sending the events on `sender`; returns
    /// at once.
    std::function<void(std::vector<std::string> paths, FileEventSender sender, WatchOptions options)> start_file_watch;
    /// Every socket of every process; blocks.
    std::function<std::vector<ConnectionRecord>()> list_connections;
    /// A fresh snapshot of the running processes; blocks.
    std::function<std::vector<ProcessRecord>()> list_processes;
};

}  // namespace zelto::events
