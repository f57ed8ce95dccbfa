// URL rules of the server link: REST URLs, gRPC endpoints, TLS server names, path segments.
#include <gtest/gtest.h>

#include "config/defaults.h"
#include "grpc/client.h"
#include "grpc/url.h"

namespace zelto::grpc::client {
namespace {

struct UrlCase {
    const char* name;
    const char* base;
    const char* path;
    std::string expected;  // "{default}" stands for "https://" and the default host
};

void PrintTo(const UrlCase& c, std::ostream* os) { *os << c.name; }

std::string expand(std::string text) {
    const std::string marker = "{default}";
    if (const auto at = text.find(marker); at != std::string::npos) {
        text.replace(at, marker.size(), "https://" + config::default_server_host());
    }
    return text;
}

class GetApiUrl : public ::testing::TestWithParam<UrlCase> {};

TEST_P(GetApiUrl, BuildsTheRequestUrl) {
    const auto& c = GetParam();
    EXPECT_EQ(Client::get_api_url(c.base, c.path), expand(c.expected));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GetApiUrl,
    ::testing::Values(
        UrlCase{"GrpcPortRemoved", "http://10.0.0.5:50051/", "/api/agent/heartbeat", "http://10.0.0.5/api/agent/heartbeat"},
        UrlCase{"OtherPortKeptSlashesTrimmed", "https://10.0.0.5:8443///", "/api/agent/heartbeat",
                "https://10.0.0.5:8443/api/agent/heartbeat"},
        UrlCase{"LocalhostBecomesDefaultHost", "http://localhost:50051", "/api/agent/heartbeat",
                "{default}/api/agent/heartbeat"},
        UrlCase{"LocalhostWithPathAndPort", "http://localhost:8080/base/", "/x", "{default}/x"},
        UrlCase{"LocalhostWithUserinfo", "https://user@localhost/", "/x", "{default}/x"},
        UrlCase{"LocalhostWithoutScheme", "localhost:9000", "/x", "{default}/x"},
        UrlCase{"GrpcPortRemovedAnywhere", "https://10.0.0.5:8443/a:50051b", "/api/agent/tasks/a1",
                "https://10.0.0.5:8443/ab/api/agent/tasks/a1"},
        UrlCase{"HostMerelyContainingLocalhostKept", "https://localhost.evil.example", "/x",
                "https://localhost.evil.example/x"},
        UrlCase{"PathContainingLocalhostKept", "https://server.example/localhost/", "/x",
                "https://server.example/localhost/x"},
        UrlCase{"UserinfoContainingLocalhostKept", "https://localhost@server.example", "/x",
                "https://localhost@server.example/x"},
        UrlCase{"LocalhostIsCaseSensitive", "http://LOCALHOST:8080", "/x", "http://LOCALHOST:8080/x"},
        UrlCase{"PathAppendedUnchanged", "https://server.example", "/api/agent/intel/a%2Fb/sync",
                "https://server.example/api/agent/intel/a%2Fb/sync"},
        UrlCase{"EmptyBaseGivesBarePath", "", "/api/agent/heartbeat", "/api/agent/heartbeat"}),
    [](const ::testing::TestParamInfo<UrlCase>& info) { return std::string(info.param.name); });

struct NameCase {
    const char* name;
    const char* url;
    std::string expected;  // empty: the default host
};

void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }

class TlsServerName : public ::testing::TestWithParam<NameCase> {};

TEST_P(TlsServerName, ComesFromTheHostPart) {
    const auto& c = GetParam();
    const std::string expected = c.expected.empty() ? config::default_server_host() : c.expected;
    EXPECT_EQ(tls_server_name(c.url, config::default_server_host()), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TlsServerName,
    ::testing::Values(NameCase{"Localhost", "https://localhost:8443", ""},
                      NameCase{"IpAddressWithPath", "https://10.0.0.5:8443/api", "10.0.0.5"},
                      NameCase{"PlainSchemeOnPort443", "http://10.0.0.5:443", "10.0.0.5"},
                      NameCase{"RepeatedPrefixes", "https://https://http://server.example:1/x", "server.example"},
                      NameCase{"Empty", "", ""},
                      NameCase{"NoHost", "https://:8443", ""}),
    [](const ::testing::TestParamInfo<NameCase>& info) { return std::string(info.param.name); });

struct EndpointCase {
    const char* name;
    const char* url;
    const char* target;  // nullptr: not a usable endpoint
};

void PrintTo(const EndpointCase& c, std::ostream* os) { *os << c.name; }

class ParseEndpoint : public ::testing::TestWithParam<EndpointCase> {};

TEST_P(ParseEndpoint, GivesTheChannelTarget) {
    const auto& c = GetParam();
    auto endpoint = parse_endpoint(c.url);
    if (c.target == nullptr) {
        ASSERT_FALSE(endpoint.ok()) << endpoint->target;
        EXPECT_NE(endpoint.error().message.find("invalid server URL"), std::string::npos);
    } else {
        ASSERT_TRUE(endpoint.ok()) << endpoint.error().message;
        EXPECT_EQ(endpoint->target, c.target);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseEndpoint,
    ::testing::Values(EndpointCase{"HttpWithPort", "http://10.0.0.5:50051", "10.0.0.5:50051"},
                      EndpointCase{"HttpsDefaultPort", "https://server.example/api", "server.example:443"},
                      EndpointCase{"HttpDefaultPort", "http://server.example", "server.example:80"},
                      EndpointCase{"UpperCaseScheme", "HTTPS://server.example:8443", "server.example:8443"},
                      EndpointCase{"Ipv6", "http://[::1]:7000/", "[::1]:7000"},
                      EndpointCase{"NoScheme", "10.0.0.5:50051", nullptr},
                      EndpointCase{"OtherScheme", "ftp://10.0.0.5:443", nullptr},
                      EndpointCase{"Empty", "", nullptr},
                      EndpointCase{"PortOutOfRange", "http://10.0.0.5:70000", nullptr}),
    [](const ::testing::TestParamInfo<EndpointCase>& info) { return std::string(info.param.name); });

TEST(EncodePathSegment, KeepsUnreservedAndEncodesEverythingElse) {
    EXPECT_EQ(encode_path_segment("agent-1.A_b~"), "agent-1.A_b~");
    EXPECT_EQ(encode_path_segment("../x/y"), "..%2Fx%2Fy");
    EXPECT_EQ(encode_path_segment("a b?c#d%e"), "a%20b%3Fc%23d%25e");
    EXPECT_EQ(encode_path_segment("\xC3\xA9\n"), "%C3%A9%0A");
    EXPECT_EQ(encode_path_segment(""), "");
    EXPECT_EQ(encode_path_segment(".."), "%2E%2E");
    EXPECT_EQ(encode_path_segment("."), "%2E");
    EXPECT_EQ(encode_path_segment("..."), "...");
}

}  // namespace
}  // namespace zelto::grpc::client
