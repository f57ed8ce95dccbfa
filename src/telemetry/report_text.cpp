#include "telemetry/report_text.h"

#include <algorithm>
#include <cstddef>
#include <string_view>
#include <utility>

#include "telemetry/network.h"
#include "utils/json_string.h"

namespace zelto::telemetry::inventory {
namespace {

constexpr nlohmann::json::error_handler_t kReplace = nlohmann::json::error_handler_t::replace;

/// Appends `text` as a JSON string, escaped as the report's serializer escapes it.
void append_string(std::string& out, std::string_view text) { utils::append_json_string(out, text); }

void append_key(std::string& out, std::string_view key) {
    append_string(out, key);
    out.push_back(':');
}

// A pair, or a pointer to one.
template <class T>
const T& deref(const T& value) {
    return value;
}
template <class T>
const T& deref(const T* value) {
    return *value;
}

/// An object of strings from pairs already in ascending key order.
template <class Pairs>
void append_sorted_object(std::string& out, const Pairs& pairs) {
    out.push_back('{');
    bool first = true;
    for (const auto& pair : pairs) {
        if (!first) out.push_back(',');
        first = false;
        append_key(out, deref(pair).first);
        append_string(out, deref(pair).second);
    }
    out.push_back('}');
}

void append_record(std::string& out, const events::Record& record) { append_sorted_object(out, record); }

void append_record(std::string& out, const events::DetectionMap& detection) {
    // A hash map: its pairs are put in key order first, as a JSON object holds them.
    std::vector<const events::DetectionMap::value_type*> pairs;
    pairs.reserve(detection.size());
    for (const auto& pair : detection) pairs.push_back(&pair);
    std::sort(pairs.begin(), pairs.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
    append_sorted_object(out, pairs);
}

template <class Map>
void append_records(std::string& out, std::string_view key, const std::vector<Map>& list) {
    append_key(out, key);
    out.push_back('[');
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i > 0) out.push_back(',');
        append_record(out, list[i]);
    }
    out.push_back(']');
}

/// The network connections: the records, then the compact sockets, each made a record
/// only while it is written.
void append_connections(std::string& out, const Inventory& inventory) {
    append_records(out, "network_connections", inventory.network_connections);
    if (inventory.network_sockets.empty()) return;
    out.pop_back();  // the list's closing bracket
    bool first = inventory.network_connections.empty();
    for (const auto& socket : inventory.network_sockets) {
        if (!first) out.push_back(',');
        first = false;
        append_record(out, network::make_connection_record(socket));
    }
    out.push_back(']');
}

/// What one socket's record takes in the text, at most (seven keys, addresses of an IPv6
/// socket).
constexpr std::size_t kSocketBytes = 260;

/// A first guess of the text's size, so that it is not copied over and over as it grows.
template <class Map>
std::size_t estimate(const std::vector<Map>& list) {
    std::size_t bytes = 0;
    for (const auto& record : list) {
        bytes += 2;
        for (const auto& [key, value] : record) bytes += key.size() + value.size() + 6;
    }
    return bytes;
}

}  // namespace

std::string report_text(const Inventory& inventory, const std::vector<events::DetectionMap>& detections) {
    // The inventory's lists in ascending key order.
    const std::pair<std::string_view, const std::vector<events::Record>*> lists[] = {
        {"active_services", &inventory.active_services},
        {"file_changes", &inventory.file_changes},
        {"installed_apps", &inventory.installed_apps},
        {"log_entries", &inventory.log_entries},
        {"network_connections", &inventory.network_connections},
        {"network_interfaces", &inventory.network_interfaces},
        {"running_processes", &inventory.running_processes},
    };
    std::size_t expected = 256 + estimate(detections) + inventory.network_sockets.size() * kSocketBytes;
    for (const auto& [key, list] : lists) expected += estimate(*list);
    // Room to spare: a guess that falls short would have the text copied into a buffer of
    // twice the size, both held at once, while room never written costs no memory (the
    // system gives a large buffer its pages as they are first written).
    std::string out;
    out.reserve(expected + expected / 2);

    // The keys of every level in ascending byte order.
    out += '{';
    append_key(out, "agent_version");
    append_string(out, kAgentVersion);
    out += ',';
    append_records(out, "detections", detections);
    out += ',';
    append_key(out, "inventory");
    out += '{';
    for (const auto& [key, list] : lists) {
        if (list == &inventory.network_connections) {
            append_connections(out, inventory);
        } else {
            append_records(out, key, *list);
        }
        out += ',';
    }
    append_key(out, "system_info");
    out += inventory.system_info.dump(-1, ' ', false, kReplace);
    out += "},";
    append_key(out, "scan_type");
    append_string(out, "inventory");
    out += '}';
    return out;
}

}  // namespace zelto::telemetry::inventory
