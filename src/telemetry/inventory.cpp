/*
 * Builds the JSON report from an inventory and its detections, turns it into text, and replaces a
 * file on disk with given bytes. The writer fills a temporary file beside the target and swaps it
 * in only once it is complete, so a failed write leaves the previous target in place. A process
 * that ends midway can leave a temporary behind; the cleanup finds it through the name suffix both
 * sides share.
 */
#include "telemetry/inventory.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/leftover_files.h"
#include "telemetry/file_read.h"
#include "telemetry/network.h"

namespace zelto::telemetry::inventory {
namespace {

/// What follows the inventory file's name in the names of its temporary files.
constexpr std::string_view kTemporarySuffix = ".tmp.";
/// Log target of the inventory file's upkeep.
constexpr std::string_view kLogTarget = "zelto_agent::telemetry::inventory";

template <class Map>
nlohmann::json records(const std::vector<Map>& list) {
    // Starting from an explicit array makes an empty list come out as [] rather than null.
    nlohmann::json array = nlohmann::json::array();
    for (const auto& record : list) {
        nlohmann::json object = nlohmann::json::object();
        for (const auto& [key, value] : record) object[key] = value;
        array.push_back(std::move(object));
    }
    return array;
}

/// The network connections: the records, then the compact sockets as records.
nlohmann::json connection_records(const Inventory& inventory) {
    nlohmann::json array = records(inventory.network_connections);
    for (const auto& socket : inventory.network_sockets) {
        nlohmann::json object = nlohmann::json::object();
        for (const auto& [key, value] : network::make_connection_record(socket)) object[key] = value;
        array.push_back(std::move(object));
    }
    return array;
}

// Reads errno, so it must be called before any other call that could change it.
Error system_error(std::string_view what, const std::string& path) {
    return make_error(fmt::format("{} {}: {}", what, path, std::strerror(errno)));
}

/// Writes all of `bytes`, resuming after short writes and interruptions.
bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // A short write only advances the view: if 4 of 10 bytes were taken, the next round offers
        // the remaining 6.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

nlohmann::json build_payload(const Inventory& inventory, const std::vector<events::DetectionMap>& detections) {
    return nlohmann::json{
        {"agent_version", kAgentVersion},
        {"detections", records(detections)},
        {"inventory",
         {
             {"active_services", records(inventory.active_services)},
             {"file_changes", records(inventory.file_changes)},
             {"installed_apps", records(inventory.installed_apps)},
             {"log_entries", records(inventory.log_entries)},
             {"network_connections", connection_records(inventory)},
             {"network_interfaces", records(inventory.network_interfaces)},
             {"running_processes", records(inventory.running_processes)},
             {"system_info", inventory.system_info},
         }},
        {"scan_type", "inventory"},
    };
}

std::string serialize(const nlohmann::json& report) {
    // An indent of -1 gives compact output on one line. Invalid UTF-8 in a record is replaced with
    // U+FFFD; the default handler would throw instead.
    return report.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<void> write_inventory_file(const std::string& path, std::string_view bytes, platform::OwnFiles* own_files) {
    const std::filesystem::path target(path);
    std::error_code ignored;
    // A failure here is not reported on its own: without the directory, mkostemp below fails and
    // returns the error.
    if (target.has_parent_path()) std::filesystem::create_directories(target.parent_path(), ignored);

    std::string temporary = path + std::string(kTemporarySuffix) + "XXXXXX";
    // mkostemp overwrites the six X in place, so from here on `temporary` holds the real name.
    FileDescriptor fd(::mkostemp(temporary.data(), O_CLOEXEC));
    if (fd.get() < 0) return system_error("cannot create a temporary file for", path);
    // Registered before the first byte is written. Without `own_files` the identity stays empty,
    // which also guards the forget below.
    const auto identity = own_files ? own_files->add(fd.get()) : std::nullopt;
    // Readable by others, as a file created in place would be; mkostemp makes it 0600.
    const bool written = ::fchmod(fd.get(), 0644) == 0 && write_all(fd.get(), bytes);
    // release() gives up ownership, so the descriptor is not closed twice; close can still report
    // a delayed write error.
    const int closed = ::close(fd.release());
    if (!written || closed != 0 || platform::replace_file(own_files, temporary, path) != 0) {
        // The message is built before unlink, which could overwrite errno.
        Error error = system_error("cannot write", path);
        ::unlink(temporary.c_str());
        if (identity) own_files->forget(*identity);
        return error;
    }
    return ok_result();
}

void remove_leftover_files(const std::string& path) {
    const std::filesystem::path target(path);
    // A bare file name has no parent path, so the current directory is searched.
    const std::string directory = target.has_parent_path() ? target.parent_path().string() : ".";
    platform::remove_leftover_files(directory, target.filename().string() + std::string(kTemporarySuffix),
                                    kLogTarget);
}

}  // namespace zelto::telemetry::inventory
