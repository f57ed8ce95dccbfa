// Client's REST pieces against the fake management server: the API-key headers, the trust
// store (SSL_CERT_FILE, custom CA), the client certificate and the lines they log.
#include <unistd.h>

#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "grpc/client.h"
#include "test_support.h"

namespace zelto::grpc::client {
namespace {

using nlohmann::json;
using test::certs;
using test::config_for;
using test::Output;
using test::read_file;
using test::ScopedEnv;
using test::write_file;

::testing::Environment* const kNoProxy = ::testing::AddGlobalTestEnvironment(new test::NoProxyEnvironment);

/// The names and values of the recorded credential headers, in order.
std::vector<HttpHeader> credential_headers(const json& record) {
    // Names are compared with their exact case and repeats are kept, so a header sent twice, in
    // another order or in another case makes the comparison with the expected list fail.
    std::vector<HttpHeader> found;
    for (const auto& pair : record.at("headers")) {
        const auto name = pair.at(0).get<std::string>();
        if (name == "Authorization" || name == "X-API-Key") found.emplace_back(name, pair.at(1).get<std::string>());
    }
    return found;
}

/// Sends one exchange the way every REST caller does; returns the response or the error.
Result<HttpResponse> exchange(const Client& client, const std::string& path) {
    auto http = client.get_http_client();
    if (!http) return http.error();
    HttpRequest request = HttpRequest::post(Client::get_api_url(client.config().agent.server_url, path));
    request.json(json::object());
    // This reports nothing itself: a header value that is refused leaves its error in the request,
    // and send() returns that error instead of contacting the server.
    client.add_api_key_headers(request);
    return http->send(request);
}

// Logging is set up before each test body because most of the tests judge the client by the lines
// it logs.
class Rest : public ::testing::Test {
protected:
    void SetUp() override { test::ensure_logging(); }

    // The server certificate verifies against ca_cert, so a test decides whether the server is
    // trusted by where it puts ca_cert: in SSL_CERT_FILE, in ca_path or nowhere. The same CA is
    // given to the server for checking client certificates, which it asks for only when
    // client_cert says so.
    static fake_server::Options https_options(fake_server::ClientCert client_cert = fake_server::ClientCert::none) {
        fake_server::Options options;
        options.cert_path = certs().server_cert.string();
        options.key_path = certs().server_key.string();
        options.client_ca_path = certs().ca_cert.string();
        options.https_client_cert = client_cert;
        return options;
    }
};

// An empty expected list means that neither credential header may be sent. A key of nullopt and a
// key of "" are different cases: only the first suppresses the headers.
struct KeyCase {
    // Becomes the suffix of the generated test name, so it has to be unique within the suite and
    // made of characters that are valid in an identifier.
    const char* name;
    std::optional<std::string> key;
    std::vector<HttpHeader> expected;
};

// GoogleTest finds this by argument lookup and prints the case name in failures; without it the
// struct would be shown as raw bytes.
void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }

class ApiKeyHeaders : public Rest, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(ApiKeyHeaders, AreSentOnlyWhenAKeyIsConfigured) {
    fake_server::FakeServer server;
    server.set_default({{"status", 200}});
    auto config = config_for(server.http_url());
    config.agent.api_key = GetParam().key;
    auto response = exchange(Client(config), "/api/agent/heartbeat");
    // Has to be fatal: without a successful exchange there may be no recorded request, and at(0)
    // below would throw.
    ASSERT_TRUE(response.ok()) << response.error().message;
    const auto record = server.requests("http").at(0);
    EXPECT_EQ(record.at("path"), "/api/agent/heartbeat");
    EXPECT_EQ(credential_headers(record), GetParam().expected);
}

// In the NonAscii case the key ends in the bytes C3 A9. Read as Latin-1 they are the two
// characters U+00C3 and U+00A9, which the JSON record holds in UTF-8 as C3 83 and C2 A9, so two
// bytes sent are compared as four.
INSTANTIATE_TEST_SUITE_P(
    Cases, ApiKeyHeaders,
    ::testing::Values(KeyCase{"Absent", std::nullopt, {}},
                      KeyCase{"Present", "k-123", {{"Authorization", "Bearer k-123"}, {"X-API-Key", "k-123"}}},
                      KeyCase{"Empty", "", {{"Authorization", "Bearer "}, {"X-API-Key", ""}}},
                      // Sent as the UTF-8 bytes; the server reads header bytes as Latin-1.
                      KeyCase{"NonAscii", "cl\xC3\xA9",
                              {{"Authorization", "Bearer cl\xC3\x83\xC2\xA9"}, {"X-API-Key", "cl\xC3\x83\xC2\xA9"}}}),
    [](const ::testing::TestParamInfo<KeyCase>& info) { return std::string(info.param.name); });

TEST_F(Rest, KeyEndingInALineFeedFailsEveryRequestBeforeSending) {
    fake_server::FakeServer server;
    auto config = config_for(server.http_url());
    config.agent.api_key = "pasted-key\n";
    const Client client(config);
    Output out;
    auto response = exchange(client, "/api/agent/heartbeat");
    out.finish();
    ASSERT_FALSE(response.ok());
    // Both headers would carry the bad value; the error names Authorization, which comes before
    // X-API-Key in the order the server records.
    EXPECT_EQ(response.error().message, "invalid HTTP header value for \"Authorization\"");
    EXPECT_TRUE(server.requests("http").empty());
    // The error path must not write the key to the output either.
    EXPECT_FALSE(out.mentions("pasted-key"));

    // X-API-Key is set on its own here because in the exchange above the Authorization error hides
    // it. The request is never sent; its error can be read as soon as the header is set.
    HttpRequest only_key = HttpRequest::get(server.http_url());
    set_api_key_header(only_key, "pasted-key\n");
    EXPECT_EQ(only_key.error(), "invalid HTTP header value for \"X-API-Key\"");
}

// With an https URL the missing CA file, the missing certificate file and dev mode would each log
// a warning, so an empty log shows that none of these settings was acted on.
TEST_F(Rest, PlainServerUrlGivesTheDefaultClientWithoutReadingFiles) {
    auto config = config_for("http://localhost:50051");
    config.agent.ca_path = "/nonexistent/ca.crt";
    config.agent.cert_path = "/nonexistent/agent.crt";
    config.agent.key_path = "/nonexistent/agent.key";
    config.agent.dev_mode = true;
    Output out;
    auto http = Client(config).get_http_client();
    out.finish();
    EXPECT_TRUE(http.ok());
    EXPECT_TRUE(out.log().empty()) << out.log();
    // For this server URL the local host and port are dropped: the path is joined to the default
    // server host under https. Only the string is checked, nothing is sent.
    EXPECT_EQ(Client::get_api_url(config.agent.server_url, "/api/agent/heartbeat"),
              "https://" + config::default_server_host() + "/api/agent/heartbeat");
}

TEST_F(Rest, SslCertFileReplacesTheSystemRoots) {
    fake_server::FakeServer server(https_options());
    server.set_default({{"status", 200}});
    // Must be set before exchange(), which builds the HTTP client and loads the roots at that
    // moment.
    ScopedEnv roots("SSL_CERT_FILE", certs().ca_cert.string());
    auto config = config_for(server.https_url());
    // Output is opened just before the call under test and finished before its lines are examined;
    // the other tests keep the same order.
    Output out;
    auto response = exchange(Client(config), "/api/agent/heartbeat");
    out.finish();
    ASSERT_TRUE(response.ok()) << response.error().message;
    // The count is exact: the file holds one certificate, so roots added from anywhere else would
    // change the number.
    EXPECT_TRUE(out.has("INFO", "Loaded 1 system root certificates")) << out.log();
}

TEST_F(Rest, CustomCaIsAddedToTheSystemRoots) {
    fake_server::FakeServer server(https_options());
    server.set_default({{"status", 200}});
    // An unrelated CA as the only system root means that the handshake can succeed only through
    // ca_path, while the first log line still proves that the system roots were loaded.
    ScopedEnv roots("SSL_CERT_FILE", certs().other_ca_cert.string());
    auto config = config_for(server.https_url());
    config.agent.ca_path = certs().ca_cert.string();
    Output out;
    auto response = exchange(Client(config), "/x");
    out.finish();
    ASSERT_TRUE(response.ok()) << response.error().message;
    EXPECT_TRUE(out.has("INFO", "Loaded 1 system root certificates"));
    EXPECT_TRUE(out.has("INFO", "Loaded 1 custom CA certificates from " + config.agent.ca_path));
}

struct SpellingCase {
    const char* name;
    const char* scheme;  // written before "127.0.0.1:port"
};

void PrintTo(const SpellingCase& c, std::ostream* os) { *os << c.name; }

class HttpsSpelling : public Rest, public ::testing::WithParamInterface<SpellingCase> {};

// libcurl makes an https request from each of these, so each gets the configured trust.
TEST_P(HttpsSpelling, GetsTheConfiguredTrust) {
    fake_server::FakeServer server(https_options());
    server.set_default({{"status", 200}});
    ScopedEnv roots("SSL_CERT_FILE", certs().other_ca_cert.string());
    auto config = config_for(fmt::format("{}127.0.0.1:{}", GetParam().scheme, server.https_port()));
    config.agent.ca_path = certs().ca_cert.string();
    Output out;
    auto response = exchange(Client(config), "/x");
    out.finish();
    ASSERT_TRUE(response.ok()) << response.error().message;
    EXPECT_TRUE(out.has("INFO", "Loaded 1 custom CA certificates from " + config.agent.ca_path)) << out.log();
    // "http" selects the recorded REST requests, whether they arrived over TLS or not.
    EXPECT_EQ(server.requests("http").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, HttpsSpelling,
                         ::testing::Values(SpellingCase{"Lower", "https://"}, SpellingCase{"Capitals", "HTTPS://"},
                                           SpellingCase{"Mixed", "hTtPs://"}, SpellingCase{"OneSlash", "https:/"},
                                           SpellingCase{"ThreeSlashes", "https:///"}),
                         [](const ::testing::TestParamInfo<SpellingCase>& info) { return std::string(info.param.name); });

TEST_F(Rest, DevModeOnlyWarnsAndAnUntrustedServerIsStillRejected) {
    fake_server::FakeServer server(https_options());
    // The server's own CA is in neither the roots nor ca_path, so verification has to fail even
    // with dev mode on.
    ScopedEnv roots("SSL_CERT_FILE", certs().other_ca_cert.string());
    auto config = config_for(server.https_url());
    config.agent.dev_mode = true;
    Output out;
    auto response = exchange(Client(config), "/x");
    out.finish();
    EXPECT_FALSE(response.ok());
    EXPECT_TRUE(out.has("WARN", "!!! DEV MODE ENABLED: Bypassing HTTP TLS certificate verification !!!"));
    // An empty record shows that the connection was refused before any request, and with it any
    // API key, was sent.
    EXPECT_TRUE(server.requests("http").empty());
}

TEST_F(Rest, ClientCertificateIsPresented) {
    // With a required certificate the handshake fails unless the client presents one, so a
    // successful response is already evidence; the recorded client_cert confirms it.
    fake_server::FakeServer server(https_options(fake_server::ClientCert::required));
    server.set_default({{"status", 200}});
    ScopedEnv roots("SSL_CERT_FILE", certs().ca_cert.string());
    auto config = config_for(server.https_url());
    config.agent.cert_path = certs().client_cert.string();
    config.agent.key_path = certs().client_key.string();
    Output out;
    auto response = exchange(Client(config), "/x");
    out.finish();
    ASSERT_TRUE(response.ok()) << response.error().message;
    EXPECT_TRUE(out.has("INFO", "HTTP: mTLS enabled with client cert from " + config.agent.cert_path));
    EXPECT_FALSE(server.requests("http").at(0).at("client_cert").is_null());
}

TEST_F(Rest, MismatchedKeyFallsBackToNoClientCertificate) {
    // Optional rather than required: the server has to accept a client without a certificate for
    // the fallback to end in a successful response.
    fake_server::FakeServer server(https_options(fake_server::ClientCert::optional));
    server.set_default({{"status", 200}});
    ScopedEnv roots("SSL_CERT_FILE", certs().ca_cert.string());
    auto config = config_for(server.https_url());
    config.agent.cert_path = certs().client_cert.string();
    config.agent.key_path = certs().mismatched_key.string();
    Output out;
    auto response = exchange(Client(config), "/x");
    out.finish();
    ASSERT_TRUE(response.ok()) << response.error().message;
    // The reason in the middle of the message is not pinned down, so the line is checked in
    // fragments rather than as a whole with has().
    EXPECT_TRUE(out.mentions("WARN"));
    EXPECT_TRUE(out.mentions("HTTP: failed to set mTLS client cert: "));
    EXPECT_TRUE(out.mentions(". Using no client auth."));
    EXPECT_TRUE(server.requests("http").at(0).at("client_cert").is_null());
}

TEST_F(Rest, BuiltInPathsWithoutACertsDirectory) {
    fake_server::TempDir dir;
    const auto previous = std::filesystem::current_path();
    // The relative paths below resolve against this new, empty directory, so none of the files
    // exists whatever directory the tests are started from.
    std::filesystem::current_path(dir.path());
    ScopedEnv roots("SSL_CERT_FILE", certs().ca_cert.string());
    auto config = config_for("https://127.0.0.1:1");
    config.agent.ca_path = "certs/ca.crt";
    config.agent.cert_path = "certs/agent.crt";
    config.agent.key_path = "certs/agent.key";
    Output out;
    auto http = Client(config).get_http_client();
    // Same missing file situation with another name: a missing "certs/ca.crt" is passed over
    // silently, while any differently named CA file that is missing gets a warning.
    config.agent.ca_path = "certs/other-ca.crt";
    auto second = Client(config).get_http_client();
    out.finish();
    // Restored before the checks and before the temporary directory is destroyed, so that later
    // tests do not run in a directory that is gone.
    std::filesystem::current_path(previous);
    EXPECT_TRUE(http.ok());
    EXPECT_TRUE(out.has("INFO", "Loaded 1 system root certificates"));
    EXPECT_TRUE(out.has("WARN", "HTTP: client cert not found at certs/agent.crt: No such file or directory"));
    EXPECT_FALSE(out.mentions("Could not read custom CA file at certs/ca.crt"));
    EXPECT_TRUE(out.has("WARN", "Could not read custom CA file at certs/other-ca.crt: No such file or directory"));
}

TEST_F(Rest, CaAndIdentityFileProblemsAreLoggedAndSkipped) {
    fake_server::TempDir dir;
    const auto two = dir.path() / "two.crt";
    // A private key between two certificates checks that other PEM blocks are skipped without
    // ending the scan.
    write_file(two, read_file(certs().ca_cert) + read_file(certs().client_key) + read_file(certs().other_ca_cert));
    const auto none = dir.path() / "none.crt";
    write_file(none, read_file(certs().client_key));
    const auto binary = dir.path() / "binary.crt";
    // The byte FF can never occur in UTF-8, so this file is rejected as text before any search for
    // certificates.
    write_file(binary, "\xFF\xFE not text");
    const std::string missing_key = (dir.path() / "missing.key").string();
    const auto no_key = dir.path() / "no.key";
    write_file(no_key, read_file(certs().client_cert));
    ScopedEnv roots("SSL_CERT_FILE", certs().ca_cert.string());

    // Port 1 is never contacted: the steps below only build root stores and clients. Each makes a
    // new Client after changing the configuration, and all share one Output, so the messages are
    // told apart by their file paths.
    auto config = config_for("https://127.0.0.1:1");
    Output out;
    config.agent.ca_path = two.string();
    // Two certificates from the file plus the one system root give 3. The next two files add none,
    // which leaves the root alone and a size of 1.
    EXPECT_EQ(Client(config).get_root_cert_store().size(), 3u);
    config.agent.ca_path = none.string();
    EXPECT_EQ(Client(config).get_root_cert_store().size(), 1u);
    config.agent.ca_path = binary.string();
    EXPECT_EQ(Client(config).get_root_cert_store().size(), 1u);
    config.agent.ca_path.clear();
    config.agent.cert_path = certs().client_cert.string();
    config.agent.key_path = missing_key;
    EXPECT_TRUE(Client(config).get_http_client().ok());
    config.agent.key_path = no_key.string();
    EXPECT_TRUE(Client(config).get_http_client().ok());
    // The roles are now reversed: the key is good, but the certificate file holds only a key. As
    // with the bad keys before, a client is still built.
    config.agent.cert_path = none.string();
    config.agent.key_path = certs().client_key.string();
    EXPECT_TRUE(Client(config).get_http_client().ok());
    out.finish();

    EXPECT_TRUE(out.has("INFO", "Loaded 2 custom CA certificates from " + two.string()));
    EXPECT_TRUE(out.has("WARN", "No valid CA certificates found in " + none.string()));
    EXPECT_TRUE(out.has("WARN", "Could not read custom CA file at " + binary.string() +
                                    ": the file is not valid UTF-8 text"));
    EXPECT_TRUE(out.has("WARN", "HTTP: client key not found at " + missing_key + ": No such file or directory"));
    EXPECT_TRUE(out.has("WARN", "HTTP: no valid private key in " + no_key.string()));
    EXPECT_TRUE(out.has("WARN", "HTTP: no valid certs in " + none.string()));
    // Several of these files contain key material, so no part of a PEM key header may reach the
    // output.
    EXPECT_FALSE(out.mentions("PRIVATE KEY"));
}

TEST_F(Rest, MissingSystemRootsAreAWarningOnly) {
    ScopedEnv roots("SSL_CERT_FILE", "/nonexistent/roots.pem");
    Output out;
    const RootCertStore store = Client(config_for("https://127.0.0.1:1")).get_root_cert_store();
    out.finish();
    // The caller gets an empty store instead of an error, which leaves the warning as the sign
    // that loading failed.
    EXPECT_EQ(store.size(), 0u);
    EXPECT_TRUE(out.has("WARN", "Failed to load native certificates: could not read /nonexistent/roots.pem: "
                                "No such file or directory. Using internal store only."));
}

}  // namespace
}  // namespace zelto::grpc::client
