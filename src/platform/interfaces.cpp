/*
 * Builds two separate lists of the network interfaces. One copies each getifaddrs node into an
 * entry of its own, so an interface with several addresses appears several times under the same
 * name. The other walks a directory of interfaces and reads small text files, where a missing or
 * malformed value becomes 0 or no address instead of an error. The two share no state, and nothing
 * is kept between calls.
 */
#include "platform/interfaces.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <memory>

#include <fmt/format.h>

#include "platform/proc_read.h"

namespace zelto::platform {

namespace {

struct IfaddrsFree {
    void operator()(ifaddrs* list) const { ::freeifaddrs(list); }
};

// A failed read and a true count of zero both return 0, so the caller cannot tell them apart.
std::uint64_t read_counter(const std::string& path) {
    auto content = detail::read_small_file(path, 64);
    if (!content.text) return 0;
    std::string_view text = *content.text;
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The number must fill the whole text: "12x" stops before the x, and a value beyond 64 bits is
    // out of range, so both give 0.
    if (ec != std::errc{} || end != text.data() + text.size()) return 0;
    return value;
}

}  // namespace

Result<std::vector<InterfaceAddress>> read_interface_addresses() {
    ifaddrs* raw = nullptr;
    if (::getifaddrs(&raw) != 0) {
        return make_error(fmt::format("getifaddrs: {}", std::strerror(errno)));
    }
    // Owning the list from here frees it on every way out, also when growing the vector throws.
    const std::unique_ptr<ifaddrs, IfaddrsFree> list(raw);

    std::vector<InterfaceAddress> entries;
    for (const ifaddrs* it = list.get(); it != nullptr; it = it->ifa_next) {
        InterfaceAddress entry;
        entry.name = it->ifa_name != nullptr ? it->ifa_name : "";
        // This test comes first because the other branches read the family through the pointer.
        if (it->ifa_addr == nullptr) {
            entry.kind = InterfaceAddressKind::None;
        } else if (it->ifa_addr->sa_family == AF_INET) {
            entry.kind = InterfaceAddressKind::Ipv4;
            const auto* in = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
            std::memcpy(entry.address.data(), &in->sin_addr, 4);
        } else if (it->ifa_addr->sa_family == AF_INET6) {
            entry.kind = InterfaceAddressKind::Ipv6;
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
            std::memcpy(entry.address.data(), &in6->sin6_addr, 16);
        } else if (it->ifa_addr->sa_family == AF_PACKET) {
            entry.kind = InterfaceAddressKind::Link;
            const auto* ll = reinterpret_cast<const sockaddr_ll*>(it->ifa_addr);
            // The stated length may exceed the array: 20 is cut to the 8 bytes that sll_addr
            // holds.
            const std::size_t length = std::min<std::size_t>(ll->sll_halen, sizeof ll->sll_addr);
            entry.link_address.assign(ll->sll_addr, ll->sll_addr + length);
        } else {
            entry.kind = InterfaceAddressKind::Other;
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

std::optional<MacAddress> parse_mac_address(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
    // Six pairs and five colons make 17 characters, which keeps every index below in range.
    if (text.size() != 17) return std::nullopt;
    MacAddress mac{};
    for (std::size_t i = 0; i < mac.size(); ++i) {
        const std::string_view pair = text.substr(i * 3, 2);
        // Pair i starts at 3i and its colon is at 3i + 2: pair 1 takes 3 and 4, its colon 5. The
        // last pair has none.
        if (i + 1 < mac.size() && text[i * 3 + 2] != ':') return std::nullopt;
        const auto [end, ec] = std::from_chars(pair.data(), pair.data() + 2, mac[i], 16);
        // A pair such as "a:" parses as one digit, so the end is checked too.
        if (ec != std::errc{} || end != pair.data() + 2) return std::nullopt;
    }
    return mac;
}

std::string format_mac_address(const MacAddress& mac) {
    return fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", mac[0], mac[1], mac[2], mac[3],
                       mac[4], mac[5]);
}

std::vector<InterfaceCounters> read_interface_counters(const std::string& sys_class_net) {
    std::vector<InterfaceCounters> list;
    const detail::DirHandle dir(::opendir(sys_class_net.c_str()));
    if (!dir) return list;
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        const std::string base = sys_class_net + "/" + name;
        // Files such as bonding_masters sit beside the interface directories.
        struct stat st {};
        // The entries of /sys/class/net are symbolic links; stat follows them, where lstat would
        // not report directories.
        if (::stat(base.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        InterfaceCounters counters;
        counters.name = name;
        counters.received_bytes = read_counter(base + "/statistics/rx_bytes");
        counters.transmitted_bytes = read_counter(base + "/statistics/tx_bytes");
        // An address of another length leaves the field empty, but the interface stays in the
        // list.
        if (auto address = detail::read_small_file(base + "/address", 256); address.text) {
            counters.mac_address = parse_mac_address(*address.text);
        }
        list.push_back(std::move(counters));
    }
    return list;
}

}  // namespace zelto::platform
