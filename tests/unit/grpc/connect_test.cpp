// The start-up connection attempt against real in-process gRPC servers: plaintext, TLS with
// a custom CA, mutual TLS, and the failures that leave the client in offline mode.
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>

#include <fmt/format.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/security/server_credentials.h>
#include <gtest/gtest.h>

#include "grpc/client.h"
#include "test_support.h"

namespace zelto::grpc::client {
namespace {

using namespace std::chrono_literals;
using test::certs;
using test::config_for;
using test::Output;
using test::read_file;
using test::write_file;

::testing::Environment* const kNoProxy = ::testing::AddGlobalTestEnvironment(new test::NoProxyEnvironment);

/// A gRPC server on 127.0.0.1 that answers every method with UNIMPLEMENTED: enough to
/// complete the TLS and HTTP/2 handshakes.
class TestServer {
public:
    // Expectations rather than assertions, because a fatal assertion cannot be used in a
    // constructor. A failed start therefore leaves server_ null, which the destructor allows for.
    explicit TestServer(std::shared_ptr<::grpc::ServerCredentials> credentials) {
        ::grpc::ServerBuilder builder;
        // Port 0 lets the system choose a free port. The number is written to port_ by
        // BuildAndStart, so it must not be read before that.
        builder.AddListeningPort("127.0.0.1:0", std::move(credentials), &port_);
        builder.RegisterCallbackGenericService(&service_);
        server_ = builder.BuildAndStart();
        EXPECT_NE(server_, nullptr);
        EXPECT_NE(port_, 0);
    }
    // Calls still open one second from now are cancelled, so a client that keeps its channel
    // cannot hold up the end of a test.
    ~TestServer() {
        if (server_) server_->Shutdown(std::chrono::system_clock::now() + 1s);
    }
    int port() const { return port_; }

private:
    int port_ = 0;
    ::grpc::CallbackGenericService service_;
    // Declared after service_ and so destroyed before it: the server holds a plain pointer to the
    // service.
    std::unique_ptr<::grpc::Server> server_;
};

// Server credentials from the test certificates. With require_client the handshake demands a
// client certificate and verifies it; otherwise none is asked for.
std::shared_ptr<::grpc::ServerCredentials> tls_credentials(const fake_server::TestCerts& c, bool require_client) {
    ::grpc::SslServerCredentialsOptions options(require_client
                                                    ? GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY
                                                    : GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE);
    // The pair takes the private key first and the certificate second.
    options.pem_key_cert_pairs.push_back({read_file(c.server_key), read_file(c.server_cert)});
    // These roots verify the client's certificate, not the server's own, so they are needed in the
    // mutual case alone.
    if (require_client) options.pem_root_certs = read_file(c.ca_cert);
    return ::grpc::SslServerCredentials(options);
}

/// A port that accepts TCP connections (kernel backlog) but never answers.
class SilentPort {
public:
    // Binds to port 0 on loopback, then asks the kernel which port it chose. There is no accept
    // call: the kernel completes the TCP handshake for queued connections by itself, so a client
    // connects and then waits for bytes that do not come.
    SilentPort() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(fd_, 16);
        // Passed in as the buffer size and overwritten with the size of the address returned.
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        // The kernel reports the port in network byte order.
        port_ = ntohs(address.sin_port);
    }
    ~SilentPort() { ::close(fd_); }
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

/// A port nothing listens on.
int refused_port() {
    // A URL that holds ":443" counts as a TLS one, so a port whose digits begin with 443
    // (44377) would change what is tried: such a port is passed over.
    for (;;) {
        // Binding first yields a port that was free a moment ago. A number such as 44377 is
        // dropped at the end of the round and the next round asks for another.
        SilentPort closed;
        // The port is closed again when `closed` goes.
        if (!std::to_string(closed.port()).starts_with("443")) return closed.port();
    }
}

// Runs the client's start-up against one server per test. The tests share a pattern: an Output is
// made before the client, finish() is called after it, and only then is the captured text
// examined.
class Connect : public ::testing::Test {
protected:
    void SetUp() override { test::ensure_logging(); }

    /// Runs Client::create and records how long it took.
    Client create(const config::Config& config, std::chrono::milliseconds timeout = kConnectTimeout) {
        // A steady clock, so a change of the system time cannot upset the duration checks.
        // elapsed_ holds the latest call's duration; a second create overwrites it.
        const auto start = std::chrono::steady_clock::now();
        Client client = Client::create(config, timeout);
        elapsed_ = std::chrono::steady_clock::now() - start;
        return client;
    }
    std::chrono::steady_clock::duration elapsed_{};
};

TEST_F(Connect, PlaintextServerConnects) {
    TestServer server(::grpc::InsecureServerCredentials());
    const std::string url = fmt::format("http://127.0.0.1:{}", server.port());
    Output out;
    Client client = create(config_for(url));
    out.finish();
    EXPECT_TRUE(client.is_online());
    EXPECT_TRUE(out.has("INFO", "Initializing gRPC client for: " + url));
    EXPECT_TRUE(out.has("INFO", "Connecting to server: " + url));
    EXPECT_TRUE(out.has("INFO", "gRPC connection established successfully (insecure)"));
    // The setup report belongs to the TLS path, so a plaintext connection must not print it.
    EXPECT_EQ(out.err().find("AGENT TLS DEBUG"), std::string::npos);

    Client copy = client;  // copies share the one channel
    EXPECT_EQ(copy.channel().get(), client.channel().get());
    // Comparing addresses, not contents, shows that the copies refer to one configuration object
    // as well.
    EXPECT_EQ(&copy.config(), &client.config());
}

TEST_F(Connect, RefusedPortGivesOfflineModeAtOnce) {
    const std::string url = fmt::format("http://127.0.0.1:{}", refused_port());
    Output out;
    Client client = create(config_for(url));
    out.finish();
    EXPECT_FALSE(client.is_online());
    // The bound is generous for a slow machine; a refusal is known at once and need not wait for a
    // time limit.
    EXPECT_LT(elapsed_, 5s);
    EXPECT_TRUE(out.has("WARN", "gRPC connection failed (insecure): tcp connect error: Connection refused. "
                                "Falling back to REST mode."))
        << out.log();
    EXPECT_FALSE(out.mentions("ERROR"));
    // Even a failed plaintext attempt leaves standard error empty and logs a warning, not an
    // error: falling back to REST is an expected outcome.
    EXPECT_TRUE(out.err().empty()) << out.err();
}

TEST_F(Connect, SilentServerEndsWithTheTimeLimit) {
    // TCP connects, but the HTTP/2 handshake stays unanswered, so the time limit is what ends the
    // attempt.
    SilentPort silent;
    Output out;
    Client client = create(config_for(fmt::format("http://127.0.0.1:{}", silent.port())), 700ms);
    out.finish();
    EXPECT_FALSE(client.is_online());
    // The lower bound shows that the client really waited, the upper one that the 700 ms passed in
    // took effect. The same number must appear in the message.
    EXPECT_GE(elapsed_, 700ms);
    EXPECT_LT(elapsed_, 3s);
    EXPECT_TRUE(out.has("WARN", "gRPC connection failed (insecure): connection attempt timed out after 700 ms. "
                                "Falling back to REST mode."))
        << out.log();
}

TEST_F(Connect, UrlThatIsNoEndpointGivesOfflineModeWithAnError) {
    Output out;
    // Host and port without a scheme. Unlike a connection that fails, which is a warning, this is
    // logged as an error because the client could not be set up at all.
    Client client = create(config_for("10.0.0.5:50051"));
    out.finish();
    EXPECT_FALSE(client.is_online());
    EXPECT_TRUE(out.mentions("ERROR"));
    EXPECT_TRUE(out.mentions("Failed to initialize gRPC client: invalid server URL \"10.0.0.5:50051\""));
    EXPECT_TRUE(out.mentions(". Agent will run in offline mode."));
}

TEST_F(Connect, TlsWithCustomCaAndDefaultServerName) {
    TestServer server(tls_credentials(certs(), false));
    // For localhost the name checked is not the host in the URL but config::default_server_host(),
    // as the SNI line below shows. The test certificate has to carry that name for the client to
    // get online.
    auto config = config_for(fmt::format("https://localhost:{}", server.port()));
    config.agent.ca_path = certs().ca_cert.string();
    Output out;
    Client client = create(config);
    out.finish();
    EXPECT_TRUE(client.is_online()) << out.log() << out.err();
    EXPECT_TRUE(out.has("INFO", "gRPC TLS SNI domain: " + config::default_server_host()));
    EXPECT_TRUE(out.has("INFO", "gRPC: using custom CA from " + config.agent.ca_path));
    EXPECT_TRUE(out.has("INFO", "gRPC connection established successfully (TLS)"));
    const std::string& err = out.err();
    EXPECT_TRUE(err.starts_with("\n=== AGENT TLS DEBUG ===\n")) << err;
    EXPECT_NE(err.find("SUCCESS: CA file read OK: path=" + config.agent.ca_path), std::string::npos);
    // No certificate and no key configured is a normal state: both are reported as empty and the
    // connection goes on without a client identity.
    EXPECT_NE(err.find("Cert path is EMPTY\nKey path is EMPTY\n=======================\n\n"), std::string::npos);
    EXPECT_EQ(err.find("CRITICAL"), std::string::npos);
}

TEST_F(Connect, TextContaining443TakesTheTlsPathWithTheAddressAsName) {
    TestServer server(tls_credentials(certs(), false));
    // The rule is textual: an "http://" URL whose text holds ":443" is connected with TLS.
    auto config = config_for(fmt::format("http://127.0.0.1:{}/api:443", server.port()));
    // The connection goes to the port after the host; the :443 in the path selects TLS and nothing
    // more.
    config.agent.ca_path = certs().ca_cert.string();
    Output out;
    Client client = create(config);
    out.finish();
    EXPECT_TRUE(client.is_online()) << out.log() << out.err();
    // Unlike localhost, an address in the URL is used unchanged as the name, so the certificate
    // must list it.
    EXPECT_TRUE(out.has("INFO", "gRPC TLS SNI domain: 127.0.0.1"));
    EXPECT_TRUE(out.has("INFO", "gRPC connection established successfully (TLS)"));
}

TEST_F(Connect, MutualTlsWithClientCertificate) {
    // This server refuses clients without a certificate, so being online also shows that the
    // configured identity was presented and accepted.
    TestServer server(tls_credentials(certs(), true));
    auto config = config_for(fmt::format("https://127.0.0.1:{}", server.port()));
    config.agent.ca_path = certs().ca_cert.string();
    config.agent.cert_path = certs().client_cert.string();
    config.agent.key_path = certs().client_key.string();
    Output out;
    Client client = create(config);
    out.finish();
    EXPECT_TRUE(client.is_online()) << out.log() << out.err();
    EXPECT_TRUE(out.has("INFO", "gRPC: mTLS identity set from " + config.agent.cert_path));
    const std::string& err = out.err();
    EXPECT_NE(err.find("SUCCESS: Key file read OK: path=" + config.agent.key_path), std::string::npos);
    EXPECT_EQ(err.find("PRIVATE KEY"), std::string::npos);  // nothing of the key but path and size
}

TEST_F(Connect, MutualTlsServerWithoutOurCertificateGivesOfflineMode) {
    // Same server as in the previous test, but the configuration has no client certificate. In TLS
    // 1.3 a client can finish its side of the handshake before the server rejects it, which is why
    // the message speaks of a connection closed after the handshake.
    TestServer server(tls_credentials(certs(), true));
    auto config = config_for(fmt::format("https://127.0.0.1:{}", server.port()));
    config.agent.ca_path = certs().ca_cert.string();
    Output out;
    Client client = create(config);
    out.finish();
    EXPECT_FALSE(client.is_online());
    EXPECT_TRUE(out.has("WARN", "gRPC connection failed (TLS): the server closed the connection after the TLS "
                                "handshake. Agent will try REST fallback."))
        << out.log();
    EXPECT_NE(out.err().find("CRITICAL gRPC TLS ERROR"), std::string::npos);
    // The error block is printed for this failure, but the numbered hints are not: they go with
    // certificates that the client itself rejects.
    EXPECT_EQ(out.err().find("DIAGNOSTICS"), std::string::npos);
}

TEST_F(Connect, UnknownIssuerGivesTheReportAndOfflineMode) {
    TestServer server(tls_credentials(certs(), false));
    auto config = config_for(fmt::format("https://127.0.0.1:{}", server.port()));
    config.agent.ca_path = certs().other_ca_cert.string();  // not the server's CA
    config.agent.dev_mode = true;                            // changes nothing but a warning
    Output out;
    Client client = create(config);
    out.finish();
    EXPECT_FALSE(client.is_online());
    EXPECT_LT(elapsed_, 8s);
    EXPECT_TRUE(out.has("WARN", "!!! DEV MODE ENABLED: Bypassing gRPC TLS certificate verification !!!"));
    EXPECT_TRUE(out.has("WARN", "gRPC connection failed (TLS): invalid peer certificate: UnknownIssuer. "
                                "Agent will try REST fallback."))
        << out.log();
    // A rejected certificate leaves the client offline with warnings only; errors are kept for a
    // client that cannot be set up.
    EXPECT_FALSE(out.mentions("ERROR"));
    const std::string& err = out.err();
    const std::string url = config.agent.server_url;
    EXPECT_NE(err.find("\nCRITICAL gRPC TLS ERROR\n========================\nTarget URL: " + url +
                       "\nSNI Domain: 127.0.0.1\nDetailed Error: "),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("\nDIAGNOSTICS (UnknownIssuer):\n1. The CA certificate in '" + config.agent.ca_path +
                       "' might not match the server's certificate.\n"),
              std::string::npos)
        << err;
    // The setup report must come before the failure block. If the report were missing, find would
    // give npos, the largest value, and the check would fail too.
    EXPECT_LT(err.find("AGENT TLS DEBUG"), err.find("CRITICAL gRPC TLS ERROR"));
}

TEST_F(Connect, NameMismatchGivesInvalidCertificateDiagnostics) {
    const auto& other = test::other_name_certs();  // SAN: 127.0.0.1 and other.example only
    TestServer server(tls_credentials(other, false));
    auto config = config_for(fmt::format("https://localhost:{}", server.port()));
    // The matching CA is trusted, so the issuer is accepted and the name is the one thing left to
    // fail.
    config.agent.ca_path = other.ca_cert.string();
    Output out;
    Client client = create(config);
    out.finish();
    EXPECT_FALSE(client.is_online());
    const std::string& err = out.err();
    EXPECT_NE(err.find("invalid peer certificate: InvalidCertificate, not valid for the server name (OpenSSL: "), std::string::npos) << err;
    // The hint names the host that was checked, not the localhost written in the URL.
    EXPECT_NE(err.find("\nDIAGNOSTICS (InvalidCertificate):\n1. The server's certificate might be expired.\n"
                       "2. The domain '" + config::default_server_host() +
                       "' might not be in the certificate's SAN list.\n"),
              std::string::npos)
        << err;
}

TEST_F(Connect, SilentTlsServerEndsWithTheTimeLimit) {
    SilentPort silent;
    // No ca_path is set, so the system store is chosen during setup; the silent port then leaves
    // the TLS handshake without a reply until the 700 ms are over.
    auto config = config_for(fmt::format("https://127.0.0.1:{}", silent.port()));
    Output out;
    Client client = create(config, 700ms);
    out.finish();
    EXPECT_FALSE(client.is_online());
    EXPECT_LT(elapsed_, 3s);
    EXPECT_TRUE(out.has("INFO", "gRPC: ca_path not set, using system certificate store"));
    EXPECT_NE(out.err().find("Detailed Error: connection attempt timed out after 700 ms"), std::string::npos)
        << out.err();
}

// One kind of unusable TLS input. The name does double duty: it labels the test and selects the
// branch in the test body that spoils the configuration.
struct BadMaterialCase {
    const char* name;
    const char* error_start;  // start of the error after "Failed to initialize gRPC client: "
};

void PrintTo(const BadMaterialCase& c, std::ostream* os) { *os << c.name; }

// Derives from Connect to reuse its logging setup and its create().
class BadTlsMaterial : public Connect, public ::testing::WithParamInterface<BadMaterialCase> {};

TEST_P(BadTlsMaterial, IsAnErrorAfterTheSetupReport) {
    fake_server::TempDir dir;
    // No server is started: these cases must fail while the credentials are prepared, before a
    // connection is tried. The missing CRITICAL block at the end confirms it.
    auto config = config_for("https://127.0.0.1:1");
    // Starts from a complete, valid set of files, and the matching branch spoils a single item. A
    // name without a branch would leave the set valid, so new cases need an entry in both places.
    const std::string name = GetParam().name;
    config.agent.ca_path = certs().ca_cert.string();
    config.agent.cert_path = certs().client_cert.string();
    config.agent.key_path = certs().client_key.string();
    if (name == "MalformedCaPem") {
        config.agent.ca_path = (dir.path() / "ca.crt").string();
        // The PEM markers are right but the content between them cannot be decoded.
        write_file(config.agent.ca_path, "-----BEGIN CERTIFICATE-----\nnot base64!\n-----END CERTIFICATE-----\n");
    } else if (name == "CaWithoutCertificate") {
        config.agent.ca_path = (dir.path() / "ca.crt").string();
        // Text without a PEM block is an error, whereas an empty or missing CA file makes the
        // client fall back to the system roots.
        write_file(config.agent.ca_path, "just text\n");
    } else if (name == "CertificateAndKeyMismatch") {
        // Both files are well formed on their own; the fault shows only when key and certificate
        // are compared.
        config.agent.key_path = certs().mismatched_key.string();
    } else if (name == "KeyFileWithoutKey") {
        // Valid PEM of the wrong kind: a certificate where a key is expected.
        config.agent.key_path = certs().client_cert.string();
    } else if (name == "ServerNameWithUserinfo") {
        config.agent.server_url = "https://user@127.0.0.1:1";  // a valid URL, but the name is "user@127.0.0.1"
    }
    Output out;
    Client client = create(config);
    out.finish();
    EXPECT_FALSE(client.is_online());
    EXPECT_TRUE(out.mentions(std::string("Failed to initialize gRPC client: ") + GetParam().error_start)) << out.log();
    EXPECT_TRUE(out.mentions("Agent will run in offline mode."));
    // Expected in all five cases, the bad key ones included: the line tells that the identity
    // files were taken over, not that they passed the checks.
    EXPECT_TRUE(out.mentions("gRPC: mTLS identity set from " + config.agent.cert_path));
    EXPECT_TRUE(out.err().starts_with("\n=== AGENT TLS DEBUG ===\n"));
    EXPECT_EQ(out.err().find("CRITICAL"), std::string::npos);
}

// The case names become part of the test names, so they may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadTlsMaterial,
    ::testing::Values(BadMaterialCase{"MalformedCaPem", "invalid CA certificate in "},
                      BadMaterialCase{"CaWithoutCertificate", "invalid CA certificate in "},
                      BadMaterialCase{"CertificateAndKeyMismatch", "the client certificate "},
                      BadMaterialCase{"KeyFileWithoutKey", "invalid client key in "},
                      BadMaterialCase{"ServerNameWithUserinfo", "invalid TLS server name \"user@127.0.0.1\""}),
    [](const ::testing::TestParamInfo<BadMaterialCase>& info) { return std::string(info.param.name); });

TEST_F(Connect, UnreadableOrEmptyCaFallsBackToSystemRoots) {
    fake_server::TempDir dir;
    const std::string empty = (dir.path() / "empty.crt").string();
    write_file(empty, "");
    const std::string missing = (dir.path() / "missing.crt").string();

    // Nothing listens here, so the attempt ends with a refused connection. Reaching that point
    // shows that the unusable files did not stop the setup, as the malformed ones do in
    // BadTlsMaterial.
    auto config = config_for(fmt::format("https://127.0.0.1:{}", refused_port()));
    config.agent.ca_path = empty;
    // The certificate path does not exist while the key is good; the client warns and goes on
    // without an identity.
    config.agent.cert_path = missing;
    config.agent.key_path = certs().client_key.string();
    Output out;
    Client client = create(config);
    out.finish();
    EXPECT_FALSE(client.is_online());
    EXPECT_TRUE(out.has("WARN", "CA file at " + empty + " is empty, using system cert store"));
    EXPECT_TRUE(out.has("WARN", "Client cert error at " + missing + ": No such file or directory"));
    EXPECT_TRUE(out.has("WARN", "gRPC connection failed (TLS): tcp connect error: Connection refused. "
                                "Agent will try REST fallback."))
        << out.log();
    // The TLS error block is printed for a plain TCP refusal as well, not only for certificate
    // trouble.
    EXPECT_NE(out.err().find("CRITICAL gRPC TLS ERROR"), std::string::npos);

    // The same configuration again with a CA path that does not exist. The fallback is the same,
    // but the warning differs: not found with the system's reason, instead of empty.
    config.agent.ca_path = missing;
    // A fresh capture, so the lines of the first attempt cannot satisfy the check below.
    Output second;
    Client again = create(config);
    second.finish();
    EXPECT_TRUE(second.has("WARN", "CA file not found at '" + missing +
                                       "': No such file or directory, using system cert store"));
}

}  // namespace
}  // namespace zelto::grpc::client
