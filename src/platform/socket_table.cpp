/*
 * Joins two views of the kernel's sockets: the rows of the net tables, which give addresses, state
 * and inode but no owner, and the descriptor links of each process, which give only an inode.
 * read_socket_table first fills a map from inode to socket, then walks the process directories and
 * copies out the sockets whose inode a link names, with the pid set. Because the tables are read
 * first, a socket opened between the two steps is not listed. A row with a needed field that does
 * not convert is dropped, and the rest go on.
 */
#include "platform/socket_table.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>

#include <charconv>
#include <unordered_map>

#include <fmt/format.h>

#include "platform/proc_read.h"

namespace zelto::platform {

namespace {

// Splits at runs of blanks and tabs.
std::vector<std::string_view> split_fields(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        const std::size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
        if (i > start) fields.push_back(line.substr(start, i - start));
    }
    return fields;
}

// Succeeds only when the whole text is one hexadecimal number that fits T; from_chars takes no
// leading blank and no 0x. With trailing characters, as in "12x", value is already written when
// false comes back, so the result must be checked first.
template <class T>
bool parse_hex(std::string_view text, T& value) {
    if (text.empty()) return false;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    return ec == std::errc{} && end == text.data() + text.size();
}

template <class T>
bool parse_decimal(std::string_view text, T& value) {
    if (text.empty()) return false;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc{} && end == text.data() + text.size();
}

// "0100007F:1F90": the kernel prints each 32-bit word of the address as a host-order
// number, so copying the parsed words back in host order restores network byte order.
bool parse_endpoint(std::string_view text, SocketFamily family, Ipv6Bytes& address,
                    std::uint16_t& port) {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return false;
    const std::string_view hex = text.substr(0, colon);
    const std::size_t words = family == SocketFamily::Ipv4 ? 1 : 4;
    // Exactly eight digits a word, so 8 for IPv4 and 32 for IPv6. This keeps the substr calls
    // below in range and rejects rows of the other family.
    if (hex.size() != words * 8) return false;
    address = {};
    for (std::size_t w = 0; w < words; ++w) {
        std::uint32_t word = 0;
        if (!parse_hex(hex.substr(w * 8, 8), word)) return false;
        // On a little-endian machine 0100007F becomes the number 0x0100007F, whose bytes in memory
        // are 7F 00 00 01, that is 127.0.0.1.
        std::memcpy(address.data() + w * 4, &word, sizeof word);
    }
    const std::string_view port_hex = text.substr(colon + 1);
    // Unlike the address, the port needs no byte copying: 1F90 parses straight to 8080 in host
    // order.
    return port_hex.size() == 4 && parse_hex(port_hex, port);
}

struct Table {
    const char* file;
    SocketProtocol protocol;
    SocketFamily family;
};

constexpr Table kTables[] = {
    {"tcp", SocketProtocol::Tcp, SocketFamily::Ipv4},
    {"tcp6", SocketProtocol::Tcp, SocketFamily::Ipv6},
    {"udp", SocketProtocol::Udp, SocketFamily::Ipv4},
    {"udp6", SocketProtocol::Udp, SocketFamily::Ipv6},
};

// "socket:[12345]" gives 12345.
std::optional<std::uint64_t> socket_inode(std::string_view link) {
    constexpr std::string_view prefix = "socket:[";
    // The prefix has 8 characters, so a link needs at least 10 to hold one digit and the closing
    // bracket; shorter ones never reach the length subtraction below.
    if (link.size() <= prefix.size() + 1 || link.substr(0, prefix.size()) != prefix ||
        link.back() != ']') {
        return std::nullopt;
    }
    std::uint64_t inode = 0;
    if (!parse_decimal(link.substr(prefix.size(), link.size() - prefix.size() - 1), inode)) {
        return std::nullopt;
    }
    return inode;
}

}  // namespace

// A cast would not do, since the enumerators stand in another order: Linux number 1 is
// Established, whose value in TcpState is 4.
std::optional<TcpState> tcp_state_from_linux(unsigned number) {
    switch (number) {
        case 1: return TcpState::Established;
        case 2: return TcpState::SynSent;
        case 3: return TcpState::SynReceived;
        case 4: return TcpState::FinWait1;
        case 5: return TcpState::FinWait2;
        case 6: return TcpState::TimeWait;
        case 7: return TcpState::Closed;
        case 8: return TcpState::CloseWait;
        case 9: return TcpState::LastAck;
        case 10: return TcpState::Listen;
        case 11: return TcpState::Closing;
        default: return std::nullopt;
    }
}

std::vector<KernelSocket> parse_proc_net_table(std::string_view text, SocketProtocol protocol,
                                               SocketFamily family) {
    std::vector<KernelSocket> sockets;
    bool header = true;
    while (!text.empty()) {
        const auto eol = text.find('\n');
        const std::string_view line = text.substr(0, eol);
        // Without a further line feed eol is npos: the line above took all that was left, and the
        // empty view ends the loop.
        text = eol == std::string_view::npos ? std::string_view{} : text.substr(eol + 1);
        if (header) {
            header = false;
            continue;
        }
        // sl local rem st tx:rx tr:when retrnsmt uid timeout inode ...
        const auto fields = split_fields(line);
        // The inode is the tenth field, index 9, because tx:rx and tr:when hold no blanks and
        // count as one field each.
        if (fields.size() < 10) continue;
        KernelSocket entry;
        entry.socket.protocol = protocol;
        entry.socket.family = family;
        if (!parse_endpoint(fields[1], family, entry.socket.local_address, entry.socket.local_port) ||
            !parse_endpoint(fields[2], family, entry.socket.remote_address,
                            entry.socket.remote_port)) {
            continue;
        }
        unsigned state_number = 0;
        // The state is hexadecimal, so a listening TCP socket shows 0A, which is 10. A UDP row
        // must have a readable number here too, though its value is then ignored.
        if (!parse_hex(fields[3], state_number)) continue;
        if (protocol == SocketProtocol::Tcp) {
            const auto state = tcp_state_from_linux(state_number);
            if (!state) continue;
            entry.socket.state = *state;
        }
        if (!parse_decimal(fields[9], entry.inode)) continue;
        sockets.push_back(entry);
    }
    return sockets;
}

Result<std::vector<SocketEntry>> read_socket_table(const std::string& proc_root) {
    // Sockets without an inode (time-wait, request sockets) belong to no descriptor.
    std::unordered_multimap<std::uint64_t, SocketEntry> by_inode;
    for (const Table& table : kTables) {
        const std::string path = proc_root + "/net/" + table.file;
        auto content = detail::read_small_file(path, 256 * 1024 * 1024);
        if (!content.text) {
            if (content.error == ENOENT) continue;
            return make_error(fmt::format("cannot read {}: {}", path, std::strerror(content.error)));
        }
        for (auto& entry : parse_proc_net_table(*content.text, table.protocol, table.family)) {
            // Inode 0 marks a row without a descriptor, so it must not become a key that many
            // unrelated sockets share.
            if (entry.inode != 0) by_inode.emplace(entry.inode, entry.socket);
        }
    }

    const detail::DirHandle processes(::opendir(proc_root.c_str()));
    if (!processes) {
        return make_error(fmt::format("cannot list {}: {}", proc_root, std::strerror(errno)));
    }
    std::vector<SocketEntry> table;
    while (const dirent* process = ::readdir(processes.get())) {
        const std::string pid_text = process->d_name;
        if (!detail::all_digits(pid_text)) continue;
        std::int32_t pid = 0;
        // Digits alone are not enough: a number too large for 32 bits fails here and the directory
        // is skipped.
        if (!parse_decimal(pid_text, pid)) continue;
        const std::string fd_dir = proc_root + "/" + pid_text + "/fd";
        const detail::DirHandle descriptors(::opendir(fd_dir.c_str()));
        if (!descriptors) continue;
        while (const dirent* descriptor = ::readdir(descriptors.get())) {
            const std::string fd_name = descriptor->d_name;
            if (!detail::all_digits(fd_name)) continue;
            const auto link = detail::read_link(fd_dir + "/" + fd_name);
            if (!link.text) continue;
            const auto inode = socket_inode(*link.text);
            if (!inode) continue;
            const auto [first, last] = by_inode.equal_range(*inode);
            for (auto it = first; it != last; ++it) {
                // Works on a copy, since the same inode may turn up again under another descriptor
                // or process, which needs its own pid.
                SocketEntry entry = it->second;
                entry.pid = pid;
                table.push_back(entry);
            }
        }
    }
    return table;
}

}  // namespace zelto::platform
