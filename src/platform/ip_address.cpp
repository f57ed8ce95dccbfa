/*
 * Turns address bytes into text and finds the IPv4 address inside mapped IPv6 text. Both IPv6
 * paths recognise a mapped address by ten zero bytes and two of 0xff, then hand the last four
 * bytes to the IPv4 formatter. The text is parsed to bytes first, so its spelling does not matter.
 */
#include "platform/ip_address.h"

#include <arpa/inet.h>

#include <algorithm>

#include <fmt/format.h>

namespace zelto::platform {

std::string format_ipv4(const Ipv4Bytes& address) {
    return fmt::format("{}.{}.{}.{}", address[0], address[1], address[2], address[3]);
}

std::string format_ipv6(const Ipv6Bytes& address) {
    const bool mapped = std::all_of(address.begin(), address.begin() + 10,
                                    [](std::uint8_t b) { return b == 0; }) &&
                        address[10] == 0xff && address[11] == 0xff;
    if (mapped) {
        return "::ffff:" + format_ipv4({address[12], address[13], address[14], address[15]});
    }

    std::array<unsigned, 8> groups{};
    for (std::size_t i = 0; i < groups.size(); ++i) {
        groups[i] = (unsigned{address[2 * i]} << 8) | address[2 * i + 1];
    }

    // A single zero group is written as "0"; only runs of two or more are compressed.
    std::size_t best_start = groups.size();
    // Starting at 1 rules out single groups, and the strict comparison below keeps the first of
    // equal runs. Without a run, best_start stays 8, which no index reaches.
    std::size_t best_length = 1;
    for (std::size_t i = 0; i < groups.size();) {
        if (groups[i] != 0) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < groups.size() && groups[j] == 0) ++j;
        if (j - i > best_length) {
            best_start = i;
            best_length = j - i;
        }
        i = j;
    }

    std::string text;
    for (std::size_t i = 0; i < groups.size(); ++i) {
        if (i == best_start) {
            text += "::";
            // The loop's own increment makes the last step: a run of 3 from group 2 sets i to 4,
            // and writing resumes at 5.
            i += best_length - 1;
            continue;
        }
        // After "::" the text already ends in a colon, so no further one is added.
        if (!text.empty() && text.back() != ':') text += ':';
        text += fmt::format("{:x}", groups[i]);
    }
    return text;
}

std::optional<std::string> mapped_ipv4(std::string_view text) {
    // inet_pton reads up to the first NUL, so text holding one is no address.
    if (text.empty() || text.size() >= INET6_ADDRSTRLEN || text.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    // inet_pton needs a terminated string, which a view does not promise.
    const std::string terminated(text);
    Ipv6Bytes bytes{};
    if (::inet_pton(AF_INET6, terminated.c_str(), bytes.data()) != 1) return std::nullopt;
    const bool mapped = std::all_of(bytes.begin(), bytes.begin() + 10, [](std::uint8_t b) { return b == 0; }) &&
                        bytes[10] == 0xff && bytes[11] == 0xff;
    if (!mapped) return std::nullopt;
    return format_ipv4({bytes[12], bytes[13], bytes[14], bytes[15]});
}

std::string join_address_port(std::string_view address, std::string_view port) {
    if (address.find(':') == std::string_view::npos) return fmt::format("{}:{}", address, port);
    return fmt::format("[{}]:{}", address, port);
}

}  // namespace zelto::platform
