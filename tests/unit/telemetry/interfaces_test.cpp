// Interface records from fake address and counter lists, and from this machine.
#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/interfaces.h"
#include "telemetry/network.h"
#include "temp_tree.h"

namespace zelto::telemetry::network {
namespace {

using events::InterfaceRecord;
using platform::InterfaceAddress;
using platform::InterfaceAddressKind;
using platform::InterfaceCounters;

// An IPv4 address fills only the first four bytes of the shared address array; the empty braces
// zero the rest. The link-layer bytes stay empty.
InterfaceAddress v4(std::string name, std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    InterfaceAddress entry{std::move(name), InterfaceAddressKind::Ipv4, {}, {}};
    entry.address[0] = a;
    entry.address[1] = b;
    entry.address[2] = c;
    entry.address[3] = d;
    return entry;
}

InterfaceAddress v6(std::string name, platform::Ipv6Bytes bytes) {
    return {std::move(name), InterfaceAddressKind::Ipv6, bytes, {}};
}

// The bytes are a vector of free length, so a test can build link entries that are empty or four
// bytes long as well as the usual six.
InterfaceAddress link(std::string name, std::vector<std::uint8_t> bytes) {
    return {std::move(name), InterfaceAddressKind::Link, {}, std::move(bytes)};
}

// An entry with a name and a kind but no address of either sort, for an interface that the system
// lists without one.
InterfaceAddress bare(std::string name, InterfaceAddressKind kind = InterfaceAddressKind::None) {
    return {std::move(name), kind, {}, {}};
}

// Returns null when no record has the name, so check the result where the name may be absent. The
// pointer goes into the caller's vector and is valid only while that vector lives and is not
// changed.
const InterfaceRecord* find_name(const std::vector<InterfaceRecord>& records, const std::string& name) {
    const auto it = std::find_if(records.begin(), records.end(),
                                 [&](const InterfaceRecord& r) { return r.at("name") == name; });
    return it == records.end() ? nullptr : &*it;
}

// In text this is fe80::211:22ff:fe33:4455. The six zero bytes after fe80 are three zero groups
// that shrink to "::", and the group 02 11 loses its leading zero.
const platform::Ipv6Bytes kFe80{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x02, 0x11, 0x22, 0xff, 0xfe, 0x33, 0x44, 0x55};

// Four entries with one name must merge into one record. The IPv6 entry comes before both IPv4
// ones, so ip_address shows that the first IPv4 is picked rather than the first address, while
// ip_addresses keeps the list order. The link entry feeds mac_address alone.
TEST(InterfaceRecords, AddressesInSystemOrderFirstIpv4Wins) {
    const std::vector<InterfaceAddress> addresses = {
        link("en0", {0xa4, 0x83, 0xe7, 0x0c, 0x1d, 0x2e}),
        v6("en0", kFe80),
        v4("en0", 192, 168, 1, 20),
        v4("en0", 10, 0, 0, 7),
    };
    const auto records = interface_records(addresses, {});
    ASSERT_EQ(records.size(), 1u);
    // Comparing the whole record also proves that no byte-count keys appear when the counter list
    // is empty.
    EXPECT_EQ(records[0], (InterfaceRecord{{"name", "en0"},
                                           {"ip_address", "192.168.1.20"},
                                           {"ip_addresses", "fe80::211:22ff:fe33:4455, 192.168.1.20, 10.0.0.7"},
                                           {"mac_address", "a4:83:e7:0c:1d:2e"},
                                           {"status", "up"}}));
}

// An entry without a usable address still yields a record. Its address keys are present with empty
// text, whereas the byte-count keys are missing altogether.
TEST(InterfaceRecords, InterfaceWithoutAddressesHasEmptyTexts) {
    const auto records = interface_records({bare("gif0"), bare("stf0", InterfaceAddressKind::Other)}, {});
    ASSERT_EQ(records.size(), 2u);
    for (const auto& record : records) {
        EXPECT_EQ(record.at("ip_address"), "");
        EXPECT_EQ(record.at("ip_addresses"), "");
        EXPECT_EQ(record.at("mac_address"), "");
        EXPECT_EQ(record.at("status"), "up");
        EXPECT_EQ(record.count("bytes_sent"), 0u);
        EXPECT_EQ(record.count("bytes_received"), 0u);
    }
}

// One name and whether it should survive the filter; the label only names the test instance.
struct FilterCase {
    const char* label;
    const char* name;
    bool listed;
};

class TunnelFilter : public ::testing::TestWithParam<FilterCase> {};

// The match is case-sensitive and needs all four bytes: "utun" alone is dropped, while "UTUN0" and
// the three-byte "utu" are kept.
TEST_P(TunnelFilter, DropsUtunAndAwdlByTheirFirstFourBytes) {
    const auto records = interface_records({bare(GetParam().name)}, {});
    EXPECT_EQ(records.size(), GetParam().listed ? 1u : 0u);
}

// The last argument builds each instance name from its label. GoogleTest needs these names to be
// unique and free of punctuation, so a new case needs a fresh alphanumeric label.
INSTANTIATE_TEST_SUITE_P(Names, TunnelFilter,
                         ::testing::Values(FilterCase{"Utun0", "utun0", false},
                                           FilterCase{"Awdl0", "awdl0", false},
                                           FilterCase{"UtunBare", "utun", false},
                                           FilterCase{"UpperCaseKept", "UTUN0", true},
                                           FilterCase{"ShortPrefixKept", "utu", true},
                                           FilterCase{"Llw0Kept", "llw0", true},
                                           FilterCase{"En0Kept", "en0", true}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(InterfaceRecords, CounterListAddsZeroBytesAndFillsMissingMac) {
    const std::vector<InterfaceAddress> addresses = {
        link("lo", {0, 0, 0, 0, 0, 0}),         // all zero: replaced from the counter list
        link("tun0", {}),                       // not six bytes: mac stays empty ...
        link("eth0", {2, 0, 0, 0, 0, 1}),       // real: kept
        link("gre0", {1, 2, 3, 4}),             // ... or zero from the counter list
        bare("dummy0"),                         // not in the counter list
    };
    // The counts are nonzero on purpose, so the "0" expected below cannot be a copy of them. The
    // nines for eth0 would show up if the counter list overrode a real link address.
    const std::vector<InterfaceCounters> counters = {
        {"lo", 1000, 2000, std::nullopt},
        {"tun0", 5, 6, platform::MacAddress{0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f}},
        {"eth0", 7, 8, platform::MacAddress{9, 9, 9, 9, 9, 9}},
        {"gre0", 1, 1, std::nullopt},
    };
    const auto records = interface_records(addresses, counters);
    ASSERT_EQ(records.size(), 5u);
    const auto mac = [&](const char* name) { return find_name(records, name)->at("mac_address"); };
    EXPECT_EQ(mac("lo"), "00:00:00:00:00:00");
    EXPECT_EQ(mac("tun0"), "0a:0b:0c:0d:0e:0f");
    EXPECT_EQ(mac("eth0"), "02:00:00:00:00:01");
    EXPECT_EQ(mac("gre0"), "00:00:00:00:00:00");
    EXPECT_EQ(mac("dummy0"), "");
    for (const char* name : {"lo", "tun0", "eth0", "gre0"}) {
        EXPECT_EQ(find_name(records, name)->at("bytes_sent"), "0") << name;
        EXPECT_EQ(find_name(records, name)->at("bytes_received"), "0") << name;
    }
    EXPECT_EQ(find_name(records, "dummy0")->count("bytes_sent"), 0u);
}

// The lone byte FF is never valid UTF-8 and becomes U+FFFD, which is EF BF BD, while the text
// around it survives. The literals are split because a hex escape takes every hex digit that
// follows, so the "0" would otherwise join the escape.
TEST(InterfaceRecords, InvalidUtf8NameReplaced) {
    const auto records = interface_records({bare("br\xFF" "0")}, {});
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].at("name"), "br\xEF\xBF\xBD" "0");
}

// With no address list, each counter entry makes a record. utun0 stays here although
// interface_records would drop it, and a missing hardware address turns into zeros instead of
// empty text.
TEST(InterfaceRecords, FallbackFromCountersOnlyKeepsTunnels) {
    const auto records = interface_records_from_counters(
        {{"utun0", 3, 4, std::nullopt}, {"en1", 3, 4, platform::MacAddress{1, 2, 3, 4, 5, 6}}});
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(*find_name(records, "utun0"), (InterfaceRecord{{"name", "utun0"},
                                                             {"ip_address", ""},
                                                             {"ip_addresses", ""},
                                                             {"mac_address", "00:00:00:00:00:00"},
                                                             {"status", "up"},
                                                             {"bytes_sent", "0"},
                                                             {"bytes_received", "0"}}));
    EXPECT_EQ(find_name(records, "en1")->at("mac_address"), "01:02:03:04:05:06");
}

TEST(InterfaceCounterList, ReadsSysClassNetTree) {
    testing::TempTree sys;
    sys.write("eth0/statistics/rx_bytes", "12345\n");
    sys.write("eth0/statistics/tx_bytes", "678\n");
    sys.write("eth0/address", "52:54:00:ab:CD:ef\n");
    // sit0 has no tx_bytes file; the count must then read as 0 and the interface must still be
    // listed.
    sys.write("sit0/statistics/rx_bytes", "0\n");
    sys.write("sit0/address", "00:00:00:00\n");  // four bytes: no six-byte address
    sys.write("bonding_masters", "\n");            // a file, not an interface
    auto list = platform::read_interface_counters(sys.root().string());
    // Directory listing order is unspecified, so sort before checking by index.
    std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].name, "eth0");
    EXPECT_EQ(list[0].received_bytes, 12345u);
    EXPECT_EQ(list[0].transmitted_bytes, 678u);
    ASSERT_TRUE(list[0].mac_address.has_value());
    // The file holds "ab:CD:ef" and a newline; parsing accepts both letter cases and formatting
    // gives lower case.
    EXPECT_EQ(platform::format_mac_address(*list[0].mac_address), "52:54:00:ab:cd:ef");
    EXPECT_EQ(list[1].name, "sit0");
    EXPECT_EQ(list[1].transmitted_bytes, 0u);
    EXPECT_FALSE(list[1].mac_address.has_value());
    // A directory that does not exist gives an empty list, not an exception.
    EXPECT_TRUE(platform::read_interface_counters("/nonexistent/net").empty());
}

TEST(InterfaceCollectorReal, ListsLoopback) {
    const auto records = NetworkCollector::collect_interfaces_macos();
    const InterfaceRecord* lo = find_name(records, "lo");
    ASSERT_NE(lo, nullptr);
    EXPECT_EQ(lo->at("ip_address"), "127.0.0.1");
    // A substring match, because the host may list further loopback addresses such as ::1.
    EXPECT_THAT(lo->at("ip_addresses"), ::testing::HasSubstr("127.0.0.1"));
    EXPECT_EQ(lo->at("mac_address"), "00:00:00:00:00:00");
    EXPECT_EQ(lo->at("status"), "up");
    EXPECT_EQ(lo->at("bytes_sent"), "0");
    EXPECT_EQ(lo->at("bytes_received"), "0");
}

}  // namespace
}  // namespace zelto::telemetry::network
