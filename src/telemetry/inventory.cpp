#include "telemetry/inventory.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "telemetry/file_read.h"

namespace zelto::telemetry::inventory {
namespace {

template <class Map>
nlohmann::json records(const std::vector<Map>& list) {
    nlohmann::json array = nlohmann::json::array();
    for (const auto& record : list) {
        nlohmann::json object = nlohmann::json::object();
        for (const auto& [key, value] : record) object[key] = value;
        array.push_back(std::move(object));
    }
    return array;
}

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
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

nlohmann::json build_payload(const Inventory& inventory, const std::vector<detection::DetectionMap>& detections) {
    return nlohmann::json{
        {"agent_version", kAgentVersion},
        {"detections", records(detections)},
        {"inventory",
         {
             {"active_services", records(inventory.active_services)},
             {"file_changes", records(inventory.file_changes)},
             {"installed_apps", records(inventory.installed_apps)},
             {"log_entries", records(inventory.log_entries)},
             {"network_connections", records(inventory.network_connections)},
             {"network_interfaces", records(inventory.network_interfaces)},
             {"running_processes", records(inventory.running_processes)},
             {"system_info", inventory.system_info},
         }},
        {"scan_type", "inventory"},
    };
}

std::string serialize(const nlohmann::json& report) {
    return report.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<void> write_inventory_file(const std::string& path, std::string_view bytes) {
    const std::filesystem::path target(path);
    std::error_code ignored;
    if (target.has_parent_path()) std::filesystem::create_directories(target.parent_path(), ignored);

    std::string temporary = path + ".tmp.XXXXXX";
    FileDescriptor fd(::mkostemp(temporary.data(), O_CLOEXEC));
    if (fd.get() < 0) return system_error("cannot create a temporary file for", path);
    // Readable by others, as a file created in place would be; mkostemp makes it 0600.
    const bool written = ::fchmod(fd.get(), 0644) == 0 && write_all(fd.get(), bytes);
    const int closed = ::close(fd.release());
    if (!written || closed != 0 || ::rename(temporary.c_str(), path.c_str()) != 0) {
        Error error = system_error("cannot write", path);
        ::unlink(temporary.c_str());
        return error;
    }
    return ok_result();
}

}  // namespace zelto::telemetry::inventory
