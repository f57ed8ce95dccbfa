/*
 * Turns the platform layer's socket table and interface lists into records of strings. Sockets are
 * converted one at a time by make_connection_record, which needs nothing but the entry, so a
 * caller can hold the compact entries and convert them later. Interfaces are merged by name from
 * the address list, then completed from the counter list; when the address list cannot be read,
 * the counter list supplies them alone. Failures to read the socket table or the address list are
 * logged, and the caller still gets a list.
 */
#include "telemetry/network.h"

#include <algorithm>
#include <map>
#include <string>

#include "logging/log.h"
#include "platform/ip_address.h"
#include "telemetry/text.h"

namespace zelto::telemetry::network {

namespace {

constexpr std::string_view kTarget = "zelto_agent::telemetry::network";

std::string address_text(platform::SocketFamily family, const platform::Ipv6Bytes& address) {
    if (family == platform::SocketFamily::Ipv4) {
        return platform::format_ipv4({address[0], address[1], address[2], address[3]});
    }
    return platform::format_ipv6(address);
}

void append_address(events::InterfaceRecord& record, const std::string& address) {
    std::string& list = record["ip_addresses"];
    if (!list.empty()) list += ", ";
    list += address;
}

std::string counter_list_mac(const platform::InterfaceCounters& counters) {
    return platform::format_mac_address(counters.mac_address.value_or(platform::MacAddress{}));
}

// The counters are read once per call, so there is no earlier reading to compare with and
// the change of each counter is 0.
void apply_counters(events::InterfaceRecord& record, const platform::InterfaceCounters& counters) {
    record.insert_or_assign("bytes_sent", std::string("0"));
    record.insert_or_assign("bytes_received", std::string("0"));
    // A MAC already taken from the address list wins; the counter list is asked only when that one
    // is empty or all zeros.
    std::string& mac = record["mac_address"];
    if (mac.empty() || mac == "00:00:00:00:00:00") mac = counter_list_mac(counters);
}

}  // namespace

std::string_view tcp_state_name(platform::TcpState state) {
    using platform::TcpState;
    switch (state) {
        case TcpState::Closed: return "Closed";
        case TcpState::Listen: return "Listen";
        case TcpState::SynSent: return "SynSent";
        case TcpState::SynReceived: return "SynReceived";
        case TcpState::Established: return "Established";
        case TcpState::CloseWait: return "CloseWait";
        case TcpState::FinWait1: return "FinWait1";
        case TcpState::Closing: return "Closing";
        case TcpState::LastAck: return "LastAck";
        case TcpState::FinWait2: return "FinWait2";
        case TcpState::TimeWait: return "TimeWait";
    }
    // Reached only by a value outside the named states. Without a default label, the compiler can
    // warn when a state is added but not listed.
    return "Unknown";
}

events::ConnectionRecord make_connection_record(const platform::SocketEntry& socket) {
    // For UDP, the entry's remote end and state are ignored and fixed texts are written instead,
    // so records of both protocols have the same seven keys. A socket without a known holder gets
    // pid "0".
    const bool udp = socket.protocol == platform::SocketProtocol::Udp;
    return {
        {"protocol", udp ? "udp" : "tcp"},
        {"local_address", address_text(socket.family, socket.local_address)},
        {"local_port", std::to_string(socket.local_port)},
        {"remote_address", udp ? std::string() : address_text(socket.family, socket.remote_address)},
        {"remote_port", udp ? std::string("0") : std::to_string(socket.remote_port)},
        {"state", udp ? std::string("UDP") : std::string(tcp_state_name(socket.state))},
        {"pid", socket.pid ? std::to_string(*socket.pid) : std::string("0")},
    };
}

std::vector<platform::SocketEntry> NetworkCollector::collect_sockets() {
    auto table = platform::read_socket_table();
    if (!table) {
        logging::warn(kTarget,
                      "Failed to get network sockets info (insufficient privileges?): {}. Network "
                      "connection telemetry will be disabled or limited.",
                      table.error().message);
        return {};
    }
    return std::move(*table);
}

std::vector<events::ConnectionRecord> NetworkCollector::collect_connections() {
    const std::vector<platform::SocketEntry> sockets = collect_sockets();
    std::vector<events::ConnectionRecord> records;
    records.reserve(sockets.size());
    for (const auto& socket : sockets) records.push_back(make_connection_record(socket));
    return records;
}

std::vector<events::InterfaceRecord> interface_records(
    const std::vector<platform::InterfaceAddress>& addresses,
    const std::vector<platform::InterfaceCounters>& counters) {
    using Kind = platform::InterfaceAddressKind;
    // Two raw names could become equal once ill-formed bytes are replaced, so the raw name keeps
    // them apart and also serves to match the counter list. The map's order leaves the result
    // sorted by name.
    std::map<std::string, events::InterfaceRecord> by_name;  // keyed by the raw name
    for (const auto& entry : addresses) {
        auto [it, added] = by_name.try_emplace(entry.name);
        events::InterfaceRecord& record = it->second;
        // The first entry of a name creates the record whatever its kind, so an interface without
        // addresses is still listed; later entries add to the same record.
        if (added) {
            record = {{"name", to_valid_utf8(entry.name)},
                      {"ip_address", ""},
                      {"ip_addresses", ""},
                      {"mac_address", ""},
                      {"status", "up"}};
        }
        switch (entry.kind) {
            case Kind::Ipv4: {
                const std::string text = platform::format_ipv4(
                    {entry.address[0], entry.address[1], entry.address[2], entry.address[3]});
                if (record["ip_address"].empty()) record["ip_address"] = text;
                append_address(record, text);
                break;
            }
            case Kind::Ipv6:
                append_address(record, platform::format_ipv6(entry.address));
                break;
            case Kind::Link:
                // The length is checked before the copy into the fixed-size array; a link address
                // of another length leaves the record's MAC as it was.
                if (entry.link_address.size() == 6) {
                    platform::MacAddress mac{};
                    std::copy(entry.link_address.begin(), entry.link_address.end(), mac.begin());
                    record["mac_address"] = platform::format_mac_address(mac);
                }
                break;
            case Kind::None:
            case Kind::Other:
                break;
        }
    }

    std::map<std::string, const platform::InterfaceCounters*> counters_by_name;
    // The first entry of a repeated name is kept. The pointers lead into the caller's vector,
    // which must stay unchanged while they are used.
    for (const auto& entry : counters) counters_by_name.try_emplace(entry.name, &entry);

    std::vector<events::InterfaceRecord> records;
    for (auto& [raw_name, record] : by_name) {
        // Names shorter than four characters are compared whole: "utun3" is cut to "utun" and
        // skipped, while "en0" stays "en0" and is kept.
        const std::string_view prefix = std::string_view(raw_name).substr(0, 4);
        if (prefix == "utun" || prefix == "awdl") continue;
        // An interface missing from the counter list keeps its record, but without the bytes_sent
        // and bytes_received keys.
        if (const auto it = counters_by_name.find(raw_name); it != counters_by_name.end()) {
            apply_counters(record, *it->second);
        }
        records.push_back(std::move(record));
    }
    return records;
}

// Keeps the order of the counter list and applies no name filter; both address fields stay empty
// because counters carry no addresses.
std::vector<events::InterfaceRecord> interface_records_from_counters(
    const std::vector<platform::InterfaceCounters>& counters) {
    std::vector<events::InterfaceRecord> records;
    for (const auto& entry : counters) {
        records.push_back({
            {"name", to_valid_utf8(entry.name)},
            {"ip_address", ""},
            {"ip_addresses", ""},
            {"mac_address", counter_list_mac(entry)},
            {"status", "up"},
            {"bytes_sent", "0"},
            {"bytes_received", "0"},
        });
    }
    return records;
}

std::vector<events::InterfaceRecord> NetworkCollector::collect_interfaces_macos() {
    const auto addresses = platform::read_interface_addresses();
    const auto counters = platform::read_interface_counters();
    if (!addresses) {
        logging::warn(kTarget, "getifaddrs failed");
        return interface_records_from_counters(counters);
    }
    auto records = interface_records(*addresses, counters);
    logging::info(kTarget, "Collected {} network interfaces (macOS/getifaddrs)", records.size());
    return records;
}

}  // namespace zelto::telemetry::network
