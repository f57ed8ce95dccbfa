// URL rules of the server link: REST URLs, gRPC endpoints, TLS server names, path segments.
#include <optional>
#include <string>

#include <curl/curl.h>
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

/// What libcurl itself makes of a URL text given to a request: the scheme and host it uses,
/// or nothing when it refuses the text.
struct CurlAnswer {
    std::optional<std::string> scheme;
    std::optional<std::string> host;
};

CurlAnswer ask_curl(const std::string& url, unsigned flags) {
    CurlAnswer answer;
    CURLU* handle = curl_url();
    if (curl_url_set(handle, CURLUPART_URL, url.c_str(), flags) == CURLUE_OK) {
        char* part = nullptr;
        if (curl_url_get(handle, CURLUPART_SCHEME, &part, 0) == CURLUE_OK) answer.scheme = part;
        curl_free(part);
        part = nullptr;
        if (curl_url_get(handle, CURLUPART_HOST, &part, 0) == CURLUE_OK) answer.host = part;
        curl_free(part);
    }
    curl_url_cleanup(handle);
    return answer;
}

// The flags libcurl reads CURLOPT_URL with.
constexpr unsigned kRequestFlags = CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME;

struct MalformedCase {
    const char* name;
    const char* url;
    bool to_localhost;  // the request made from this URL goes to the host "localhost"
    bool https;         // libcurl reads its scheme as https
};

void PrintTo(const MalformedCase& c, std::ostream* os) { *os << c.name; }

class MalformedUrl : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(MalformedUrl, IsJudgedAsLibcurlReadsIt) {
    const auto& c = GetParam();
    const std::string url = c.url;
    const std::string request_url = url + "/api/agent/heartbeat";
    const CurlAnswer curl = ask_curl(request_url, kRequestFlags);

    // The table says what libcurl does, and the helpers agree with libcurl.
    EXPECT_EQ(curl.host == std::optional<std::string>("localhost"), c.to_localhost) << curl.host.value_or("(none)");
    const bool replaced = make_api_url(url, "/api/agent/heartbeat", "default.example") ==
                          "https://default.example/api/agent/heartbeat";
    EXPECT_EQ(replaced, c.to_localhost);

    EXPECT_EQ(url_host(url), ask_curl(url, kRequestFlags).host.value_or(""));
    const CurlAnswer strict = ask_curl(url, CURLU_NON_SUPPORT_SCHEME);
    EXPECT_EQ(strict.scheme == std::optional<std::string>("https"), c.https);
    EXPECT_EQ(is_https_url(url), c.https);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MalformedUrl,
    ::testing::Values(MalformedCase{"ThreeSlashes", "https:///localhost/", true, true},
                      MalformedCase{"OneSlash", "https:/localhost/", true, true},
                      MalformedCase{"ThreeSlashesCapitals", "https:///LOCALHOST/", false, true},
                      MalformedCase{"OneSlashCapitals", "https:/LOCALHOST/", false, true},
                      MalformedCase{"PercentEncodedHost", "https://local%68ost:8443", true, true},
                      MalformedCase{"CapitalScheme", "HTTPS://localhost:8443", true, true},
                      MalformedCase{"CapitalSchemeOtherHost", "HTTPS://server.example", false, true},
                      MalformedCase{"UserinfoBeforeLocalhost", "https://user:pw@localhost", true, true},
                      MalformedCase{"LocalhostAsUserinfo", "https://localhost@server.example", false, true},
                      MalformedCase{"LocalhostBeforeFragment", "https://localhost#@server.example", true, true},
                      MalformedCase{"LocalhostInQuery", "https://server.example?localhost", false, true},
                      MalformedCase{"NoSchemeGuessed", "localhost:9000", true, false},
                      MalformedCase{"NoSlashesAtAll", "https:localhost", false, false},
                      MalformedCase{"FourSlashes", "https:////localhost", false, false},
                      MalformedCase{"RepeatedScheme", "https://https://localhost/", false, true},
                      MalformedCase{"LocalhostWithTrailingDot", "http://localhost.:8080", false, false},
                      MalformedCase{"SubdomainOfLocalhostText", "https://localhost.evil.example", false, true},
                      MalformedCase{"BlankInHost", "https://local host/", false, false},
                      MalformedCase{"Empty", "", false, false}),
    [](const ::testing::TestParamInfo<MalformedCase>& info) { return std::string(info.param.name); });

TEST(ResolveUrl, ReadsARedirectAgainstTheRequestUrl) {
    EXPECT_EQ(resolve_url("http://10.0.0.5:8080/a/b?q", "/final").value(), "http://10.0.0.5:8080/final");
    EXPECT_EQ(resolve_url("http://10.0.0.5:8080/a/b", "c").value(), "http://10.0.0.5:8080/a/c");
    EXPECT_EQ(resolve_url("http://10.0.0.5/a", "https://other.example/x").value(), "https://other.example/x");
    EXPECT_FALSE(resolve_url("http://10.0.0.5/a", "https://a b/").ok());
}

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
