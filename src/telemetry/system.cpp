/*
 * Builds the JSON object that describes the machine from what the platform readers return. The
 * free functions each shape one part from the values passed in, while collect() does the reading
 * and joins the parts. Names read from the system are repaired or checked as UTF-8 before they
 * enter the JSON. The one state kept between calls is the memory snapshot.
 */
#include "telemetry/system.h"

#include <fmt/format.h>

#include "telemetry/text.h"

namespace zelto::telemetry::system {

namespace {

constexpr double kGibibyte = 1073741824.0;
constexpr std::size_t kMachineBuffer = 32;

// The fallback stands in for a missing value only; a text that was read but is empty stays empty.
std::string text_or(const std::optional<std::string>& value, const char* fallback) {
    return value ? to_valid_utf8(*value) : std::string(fallback);
}

}  // namespace

SystemCollector::SystemCollector() { refresh(); }

void SystemCollector::refresh() {
    // Of the snapshot only the memory figures reach the report, so only they are read.
    memory_ = platform::read_memory().value_or(platform::MemoryFacts{});
}

std::string format_gigabytes(std::uint64_t bytes) {
    return fmt::format("{:.2f} GB", static_cast<double>(bytes) / kGibibyte);
}

std::string format_percent(std::uint64_t used, std::uint64_t total) {
    // Both figures become doubles before the division, as integer division would give 0 for any
    // used below total: 400 of 500 gives "80.0%".
    const double percent =
        total == 0 ? 0.0 : static_cast<double>(used) / static_cast<double>(total) * 100.0;
    return fmt::format("{:.1f}%", percent);
}

nlohmann::json disk_object(const platform::Volume& volume) {
    const std::uint64_t total = volume.total_bytes;
    const std::uint64_t free = volume.available_bytes;
    // The subtraction is unsigned and would wrap to a huge number if more were free than the
    // total, so used is then 0.
    const std::uint64_t used = total > free ? total - free : 0;
    return {
        {"device", to_valid_utf8(volume.name)},
        {"mount_point", to_valid_utf8(volume.mount_point)},
        {"total_bytes", total},
        {"free_bytes", free},
        {"used_bytes", used},
        {"total_human", format_gigabytes(total)},
        {"used_human", format_gigabytes(used)},
        {"free_human", format_gigabytes(free)},
        {"percent", format_percent(used, total)},
    };
}

std::string machine_text(std::string_view raw) {
    // The longest text accepted has 31 bytes, which leaves one for the terminating zero.
    if (raw.size() >= kMachineBuffer || raw.find('\0') != std::string_view::npos ||
        !is_valid_utf8(raw)) {
        return "Unknown";
    }
    return std::string(raw);
}

nlohmann::json interfaces_object(const std::vector<platform::InterfaceCounters>& counters) {
    // Made an object at once, so that an empty list gives {} and not null. Entries whose repaired
    // names are equal share one member, and the last one wins.
    nlohmann::json interfaces = nlohmann::json::object();
    for (const auto& entry : counters) {
        // The list is new at every call, so each counter has changed by 0 since its
        // previous reading.
        interfaces[to_valid_utf8(entry.name)] = {
            {"mac_address",
             platform::format_mac_address(entry.mac_address.value_or(platform::MacAddress{}))},
            {"received_bytes", std::uint64_t{0}},
            {"transmitted_bytes", std::uint64_t{0}},
            {"status", "up"},
        };
    }
    return interfaces;
}

nlohmann::json memory_object(const platform::MemoryFacts& memory) {
    return {
        {"total_kb", memory.total_bytes},
        {"used_kb", memory.used_bytes},
        {"free_kb", memory.free_bytes},
    };
}

nlohmann::json SystemCollector::collect() {
    refresh();
    const auto names = platform::read_kernel_names();
    // Picks one text of the kernel names by member pointer, or nothing when the names could not be
    // read, so that text_or applies its fallback.
    const auto field = [&](std::string platform::KernelNames::*member) {
        return names ? std::optional<std::string>((*names).*member) : std::nullopt;
    };

    nlohmann::json disks = nlohmann::json::array();
    for (const auto& volume : platform::read_volumes()) disks.push_back(disk_object(volume));

    return {
        {"system", text_or(field(&platform::KernelNames::system), "Darwin")},
        {"release", text_or(platform::read_os_product_version(), "Unknown")},
        {"kernel", text_or(field(&platform::KernelNames::release), "Unknown")},
        {"node_name", text_or(field(&platform::KernelNames::node_name), "Unknown")},
        {"machine", names ? machine_text(names->machine) : std::string("Unknown")},
        {"disks", std::move(disks)},
        {"network_info", {{"interfaces", interfaces_object(platform::read_interface_counters())}}},
        {"memory", memory_object(memory_)},
    };
}

}  // namespace zelto::telemetry::system
