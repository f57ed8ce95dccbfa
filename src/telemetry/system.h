// The system-facts collector: operating-system names, host name, hardware class, mounted
// volumes with their space, interfaces with hardware addresses and memory figures, as the
// system_info object of the inventory report.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/interfaces.h"
#include "platform/system_facts.h"
#include "platform/volumes.h"

namespace zelto::telemetry::system {

/// Describes the machine; owned by the telemetry collector for the daemon's life.
class SystemCollector {
public:
    /// A collector whose memory snapshot is loaded at once.
    SystemCollector();

    /// Refreshes the snapshot and returns the object with the keys disks, kernel, machine,
    /// memory, network_info, node_name, release and system. Never fails: a text that cannot
    /// be read is "Unknown" ("Darwin" for system).
    nlohmann::json collect();

private:
    void refresh();

    platform::MemoryFacts memory_;
};

/// "465.76 GB": bytes divided by 2^30, two decimals.
std::string format_gigabytes(std::uint64_t bytes);

/// "80.0%": used over total times 100, one decimal; "0.0%" when total is 0.
std::string format_percent(std::uint64_t used, std::uint64_t total);

/// The disk object of one volume.
nlohmann::json disk_object(const platform::Volume& volume);

/// The hardware class as read into a 32-byte buffer: "Unknown" when the text does not fit
/// with its terminating zero, or is not valid UTF-8.
std::string machine_text(std::string_view raw);

/// The interfaces object: one member per interface of the counter list.
nlohmann::json interfaces_object(const std::vector<platform::InterfaceCounters>& counters);

/// The memory object (total_kb, used_kb, free_kb; bytes, whatever the names say).
nlohmann::json memory_object(const platform::MemoryFacts& memory);

}  // namespace zelto::telemetry::system
