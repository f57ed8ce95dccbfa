// TLS material checks and the standard-error reports of the connection set-up.
#include <gtest/gtest.h>

#include "grpc/tls_material.h"
#include "grpc/tls_report.h"
#include "test_support.h"
#include "utils/utf8.h"

namespace zelto::grpc::client {
namespace {

using test::certs;
using test::read_file;
using test::write_file;

TEST(PemCertificates, TakesCertificateSectionsAndSkipsTheRest) {
    const std::string text = "junk before\n" + read_file(certs().ca_cert) + read_file(certs().client_key) +
                             read_file(certs().other_ca_cert) +
                             "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n" +
                             "-----BEGIN CERTIFICATE-----\n!!!\n-----END CERTIFICATE-----\n";
    const auto found = pem_certificates(text);
    EXPECT_EQ(found.der.size(), 2u);
    EXPECT_EQ(found.rejected, 2u);  // valid base64 that is no certificate, and invalid base64
    EXPECT_EQ(pem_certificates(certificates_to_pem(found.der)).der, found.der);
}

TEST(PemCertificates, UnterminatedSectionIsRejected) {
    const std::string whole = read_file(certs().ca_cert);
    const auto found = pem_certificates(whole.substr(0, whole.size() / 2));
    EXPECT_TRUE(found.der.empty());
    EXPECT_EQ(found.rejected, 1u);
}

TEST(PrivateKeys, AcceptsTheThreeFormsAndChecksThePair) {
    fake_server::TempDir dir;
    const auto sec1 = dir.path() / "sec1.key";
    fake_server::ChildProcess convert(
        {"/usr/bin/openssl", "ec", "-in", certs().client_key.string(), "-out", sec1.string()});
    ASSERT_EQ(convert.wait_exit(std::chrono::seconds(20)), 0);
    ASSERT_NE(read_file(sec1).find("BEGIN EC PRIVATE KEY"), std::string::npos);

    const auto cert = pem_certificates(read_file(certs().client_cert)).der.at(0);
    for (const auto& path : {certs().client_key, sec1}) {
        auto key = first_private_key(read_file(path));
        ASSERT_TRUE(key.ok()) << key.error().message;
        EXPECT_NE(key->find("BEGIN PRIVATE KEY"), std::string::npos);
        EXPECT_TRUE(check_key_pair(cert, *key).ok());
    }
    auto other = first_private_key(read_file(certs().mismatched_key));
    ASSERT_TRUE(other.ok());
    auto mismatch = check_key_pair(cert, *other);
    ASSERT_FALSE(mismatch.ok());
    EXPECT_FALSE(mismatch.error().message.empty());

    EXPECT_FALSE(first_private_key(read_file(certs().client_cert)).ok());
    EXPECT_FALSE(first_private_key("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n").ok());
    // An encrypted key is never asked a passphrase for: it simply does not count.
    EXPECT_FALSE(first_private_key("-----BEGIN ENCRYPTED PRIVATE KEY-----\nAAAA\n-----END ENCRYPTED PRIVATE KEY-----\n").ok());
}

TEST(ServerNames, DnsNamesAndAddresses) {
    EXPECT_TRUE(is_dns_name("edr.zelto.example"));
    EXPECT_TRUE(is_dns_name("a-b_c.example."));
    EXPECT_FALSE(is_dns_name("two words.example"));
    EXPECT_FALSE(is_dns_name("-lead.example"));
    EXPECT_FALSE(is_dns_name("a..b"));
    EXPECT_FALSE(is_dns_name(""));
    EXPECT_TRUE(is_ip_address("10.0.0.5"));
    EXPECT_TRUE(is_ip_address("::1"));
    EXPECT_FALSE(is_ip_address("10.1"));
}

TEST(Utf8Lossy, ReplacesEachInvalidSequence) {
    EXPECT_EQ(utils::replace_invalid_utf8("ok \xC3\xA9"), "ok \xC3\xA9");
    EXPECT_EQ(utils::replace_invalid_utf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(utils::replace_invalid_utf8("\xE2\x82"), "\xEF\xBF\xBD");  // a truncated sequence is one replacement
    EXPECT_EQ(utils::replace_invalid_utf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate bytes
    EXPECT_FALSE(utils::is_valid_utf8("\xC0\xAF"));
    EXPECT_TRUE(utils::is_valid_utf8("plain"));
}

TEST(TlsSetupReport, ListsTheFilesWithPreviewsButNothingOfTheKey) {
    fake_server::TempDir dir;
    const auto small = dir.path() / "small.crt";
    const auto large = dir.path() / "large.crt";
    const auto key = dir.path() / "agent.key";
    write_file(small, "ab\ncd\r\nxyz");                 // 10 bytes
    write_file(large, std::string(63, 'x') + "\xC3\xA9" + std::string(1935, 'y'));  // 2000 bytes
    write_file(key, "SECRET-KEY-MATERIAL");

    config::AgentConfig agent;
    agent.ca_path = small.string();
    agent.cert_path = large.string();
    agent.key_path = key.string();
    const std::string report = tls_setup_report(agent);
    const std::string expected =
        "\n=== AGENT TLS DEBUG ===\nBuild Timestamp: 2026-04-07T09:53:00Z\n"
        "SUCCESS: CA file read OK: path=" + small.string() + ", size=10 bytes\n"
        "CONTENT START: ab\\ncd\\r\\nxyz\n"
        "SUCCESS: Cert file read OK: path=" + large.string() + ", size=2000 bytes\n"
        "CONTENT START: " + std::string(63, 'x') + "\xEF\xBF\xBD...\n"
        "SUCCESS: Key file read OK: path=" + key.string() + ", size=19 bytes\n"
        "=======================\n\n";
    EXPECT_EQ(report, expected);
    EXPECT_EQ(report.find("SECRET"), std::string::npos);

    agent.ca_path.clear();
    agent.cert_path = (dir.path() / "missing.crt").string();
    const std::string missing = tls_setup_report(agent);
    EXPECT_NE(missing.find("\nCA path is EMPTY\n"), std::string::npos);
    EXPECT_NE(missing.find("ERROR: Failed to read Cert file at " + agent.cert_path + ": No such file or directory\n"),
              std::string::npos);
}

TEST(TlsFailureReport, DiagnosticsFollowTheErrorText) {
    const std::string unknown = tls_failure_report("https://10.0.0.5:8443", "10.0.0.5",
                                                   "invalid peer certificate: UnknownIssuer", "certs/ca.crt");
    EXPECT_EQ(unknown,
              "\nCRITICAL gRPC TLS ERROR\n========================\nTarget URL: https://10.0.0.5:8443\n"
              "SNI Domain: 10.0.0.5\nDetailed Error: invalid peer certificate: UnknownIssuer\n\n"
              "DIAGNOSTICS (UnknownIssuer):\n"
              "1. The CA certificate in 'certs/ca.crt' might not match the server's certificate.\n"
              "2. The server might be sending an incomplete certificate chain.\n"
              "3. If you want to bypass this for testing, set 'dev_mode = true' in config.toml.\n"
              "========================\n\n");
    const std::string invalid =
        tls_failure_report("https://h.example", "h.example", "invalid peer certificate: InvalidCertificate, expired", "ca.pem");
    EXPECT_NE(invalid.find("\nDIAGNOSTICS (InvalidCertificate):\n1. The server's certificate might be expired.\n"
                           "2. The domain 'h.example' might not be in the certificate's SAN list.\n"),
              std::string::npos);
    const std::string other = tls_failure_report("https://h.example", "h.example", "tcp connect error", "ca.pem");
    EXPECT_EQ(other.find("DIAGNOSTICS"), std::string::npos);
    EXPECT_TRUE(other.ends_with("Detailed Error: tcp connect error\n========================\n\n"));
}

}  // namespace
}  // namespace zelto::grpc::client
