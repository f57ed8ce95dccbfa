// An address and its port as one text: an IPv6 address goes in brackets, so that the port
// cannot be read as one more group of it.
#include <string>

#include <gtest/gtest.h>

#include "platform/ip_address.h"

namespace zelto::platform {
namespace {

struct JoinCase {
    const char* name;
    const char* address;
    const char* port;
    const char* joined;
};

void PrintTo(const JoinCase& c, std::ostream* os) { *os << c.name; }

class AddressAndPort : public ::testing::TestWithParam<JoinCase> {};

TEST_P(AddressAndPort, AreJoinedSoThatThePortStandsApart) {
    EXPECT_EQ(join_address_port(GetParam().address, GetParam().port), GetParam().joined);
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, AddressAndPort,
    ::testing::Values(JoinCase{"Ipv4", "10.0.0.11", "443", "10.0.0.11:443"},
                      JoinCase{"Ipv6Loopback", "::1", "34357", "[::1]:34357"},
                      JoinCase{"Ipv6LinkLocal", "fe80::1", "4444", "[fe80::1]:4444"},
                      JoinCase{"Ipv6Unspecified", "::", "0", "[::]:0"},
                      JoinCase{"Ipv4MappedKeepsItsIpv6Form", "::ffff:10.0.0.1", "80", "[::ffff:10.0.0.1]:80"},
                      JoinCase{"HostNameWithoutColon", "example.org", "8080", "example.org:8080"},
                      JoinCase{"EmptyAddress", "", "22", ":22"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zelto::platform
