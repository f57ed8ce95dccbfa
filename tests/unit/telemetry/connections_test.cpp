// Connection records from fixture socket tables and from this process's real sockets.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/socket_table.h"
#include "telemetry/network.h"
#include "temp_tree.h"

namespace zelto::telemetry::network {
namespace {

using events::ConnectionRecord;
using platform::SocketFamily;
using platform::SocketProtocol;
using testing::TempTree;

// /proc/net prints each 32-bit address word as a host-order number; the fixture texts
// below are what a little-endian machine prints.
bool little_endian() { return std::endian::native == std::endian::little; }

// The parser has to pass over this row: tables made of it and one socket line must yield one
// socket.
constexpr const char* kTcpHeader =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
    "timeout inode\n";

std::string tcp_line(const std::string& local, const std::string& remote, const std::string& state,
                     const std::string& inode) {
    return "   0: " + local + " " + remote + " " + state +
           " 00000000:00000000 00:00000000 00000000  1000        0 " + inode +
           " 1 0000000000000000 100 0 0 10 0\n";
}

// Four 32-bit words of zeros, the IPv6 address "::".
const std::string kAny6 = "00000000000000000000000000000000";

// pid 10 holds socket 1111 under two descriptors; pid 20 inherited it and holds 2222;
// pid 30 holds a UDP pair, an established connection and a mapped-address listener.
void write_fixture(const TempTree& proc) {
    proc.write("net/tcp", std::string(kTcpHeader) +
                              tcp_line("0100007F:1F90", "00000000:0000", "0A", "1111") +
                              tcp_line("0500000A:0016", "0901A8C0:C738", "01", "5555") +
                              tcp_line("0500000A:0017", "0901A8C0:C739", "06", "0") +
                              "garbage line\n");
    proc.write("net/tcp6",
               std::string(kTcpHeader) +
                   tcp_line("00000000000000000000000001000000:1F90", kAny6 + ":0000", "0A", "2222") +
                   tcp_line("0000000000000000FFFF00000100007F:0050", kAny6 + ":0000", "0A", "6666"));
    // 0x14E9 is port 5353. The state column holds 07, yet the record must say "UDP" and not the
    // TCP name for that number.
    proc.write("net/udp", std::string(kTcpHeader) + tcp_line("00000000:14E9", "00000000:0000", "07", "3333"));
    proc.write("net/udp6", std::string(kTcpHeader) + tcp_line(kAny6 + ":14E9", kAny6 + ":0000", "07", "4444"));
    // The link target names the inode, which ties a descriptor to its table row. Two descriptors
    // for inode 1111 must give two equal records, while the pipe and the device file below give
    // none.
    proc.link("10/fd/3", "socket:[1111]");
    proc.link("10/fd/4", "socket:[1111]");
    proc.link("10/fd/5", "pipe:[77]");
    proc.link("10/fd/6", "/dev/null");
    // A socket shared between processes is reported once for each holder, so pid 20 gets its own
    // record beside those of pid 10.
    proc.link("20/fd/0", "socket:[1111]");
    proc.link("20/fd/7", "socket:[2222]");
    proc.link("20/fd/8", "socket:[9999]");  // a local socket: in no table
    proc.link("30/fd/3", "socket:[3333]");
    proc.link("30/fd/4", "socket:[4444]");
    proc.link("30/fd/5", "socket:[5555]");
    proc.link("30/fd/6", "socket:[6666]");
    // This process directory has no "fd" inside; it must be passed over without failing the whole
    // read.
    std::filesystem::create_directories(proc.path("40"));  // descriptors not listable
}

std::vector<ConnectionRecord> fixture_records(const std::string& root) {
    auto table = platform::read_socket_table(root);
    // The error is asked for only when there is one; on success the message stays empty.
    EXPECT_TRUE(table.ok()) << (table.ok() ? "" : table.error().message);
    std::vector<ConnectionRecord> records;
    // EXPECT_TRUE does not stop the function, so the result needs this second check before it is
    // dereferenced.
    if (table.ok()) {
        for (const auto& socket : *table) records.push_back(make_connection_record(socket));
    }
    // The order in which processes and tables are visited is not part of what is tested, so both
    // sides are sorted before they are compared.
    std::sort(records.begin(), records.end());
    return records;
}

// A complete record, ports and pid as decimal text, so that comparing with it also catches missing
// or extra fields.
ConnectionRecord tcp(std::string local, std::string lport, std::string remote, std::string rport,
                     std::string state, std::string pid) {
    return {{"protocol", "tcp"},       {"local_address", std::move(local)},
            {"local_port", std::move(lport)}, {"remote_address", std::move(remote)},
            {"remote_port", std::move(rport)}, {"state", std::move(state)},
            {"pid", std::move(pid)}};
}

// UDP records always carry an empty remote address, remote port "0" and the state "UDP", so only
// three values vary.
ConnectionRecord udp(std::string local, std::string lport, std::string pid) {
    return {{"protocol", "udp"}, {"local_address", std::move(local)}, {"local_port", std::move(lport)},
            {"remote_address", ""}, {"remote_port", "0"}, {"state", "UDP"}, {"pid", std::move(pid)}};
}

TEST(SocketTableFixture, OneRecordPerHolderAndDescriptor) {
    if (!little_endian()) GTEST_SKIP() << "fixture texts are little-endian";
    TempTree proc;
    write_fixture(proc);
    // Inode 1111 counts three times, twice for pid 10 and once for pid 20; 2222, 3333, 4444, 5555
    // and 6666 count once each, which makes eight. The row with inode 0 and the link to 9999 add
    // nothing.
    std::vector<ConnectionRecord> expected = {
        tcp("127.0.0.1", "8080", "0.0.0.0", "0", "Listen", "10"),
        tcp("127.0.0.1", "8080", "0.0.0.0", "0", "Listen", "10"),
        tcp("127.0.0.1", "8080", "0.0.0.0", "0", "Listen", "20"),
        tcp("::1", "8080", "::", "0", "Listen", "20"),
        tcp("10.0.0.5", "22", "192.168.1.9", "51000", "Established", "30"),
        tcp("::ffff:127.0.0.1", "80", "::", "0", "Listen", "30"),
        udp("0.0.0.0", "5353", "30"),
        udp("::", "5353", "30"),
    };
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(fixture_records(proc.root().string()), expected);
}

TEST(SocketTableFixture, MissingIpv6TablesCountAsEmpty) {
    if (!little_endian()) GTEST_SKIP() << "fixture texts are little-endian";
    TempTree proc;
    write_fixture(proc);
    std::filesystem::remove(proc.path("net/tcp6"));
    std::filesystem::remove(proc.path("net/udp6"));
    // Of the eight records, those of inodes 2222, 6666 and 4444 came from the removed tables,
    // which leaves five. Their descriptor links still exist but now match no row.
    EXPECT_EQ(fixture_records(proc.root().string()).size(), 5u);
}

// No check of the byte order is needed here, since only the failure matters and no address is
// compared.
TEST(SocketTableFixture, UnreadableTableFailsTheWholeTable) {
    TempTree proc;
    write_fixture(proc);
    std::filesystem::remove(proc.path("net/udp"));
    // A directory in place of the file cannot be read as one, not even by root, whom file
    // permissions would not stop.
    std::filesystem::create_directories(proc.path("net/udp"));
    const auto table = platform::read_socket_table(proc.root().string());
    ASSERT_FALSE(table.ok());
    EXPECT_THAT(table.error().message, ::testing::HasSubstr("net/udp"));
    // A root that does not exist is an error as well, not an empty table.
    EXPECT_FALSE(platform::read_socket_table("/nonexistent/proc").ok());
}

// The label becomes the suffix of the generated test, and linux_hex is the state column just as
// the table prints it.
struct StateCase {
    const char* label;
    const char* linux_hex;
    const char* name;  // empty: not listed
};

class TcpStateByName : public ::testing::TestWithParam<StateCase> {};

TEST_P(TcpStateByName, MapsLinuxNumbersToNames) {
    const auto& c = GetParam();
    const std::string text = std::string(kTcpHeader) +
                             tcp_line("0100007F:1F90", "0100007F:D431", c.linux_hex, "1");
    // Parses the text directly, so no process directory is needed and the row counts although
    // nobody holds its inode.
    const auto sockets = platform::parse_proc_net_table(text, SocketProtocol::Tcp, SocketFamily::Ipv4);
    // For a number that is not listed the row itself is dropped, so there is no record whose state
    // could be compared.
    if (std::string(c.name).empty()) {
        EXPECT_TRUE(sockets.empty());
        return;
    }
    ASSERT_EQ(sockets.size(), 1u);
    EXPECT_EQ(make_connection_record(sockets[0].socket).at("state"), c.name);
}

// The numbers 01 to 0B are all listed, and two names differ from their labels: SynRecv becomes
// "SynReceived" and Close becomes "Closed". 00, 0C and 0D lie just outside that range and check
// both of its ends.
INSTANTIATE_TEST_SUITE_P(
    States, TcpStateByName,
    ::testing::Values(StateCase{"Established", "01", "Established"},
                      StateCase{"SynSent", "02", "SynSent"},
                      StateCase{"SynRecv", "03", "SynReceived"},
                      StateCase{"FinWait1", "04", "FinWait1"},
                      StateCase{"FinWait2", "05", "FinWait2"},
                      StateCase{"TimeWait", "06", "TimeWait"},
                      StateCase{"Close", "07", "Closed"},
                      StateCase{"CloseWait", "08", "CloseWait"},
                      StateCase{"LastAck", "09", "LastAck"},
                      StateCase{"Listen", "0A", "Listen"},
                      StateCase{"Closing", "0B", "Closing"},
                      StateCase{"NewSynRecvNotListed", "0C", ""},
                      StateCase{"BoundInactiveNotListed", "0D", ""},
                      StateCase{"ZeroNotListed", "00", ""}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(ConnectionRecordRules, UdpIgnoresRemoteAndStateAndUnknownHolderIsZero) {
    platform::SocketEntry socket;
    socket.protocol = SocketProtocol::Udp;
    socket.family = SocketFamily::Ipv4;
    socket.local_port = 5353;
    // The remote port, remote address and state are set to telling values on purpose: if any of
    // them leaked into a UDP record, the comparison would fail. No pid is set, which must come out
    // as "0".
    socket.remote_port = 99;
    socket.remote_address[0] = 10;
    socket.state = platform::TcpState::Established;
    EXPECT_EQ(make_connection_record(socket), udp("0.0.0.0", "5353", "0"));
}

// A real socket of this process, found in the real table with this pid.
class Socket {
public:
    // May leave a negative descriptor, for instance where the address family is not supported; the
    // user of the class has to check for that.
    Socket(int family, int type) : fd_(::socket(family, type | SOCK_CLOEXEC, 0)) {}
    ~Socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    // The object owns its descriptor; a copy would close the same number a second time, by then
    // perhaps belonging to another file.
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return fd_; }

    // The port stays 0, so the kernel picks a free one and tests running side by side do not
    // collide; port() tells which it was.
    bool bind_v4(const char* address) {
        sockaddr_in in{};
        in.sin_family = AF_INET;
        ::inet_pton(AF_INET, address, &in.sin_addr);
        return ::bind(fd_, reinterpret_cast<sockaddr*>(&in), sizeof in) == 0;
    }
    bool bind_v6(const char* address) {
        sockaddr_in6 in6{};
        in6.sin6_family = AF_INET6;
        ::inet_pton(AF_INET6, address, &in6.sin6_addr);
        return ::bind(fd_, reinterpret_cast<sockaddr*>(&in6), sizeof in6) == 0;
    }
    std::string port() const {
        // Large enough for either address family; which one getsockname filled in is read from
        // ss_family before the port is taken out.
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        const auto port = address.ss_family == AF_INET
                              ? reinterpret_cast<sockaddr_in*>(&address)->sin_port
                              : reinterpret_cast<sockaddr_in6*>(&address)->sin6_port;
        return std::to_string(ntohs(port));
    }

private:
    int fd_;
};

// The real table also lists the sockets of other programs, so records are narrowed down to this
// pid and one local port. The table is read anew on each call and so reflects the sockets open at
// that moment.
std::vector<ConnectionRecord> own_records(const std::string& local_port) {
    std::vector<ConnectionRecord> found;
    for (auto& record : NetworkCollector::collect_connections()) {
        if (record.at("pid") == std::to_string(::getpid()) && record.at("local_port") == local_port) {
            found.push_back(record);
        }
    }
    return found;
}

TEST(ConnectionCollectorReal, FindsOwnListenersWithThisPid) {
    Socket listener(AF_INET, SOCK_STREAM);
    ASSERT_TRUE(listener.bind_v4("127.0.0.1"));
    ASSERT_EQ(::listen(listener.fd(), 4), 0);
    const std::string port = listener.port();
    // ElementsAre demands exactly one record, so a listener reported twice would fail as well as a
    // missing one.
    EXPECT_THAT(own_records(port),
                ::testing::ElementsAre(tcp("127.0.0.1", port, "0.0.0.0", "0", "Listen",
                                           std::to_string(::getpid()))));

    // A connection to it: both ends are this process's sockets.
    Socket client(AF_INET, SOCK_STREAM);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(std::stoi(port)));
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    // Succeeds before accept() is called, because the kernel finishes the handshake for a
    // listening socket by itself.
    ASSERT_EQ(::connect(client.fd(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    const int accepted = ::accept(listener.fd(), nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    // Looks for the client's own port: the accepted end has that number only as its remote port,
    // so one record is left. The listener's port would now match two sockets, the listener and the
    // accepted one.
    const auto client_records = own_records(client.port());
    ASSERT_EQ(client_records.size(), 1u);
    EXPECT_EQ(client_records[0].at("state"), "Established");
    EXPECT_EQ(client_records[0].at("remote_address"), "127.0.0.1");
    EXPECT_EQ(client_records[0].at("remote_port"), port);
    ::close(accepted);
}

TEST(ConnectionCollectorReal, FindsOwnIpv6ListenerAndUdpSockets) {
    Socket udp4(AF_INET, SOCK_DGRAM);
    ASSERT_TRUE(udp4.bind_v4("0.0.0.0"));
    // An unconnected UDP socket must be found too, although it has neither a peer nor a listening
    // state.
    EXPECT_THAT(own_records(udp4.port()),
                ::testing::ElementsAre(udp("0.0.0.0", udp4.port(), std::to_string(::getpid()))));

    Socket listener6(AF_INET6, SOCK_STREAM);
    // Machines without IPv6 fail at one of these two steps and skip the rest; the IPv4 check above
    // has been made by then.
    if (listener6.fd() < 0 || !listener6.bind_v6("::1")) GTEST_SKIP() << "no IPv6 loopback here";
    ASSERT_EQ(::listen(listener6.fd(), 4), 0);
    EXPECT_THAT(own_records(listener6.port()),
                ::testing::ElementsAre(tcp("::1", listener6.port(), "::", "0", "Listen",
                                           std::to_string(::getpid()))));
    Socket udp6(AF_INET6, SOCK_DGRAM);
    ASSERT_TRUE(udp6.bind_v6("::"));
    EXPECT_THAT(own_records(udp6.port()),
                ::testing::ElementsAre(udp("::", udp6.port(), std::to_string(::getpid()))));
}

}  // namespace
}  // namespace zelto::telemetry::network
